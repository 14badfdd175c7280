#pragma once

#include "Platform/Camera/CameraFramework.h"
#include "VirtualPhone/Camera/VirtualCamera.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace Platform {

class VirtualMTPDevice;

// A camera framework for tests and demos that offers virtual MTP devices as
// cameras. Used on the main thread, like the framework it stands for; the
// browser's announcements are posted to the main thread's event loop, never
// made inline. See VirtualCamera for the threads its answers arrive on.
class VirtualCameraFramework final : public CameraFramework {
public:
    VirtualCameraFramework();
    ~VirtualCameraFramework() override;

    VirtualCameraFramework(const VirtualCameraFramework&) = delete;
    VirtualCameraFramework& operator=(const VirtualCameraFramework&) = delete;

    CameraDeviceBrowser& deviceBrowser() override;

    // Offers the device as a camera at a USB location. A browser that has
    // started announces it; one that starts later announces it then.
    std::shared_ptr<VirtualCamera> attach(std::shared_ptr<VirtualMTPDevice> device, std::uint32_t locationID,
                                          std::optional<std::string> name = std::string("Virtual Phone"),
                                          std::optional<std::string> serialNumber = std::nullopt);
    // The camera goes away: it answers nothing more, its held answers are
    // dropped, and the browser announces its removal.
    void remove(const std::shared_ptr<VirtualCamera>& camera);

private:
    class Browser;
    std::shared_ptr<Browser> m_browser;
};

} // namespace Platform
