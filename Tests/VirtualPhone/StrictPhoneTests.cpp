/*
 * Drives a real MTPSession and MTPDevice against the virtual phone to show that it enforces what a
 * real phone would. The StrictPhone fixture builds the stack in connect and tears it down with
 * disconnect; tests that need another transport or a fresh session call both again themselves. Two
 * helpers stand in for awkward hosts and files: SplittingTransport turns large writes into a short
 * one followed by the rest, and shortReading hands out small reads. The tests cover short writes,
 * a late answer to a timed-out delete, removal of objects whose SendObject never completed, links
 * and FIFOs in the storage, a file that shrinks during a download, and a capped storage capacity.
 */
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"

#include "Support/CaptureError.h"
#include "Support/QtPrinters.h"
#include "Support/VirtualPhone.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

// The virtual phone is as strict as a real one: what a careless host would
// get away with on a kind device is seen here, through the real session.

using namespace Ferrolan;
using Support::VirtualPhone;

namespace {

constexpr std::uint32_t storageID = VirtualPhone::storageID;
constexpr std::uint32_t root = MTPRootHandle;

Bytes bytesOf(const QByteArray& data) { return Bytes(data.begin(), data.end()); }

// A transport that writes every larger transfer as a short first transfer
// and the rest, as a host that lets a short read become a short write would.
class SplittingTransport : public MTPTransport {
public:
    // Owns the wrapped transport and forwards every call to it unchanged except write.
    explicit SplittingTransport(std::unique_ptr<MTPTransport> inner) : m_inner(std::move(inner)) {}

    USBDeviceInfo info() const override { return m_inner->info(); }
    std::int64_t maxPacketSize() const override { return m_inner->maxPacketSize(); }
    void write(ByteView bytes, double timeout) override
    {
        // Command containers and other small writes are passed through whole. A write above 4096
        // bytes goes out as its first 1012 bytes, then the remainder. For example, 262,144 bytes
        // become 1,012 and 261,132.
        if (bytes.size() <= 4096)
            return m_inner->write(bytes, timeout);
        m_inner->write(bytes.first(1012), timeout);
        m_inner->write(bytes.subspan(1012), timeout);
    }
    void writeZeroLengthPacket(double timeout) override { m_inner->writeZeroLengthPacket(timeout); }
    std::int64_t read(std::span<std::uint8_t> buffer, double timeout) override { return m_inner->read(buffer, timeout); }
    void resynchronize(std::uint32_t transactionID) noexcept override { m_inner->resynchronize(transactionID); }
    void close() noexcept override { m_inner->close(); }

private:
    std::unique_ptr<MTPTransport> m_inner;
};

class StrictPhone : public ::testing::Test {
public:
    void connect(std::unique_ptr<MTPTransport> transport)
    {
        // The session is opened before MTPDevice takes ownership of it. Replacing device destroys
        // the previous MTPDevice, so callers disconnect first.
        auto session = std::make_unique<MTPSession>(std::move(transport));
        session->open();
        device = std::make_unique<MTPDevice>(std::move(session));
    }
    void SetUp() override { connect(phone.transport()); }
    void TearDown() override
    {
        // Guards against a test that has already reset or never set the device.
        if (device)
            device->disconnect();
    }

    // Dereferences the phone's lookup, so this may only be called for an entry the phone knows.
    std::uint32_t handle(const QString& relative) const { return *phone.device->handleOf(storageID, relative); }

    // Finds an object by name among parent's direct children through the session, as a host would.
    // Returns nullopt when nothing matches, and on duplicate names returns the first in listing
    // order.
    std::optional<MTPObject> listed(std::uint32_t parent, const QString& name)
    {
        for (const MTPObject& object : device->listDirectory(storageID, parent)) {
            if (object.name == name)
                return object;
        }
        return std::nullopt;
    }

    Bytes download(std::uint32_t object)
    {
        Bytes received;
        device->download(object, [&](ByteView piece) { received.insert(received.end(), piece.begin(), piece.end()); });
        return received;
    }

