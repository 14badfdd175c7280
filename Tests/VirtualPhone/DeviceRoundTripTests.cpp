/*
 * Runs the whole client stack against a virtual phone. MTPDevice sits over an MTPSession, which
 * sits over a VirtualPipeTransport, which reaches a VirtualMTPDevice backed by a temporary folder.
 * Each test gets a fresh folder and an opened session from SetUp, and TearDown disconnects the
 * device. The helpers gather a download into one buffer, upload from a buffer, find an object by
 * exact name in one listing, and read files and names straight from the folder. The tests cover
 * Unicode and decomposed names, nested folders, path resolution, and names that are refused before
 * any command is sent.
 */
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"

#include "Support/QtPrinters.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "Support/CaptureError.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace Ferrolan;

namespace {

// Every test works on the virtual phone's internal storage, the only storage it has here.
constexpr std::uint32_t storageID = Platform::VirtualMTPDevice::internalStorageID;

// Bytes that differ from position to position, so a shifted or dropped piece shows.
Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes bytes(size);
    // The seed is mixed into the start state, so seeds 1 to 5 each give a different sequence; a
    // size of 0 yields an empty buffer.
    std::uint32_t state = 0x9E3779B9u ^ seed;
    for (std::uint8_t& byte : bytes) {
        // This is a linear congruential step; unsigned arithmetic wraps it modulo 2^32.
        state = state * 1664525u + 1013904223u;
        // Only the top byte is kept, because the low bits of such a step repeat with short
        // periods.
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

// MTPDevice over MTPSession over the virtual phone, on a fresh folder.
class DeviceRoundTrip : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(folder.isValid());
        // The phone is kept as a shared pointer so tests can read and clear its command trace
        // while the transport also uses it.
        phone = Platform::VirtualMTPDevice::withInternalStorage(folder.path());
        auto session = std::make_unique<MTPSession>(std::make_unique<Platform::VirtualPipeTransport>(phone));
        // The session is opened here and then moved into MTPDevice, which owns it from then on.
        session->open();
        device = std::make_unique<MTPDevice>(std::move(session));
    }

    void TearDown() override
    {
        // The device may be null, because a failed ASSERT in SetUp returns before the device is
        // made.
        if (device)
            device->disconnect();
    }

    Bytes download(std::uint32_t handle)
    {
        Bytes received;
        // The download arrives as a series of pieces, which are appended in order; a zero-byte
        // file yields an empty buffer.
        device->download(handle, [&](ByteView piece) { received.insert(received.end(), piece.begin(), piece.end()); });
        return received;
    }

    std::uint32_t upload(std::uint32_t parent, const QString& name, const Bytes& content,
                         const std::optional<QDateTime>& modified = std::nullopt)
    {
        // The size is passed up front as a signed 64-bit value. The returned handle is 0 when the
        // device gives none back.
        return device->upload(storageID, parent, name, static_cast<std::int64_t>(content.size()), modified,
                              DataSource::buffer(content));
    }

    std::optional<MTPObject> listed(std::uint32_t parent, const QString& name)
    {
        // Names are compared exactly as QStrings, so a composed name never matches a decomposed
        // one.
        for (const MTPObject& object : device->listDirectory(storageID, parent)) {
            if (object.name == name)
                return object;
        }
        return std::nullopt;
    }

    QByteArray onDisk(const QString& relativePath) const
    {
        QFile file(QDir(folder.path()).filePath(relativePath));
        if (!file.open(QIODevice::ReadOnly))
            return QByteArray("<missing>");
        return file.readAll();
    }

    // Names as the folder holds them, unnormalized.
    QStringList diskNames(const QString& relativeFolder = QString()) const
    {
        // Files and folders are both listed, without "." and "..".
        return QDir(QDir(folder.path()).filePath(relativeFolder)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries);
    }

    QTemporaryDir folder;
    std::shared_ptr<Platform::VirtualMTPDevice> phone;
    std::unique_ptr<MTPDevice> device;
};

QByteArray asQByteArray(const Bytes& bytes)
{
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<qsizetype>(bytes.size()));
}

struct FileCase {
    QString name;
    QString renamed;
    std::size_t size;
};

