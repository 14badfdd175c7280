#pragma once

#include "Support/VirtualFolder.h"
#include "VirtualPhone/VirtualDeviceConfig.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"

#include <memory>

namespace Support {

// A virtual phone with one storage over a fresh temporary folder.
struct VirtualPhone {
    static constexpr std::uint32_t storageID = Platform::VirtualMTPDevice::internalStorageID;

    explicit VirtualPhone(Platform::VirtualDeviceConfig config = {})
        : device(Platform::VirtualMTPDevice::withInternalStorage(folder.path(), std::move(config)))
    {
    }

    // A new transport to the device, e.g. for a session to own.
    std::unique_ptr<Platform::VirtualPipeTransport> transport() const
    {
        return std::make_unique<Platform::VirtualPipeTransport>(device);
    }

    VirtualFolder folder;
    std::shared_ptr<Platform::VirtualMTPDevice> device;
};

} // namespace Support
