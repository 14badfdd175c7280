/*
 * Builds the two phases that carry a payload, the holders for blocked and the message for failed,
 * and renders any phase as a short text for logs; the payload-free cases are built in the header.
 */
#include "KAVRO/Device/DevicePhase.h"

#include <QStringList>

namespace KAVRO {

DevicePhase DevicePhase::blocked(std::vector<Ferrolan::USBHolder> holders)
{
    DevicePhase phase(Case::blocked);
    phase.m_holders = std::move(holders);
    return phase;
}

DevicePhase DevicePhase::failed(QString message)
{
    DevicePhase phase(Case::failed);
    phase.m_message = std::move(message);
    return phase;
}

QString DevicePhase::description() const
{
    switch (m_case) {
    case Case::blocked:
        return QStringLiteral("blocked(%1)").arg(Ferrolan::appNames(m_holders).join(QStringLiteral(", ")));
    case Case::failed:
        return QStringLiteral("failed(%1)").arg(m_message);
    case Case::searching:
        return QStringLiteral("searching");
    case Case::blockedByPhotoImport:
        return QStringLiteral("blockedByPhotoImport");
    case Case::loading:
        return QStringLiteral("loading");
    case Case::ready:
        return QStringLiteral("ready");
    }
    // Reached only when m_case holds a value outside the enumerators, which yields an empty text.
    return {};
}

} // namespace KAVRO
