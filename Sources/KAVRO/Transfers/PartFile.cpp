#include "KAVRO/Transfers/PartFile.h"

#include "KAVRO/Transfers/LocalFiles.h"

#include "Ferrolan/MTPError.h"

#include <QCoreApplication>
#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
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

} // namespace

PartFile PartFile::create(const QString& target, const NameSource& names)
{
    const QString folder = folderOf(target);
    int error = EEXIST;
    // A name already taken is only ever passed over, never reused.
    for (int attempt = 0; attempt < 16 && error == EEXIST; ++attempt) {
        const QString path = (folder == u"/" ? folder : folder + u'/') + newName(names);
        const int fd = ::open(QFile::encodeName(path).constData(),
                              O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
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
    struct stat opened {};
    struct stat named {};
    // Only the file we made, should something else have taken its name.
    if (::fstat(m_fd, &opened) == 0 && ::lstat(path.constData(), &named) == 0 && sameFile(opened, named))
        ::unlink(path.constData());
    ::close(std::exchange(m_fd, -1));
}

bool PartFile::setModified(const QDateTime& date)
{
    return m_fd >= 0 && LocalFiles::setModified(m_fd, date);
}

void PartFile::moveTo(const QString& target)
{
    LocalFiles::moveWithoutReplacing(m_path, target);
    // The file keeps its descriptor across the move: the finished file
    // carries no mark of ours.
    ::fremovexattr(m_fd, mark);
    m_path = target;
    ::close(std::exchange(m_fd, -1));
}

} // namespace KAVRO
