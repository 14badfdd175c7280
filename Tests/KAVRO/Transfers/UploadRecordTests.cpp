#include "Support/QtPrinters.h"

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Transfers/PartFile.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Transfers/UploadRecord.h"

#include "Platform/StateFiles/LinuxStateFiles.h"
#include "Platform/StateFiles/VirtualStateFiles.h"
#include "Support/BackendDrain.h"
#include "Support/ChildRole.h"
#include "Support/LogCapture.h"
#include "Support/ModelFacilities.h"
#include "Support/ScopedCurrent.h"
#include "Support/SpinUntil.h"
#include "Support/VirtualFolder.h"
#include "Support/VirtualUSBBus.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"
#include "VirtualPhone/VirtualFaults.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <sys/stat.h>

using namespace KAVRO;
using Ferrolan::MTPObject;
using Support::VirtualUSBBus;

namespace KAVRO {

void PrintTo(const RecordedUpload& recorded, std::ostream* out)
{
    *out << recorded.phone.serialNumber.toStdString() << '@' << recorded.phone.locationID << ' '
         << recorded.upload.folderPath.value_or(QStringList()).join(u'/').toStdString() << '/'
         << recorded.upload.name.toStdString() << ' ' << recorded.upload.declaredSize
         << (recorded.upload.temporary ? " temporary" : "");
}

} // namespace KAVRO

namespace {

constexpr std::uint32_t storage = Support::VirtualPhone::storageID;
const std::string phoneSerial = "VIRTUAL0001";
const QString folderName = QStringLiteral("Music");
// Big enough that a phone moving 1 MiB per second is still receiving it when the child is killed.
constexpr std::int64_t bigSize = 8 * 1024 * 1024;

// Puts a phone over `folder` with that serial number on the bus's port, one
// that keeps what a cut upload sent and moves 1 MiB per second.
void plugPhone(VirtualUSBBus& bus, const QString& folder, const std::string& serial, bool readsParts = true)
{
    std::optional<Platform::VirtualUSBRegistry::Device> unit = bus.registry.device(bus.mtpInterface());
    ASSERT_TRUE(unit.has_value());
    unit->serialNumber = serial;
    Platform::VirtualDeviceConfig config = bus.phone.device->config();
    if (!readsParts)
        config.dropPartialOperations();
    unit->mtpDevice = Platform::VirtualMTPDevice::withInternalStorage(folder, config);
    unit->mtpDevice->updateFaults([](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = true;
        faults.bulkBytesPerSecond = 1024.0 * 1024.0;
    });
    bus.registry.plug(*unit, VirtualUSBBus::phoneLocation);
}

MTPObject folderNamed(MTPBackend& backend, const QString& name)
{
    for (const MTPObject& object : runUntilDone(backend.list(storage, Ferrolan::MTPRootHandle))) {
        if (object.isDirectory() && object.name == name)
            return object;
    }
    return MTPObject();
}

// A child's side of a crash: the state folder its XDG_STATE_HOME names, the
// phone over KAVRO_TEST_PHONE, and a transfer manager that has adopted it.
struct ChildPhone {
    Platform::LinuxStateFiles stateFiles;
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    VirtualUSBBus bus;
    std::shared_ptr<MTPBackend> backend;
    std::optional<TransferManager> manager;

    ChildPhone()
    {
        plugPhone(bus, qEnvironmentVariable("KAVRO_TEST_PHONE"), phoneSerial);
        backend = std::make_shared<MTPBackend>();
        runUntilDone(backend->connect(std::nullopt));
        manager.emplace(backend);
        runUntilDone(manager->deviceAdopted());
    }
};

// Tells the test that the transfer is cut where it wants it, then waits to
// be killed.
int sayCutAndWait()
{
    std::fputs("cut\n", stdout);
    std::fflush(stdout);
    Support::spinUntil([] { return false; }, 120);
    return 4;
}

// The child: with the state folder its XDG_STATE_HOME names, it uploads the
// local files KAVRO_TEST_UPLOAD lists (one a line) into Music on the phone
// over KAVRO_TEST_PHONE, answering Replace to every question, and says "cut"
// once the last file's data is on its way. Then it waits to be killed.
int uploadUntilKilled()
{
    ChildPhone child;
    const std::shared_ptr<MTPBackend>& backend = child.backend;
    TransferManager& manager = *child.manager;

    const QStringList paths = qEnvironmentVariable("KAVRO_TEST_UPLOAD").split(u'\n');
    manager.enqueueUpload(paths, Location{storage, {folderNamed(*backend, folderName)}}, QStringLiteral("Internal"));
    const std::size_t last = static_cast<std::size_t>(paths.size()) - 1;
    const bool cutting = Support::spinUntil(
        [&] {
            if (const std::shared_ptr<ConflictPrompt> prompt = manager.pendingConflict())
                prompt->respond(ConflictDecision::replace);
            return manager.activeIndex() == last && manager.entries()[last].bytesDone > 0;
        },
        120);
    if (!cutting)
        return 3;
    return sayCutAndWait();
}

const Support::ChildRole uploader("upload-until-killed", uploadUntilKilled);

// Uploads into a phone's Music folder cut by a crash, and the next process.
class UploadCrash : public ::testing::Test {
protected:
    UploadCrash() { phone.makeFolder(folderName); }

