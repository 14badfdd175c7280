#include "KAVRO/ScratchFiles.h"

#include <QFile>

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace KAVRO::ScratchFiles {

bool makeFreshFolder(const QString& path)
{
    // mkdir never follows a link in the last component: a planted link
    // makes it fail with EEXIST.
    return ::mkdir(QFile::encodeName(path).constData(), 0700) == 0;
}

bool write(const QString& path, const QByteArray& content)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0)
        return false;
    const bool written = writeAll(fd, content.constData(), static_cast<std::size_t>(content.size()));
    return ::close(fd) == 0 && written;
}

int createNew(const QString& path)
{
    return ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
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

} // namespace KAVRO::ScratchFiles
