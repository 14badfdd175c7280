/*
 * Tests how MTPDevice turns a path into a storage and an object. components splits the path.
 * selectStorage matches the first component against storage names. resolve and resolveDirectory
 * then walk the rest one listing at a time through a FakeChannel. Rig hands a FakeChannel that
 * serves three storages and a fixed tree to the device, keeping a raw pointer to inspect the
 * channel's log and operations afterwards.
 */
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"

#include "Support/FakeChannel.h"
#include "Support/QtPrinters.h"

#include "Support/CaptureError.h"

#include <gtest/gtest.h>

using namespace Ferrolan;
using Support::FakeChannel;
using Support::FakeReply;

namespace {

// The internal storage is named by its description. The card has neither description nor label.
// The last storage has only the label SDCARD.
const MTPStorage internal(0x00010001, 64, 32, QStringLiteral("Internal shared storage"), QString());
const MTPStorage card(0x00020001, 16, 8, QString(), QString()); // known only as "Storage 00020001"
const MTPStorage labelled(0x00030001, 16, 8, QString(), QStringLiteral("SDCARD"));

// A folder is an association object of size 0; file below gives undefined-format objects of size
// 10.
MTPObject folder(std::uint32_t handle, std::uint32_t storage, std::uint32_t parent, const QString& name)
{
    return MTPObject(handle, storage, MTPFormat::association, 0, parent, name, std::nullopt);
}

MTPObject file(std::uint32_t handle, std::uint32_t storage, std::uint32_t parent, const QString& name)
{
    return MTPObject(handle, storage, MTPFormat::undefined, 10, parent, name, std::nullopt);
}

const QString decomposed = QString::fromUtf8("Fotog\xCC\x86raf");   // g + combining breve
const QString precomposed = QString::fromUtf8("Foto\xC4\x9F" "raf"); // ğ

// The tree holds awkward names. There is a folder literally named "..", and a folder named like
// the internal storage. There is a name in decomposed Unicode, and a file "camera" beside folder
// "Camera" under DCIM. The card also has its own DCIM.
const std::vector<MTPObject> tree{
    folder(1, internal.id, MTPRootHandle, QStringLiteral("DCIM")),
    folder(2, internal.id, 1, QStringLiteral("Camera")),
    file(3, internal.id, 2, QStringLiteral("a.jpg")),
    file(4, internal.id, MTPRootHandle, QStringLiteral("notes.txt")),
    folder(5, internal.id, MTPRootHandle, QStringLiteral("..")),
    file(6, internal.id, 5, QStringLiteral("up.txt")),
    folder(7, internal.id, MTPRootHandle, QStringLiteral("Internal shared storage")),
    folder(8, internal.id, MTPRootHandle, decomposed),
    file(9, internal.id, 1, QStringLiteral("camera")), // differs from "Camera" only in case
    file(20, card.id, MTPRootHandle, QStringLiteral("x.bin")),
    folder(21, card.id, MTPRootHandle, QStringLiteral("DCIM")),
    folder(30, labelled.id, MTPRootHandle, QStringLiteral("Music")),
};

// The handle must exist in tree, since the found iterator is dereferenced unchecked.
const MTPObject& object(std::uint32_t handle)
{
    return *std::find_if(tree.begin(), tree.end(), [&](const MTPObject& o) { return o.handle == handle; });
}

// channel is declared before device, so it takes the raw pointer before device takes ownership of
// the same FakeChannel.
struct Rig {
    FakeChannel* channel;
    MTPDevice device;

    Rig() : Rig(std::make_unique<FakeChannel>()) {}

private:
    explicit Rig(std::unique_ptr<FakeChannel> owned) : channel(owned.get()), device(std::move(owned))
    {
        // Serves all three storages and the whole tree.
        channel->serve({internal, card, labelled}, tree);
    }
};

} // namespace