    QString recordFolder() const { return QDir(state.path()).filePath(QStringLiteral("kavro")); }
    // Either file of the record of transfers in flight.
    bool recordExists() const
    {
        return QFileInfo::exists(QDir(recordFolder()).filePath(UploadRecord::fileName))
            || QFileInfo::exists(QDir(recordFolder()).filePath(UploadRecord::partsFileName));
    }

    // Runs this program as the child that plays the role with the state
    // folder and the phone's folder, and kills it with SIGKILL once it says
    // its data is on its way.
    void runAndKill(const Support::ChildRole& role, const char* variable, const QString& value)
    {
        ASSERT_FALSE(qEnvironmentVariableIsSet(Support::ChildRole::variable)) << "a child starts no child";
        const std::unique_ptr<Support::ChildRole::Child> child =
            role.start({{"XDG_STATE_HOME", state.path().toStdString()},
                        {"KAVRO_TEST_PHONE", phone.path().toStdString()},
                        {variable, value.toStdString()}});
        ASSERT_TRUE(child);
        const bool cutting = child->waitForLine("cut", 120);
        const int ending = child->killHard();
        ASSERT_TRUE(cutting) << "the child ended with " << ending << " after saying: " << child->said().toStdString();
        ASSERT_EQ(ending, SIGKILL);
    }

    // Runs this program as the child that uploads the local files, and kills
    // it with SIGKILL while the last one's data is on its way.
    void uploadAndKill(const QStringList& names)
    {
        QStringList paths;
        for (const QString& name : names)
            paths.append(local.absolute(name));
        ASSERT_NO_FATAL_FAILURE(runAndKill(uploader, "KAVRO_TEST_UPLOAD", paths.join(u'\n')));
    }

    // Runs this program as the child that downloads `smallFiles` small files
    // and then a big one, kills it with SIGKILL while the big one's data is
    // on its way, and starts again.
    void downloadAndKill(int smallFiles);

    // As the next process does: a transfer engine that reads the record, and
    // adopts the phone over `folder` that has this serial number.
    void adopt(const Support::VirtualFolder& folder, const std::string& serial)
    {
        Platform::LinuxStateFiles stateFiles(recordFolder());
        const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
        VirtualUSBBus bus;
        ASSERT_NO_FATAL_FAILURE(plugPhone(bus, folder.path(), serial));
        auto backend = std::make_shared<MTPBackend>();
        runUntilDone(backend->connect(std::nullopt));
        ASSERT_EQ(backend->session().device.serialNumber.toStdString(), serial);
        TransferManager manager{backend};
        runUntilDone(manager.deviceAdopted());
        Support::finishBackendWork(*backend);
    }

    Support::VirtualFolder phone;
    Support::VirtualFolder local;
    QTemporaryDir state;
};

} // namespace

// What a crash cut goes at the same phone's next adoption, in the next
// process; the file that was sent whole stays, and so does a short file of
// the same name on another phone.
TEST_F(UploadCrash, TheCutCopyGoesWhenTheSamePhoneIsAdoptedByTheNextProcess)
{
    local.write(QStringLiteral("whole.txt"), QByteArray("sent whole"));
    local.writePattern(QStringLiteral("video.bin"), bigSize);
    ASSERT_NO_FATAL_FAILURE(uploadAndKill({QStringLiteral("whole.txt"), QStringLiteral("video.bin")}));
    const QString cut = folderName + QStringLiteral("/video.bin");
    ASSERT_EQ(phone.names(folderName), (QStringList{"video.bin", "whole.txt"}));
    ASSERT_LT(phone.read(cut).size(), bigSize) << "the crash came in the middle of the upload";
    ASSERT_TRUE(recordExists());

    Support::VirtualFolder other;
    const QByteArray theirs("the other phone's own");
    other.write(cut, theirs);
    ASSERT_NO_FATAL_FAILURE(adopt(other, "SECOND"));
    EXPECT_EQ(other.read(cut), theirs);
    EXPECT_TRUE(phone.exists(cut));
    EXPECT_TRUE(recordExists()) << "kept for the phone the upload went to";

    ASSERT_NO_FATAL_FAILURE(adopt(phone, phoneSerial));
    EXPECT_EQ(phone.names(folderName), QStringList{"whole.txt"});
    EXPECT_EQ(phone.read(folderName + QStringLiteral("/whole.txt")), QByteArray("sent whole"));
    EXPECT_FALSE(recordExists());
}

