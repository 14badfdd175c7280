#pragma once

#include "Ferrolan/Bytes.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>

namespace Support {

// A temporary folder to back a virtual device's storage, with a few helpers
// to lay out files and look at what the device did. The storage folder sits
// inside a private sandbox folder, so a test can also see whether anything
// appeared next to it.
class VirtualFolder {
public:
    VirtualFolder();

    bool isValid() const { return m_sandbox.isValid(); }
    // The folder to give the device.
    QString path() const { return m_path; }
    QString absolute(const QString& relative) const;

    // Writes a file, making the folders above it.
    void write(const QString& relative, const QByteArray& content);
    void write(const QString& relative, const Ferrolan::Bytes& content);
    // A file of that size whose bytes are a known pattern (byte i is i * 7 + 3).
    void writePattern(const QString& relative, std::int64_t size);
    // A sparse file of that size, which takes no room on disk.
    void writeSparse(const QString& relative, std::int64_t size);
    void makeFolder(const QString& relative);
    void remove(const QString& relative);

    bool exists(const QString& relative) const;
    QByteArray read(const QString& relative) const;
    // Names in a folder ("" for the top), sorted, without "." and "..".
    QStringList names(const QString& relative = QString()) const;
    // Names next to the storage folder in the sandbox; empty unless something escaped.
    QStringList outside() const;

    static QByteArray pattern(std::int64_t size, std::int64_t from = 0);

private:
    QTemporaryDir m_sandbox;
    QString m_path;
};

} // namespace Support