// Sizes include 0 and 1, and 262145 is one byte past 2^18. One renamed form has leading and
// trailing spaces.
const FileCase fileCases[] = {
    {QString::fromUtf8("Fotoğraf ünï 日本.jpg"), QString::fromUtf8("Ünïcödé → 写真.jpg"), 700'001},
    {QString::fromUtf8("\xF0\x9F\x98\x80 party \xF0\x9F\x8E\x89.txt"), QString::fromUtf8("\xF0\x9F\x90\x88.txt"), 512},
    // Decomposed: e followed by a combining acute accent, kept as sent.
    {QString::fromUtf8("Cafe\xCC\x81 Me\xCC\x81nu.pdf"), QString::fromUtf8("Re\xCC\x81sume\xCC\x81.pdf"), 262'145},
    {QStringLiteral("plain.bin"), QStringLiteral(" spaced name "), 1},
    {QStringLiteral("empty.dat"), QStringLiteral("still empty.dat"), 0},
};

} // namespace

TEST_F(DeviceRoundTrip, ShowsItsStorage)
{
    const std::vector<MTPStorage> storages = device->storages();
    ASSERT_EQ(storages.size(), 1u);
    EXPECT_EQ(storages[0].id, storageID);
    EXPECT_EQ(storages[0].name(), QStringLiteral("Internal shared storage"));
    EXPECT_TRUE(device->listDirectory(storageID, MTPRootHandle).empty());
}

TEST_F(DeviceRoundTrip, FilesTravelBothWaysUnchanged)
{
    // A fixed UTC time with whole seconds is sent on upload and must come back equal from the
    // listing.
    const QDateTime modified(QDate(2023, 6, 1), QTime(12, 34, 56), Qt::UTC);
    std::uint8_t seed = 0;
    for (const FileCase& c : fileCases) {
        SCOPED_TRACE(c.name.toStdString());
        // Pre-incrementing gives seeds 1 to 5, so no two cases share content.
        const Bytes content = pattern(c.size, ++seed);

        const std::uint32_t handle = upload(MTPRootHandle, c.name, content, modified);
        ASSERT_NE(handle, 0u);
        EXPECT_EQ(onDisk(c.name), asQByteArray(content));
        EXPECT_TRUE(diskNames().contains(c.name)) << "the name reaches the disk in the form it was sent";

        const std::optional<MTPObject> object = listed(MTPRootHandle, c.name);
        ASSERT_TRUE(object.has_value());
        EXPECT_EQ(object->handle, handle);
        EXPECT_EQ(object->size, c.size);
        EXPECT_FALSE(object->isDirectory());
        EXPECT_EQ(object->modified, modified);
        // The single-object query must agree with the listing entry in every field.
        EXPECT_EQ(device->objectInfo(handle), *object);
        EXPECT_EQ(download(handle), content);

        // Renaming keeps the handle, as the checks below confirm, and moves the file on disk.
        device->rename(handle, c.renamed);
        EXPECT_FALSE(listed(MTPRootHandle, c.name).has_value());
        const std::optional<MTPObject> renamed = listed(MTPRootHandle, c.renamed);
        ASSERT_TRUE(renamed.has_value());
        EXPECT_EQ(renamed->handle, handle);
        EXPECT_EQ(onDisk(c.renamed), asQByteArray(content));
        EXPECT_EQ(download(handle), content);

        device->deleteObject(handle);
        EXPECT_FALSE(listed(MTPRootHandle, c.renamed).has_value());
        EXPECT_FALSE(diskNames().contains(c.renamed));
    }
    // Every case ends by deleting its upload, so the folder must be empty after the loop.
    EXPECT_TRUE(diskNames().isEmpty());
}

TEST_F(DeviceRoundTrip, DecomposedAndComposedNamesStayDistinctOnTheDevice)
{
    const QString decomposed = QString::fromUtf8("Cafe\xCC\x81.txt");
    // NFC joins the e and its combining accent into one character, so the two forms differ; the
    // ASSERT guarantees it.
    const QString composed = decomposed.normalized(QString::NormalizationForm_C);
    ASSERT_NE(decomposed, composed);
    upload(MTPRootHandle, decomposed, pattern(10, 1));
    const std::vector<MTPObject> objects = device->listDirectory(storageID, MTPRootHandle);
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].name, decomposed);
    EXPECT_EQ(diskNames(), QStringList{decomposed});
    // A path in either form finds the file.
    EXPECT_EQ(device->resolve(composed).object->name, decomposed);
    EXPECT_EQ(device->resolve(decomposed).object->name, decomposed);
}