// A Replace sends the new version under a temporary name first: cut there,
// the temporary object goes and the old version stays.
TEST_F(UploadCrash, TheTemporaryObjectOfACutReplaceGoesAndTheOldVersionStays)
{
    const QString old = folderName + QStringLiteral("/a.bin");
    phone.write(old, QByteArray("old version"));
    local.writePattern(QStringLiteral("a.bin"), bigSize);
    ASSERT_NO_FATAL_FAILURE(uploadAndKill({QStringLiteral("a.bin")}));
    const QStringList cut = phone.names(folderName);
    ASSERT_EQ(cut.size(), 2) << cut.join(u',').toStdString();
    const QString temporary = cut[1];
    ASSERT_TRUE(UploadRecord::isTemporaryName(temporary)) << temporary.toStdString();
    ASSERT_EQ(phone.read(old), QByteArray("old version"));

    Support::VirtualFolder other;
    other.write(folderName + u'/' + temporary, QByteArray("the other phone's own"));
    ASSERT_NO_FATAL_FAILURE(adopt(other, "SECOND"));
    EXPECT_EQ(other.names(folderName), QStringList{temporary});

    ASSERT_NO_FATAL_FAILURE(adopt(phone, phoneSerial));
    EXPECT_EQ(phone.names(folderName), QStringList{"a.bin"});
    EXPECT_EQ(phone.read(old), QByteArray("old version"));
    EXPECT_FALSE(recordExists());
}

