/*
 * Tests MTPDevice against a scripted fake channel. Each test builds a Rig, scripts replies per
 * operation with answer or on, calls a device method, then checks the result and the channel's log
 * of transactions (operation, parameters, sent data, timeout and progress flags). Because the log
 * keeps order, many tests assert exact sequences, such as the single GetDeviceInfo that comes
 * before the first object description. An in-memory DeletionTree plays a device that can refuse to
 * delete non-empty folders, so the device's recursive deletion can be traced step by step. The
 * static objectInfoDataset builder is checked byte by byte and by parsing its output back into an
 * MTPObject.
 */
#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPNaming.h"

#include "Support/FakeChannel.h"
#include "Support/QtPrinters.h"
#include "Support/ScopedTimeZone.h"

#include "Support/CaptureError.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

using namespace Ferrolan;
using Support::FakeChannel;
using Support::FakeReply;
using Support::FakeTransaction;
using Support::Datasets::ObjectFields;
using Params = std::vector<std::uint32_t>;

namespace {

// Storage every fake object and announced dataset in these tests is placed on; its little-endian
// bytes appear first in the expected dataset layout below.
constexpr std::uint32_t storageID = 0x00010001;
// Bigger than any 32-bit size field can hold, so it exercises the paths that clamp or re-query
// sizes.
constexpr std::uint64_t fiveGiB = 5ull << 30;

// Shared failure used wherever a test only needs a device error to come back unchanged through a
// method.
const MTPError deviceBusy = MTPError::device(MTPResponse::deviceBusy);

// A device over a fake channel that the test keeps a view of.
struct Rig {
    // Non-owning view; the device owns the channel, so this pointer is valid only while the Rig
    // lives.
    FakeChannel* channel;
    MTPDevice device;

    // Builds the fake channel from the given USB info and hands it to the private constructor,
    // which keeps a view before giving ownership away.
    explicit Rig(USBDeviceInfo info = {})
        : Rig(std::make_unique<FakeChannel>(std::move(info)))
    {
    }

private:
    // channel is declared before device, so it is initialised first and reads owned.get() before
    // device moves owned away; swapping the two members would leave channel null.
    explicit Rig(std::unique_ptr<FakeChannel> owned)
        : channel(owned.get())
        , device(std::move(owned))
    {
    }
};

// Encodes text with the same ByteWriter string routine the device uses, so tests can compare sent
// bytes without spelling out the encoding.
Bytes mtpString(const QString& text)
{
    ByteWriter writer;
    writer.string(text);
    return std::move(writer).data();
}

// Object dataset for an entry directly under the root handle on storageID; only the name, size and
// format vary between callers.
Bytes fileInfo(const QString& name, std::uint32_t compressedSize, std::uint16_t format = MTPFormat::undefined)
{
    return Support::Datasets::objectInfo(
        ObjectFields{.storageID = storageID, .format = format, .compressedSize = compressedSize, .parent = MTPRootHandle, .name = name});
}

// GetObjectInfo answered per handle from a table; a handle without an entry is invalid.
void answerObjectInfo(FakeChannel& channel, std::map<std::uint32_t, FakeReply> replies)
{
    // The table is captured by value, so the handler keeps working after the caller's map is gone;
    // params.at(0) is the handle being described.
    channel.on(MTPOperation::getObjectInfo, [replies](const FakeTransaction& t) {
        const auto found = replies.find(t.params.at(0));
        if (found == replies.end())
            return FakeReply::failing(MTPError::device(MTPResponse::invalidObjectHandle));
        return found->second;
    });
}

} // namespace

// The device reports the channel's USB info unchanged, and session() hands back the very channel
// object, as the address comparison shows.
TEST(MTPDevice, InfoComesFromTheChannel)
{
    USBDeviceInfo info;
    info.locationID = 0x14200000;
    info.productName = QStringLiteral("Pixel 8");
    Rig rig(info);
    EXPECT_EQ(rig.device.info(), info);
    EXPECT_EQ(&rig.device.session(), rig.channel);
}

// Runs every public operation once and checks that each transaction it causes carries a 60-second
// timeout.
TEST(MTPDevice, EveryTransactionHasTheOperationTimeout)
{
    Rig rig;
    // Serves one storage and one object of size 3 under the root, so listing and describing
    // succeed and no size property is needed.
    rig.channel->serve({MTPStorage(storageID, 10, 5, QStringLiteral("Internal"), QString())},
                       {MTPObject(1, storageID, MTPFormat::undefined, 3, MTPRootHandle, QStringLiteral("a"), std::nullopt)});
    rig.channel->answer(MTPOperation::getObject, FakeReply::withData({1, 2, 3}));
    rig.channel->answer(MTPOperation::sendObjectInfo, FakeReply::withParams({storageID, MTPRootHandle, 2}));
    rig.channel->answer(MTPOperation::sendObject, {});
    rig.channel->answer(MTPOperation::deleteObject, {});
    rig.channel->answer(MTPOperation::setObjectPropValue, {});
    // Size value for objectSize; eight bytes, as ObjectSizeReadsEightBytes requires.
    rig.channel->answer(MTPOperation::getObjectPropValue, FakeReply::withData(Support::Datasets::u64(3)));

    rig.device.storages();
    rig.device.listDirectory(storageID, MTPRootHandle);
    rig.device.objectInfo(1);
    rig.device.objectSize(1);
    rig.device.download(1, [](ByteView) {});
    rig.device.upload(storageID, MTPRootHandle, QStringLiteral("b"), 1, std::nullopt, DataSource::buffer({9}));
    rig.device.createFolder(storageID, MTPRootHandle, QStringLiteral("c"));
    rig.device.rename(1, QStringLiteral("d"));
    rig.device.deleteObject(1);

    // The first listing also asks the device for its operations.
    ASSERT_EQ(rig.channel->log().size(), 13u);
    for (const FakeTransaction& t : rig.channel->log())
        EXPECT_EQ(t.timeout, 60.0) << std::hex << rawValue(t.operation);
}

