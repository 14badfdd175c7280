/*
 * Checks the virtual MTP device's protocol behaviour end to end: a VirtualHost speaks MTP over a
 * VirtualPipeTransport to the device, which serves the files of real temporary folders as
 * storages. The fixture builds phone, transport and host in that order but leaves opening a
 * session to each test, so some tests can probe what happens without one. Tests write files
 * straight into the phone's folder, run transactions, and compare both replies and the folder's
 * contents on disk. Parameterised suites vary the device configuration (root parent value,
 * property list style, dropped operations) and payload sizes around packet and write boundaries.
 */
#include "Ferrolan/ByteReader.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPPropertyList.h"
#include "Support/VirtualContainer.h"
#include "Support/VirtualHost.h"
#include "Support/VirtualPhone.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using Ferrolan::Bytes;
using Ferrolan::MTPOperation;
using Ferrolan::MTPResponse;
using Ferrolan::rawValue;
using Platform::VirtualDeviceConfig;
using Platform::VirtualMTPDevice;
using Platform::VirtualPipeTransport;
using Support::VirtualHost;
using Support::VirtualPhone;
namespace Container = Support::VirtualContainer;

// The phone's single storage, unless a test builds its own device with more.
constexpr std::uint32_t storage = VirtualPhone::storageID;
constexpr std::uint32_t root = Ferrolan::MTPRootHandle;

