/*
 * Low-level POSIX helpers for scratch files and folders. Items under chosen names are either made
 * new with mkdir or O_CREAT|O_EXCL, or opened with O_NOFOLLOW, with mode 0700 or 0600. FolderHold
 * and removeStaleFolders work as a pair through flock. A running process keeps an exclusive lock
 * on its folder's descriptor, and cleanup removes a matching folder only when it can take that
 * lock itself, which fails while the holder lives. write goes through writeAll, which retries
 * interrupted and partial writes.
 */
#include "KAVRO/Transfers/ScratchFiles.h"

#include <QFile>

#include <QDir>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KAVRO::ScratchFiles {

namespace {

// The string form of a UUID, upper-case: 8-4-4-4-12 hexadecimal digits.
bool isUpperUuid(QStringView text)
{
    // Example: "0123ABCD-0000-4000-8000-00000000ABCD" passes, with its dashes at 8, 13, 18 and 23.
    // Lower-case digits, braces or a missing dash fail.
    if (text.size() != 36)
        return false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != u'-')
                return false;
        } else if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F'))) {
            return false;
        }
    }
    return true;
}

// In seconds, compared with the folder's st_mtime: a folder 59 seconds old is spared, while one 60
// seconds old may go.
constexpr std::time_t youngestStale = 60;

} // namespace

bool makeFreshFolder(const QString& path)
{
    // mkdir never follows a link in the last component: a planted link
    // makes it fail with EEXIST.
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0;
}

bool write(const QString& path, const QByteArray& content)
{
    // O_TRUNC empties an existing file of that name, and O_NOFOLLOW makes the open fail when the
    // last component is a link. The mode 0600 applies only when the file is created.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, content.constData(), static_cast<std::size_t>(content.size()));
    // The close is checked too, since a write error may first show there; the descriptor is closed
    // whether or not the writing succeeded.
    return ::close(fd) == 0 && written;
}

int createNew(const QString& path)
{
    // O_CREAT with O_EXCL fails with EEXIST on anything already under that name, links included.
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        // A write may take fewer bytes than asked, so the loop advances by what it took: for size
        // 10 and a first write of 4, the next call asks for the remaining 6.
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void fillRandom(char* data, std::size_t size)
{
    while (size > 0) {
        // getrandom may fill less than asked; the loop carries on from where it stopped and
        // retries when interrupted.
        const ssize_t got = ::getrandom(data, size, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            // A kernel without getrandom: the test data need not be secret,
            // only fresh, so the library's generator will do.
            std::random_device device;
            for (std::size_t i = 0; i < size; ++i)
                data[i] = static_cast<char>(device());
            return;
        }
        data += got;
        size -= static_cast<std::size_t>(got);
    }
}

QString temporaryFolder()
{
    // Only an absolute path that stat shows to be a folder is taken; an empty, relative or
    // dangling TMPDIR falls back to /tmp. Because stat follows links, a link to a folder counts.
    const QString fromEnvironment = qEnvironmentVariable("TMPDIR");
    struct stat status {};
    if (!fromEnvironment.isEmpty() && fromEnvironment.startsWith(u'/')
        && ::stat(QFile::encodeName(fromEnvironment).constData(), &status) == 0 && S_ISDIR(status.st_mode))
        return QDir::cleanPath(fromEnvironment);
    return QStringLiteral("/tmp");
}

FolderHold::FolderHold(const QString& path)
    : m_fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC))
{
    // The lock belongs to this descriptor and ends when the destructor closes it or the process
    // exits. A folder that cannot be opened gets no hold.
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_EX | LOCK_NB);
}

FolderHold::~FolderHold()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

int removeStaleFolders(const QString& parent, const QString& prefix)
{
    // A missing or unreadable parent removes nothing and gives 0.
    DIR* listing = ::opendir(QFile::encodeName(parent).constData());
    if (!listing)
        return 0;
    const int parentFd = ::dirfd(listing);
    const uid_t user = ::geteuid();
    // Taken once, so every candidate is aged against the same moment.
    const std::time_t now = std::time(nullptr);
    int removed = 0;
    while (const dirent* item = ::readdir(listing)) {
        const QString name = QFile::decodeName(item->d_name);
        // The prefix must be followed by exactly an upper-case UUID; names with lower-case digits
        // or anything after the UUID are passed over.
        if (!name.startsWith(prefix) || !isUpperUuid(QStringView(name).mid(prefix.size())))
            continue;
        // A link is never followed, and another user's folder is not ours.
        const int fd = ::openat(parentFd, item->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat status {};
        // A run that is still going holds its folder; one just made may not yet.
        if (::fstat(fd, &status) == 0 && status.st_uid == user && now - status.st_mtime >= youngestStale
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            // remove_all takes the folder by path and reports failure through error rather than by
            // throwing. A folder that is only partly removed is not counted.
            std::error_code error;
            std::filesystem::remove_all(std::filesystem::path(QFile::encodeName(parent + u'/' + name).toStdString()),
                                        error);
            if (!error)
                ++removed;
        }
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}

} // namespace KAVRO::ScratchFiles