namespace {

RecordedUpload recorded(const Ferrolan::USBDeviceInfo& phone, QString name, std::uint64_t size,
                        QStringList folders = {folderName}, bool temporary = false)
{
    Ferrolan::USBDeviceInfo identity;
    identity.vendorID = phone.vendorID;
    identity.productID = phone.productID;
    identity.serialNumber = phone.serialNumber;
    identity.locationID = phone.locationID;
    return RecordedUpload{identity, LeftoverUpload{storage, 7, std::move(name), size, temporary, std::move(folders)}, std::nullopt};
}

// The local file as an upload of it records it.
LocalSource localSource(const QString& path)
{
    struct stat status{};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return LocalSource{path, -1};
    return LocalSource{path, static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
}

// The record as the engine reads it at start: one whole record of a cut copy
// on the phone, or what became of it.
struct RecordFile {
    const char* title;
    // From the whole record's content; none: the file cannot be read.
    std::function<std::optional<QByteArray>(const QByteArray& whole, const RecordedUpload& upload)> content;
    bool removed;
};

// An upload of video.bin into Music that a crash cut, as the next process
// finds it: the start of what was sent on the phone, and the local file it
// was sent from.
struct CutVideo {
    // Writes both, plugs the phone in and connects the back end to it.
    void connect(const QByteArray& cut, const QByteArray& sent, bool readsParts = true)
    {
        phone.write(onPhone, cut);
        local.write(QStringLiteral("video.bin"), sent);
        ASSERT_NO_FATAL_FAILURE(plugPhone(bus, phone.path(), phoneSerial, readsParts));
        runUntilDone(backend->connect(std::nullopt));
    }

    // The upload as the record names it, its local file unchanged since.
    RecordedUpload upload() const
    {
        RecordedUpload upload = recorded(backend->session().device, QStringLiteral("video.bin"), bigSize);
        upload.local = localSource(local.absolute(QStringLiteral("video.bin")));
        return upload;
    }

    // As at the app's start: a transfer engine reads the record of the
    // state files installed and adopts the phone. What it told of cut
    // copies it kept.
    std::vector<CutCopy> adopt()
    {
        std::vector<CutCopy> told;
        {
            TransferManager manager{backend};
            QObject::connect(&manager, &TransferManager::cutCopiesKept,
                             [&](const std::vector<CutCopy>& copies) { told = copies; });
            runUntilDone(manager.deviceAdopted());
        }
        Support::finishBackendWork(*backend);
        return told;
    }

    const QString onPhone = folderName + QStringLiteral("/video.bin");
    Support::VirtualFolder phone;
    Support::VirtualFolder local;
    VirtualUSBBus bus;
    std::shared_ptr<MTPBackend> backend = std::make_shared<MTPBackend>();
};

// Whether the log has a warning that says each of the texts.
bool warned(const std::vector<Support::LogCapture::Record>& said, const QStringList& texts)
{
    return std::ranges::any_of(said, [&](const Support::LogCapture::Record& record) {
        return record.level == QtWarningMsg
            && std::ranges::all_of(texts, [&](const QString& text) { return record.message.contains(text); });
    });
}

QByteArray withUpload(const QByteArray& whole, const std::function<void(QJsonObject&)>& change)
{
    QJsonObject root = QJsonDocument::fromJson(whole).object();
    QJsonArray uploads = root.value(QStringLiteral("uploads")).toArray();
    QJsonObject upload = uploads.at(0).toObject();
    change(upload);
    uploads[0] = upload;
    root[QStringLiteral("uploads")] = uploads;
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(UploadRecord, ReadsBackWhatItWrote)
{
    Ferrolan::USBDeviceInfo withSerial;
    withSerial.vendorID = 0x18D1;
    withSerial.productID = 0x4EE1;
    withSerial.serialNumber = QStringLiteral("R58M\u00E9");
    withSerial.locationID = 0x01200000;
    Ferrolan::USBDeviceInfo withoutSerial = withSerial;
    withoutSerial.serialNumber.clear();
    withoutSerial.locationID = 0xFFFFFFFF;
    const std::vector<RecordedUpload> uploads{
        recorded(withSerial, QStringLiteral("caf\u00E9 \U0001F600.mp4"), 200000000,
                 {QStringLiteral("Music"), QStringLiteral("Cafe\u0301")}),
        recorded(withoutSerial, QStringLiteral("kavro-incoming-31E429FB"), 18446744073709551615u, {}, true),
    };
    QString problem;
    EXPECT_EQ(UploadRecord::decode(UploadRecord::encode(uploads), &problem), uploads) << problem.toStdString();
    EXPECT_EQ(UploadRecord::decode(UploadRecord::encode({})), std::vector<RecordedUpload>());

    std::vector<RecordedUpload> withSources = uploads;
    withSources[0].local = LocalSource{QStringLiteral("/home/me/caf\u00E9 \U0001F600.mp4"), 1765000000123456789};
    withSources[1].local = LocalSource{QStringLiteral("/old"), -1};
    const std::vector<RecordedPart> parts{
        RecordedPart{QStringLiteral("/home/me/Downloads"), QStringLiteral(".kavro-part-0123456789abcdef"),
                     18446744073709551615u, 2049, 18446744073709551615u},
    };
    const std::optional<UploadRecord::Content> content =
        UploadRecord::decodeContent(UploadRecord::encode(withSources, parts), &problem);
    EXPECT_EQ(content, (UploadRecord::Content{withSources, parts})) << problem.toStdString();
}

// A record file that is not whole as written is ignored as a whole, with a
// log line: the cut copy it would name stays.
TEST(UploadRecord, AFileThatCannotBeTrustedRemovesNothing)
{
    const auto changed = [](std::function<void(QJsonObject&)> change) {
        return [change](const QByteArray& whole, const RecordedUpload&) -> std::optional<QByteArray> {
            return withUpload(whole, change);
        };
    };
    const std::vector<RecordFile> files{
        {"a whole record", [](const QByteArray& whole, const RecordedUpload&) { return whole; }, true},
        {"torn", [](const QByteArray& whole, const RecordedUpload&) { return whole.left(whole.size() / 2); }, false},
        {"torn after its last upload",
         [](const QByteArray& whole, const RecordedUpload&) { return whole.chopped(1); }, false},
        {"empty", [](const QByteArray&, const RecordedUpload&) { return QByteArray(); }, false},
        {"not text", [](const QByteArray&, const RecordedUpload&) { return QByteArray("\xFF\xFE\x00\x01", 4); },
         false},
        {"unreadable", [](const QByteArray&, const RecordedUpload&) { return std::nullopt; }, false},
        {"larger than a record may be",
         [](const QByteArray& whole, const RecordedUpload&) {
             return QByteArray("{") + QByteArray(UploadRecord::largestFile, ' ') + whole.mid(1);
         },
         false},
        {"of another format",
         [](const QByteArray& whole, const RecordedUpload&) {
             QJsonObject root = QJsonDocument::fromJson(whole).object();
             root[QStringLiteral("format")] = 2;
             return QJsonDocument(root).toJson();
         },
         false},
        {"an upload without its size", changed([](QJsonObject& upload) { upload.remove(QStringLiteral("size")); }),
         false},
        {"a size that is no whole number",
         changed([](QJsonObject& upload) { upload[QStringLiteral("size")] = QStringLiteral("-1"); }), false},
        {"a port beyond 32 bits", changed([](QJsonObject& upload) { upload[QStringLiteral("port")] = 4294967296.0; }),
         false},
        {"a temporary upload under a name of its own",
         changed([](QJsonObject& upload) { upload[QStringLiteral("temporary")] = true; }), false},
        {"a sound upload beside one that is not",
         [](const QByteArray& whole, const RecordedUpload& upload) -> std::optional<QByteArray> {
             QJsonObject root = QJsonDocument::fromJson(UploadRecord::encode({upload, upload})).object();
             QJsonArray uploads = root.value(QStringLiteral("uploads")).toArray();
             uploads[1] = QStringLiteral("an upload");
             root[QStringLiteral("uploads")] = uploads;
             (void)whole;
             return QJsonDocument(root).toJson();
         },
         false},
        {"more uploads than a record holds",
         [](const QByteArray&, const RecordedUpload& upload) -> std::optional<QByteArray> {
             return UploadRecord::encode(std::vector<RecordedUpload>(UploadRecord::mostUploads + 1, upload));
         },
         false},
    };
    const QByteArray shortCopy("the first bytes");
    for (const RecordFile& file : files) {
        SCOPED_TRACE(file.title);
        CutVideo cut;
        // What was sent: the short copy is its start.
        ASSERT_NO_FATAL_FAILURE(cut.connect(shortCopy, shortCopy + QByteArray(bigSize - shortCopy.size(), 'v')));

        const RecordedUpload upload = cut.upload();
        const std::optional<QByteArray> content = file.content(UploadRecord::encode({upload}), upload);
        Platform::VirtualStateFiles stateFiles;
        if (content)
            stateFiles.set(UploadRecord::fileName, content->toStdString());
        else
            stateFiles.makeUnreadable(UploadRecord::fileName);
        const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
        Support::LogCapture log("UploadRecord");
        cut.adopt();

        EXPECT_EQ(warned(log.records(), {QStringLiteral("is ignored")}), !file.removed);
        EXPECT_EQ(cut.phone.exists(cut.onPhone), !file.removed);
    }
}

// The uploads of a phone that never comes back stay in the record only until
// it is full: then the oldest goes, with a log line.
TEST(UploadRecord, KeepsTheNewestUploadsOnceFull)
{
    Support::VirtualFolder phone;
    phone.makeFolder(folderName);
    Support::VirtualFolder local;
    local.write(QStringLiteral("new.txt"), QByteArray("whole"));
    VirtualUSBBus bus;
    ASSERT_NO_FATAL_FAILURE(plugPhone(bus, phone.path(), phoneSerial));
    auto backend = std::make_shared<MTPBackend>();
    runUntilDone(backend->connect(std::nullopt));

    Ferrolan::USBDeviceInfo gone = backend->session().device;
    gone.serialNumber = QStringLiteral("GONE");
    std::vector<RecordedUpload> full;
    for (std::size_t index = 0; index < UploadRecord::mostUploads; ++index)
        full.push_back(recorded(gone, QStringLiteral("cut %1.bin").arg(index), bigSize));
    Platform::VirtualStateFiles stateFiles;
    stateFiles.set(UploadRecord::fileName, UploadRecord::encode(full).toStdString());
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    Support::LogCapture log("UploadRecord");
    {
        TransferManager manager{backend};
        runUntilDone(manager.deviceAdopted());
        manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("new.txt"))},
                              Location{storage, {folderNamed(*backend, folderName)}}, QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }, 30));
        ASSERT_EQ(manager.entries()[0].state, TransferEntry::State::finished());
    }
    Support::finishBackendWork(*backend);

    // Written before the upload with the oldest dropped, then without the upload once it was whole.
    ASSERT_GE(stateFiles.writes().size(), 2u);
    const std::optional<std::vector<RecordedUpload>> during =
        UploadRecord::decode(QByteArray::fromStdString(stateFiles.writes()[0].content.value_or("")));
    ASSERT_TRUE(during.has_value());
    ASSERT_EQ(during->size(), UploadRecord::mostUploads);
    EXPECT_EQ(during->front().upload.name, QStringLiteral("cut 1.bin"));
    EXPECT_EQ(during->back().upload.name, QStringLiteral("new.txt"));
    const std::optional<std::vector<RecordedUpload>> after =
        UploadRecord::decode(QByteArray::fromStdString(stateFiles.content(UploadRecord::fileName).value_or("")));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(*after, std::vector<RecordedUpload>(full.begin() + 1, full.end()));
    const std::vector<Support::LogCapture::Record> said = log.records();
    EXPECT_TRUE(warned(said, {QStringLiteral("\u201Ccut 0.bin\u201D")})) << ::testing::PrintToString(said);
}