// Storage 2 fails in four different ways while 1 and 3 answer; each time the result simply leaves
// 2 out instead of failing the whole call.
TEST(MTPDevice, StoragesLeaveOutThoseThatCannotBeDescribed)
{
    struct Case {
        const char* what;
        FakeReply middle;
    };
    const Case cases[] = {
        {"device error", FakeReply::failing(MTPError::device(MTPResponse::storeNotAvailable))},
        {"truncated dataset", FakeReply::withData({0x03, 0x00, 0x02})},
        {"no data", FakeReply{}},
        {"other error", FakeReply::failing(std::runtime_error("pipe stalled"))},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel->answer(MTPOperation::getStorageIDs, FakeReply::withData(Support::Datasets::u32Array({1, 2, 3})));
        rig.channel->on(MTPOperation::getStorageInfo, [&](const FakeTransaction& t) {
            const std::uint32_t id = t.params.at(0);
            if (id == 2)
                return c.middle;
            // Storage id N reports N*100 and N, so MTPStorage(1, 100, 1, ...) and MTPStorage(3,
            // 300, 3, ...) are the expected survivors.
            return FakeReply::withData(Support::Datasets::storageInfo(id * 100, id, QStringLiteral("S%1").arg(id), QString()));
        });
        const std::vector<MTPStorage> expected{MTPStorage(1, 100, 1, QStringLiteral("S1"), QString()),
                                               MTPStorage(3, 300, 3, QStringLiteral("S3"), QString())};
        EXPECT_EQ(rig.device.storages(), expected) << c.what;
        // GetStorageIDs is sent with no parameters; entry 2 of the log is the info request for
        // storage 2, showing the IDs are described in order 1, 2, 3.
        EXPECT_EQ(rig.channel->log().at(0).params, Params{}) << c.what;
        EXPECT_EQ(rig.channel->log().at(2).params, Params{2}) << c.what;
    }
}

// Replies to GetStorageIDs that yield no storages: some give an empty list, others throw, and no
// case asks for any storage info.
TEST(MTPDevice, StoragesWithoutIDs)
{
    struct Case {
        const char* what;
        FakeReply reply;
        std::optional<MTPError> error;
    };
    const Case cases[] = {
        {"no data", FakeReply{}, std::nullopt},
        {"empty array", FakeReply::withData(Support::Datasets::u32Array({})), std::nullopt},
        {"fewer than four bytes", FakeReply::withData({1, 0}), std::nullopt},
        {"array cut short", FakeReply::withData({2, 0, 0, 0, 1, 0, 0, 0}), MTPError::truncated(8, 4)},
        {"device error", FakeReply::failing(deviceBusy), deviceBusy},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel->answer(MTPOperation::getStorageIDs, c.reply);
        if (c.error)
            EXPECT_EQ(captureError([&] { rig.device.storages(); }), *c.error) << c.what;
        else
            EXPECT_TRUE(rig.device.storages().empty()) << c.what;
        // Exactly one transaction in every case: with no IDs, no GetStorageInfo is sent.
        EXPECT_EQ(rig.channel->log().size(), 1u) << c.what;
    }
}

// Handles come back as 30, 10, 20 and the listing keeps that order rather than sorting by handle.
TEST(MTPDevice, ListDirectoryReadsEveryHandleInOrder)
{
    // The zone is set so that the dataset's local date 10:30 reads back as 07:30 UTC; the same
    // conversion is used by the upload and dataset-layout tests.
    Support::ScopedTimeZone zone("KVR-3");
    Rig rig;
    rig.channel->answer(MTPOperation::getObjectHandles, FakeReply::withData(Support::Datasets::u32Array({30, 10, 20})));
    answerObjectInfo(*rig.channel,
                     {{10, FakeReply::withData(fileInfo(QStringLiteral("b.txt"), 5))},
                      {20, FakeReply::withData(fileInfo(QStringLiteral("DCIM"), 0, MTPFormat::association))},
                      {30, FakeReply::withData(Support::Datasets::objectInfo(ObjectFields{
                               .storageID = storageID,
                               .compressedSize = 7,
                               .parent = 4,
                               .name = QStringLiteral("a.txt"),
                               .modificationDate = QStringLiteral("20240315T103000")}))}});

    const std::vector<MTPObject> listed = rig.device.listDirectory(storageID, 4);

    // Expected value of the parsed "20240315T103000" once the three-hour zone offset is removed.
    const QDateTime modified(QDate(2024, 3, 15), QTime(7, 30), Qt::UTC);
    const std::vector<MTPObject> expected{
        MTPObject(30, storageID, MTPFormat::undefined, 7, 4, QStringLiteral("a.txt"), modified),
        MTPObject(10, storageID, MTPFormat::undefined, 5, MTPRootHandle, QStringLiteral("b.txt"), std::nullopt),
        MTPObject(20, storageID, MTPFormat::association, 0, MTPRootHandle, QStringLiteral("DCIM"), std::nullopt),
    };
    EXPECT_EQ(listed, expected);
    // GetObjectHandles is sent as storage, 0, then the parent handle (here 4) as its third
    // parameter.
    EXPECT_EQ(rig.channel->log().at(0).params, (Params{storageID, 0, 4}));
    // GetDeviceInfo comes after the handles and before the first description, and only once, even
    // with three objects to describe.
    EXPECT_EQ(rig.channel->operations(),
              (std::vector<MTPOperation>{MTPOperation::getObjectHandles, MTPOperation::getDeviceInfo,
                                         MTPOperation::getObjectInfo, MTPOperation::getObjectInfo,
                                         MTPOperation::getObjectInfo}));
}

