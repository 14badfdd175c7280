#include "KAVRO/Transfers/DragOut.h"

#include "KAVRO/Transfers/DownloadRate.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/ScratchFiles.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Platform/Clock/Clock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QUrl>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using Ferrolan::MTPObject;

namespace KAVRO::DragOut {

namespace {

[[noreturn]] void fail(int error, const QString& path)
{
    throw std::system_error(error, std::generic_category(), path.toStdString());
}

QString extensionOf(const QString& name)
{
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : name.mid(dot + 1);
}

// A scratch folder of this process: held (locked) from its making until its
// removal, so that no other run takes it for one left behind, and the timer
// that removes it after its drop.
struct Scratch {
    std::unique_ptr<ScratchFiles::FolderHold> hold;
    std::unique_ptr<Platform::Clock::Timer> removal;
};

// Never destroyed: its timers must not outlive the event loop's end in a destructor.
std::map<QString, Scratch>& ownScratch()
{
    static auto* folders = new std::map<QString, Scratch>;
    return *folders;
}

// The bytes of the files in the entry; links are never followed.
std::uint64_t bytesIn(const QString& path)
{
    std::error_code error;
    const std::filesystem::path top(QFile::encodeName(path).toStdString());
    const std::filesystem::file_status status = std::filesystem::symlink_status(top, error);
    if (error || !std::filesystem::is_directory(status)) {
        struct stat attributes {};
        return ::lstat(top.c_str(), &attributes) == 0 ? static_cast<std::uint64_t>(attributes.st_size) : 0;
    }
    std::uint64_t sum = 0;
    for (std::filesystem::recursive_directory_iterator it(top, error), end; !error && it != end; it.increment(error)) {
        struct stat attributes {};
        if (::lstat(it->path().c_str(), &attributes) == 0 && S_ISREG(attributes.st_mode))
            sum += static_cast<std::uint64_t>(attributes.st_size);
    }
    return sum;
}

void removeEntry(const QString& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(path).toStdString()), ignored);
}

