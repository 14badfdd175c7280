#include "KAVRO/Transfers/DragOut.h"

#include "KAVRO/Transfers/DownloadRate.h"
#include "KAVRO/Transfers/DragOutMimeData.h"
#include "KAVRO/Transfers/LocalFiles.h"
#include "KAVRO/Transfers/OpenFile.h"
#include "KAVRO/Transfers/ReadWatch.h"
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
#include <array>
#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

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
// removal, so that no other run takes it for one left behind; once a drop
// target has its copy's path, what is known of the copy's readers; and the
// timer that removes it after its drop.
struct Scratch {
    std::unique_ptr<ScratchFiles::FolderHold> hold;
    bool watched = false;
    std::uint64_t bytes = 0;
    // The last the kernel told of it was an opening: a reader is at work.
    // (Not a count: it joins like events that follow each other unread.)
    bool reading = false;
    // When a reader last closed a file of it.
    std::optional<Platform::Clock::Duration> lastRead;
    std::optional<Platform::Clock::Duration> dropEnded;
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

// How long copies stay: as declared, or for the end-to-end test, which cannot
// wait minutes, "<shortest stay> <read grace> <unread limit>" in seconds from
// its environment.
struct Keeping {
    Platform::Clock::Duration shortestStay = DragOut::shortestStay;
    Platform::Clock::Duration readGrace = DragOut::readGrace;
    Platform::Clock::Duration unreadLimit = DragOut::unreadLimit;
};

const Keeping& keeping()
{
    static const Keeping times = [] {
        Keeping chosen;
        const QStringList given = qEnvironmentVariable("KAVRO_E2E_SCRATCH_SECONDS").split(QLatin1Char(' '));
        if (given.size() != 3)
            return chosen;
        std::array<int, 3> seconds {};
        for (std::size_t i = 0; i < seconds.size(); ++i) {
            bool read = false;
            seconds[i] = given[static_cast<qsizetype>(i)].toInt(&read);
            if (!read || seconds[i] <= 0)
                return chosen;
        }
        chosen.shortestStay = std::chrono::seconds(seconds[0]);
        chosen.readGrace = std::chrono::seconds(seconds[1]);
        chosen.unreadLimit = std::chrono::seconds(seconds[2]);
        return chosen;
    }();
    return times;
}

void noteRead(const QString& folder, ReadWatch::Event event);

// The one watch of this process, made when a first copy is offered.
std::unique_ptr<ReadWatch>& readWatch()
{
    static auto* watch = new std::unique_ptr<ReadWatch>;
    return *watch;
}

// Sets the timer that removes the copy, from what is known of it now.
void scheduleRemoval(const QString& folder)
{
    Scratch& scratch = ownScratch().at(folder);
    if (!scratch.dropEnded)
        return;
    Platform::Clock& clock = Platform::Clock::current();
    Platform::Clock::Duration due = *scratch.dropEnded + keeping().unreadLimit;
    if (scratch.lastRead && !scratch.reading)
        due = std::min(due, std::max(*scratch.dropEnded + keeping().shortestStay,
                                     *scratch.lastRead + keeping().readGrace));
    const Platform::Clock::Duration now = clock.now();
    // The timer it replaces may be the one calling: it goes after the new one is set.
    std::unique_ptr<Platform::Clock::Timer> replaced = std::move(scratch.removal);
    scratch.removal = clock.once(std::max(due - now, Platform::Clock::Duration::zero()),
                                 [folder] { DragOut::removeScratch(folder); });
}

void noteRead(const QString& folder, ReadWatch::Event event)
{
    const auto found = ownScratch().find(folder);
    if (found == ownScratch().end())
        return;
    Scratch& scratch = found->second;
    scratch.reading = event == ReadWatch::Event::opened;
    if (event == ReadWatch::Event::closed)
        scratch.lastRead = Platform::Clock::current().now();
    scheduleRemoval(folder);
}

// Beyond the limit, copies kept after their drops go, the oldest unread first;
// `dropped` just now is kept.
void keepWithinLimit(const QString& dropped)
{
    std::uint64_t kept = 0;
    std::vector<std::pair<const QString*, const Scratch*>> candidates;
    for (const auto& [folder, scratch] : ownScratch()) {
        if (!scratch.dropEnded)
            continue;
        kept += scratch.bytes;
        if (folder != dropped)
            candidates.emplace_back(&folder, &scratch);
    }
    std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
        return std::pair(a.second->lastRead.has_value(), *a.second->dropEnded)
            < std::pair(b.second->lastRead.has_value(), *b.second->dropEnded);
    });
    QStringList going;
    for (const auto& [folder, scratch] : candidates) {
        if (kept <= DragOut::keptBytesLimit)
            break;
        kept -= scratch->bytes;
        going.append(*folder);
    }
    for (const QString& folder : going)
        DragOut::removeScratch(folder);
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
    if (ownToo) {
        readWatch().reset();
        for (const auto& [own, scratch] : ownScratch())
            removeEntry(own);
        ownScratch().clear();
    }
    QString root;
    try {
        root = scratchRoot();
    } catch (const std::system_error&) {
        return;
    }
    const RootLock lock(root);
    const QDir folder(root);
    for (const QString& name : folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        const QString path = folder.filePath(name);
        if (name.startsWith(scratchPrefix) && !ownScratch().contains(path) && !isHeld(path))
            removeEntry(path);
    }
}

