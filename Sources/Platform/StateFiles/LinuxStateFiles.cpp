#include "Platform/StateFiles/LinuxStateFiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string systemText(const char* step, int error)
{
    return std::string(step) + ": " + std::strerror(error);
}

// Closes the descriptor however the function it guards ends.
struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Makes the folder and those above it; the last one for the user alone.
std::optional<std::string> makeFolder(const QString& folder)
{
    if (!QDir().mkpath(folder))
        return std::string("cannot make the folder ") + QFile::encodeName(folder).toStdString();
    ::chmod(QFile::encodeName(folder).constData(), 0700);
    return std::nullopt;
}

// A rename or an unlink is on the disk once the folder that holds it is.
std::optional<std::string> flushFolder(const QString& folder)
{
    Descriptor directory{::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd < 0)
        return systemText("open the folder", errno);
    if (::fsync(directory.fd) != 0)
        return systemText("flush the folder", errno);
    return std::nullopt;
}

} // namespace

LinuxStateFiles::LinuxStateFiles() : LinuxStateFiles(defaultFolder()) {}

LinuxStateFiles::LinuxStateFiles(const QString& folder) : m_folder(folder) {}

QString LinuxStateFiles::defaultFolder()
{
    // A relative path in the variable is invalid and is ignored.
    QString base = qEnvironmentVariable("XDG_STATE_HOME");
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::home().filePath(QStringLiteral(".local/state"));
    return QDir(base).filePath(QStringLiteral("kavro"));
}

StateFiles::Read LinuxStateFiles::read(const std::string& name, std::size_t limit) const
{
    Read result;
    const QByteArray path = QFile::encodeName(QDir(m_folder).filePath(QString::fromStdString(name)));
    Descriptor file{::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
    if (file.fd < 0) {
        if (errno != ENOENT) {
            result.outcome = Read::Outcome::unreadable;
            result.problem = systemText("open", errno);
        }
        return result;
    }
    struct stat status {};
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        result.outcome = Read::Outcome::unreadable;
        result.problem = "not a regular file";
        return result;
    }
    // One byte past the limit tells a file that grew since.
    std::string content(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t count = ::read(file.fd, content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            result.outcome = Read::Outcome::unreadable;
            result.problem = systemText("read", errno);
            return result;
        }
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > limit) {
        result.outcome = Read::Outcome::tooLarge;
        result.problem = "larger than " + std::to_string(limit) + " bytes";
        return result;
    }
    content.resize(filled);
    result.outcome = Read::Outcome::read;
    result.content = std::move(content);
    return result;
}

std::optional<std::string> LinuxStateFiles::replace(const std::string& name, const std::string& content,
                                                    Durability durability)
{
    if (std::optional<std::string> problem = makeFolder(m_folder))
        return problem;
    const QDir folder(m_folder);
    const QByteArray path = QFile::encodeName(folder.filePath(QString::fromStdString(name)));
    const QByteArray fresh = QFile::encodeName(folder.filePath(QString::fromStdString("." + name + ".new")));
    {
        Descriptor file{::open(fresh.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600)};
        if (file.fd < 0)
            return systemText("create", errno);
        std::size_t written = 0;
        while (written < content.size()) {
            const ssize_t count = ::write(file.fd, content.data() + written, content.size() - written);
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0) {
                const int error = errno;
                ::unlink(fresh.constData());
                return systemText("write", error);
            }
            written += static_cast<std::size_t>(count);
        }
        if (durability == Durability::onDisk && ::fsync(file.fd) != 0) {
            const int error = errno;
            ::unlink(fresh.constData());
            return systemText("flush", error);
        }
    }
    if (::rename(fresh.constData(), path.constData()) != 0) {
        const int error = errno;
        ::unlink(fresh.constData());
        return systemText("rename", error);
    }
    return durability == Durability::onDisk ? flushFolder(m_folder) : std::nullopt;
}

std::optional<std::string> LinuxStateFiles::remove(const std::string& name, Durability durability)
{
    const QByteArray path = QFile::encodeName(QDir(m_folder).filePath(QString::fromStdString(name)));
    if (::unlink(path.constData()) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(systemText("remove", errno));
    return durability == Durability::onDisk ? flushFolder(m_folder) : std::nullopt;
}

} // namespace Platform
