#pragma once

#include "Platform/Camera/CameraFramework.h"

namespace Platform {

// Linux has no camera framework that lends a device held by a photo-import
// daemon (nor such a daemon): browsing finds nothing, ever, so a request to
// reach a device this way ends when its wait runs out.
class LinuxCameraFramework final : public CameraFramework {
public:
    LinuxCameraFramework();
    ~LinuxCameraFramework() override;

    CameraDeviceBrowser& deviceBrowser() override;

private:
    class Browser;
    std::unique_ptr<Browser> m_browser;
};

} // namespace Platform