// The user's cache folder: XDG_CACHE_HOME when it is an absolute path, else
// .cache in the home folder; empty without either.
QString cacheFolder()
{
    const QString configured = qEnvironmentVariable("XDG_CACHE_HOME");
    if (configured.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(configured);
    const QString home = qEnvironmentVariable("HOME");
    if (home.startsWith(QLatin1Char('/')))
        return QDir::cleanPath(home + QStringLiteral("/.cache"));
    return {};
}

// Opens the folder `name` in the open folder `parent`, made with mode 0700
// when missing and narrowed to it when wider; fails when it is a link, no
// folder, or another user's.
OpenFile ownFolderIn(const OpenFile& parent, const QString& name)
{
    const QString path = parent.path() + QLatin1Char('/') + name;
    const QByteArray encoded = QFile::encodeName(name);
    if (::mkdirat(parent.descriptor(), encoded.constData(), 0700) != 0 && errno != EEXIST)
        fail(errno, path);
    OpenFile folder(::openat(parent.descriptor(), encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                    path);
    if (!folder.isOpen())
        fail(errno == ELOOP || errno == ENOTDIR ? EACCES : errno, path);
    struct stat attributes {};
    if (::fstat(folder.descriptor(), &attributes) != 0)
        fail(errno, path);
    if (attributes.st_uid != ::geteuid())
        fail(EACCES, path);
    if ((attributes.st_mode & 07777) != 0700 && ::fchmod(folder.descriptor(), 0700) != 0)
        fail(errno, path);
    return folder;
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
    const QString cache = cacheFolder();
    if (cache.isEmpty())
        fail(ENOENT, QStringLiteral("XDG_CACHE_HOME"));
    const QByteArray cachePath = QFile::encodeName(cache);
    // Made as the XDG base directories say, when missing.
    if (::mkdir(cachePath.constData(), 0700) != 0 && errno != EEXIST)
        fail(errno, cache);
    // The user's own link to a cache elsewhere is followed; nobody else may
    // own the folder or write in it.
    const OpenFile cacheOpen(::open(cachePath.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), cache);
    if (!cacheOpen.isOpen())
        fail(errno, cache);
    struct stat attributes {};
    if (::fstat(cacheOpen.descriptor(), &attributes) != 0)
        fail(errno, cache);
    if (attributes.st_uid != ::geteuid() || (attributes.st_mode & S_IWOTH))
        fail(EACCES, cache);
    return ownFolderIn(ownFolderIn(cacheOpen, QStringLiteral("kavro")), QStringLiteral("drag-out")).path();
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

void watchReaders(const QString& folder)
{
    Scratch& scratch = ownScratch()[folder];
    if (scratch.watched)
        return;
    // Before the watch: its own listing would be a read.
    scratch.bytes = bytesIn(folder);
    if (!readWatch())
        readWatch() = std::make_unique<ReadWatch>(&noteRead);
    scratch.watched = readWatch()->watch(folder);
}

void removeAfterDrop(const QString& folder)
{
    Scratch& scratch = ownScratch()[folder];
    if (scratch.dropEnded)
        return; // the first drop's end counts
    scratch.dropEnded = Platform::Clock::current().now();
    if (!scratch.watched)
        scratch.bytes = bytesIn(folder);
    scheduleRemoval(folder);
    keepWithinLimit(folder);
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
    if (readWatch())
        readWatch()->forget(path);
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
        // Only once empty: another run may still use them.
        const QString root = scratchRoot();
        if (::rmdir(QFile::encodeName(root).constData()) == 0)
            ::rmdir(QFile::encodeName(QFileInfo(root).path()).constData());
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
    watchReaders(folder);
    co_return copy;
}

std::optional<DirectSaveTarget> directSaveTarget(const QByteArray& address)
{
    const QUrl url = QUrl::fromEncoded(address, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("file") || url.hasQuery() || url.hasFragment())
        return std::nullopt;
    const QString host = url.host();
    if (!host.isEmpty() && host != QStringLiteral("localhost") && host != QSysInfo::machineHostName())
        return std::nullopt;
    // Split before decoding: an encoded slash is part of a name, never a separator.
    const QString encoded = url.path(QUrl::FullyEncoded);
    if (!encoded.startsWith(QLatin1Char('/')))
        return std::nullopt;
    QStringList components;
    for (const QString& part : encoded.mid(1).split(QLatin1Char('/'))) {
        const QString component = QUrl::fromPercentEncoding(part.toUtf8());
        // "." and ".." are never resolved as text: with a link before them
        // the text's answer is another folder than the kernel's.
        if (component == QStringLiteral(".") || component == QStringLiteral("..")
            || component.contains(QLatin1Char('/')) || component.contains(QChar(0)))
            return std::nullopt;
        components.append(component);
    }
    const QString name = components.takeLast();
    if (name.isEmpty() || LocalFiles::unusableNameReason(name))
        return std::nullopt;
    components.removeAll(QString());
    const QString folder = QLatin1Char('/') + components.join(QLatin1Char('/'));
    if (!QFileInfo(folder).isDir())
        return std::nullopt;
    return DirectSaveTarget{folder, name};
}

} // namespace KAVRO::DragOut
