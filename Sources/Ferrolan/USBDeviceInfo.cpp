/*
 * Gives a device record a display name and a std::hash over every field. Because the hash covers
 * the same fields as the defaulted ==, equal records hash alike.
 */
#include "Ferrolan/USBDeviceInfo.h"

#include "Ferrolan/Text.h"

#include <QHash>

namespace Ferrolan {

QString USBDeviceInfo::displayName() const
{
    // A blank product name, or one of only spaces and tabs, falls back to the IDs in upper-case
    // hex padded to four digits: vendor 0x4E8 and product 0x6860 give "USB 04E8:6860".
    const QString trimmed = trimmingSpacesAndTabs(productName);
    if (!trimmed.isEmpty())
        return trimmed;
    return QString::asprintf("USB %04llX:%04llX", static_cast<unsigned long long>(vendorID),
                             static_cast<unsigned long long>(productID));
}

} // namespace Ferrolan

std::size_t std::hash<Ferrolan::USBDeviceInfo>::operator()(const Ferrolan::USBDeviceInfo& info) const noexcept
{
    return qHashMulti(0, info.locationID, info.vendorID, info.productID, info.productName, info.manufacturer,
                      info.serialNumber, info.registryID);
}