    // Something the device must never touch, next to its folder.
    QString outsidePath(const QString& name) const { return QDir(phone.folder.path()).filePath(QStringLiteral("../") + name); }

    VirtualPhone phone;
    std::unique_ptr<MTPDevice> device;
};

// A source that hands out at most `perRead` bytes a read, as a file on a
// network or FUSE mount does.
DataSource shortReading(const Bytes& content, std::size_t perRead)
{
    // The lambda is not declared mutable, so a counter captured by value could not be advanced.
    // The shared position survives from one call to the next.
    auto position = std::make_shared<std::size_t>(0);
    return DataSource{static_cast<std::int64_t>(content.size()), [content, position, perRead](std::int64_t maxCount) {
                          // Returns the smallest of three amounts: what is left, what the caller
                          // asked for, and perRead. With 700,000 bytes, perRead 1000 and a request
                          // for 262,132, each call returns 1000 bytes; once all are handed out it
                          // returns an empty Bytes.
                          const std::size_t count = std::min(
                              {content.size() - *position, static_cast<std::size_t>(maxCount), perRead});
                          const auto begin = content.begin() + static_cast<std::ptrdiff_t>(*position);
                          *position += count;
                          return Bytes(begin, begin + static_cast<std::ptrdiff_t>(count));
                      }};
}

} // namespace

