#pragma once

#include <QString>

namespace KAVRO {

// A local file held open for one transfer: a descriptor of its own, closed
// when this object goes, and the path the file was opened by, which names it
// in texts. Whatever that path names later, what is written through the
// descriptor reaches the file that was opened.
class OpenFile {
public:
    OpenFile() = default;
    // Takes over `fd`, which may be -1 (nothing open).
    OpenFile(int fd, QString path) : m_fd(fd), m_path(std::move(path)) {}
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();

    bool isOpen() const { return m_fd >= 0; }
    int descriptor() const { return m_fd; }
    const QString& path() const { return m_path; }

private:
    int m_fd = -1;
    QString m_path;
};

} // namespace KAVRO