TEST_F(DeviceRoundTrip, FoldersAndPaths)
{
    const QString outer = QString::fromUtf8("Ordner ä");
    const QString inner = QString::fromUtf8("\xF0\x9F\x93\xB7 Kamera");
    const std::uint32_t outerHandle = device->createFolder(storageID, MTPRootHandle, outer);
    ASSERT_NE(outerHandle, 0u);
    const std::uint32_t innerHandle = device->createFolder(storageID, outerHandle, inner);
    ASSERT_NE(innerHandle, 0u);
    // Folders created on the device appear as nested folders on disk.
    EXPECT_TRUE(QFileInfo(QDir(folder.path()).filePath(outer + u'/' + inner)).isDir());

    const Bytes content = pattern(3000, 7);
    const std::uint32_t fileHandle = upload(innerHandle, QStringLiteral("a.jpg"), content);
    ASSERT_NE(fileHandle, 0u);
    EXPECT_EQ(onDisk(outer + u'/' + inner + QStringLiteral("/a.jpg")), asQByteArray(content));

    const std::optional<MTPObject> outerObject = listed(MTPRootHandle, outer);
    ASSERT_TRUE(outerObject.has_value());
    EXPECT_TRUE(outerObject->isDirectory());
    EXPECT_EQ(outerObject->handle, outerHandle);

    // The first path component names the storage by its display name.
    const QString filePath = QStringLiteral("Internal shared storage/") + outer + u'/' + inner + QStringLiteral("/a.jpg");
    const MTPDevice::Location file = device->resolve(filePath);
    EXPECT_EQ(file.storage.id, storageID);
    ASSERT_TRUE(file.object.has_value());
    EXPECT_EQ(file.object->handle, fileHandle);
    EXPECT_EQ(file.object->size, content.size());
    // For a resolved file, parentHandle() yields the file's own handle, since downloading it
    // returns the content.
    EXPECT_EQ(download(file.parentHandle()), content);

    // Backslashes are accepted as separators, and leading and trailing separators are ignored.
    const MTPDevice::Location innerFolder = device->resolveDirectory(u'\\' + outer + u'\\' + inner + u'\\');
    EXPECT_EQ(innerFolder.parentHandle(), innerHandle);
    EXPECT_EQ(device->resolveDirectory(QStringLiteral("/")).parentHandle(), MTPRootHandle);

    // notADirectory carries the path as given. notFound names only the first missing prefix, with
    // a leading slash, such as "/Ordner ä/missing".
    EXPECT_EQ(captureError([&] { device->resolveDirectory(filePath); }), MTPError::notADirectory(filePath));
    EXPECT_EQ(captureError([&] { device->resolve(outer + QStringLiteral("/missing/x")); }),
              MTPError::notFound(u'/' + outer + QStringLiteral("/missing")));

    // Deleting the outer folder also removes the inner folder and the file inside it.
    device->deleteObject(outerHandle);
    EXPECT_TRUE(diskNames().isEmpty());
    EXPECT_EQ(captureError([&] { device->resolve(outer); }), MTPError::notFound(u'/' + outer));
}

TEST_F(DeviceRoundTrip, InvalidNamesNeverReachTheDevice)
{
    // This issues at least one command, which proves the trace records commands; otherwise the
    // empty-trace check below would pass for nothing.
    device->storages();
    ASSERT_FALSE(phone->trace().commandCodes().empty()) << "the trace records commands";
    phone->clearTrace();
    EXPECT_EQ(captureError([&] { upload(MTPRootHandle, QStringLiteral("a/b"), pattern(4, 1)); }).kind(),
              MTPError::Case::invalidName);
    EXPECT_EQ(captureError([&] { device->createFolder(storageID, MTPRootHandle, QStringLiteral("x:y")); }).kind(),
              MTPError::Case::invalidName);
    // Handle 1 was never created, so the error must come from checking the name before any lookup.
    EXPECT_EQ(captureError([&] { device->rename(1, QStringLiteral("  ")); }).kind(), MTPError::Case::invalidName);
    EXPECT_TRUE(phone->trace().commandCodes().empty());
    EXPECT_TRUE(diskNames().isEmpty());
}
