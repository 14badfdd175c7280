/*
 * Local file operations for the transfer engine, each failure turned into a localized text or a
 * thrown MTPError. makeFolderBelow makes the destination with its missing parents and resolves it.
 * It then makes each device-given component one level at a time, checking that each resolved level
 * is a folder still below the resolved destination. exists, isFolder and setModified by path never
 * follow a final symbolic link. moveWithoutReplacing tries an exclusive rename, then a hard link
 * where the file system lacks one.
 */
#include "KAVRO/Transfers/LocalFiles.h"

#include "Ferrolan/MTPError.h"

#include <QCoreApplication>
#include <QFile>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KAVRO::LocalFiles {

namespace {

QString tr(const char* english)
{
    return QCoreApplication::translate("KAVRO", english);
}

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

std::filesystem::path fsPath(const QString& path)
{
    return std::filesystem::path(QFile::encodeName(path).toStdString());
}

std::optional<QString> resolved(const QString& path)
{
    // realpath with a null buffer allocates the result; the unique_ptr frees it with std::free on
    // each return, and on failure errno is left as realpath set it for the caller to report.
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(QFile::encodeName(path).constData(), nullptr),
                                                      &std::free);
    if (!real)
        return std::nullopt;
    return QFile::decodeName(real.get());
}

bool isBelowOrAt(const QString& path, const QString& root)
{
    if (path == root)
        return true;
    // The added slash keeps a sibling sharing the prefix out: under root "/a/b", "/a/b/c" passes
    // while "/a/bc" fails.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    return path.startsWith(prefix);
}

// The access time is left as it is.
bool dateTimes(const QDateTime& date, timespec (&times)[2])
{
    if (!date.isValid())
        return false;
    const std::int64_t milliseconds = date.toMSecsSinceEpoch();
    // Whole seconds rounded down, so that a date before 1970 keeps a positive fraction.
    std::int64_t seconds = milliseconds / 1000;
    std::int64_t rest = milliseconds % 1000;
    // For -1500 ms the division gives -1 s and -500 ms; this turns them into -2 s and 500 ms
    // (500000000 ns), keeping the nanosecond field between 0 and 999999999.
    if (rest < 0) {
        --seconds;
        rest += 1000;
    }
    times[0] = {0, UTIME_OMIT};
    times[1] = {static_cast<time_t>(seconds), static_cast<long>(rest * 1'000'000)};
    return true;
}

[[noreturn]] void failToMakeFolder(const QString& path, const QString& reason)
{
    throw Ferrolan::MTPError::usb(tr("Can't create the folder \u201C%1\u201D: %2").arg(path, reason));
}

} // namespace

std::optional<QString> unusableNameReason(const QString& name)
{
    if (name.isEmpty() || name == u"." || name == u".." || name.contains(u'/') || name.contains(QChar(u'\0')))
        return tr("\u201C%1\u201D can't be used as a file name on this computer.").arg(name);
    return std::nullopt;
}

bool exists(const QString& path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0;
}

bool isFolder(const QString& path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::optional<QString> removeItem(const QString& path)
{
    std::error_code error;
    std::filesystem::remove_all(fsPath(path), error);
    // Success is judged by what is left, not by the error code: nothing at the path counts as
    // removed, and something left without an error gets EEXIST's text.
    if (!exists(path))
        return std::nullopt;
    return error ? QString::fromStdString(error.message()) : systemReason(EEXIST);
}

QString childPath(const QString& folder, const QString& name)
{
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

QString lastPathComponent(const QString& path)
{
    QString trimmed = path;
    // Trailing slashes go but never the first character, so "/" and "///" both end as "/".
    while (trimmed.size() > 1 && trimmed.endsWith(u'/'))
        trimmed.chop(1);
    if (trimmed == u"/")
        return trimmed;
    return trimmed.mid(trimmed.lastIndexOf(u'/') + 1);
}

QString makeFolderBelow(const QString& root, const QStringList& components)
{
    // The destination itself is the user's choice: it may be made, and it may
    // be reached through links.
    std::error_code error;
    std::filesystem::create_directories(fsPath(root), error);
    if (error)
        failToMakeFolder(root, QString::fromStdString(error.message()));
    // Each later level is compared with this resolved path, so links within the destination's own
    // path do not make its levels look outside.
    const std::optional<QString> top = resolved(root);
    if (!top)
        failToMakeFolder(root, systemReason(errno));

    QString current = *top;
    for (const QString& component : components) {
        if (const std::optional<QString> reason = unusableNameReason(component))
            throw Ferrolan::MTPError::invalidName(component, *reason);
        const QString candidate = childPath(current, component);
        const QByteArray encoded = QFile::encodeName(candidate);
        // mkdir never follows a link that is already there, so nothing can be
        // made outside before the check below has looked at the link.
        if (::mkdir(encoded.constData(), 0777) != 0 && errno != EEXIST)
            failToMakeFolder(candidate, systemReason(errno));
        // Resolving after mkdir follows a link already under the component's name, so the check
        // below refuses it when it leads outside the destination.
        const std::optional<QString> real = resolved(candidate);
        if (!real)
            failToMakeFolder(candidate, systemReason(errno));
        if (!isBelowOrAt(*real, *top))
            failToMakeFolder(candidate, tr("it leads outside the destination folder"));
        struct stat status {};
        // A file that already had the component's name fails here, and the next level is built on
        // the resolved path rather than on the one given.
        if (::stat(QFile::encodeName(*real).constData(), &status) != 0)
            failToMakeFolder(candidate, systemReason(errno));
        if (!S_ISDIR(status.st_mode))
            failToMakeFolder(candidate, systemReason(ENOTDIR));
        current = *real;
    }
    return current;
}

bool setModified(int fd, const QDateTime& date)
{
    timespec times[2];
    // An invalid date gives false without touching the file.
    return dateTimes(date, times) && ::futimens(fd, times) == 0;
}

bool setModified(const QString& path, const QDateTime& date)
{
    timespec times[2];
    return dateTimes(date, times)
        && ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

void moveWithoutReplacing(const QString& from, const QString& to)
{
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return;
    int error = errno;
    // Only EINVAL or ENOSYS are taken as lacking RENAME_NOREPLACE; any other error, EEXIST among
    // them, is reported as it is.
    if (error == EINVAL || error == ENOSYS) {
        // The file system does not offer the exclusive rename; a hard link
        // fails just as the rename would when the target exists.
        if (::link(source.constData(), target.constData()) == 0) {
            ::unlink(source.constData());
            return;
        }
        // The link's error replaces the rename's, so a target already there reports EEXIST.
        error = errno;
    }
    throw Ferrolan::MTPError::usb(
        tr("Can't move \u201C%1\u201D to \u201C%2\u201D: %3").arg(from, to, systemReason(error)));
}

} // namespace KAVRO::LocalFiles
