#include "Platform/StateFiles/LinuxStateFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Platform {

namespace {

std::string systemText(const char* step, int error)
{
    return std::string(step) + ": " + std::strerror(error);
}

std::string pathText(const QString& path)
{
    return QFile::encodeName(path).toStdString();
}

// Closes the descriptor however the function it guards ends.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int descriptor = -1) : fd(descriptor) {}
    Descriptor(Descriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        if (this != &other) {
            if (fd >= 0)
                ::close(fd);
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Why what fstat describes, named `what`, is not the owner's alone; none when it is.
std::optional<std::string> notTheOwners(const struct stat& status, uid_t owner, const std::string& what)
{
    if (status.st_uid != owner)
        return what + " belongs to another user, uid " + std::to_string(status.st_uid);
    if ((status.st_mode & S_IWOTH) != 0)
        return what + " is writable by others";
    if ((status.st_mode & S_IWGRP) != 0)
        return what + " is writable by its group";
    return std::nullopt;
}

// The state folder, opened without following a link at its own name, or what
// keeps it from use. The folders above it are followed as the user's
// environment names them: whoever controls one of them can put there only a
// folder of their own, never one of the user's.
struct Folder {
    enum class Fault { none, absent, untrusted, unusable };
    Descriptor descriptor;
    Fault fault = Fault::none;
    std::string problem;
};

Folder openFolder(const QString& path)
{
    const QByteArray encoded = QFile::encodeName(path);
    Folder folder;
    folder.descriptor.fd = ::open(encoded.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder.descriptor.fd >= 0)
        return folder;
    const int error = errno;
    const std::string what = "its folder " + pathText(path);
    struct stat status {};
    if (error == ENOENT) {
        folder.fault = Folder::Fault::absent;
    } else if ((error == ELOOP || error == ENOTDIR) && ::lstat(encoded.constData(), &status) == 0
               && S_ISLNK(status.st_mode)) {
        folder.fault = Folder::Fault::untrusted;
        folder.problem = what + " is a symbolic link";
    } else if (error == ENOTDIR) {
        folder.fault = Folder::Fault::unusable;
        folder.problem = what + " is not a folder";
    } else {
        folder.fault = Folder::Fault::unusable;
        folder.problem = systemText(("open " + what).c_str(), error);
    }
    return folder;
}

// Makes the folder and those above it that are missing, for the user alone.
std::optional<std::string> makeFolder(const QString& path)
{
    if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST)
        return std::nullopt;
    if (errno != ENOENT)
        return systemText(("make the folder " + pathText(path)).c_str(), errno);
    const QString parent = QFileInfo(path).path();
    if (parent == path)
        return "cannot make the folder " + pathText(path);
    if (std::optional<std::string> problem = makeFolder(parent))
        return problem;
    if (::mkdir(QFile::encodeName(path).constData(), 0700) == 0 || errno == EEXIST)
        return std::nullopt;
    return systemText(("make the folder " + pathText(path)).c_str(), errno);
}

// The state folder to write into, made if missing: a folder of the owner's
// that is not a link, for the owner alone once this returns. One that is
// open to others (as an earlier version may have left it) is closed to them:
// what they may have put there is never written into nor believed.
Folder openFolderToWrite(const QString& path, uid_t owner, bool make)
{
    Folder folder = openFolder(path);
    if (make && folder.fault == Folder::Fault::absent) {
        if (std::optional<std::string> problem = makeFolder(path)) {
            folder.fault = Folder::Fault::unusable;
            folder.problem = std::move(*problem);
            return folder;
        }
        folder = openFolder(path);
    }
    if (folder.fault != Folder::Fault::none)
        return folder;
    const std::string what = "its folder " + pathText(path);
    struct stat status {};
    if (::fstat(folder.descriptor.fd, &status) != 0) {
        folder.fault = Folder::Fault::unusable;
        folder.problem = systemText(("look at " + what).c_str(), errno);
    } else if (status.st_uid != owner) {
        folder.fault = Folder::Fault::untrusted;
        folder.problem = *notTheOwners(status, owner, what);
    } else if ((status.st_mode & 07777) != 0700 && ::fchmod(folder.descriptor.fd, 0700) != 0) {
        folder.fault = Folder::Fault::unusable;
        folder.problem = systemText(("make " + what + " the user's alone").c_str(), errno);
    }
    return folder;
}

std::optional<std::string> writeWhole(int fd, const std::string& content, StateFiles::Durability durability)
{
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = ::write(fd, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return systemText("write", errno);
        written += static_cast<std::size_t>(count);
    }
    if (durability == StateFiles::Durability::onDisk && ::fsync(fd) != 0)
        return systemText("flush", errno);
    return std::nullopt;
}

// The prefix of the new files of a state file; the rest is sixteen
// lower-case hexadecimal digits drawn from the system's random source.
std::string newFilePrefix(const std::string& name)
{
    return "." + name + ".";
}

std::string newFileName(const std::string& name)
{
    char digits[17];
    std::snprintf(digits, sizeof digits, "%016llx",
                  static_cast<unsigned long long>(QRandomGenerator::system()->generate64()));
    return newFilePrefix(name) + digits;
}

bool isNewFileName(std::string_view entry, const std::string& name)
{
    const std::string prefix = newFilePrefix(name);
    if (entry.size() != prefix.size() + 16 || !entry.starts_with(prefix))
        return false;
    entry.remove_prefix(prefix.size());
    return entry.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A new file is named so that no one can have made one of that name before
// it: an attempt that meets a file there draws another name.
constexpr int namingAttempts = 8;

// Writes the content into a new file of the folder that no other process can
// have opened, and names it in the folder with a new name; gives the name.
std::optional<std::string> writeNewFile(int folder, const std::string& name, const std::string& content,
                                        StateFiles::Durability durability, LinuxStateFiles::NewFile newFile,
                                        std::string& fresh)
{
    if (newFile == LinuxStateFiles::NewFile::unnamedWhereOffered) {
        Descriptor file{::openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)};
        if (file.fd >= 0) {
            if (std::optional<std::string> problem = writeWhole(file.fd, content, durability))
                return problem;
            // Linked through /proc, as a link by the descriptor alone takes a privilege.
            const std::string self = "/proc/self/fd/" + std::to_string(file.fd);
            for (int attempt = 0; attempt < namingAttempts; ++attempt) {
                fresh = newFileName(name);
                if (::linkat(AT_FDCWD, self.c_str(), folder, fresh.c_str(), AT_SYMLINK_FOLLOW) == 0)
                    return std::nullopt;
                if (errno == ENOENT)
                    break; // no /proc: written again as a named file
                if (errno != EEXIST)
                    return systemText("name the new file", errno);
            }
        } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
            return systemText("create", errno);
        }
    }
    for (int attempt = 0; attempt < namingAttempts; ++attempt) {
        fresh = newFileName(name);
        Descriptor file{
            ::openat(folder, fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
        if (file.fd < 0 && errno == EEXIST)
            continue;
        if (file.fd < 0)
            return systemText("create", errno);
        if (std::optional<std::string> problem = writeWhole(file.fd, content, durability)) {
            ::unlinkat(folder, fresh.c_str(), 0);
            return problem;
        }
        return std::nullopt;
    }
    return systemText("create", EEXIST);
}

// Removes the new files of the state file that writes cut before their
// rename left: regular files of the owner's under a name of that form, which
// only this code gives.
void removeCutWrites(int folder, const std::string& name, uid_t owner)
{
    const int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0)
        return;
    DIR* listing = ::fdopendir(listed);
    if (!listing) {
        ::close(listed);
        return;
    }
    std::vector<std::string> cut;
    while (const dirent* entry = ::readdir(listing)) {
        if (isNewFileName(entry->d_name, name))
            cut.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& entry : cut) {
        struct stat status {};
        if (::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode)
            && status.st_uid == owner)
            ::unlinkat(folder, entry.c_str(), 0);
    }
}

} // namespace