// The record names each upload before it starts: on the disk for one large
// enough that a power cut may cut it, whole without a wait for the disk for a
// small one, of which a batch may send hundreds a second.
TEST(UploadRecord, ALargeUploadIsOnTheDiskBeforeItStarts)
{
    Support::VirtualFolder phone;
    Support::VirtualFolder local;
    local.writePattern(QStringLiteral("small.txt"), UploadRecord::onDiskFrom - 1);
    local.writePattern(QStringLiteral("large.bin"), UploadRecord::onDiskFrom);
    VirtualUSBBus bus;
    ASSERT_NO_FATAL_FAILURE(plugPhone(bus, phone.path(), phoneSerial));
    auto backend = std::make_shared<MTPBackend>();
    runUntilDone(backend->connect(std::nullopt));
    Platform::VirtualStateFiles stateFiles;
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    {
        TransferManager manager{backend};
        runUntilDone(manager.deviceAdopted());
        manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("small.txt")),
                                          local.absolute(QStringLiteral("large.bin"))},
                              Location{storage, {}}, QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }, 30));
        ASSERT_EQ(manager.entries()[1].state, TransferEntry::State::finished());
    }
    Support::finishBackendWork(*backend);

    using Durability = Platform::StateFiles::Durability;
    std::map<QString, Durability> firstNamedWith;
    for (const Platform::VirtualStateFiles::Write& write : stateFiles.writes()) {
        const auto uploads = UploadRecord::decode(QByteArray::fromStdString(write.content.value_or("")));
        for (const RecordedUpload& upload : uploads.value_or(std::vector<RecordedUpload>()))
            firstNamedWith.try_emplace(upload.upload.name, write.durability);
    }
    EXPECT_EQ(firstNamedWith, (std::map<QString, Durability>{{QStringLiteral("small.txt"), Durability::whole},
                                                             {QStringLiteral("large.bin"), Durability::onDisk}}));
}

