/*
 * Gives the Linux framework a browser that ignores handlers, starts nothing and reports no
 * cameras, so no camera is ever announced.
 */
#include "Platform/Camera/LinuxCameraFramework.h"

namespace Platform {

class LinuxCameraFramework::Browser final : public CameraDeviceBrowser {
public:
    void setHandlers(CameraHandler, CameraHandler) override {}
    void start() override {}
    std::vector<std::shared_ptr<CameraDevice>> cameras() const override { return {}; }
};

// Made once, so deviceBrowser() returns the same browser for the framework's whole life.
LinuxCameraFramework::LinuxCameraFramework()
    : m_browser(std::make_unique<Browser>())
{
}

LinuxCameraFramework::~LinuxCameraFramework() = default;

CameraDeviceBrowser& LinuxCameraFramework::deviceBrowser()
{
    return *m_browser;
}

} // namespace Platform
