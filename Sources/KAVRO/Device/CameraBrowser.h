#pragma once

#include "KAVRO/App/Task.h"

#include "Platform/Camera/CameraDevice.h"
#include "Platform/Camera/CameraDeviceBrowser.h"
#include "Platform/Camera/CameraFramework.h"

#include <QUuid>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace KAVRO {

// The photo-import link's one camera browser: it browses the camera framework
// for the life of the process and lets callers wait for the camera at a USB
// location. Main thread only. Only ImageCaptureLink uses it.
class CameraBrowser : public std::enable_shared_from_this<CameraBrowser> {
public:
    // The one instance, for the camera framework installed now. The app
    // installs one framework for its whole life; a test that installs another
    // gets a fresh browser with it.
    static std::shared_ptr<CameraBrowser> shared();

    explicit CameraBrowser(Platform::CameraFramework& framework);

    // The camera at the location; waits up to `wait` seconds for it to appear,
    // then fails with ImageCaptureLink::Failure::notShared.
    Task<std::shared_ptr<Platform::CameraDevice>> camera(std::uint32_t location, double wait);

private:
    struct Waiter {
        std::uint32_t location = 0;
        Completion<std::shared_ptr<Platform::CameraDevice>> found;
    };

    void start();
    void cameraAdded(const std::shared_ptr<Platform::CameraDevice>& camera);
    void cameraRemoved(const std::shared_ptr<Platform::CameraDevice>& camera);
    void waitExpired(const QUuid& id);
    void remember(const std::shared_ptr<Platform::CameraDevice>& camera);

    Platform::CameraFramework* const m_framework;
    bool m_started = false;
    // Every camera seen and not removed, in the order seen.
    std::vector<std::shared_ptr<Platform::CameraDevice>> m_cameras;
    std::map<QUuid, Waiter> m_waiting;
};

} // namespace KAVRO
