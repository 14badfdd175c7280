/*
 * Turns each hostile name into an object in a storage's root whose content is that name's own
 * UTF-8 bytes, so the bytes a host reads back equal the name's encoding.
 */
#include "VirtualPhone/VirtualFaults.h"

namespace Platform {

std::vector<QString> VirtualFaults::hostileNames()
{
    return {
        QStringLiteral(".."),
        QStringLiteral("a/b"),
        QStringLiteral("nul") + QChar(u'\0') + QStringLiteral("inside"),
        QString(300, QChar(u'\u00E9')),
    };
}

std::vector<VirtualFaults::HostileObject> VirtualFaults::hostileRootObjects(std::uint32_t storageID)
{
    std::vector<HostileObject> objects;
    for (const QString& name : hostileNames()) {
        const QByteArray utf8 = name.toUtf8();
        objects.push_back({storageID, Ferrolan::MTPRootHandle, name, Ferrolan::Bytes(utf8.begin(), utf8.end())});
    }
    return objects;
}

} // namespace Platform
