#pragma once

#include "Ferrolan/USBDeviceInfo.h"
#include "Platform/USB/USBRegistry.h"

#include <QString>

#include <cstdint>
#include <vector>

// Finds the MTP interfaces on the USB bus through the current USB registry:
// still-image class interfaces (6/1/1) and interfaces whose string contains
// "MTP". Opens nothing and logs nothing; a registry that cannot be read gives
// empty lists and missing properties give the defaults below.
namespace Ferrolan::USBDiscovery {

// One USB interface and its device. The entry is a plain value of the
// registry: keeping or dropping a candidate needs no release.
struct Candidate {
    USBDeviceInfo info;
    Platform::USBEntry entry;
    std::int64_t interfaceNumber = -1;
    std::int64_t interfaceClass = -1;
    std::int64_t subClass = -1;
    std::int64_t protocolID = -1;
    QString name; // the interface string, empty when absent
    std::int64_t endpointCount = 0;

    bool isStillImage() const { return interfaceClass == 6 && subClass == 1 && protocolID == 1; }
    bool isNamedMTP() const { return name.contains(QStringLiteral("MTP"), Qt::CaseSensitive); }
    bool isMTP() const { return isStillImage() || isNamedMTP(); }
    // One line on why the interface is taken or skipped.
    QString verdict() const;
};

// The MTP interfaces attached now: every still-image interface, then every
// other one named MTP, each group in registry order.
std::vector<Candidate> mtpCandidates();
// Every USB interface, MTP or not, in registry order.
std::vector<Candidate> allInterfaces();
// The device of each candidate of mtpCandidates(), in order, repeats kept.
std::vector<USBDeviceInfo> mtpInterfaces();

bool isMTPInterface(const Platform::USBEntry& entry);
// The interface string, or the empty text.
QString interfaceName(const Platform::USBEntry& entry);
// The identity of the device of an interface; missing numbers are 0 and
// missing texts empty, the registry ID is the entry's.
USBDeviceInfo deviceInfo(const Platform::USBEntry& entry);

} // namespace Ferrolan::USBDiscovery