Bytes bytesOf(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

class VirtualMTPDeviceTest : public ::testing::Test {
protected:
    // Takes a device configuration so parameterised subclasses can start the phone with their own
    // settings; the default is an unmodified device.
    explicit VirtualMTPDeviceTest(VirtualDeviceConfig config = {}) : phone(std::move(config)) {}

    void openSession() { host.openSession(); }
    // Runs one whole transaction and returns only its response code, for checks that need nothing
    // else.
    std::uint16_t answer(MTPOperation operation, const std::vector<std::uint32_t>& params = {},
                         const std::optional<Bytes>& data = std::nullopt)
    {
        return host.transact(operation, params, data).code();
    }

    // Built in declaration order: the transport wraps the phone's device and the host wraps the
    // transport.
    VirtualPhone phone;
    VirtualPipeTransport transport{phone.device};
    VirtualHost host{transport};
};

TEST_F(VirtualMTPDeviceTest, describesItselfOutsideASession)
{
    // No session is opened here, since GetDeviceInfo is answered outside one.
    const auto reply = host.transact(MTPOperation::getDeviceInfo);
    ASSERT_TRUE(reply.ok());
    const auto info = Container::deviceInfo(*reply.data);
    EXPECT_EQ(info.manufacturer, "Google");
    EXPECT_EQ(info.model, "Virtual Phone");
    EXPECT_EQ(info.serial, "VIRTUAL0001");
    // The advertised operations must equal the full set of the default configuration.
    EXPECT_EQ(info.operations, VirtualDeviceConfig::allOperations());
    EXPECT_TRUE(info.extension.contains("android.com"));
    EXPECT_FALSE(phone.device->sessionOpen());
}

TEST_F(VirtualMTPDeviceTest, refusesOperationsOutsideASession)
{
    for (MTPOperation operation : {MTPOperation::getStorageIDs, MTPOperation::getObjectHandles,
                                   MTPOperation::getObjectInfo, MTPOperation::getObject, MTPOperation::deleteObject,
                                   MTPOperation::closeSession, MTPOperation::beginEditObject}) {
        EXPECT_EQ(answer(operation, {storage, 0, root}), rawValue(MTPResponse::sessionNotOpen))
            << rawValue(operation);
    }
    // A data-out phase is still taken in before the refusal.
    EXPECT_EQ(answer(MTPOperation::sendObjectInfo, {storage, root}, Container::objectInfo(storage, root, "x")),
              rawValue(MTPResponse::sessionNotOpen));
    // The refused upload left no file, and GetDeviceInfo still works, so the refusals did not
    // upset the host's sequencing.
    EXPECT_TRUE(phone.folder.names().isEmpty());
    EXPECT_TRUE(host.transact(MTPOperation::getDeviceInfo).ok());
}

TEST_F(VirtualMTPDeviceTest, opensOneSessionAtATime)
{
    // PTP numbers OpenSession 0; the device takes any transaction ID.
    transport.write(Container::command(MTPOperation::openSession, 0, {1}));
    // The command was written raw with transaction ID 0, so the reply is checked against that ID
    // rather than the host's counter.
    const auto first = host.readReply();
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(first.response.transactionID, 0u);
    EXPECT_EQ(answer(MTPOperation::openSession, {1}), rawValue(MTPResponse::sessionAlreadyOpen));
    EXPECT_EQ(answer(MTPOperation::closeSession), rawValue(MTPResponse::ok));
    // After closing, session ID 0 is rejected as a parameter while 1 is accepted.
    EXPECT_EQ(answer(MTPOperation::openSession, {0}), rawValue(MTPResponse::invalidParameter));
    EXPECT_EQ(answer(MTPOperation::openSession, {1}), rawValue(MTPResponse::ok));
    EXPECT_TRUE(phone.device->sessionOpen());
}

TEST_F(VirtualMTPDeviceTest, answersWithTheCommandsTransactionID)
{
    // The host numbers the next transaction one past the last, so 41 makes this 42, and both data
    // and response must echo it.
    host.setLastTransactionID(41);
    const auto reply = host.transact(MTPOperation::getDeviceInfo);
    EXPECT_EQ(reply.dataHeader->transactionID, 42u);
    EXPECT_EQ(reply.response.transactionID, 42u);
}

TEST_F(VirtualMTPDeviceTest, describesItsStorages)
{
    Support::VirtualFolder second;
    // A second storage backed by its own temporary folder, beside the phone's internal one.
    Platform::VirtualStorage card{0x00020001, "SD card", "1234-ABCD", second.path()};
    // A separate device and host are built because the fixture's phone has only one storage.
    auto device = std::make_shared<VirtualMTPDevice>(
        std::vector<Platform::VirtualStorage>{{storage, "Internal shared storage", "", phone.folder.path()}, card});
    VirtualPipeTransport pipe(device);
    VirtualHost twoStorages(pipe);
    twoStorages.openSession();

    const auto ids = twoStorages.transact(MTPOperation::getStorageIDs);
    EXPECT_EQ(Container::handles(*ids.data), (std::vector<std::uint32_t>{storage, 0x00020001}));
    const auto info = Container::storageInfo(*twoStorages.transact(MTPOperation::getStorageInfo, {0x00020001}).data);
    EXPECT_EQ(info.description, "SD card");
    EXPECT_EQ(info.volumeIdentifier, "1234-ABCD");
    // Capacity and free space come from the folder's file system, so only their bounds are
    // checked.
    EXPECT_GT(info.capacity, 0u);
    EXPECT_LE(info.freeSpace, info.capacity);
    // An ID the device was not given.
    EXPECT_EQ(twoStorages.transact(MTPOperation::getStorageInfo, {0x00030001}).code(),
              rawValue(MTPResponse::invalidStorageID));

    // Each storage is its own folder.
    twoStorages.upload(0x00020001, root, "on-card.txt", bytesOf("card"));
    // The upload landed only in the card's folder.
    EXPECT_EQ(second.names(), QStringList{"on-card.txt"});
    EXPECT_TRUE(phone.folder.names().isEmpty());
}

struct RootParentCase {
    bool rootParentIsZero;
    std::uint32_t reported;
};

class VirtualMTPDeviceRootParentTest : public VirtualMTPDeviceTest,
                                       public ::testing::WithParamInterface<RootParentCase> {
protected:
    // Static because the base constructor needs the configuration before the fixture exists;
    // GetParam is a static member of the parameter interface, so it can be called here.
    static VirtualDeviceConfig config()
    {
        VirtualDeviceConfig config;
        config.rootParentIsZero = GetParam().rootParentIsZero;
        return config;
    }
    VirtualMTPDeviceRootParentTest() : VirtualMTPDeviceTest(config()) {}
};

TEST_P(VirtualMTPDeviceRootParentTest, listsFoldersWithTheirParents)
{
    // One file and one folder at the root, with one file inside the folder.
    phone.folder.write("a.txt", QByteArray("abc"));
    phone.folder.write("DCIM/b.jpg", QByteArray("jpeg"));
    openSession();

    const auto top = host.list(storage);
    ASSERT_EQ(top.size(), 2u);
    // top[0] is taken as DCIM and top[1] as a.txt, the order in which the device lists them.
    const auto dcim = host.objectInfo(top[0]);
    const auto a = host.objectInfo(top[1]);
    EXPECT_EQ(dcim.name, "DCIM");
    EXPECT_EQ(dcim.format, Ferrolan::MTPFormat::association);
    // Folders carry association type 1, the generic folder type.
    EXPECT_EQ(dcim.associationType, 1);
    // Root-level objects report as parent either 0 or the root handle, depending on
    // rootParentIsZero.
    EXPECT_EQ(dcim.parent, GetParam().reported);
    EXPECT_EQ(a.name, "a.txt");
    EXPECT_EQ(a.format, Ferrolan::MTPFormat::undefined);
    EXPECT_EQ(a.size, 3u);
    EXPECT_EQ(a.storageID, storage);
    EXPECT_EQ(a.parent, GetParam().reported);

    const auto inside = host.list(storage, top[0]);
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(host.objectInfo(inside[0]).name, "b.jpg");
    // Below the root the parent is the folder's own handle in both settings.
    EXPECT_EQ(host.objectInfo(inside[0]).parent, top[0]);

    // The parent given back for an object created in the root.
    const auto created = host.transact(MTPOperation::sendObjectInfo, {storage, root},
                                       Container::objectInfo(storage, root, "new", Ferrolan::MTPFormat::association));
    // The second response parameter of SendObjectInfo is the parent, which follows the same
    // setting.
    EXPECT_EQ(created.params.at(1), GetParam().reported);
}

INSTANTIATE_TEST_SUITE_P(AndroidAndStandard, VirtualMTPDeviceRootParentTest,
                         ::testing::Values(RootParentCase{true, 0}, RootParentCase{false, root}),
                         [](const auto& info) {
                             return std::string(info.param.rootParentIsZero ? "RootParentZero"
                                                                            : "RootParentRootHandle");
                         });

TEST_F(VirtualMTPDeviceTest, listingFollowsTheDiskAndKeepsHandles)
{
    // The disk is changed between the two listings without telling the device.
    phone.folder.write("one", QByteArray("1"));
    phone.folder.write("two", QByteArray("2"));
    openSession();
    const auto before = host.list(storage);
    ASSERT_EQ(before.size(), 2u);

    phone.folder.write("three", QByteArray("3"));
    phone.folder.remove("one");
    const auto after = host.list(storage);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1], before[1]); // "two" keeps its handle
    // after[0] is the new file and has a handle that was not in the first listing, while the
    // removed file's handle becomes invalid.
    EXPECT_EQ(host.objectInfo(after[0]).name, "three");
    EXPECT_EQ(std::count(before.begin(), before.end(), after[0]), 0);
    EXPECT_EQ(answer(MTPOperation::getObjectInfo, {before[0]}), rawValue(MTPResponse::invalidObjectHandle));
    // handleOf maps a storage and a relative path straight to the device's handle, with no
    // transaction.
    EXPECT_EQ(phone.device->handleOf(storage, "two"), before[1]);
}