// A quit removes what the upload in flight left before the session closes:
// the record then names it no longer, for no later adoption to look for it.
TEST(UploadRecord, WhatAQuitRemovedLeavesTheRecord)
{
    Platform::VirtualStateFiles stateFiles;
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    VirtualUSBBus bus;
    // Fast enough that the piece in flight ends well within the quit's wait for the phone.
    bus.phone.device->updateFaults([](Platform::VirtualFaults& faults) {
        faults.keepPartialObjects = true;
        faults.bulkBytesPerSecond = 16.0 * 1024.0 * 1024.0;
    });
    Support::VirtualFolder local;
    local.writePattern(QStringLiteral("big.bin"), 64 * 1024 * 1024);
    Support::ModelFacilities facilities;
    auto backend = std::make_shared<MTPBackend>();
    {
        DeviceModel model{backend};
        model.start();
        ASSERT_TRUE(Support::spinUntil([&] { return model.phase() == DeviceModel::Phase::ready(); }));
        TransferManager& transfers = model.transfers();
        transfers.enqueueUpload(QStringList{local.absolute(QStringLiteral("big.bin"))}, Location{storage, {}},
                                QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return transfers.bytesDone() > 0; }, 30));
        const std::optional<std::vector<RecordedUpload>> during =
            UploadRecord::decode(QByteArray::fromStdString(stateFiles.content(UploadRecord::fileName).value_or("")));
        ASSERT_TRUE(during.has_value());
        ASSERT_EQ(during->size(), 1u);

        const AppLifecycle::Hook hook = AppLifecycle::teardown();
        ASSERT_TRUE(hook);
        hook();
        EXPECT_EQ(bus.phone.folder.names(), QStringList());
        EXPECT_EQ(stateFiles.content(UploadRecord::fileName), std::nullopt);
        transfers.cancel();
        ASSERT_TRUE(Support::spinUntil([&] { return !transfers.isRunning(); }, 30));
        Support::finishBackendWork(*backend);
    }
}