TEST_F(StrictPhone, ShortTransferEndsTheDataPhaseSoTheSessionNeverWritesOne)
{
    const Bytes content = bytesOf(Support::VirtualFolder::pattern(700'000));

    // The session fills every piece, however short its source reads.
    device->upload(storageID, root, QStringLiteral("whole.bin"), 700'000, std::nullopt, shortReading(content, 1000));
    EXPECT_EQ(phone.folder.read(QStringLiteral("whole.bin")), Support::VirtualFolder::pattern(700'000));

    // A host that writes a short piece: the phone keeps what came as the
    // whole object, answers OK, and the rest of the data goes nowhere.
    device->disconnect();
    // Rebuilds the stack over a splitting transport. The first large data write is then short, and
    // the phone ends the data phase on it.
    connect(std::make_unique<SplittingTransport>(phone.transport()));
    device->upload(storageID, root, QStringLiteral("short.bin"), 700'000, std::nullopt, DataSource::buffer(content));
    // Only 1000 bytes of object data came before the short transfer, and that is all the phone
    // stores.
    EXPECT_EQ(phone.folder.read(QStringLiteral("short.bin")), Support::VirtualFolder::pattern(1000));
}

TEST_F(StrictPhone, LateAnswerOfATimedOutDeleteNeverAnswersTheNextTransaction)
{
    phone.folder.write(QStringLiteral("F/a.txt"), QByteArray("a"));
    phone.folder.write(QStringLiteral("F/b.txt"), QByteArray("b"));
    phone.folder.write(QStringLiteral("gone.txt"), QByteArray("x"));
    const std::uint32_t folder = listed(root, QStringLiteral("F"))->handle;
    const std::uint32_t gone = listed(root, QStringLiteral("gone.txt"))->handle;
    // Makes the phone carry out DeleteObject but answer it only after the host's read has timed
    // out.
    phone.device->updateFaults(
        [](Platform::VirtualFaults& faults) { faults.lateAnswer = rawValue(MTPOperation::deleteObject); });

    const MTPError timedOut = captureError([&] { device->deleteObject(gone); });
    EXPECT_EQ(timedOut, MTPError::transfer(MTPError::USBCause::timedOut, QStringLiteral("Bulk read"), QStringLiteral("timeout")));
    // The phone did the deletion, so the host must not conclude that a timed-out operation did
    // nothing.
    EXPECT_FALSE(phone.folder.exists(QStringLiteral("gone.txt"))) << "the phone did the work, only its answer was late";

    std::vector<QString> names;
    // If the late delete answer were taken as this transaction's response, the listing would be
    // wrong. Both names coming back shows the stale answer was discarded.
    for (const MTPObject& object : device->listDirectory(storageID, folder))
        names.push_back(object.name);
    EXPECT_EQ(names, (std::vector<QString>{QStringLiteral("a.txt"), QStringLiteral("b.txt")}));
    // A second transaction after the timeout must also line up with its own answer.
    const auto storages = device->storages();
    ASSERT_EQ(storages.size(), 1u);
    EXPECT_EQ(storages[0].id, storageID);
}

TEST_F(StrictPhone, ObjectWhoseSendObjectDidNotCompleteIsRemoved)
{
    struct Case {
        const char* name;
        // Runs after SendObjectInfo made "new.bin".
        std::function<void(StrictPhone&)> instead;
    };
    // Each case follows SendObjectInfo with something other than that object's data: closing the
    // session, announcing a second object, or losing the phone midway through the data.
    const std::vector<Case> cases{
        {"the session closes", [](StrictPhone& t) { t.device->disconnect(); }},
        {"another object is announced",
         [](StrictPhone& t) {
             t.device->session().transact(MTPOperation::sendObjectInfo, {storageID, root},
                                          DataSource::buffer(MTPDevice::objectInfoDataset(
                                              storageID, root, QStringLiteral("other.bin"), 5, false, std::nullopt)));
         }},
        {"the phone is unplugged during the data",
         [](StrictPhone& t) {
             auto phoneDevice = t.phone.device;
             // Captures the phone's device by shared pointer so the source can unplug it on its
             // first read. Each read then supplies maxCount bytes of value 7.
             const DataSource source{1'000'000, [phoneDevice](std::int64_t maxCount) {
                                         phoneDevice->unplug();
                                         return Bytes(static_cast<std::size_t>(maxCount), 7);
                                     }};
             EXPECT_THROW(t.device->session().transact(MTPOperation::sendObject, {}, source), MTPError);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a fresh session with faults cleared, since the previous case may
        // have unplugged or disconnected the phone.
        TearDown();
        phone.device->setFaults({});
        connect(phone.transport());
        device->session().transact(MTPOperation::sendObjectInfo, {storageID, root},
                                   DataSource::buffer(MTPDevice::objectInfoDataset(
                                       storageID, root, QStringLiteral("new.bin"), 1'000'000, false, std::nullopt)));
        // The phone creates the file as soon as the object is announced, so the check after the
        // case shows it was removed, not merely never made.
        ASSERT_TRUE(phone.folder.exists(QStringLiteral("new.bin")));
        c.instead(*this);
        EXPECT_FALSE(phone.folder.exists(QStringLiteral("new.bin")));
        // Empties the storage so that the next case's SendObjectInfo starts from the same state.
        for (const QString& name : phone.folder.names())
            phone.folder.remove(name);
    }
}

namespace {

struct EntryCase {
    const char* name;
    // Makes "entry" in the storage folder; `outside` names a file next to it.
    std::function<void(const QString& entry, const QString& outside)> make;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const EntryCase& c, std::ostream* out) { *out << c.name; }

} // namespace

class StrictPhoneUnreadable : public StrictPhone, public ::testing::WithParamInterface<EntryCase> {};

// Listed, so that nothing is dropped silently, but never opened, followed,
// written through or deleted beyond the entry itself.
TEST_P(StrictPhoneUnreadable, EntryIsListedButNeverOpenedOrFollowed)
{
    // The secret lives beside the storage folder, so any read, write or delete of it through the
    // phone would show the phone escaping its folder.
    const QString secret = outsidePath(QStringLiteral("secret.txt"));
    {
        QFile file(secret);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not the phone's");
    }
    GetParam().make(phone.folder.absolute(QStringLiteral("entry")), secret);

    const auto entry = listed(root, QStringLiteral("entry"));
    ASSERT_TRUE(entry.has_value());
    // Even a link that resolves to a folder must not be listed as a directory, because the phone
    // never follows it.
    EXPECT_FALSE(entry->isDirectory());
    EXPECT_EQ(captureError([&] { download(entry->handle); }),
              MTPError::device(MTPResponse::accessDenied, MTPOperation::getObject));
    // The upload into the entry must be refused as an operation, not fail as a USB transfer. A USB
    // failure would mean the pipes fell out of step.
    EXPECT_NE(captureError([&] {
                  device->upload(storageID, entry->handle, QStringLiteral("into.txt"), 3, std::nullopt,
                                 DataSource::buffer(Bytes{1, 2, 3}));
              }).kind(),
              MTPError::Case::usb);
    EXPECT_FALSE(QFile::exists(outsidePath(QStringLiteral("into.txt"))));

    device->deleteObject(entry->handle);
    struct stat info {};
    // lstat does not follow links, so it fails only if the entry itself is gone; a link left in
    // place would still succeed.
    EXPECT_NE(::lstat(QFile::encodeName(phone.folder.absolute(QStringLiteral("entry"))).constData(), &info), 0);
    QFile file(secret);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("not the phone's"));
    EXPECT_FALSE(listed(root, QStringLiteral("entry")).has_value());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, StrictPhoneUnreadable,
    ::testing::Values(
        EntryCase{"LinkToAFileOutside",
                  [](const QString& entry, const QString& outside) { ASSERT_TRUE(QFile::link(outside, entry)); }},
        EntryCase{"LinkToTheFolderOutside",
                  [](const QString& entry, const QString& outside) {
                      ASSERT_TRUE(QFile::link(QFileInfo(outside).absolutePath(), entry));
                  }},
        EntryCase{"RelativeLinkOutside",
                  [](const QString& entry, const QString&) {
                      // Resolves from the storage folder to the same secret as the absolute link,
                      // so the phone must reject relative targets as well.
                      ASSERT_EQ(::symlink("../secret.txt", QFile::encodeName(entry).constData()), 0);
                  }},
        EntryCase{"BrokenLink",
                  [](const QString& entry, const QString&) {
                      ASSERT_EQ(::symlink("nowhere", QFile::encodeName(entry).constData()), 0);
                  }},
        EntryCase{"LinkToAFolderInside",
                  [](const QString& entry, const QString&) {
                      ASSERT_TRUE(QDir(QFileInfo(entry).absolutePath()).mkdir(QStringLiteral("inner")));
                      // The target is inside the storage, but a link to a folder is still never
                      // followed, unlike a link to a file.
                      ASSERT_EQ(::symlink("inner", QFile::encodeName(entry).constData()), 0);
                  }},
        EntryCase{"FIFO",
                  [](const QString& entry, const QString&) {
                      // Opening a FIFO for reading can block until a writer appears, so the phone
                      // must list it without ever opening it.
                      ASSERT_EQ(::mkfifo(QFile::encodeName(entry).constData(), 0644), 0);
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StrictPhone, LinkToAFileInsideIsReadLikeTheFile)
{
    phone.folder.write(QStringLiteral("F/real.txt"), QByteArray("inside"));
    ASSERT_EQ(::symlink("F/real.txt", QFile::encodeName(phone.folder.absolute(QStringLiteral("link.txt"))).constData()), 0);
    const auto link = listed(root, QStringLiteral("link.txt"));
    ASSERT_TRUE(link.has_value());
    // The size is that of the target's content, "inside" (six bytes), not of the link itself.
    EXPECT_EQ(link->size, 6u);
    EXPECT_EQ(download(link->handle), bytesOf(QByteArrayLiteral("inside")));
}

TEST_F(StrictPhone, FileThatShrinksWhileReadFailsTheDownloadInsteadOfSendingZeros)
{
    phone.folder.writePattern(QStringLiteral("big.bin"), 1'000'000);
    const std::uint32_t big = listed(root, QStringLiteral("big.bin"))->handle;
    const std::string path = QFile::encodeName(phone.folder.absolute(QStringLiteral("big.bin"))).toStdString();

    Bytes received;
    const MTPError error = captureError([&] {
        device->download(big, [&](ByteView piece) {
            if (received.empty()) {
                // Truncates the file while the first chunk is delivered, so the phone's later
                // reads come up short of the size it announced.
                ASSERT_EQ(::truncate(path.c_str(), 300'000), 0);
            }
            received.insert(received.end(), piece.begin(), piece.end());
        });
    });
    // The phone stalls rather than padding the missing bytes. The session reports the stall as a
    // failed bulk read.
    EXPECT_EQ(error, MTPError::transfer(MTPError::USBCause::stalled, QStringLiteral("Bulk read"), QStringLiteral("stall")));
    ASSERT_LE(received.size(), 300'000u);
    // Whatever did arrive must be a true prefix of the original pattern, which excludes zero fill.
    EXPECT_EQ(received, bytesOf(Support::VirtualFolder::pattern(static_cast<std::int64_t>(received.size()))));

    // The session is in step again.
    EXPECT_EQ(download(big), bytesOf(Support::VirtualFolder::pattern(300'000)));
}

// A storage with little room says how little, less as objects arrive, and
// takes in no object beyond it: an announced one too large is refused with
// StoreFull, and data that outgrows what is left (another app of the phone's
// wrote meanwhile) fails with StoreFull and leaves nothing behind.
TEST_F(StrictPhone, AFullStorageSaysSoAndKeepsNothingThatDoesNotFit)
{
    // Caps the storage at 100,000 bytes regardless of the disk underneath.
    ASSERT_TRUE(phone.device->setCapacity(storageID, 100'000));
    const auto freeSpace = [&] { return device->storage(storageID).freeSpace; };
    EXPECT_EQ(device->storage(storageID).capacity, 100'000u);
    EXPECT_EQ(freeSpace(), 100'000u);

    const Bytes first = bytesOf(Support::VirtualFolder::pattern(30'000));
    device->upload(storageID, root, QStringLiteral("first.bin"), 30'000, std::nullopt, DataSource::buffer(first));
    EXPECT_EQ(freeSpace(), 70'000u);

    // One byte more than the 70,000 that remain, so it is refused at announcement and no file is
    // created.
    const Bytes big = bytesOf(Support::VirtualFolder::pattern(70'001));
    const MTPError refused = captureError([&] {
        device->upload(storageID, root, QStringLiteral("big.bin"), 70'001, std::nullopt, DataSource::buffer(big));
    });
    EXPECT_EQ(refused.kind(), MTPError::Case::device);
    EXPECT_EQ(refused.response(), MTPResponse::storeFull);
    EXPECT_FALSE(phone.folder.exists(QStringLiteral("big.bin")));

    // Announced while it fitted; the phone's owner filled the storage before its data came.
    device->session().transact(MTPOperation::sendObjectInfo, {storageID, root},
                               DataSource::buffer(MTPDevice::objectInfoDataset(
                                   storageID, root, QStringLiteral("late.bin"), 40'000, false, std::nullopt)));
    ASSERT_TRUE(phone.folder.exists(QStringLiteral("late.bin")));
    phone.folder.write(QStringLiteral("video.mp4"), Support::VirtualFolder::pattern(50'000));
    const MTPError full = captureError([&] {
        device->session().transact(MTPOperation::sendObject, {},
                                   DataSource::buffer(bytesOf(Support::VirtualFolder::pattern(40'000))));
    });
    EXPECT_EQ(full.kind(), MTPError::Case::device);
    EXPECT_EQ(full.response(), MTPResponse::storeFull);
    EXPECT_FALSE(phone.folder.exists(QStringLiteral("late.bin")));
    // 100,000 − 30,000 − 50,000 leaves 20,000, so the removed late.bin holds no space.
    EXPECT_EQ(freeSpace(), 20'000u);

    // Without a capacity the disk under the folder decides again.
    ASSERT_TRUE(phone.device->setCapacity(storageID, std::nullopt));
    EXPECT_GT(freeSpace(), 20'000u);
}