// Both a reply without data and an empty handle array produce an empty listing and no error.
TEST(MTPDevice, ListDirectoryWithoutHandles)
{
    struct Case {
        const char* what;
        FakeReply reply;
    };
    const Case cases[] = {{"no data", FakeReply{}}, {"empty array", FakeReply::withData(Support::Datasets::u32Array({}))}};
    for (const Case& c : cases) {
        Rig rig;
        rig.channel->answer(MTPOperation::getObjectHandles, c.reply);
        EXPECT_TRUE(rig.device.listDirectory(storageID, MTPRootHandle).empty()) << c.what;
    }
}

// One bad description out of three makes listDirectory throw, and objects after the failing one
// are never asked for.
TEST(MTPDevice, ListDirectoryFailsAsAWholeWhenOneObjectCannotBeDescribed)
{
    // The expected device error carries the operation it came from, unlike the bare error the
    // handler throws.
    const MTPError invalidHandle = MTPError::device(MTPResponse::invalidObjectHandle, MTPOperation::getObjectInfo);
    struct Case {
        const char* what;
        FakeReply second;
        MTPError expected;
    };
    const Case cases[] = {
        {"device error", FakeReply::failing(invalidHandle), invalidHandle},
        {"truncated dataset", FakeReply::withData({1, 0, 0, 0, 0x00}), MTPError::truncated(2, 1)},
        {"no data", FakeReply{}, MTPError::truncated(4, 0)},
        {"handles cut short", FakeReply{}, MTPError::truncated(12, 8)},
    };
    for (const Case& c : cases) {
        Rig rig;
        // The fourth case is recognised by its name, because it changes the handles reply rather
        // than the second description.
        const bool cutHandles = std::string(c.what) == "handles cut short";
        rig.channel->answer(MTPOperation::getObjectHandles,
                            FakeReply::withData(cutHandles ? Bytes{3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}
                                                           : Support::Datasets::u32Array({1, 2, 3})));
        answerObjectInfo(*rig.channel, {{1, FakeReply::withData(fileInfo(QStringLiteral("a"), 1))},
                                        {2, c.second},
                                        {3, FakeReply::withData(fileInfo(QStringLiteral("c"), 1))}});
        EXPECT_EQ(captureError([&] { rig.device.listDirectory(storageID, MTPRootHandle); }), c.expected) << c.what;
        // GetDeviceInfo, refused, comes before the first object is described.
        const std::size_t infos = cutHandles ? 0 : 1 + 2;
        EXPECT_EQ(rig.channel->log().size(), 1 + infos) << c.what << ": the listing stops at the failing object";
    }
}

// An object reporting the 32-bit maximum compressed size gets its size from the object-size
// property instead, on both the listing and the single-object path.
TEST(MTPDevice, LargeFilesTakeTheirSizeFromTheObjectSizeProperty)
{
    struct Case {
        const char* what;
        std::uint16_t format;
        std::uint32_t compressedSize;
        // When set, the property reply; the last logged transaction must then be that property
        // request.
        std::optional<FakeReply> property; // none: the property must not be asked
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"file of 5 GiB", MTPFormat::undefined, 0xFFFFFFFF, FakeReply::withData(Support::Datasets::u64(fiveGiB)), fiveGiB},
        {"property fails", MTPFormat::undefined, 0xFFFFFFFF,
         FakeReply::failing(MTPError::device(MTPResponse::operationNotSupported)), 0xFFFFFFFF},
        {"property too short", MTPFormat::undefined, 0xFFFFFFFF, FakeReply::withData({1, 2, 3, 4}), 0xFFFFFFFF},
        {"property without data", MTPFormat::undefined, 0xFFFFFFFF, FakeReply{}, 0xFFFFFFFF},
        {"image format", 0x3801, 0xFFFFFFFF, FakeReply::withData(Support::Datasets::u64(fiveGiB)), fiveGiB},
        {"folder", MTPFormat::association, 0xFFFFFFFF, std::nullopt, 0xFFFFFFFF},
        {"just under 4 GiB", MTPFormat::undefined, 0xFFFFFFFE, std::nullopt, 0xFFFFFFFE},
    };
    for (const Case& c : cases) {
        // Each case runs once through listDirectory and once through objectInfo, so both paths
        // must apply the same rule.
        for (bool single : {false, true}) {
            Rig rig;
            rig.channel->answer(MTPOperation::getObjectHandles, FakeReply::withData(Support::Datasets::u32Array({8})));
            answerObjectInfo(*rig.channel, {{8, FakeReply::withData(fileInfo(QStringLiteral("x"), c.compressedSize, c.format))}});
            if (c.property)
                rig.channel->answer(MTPOperation::getObjectPropValue, *c.property);

            const MTPObject object = single ? rig.device.objectInfo(8) : rig.device.listDirectory(storageID, MTPRootHandle).at(0);

            EXPECT_EQ(object.size, c.expected) << c.what;
            const FakeTransaction& last = rig.channel->log().back();
            if (c.property) {
                EXPECT_EQ(last.operation, MTPOperation::getObjectPropValue) << c.what;
                // The property request names the object handle and the property code as its two
                // parameters.
                EXPECT_EQ(last.params, (Params{8, 0xDC04})) << c.what;
            } else {
                EXPECT_EQ(last.operation, MTPOperation::getObjectInfo) << c.what;
            }
        }
    }
}

