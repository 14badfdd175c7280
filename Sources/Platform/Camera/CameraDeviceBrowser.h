#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include "Platform/Camera/CameraDevice.h"

#include <functional>
#include <memory>
#include <vector>

namespace Platform {

// Finds the cameras the framework offers. Used on the main thread; the
// handlers are called there too. A camera is the same object for as long as
// it stays attached, so callers compare cameras by identity.
class CameraDeviceBrowser {
public:
    using CameraHandler = std::function<void(const std::shared_ptr<CameraDevice>& camera)>;

    virtual ~CameraDeviceBrowser() = default;

    // Replaces the handlers; set them before start().
    virtual void setHandlers(CameraHandler added, CameraHandler removed) = 0;
    // Browsing, once started, goes on for the life of the browser; each camera
    // found is announced through `added`, those already attached included.
    virtual void start() = 0;
    // The cameras announced so far and still attached, in the order found.
    virtual std::vector<std::shared_ptr<CameraDevice>> cameras() const = 0;
};

} // namespace Platform