LinuxStateFiles::LinuxStateFiles() : LinuxStateFiles(defaultFolder()) {}

LinuxStateFiles::LinuxStateFiles(const QString& folder) : LinuxStateFiles(folder, ::geteuid()) {}

LinuxStateFiles::LinuxStateFiles(const QString& folder, uid_t owner, NewFile newFile)
    : m_folder(folder), m_owner(owner), m_newFile(newFile)
{
}

LinuxStateFiles::~LinuxStateFiles()
{
    stopAppending();
}

void LinuxStateFiles::stopAppending()
{
    if (m_appending.fd >= 0)
        ::close(m_appending.fd);
    m_appending = Appending{};
}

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
    const auto refuse = [&result](Read::Outcome outcome, std::string problem) {
        result.outcome = outcome;
        result.problem = std::move(problem);
        return result;
    };
    const Folder folder = openFolder(m_folder);
    switch (folder.fault) {
    case Folder::Fault::none:
        break;
    case Folder::Fault::absent:
        return result;
    case Folder::Fault::untrusted:
        return refuse(Read::Outcome::untrusted, folder.problem);
    case Folder::Fault::unusable:
        return refuse(Read::Outcome::unreadable, folder.problem);
    }
    struct stat status {};
    if (::fstat(folder.descriptor.fd, &status) != 0)
        return refuse(Read::Outcome::unreadable, systemText("look at its folder", errno));
    if (std::optional<std::string> problem = notTheOwners(status, m_owner, "its folder " + pathText(m_folder)))
        return refuse(Read::Outcome::untrusted, std::move(*problem));

    const std::string path = pathText(QDir(m_folder).filePath(QString::fromStdString(name)));
    // Not blocking: a pipe there must not stop the reader.
    Descriptor file{::openat(folder.descriptor.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
    if (file.fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return result;
        if (error == ELOOP && ::fstatat(folder.descriptor.fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0
            && S_ISLNK(status.st_mode))
            return refuse(Read::Outcome::untrusted, path + " is a symbolic link");
        return refuse(Read::Outcome::unreadable, systemText("open", error));
    }
    if (::fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode))
        return refuse(Read::Outcome::unreadable, "not a regular file");
    if (std::optional<std::string> problem = notTheOwners(status, m_owner, path))
        return refuse(Read::Outcome::untrusted, std::move(*problem));

    // One byte past the limit tells a file that grew since.
    std::string content(limit + 1, '\0');
    std::size_t filled = 0;
    while (filled < content.size()) {
        const ssize_t count = ::read(file.fd, content.data() + filled, content.size() - filled);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0)
            return refuse(Read::Outcome::unreadable, systemText("read", errno));
        if (count == 0)
            break;
        filled += static_cast<std::size_t>(count);
    }
    if (filled > limit)
        return refuse(Read::Outcome::tooLarge, "larger than " + std::to_string(limit) + " bytes");
    content.resize(filled);
    result.outcome = Read::Outcome::read;
    result.content = std::move(content);
    return result;
}

