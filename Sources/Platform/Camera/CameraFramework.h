#pragma once

// Pure interface: names no Qt, Ferrolan or Linux type and has no out-of-line code.

#include "Platform/Camera/CameraDeviceBrowser.h"

#include <atomic>
#include <memory>
#include <vector>

namespace Platform {

// The system's camera framework, which can lend the app a device that its
// photo-import service holds: it browses for cameras and sends MTP commands to
// them on the app's behalf.
//
// Threads: the browser, its handlers, session requests and their completions
// live on the main thread; only the answers to pass-through commands may
// arrive on another thread.
class CameraFramework {
public:
    virtual ~CameraFramework() = default;

    // The framework's one browser; it lives as long as the framework.
    virtual CameraDeviceBrowser& deviceBrowser() = 0;

    // The framework the process uses, installed by the app or a test; until
    // then one that never finds a camera. Returns the one it replaces; null
    // restores the empty one. The caller keeps ownership and must outlive its use.
    static CameraFramework& current();
    static CameraFramework* setCurrent(CameraFramework* framework);

private:
    class Empty;
    static Empty& empty();
    static inline std::atomic<CameraFramework*> s_current{nullptr};
};

class CameraFramework::Empty final : public CameraFramework {
public:
    CameraDeviceBrowser& deviceBrowser() override { return m_browser; }

private:
    class Browser final : public CameraDeviceBrowser {
    public:
        void setHandlers(CameraHandler, CameraHandler) override {}
        void start() override {}
        std::vector<std::shared_ptr<CameraDevice>> cameras() const override { return {}; }
    };
    Browser m_browser;
};

inline CameraFramework::Empty& CameraFramework::empty()
{
    static Empty framework;
    return framework;
}

inline CameraFramework& CameraFramework::current()
{
    CameraFramework* framework = s_current.load(std::memory_order_acquire);
    return framework ? *framework : empty();
}

inline CameraFramework* CameraFramework::setCurrent(CameraFramework* framework)
{
    return s_current.exchange(framework, std::memory_order_acq_rel);
}

} // namespace Platform