// A state folder that is not the user's own is neither believed nor written:
// the record in it removes nothing and the log says why; uploads go on, and
// the log says their record could not be kept.
TEST(UploadRecord, AStateFolderNotTheUsersOwnIsNeitherBelievedNorWritten)
{
    Support::VirtualFolder phone;
    const QByteArray shortCopy("the first bytes");
    phone.write(folderName + QStringLiteral("/video.bin"), shortCopy);
    Support::VirtualFolder local;
    local.write(QStringLiteral("new.txt"), QByteArray("whole"));
    VirtualUSBBus bus;
    ASSERT_NO_FATAL_FAILURE(plugPhone(bus, phone.path(), phoneSerial));
    auto backend = std::make_shared<MTPBackend>();
    runUntilDone(backend->connect(std::nullopt));

    QTemporaryDir state;
    const QString folder = QDir(state.path()).filePath(QStringLiteral("kavro"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QByteArray record =
        UploadRecord::encode({recorded(backend->session().device, QStringLiteral("video.bin"), bigSize)});
    QFile file(QDir(folder).filePath(UploadRecord::fileName));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(record), record.size());
    file.close();
    // The folder is another user's as far as the app can tell.
    const uid_t anotherUser = ::geteuid() == 65534 ? 65533 : 65534;
    Platform::LinuxStateFiles stateFiles(folder, anotherUser);
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    Support::LogCapture log("UploadRecord");
    {
        TransferManager manager{backend};
        runUntilDone(manager.deviceAdopted());
        manager.enqueueUpload(QStringList{local.absolute(QStringLiteral("new.txt"))},
                              Location{storage, {folderNamed(*backend, folderName)}}, QStringLiteral("Internal"));
        ASSERT_TRUE(Support::spinUntil([&] { return !manager.isRunning(); }, 30));
        ASSERT_EQ(manager.entries()[0].state, TransferEntry::State::finished());
    }
    Support::finishBackendWork(*backend);

    EXPECT_EQ(phone.read(folderName + QStringLiteral("/video.bin")), shortCopy);
    EXPECT_EQ(phone.read(folderName + QStringLiteral("/new.txt")), QByteArray("whole"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), record);
    const std::vector<Support::LogCapture::Record> said = log.records();
    EXPECT_TRUE(warned(said, {QStringLiteral("is ignored"), QStringLiteral("belongs to another user")}))
        << ::testing::PrintToString(said);
    EXPECT_TRUE(warned(said, {QStringLiteral("could not be kept"), QStringLiteral("belongs to another user")}))
        << ::testing::PrintToString(said);
}

namespace {

// The child: with the state folder its XDG_STATE_HOME names, it downloads
// the files of Music from the phone over KAVRO_TEST_PHONE, by name, into the
// local folder KAVRO_TEST_DOWNLOAD, and says "cut" once data of the last one
// is on its way. Then it waits to be killed.
int downloadUntilKilled()
{
    ChildPhone child;
    const std::shared_ptr<MTPBackend>& backend = child.backend;
    TransferManager& manager = *child.manager;

    std::vector<MTPObject> objects = runUntilDone(backend->list(storage, folderNamed(*backend, folderName).handle));
    std::ranges::sort(objects, [](const MTPObject& a, const MTPObject& b) { return a.name < b.name; });
    if (objects.empty())
        return 2;
    runUntilDone(manager.enqueueDownload(objects, storage, qEnvironmentVariable("KAVRO_TEST_DOWNLOAD")));
    const std::size_t last = objects.size() - 1;
    if (!Support::spinUntil(
            [&] { return manager.activeIndex() == last && manager.entries()[last].bytesDone > 0; }, 120))
        return 3;
    return sayCutAndWait();
}

const Support::ChildRole downloader("download-until-killed", downloadUntilKilled);

} // namespace

void UploadCrash::downloadAndKill(int smallFiles)
{
    // A long path makes long lines in the record.
    const QString into = QStringLiteral("in-") + QString(200, u'd');
    for (int index = 0; index < smallFiles; ++index)
        phone.write(folderName + QStringLiteral("/a%1.txt").arg(index, 4, 10, QLatin1Char('0')), QByteArray("small"));
    phone.writePattern(folderName + QStringLiteral("/video.bin"), bigSize);
    local.makeFolder(into);
    local.write(into + QStringLiteral("/.kavro-part-0000000000000000"), QByteArray("not named in the record"));
    ASSERT_NO_FATAL_FAILURE(runAndKill(downloader, "KAVRO_TEST_DOWNLOAD", local.absolute(into)));
    QStringList parts = local.names(into);
    parts.removeIf([](const QString& name) { return !PartFile::hasPartName(name); });
    ASSERT_EQ(parts.size(), 2) << parts.join(u',').toStdString();
    ASSERT_EQ(local.names(into).size(), smallFiles + 2);
    ASSERT_TRUE(recordExists());

    // The next start, before any phone is there.
    {
        Platform::LinuxStateFiles stateFiles(recordFolder());
        const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
        TransferManager manager{std::make_shared<MTPBackend>()};
    }
    QStringList left = local.names(into);
    EXPECT_EQ(left.size(), smallFiles + 1);
    left.removeIf([](const QString& name) { return !PartFile::hasPartName(name); });
    EXPECT_EQ(left, QStringList{".kavro-part-0000000000000000"}) << "only the part file the record names goes";
    EXPECT_FALSE(recordExists());
}

// A download killed with SIGKILL leaves its part file; the next start
// removes it, as the record names it, and clears the record.
TEST_F(UploadCrash, ThePartFileOfADownloadCutByACrashGoesAtTheNextStart)
{
    downloadAndKill(0);
}

// So too after a batch of small files long enough that the record of part
// files was written anew on the way.
TEST_F(UploadCrash, ThePartFileOfADownloadCutByACrashAfterManySmallFilesGoesAtTheNextStart)
{
    downloadAndKill(1000);
}

namespace {

// The record the app wrote before a SIGKILL cut its upload of a
// 10,000,000-byte big.bin into the virtual phone's first storage.
const QByteArray recordOfACutBigBin(
    R"({"format":1,"uploads":[{"folders":[],"name":"big.bin","parent":4294967295,"port":336592896,)"
    R"("product":20193,"serial":"VIRTUAL0001","size":"10000000","storage":65537,"temporary":false,"vendor":6353}]})");

} // namespace

// A whole, different big.bin of 5,000 bytes is not the cut copy the record
// names, whatever its name, folder and phone: it stays, and the user is told
// once what was found.
TEST(UploadRecord, AnotherSmallerFileOfTheRecordedNameStaysAndIsToldOnce)
{
    Platform::VirtualStateFiles stateFiles;
    stateFiles.set(UploadRecord::fileName, recordOfACutBigBin.toStdString());
    const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};
    VirtualUSBBus bus;
    const QByteArray theirs = Support::VirtualFolder::pattern(5000, 11);
    bus.phone.folder.write(QStringLiteral("big.bin"), theirs);
    auto backend = std::make_shared<MTPBackend>();
    runUntilDone(backend->connect(std::nullopt));
    ASSERT_EQ(backend->session().device.serialNumber, QStringLiteral("VIRTUAL0001"));

    std::vector<std::vector<CutCopy>> told;
    for (int start = 0; start < 2; ++start) {
        TransferManager manager{backend};
        QObject::connect(&manager, &TransferManager::cutCopiesKept,
                         [&](const std::vector<CutCopy>& copies) { told.push_back(copies); });
        runUntilDone(manager.deviceAdopted());
        Support::finishBackendWork(*backend);
    }
    EXPECT_EQ(bus.phone.folder.read(QStringLiteral("big.bin")), theirs);
    ASSERT_EQ(told.size(), 1u) << "told once";
    EXPECT_EQ(told[0], (std::vector<CutCopy>{CutCopy{QStringLiteral("big.bin"), 5000, 10000000}}));
    EXPECT_EQ(stateFiles.content(UploadRecord::fileName), std::nullopt);
}

