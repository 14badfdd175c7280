#include "KAVRO/Transfers/PartFile.h"

#include "KAVRO/Transfers/LocalFiles.h"

#include "Ferrolan/MTPError.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace KAVRO {

namespace {

const QString prefix = QStringLiteral(".kavro-part-");
constexpr int randomDigits = 16;
constexpr const char* mark = "user.kavro.part";
constexpr char markValue = '1';

QString tr(const char* english)
{
    return QCoreApplication::translate("KAVRO", english);
}

QString folderOf(const QString& path)
{
    const qsizetype slash = path.lastIndexOf(u'/');
    if (slash < 0)
        return QStringLiteral(".");
    return slash == 0 ? QStringLiteral("/") : path.left(slash);
}

QString newName(const PartFile::NameSource& names)
{
    const std::uint64_t random = names ? names() : QRandomGenerator::system()->generate64();
    return prefix + QStringLiteral("%1").arg(random, randomDigits, 16, QLatin1Char('0'));
}

bool isMarked(int fd)
{
    char value = 0;
    return ::fgetxattr(fd, mark, &value, 1) == 1 && value == markValue;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the path still names the open file itself: not a link to it, not
// another file put in its place.
bool namesOpenFile(int fd, const QByteArray& path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 && S_ISREG(named.st_mode)
        && sameFile(opened, named);
}

// The permissions a new file of this process gets, as the system tells its
// file creation mask; none when it does not. Asked once: setting the mask to
// read it would open a moment in which files made by other threads get the
// wrong one.
std::optional<mode_t> newFileMode()
{
    static const std::optional<mode_t> mode = []() -> std::optional<mode_t> {
        QFile status(QStringLiteral("/proc/self/status"));
        if (!status.open(QIODevice::ReadOnly))
            return std::nullopt;
        const QByteArray field("Umask:");
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (!line.startsWith(field))
                continue;
            bool valid = false;
            const uint mask = line.mid(field.size()).trimmed().toUInt(&valid, 8);
            if (!valid || mask > 0777)
                return std::nullopt;
            return static_cast<mode_t>(0666 & ~mask);
        }
        return std::nullopt;
    }();
    return mode;
}

} // namespace

PartFile PartFile::create(const QString& target, const NameSource& names)
{
    const QString folder = folderOf(target);
    int error = EEXIST;
    // A name already taken is only ever passed over, never reused.
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        const QString path = (folder == u"/" ? folder : folder + u'/') + newName(names);
        // Private while it lies hidden beside the target: it holds what the
        // phone holds, which may be meant for this user's eyes only.
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error = errno;
            continue;
        }
        ::flock(fd, LOCK_EX | LOCK_NB);
        // Without the mark the file is never taken for a stale one of ours.
        ::fsetxattr(fd, mark, &markValue, 1, 0);
        return PartFile(path, fd);
    }
    throw Ferrolan::MTPError::usb(
        tr("Can't write \u201C%1\u201D: %2").arg(target, QString::fromLocal8Bit(std::strerror(error))));
}

int PartFile::removeStale(const QString& folder)
{
    DIR* listing = ::opendir(QFile::encodeName(folder).constData());
    if (!listing)
        return 0;
    const int folderFd = ::dirfd(listing);
    int removed = 0;
    while (const dirent* item = ::readdir(listing)) {
        if (!hasPartName(QFile::decodeName(item->d_name)))
            continue;
        // A link is never opened; a folder or another user's file is not ours.
        const int fd = ::openat(folderFd, item->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat opened {};
        struct stat named {};
        // A part file whose download still runs holds its lock.
        if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() && isMarked(fd)
            && ::flock(fd, LOCK_EX | LOCK_NB) == 0
            && ::fstatat(folderFd, item->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(opened, named)
            && ::unlinkat(folderFd, item->d_name, 0) == 0)
            ++removed;
        ::close(fd);
    }
    ::closedir(listing);
    return removed;
}

bool PartFile::hasPartName(const QString& name)
{
    if (name.size() != prefix.size() + randomDigits || !name.startsWith(prefix))
        return false;
    for (qsizetype i = prefix.size(); i < name.size(); ++i) {
        const QChar c = name[i];
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

PartFile::PartFile(PartFile&& other) noexcept
    : m_path(std::move(other.m_path)), m_fd(std::exchange(other.m_fd, -1))
{
}

PartFile::~PartFile()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void PartFile::remove()
{
    if (m_fd < 0)
        return;
    const QByteArray path = QFile::encodeName(m_path);
    // Only the file we made, should something else have taken its name.
    if (namesOpenFile(m_fd, path))
        ::unlink(path.constData());
    else
        // Moved away under another name, it keeps none of the data at least.
        ::ftruncate(m_fd, 0);
    ::close(std::exchange(m_fd, -1));
}

OpenFile PartFile::forWriting() const
{
    const int fd = m_fd < 0 ? -1 : ::fcntl(m_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        throw Ferrolan::MTPError::usb(tr("Can't write \u201C%1\u201D: %2")
                                          .arg(m_path, QString::fromLocal8Bit(std::strerror(m_fd < 0 ? EBADF : errno))));
    return OpenFile(fd, m_path);
}

bool PartFile::setModified(const QDateTime& date)
{
    return m_fd >= 0 && LocalFiles::setModified(m_fd, date);
}

void PartFile::moveTo(const QString& target)
{
    // Whoever may write the folder may move the part file away and put
    // something else, a link say, under its name: that is never given the
    // target's name, and the download fails instead.
    if (m_fd < 0 || !namesOpenFile(m_fd, QFile::encodeName(m_path)))
        throw Ferrolan::MTPError::usb(
            tr("Can't write \u201C%1\u201D: the file it was being written into was moved or replaced while it was "
               "written.")
                .arg(target));
    LocalFiles::moveWithoutReplacing(m_path, target);
    // The file keeps its descriptor across the move: the finished file
    // carries no mark of ours, and has the permissions any new file of the
    // user's would have. Refused, they stay the part file's: only the user's.
    ::fremovexattr(m_fd, mark);
    if (const std::optional<mode_t> mode = newFileMode())
        ::fchmod(m_fd, *mode);
    m_path = target;
    ::close(std::exchange(m_fd, -1));
}

} // namespace KAVRO
