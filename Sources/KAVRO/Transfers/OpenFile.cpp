#include "KAVRO/Transfers/OpenFile.h"

#include <utility>

#include <unistd.h>

namespace KAVRO {

OpenFile::OpenFile(OpenFile&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1)), m_path(std::move(other.m_path))
{
}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_path = std::move(other.m_path);
    }
    return *this;
}

OpenFile::~OpenFile()
{
    // An error on closing changes nothing for the transfer: its writes have
    // either reached the file or failed already.
    if (m_fd >= 0)
        ::close(m_fd);
}

} // namespace KAVRO
