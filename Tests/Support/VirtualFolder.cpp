/*
 * Lays out and inspects files in a storage subfolder of a QTemporaryDir sandbox, so tests can
 * prepare what a virtual device serves and check what it did. Every path goes through absolute(),
 * and the pattern, sparse and Bytes writers all end in the QByteArray write(). Failed writes and
 * resizes throw std::runtime_error, while read() returns an empty array for a file it cannot open.
 */
#include "Support/VirtualFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

namespace Support {

VirtualFolder::VirtualFolder()
    : m_path(m_sandbox.filePath(QStringLiteral("storage")))
{
    QDir().mkpath(m_path);
}

QString VirtualFolder::absolute(const QString& relative) const
{
    // An empty relative path names the storage folder itself, which names() relies on through its
    // default argument.
    return relative.isEmpty() ? m_path : m_path + QLatin1Char('/') + relative;
}

void VirtualFolder::write(const QString& relative, const QByteArray& content)
{
    const QString file = absolute(relative);
    QDir().mkpath(QFileInfo(file).path());
    QFile out(file);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(content) != content.size())
        throw std::runtime_error("cannot write " + file.toStdString());
}

void VirtualFolder::write(const QString& relative, const Ferrolan::Bytes& content)
{
    write(relative, QByteArray(reinterpret_cast<const char*>(content.data()), static_cast<qsizetype>(content.size())));
}

QByteArray VirtualFolder::pattern(std::int64_t size, std::int64_t from)
{
    QByteArray bytes(static_cast<qsizetype>(size), Qt::Uninitialized);
    for (std::int64_t i = 0; i < size; ++i)
        bytes[static_cast<qsizetype>(i)] = static_cast<char>((from + i) * 7 + 3);
    return bytes;
}

void VirtualFolder::writePattern(const QString& relative, std::int64_t size)
{
    write(relative, pattern(size));
}

void VirtualFolder::writeSparse(const QString& relative, std::int64_t size)
{
    // Writing an empty file first creates the folders above it and truncates any old file;
    // resize() then extends it without writing data.
    write(relative, QByteArray());
    QFile file(absolute(relative));
    if (!file.resize(size))
        throw std::runtime_error("cannot resize " + relative.toStdString());
}

void VirtualFolder::makeFolder(const QString& relative)
{
    QDir().mkpath(absolute(relative));
}

void VirtualFolder::remove(const QString& relative)
{
    const QFileInfo info(absolute(relative));
    if (info.isDir())
        QDir(info.filePath()).removeRecursively();
    else
        QFile::remove(info.filePath());
}

bool VirtualFolder::exists(const QString& relative) const
{
    return QFileInfo::exists(absolute(relative));
}

QByteArray VirtualFolder::read(const QString& relative) const
{
    QFile in(absolute(relative));
    if (!in.open(QIODevice::ReadOnly))
        return {};
    return in.readAll();
}

QStringList VirtualFolder::names(const QString& relative) const
{
    return QDir(absolute(relative)).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                              QDir::Name);
}

QStringList VirtualFolder::outside() const
{
    QStringList found = QDir(m_sandbox.path()).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
    // Only the storage folder is expected in the sandbox, so dropping its name leaves just what
    // appeared beside it.
    found.removeAll(QStringLiteral("storage"));
    return found;
}

} // namespace Support