TEST_F(VirtualMTPDeviceTest, selectsObjectsByStorageParentAndFormat)
{
    phone.folder.write("file", QByteArray("f"));
    phone.folder.write("Music/song.mp3", QByteArray("la"));
    openSession();
    const std::uint32_t music = *host.find(storage, root, "Music");
    const std::uint32_t file = *host.find(storage, root, "file");

    // GetObjectHandles takes storage, format and parent: folders only under the root gives just
    // Music.
    const auto folders = host.transact(MTPOperation::getObjectHandles, {storage, Ferrolan::MTPFormat::association, root});
    EXPECT_EQ(Container::handles(*folders.data), std::vector<std::uint32_t>{music});
    // Parent 0 lists the whole storage: file, Music and song.mp3, hence 3.
    const auto everything = host.transact(MTPOperation::getObjectHandles, {storage, 0, 0});
    EXPECT_EQ(Container::handles(*everything.data).size(), 3u);
    // GetNumObjects returns only the count, in its response parameter.
    const auto count = host.transact(MTPOperation::getNumObjects, {storage, 0, music});
    EXPECT_EQ(count.params, std::vector<std::uint32_t>{1});

    EXPECT_EQ(answer(MTPOperation::getObjectHandles, {0x00090001, 0, root}), rawValue(MTPResponse::invalidStorageID));
    // Both a file and an unknown handle are refused as parents.
    EXPECT_EQ(answer(MTPOperation::getObjectHandles, {storage, 0, file}), rawValue(MTPResponse::invalidParentObject));
    EXPECT_EQ(answer(MTPOperation::getObjectHandles, {storage, 0, 9999}), rawValue(MTPResponse::invalidParentObject));
}

TEST_F(VirtualMTPDeviceTest, datesObjectsInLocalTime)
{
    phone.folder.write("photo.jpg", QByteArray("x"));
    QFile file(phone.folder.absolute("photo.jpg"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite));
    // The time is set as a local QDateTime, and the device must report the same wall-clock time
    // with no zone shift.
    ASSERT_TRUE(file.setFileTime(QDateTime(QDate(2024, 3, 5), QTime(14, 30, 15)), QFileDevice::FileModificationTime));
    file.close();
    openSession();

    const auto info = host.objectInfo(*host.find(storage, root, "photo.jpg"));
    EXPECT_EQ(info.modificationDate, "20240305T143015");
}

TEST_F(VirtualMTPDeviceTest, reportsObjectsOf4GiBAndMoreThroughTheSizeProperty)
{
    // 5 GiB, more than the 32-bit ObjectInfo size field can hold.
    constexpr std::uint64_t size = 5ull << 30;
    // 4 << 30 is 2^32, so the marker offset 2^32 + 10 splits below into a low word of 10 and a
    // high word of 1.
    constexpr std::uint64_t marker = (4ull << 30) + 10;
    // A sparse file, so the test never writes 5 GiB of data.
    phone.folder.writeSparse("huge.bin", size);
    QFile file(phone.folder.absolute("huge.bin"));
    ASSERT_TRUE(file.open(QIODevice::ReadWrite) && file.seek(marker) && file.write("MARK") == 4);
    file.close();
    openSession();
    const std::uint32_t handle = *host.find(storage, root, "huge.bin");

    // The 32-bit size field reads 0xFFFFFFFF, which sends the host to the size property.
    EXPECT_EQ(host.objectInfo(handle).size, 0xFFFFFFFFu);
    const auto property = host.transact(MTPOperation::getObjectPropValue, {handle, Ferrolan::MTPProperty::objectSize});
    // The objectSize property carries the full 64-bit size.
    EXPECT_EQ(Ferrolan::ByteReader(*property.data).u64(), size);
    const auto name = host.transact(MTPOperation::getObjectPropValue, {handle, Ferrolan::MTPProperty::objectFileName});
    EXPECT_EQ(Ferrolan::ByteReader(*name.data).string(), "huge.bin");
    // An unknown property code gets a refusal instead of data.
    EXPECT_EQ(answer(MTPOperation::getObjectPropValue, {handle, 0xDC99}), 0xA801);

    // Parameters are handle, offset low word, offset high word and length.
    const auto piece = host.transact(MTPOperation::getPartialObject64,
                                     {handle, static_cast<std::uint32_t>(marker), static_cast<std::uint32_t>(marker >> 32), 4});
    EXPECT_EQ(piece.params, std::vector<std::uint32_t>{4});
    EXPECT_EQ(*piece.data, bytesOf("MARK"));
}

TEST_F(VirtualMTPDeviceTest, sendsPartsOfObjects)
{
    phone.folder.write("ten", QByteArray("0123456789"));
    openSession();
    const std::uint32_t handle = *host.find(storage, root, "ten");

    // Offset 3, length 4 of "0123456789" gives "3456".
    const auto middle = host.transact(MTPOperation::getPartialObject64, {handle, 3, 0, 4});
    EXPECT_EQ(*middle.data, bytesOf("3456"));
    // A request running past the end is cut to what remains: from offset 8 only 2 bytes, a count
    // also given in the response parameter.
    const auto tail = host.transact(MTPOperation::getPartialObject64, {handle, 8, 0, 100});
    EXPECT_EQ(tail.params, std::vector<std::uint32_t>{2});
    EXPECT_EQ(*tail.data, bytesOf("89"));
    // An offset equal to the size is allowed and returns 0 bytes, while offset 11 lies beyond the
    // end and is refused.
    const auto end = host.transact(MTPOperation::getPartialObject64, {handle, 10, 0, 100});
    EXPECT_TRUE(end.ok());
    EXPECT_EQ(end.params, std::vector<std::uint32_t>{0});
    EXPECT_TRUE(end.data->empty());
    EXPECT_EQ(answer(MTPOperation::getPartialObject64, {handle, 11, 0, 1}), rawValue(MTPResponse::invalidParameter));
    // GetPartialObject takes a 32-bit offset and a length: offset 1, length 2.
    const auto narrow = host.transact(MTPOperation::getPartialObject, {handle, 1, 2});
    EXPECT_EQ(*narrow.data, bytesOf("12"));
}

