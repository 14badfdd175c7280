/*
 * Hashes the whole program file with SHA-256; the team is the one this object was made with, never
 * read from the file.
 */
#include "Platform/CodeSigning/LinuxCodeSigning.h"

#include <QCryptographicHash>
#include <QFile>
#include <QString>

namespace Platform {

LinuxCodeSigning::LinuxCodeSigning(std::string team) : m_team(std::move(team)) {}

std::optional<CodeSigning::Information> LinuxCodeSigning::information(const std::string& program) const
{
    QFile file(QString::fromStdString(program));
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // A read that fails part way gives no information rather than the hash of part of the file.
    if (!hash.addData(&file))
        return std::nullopt;
    // toHex gives lowercase hexadecimal, two digits per byte: 64 characters for SHA-256.
    return Information{hash.result().toHex().toStdString(), m_team};
}

} // namespace Platform