std::optional<std::string> LinuxStateFiles::replace(const std::string& name, const std::string& content,
                                                    Durability durability)
{
    if (m_appending.name == name)
        stopAppending();
    const Folder folder = openFolderToWrite(m_folder, m_owner, true);
    if (folder.fault != Folder::Fault::none)
        return folder.problem;
    const int directory = folder.descriptor.fd;
    if (m_swept.insert(name).second)
        removeCutWrites(directory, name, m_owner);
    std::string fresh;
    if (std::optional<std::string> problem = writeNewFile(directory, name, content, durability, m_newFile, fresh))
        return problem;
    if (::renameat(directory, fresh.c_str(), directory, name.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(directory, fresh.c_str(), 0);
        return systemText("rename", error);
    }
    // A rename is on the disk once the folder that holds it is.
    if (durability == Durability::onDisk && ::fsync(directory) != 0)
        return systemText("flush the folder", errno);
    return std::nullopt;
}

std::optional<std::string> LinuxStateFiles::remove(const std::string& name, Durability durability)
{
    if (m_appending.name == name)
        stopAppending();
    const Folder folder = openFolderToWrite(m_folder, m_owner, false);
    if (folder.fault == Folder::Fault::absent)
        return std::nullopt;
    if (folder.fault != Folder::Fault::none)
        return folder.problem;
    if (::unlinkat(folder.descriptor.fd, name.c_str(), 0) != 0)
        return errno == ENOENT ? std::nullopt : std::optional(systemText("remove", errno));
    if (durability == Durability::onDisk && ::fsync(folder.descriptor.fd) != 0)
        return systemText("flush the folder", errno);
    return std::nullopt;
}

std::optional<std::string> LinuxStateFiles::append(const std::string& name, const std::string& content)
{
    // The file of the last addition, while its name still holds it: a batch
    // adds a line a file, and opening the folder and the file again for each
    // costs more than the line.
    if (m_appending.fd >= 0 && m_appending.name == name) {
        struct stat named {};
        if (::lstat(m_appending.path.c_str(), &named) == 0 && named.st_dev == m_appending.device
            && named.st_ino == m_appending.inode) {
            if (std::optional<std::string> problem = writeWhole(m_appending.fd, content, Durability::whole)) {
                stopAppending();
                return problem;
            }
            return std::nullopt;
        }
    }
    stopAppending();
    const Folder folder = openFolderToWrite(m_folder, m_owner, true);
    if (folder.fault != Folder::Fault::none)
        return folder.problem;
    const std::string path = pathText(QDir(m_folder).filePath(QString::fromStdString(name)));
    // Never through a link, and never waiting on a pipe put in its place.
    Descriptor file{::openat(folder.descriptor.fd, name.c_str(),
                             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600)};
    if (file.fd < 0)
        return errno == ELOOP ? path + " is a symbolic link" : systemText("open", errno);
    struct stat status {};
    if (::fstat(file.fd, &status) != 0)
        return systemText(("look at " + path).c_str(), errno);
    if (!S_ISREG(status.st_mode))
        return path + " is not a regular file";
    if (std::optional<std::string> problem = notTheOwners(status, m_owner, path))
        return problem;
    if (std::optional<std::string> problem = writeWhole(file.fd, content, Durability::whole))
        return problem;
    m_appending = Appending{name, path, std::exchange(file.fd, -1), status.st_dev, status.st_ino};
    return std::nullopt;
}

} // namespace Platform
