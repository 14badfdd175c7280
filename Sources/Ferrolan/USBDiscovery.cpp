/*
 * Reads interface properties from the current USB registry and turns them into candidates. scan
 * reads the class triple and the interface string first, so that with keepingAll false an
 * interface that is not MTP is dropped before the device identity, interface number and endpoint
 * count are looked up. mtpCandidates moves still-image matches ahead of name-only matches, and
 * mtpInterfaces keeps just their devices. isMTPInterface applies the same test to a bare entry.
 * Missing class numbers and interface number become -1, a missing endpoint count or device number
 * becomes 0, and missing text becomes empty.
 */
#include "Ferrolan/USBDiscovery.h"

#include <algorithm>

namespace Ferrolan::USBDiscovery {

namespace {

using Platform::USBNumber;
using Platform::USBText;

std::int64_t numberOr(const Platform::USBEntry& entry, USBNumber property, std::int64_t fallback)
{
    // Each call asks the registry anew. Any number it cannot give becomes the fallback.
    return Platform::USBRegistry::current().number(entry, property).value_or(fallback);
}

QString textOr(const Platform::USBEntry& entry, USBText property)
{
    const std::optional<std::string> text = Platform::USBRegistry::current().text(entry, property);
    // The registry's bytes are read as UTF-8. Absent text gives an empty QString.
    return text ? QString::fromUtf8(text->data(), static_cast<qsizetype>(text->size())) : QString();
}

bool isMTP(std::int64_t interfaceClass, std::int64_t subClass, std::int64_t protocolID, const QString& name)
{
    // This is the same test as Candidate::isMTP, for an entry not made into a candidate. The name
    // test is case-sensitive, so "mtp" alone does not match.
    return (interfaceClass == 6 && subClass == 1 && protocolID == 1)
        || name.contains(QStringLiteral("MTP"), Qt::CaseSensitive);
}

std::vector<Candidate> scan(bool keepingAll)
{
    std::vector<Candidate> candidates;
    for (const Platform::USBEntry& entry : Platform::USBRegistry::current().interfaces()) {
        Candidate candidate;
        candidate.interfaceClass = numberOr(entry, USBNumber::interfaceClass, -1);
        candidate.subClass = numberOr(entry, USBNumber::interfaceSubClass, -1);
        candidate.protocolID = numberOr(entry, USBNumber::interfaceProtocol, -1);
        candidate.name = textOr(entry, USBText::interfaceString);
        // Skipping here spares the device lookups for every interface that will not be returned.
        if (!keepingAll && !candidate.isMTP())
            continue;
        candidate.info = deviceInfo(entry);
        candidate.entry = entry;
        candidate.interfaceNumber = numberOr(entry, USBNumber::interfaceNumber, -1);
        candidate.endpointCount = numberOr(entry, USBNumber::endpointCount, 0);
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

} // namespace

QString Candidate::verdict() const
{
    // The verdict is checked in a fixed order: still-image first, then the name, and only then the
    // skip texts. A 6/1/1 interface named "MTP" gives `match (still-image 6/1/1, name "MTP")`.
    const QString quotedName = QLatin1Char('"') + name + QLatin1Char('"');
    if (isStillImage()) {
        if (isNamedMTP())
            return QStringLiteral("match (still-image 6/1/1, name ") + quotedName + QLatin1Char(')');
        return QStringLiteral("match (still-image 6/1/1)");
    }
    if (isNamedMTP())
        return QStringLiteral("match (name ") + quotedName + QStringLiteral(" contains MTP)");
    // Missing class numbers print as -1, for example "skip (class -1/-1/-1, no string
    // descriptor)".
    const QString triple = QStringLiteral("%1/%2/%3").arg(interfaceClass).arg(subClass).arg(protocolID);
    if (!name.isEmpty())
        return QStringLiteral("skip (class ") + triple + QStringLiteral(", name ") + quotedName + QLatin1Char(')');
    return QStringLiteral("skip (class ") + triple + QStringLiteral(", no string descriptor)");
}

std::vector<Candidate> mtpCandidates()
{
    std::vector<Candidate> found = scan(false);
    // stable_partition keeps registry order within each group, which is the order the header
    // promises.
    std::stable_partition(found.begin(), found.end(), [](const Candidate& c) { return c.isStillImage(); });
    return found;
}

std::vector<Candidate> allInterfaces()
{
    return scan(true);
}

std::vector<USBDeviceInfo> mtpInterfaces()
{
    std::vector<USBDeviceInfo> infos;
    for (const Candidate& candidate : mtpCandidates())
        infos.push_back(candidate.info);
    return infos;
}

bool isMTPInterface(const Platform::USBEntry& entry)
{
    return isMTP(numberOr(entry, USBNumber::interfaceClass, -1), numberOr(entry, USBNumber::interfaceSubClass, -1),
                 numberOr(entry, USBNumber::interfaceProtocol, -1), interfaceName(entry));
}

QString interfaceName(const Platform::USBEntry& entry)
{
    return textOr(entry, USBText::interfaceString);
}

USBDeviceInfo deviceInfo(const Platform::USBEntry& entry)
{
    USBDeviceInfo info;
    info.registryID = entry.registryID;
    // Only the low 32 bits are kept. A missing location gives 0, which is then also the record's
    // id().
    info.locationID = static_cast<std::uint32_t>(numberOr(entry, USBNumber::locationID, 0) & 0xFFFF'FFFF);
    info.vendorID = numberOr(entry, USBNumber::vendorID, 0);
    info.productID = numberOr(entry, USBNumber::productID, 0);
    info.productName = textOr(entry, USBText::productName);
    info.manufacturer = textOr(entry, USBText::manufacturer);
    info.serialNumber = textOr(entry, USBText::serialNumber);
    return info;
}

} // namespace Ferrolan::USBDiscovery
