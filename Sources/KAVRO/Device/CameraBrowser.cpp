/*
 * Keeps one browser per camera framework that tracks the cameras its device browser reports, and
 * lets coroutines wait for the camera at a USB location. A lookup first checks known cameras;
 * otherwise it parks a Completion under a fresh UUID and posts a timeout. A matching cameraAdded
 * resolves it or waitExpired fails it; either one removes the entry, so the other finds nothing.
 */
#include "KAVRO/Device/CameraBrowser.h"

#include "KAVRO/App/MainThread.h"
#include "KAVRO/Device/ImageCaptureLink.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

namespace KAVRO {

namespace {

QString nameOf(const Platform::CameraDevice& camera)
{
    const std::optional<std::string> name = camera.name();
    return name ? QString::fromStdString(*name) : QStringLiteral("?");
}

// Eight upper-case hex digits after 0x: 0x1A2B gives "0x00001A2B".
QString hex(std::uint32_t location)
{
    return QStringLiteral("0x") + QString::number(location, 16).toUpper().rightJustified(8, QLatin1Char('0'));
}

// Waits that are not a finite number of seconds of at least 0 end at once.
double sanitized(double seconds)
{
    // Infinity fails isfinite and so ends at once, instead of reaching postToMainAfter and being
    // capped to its longest delay.
    return std::isfinite(seconds) && seconds > 0 ? seconds : 0;
}

} // namespace

std::shared_ptr<CameraBrowser> CameraBrowser::shared()
{
    // Made again when Platform::CameraFramework::current() is not the held framework.
    static std::shared_ptr<CameraBrowser> instance;
    Platform::CameraFramework& framework = Platform::CameraFramework::current();
    if (!instance || instance->m_framework != &framework)
        instance = std::make_shared<CameraBrowser>(framework);
    return instance;
}

CameraBrowser::CameraBrowser(Platform::CameraFramework& framework)
    : m_framework(&framework)
{
}

void CameraBrowser::start()
{
    // Handlers are set and the browser started on the first call only; camera() calls this on
    // every lookup.
    if (m_started)
        return;
    m_started = true;
    Platform::CameraDeviceBrowser& browser = m_framework->deviceBrowser();
    // The handlers hold only a weak reference, so they do nothing once this browser is gone.
    std::weak_ptr<CameraBrowser> weak = weak_from_this();
    browser.setHandlers(
        [weak](const std::shared_ptr<Platform::CameraDevice>& camera) {
            if (const auto self = weak.lock())
                self->cameraAdded(camera);
        },
        [weak](const std::shared_ptr<Platform::CameraDevice>& camera) {
            if (const auto self = weak.lock())
                self->cameraRemoved(camera);
        });
    browser.start();
}

void CameraBrowser::remember(const std::shared_ptr<Platform::CameraDevice>& camera)
{
    if (std::find(m_cameras.begin(), m_cameras.end(), camera) == m_cameras.end())
        m_cameras.push_back(camera);
}

Task<std::shared_ptr<Platform::CameraDevice>> CameraBrowser::camera(std::uint32_t location, double wait)
{
    start();
    // Merges in the cameras the framework lists now, skipping null ones and duplicates.
    for (const auto& camera : m_framework->deviceBrowser().cameras())
        if (camera)
            remember(camera);

    for (const auto& camera : m_cameras)
        if (camera->usbLocationID() == location)
            co_return camera;

    QStringList known;
    for (const auto& camera : m_cameras)
        known << nameOf(*camera) + QLatin1Char('@') + hex(camera->usbLocationID());
    qCInfo(ImageCaptureLink::log()).noquote()
        << QStringLiteral("waiting for a camera at %1; known: %2").arg(hex(location), known.join(QStringLiteral(", ")));

    const QUuid id = QUuid::createUuid();
    Completion<std::shared_ptr<Platform::CameraDevice>> found;
    m_waiting.emplace(id, Waiter{location, found});
    postToMainAfter(sanitized(wait), [weak = weak_from_this(), id] {
        if (const auto self = weak.lock())
            self->waitExpired(id);
    });
    // Resumes through the event loop once cameraAdded resolves or waitExpired fails the
    // completion; a failure is rethrown to the caller.
    co_return co_await found;
}

void CameraBrowser::waitExpired(const QUuid& id)
{
    const auto entry = m_waiting.find(id);
    if (entry == m_waiting.end())
        return;
    // Copied before the erase; the copy shares the completion's state with the awaiting coroutine.
    Completion<std::shared_ptr<Platform::CameraDevice>> found = entry->second.found;
    m_waiting.erase(entry);
    found.fail(std::make_exception_ptr(ImageCaptureLink::Failure::notShared()));
}

void CameraBrowser::cameraAdded(const std::shared_ptr<Platform::CameraDevice>& camera)
{
    if (!camera)
        return;
    qCInfo(ImageCaptureLink::log()).noquote()
        << QStringLiteral("camera added: %1 at %2").arg(nameOf(*camera), hex(camera->usbLocationID()));
    remember(camera);

    // One appearance answers every caller waiting for that location.
    for (auto entry = m_waiting.begin(); entry != m_waiting.end();) {
        if (entry->second.location == camera->usbLocationID()) {
            Completion<std::shared_ptr<Platform::CameraDevice>> found = entry->second.found;
            entry = m_waiting.erase(entry);
            found.resolve(camera);
        } else {
            ++entry;
        }
    }
}

void CameraBrowser::cameraRemoved(const std::shared_ptr<Platform::CameraDevice>& camera)
{
    if (!camera)
        return;
    qCInfo(ImageCaptureLink::log()).noquote() << QStringLiteral("camera removed: %1").arg(nameOf(*camera));
    std::erase(m_cameras, camera);
    ImageCaptureLink::cameraRemoved(camera);
}

} // namespace KAVRO