// The cut copy itself, its local file unchanged, goes when the phone reads
// its bytes back; a phone without partial reads keeps it, and the user is told.
TEST(UploadRecord, ACutCopyGoesOnlyWhereItsBytesCanBeReadBack)
{
    for (const bool readsParts : {true, false}) {
        SCOPED_TRACE(readsParts ? "with partial reads" : "without partial reads");
        CutVideo cut;
        ASSERT_NO_FATAL_FAILURE(cut.connect(Support::VirtualFolder::pattern(300'000),
                                            Support::VirtualFolder::pattern(bigSize), readsParts));
        Platform::VirtualStateFiles stateFiles;
        stateFiles.set(UploadRecord::fileName, UploadRecord::encode({cut.upload()}).toStdString());
        const Support::ScopedCurrent<Platform::StateFiles> installed{stateFiles};

        const std::vector<CutCopy> told = cut.adopt();
        EXPECT_EQ(cut.phone.exists(cut.onPhone), !readsParts);
        const std::vector<CutCopy> kept{CutCopy{QStringLiteral("video.bin"), 300'000,
                                                static_cast<std::uint64_t>(bigSize)}};
        EXPECT_EQ(told, readsParts ? std::vector<CutCopy>() : kept);
        EXPECT_EQ(stateFiles.content(UploadRecord::fileName), std::nullopt);
    }
}