TEST_F(VirtualMTPDeviceTest, sendsLargeObjectsIn256KiBDeviceWrites)
{
    // 1 MiB + 5 bytes of pattern, so the data container is 12 + 1048581 = 1048593 bytes.
    constexpr std::int64_t size = (1 << 20) + 5;
    phone.folder.writePattern("big", size);
    openSession();
    const std::uint32_t handle = *host.find(storage, root, "big");

    // Written raw with transaction ID 99 so the response's ID can be checked below.
    transport.write(Container::command(MTPOperation::getObject, 99, {handle}));
    // The 1 MiB host buffer is larger than one device write, yet each read returns at most one
    // device write.
    Bytes buffer(1 << 20);
    std::vector<std::int64_t> reads;
    Bytes received;
    // Five reads: four full 262144-byte device writes and the 17-byte remainder.
    for (int i = 0; i < 5; ++i) {
        reads.push_back(transport.read(buffer));
        received.insert(received.end(), buffer.begin(), buffer.begin() + reads.back());
    }
    // 12 + 1 MiB + 5 = 4 whole device writes and 17 bytes.
    EXPECT_EQ(reads, (std::vector<std::int64_t>{262'144, 262'144, 262'144, 262'144, 17}));
    EXPECT_EQ(Container::header(received).length, 12u + size);
    EXPECT_EQ(Bytes(received.begin() + 12, received.end()), bytesOf(Support::VirtualFolder::pattern(size)));
    // A host read smaller than the device write takes part of it.
    Bytes response(12);
    // Split across host reads of 8 and 4 bytes, the 12-byte response still arrives whole.
    EXPECT_EQ(transport.read(std::span(response).first(8)), 8);
    EXPECT_EQ(transport.read(std::span(response).subspan(8)), 4);
    EXPECT_EQ(Container::header(response).type, rawValue(Ferrolan::MTPContainerType::response));
    EXPECT_EQ(Container::header(response).transactionID, 99u);
}

struct ZeroLengthCase {
    std::int64_t size;
    bool zeroLengthPacket;
};

class VirtualMTPDeviceDownloadTest : public VirtualMTPDeviceTest,
                                     public ::testing::WithParamInterface<ZeroLengthCase> {};