// Held while scratch folders are made and removed, so that a run never takes
// a folder another has made and not yet held.
class RootLock {
public:
    explicit RootLock(const QString& root)
        : m_fd(::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
    {
        if (m_fd >= 0)
            while (::flock(m_fd, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~RootLock()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    RootLock(const RootLock&) = delete;
    RootLock& operator=(const RootLock&) = delete;

private:
    int m_fd;
};

// Whether a running process holds the folder (this one included).
bool isHeld(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false; // not a folder: nobody's scratch folder
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return held;
}

// Removes the scratch entries of the root, leaving those held by a running
// process; with `ownToo`, this process lets go of its own first.
void removeScratchFolders(bool ownToo)
{
    QString root;
    try {
        root = scratchRoot();
    } catch (const std::system_error&) {
        return;
    }
    const RootLock lock(root);
    if (ownToo)
        ownScratch().clear();
    const QDir folder(root);
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = folder.filePath(name);
        if (name.startsWith(scratchPrefix) && !ownScratch().contains(path) && !isHeld(path))
            removeEntry(path);
    }
}

} // namespace

Promise promise(const MTPObject& object)
{
    if (object.isDirectory())
        return {Platform::FileTypes::folder(), object.name};
    const QString extension = extensionOf(object.name);
    if (!extension.isEmpty()) {
        const std::optional<Platform::FileType> type =
            Platform::FileTypes::current().dataTypeForExtension(extension.toStdString());
        // Only a name the type brings back unchanged may lose its extension.
        if (type && type->preferredExtension == extension.toStdString())
            return {*type, object.name.left(object.name.size() - extension.size() - 1)};
    }
    return {Platform::FileTypes::data(), object.name};
}

QString resultingFileName(const MTPObject& object)
{
    const Promise promised = promise(object);
    if (!promised.type.preferredExtension)
        return promised.suggestedName;
    return promised.suggestedName + QLatin1Char('.') + QString::fromStdString(*promised.type.preferredExtension);
}

bool fetchesQuickly(std::optional<std::uint64_t> size, std::optional<double> bytesPerSecond)
{
    if (!size)
        return false;
    const double rate = bytesPerSecond && *bytesPerSecond > 0 ? *bytesPerSecond : assumedRate;
    return static_cast<double>(*size) / rate <= std::chrono::duration<double>(quickFetch).count();
}

DragOutMimeData* mimeData(const MTPObject& object, std::uint32_t storageID, TransferManager& transfers)
{
    return new DragOutMimeData(object, storageID, transfers, DownloadRate::of(transfers).bytesPerSecond());
}

QString scratchRoot()
{
    // The shared temporary folder is everyone's; the scratch folders live in
    // one that only this user can enter, so nobody else sees the files.
    const QString root = QDir::tempPath() + QStringLiteral("/kavro-drag-out-%1").arg(::getuid());
    const QByteArray path = QFile::encodeName(root);
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        fail(errno, root);
    struct stat attributes {};
    if (::lstat(path.constData(), &attributes) != 0)
        fail(errno, root);
    if (!S_ISDIR(attributes.st_mode) || attributes.st_uid != ::getuid())
        fail(EACCES, root);
    if ((attributes.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        fail(errno, root);
    return root;
}

QString newScratchFolder()
{
    removeLeftScratch();
    const QString root = scratchRoot();
    const RootLock lock(root);
    const QString folder = root + QLatin1Char('/') + scratchPrefix + QUuid::createUuid().toString(QUuid::WithoutBraces);
    if (!ScratchFiles::makeFreshFolder(folder))
        fail(errno ? errno : EIO, folder);
    ownScratch()[folder].hold = std::make_unique<ScratchFiles::FolderHold>(folder);
    return folder;
}

std::chrono::milliseconds graceAfterDrop(std::uint64_t bytes)
{
    const double copying = std::ceil(static_cast<double>(bytes) / targetCopyRate);
    return dropGrace + std::chrono::seconds(static_cast<std::int64_t>(std::min(copying, 1e9)));
}

void removeAfterDrop(const QString& folder)
{
    Scratch& scratch = ownScratch()[folder];
    if (scratch.removal)
        return; // the first drop's time counts
    scratch.removal = Platform::Clock::current().once(graceAfterDrop(bytesIn(folder)), [folder] {
        removeScratch(folder);
    });
}

void removeScratch(const QString& folder)
{
    // The timer that may be calling this holds `folder`: it goes last.
    const QString path = folder;
    std::unique_ptr<Platform::Clock::Timer> removal;
    if (const auto own = ownScratch().find(path); own != ownScratch().end()) {
        removal = std::move(own->second.removal);
        ownScratch().erase(own);
    }
    removeEntry(path);
}

void removeLeftScratch()
{
    removeScratchFolders(false);
}

void removeAllScratch()
{
    removeScratchFolders(true);
    try {
        // Only once empty: another run may still use it.
        ::rmdir(QFile::encodeName(scratchRoot()).constData());
    } catch (const std::system_error&) {
    }
}

Task<QString> materialize(MTPObject object, std::uint32_t storageID, TransferManager& transfers)
{
    co_return co_await materialize(std::move(object), storageID, transfers, newScratchFolder());
}

Task<QString> materialize(MTPObject object, std::uint32_t storageID, TransferManager& transfers, QString folder)
{
    const bool isFolder = object.isDirectory();
    QString copy;
    std::exception_ptr failure;
    try {
        copy = co_await transfers.materializeForDrag(std::move(object), storageID, folder);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        removeScratch(folder);
        std::rethrow_exception(failure);
    }
    // A folder without files downloads nothing; the drop still gets the folder.
    if (isFolder && !QFileInfo::exists(copy) && !QDir().mkpath(copy)) {
        const int error = errno;
        removeScratch(folder);
        fail(error ? error : EIO, copy);
    }
    co_return copy;
}

std::optional<QString> directSaveFolder(const QByteArray& address)
{
    const QUrl url = QUrl::fromEncoded(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("file") || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host != QStringLiteral("localhost") && host != QSysInfo::machineHostName())
        return std::nullopt;
    // Split before decoding: an encoded slash is part of a name, never a separator.
    const QString encoded = url.path(QUrl::FullyEncoded);
    const qsizetype slash = encoded.lastIndexOf(QLatin1Char('/'));
    if (!encoded.startsWith(QLatin1Char('/')))
        return std::nullopt;
    const QString name = QUrl::fromPercentEncoding(encoded.mid(slash + 1).toUtf8());
    const QString path = QUrl::fromPercentEncoding(encoded.left(slash).toUtf8());
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral("..")
        || name.contains(QLatin1Char('/')) || name.contains(QChar(0)) || path.contains(QChar(0)))
        return std::nullopt;
    const QString folder = path.isEmpty() ? QStringLiteral("/") : QDir::cleanPath(path);
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    return folder;
}

} // namespace KAVRO::DragOut
