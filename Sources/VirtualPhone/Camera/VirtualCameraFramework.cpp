/*
 * Offers virtual cameras through a browser that reports them on the main thread's event loop.
 * attach and remove change the browser's attached list at once and post the matching announcement
 * through the Qt application object. Each posted job checks the attached and announced lists again
 * when it runs, so a camera attached and removed before the loop turns is never announced, and one
 * camera is never announced twice without a removal between. Posted jobs hold the browser weakly,
 * so jobs still queued after the framework is destroyed do nothing.
 */
#include "VirtualPhone/Camera/VirtualCameraFramework.h"

#include "VirtualPhone/VirtualMTPDevice.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace Platform {

namespace {

// Compares shared pointers, so a match means the same camera object, not an equal identity.
bool contains(const std::vector<std::shared_ptr<VirtualCamera>>& cameras, const std::shared_ptr<VirtualCamera>& camera)
{
    return std::find(cameras.begin(), cameras.end(), camera) != cameras.end();
}

} // namespace

// Its state is touched on the main thread only; posted work holds it weakly,
// so that a framework destroyed first leaves nothing to run.
class VirtualCameraFramework::Browser final : public CameraDeviceBrowser,
                                              public std::enable_shared_from_this<VirtualCameraFramework::Browser> {
public:
    void setHandlers(CameraHandler added, CameraHandler removed) override
    {
        // Posted jobs read the handlers when they run, so handlers set after start() but before
        // the loop turns still receive the queued announcements.
        m_added = std::move(added);
        m_removed = std::move(removed);
    }

    void start() override
    {
        // A second start() posts nothing.
        if (m_started)
            return;
        m_started = true;
        for (const auto& camera : m_attached)
            postAnnouncement(camera);
    }

    std::vector<std::shared_ptr<CameraDevice>> cameras() const override
    {
        // Only announced cameras are listed: an attached camera appears once its queued
        // announcement has run, and a removed one stays listed until its removal has run.
        return {m_announced.begin(), m_announced.end()};
    }

    void attach(const std::shared_ptr<VirtualCamera>& camera)
    {
        m_attached.push_back(camera);
        if (m_started)
            postAnnouncement(camera);
    }

    void remove(const std::shared_ptr<VirtualCamera>& camera)
    {
        // The camera stops answering at once, even though the browser reports its removal only
        // later.
        camera->markRemoved();
        std::erase(m_attached, camera);
        // Posted even before start() or before any announcement; the check skips a camera that was
        // never announced, so no removal is reported without an earlier addition.
        post([camera](Browser& browser) {
            if (!contains(browser.m_announced, camera))
                return;
            std::erase(browser.m_announced, camera);
            if (browser.m_removed)
                browser.m_removed(camera);
        });
    }

private:
    void postAnnouncement(const std::shared_ptr<VirtualCamera>& camera)
    {
        post([camera](Browser& browser) {
            // For example, attach, remove and attach again before the loop turns queue two
            // announcements; the second finds the camera already announced and stops.
            if (!contains(browser.m_attached, camera) || contains(browser.m_announced, camera))
                return;
            browser.m_announced.push_back(camera);
            if (browser.m_added)
                browser.m_added(camera);
        });
    }

    void post(std::function<void(Browser&)> work)
    {
        QCoreApplication* application = QCoreApplication::instance();
        // With no application object the job is dropped, not run inline.
        if (!application)
            return;
        // A queued call runs on the application's thread at a later loop turn, never inside
        // attach, start or remove.
        QMetaObject::invokeMethod(
            application,
            [weak = weak_from_this(), work = std::move(work)] {
                if (const auto browser = weak.lock())
                    work(*browser);
            },
            Qt::QueuedConnection);
    }

    CameraHandler m_added;
    CameraHandler m_removed;
    bool m_started = false;
    std::vector<std::shared_ptr<VirtualCamera>> m_attached;
    std::vector<std::shared_ptr<VirtualCamera>> m_announced;
};

VirtualCameraFramework::VirtualCameraFramework()
    : m_browser(std::make_shared<Browser>())
{
}

VirtualCameraFramework::~VirtualCameraFramework() = default;

CameraDeviceBrowser& VirtualCameraFramework::deviceBrowser()
{
    return *m_browser;
}

std::shared_ptr<VirtualCamera> VirtualCameraFramework::attach(std::shared_ptr<VirtualMTPDevice> device,
                                                              std::uint32_t locationID, std::optional<std::string> name,
                                                              std::optional<std::string> serialNumber)
{
    auto camera = std::make_shared<VirtualCamera>(
        std::move(device), VirtualCamera::Identity{locationID, std::move(name), std::move(serialNumber)});
    m_browser->attach(camera);
    return camera;
}

void VirtualCameraFramework::remove(const std::shared_ptr<VirtualCamera>& camera)
{
    m_browser->remove(camera);
}

} // namespace Platform
