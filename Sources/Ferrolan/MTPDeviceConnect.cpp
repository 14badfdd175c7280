#include "Ferrolan/MTPDevice.h"

#include "Ferrolan/IOKitTransport.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"
#include "Ferrolan/USBDiscovery.h"
#include "Ferrolan/USBTransport.h"

#include <exception>
#include <set>

namespace Ferrolan {

namespace {

std::unique_ptr<MTPTransport> openTransport(const USBDiscovery::Candidate& candidate, bool seize,
                                            MTPDevice::Transport transport)
{
    if (transport == MTPDevice::Transport::ioUSBHost)
        return std::make_unique<USBTransport>(candidate.entry, candidate.info, seize);
    return std::make_unique<IOKitTransport>(candidate.entry, candidate.info, seize);
}

bool passes(const USBDiscovery::Candidate& candidate, const std::optional<QString>& serialNumber,
            std::optional<std::uint32_t> locationID)
{
    return (!serialNumber || candidate.info.serialNumber == *serialNumber)
        && (!locationID || candidate.info.locationID == *locationID);
}

} // namespace

// Registry entries are plain values here, so dropping the candidates is all
// the release they need; what has to be undone on every path is an opened
// transport or session that is not handed out.
std::unique_ptr<MTPDevice> MTPDevice::connect(const std::optional<QString>& serialNumber,
                                              std::optional<std::uint32_t> locationID, bool seize,
                                              Transport transport)
{
    std::vector<USBDiscovery::Candidate> candidates = USBDiscovery::mtpCandidates();
    std::erase_if(candidates, [&](const USBDiscovery::Candidate& candidate) {
        return !passes(candidate, serialNumber, locationID);
    });
    if (candidates.empty())
        throw MTPError::noDevice();

    // An interface that cannot be opened says more than a phone that is
    // locked, and a locked phone more than an empty bus.
    std::exception_ptr firstError;
    std::optional<QString> noStorageName;
    for (const USBDiscovery::Candidate& candidate : candidates) {
        std::unique_ptr<MTPSession> session;
        try {
            session = std::make_unique<MTPSession>(openTransport(candidate, seize, transport));
        } catch (...) {
            if (!firstError)
                firstError = std::current_exception();
            continue;
        }
        try {
            session->open();
        } catch (...) {
            session->close(); // no session is open, so this releases the transport alone
            if (!firstError)
                firstError = std::current_exception();
            continue;
        }

        auto device = std::make_unique<MTPDevice>(std::move(session));
        bool hasStorage = false;
        try {
            hasStorage = !device->storages().empty();
        } catch (...) {
            // A phone that cannot list its storages is treated as a locked one.
        }
        if (hasStorage)
            return device;
        device->disconnect();
        if (!noStorageName)
            noStorageName = candidate.info.displayName();
    }

    if (firstError)
        std::rethrow_exception(firstError);
    if (noStorageName)
        throw MTPError::noStorage(*noStorageName);
    throw MTPError::noDevice();
}

std::vector<USBDeviceInfo> MTPDevice::availableDevices()
{
    std::vector<USBDeviceInfo> devices;
    std::set<std::uint32_t> locations;
    for (const USBDiscovery::Candidate& candidate : USBDiscovery::mtpCandidates()) {
        // A device's later MTP interfaces are the same phone again.
        if (locations.insert(candidate.info.locationID).second)
            devices.push_back(candidate.info);
    }
    return devices;
}

} // namespace Ferrolan