// objectSize needs at least eight bytes of property data, reads them as a little-endian 64-bit
// value and ignores anything after.
TEST(MTPDevice, ObjectSizeReadsEightBytes)
{
    struct Case {
        const char* what;
        FakeReply reply;
        std::optional<std::uint64_t> size;
        std::optional<MTPError> error;
    };
    const Case cases[] = {
        {"value", FakeReply::withData(Support::Datasets::u64(fiveGiB)), fiveGiB, std::nullopt},
        {"trailing bytes", FakeReply::withData({1, 0, 0, 0, 0, 0, 0, 0, 9}), 1, std::nullopt},
        {"four bytes", FakeReply::withData({1, 2, 3, 4}), std::nullopt, MTPError::truncated(8, 4)},
        {"no data", FakeReply{}, std::nullopt, MTPError::truncated(8, 0)},
        {"device error", FakeReply::failing(deviceBusy), std::nullopt, deviceBusy},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel->answer(MTPOperation::getObjectPropValue, c.reply);
        if (c.size)
            EXPECT_EQ(rig.device.objectSize(5), *c.size) << c.what;
        else
            EXPECT_EQ(captureError([&] { rig.device.objectSize(5); }), *c.error) << c.what;
        // The request names handle 5 and the object-size property whatever the reply turns out to
        // be.
        EXPECT_EQ(rig.channel->log().at(0).params, (Params{5, MTPProperty::objectSize})) << c.what;
    }
}