TEST_P(VirtualMTPDeviceDownloadTest, endsADataPhaseThatFillsItsLastPacketWithAZeroLengthPacket)
{
    // Cases: 0 + 12 = 12, 501 + 12 = 513 and 1000000 + 12 = 1000012 end mid-packet; 500 + 12 = 512
    // and 262132 + 12 = 262144 end on a 512-byte multiple and expect one zero-length packet.
    phone.folder.writePattern("file", GetParam().size);
    openSession();
    const std::uint32_t handle = *host.find(storage, root, "file");
    // The trace is cleared after setup so only this download's zero-length packets are counted.
    phone.device->clearTrace();

    EXPECT_EQ(host.download(handle), bytesOf(Support::VirtualFolder::pattern(GetParam().size)));
    const auto zeroLength = phone.device->trace().of(Platform::VirtualTraceRecord::Kind::zeroLengthPacket);
    EXPECT_EQ(zeroLength.size(), GetParam().zeroLengthPacket ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, VirtualMTPDeviceDownloadTest,
                         ::testing::Values(ZeroLengthCase{0, false}, ZeroLengthCase{500, true},
                                           ZeroLengthCase{501, false}, ZeroLengthCase{262'132, true},
                                           ZeroLengthCase{1'000'000, false}),
                         [](const auto& info) { return "Bytes" + std::to_string(info.param.size); });

TEST_F(VirtualMTPDeviceTest, uploadsIntoFolders)
{
    phone.folder.makeFolder("Download");
    openSession();
    const std::uint32_t folder = *host.find(storage, root, "Download");
    // A payload of 1 MiB + 3 bytes, uploaded with a modification date given in its object info.
    const Bytes content = bytesOf(Support::VirtualFolder::pattern((1 << 20) + 3));

    const auto info = host.transact(MTPOperation::sendObjectInfo, {storage, folder},
                                    Container::objectInfo(storage, folder, "clip.mp4", Ferrolan::MTPFormat::undefined,
                                                          static_cast<std::uint32_t>(content.size()),
                                                          "20230102T030405"));
    ASSERT_TRUE(info.ok());
    // SendObjectInfo answers with storage, parent and the new object's handle.
    ASSERT_EQ(info.params.size(), 3u);
    EXPECT_EQ(info.params[0], storage);
    EXPECT_EQ(info.params[1], folder);
    EXPECT_TRUE(host.transact(MTPOperation::sendObject, {}, content).ok());

    // The file lands in the folder on disk, and listing, info and download all agree, including
    // the date taken from the object info.
    EXPECT_EQ(bytesOf(phone.folder.read("Download/clip.mp4")), content);
    EXPECT_EQ(host.list(storage, folder), std::vector<std::uint32_t>{info.params[2]});
    const auto object = host.objectInfo(info.params[2]);
    EXPECT_EQ(object.name, "clip.mp4");
    EXPECT_EQ(object.size, content.size());
    EXPECT_EQ(object.modificationDate, "20230102T030405");
    EXPECT_EQ(host.download(info.params[2]), content);
}

struct UnknownLengthCase {
    const char* name;
    std::int64_t size;
};

class VirtualMTPDeviceUnknownLengthUploadTest : public VirtualMTPDeviceTest,
                                                public ::testing::WithParamInterface<UnknownLengthCase> {};

TEST_P(VirtualMTPDeviceUnknownLengthUploadTest, takesDataOfUnknownLengthUpToTheShortTransfer)
{
    openSession();
    const Bytes content = bytesOf(Support::VirtualFolder::pattern(GetParam().size));
    ASSERT_TRUE(host.transact(MTPOperation::sendObjectInfo, {storage, root},
                              Container::objectInfo(storage, root, "stream", Ferrolan::MTPFormat::undefined, 0xFFFFFFFF))
                    .ok());
    host.sendCommand(rawValue(MTPOperation::sendObject));
    // Both the object info and the data container claim 0xFFFFFFFF bytes, so the device must find
    // the end itself: 1000 + 12 = 1012 ends on a short transfer, 500 + 12 = 512 needs a
    // zero-length packet, 600000 spans several transfers, and 0 sends just the header.
    host.sendData(rawValue(MTPOperation::sendObject), content, 0xFFFFFFFF);
    EXPECT_TRUE(host.readReply().ok());
    EXPECT_EQ(bytesOf(phone.folder.read("stream")), content);
}

INSTANTIATE_TEST_SUITE_P(Endings, VirtualMTPDeviceUnknownLengthUploadTest,
                         ::testing::Values(UnknownLengthCase{"shortTransfer", 1000},
                                           UnknownLengthCase{"zeroLengthPacket", 500},
                                           UnknownLengthCase{"severalTransfers", 600'000},
                                           UnknownLengthCase{"headerOnly", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(VirtualMTPDeviceTest, wantsObjectInfoBeforeObjectData)
{
    openSession();
    // SendObject with no SendObjectInfo before it is refused.
    EXPECT_EQ(answer(MTPOperation::sendObject, {}, bytesOf("orphan")), rawValue(MTPResponse::noValidObjectInfo));
    // SendObject uses up the announcement.
    host.upload(storage, root, "once", bytesOf("1"));
    // The upload used up the announcement, so a second SendObject is refused and the file keeps
    // "1".
    EXPECT_EQ(answer(MTPOperation::sendObject, {}, bytesOf("2")), rawValue(MTPResponse::noValidObjectInfo));
    EXPECT_EQ(phone.folder.read("once"), QByteArray("1"));
}

TEST_F(VirtualMTPDeviceTest, createsFoldersAtOnce)
{
    openSession();
    // SendObjectInfo alone creates a folder on disk, with no SendObject.
    const std::uint32_t folder = host.makeFolder(storage, root, "Albums");
    EXPECT_NE(folder, 0u);
    EXPECT_TRUE(QFileInfo(phone.folder.absolute("Albums")).isDir());
    const std::uint32_t inner = host.makeFolder(storage, folder, "2024");
    EXPECT_TRUE(QFileInfo(phone.folder.absolute("Albums/2024")).isDir());
    EXPECT_EQ(host.list(storage, folder), std::vector<std::uint32_t>{inner});

    // A name in use is refused and nothing changes.
    EXPECT_EQ(answer(MTPOperation::sendObjectInfo, {storage, folder},
                     Container::objectInfo(storage, folder, "2024", Ferrolan::MTPFormat::association)),
              rawValue(MTPResponse::generalError));
    // A plain file with the taken name is refused as well.
    EXPECT_EQ(answer(MTPOperation::sendObjectInfo, {storage, folder}, Container::objectInfo(storage, folder, "2024")),
              rawValue(MTPResponse::generalError));
    EXPECT_EQ(host.list(storage, folder), std::vector<std::uint32_t>{inner});
    // 4242 is a handle with no object, and 0x00050001 a storage the device lacks.
    EXPECT_EQ(answer(MTPOperation::sendObjectInfo, {storage, 4242}, Container::objectInfo(storage, 4242, "x")),
              rawValue(MTPResponse::invalidParentObject));
    EXPECT_EQ(answer(MTPOperation::sendObjectInfo, {0x00050001, root}, Container::objectInfo(0x00050001, root, "x")),
              rawValue(MTPResponse::invalidStorageID));
}

TEST_F(VirtualMTPDeviceTest, renamesOnDiskAndKeepsHandles)
{
    phone.folder.write("Old/inner.txt", QByteArray("in"));
    phone.folder.write("note.txt", QByteArray("n"));
    openSession();
    const std::uint32_t folder = *host.find(storage, root, "Old");
    const std::uint32_t inner = host.list(storage, folder).at(0);
    const std::uint32_t note = *host.find(storage, root, "note.txt");

    // Renaming the folder keeps the handle of the file inside, which still downloads under its old
    // name.
    EXPECT_TRUE(host.rename(folder, "New").ok());
    EXPECT_EQ(phone.folder.names(), (QStringList{"New", "note.txt"}));
    EXPECT_EQ(host.objectInfo(folder).name, "New");
    EXPECT_EQ(host.objectInfo(inner).name, "inner.txt");
    EXPECT_EQ(host.download(inner), bytesOf("in"));

    // Renaming onto a name in use would lose a file.
    EXPECT_EQ(host.rename(note, "New").code(), rawValue(MTPResponse::generalError));
    // The object gets its new name both on disk and in its info, under the same handle.
    EXPECT_TRUE(host.rename(note, "note.md").ok());
    EXPECT_EQ(phone.folder.read("note.md"), QByteArray("n"));
    EXPECT_EQ(host.objectInfo(note).name, "note.md");
    // Writing the size property is refused.
    EXPECT_EQ(host.transact(MTPOperation::setObjectPropValue, {note, Ferrolan::MTPProperty::objectSize},
                            Bytes(8, 0)).code(),
              rawValue(MTPResponse::accessDenied));
}

// As a phone's user moves files on it: the objects keep their handles, and
// describe their new place.
TEST_F(VirtualMTPDeviceTest, movesObjectsKeepingTheirHandles)
{
    constexpr std::uint32_t cardID = 0x00020001;
    Support::VirtualFolder cardFolder;
    auto device = std::make_shared<VirtualMTPDevice>(std::vector<Platform::VirtualStorage>{
        {storage, "Internal shared storage", "", phone.folder.path()}, {cardID, "SD card", "", cardFolder.path()}});
    phone.folder.write("a.txt", QByteArray("a"));
    phone.folder.write("Docs/Old/inner.txt", QByteArray("in"));
    cardFolder.makeFolder("Backup");
    cardFolder.write("Taken/a.txt", QByteArray("theirs"));
    VirtualPipeTransport pipe(device);
    VirtualHost twoStorages(pipe);
    twoStorages.openSession();
    const std::uint32_t file = *twoStorages.find(storage, root, "a.txt");
    const std::uint32_t docs = *twoStorages.find(storage, root, "Docs");
    const std::uint32_t old = *twoStorages.find(storage, docs, "Old");
    const std::uint32_t inner = *twoStorages.find(storage, old, "inner.txt");
    const std::uint32_t backup = *twoStorages.find(cardID, root, "Backup");
    // The parent value the device reports for a root-level object, read off Docs so the test
    // assumes neither 0 nor the root handle.
    const std::uint32_t rootParent = twoStorages.objectInfo(docs).parent;

    // moveObject takes the handle, a target storage ID and a folder path relative to that storage;
    // an empty path means the storage root.
    ASSERT_TRUE(device->moveObject(file, storage, "Docs"));
    // Docs now holds a.txt, so only Docs remains at the root.
    EXPECT_EQ(phone.folder.names(), QStringList{"Docs"});
    EXPECT_EQ(phone.folder.read("Docs/a.txt"), QByteArray("a"));
    EXPECT_EQ(twoStorages.objectInfo(file).storageID, storage);
    EXPECT_EQ(twoStorages.objectInfo(file).parent, docs);

    // Moving across storages changes the storage ID and sets the parent to the root value.
    ASSERT_TRUE(device->moveObject(file, cardID, ""));
    EXPECT_EQ(cardFolder.read("a.txt"), QByteArray("a"));
    EXPECT_EQ(twoStorages.objectInfo(file).storageID, cardID);
    EXPECT_EQ(twoStorages.objectInfo(file).parent, rootParent);
    EXPECT_EQ(twoStorages.download(file), bytesOf("a"));

    // A folder takes what it holds along.
    ASSERT_TRUE(device->moveObject(old, cardID, "Backup"));
    // The moved folder and its content keep their handles, and Docs is left empty.
    EXPECT_EQ(twoStorages.objectInfo(old).storageID, cardID);
    EXPECT_EQ(twoStorages.objectInfo(old).parent, backup);
    EXPECT_EQ(twoStorages.objectInfo(inner).storageID, cardID);
    EXPECT_EQ(twoStorages.objectInfo(inner).parent, old);
    EXPECT_EQ(twoStorages.list(cardID, old), std::vector<std::uint32_t>{inner});
    EXPECT_TRUE(twoStorages.list(storage, docs).empty());

    // Nothing moves onto a name in use, into what is not a folder, or off the device.
    EXPECT_FALSE(device->moveObject(file, cardID, "Taken"));
    EXPECT_FALSE(device->moveObject(file, cardID, "Taken/a.txt"));
    EXPECT_FALSE(device->moveObject(file, storage, "Missing"));
    EXPECT_FALSE(device->moveObject(file, 0x00030001, ""));
    EXPECT_FALSE(device->moveObject(0x7777, storage, ""));
    // None of the failed moves changed anything: the card's a.txt keeps its content, and file
    // stays at the card's root.
    EXPECT_EQ(cardFolder.read("Taken/a.txt"), QByteArray("theirs"));
    EXPECT_EQ(twoStorages.objectInfo(file).storageID, cardID);
    EXPECT_EQ(twoStorages.objectInfo(file).parent, rootParent);
}

TEST_F(VirtualMTPDeviceTest, deletesFilesAndWholeFolders)
{
    phone.folder.write("keep", QByteArray("k"));
    phone.folder.write("gone", QByteArray("g"));
    phone.folder.write("Tree/a/b/c.txt", QByteArray("c"));
    openSession();
    const std::uint32_t gone = *host.find(storage, root, "gone");
    const std::uint32_t tree = *host.find(storage, root, "Tree");
    const std::uint32_t a = host.list(storage, tree).at(0);

    // Deleting a folder removes its whole subtree, so a's handle inside it becomes invalid.
    EXPECT_EQ(answer(MTPOperation::deleteObject, {gone, 0}), rawValue(MTPResponse::ok));
    EXPECT_EQ(answer(MTPOperation::deleteObject, {tree, 0}), rawValue(MTPResponse::ok));
    EXPECT_EQ(phone.folder.names(), QStringList{"keep"});
    EXPECT_EQ(answer(MTPOperation::getObjectInfo, {a}), rawValue(MTPResponse::invalidObjectHandle));
    // A second delete of the same handle is refused.
    EXPECT_EQ(answer(MTPOperation::deleteObject, {gone, 0}), rawValue(MTPResponse::invalidObjectHandle));
}

TEST_F(VirtualMTPDeviceTest, editsObjectsInPlace)
{
    phone.folder.write("doc", QByteArray("0123456789"));
    openSession();
    const std::uint32_t handle = *host.find(storage, root, "doc");

    // Edits outside a BeginEditObject/EndEditObject pair are refused.
    EXPECT_EQ(answer(MTPOperation::sendPartialObject, {handle, 0, 0, 1}, bytesOf("x")),
              rawValue(MTPResponse::generalError));
    EXPECT_EQ(answer(MTPOperation::truncateObject, {handle, 0, 0}), rawValue(MTPResponse::generalError));
    EXPECT_EQ(answer(MTPOperation::endEditObject, {handle}), rawValue(MTPResponse::generalError));

    EXPECT_EQ(answer(MTPOperation::beginEditObject, {handle}), rawValue(MTPResponse::ok));
    // Appending at offset 10, the current size, grows the file to 15 bytes; the response parameter
    // gives the bytes taken.
    const auto appended = host.transact(MTPOperation::sendPartialObject, {handle, 10, 0, 5}, bytesOf("ABCDE"));
    EXPECT_TRUE(appended.ok());
    EXPECT_EQ(appended.params, std::vector<std::uint32_t>{5});
    // Overwriting two bytes at offset 2 gives "01xy456789ABCDE".
    EXPECT_EQ(answer(MTPOperation::sendPartialObject, {handle, 2, 0, 2}, bytesOf("xy")), rawValue(MTPResponse::ok));
    // Offset 16 lies past the 15-byte end and is refused.
    EXPECT_EQ(answer(MTPOperation::sendPartialObject, {handle, 16, 0, 1}, bytesOf("!")),
              rawValue(MTPResponse::invalidParameter));
    // Truncating to 12 drops "CDE", leaving "01xy456789AB".
    EXPECT_EQ(answer(MTPOperation::truncateObject, {handle, 12, 0}), rawValue(MTPResponse::ok));
    EXPECT_EQ(answer(MTPOperation::endEditObject, {handle}), rawValue(MTPResponse::ok));

    EXPECT_EQ(phone.folder.read("doc"), QByteArray("01xy456789AB"));
    // After EndEditObject the edit is closed, so writes are refused again.
    EXPECT_EQ(answer(MTPOperation::sendPartialObject, {handle, 0, 0, 1}, bytesOf("x")),
              rawValue(MTPResponse::generalError));
}

TEST(VirtualMTPDeviceOperations, leavesOutThePartialOperationsWhenAsked)
{
    VirtualDeviceConfig config;
    // Removes the partial operations from what the device offers and serves.
    config.dropPartialOperations();
    VirtualPhone phone(config);
    phone.folder.write("doc", QByteArray("data"));
    VirtualPipeTransport transport(phone.device);
    VirtualHost host(transport);
    host.openSession();
    const std::uint32_t handle = *host.find(storage, root, "doc");

    const auto operations = Container::deviceInfo(*host.transact(MTPOperation::getDeviceInfo).data).operations;
    // None of them is advertised, and each one is answered with operationNotSupported.
    for (std::uint16_t operation : VirtualDeviceConfig::partialOperations())
        EXPECT_EQ(std::count(operations.begin(), operations.end(), operation), 0) << operation;
    EXPECT_EQ(host.transact(MTPOperation::beginEditObject, {handle}).code(), rawValue(MTPResponse::operationNotSupported));
    EXPECT_EQ(host.transact(MTPOperation::getPartialObject64, {handle, 0, 0, 4}).code(),
              rawValue(MTPResponse::operationNotSupported));
    EXPECT_EQ(host.transact(MTPOperation::sendPartialObject, {handle, 0, 0, 1}, bytesOf("x")).code(),
              rawValue(MTPResponse::operationNotSupported));
    // The refused data phase does not confuse the next transaction.
    EXPECT_EQ(host.download(handle), bytesOf("data"));
}

TEST(VirtualMTPDevicePropertyList, answersAsTheStandardHasItOrAsAndroidDoes)
{
    struct Answer {
        std::uint16_t code;
        QStringList names = {}; // the objects described, in the order they first appear
    };
    struct Case {
        const char* what;
        const char* object; // a path, or none for `handle`
        std::uint32_t handle;
        std::uint16_t format;
        std::uint32_t depth;
        Answer standard;
        Answer android;
    };
    const std::uint16_t ok = rawValue(MTPResponse::ok);
    constexpr std::uint16_t byDepthUnsupported = 0xA808;
    constexpr std::uint16_t folders = Ferrolan::MTPFormat::association;
    constexpr std::uint16_t files = Ferrolan::MTPFormat::undefined;
    constexpr std::uint32_t wholeTree = 0xFFFFFFFF;
    const QStringList everything = {"DCIM", "Camera", "c.jpg", "b.jpg", "a.txt"};
    // The Android style differs in three ways: a depth-1 listing of an object also names the
    // object itself after its children, a file at depth 1 returns itself, and whole-tree listings
    // from the roots are served. Both styles refuse deeper fixed depths and whole trees below a
    // folder.
    const Case cases[] = {
        {"a folder's children", "DCIM", 0, 0, 1, {ok, {"Camera", "b.jpg"}}, {ok, {"Camera", "b.jpg", "DCIM"}}},
        {"its folders", "DCIM", 0, folders, 1, {ok, {"Camera"}}, {ok, {"Camera", "DCIM"}}},
        {"its files", "DCIM", 0, files, 1, {ok, {"b.jpg"}}, {ok, {"b.jpg"}}},
        {"a file's children", "a.txt", 0, 0, 1, {ok}, {ok, {"a.txt"}}},
        {"one object", "DCIM", 0, 0, 0, {ok, {"DCIM"}}, {ok, {"DCIM"}}},
        {"the roots", nullptr, 0, 0, 1, {ok, {"DCIM", "a.txt"}}, {ok, {"DCIM", "a.txt"}}},
        {"the root as an object", nullptr, 0, 0, 0, {byDepthUnsupported}, {byDepthUnsupported}},
        {"the roots by the root handle", nullptr, root, 0, 1, {byDepthUnsupported}, {byDepthUnsupported}},
        {"all below the roots", nullptr, 0, 0, wholeTree, {byDepthUnsupported}, {ok, everything}},
        {"all below the root handle", nullptr, root, 0, wholeTree, {byDepthUnsupported}, {ok, everything}},
        {"all folders below the roots", nullptr, 0, folders, wholeTree, {byDepthUnsupported}, {ok, {"DCIM", "Camera"}}},
        {"two deep", "DCIM", 0, 0, 2, {byDepthUnsupported}, {byDepthUnsupported}},
        {"all below a folder", "DCIM", 0, 0, wholeTree, {byDepthUnsupported}, {byDepthUnsupported}},
        {"the roots two deep", nullptr, 0, 0, 2, {byDepthUnsupported}, {byDepthUnsupported}},
    };
    // Each style gets a fresh phone with the same three files.
    for (const bool android : {false, true}) {
        VirtualDeviceConfig config;
        config.androidPropertyList = android;
        VirtualPhone phone(config);
        phone.folder.write("a.txt", QByteArray("a"));
        phone.folder.write("DCIM/b.jpg", QByteArray("b"));
        phone.folder.write("DCIM/Camera/c.jpg", QByteArray("c"));
        VirtualPipeTransport transport(phone.device);
        VirtualHost host(transport);
        host.openSession();
        for (const Case& c : cases) {
            // Cases with a path look the handle up directly on the device; the others use the
            // given handle, 0 or the root handle.
            const std::uint32_t handle = c.object ? *phone.device->handleOf(storage, c.object) : c.handle;
            // Parameters: handle, format filter, property code, group 0, depth.
            const auto reply = host.transact(MTPOperation::getObjectPropList, {handle, c.format, 0xFFFFFFFF, 0, c.depth});
            const Answer& expected = android ? c.android : c.standard;
            const std::string label = std::string(android ? "android: " : "standard: ") + c.what;
            ASSERT_EQ(reply.code(), expected.code) << label;
            // Refusals carry no data to decode.
            if (expected.code != ok)
                continue;
            // The reply's property list is turned back into objects, and their names give the
            // order of first appearance.
            const auto objects = Ferrolan::objectsFromPropertyList(*reply.data);
            ASSERT_TRUE(objects) << label;
            QStringList names;
            for (const Ferrolan::MTPObject& object : *objects)
                names << object.name;
            EXPECT_EQ(names, expected.names) << label;
        }
    }
}

struct HostileNameCase {
    const char* label;
    QString name;
};

class VirtualMTPDeviceHostileNameTest : public VirtualMTPDeviceTest,
                                        public ::testing::WithParamInterface<HostileNameCase> {};

TEST_P(VirtualMTPDeviceHostileNameTest, neverLetsANameReachOutsideTheFolder)
{
    phone.folder.write("Inner/victim", QByteArray("v"));
    openSession();
    const std::uint32_t inner = *host.find(storage, root, "Inner");
    const std::uint32_t victim = host.list(storage, inner).at(0);
    const QString name = GetParam().name;
    // Every hostile name must be refused as invalidParameter.
    const auto refused = rawValue(MTPResponse::invalidParameter);

    EXPECT_EQ(answer(MTPOperation::sendObjectInfo, {storage, inner}, Container::objectInfo(storage, inner, name)),
              refused);
    // The refused info left nothing announced, so a following SendObject is refused too.
    EXPECT_EQ(answer(MTPOperation::sendObject, {}, bytesOf("payload")), rawValue(MTPResponse::noValidObjectInfo));
    EXPECT_EQ(answer(MTPOperation::sendObjectInfo, {storage, inner},
                     Container::objectInfo(storage, inner, name, Ferrolan::MTPFormat::association)),
              refused);
    // Renaming is held to the same rule.
    EXPECT_EQ(host.rename(victim, name).code(), refused);

    // The tree is unchanged, and nothing was created beside the phone's folder.
    EXPECT_EQ(phone.folder.names(), QStringList{"Inner"});
    EXPECT_EQ(phone.folder.names("Inner"), QStringList{"victim"});
    EXPECT_TRUE(phone.folder.outside().isEmpty());
}

// Cases: empty, the two dot names, a name with a solidus, one climbing a level, and one with an
// embedded NUL.
INSTANTIATE_TEST_SUITE_P(Names, VirtualMTPDeviceHostileNameTest,
                         ::testing::Values(HostileNameCase{"empty", ""}, HostileNameCase{"dot", "."},
                                           HostileNameCase{"dotDot", ".."},
                                           HostileNameCase{"solidus", "a/b"},
                                           HostileNameCase{"climbing", "../escape"},
                                           HostileNameCase{"nul", QString("x") + QChar(u'\0') + "y"}),
                         [](const auto& info) { return std::string(info.param.label); });

} // namespace