TEST(MTPDevicePaths, Components)
{
    struct Case {
        QString path;
        QStringList expected;
    };
    // Both slash kinds split, and empty and "." parts are dropped. ".." and "..." are kept as
    // names, and spaces inside parts are kept.
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral("/"), {}},
        {QStringLiteral("./"), {}},
        {QStringLiteral("."), {}},
        {QStringLiteral("a/b"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("//a///b//"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("\\a\\b\\"), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("a\\b/c"), {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}},
        {QStringLiteral("./a/./b/."), {QStringLiteral("a"), QStringLiteral("b")}},
        {QStringLiteral("a/../b"), {QStringLiteral("a"), QStringLiteral(".."), QStringLiteral("b")}},
        {QStringLiteral(".hidden/..."), {QStringLiteral(".hidden"), QStringLiteral("...")}},
        {QStringLiteral(" a / b "), {QStringLiteral(" a "), QStringLiteral(" b ")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MTPDevice::components(c.path), c.expected) << c.path.toStdString();
}

TEST(MTPDevicePaths, SelectStorage)
{
    using Selection = MTPDevice::StorageSelection;
    const std::vector<MTPStorage> storages{internal, card, labelled};
    struct Case {
        QString path;
        std::vector<MTPStorage> storages;
        std::optional<Selection> expected;
    };
    // With no storages there is no selection. A first component that exactly matches a storage
    // name is consumed. Names come from the description, else the label, else "Storage " with the
    // hex id. The match is case-sensitive, so "sdcard" misses "SDCARD". In that case the first
    // storage is taken and every component is kept.
    const Case cases[] = {
        {QStringLiteral("/DCIM"), {}, std::nullopt},
        {QString(), {}, std::nullopt},
        {QString(), storages, Selection{internal, {}}},
        {QStringLiteral("./"), storages, Selection{internal, {}}},
        {QStringLiteral("/Storage 00020001/x.bin"), storages, Selection{card, {QStringLiteral("x.bin")}}},
        {QStringLiteral("SDCARD"), storages, Selection{labelled, {}}},
        {QStringLiteral("sdcard/Music"), storages, Selection{internal, {QStringLiteral("sdcard"), QStringLiteral("Music")}}},
        {QStringLiteral("DCIM/Camera"), storages, Selection{internal, {QStringLiteral("DCIM"), QStringLiteral("Camera")}}},
        {QStringLiteral("Internal shared storage/Internal shared storage"), storages,
         Selection{internal, {QStringLiteral("Internal shared storage")}}},
        // With two storages of one name, the first wins.
        {QStringLiteral("Storage 00020001"), {internal, card, card}, Selection{card, {}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MTPDevice::selectStorage(c.path, c.storages), c.expected) << c.path.toStdString();
}

TEST(MTPDevicePaths, Resolve)
{
    struct Case {
        QString path;
        MTPStorage storage;
        std::optional<std::uint32_t> handle;
    };
    // A path naming only a storage gives no object and a root parent. Lookup is case-sensitive, so
    // "DCIM/camera" finds file 9. ".." is taken as a literal name, giving folder 5. Precomposed
    // and decomposed spellings both find folder 8.
    const Case cases[] = {
        {QString(), internal, std::nullopt},
        {QStringLiteral("/"), internal, std::nullopt},
        {QStringLiteral("./"), internal, std::nullopt},
        {QStringLiteral("/Internal shared storage"), internal, std::nullopt},
        {QStringLiteral("DCIM"), internal, 1},
        {QStringLiteral("/Internal shared storage/DCIM//Camera/"), internal, 2},
        {QStringLiteral("\\DCIM\\Camera\\a.jpg"), internal, 3},
        {QStringLiteral("./DCIM/./Camera/./a.jpg"), internal, 3},
        {QStringLiteral("DCIM/camera"), internal, 9},
        {QStringLiteral("notes.txt"), internal, 4},
        {QStringLiteral("../up.txt"), internal, 6},
        {QStringLiteral("Internal shared storage/Internal shared storage"), internal, 7},
        {precomposed, internal, 8},
        {decomposed, internal, 8},
        {QStringLiteral("Storage 00020001"), card, std::nullopt},
        {QStringLiteral("/Storage 00020001/x.bin"), card, 20},
        {QStringLiteral("Storage 00020001/DCIM"), card, 21},
        {QStringLiteral("SDCARD/Music/"), labelled, 30},
    };
    for (const Case& c : cases) {
        // A fresh Rig per case keeps one case's channel traffic out of the next.
        Rig rig;
        const MTPDevice::Location location = rig.device.resolve(c.path);
        EXPECT_EQ(location.storage, c.storage) << c.path.toStdString();
        if (c.handle) {
            EXPECT_EQ(location.object, object(*c.handle)) << c.path.toStdString();
            EXPECT_EQ(location.parentHandle(), *c.handle) << c.path.toStdString();
        } else {
            EXPECT_EQ(location.object, std::nullopt) << c.path.toStdString();
            EXPECT_EQ(location.parentHandle(), MTPRootHandle) << c.path.toStdString();
        }
    }
}

TEST(MTPDevicePaths, ResolveFailures)
{
    struct Case {
        QString path;
        MTPError expected;
    };
    // notFound carries the normalized path up to and including the first missing component,
    // without the storage name. For example, "Internal shared storage/DCIM/Missing/c" gives
    // "/DCIM/Missing". A file with more components after it gives notADirectory for the path up to
    // that file.
    const Case cases[] = {
        {QStringLiteral("Internal shared storage/DCIM/Missing/c"), MTPError::notFound(QStringLiteral("/DCIM/Missing"))},
        {QStringLiteral("nowhere"), MTPError::notFound(QStringLiteral("/nowhere"))},
        {QStringLiteral("sdcard/Music"), MTPError::notFound(QStringLiteral("/sdcard"))},
        {QStringLiteral("//DCIM//Camera//b.jpg"), MTPError::notFound(QStringLiteral("/DCIM/Camera/b.jpg"))},
        {QStringLiteral("DCIM/CAMERA"), MTPError::notFound(QStringLiteral("/DCIM/CAMERA"))},
        {QStringLiteral("DCIM/../Camera"), MTPError::notFound(QStringLiteral("/DCIM/.."))},
        {QStringLiteral("Internal shared storage/notes.txt/b/c"), MTPError::notADirectory(QStringLiteral("/notes.txt"))},
    };
    for (const Case& c : cases) {
        Rig rig;
        EXPECT_EQ(captureError([&] { rig.device.resolve(c.path); }), c.expected) << c.path.toStdString();
    }
}

TEST(MTPDevicePaths, ResolveDirectory)
{
    struct Case {
        QString path;
        std::optional<std::uint32_t> handle; // none: the storage root
        std::optional<MTPError> error;
    };
    // Unlike notFound, notADirectory here carries the path exactly as given, slashes and storage
    // name included.
    const Case cases[] = {
        {QStringLiteral("/"), std::nullopt, std::nullopt},
        {QStringLiteral("Storage 00020001"), std::nullopt, std::nullopt},
        {QStringLiteral("DCIM/Camera"), 2, std::nullopt},
        {QStringLiteral("DCIM/Camera/a.jpg"), std::nullopt,
         MTPError::notADirectory(QStringLiteral("DCIM/Camera/a.jpg"))},
        {QStringLiteral("/Internal shared storage//notes.txt/"), std::nullopt,
         MTPError::notADirectory(QStringLiteral("/Internal shared storage//notes.txt/"))},
        {QStringLiteral("DCIM/none"), std::nullopt, MTPError::notFound(QStringLiteral("/DCIM/none"))},
    };
    for (const Case& c : cases) {
        Rig rig;
        if (c.error) {
            EXPECT_EQ(captureError([&] { rig.device.resolveDirectory(c.path); }), *c.error) << c.path.toStdString();
            continue;
        }
        const MTPDevice::Location location = rig.device.resolveDirectory(c.path);
        EXPECT_EQ(location.object ? std::optional(location.object->handle) : std::nullopt, c.handle)
            << c.path.toStdString();
    }
}

TEST(MTPDevicePaths, WithoutStoragesNothingIsFound)
{
    const QString paths[] = {QString(), QStringLiteral("/"), QStringLiteral("DCIM//Camera/")};
    for (const QString& path : paths) {
        Rig given;
        // An empty given storage list fails with the path as given, and sends nothing to the
        // device.
        EXPECT_EQ(captureError([&] { given.device.resolve(path, std::vector<MTPStorage>{}); }), MTPError::notFound(path));
        EXPECT_TRUE(given.channel->log().empty());

        Rig asked;
        asked.channel->serve({}, {});
        // When the device reports no storages, only GetStorageIDs is sent before failing.
        EXPECT_EQ(captureError([&] { asked.device.resolveDirectory(path); }), MTPError::notFound(path));
        EXPECT_EQ(asked.channel->operations(), std::vector<MTPOperation>{MTPOperation::getStorageIDs});
    }
}

TEST(MTPDevicePaths, GivenStoragesAreNotAskedAgain)
{
    Rig rig;
    // A storage the device does not list: the given list is taken as it is.
    const MTPStorage other(0x00010001, 1, 1, QStringLiteral("Phone"), QString());
    // The given list is used as it is: the name "Phone" selects it, and its id drives the listing.
    const MTPDevice::Location location = rig.device.resolve(QStringLiteral("Phone/DCIM"), std::vector{other});
    EXPECT_EQ(location.storage, other);
    EXPECT_EQ(location.object, object(1));
    EXPECT_EQ(rig.channel->operations().front(), MTPOperation::getObjectHandles);
    // The first operation is a root listing with the given storage's id, 0, and the root handle as
    // parameters.
    EXPECT_EQ(rig.channel->log().front().params, (std::vector<std::uint32_t>{0x00010001, 0, MTPRootHandle}));
}

TEST(MTPDevicePaths, DeviceErrorsPassThrough)
{
    // Device errors must come back unchanged, not turned into notFound, whether GetStorageIDs
    // fails or a nested listing does.
    const MTPError busy = MTPError::device(MTPResponse::deviceBusy, MTPOperation::getObjectHandles);
    {
        Rig rig;
        rig.channel->answer(MTPOperation::getStorageIDs, FakeReply::failing(busy));
        EXPECT_EQ(captureError([&] { rig.device.resolve(QStringLiteral("DCIM")); }), busy);
    }
    {
        Rig rig;
        // The root listing yields DCIM as handle 1, so resolving reaches the failing listing
        // inside it.
        rig.channel->on(MTPOperation::getObjectHandles, [&](const Support::FakeTransaction& t) {
            if (t.params.at(2) == 1) // inside DCIM
                return FakeReply::failing(busy);
            return FakeReply::withData(Support::Datasets::u32Array({1}));
        });
        EXPECT_EQ(captureError([&] { rig.device.resolve(QStringLiteral("DCIM/Camera")); }), busy);
    }
}