// download passes every piece of GetObject data to the sink in order, and reports progress as a
// running total of bytes received.
TEST(MTPDevice, DownloadStreamsToTheSink)
{
    Rig rig;
    const Bytes content{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    rig.channel->answer(MTPOperation::getObject, FakeReply::withData(content));
    Bytes received;
    std::vector<std::int64_t> reported;
    rig.device.download(
        42, [&](ByteView piece) { received.insert(received.end(), piece.begin(), piece.end()); },
        [&](std::int64_t done, std::optional<std::int64_t>) {
            reported.push_back(done);
            return true;
        });
    EXPECT_EQ(received, content);
    // Ten bytes arrive in pieces, so the totals reported are 4, 8, then 10; the second progress
    // argument is not checked.
    EXPECT_EQ(reported, (std::vector<std::int64_t>{4, 8, 10}));
    EXPECT_EQ(rig.channel->log().at(0).params, Params{42});
    // toSink shows the data phase was streamed rather than collected into one buffer.
    EXPECT_TRUE(rig.channel->log().at(0).toSink);
}

TEST(MTPDevice, DownloadFailuresPassThrough)
{
    {
        Rig rig;
        rig.channel->answer(MTPOperation::getObject, FakeReply::withData(Bytes(12, 0xEE)));
        // Progress returns false once 8 bytes are done, and download turns that refusal into
        // MTPCancelled.
        EXPECT_THROW(rig.device.download(1, [](ByteView) {}, [](std::int64_t done, auto) { return done < 8; }),
                     MTPCancelled);
    }
    {
        Rig rig;
        rig.channel->answer(MTPOperation::getObject, FakeReply::withData(Bytes(12, 0xEE)));
        // An exception thrown by the sink reaches the caller as the same type, not wrapped in an
        // MTPError.
        EXPECT_THROW(rig.device.download(1, [](ByteView) { throw std::runtime_error("disk full"); }),
                     std::runtime_error);
    }
    {
        Rig rig;
        rig.channel->answer(MTPOperation::getObject, FakeReply::failing(deviceBusy));
        EXPECT_EQ(captureError([&] { rig.device.download(1, [](ByteView) {}); }), deviceBusy);
    }
}

// upload first sends SendObjectInfo with the dataset built by objectInfoDataset, then SendObject
// with the content, and returns the handle from the first response.
TEST(MTPDevice, UploadAnnouncesThenSends)
{
    Support::ScopedTimeZone zone("KVR-3");
    Rig rig;
    rig.channel->answer(MTPOperation::sendObjectInfo, FakeReply::withParams({storageID, 77, 1234}));
    rig.channel->answer(MTPOperation::sendObject, {});
    const Bytes content(100, 0x5A);
    const QDateTime modified(QDate(2024, 3, 15), QTime(7, 30), Qt::UTC);
    int progressCalls = 0;

    // The local-time zone set above matters because the modification date goes into the announced
    // dataset.
    const std::uint32_t handle = rig.device.upload(storageID, 77, QStringLiteral("photo.jpg"), 100, modified,
                                                   DataSource::buffer(content), [&](std::int64_t, auto) {
                                                       ++progressCalls;
                                                       return true;
                                                   });

    EXPECT_EQ(handle, 1234u);
    ASSERT_EQ(rig.channel->log().size(), 2u);
    const FakeTransaction& info = rig.channel->log()[0];
    EXPECT_EQ(info.operation, MTPOperation::sendObjectInfo);
    // SendObjectInfo carries storage and parent; the object's data phase then carries no
    // parameters at all.
    EXPECT_EQ(info.params, (Params{storageID, 77}));
    EXPECT_EQ(info.sent, MTPDevice::objectInfoDataset(storageID, 77, QStringLiteral("photo.jpg"), 100, false, modified));
    const FakeTransaction& object = rig.channel->log()[1];
    EXPECT_EQ(object.operation, MTPOperation::sendObject);
    EXPECT_EQ(object.params, Params{});
    EXPECT_EQ(object.sent, content);
    // The data phase is sent with progress, and the callback is called at least once for 100
    // bytes.
    EXPECT_TRUE(object.withProgress);
    EXPECT_GT(progressCalls, 0);
}

// Both upload and createFolder take the new handle from the third response parameter, returning 0
// when fewer than three come back and ignoring any extras.
TEST(MTPDevice, NewHandleIsTheThirdResponseParameter)
{
    struct Case {
        Params response;
        std::uint32_t expected;
    };
    const Case cases[] = {
        {{}, 0}, {{storageID}, 0}, {{storageID, 5}, 0}, {{storageID, 5, 99}, 99}, {{storageID, 5, 99, 1}, 99},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel->answer(MTPOperation::sendObjectInfo, FakeReply::withParams(c.response));
        rig.channel->answer(MTPOperation::sendObject, {});
        EXPECT_EQ(rig.device.upload(storageID, 5, QStringLiteral("f"), 1, std::nullopt, DataSource::buffer({1})), c.expected);
        EXPECT_EQ(rig.device.createFolder(storageID, 5, QStringLiteral("d")), c.expected);
    }
}

// The handle of an object the device took the description of is told before
// the data goes, so that what a failed data phase leaves can be found by it.
TEST(MTPDevice, UploadFailuresPassThroughWithoutCleanUp)
{
    struct Case {
        const char* what;
        FakeReply info;
        FakeReply send;
        std::size_t transactions;
        // Handles given to the announcement callback: none when the announcement itself is
        // refused, the new handle 3 when only the data is refused.
        std::vector<std::uint32_t> announced;
    };
    const Case cases[] = {
        {"announcement refused", FakeReply::failing(MTPError::device(MTPResponse::storeFull)), {}, 1, {}},
        {"data refused", FakeReply::withParams({1, 2, 3}), FakeReply::failing(MTPError::device(MTPResponse::storeFull)),
         2, {3}},
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.channel->answer(MTPOperation::sendObjectInfo, c.info);
        rig.channel->answer(MTPOperation::sendObject, c.send);
        std::vector<std::uint32_t> announced;
        EXPECT_EQ(captureError([&] {
                      // The empty braces skip the progress callback so the next argument is the
                      // announcement callback.
                      rig.device.upload(storageID, 5, QStringLiteral("f"), 1, std::nullopt, DataSource::buffer({1}), {},
                                        [&](std::uint32_t handle) { announced.push_back(handle); });
                  }),
                  MTPError::device(MTPResponse::storeFull))
            << c.what;
        // Two transactions at most: a failed data phase is not followed by a DeleteObject of the
        // half-made object.
        EXPECT_EQ(rig.channel->log().size(), c.transactions) << c.what;
        EXPECT_EQ(announced, c.announced) << c.what;
    }
}

TEST(MTPDevice, UploadSourceErrorsPassThrough)
{
    Rig rig;
    rig.channel->answer(MTPOperation::sendObjectInfo, FakeReply::withParams({1, 2, 3}));
    rig.channel->answer(MTPOperation::sendObject, {});
    // A source of 10 bytes whose reader always throws; the upload fails with that same exception
    // type.
    DataSource failing{10, [](std::int64_t) -> Bytes { throw std::runtime_error("read error"); }};
    EXPECT_THROW(rig.device.upload(storageID, 5, QStringLiteral("f"), 10, std::nullopt, failing), std::runtime_error);
}

// createFolder sends only SendObjectInfo, with a folder dataset of size 0 and no date, and never a
// data phase.
TEST(MTPDevice, CreateFolderAnnouncesAFolderOnly)
{
    Rig rig;
    rig.channel->answer(MTPOperation::sendObjectInfo, FakeReply::withParams({storageID, 3, 55}));
    EXPECT_EQ(rig.device.createFolder(storageID, 3, QStringLiteral("Camera")), 55u);
    ASSERT_EQ(rig.channel->log().size(), 1u);
    EXPECT_EQ(rig.channel->log()[0].params, (Params{storageID, 3}));
    EXPECT_EQ(rig.channel->log()[0].sent,
              MTPDevice::objectInfoDataset(storageID, 3, QStringLiteral("Camera"), 0, true, std::nullopt));
}

TEST(MTPDevice, DeleteObject)
{
    Rig rig;
    rig.channel->answer(MTPOperation::deleteObject, {});
    rig.device.deleteObject(31);
    ASSERT_EQ(rig.channel->log().size(), 1u);
    // DeleteObject carries the handle and 0 as its two parameters and sends no data.
    EXPECT_EQ(rig.channel->log()[0].params, (Params{31, 0}));
    EXPECT_EQ(rig.channel->log()[0].sent, std::nullopt);
}

namespace {

// A device's tree for deletions: objects by handle, each with its parent.
struct DeletionTree {
    // One object: its parent handle, whether it is a folder, and whether the device refuses to
    // delete it as write-protected.
    struct Node {
        std::uint32_t parent;
        bool folder;
        bool protectedObject = false;
    };
    // Ordered by handle, so childrenOf returns children in ascending handle order and begin() is
    // the smallest handle.
    std::map<std::uint32_t, Node> nodes;
    // Like some devices, a folder goes only once it is empty; otherwise nothing
    // is removed and the answer is Partial Deletion.
    bool onlyEmptyFolders = true;
    // Handles a folder's listing names besides its children, as a broken device might.
    std::map<std::uint32_t, std::vector<std::uint32_t>> alsoListed;

    // Children are objects naming parent as their parent, followed by any extra handles alsoListed
    // adds for that parent.
    std::vector<std::uint32_t> childrenOf(std::uint32_t parent) const
    {
        std::vector<std::uint32_t> result;
        for (const auto& [handle, node] : nodes)
            if (node.parent == parent)
                result.push_back(handle);
        if (const auto extra = alsoListed.find(parent); extra != alsoListed.end())
            result.insert(result.end(), extra->second.begin(), extra->second.end());
        return result;
    }
    // Removes children depth first and then the handle itself; erasing an absent handle does
    // nothing.
    void removeWithContents(std::uint32_t handle)
    {
        for (const std::uint32_t child : childrenOf(handle))
            removeWithContents(child);
        nodes.erase(handle);
    }

    // self is a shared pointer so the three handlers keep the tree alive and see changes made to
    // it between requests.
    void serveOn(FakeChannel& channel, std::shared_ptr<DeletionTree> self)
    {
        channel.on(MTPOperation::getObjectHandles, [self](const FakeTransaction& t) {
            // The parent is the third GetObjectHandles parameter, matching what listDirectory
            // sends.
            return FakeReply::withData(Support::Datasets::u32Array(self->childrenOf(t.params.at(2))));
        });
        channel.on(MTPOperation::getObjectInfo, [self](const FakeTransaction& t) {
            const auto found = self->nodes.find(t.params.at(0));
            if (found == self->nodes.end())
                return FakeReply::failing(MTPError::device(MTPResponse::invalidObjectHandle));
            // Each object is named after its handle and typed folder or file, so the device can
            // tell which handles to descend into.
            return FakeReply::withData(Support::Datasets::objectInfo(ObjectFields{
                .storageID = storageID,
                .format = found->second.folder ? MTPFormat::association : MTPFormat::undefined,
                .parent = found->second.parent,
                .name = QString::number(found->first)}));
        });
        // Order of checks: unknown handle, then write protection, then the non-empty rule; only
        // after all pass is the object removed with everything under it.
        channel.on(MTPOperation::deleteObject, [self](const FakeTransaction& t) {
            const std::uint32_t handle = t.params.at(0);
            const auto found = self->nodes.find(handle);
            if (found == self->nodes.end())
                return FakeReply::failing(MTPError::device(MTPResponse::invalidObjectHandle));
            if (found->second.protectedObject)
                return FakeReply::failing(MTPError::device(MTPResponse::objectWriteProtected));
            if (self->onlyEmptyFolders && !self->childrenOf(handle).empty())
                return FakeReply::failing(MTPError::device(MTPResponse::partialDeletion));
            self->removeWithContents(handle);
            return FakeReply{};
        });
    }
};

// Pairs each logged operation with its first parameter, or 0 when it had none, to compare deletion
// sequences compactly.
std::vector<std::pair<MTPOperation, std::uint32_t>> operationsWithFirstParameter(const FakeChannel& channel)
{
    std::vector<std::pair<MTPOperation, std::uint32_t>> result;
    for (const FakeTransaction& t : channel.log())
        result.emplace_back(t.operation, t.params.empty() ? 0 : t.params.front());
    return result;
}

// Folder 10 holds file 11 and folder 12, which holds file 13.
std::shared_ptr<DeletionTree> sampleTree()
{
    auto tree = std::make_shared<DeletionTree>();
    tree->nodes = {{10, {MTPRootHandle, true}}, {11, {10, false}}, {12, {10, true}}, {13, {12, false}}};
    return tree;
}

} // namespace

// When the device deletes a non-empty folder outright, the device sends one DeleteObject and
// nothing else.
TEST(MTPDevice, DeletingAFolderTheDeviceRemovesWholeTakesOneRequest)
{
    Rig rig;
    auto tree = sampleTree();
    tree->onlyEmptyFolders = false;
    tree->serveOn(*rig.channel, tree);
    rig.device.deleteObject(10);
    EXPECT_TRUE(tree->nodes.empty());
    EXPECT_EQ(rig.channel->operations(), std::vector<MTPOperation>{MTPOperation::deleteObject});
}

// Deleting 10 is refused in part, so the device describes 10, lists it, deletes file 11, finds
// folder 12 also refused, empties it by deleting 13, deletes 12, and finally retries 10.
TEST(MTPDevice, AFolderDeletedInPartIsEmptiedAndDeletedAgain)
{
    Rig rig;
    auto tree = sampleTree();
    tree->serveOn(*rig.channel, tree);
    rig.device.deleteObject(10);
    EXPECT_TRUE(tree->nodes.empty());
    using Op = MTPOperation;
    // The first parameter of GetObjectHandles is the storage; GetDeviceInfo appears once, before
    // the first listing's descriptions, and not again for folder 12.
    const std::vector<std::pair<MTPOperation, std::uint32_t>> expected{
        {Op::deleteObject, 10},     {Op::getObjectInfo, 10}, {Op::getObjectHandles, storageID},
        {Op::getDeviceInfo, 0},     {Op::getObjectInfo, 11},    {Op::getObjectInfo, 12}, {Op::deleteObject, 11},
        {Op::deleteObject, 12},     {Op::getObjectInfo, 12}, {Op::getObjectHandles, storageID},
        {Op::getObjectInfo, 13},    {Op::deleteObject, 13},  {Op::deleteObject, 12},
        {Op::deleteObject, 10},
    };
    EXPECT_EQ(operationsWithFirstParameter(*rig.channel), expected);
}

// When deletion cannot be finished the device's answer is reported and whatever it could not
// remove stays on the device.
TEST(MTPDevice, DeletionThatCannotBeFinishedReportsTheDevicesAnswer)
{
    struct Case {
        const char* name;
        std::function<void(DeletionTree&)> arrange;
        MTPError expected;
        std::set<std::uint32_t> left;
    };
    const std::vector<Case> cases{
        // The file goes; the protected one and the folders above it stay.
        {"a protected object inside", [](DeletionTree& t) { t.nodes.at(13).protectedObject = true; },
         MTPError::device(MTPResponse::partialDeletion), {10, 12, 13}},
        // A file is never taken apart.
        {"a file deleted in part", [](DeletionTree& t) { t.nodes = {{11, {MTPRootHandle, false}}, {12, {11, false}}}; },
         MTPError::device(MTPResponse::partialDeletion), {11, 12}},
        {"a listing that leads back up the tree", [](DeletionTree& t) { t.alsoListed[12] = {10}; },
         MTPError::device(MTPResponse::partialDeletion), {10, 12}},
        {"another refusal passes through", [](DeletionTree& t) { t.nodes.at(10).protectedObject = true; },
         MTPError::device(MTPResponse::objectWriteProtected), {10, 11, 12, 13}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        auto tree = sampleTree();
        c.arrange(*tree);
        tree->serveOn(*rig.channel, tree);
        // The smallest handle in the tree is the target: 10 for the sample tree, 11 for the file
        // case.
        const std::uint32_t target = tree->nodes.begin()->first;
        EXPECT_EQ(captureError([&] { rig.device.deleteObject(target); }), c.expected);
        std::set<std::uint32_t> left;
        for (const auto& entry : tree->nodes)
            left.insert(entry.first);
        EXPECT_EQ(left, c.left);
    }
}

// rename sends SetObjectPropValue for the file-name property with the new name as the only data,
// encoded exactly like mtpString and readable back with nothing left over.
TEST(MTPDevice, RenameSendsTheNameAsOneString)
{
    const QString names[] = {
        QStringLiteral("new.txt"),
        QStringLiteral(" spaced "),
        QString::fromUtf8("Fotoğraf ünï 日本.jpg"),
        QString::fromUtf8("\xF0\x9F\x98\x80.png"),
    };
    for (const QString& name : names) {
        Rig rig;
        rig.channel->answer(MTPOperation::setObjectPropValue, {});
        rig.device.rename(12, name);
        ASSERT_EQ(rig.channel->log().size(), 1u);
        const FakeTransaction& t = rig.channel->log()[0];
        EXPECT_EQ(t.operation, MTPOperation::setObjectPropValue);
        EXPECT_EQ(t.params, (Params{12, MTPProperty::objectFileName}));
        EXPECT_EQ(t.sent, mtpString(name));
        ByteReader reader(*t.sent);
        EXPECT_EQ(reader.string(), name);
        EXPECT_EQ(reader.remaining(), 0);
    }
}

// For every name MTPNaming rejects, upload, createFolder and rename throw invalidName with that
// reason and no transaction reaches the channel.
TEST(MTPDevice, InvalidNamesAreRefusedBeforeAnythingIsSent)
{
    const QString names[] = {
        QStringLiteral("a/b"), QStringLiteral("a\\b"), QStringLiteral(""), QStringLiteral("   "),
        QStringLiteral("\t"),  QStringLiteral("what?"), QString(255, u'x'), QStringLiteral(" ") + QString(254, u'x'),
    };
    using Operation = std::function<void(MTPDevice&, const QString&)>;
    const std::pair<const char*, Operation> operations[] = {
        {"upload", [](MTPDevice& d, const QString& n) { d.upload(storageID, 1, n, 1, std::nullopt, DataSource::buffer({1})); }},
        {"createFolder", [](MTPDevice& d, const QString& n) { d.createFolder(storageID, 1, n); }},
        {"rename", [](MTPDevice& d, const QString& n) { d.rename(1, n); }},
    };
    for (const auto& [what, operation] : operations) {
        for (const QString& name : names) {
            Rig rig;
            const std::optional<QString> reason = MTPNaming::validationError(name);
            ASSERT_TRUE(reason.has_value()) << name.toStdString();
            // The error carries both the name and the reason text MTPNaming gave for it.
            EXPECT_EQ(captureError([&] { operation(rig.device, name); }), MTPError::invalidName(name, *reason))
                << what << " " << name.toStdString();
            EXPECT_TRUE(rig.channel->log().empty()) << what;
        }
    }
}

// A name with surrounding spaces passes validation and appears unchanged in the announced dataset.
TEST(MTPDevice, NamesAreSentAsGiven)
{
    const QString name = QStringLiteral(" a ");
    Rig rig;
    rig.channel->answer(MTPOperation::sendObjectInfo, FakeReply::withParams({1, 2, 3}));
    rig.device.createFolder(storageID, 1, name);
    ByteReader reader(*rig.channel->log().at(0).sent);
    // Parsing the sent bytes back with MTPObject recovers the name, so the dataset is a readable
    // object description.
    EXPECT_EQ(MTPObject(3, reader).name, name);
}

// disconnect closes the channel the device owns.
TEST(MTPDevice, DisconnectClosesTheChannel)
{
    Rig rig;
    EXPECT_FALSE(rig.channel->isClosed());
    rig.device.disconnect();
    EXPECT_TRUE(rig.channel->isClosed());
}

// Destroying the device destroys its channel without calling close, so only disconnect closes it.
TEST(MTPDevice, ReleasingTheDeviceDoesNotCloseTheChannel)
{
    struct Watched : FakeChannel {
        bool* closed;
        bool* destroyed;
        Watched(bool* c, bool* d) : closed(c), destroyed(d) {}
        ~Watched() override { *destroyed = true; }
        // Records a close call instead of closing, so the test can tell destruction from closing.
        void close() noexcept override { *closed = true; }
    };
    bool closed = false;
    bool destroyed = false;
    { MTPDevice device(std::make_unique<Watched>(&closed, &destroyed)); }
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(closed);
}

// A file dataset without a date is 60 bytes; dates are written as local-time strings in the
// modification-date slot.
TEST(MTPDevice, ObjectInfoDatasetLayout)
{
    Support::ScopedTimeZone zone("KVR-3");
    const QDateTime date(QDate(2024, 3, 15), QTime(7, 30), Qt::UTC);
    const Bytes plain = MTPDevice::objectInfoDataset(storageID, 9, QStringLiteral("a"), 3, false, std::nullopt);
    Bytes expected{0x01, 0x00, 0x01, 0x00, // StorageID
                   0x00, 0x30,             // undefined format
                   0x00, 0x00,             // ProtectionStatus
                   0x03, 0x00, 0x00, 0x00, // ObjectCompressedSize
                   0x00, 0x00};            // ThumbFormat
    // Twenty-four zero bytes cover the thumbnail and image fields between ThumbFormat and
    // ParentObject.
    expected.insert(expected.end(), 24, 0x00);             // thumb and image fields
    expected.insert(expected.end(), {0x09, 0x00, 0x00, 0x00, // ParentObject
                                     0x00, 0x00,             // AssociationType
                                     0x00, 0x00, 0x00, 0x00, // AssociationDesc
                                     0x00, 0x00, 0x00, 0x00, // SequenceNumber
                                     0x02, 'a', 0x00, 0x00, 0x00, // Filename
                                     0x00, 0x00, 0x00}); // CaptureDate, ModificationDate, Keywords
    EXPECT_EQ(plain.size(), 60u);
    EXPECT_EQ(plain, expected);

    const Bytes dated = MTPDevice::objectInfoDataset(storageID, 9, QStringLiteral("a"), 3, false, date);
    // The date string has 15 characters plus terminator: a count byte and 32 bytes replace the one
    // empty byte, adding 32 in all.
    ASSERT_EQ(dated.size(), 60u - 1 + 33);
    // Byte 58 is the modification date's count; the capture date at 57 stays empty.
    EXPECT_EQ(dated[58], 16);
    ByteReader dateReader(ByteView(dated).subspan(58));
    // 07:30 UTC is written as 10:30 local under the zone set above; keywords stay empty and end
    // the dataset.
    EXPECT_EQ(dateReader.string(), QStringLiteral("20240315T103000"));
    EXPECT_EQ(dateReader.string(), QString());
    EXPECT_EQ(dateReader.remaining(), 0);
}

// Checks format, protection, clamped compressed size and association type for files and folders,
// then that the dataset parses back with its parent, name and folder flag.
TEST(MTPDevice, ObjectInfoDatasetFields)
{
    struct Case {
        const char* what;
        std::int64_t size;
        bool isDirectory;
        std::uint32_t compressedSize;
        std::uint16_t format;
        std::uint16_t associationType;
    };
    const Case cases[] = {
        {"small file", 1000, false, 1000, 0x3000, 0},
        {"empty file", 0, false, 0, 0x3000, 0},
        {"just under 4 GiB", 0xFFFFFFFE, false, 0xFFFFFFFE, 0x3000, 0},
        {"4 GiB less one", 0xFFFFFFFF, false, 0xFFFFFFFF, 0x3000, 0},
        {"5 GiB", static_cast<std::int64_t>(fiveGiB), false, 0xFFFFFFFF, 0x3000, 0},
        {"negative size", -5, false, 0, 0x3000, 0},
        {"folder", 0, true, 0, 0x3001, 1},
        {"folder given a size", static_cast<std::int64_t>(fiveGiB), true, 0, 0x3001, 1},
    };
    for (const Case& c : cases) {
        const Bytes bytes = MTPDevice::objectInfoDataset(storageID, 77, QStringLiteral("name"), c.size, c.isDirectory,
                                                         std::nullopt);
        ByteReader reader(bytes);
        EXPECT_EQ(reader.u32(), storageID) << c.what;
        EXPECT_EQ(reader.u16(), c.format) << c.what;
        EXPECT_EQ(reader.u16(), 0) << c.what;
        EXPECT_EQ(reader.u32(), c.compressedSize) << c.what;
        // Offset 42 is AssociationType: 14 header bytes, 24 thumb and image bytes, then the 4-byte
        // ParentObject.
        ByteReader association(ByteView(bytes).subspan(42));
        EXPECT_EQ(association.u16(), c.associationType) << c.what;

        ByteReader objectReader(bytes);
        // Handle 1 is arbitrary; only fields taken from the dataset are compared.
        const MTPObject read(1, objectReader);
        EXPECT_EQ(read.parent, 77u) << c.what;
        EXPECT_EQ(read.name, QStringLiteral("name")) << c.what;
        EXPECT_EQ(read.isDirectory(), c.isDirectory) << c.what;
    }
}
