/*
 * Lets the MTP library talk to a device through the camera framework's pass-through commands.
 * open() waits for the camera from CameraBrowser, puts a new link into the live set and waits
 * until a session opens or its time limit runs out. session() then wraps the link in a
 * PassThroughSession: each exchange posts its command to the main thread and blocks its own thread
 * on a semaphore until the framework answers or the timeout passes. A link stays in the live set
 * until a failed open, close() or camera removal retires it. Removal also sets a shared flag, so
 * exchanges already waiting and any later ones fail as no device.
 */
#include "KAVRO/Device/ImageCaptureLink.h"

#include "KAVRO/App/MainThread.h"
#include "KAVRO/Device/CameraBrowser.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPContainer.h"
#include "Ferrolan/MTPError.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <semaphore>
#include <stdexcept>

namespace KAVRO {

// Logging category that log() returns; each message below is logged at info level.
Q_LOGGING_CATEGORY(imageCaptureLog, "ImageCapture")

namespace {

using Ferrolan::Bytes;
using Ferrolan::MTPError;
using Platform::CameraDevice;
using Platform::CameraError;

// The longest an exchange waits, whatever it is given: about 115 days.
constexpr double longestTimeout = 1e7;
constexpr std::size_t headerSize = Ferrolan::MTPContainer::headerSize;

// Name for log lines, or "?" when the camera reports none.
QString nameOf(const CameraDevice& camera)
{
    const std::optional<std::string> name = camera.name();
    return name ? QString::fromStdString(*name) : QStringLiteral("?");
}

// Clamps any timeout to seconds in [0, longestTimeout]: NaN, infinities, zero and negatives give
// 0, 3e7 gives 1e7, and 2.5 stays 2.5.
double sanitized(double seconds)
{
    return std::isfinite(seconds) && seconds > 0 ? std::min(seconds, longestTimeout) : 0;
}

// The data phase as a whole data container, whose length field always
// matches, so that the pass-through session never takes leading payload bytes
// that happen to look like a container header for one.
Bytes wholeDataContainer(const Bytes& command, const Bytes& payload)
{
    // The operation code is read little-endian from bytes 6 and 7 and the transaction ID from byte
    // 8, as the MTP container header lays them out; bytes 0x01 and 0x10 give 0x1001. exchange
    // checks the command's size before this is called.
    Ferrolan::ByteWriter writer;
    // The command's operation code and transaction ID, as a device would answer.
    Ferrolan::MTPContainer::writeHeader(writer, Ferrolan::MTPContainer::lengthField(payload.size()),
                                        Ferrolan::rawValue(Ferrolan::MTPContainerType::data),
                                        static_cast<std::uint16_t>(command[6] | command[7] << 8),
                                        Ferrolan::ByteReader(command, 8).u32());
    Bytes container = std::move(writer).data();
    // The length field already counts the payload, so the container is reserved to its full size
    // before the payload is appended.
    container.reserve(headerSize + payload.size());
    container.insert(container.end(), payload.begin(), payload.end());
    return container;
}

// What the framework answered, filled in on whatever thread it answers on.
struct ResultBox {
    // When error is set the framework failed, and exchange ignores data and response.
    struct Result {
        Bytes data;
        Bytes response;
        std::optional<CameraError> error;
    };
    std::mutex mutex;
    std::optional<Result> result;
    // Released once by the framework's callback and acquired with a timeout by the waiting
    // exchange.
    std::counting_semaphore<> answered{0};
};

} // namespace

// Failure

ImageCaptureLink::Failure::Failure(Case c, std::optional<CameraError> underlying)
    : m_case(c)
    , m_underlying(std::move(underlying))
{
    // Built once here, after m_case and m_underlying are set, because description() reads both.
    m_what = description().toStdString();
}

ImageCaptureLink::Failure ImageCaptureLink::Failure::sessionFailed(std::optional<CameraError> error)
{
    return Failure(Case::sessionFailed, std::move(error));
}

ImageCaptureLink::Failure ImageCaptureLink::Failure::notShared()
{
    return Failure(Case::notShared, std::nullopt);
}

QString ImageCaptureLink::Failure::description() const
{
    switch (m_case) {
    case Case::sessionFailed:
        if (m_underlying)
            return tr("ImageCaptureCore could not open a session with the device: %1")
                .arg(QString::fromStdString(FrameworkError(*m_underlying).what()));
        return tr("ImageCaptureCore did not open a session with the device");
    case Case::notShared:
        return tr("The system did not share the device");
    }
    return QString();
}

ImageCaptureLink::FrameworkError::FrameworkError(CameraError error)
    : m_error(std::move(error))
{
    // An empty description falls back to domain and code, so domain "X" with code 5 gives "X error
    // 5".
    m_what = m_error.description.empty() ? m_error.domain + " error " + std::to_string(m_error.code)
                                         : m_error.description;
}

// Link

const QLoggingCategory& ImageCaptureLink::log()
{
    return imageCaptureLog();
}

std::set<std::shared_ptr<ImageCaptureLink>>& ImageCaptureLink::live()
{
    // Created on first use; each entry keeps its link alive until retire() erases it.
    static std::set<std::shared_ptr<ImageCaptureLink>> links;
    return links;
}

std::size_t ImageCaptureLink::liveCount()
{
    return live().size();
}

ImageCaptureLink::ImageCaptureLink(PassKey, std::shared_ptr<CameraDevice> camera, std::uint32_t locationID)
    : m_camera(std::move(camera))
    , m_locationID(locationID)
{
}

bool ImageCaptureLink::RemovedFlag::get() const
{
    std::lock_guard lock(mutex);
    return removed;
}

void ImageCaptureLink::RemovedFlag::set()
{
    std::lock_guard lock(mutex);
    removed = true;
}

Task<std::unique_ptr<Ferrolan::MTPDevice>> ImageCaptureLink::open(std::uint32_t locationID, double wait,
                                                                  double sessionLimit)
{
    const std::shared_ptr<CameraDevice> camera = co_await CameraBrowser::shared()->camera(locationID, wait);

    const auto link = std::make_shared<ImageCaptureLink>(PassKey{}, camera, locationID);
    // Put into the set before the session is requested, so that cameraRemoved can find the link
    // while it is still opening and end the wait early.
    live().insert(link);
    try {
        co_await link->openSession(sessionLimit);
    } catch (...) {
        // A failed open takes the link out of the set before the error reaches the caller.
        link->retire();
        throw;
    }

    qCInfo(log()).noquote() << QStringLiteral("connected through ImageCaptureCore: %1").arg(nameOf(*camera));
    // The session's close function holds the link, so the link outlives the local pointer here.
    co_return std::make_unique<Ferrolan::MTPDevice>(link->session());
}

Task<void> ImageCaptureLink::openSession(double limit)
{
    // Stored before the request, so that the answer always finds it.
    Completion<void> opened;
    // Only weak pointers go to the callbacks, so neither the answer nor the timer keeps the link
    // alive. The answer, the timer and camera removal each take m_opened; the first one settles
    // the completion and the others find it empty.
    m_opened = opened;
    std::weak_ptr<ImageCaptureLink> weak = weak_from_this();
    m_camera->requestOpenSession([weak](std::optional<CameraError> error) {
        if (const auto link = weak.lock())
            link->sessionOpened(error);
    });
    postToMainAfter(sanitized(limit), [weak, limit] {
        if (const auto link = weak.lock())
            link->sessionTimedOut(limit);
    });
    co_await opened;
}

void ImageCaptureLink::sessionOpened(const std::optional<CameraError>& error)
{
    // Already settled by the timer or by removal.
    if (!m_opened)
        return;
    Completion<void> opened = *std::exchange(m_opened, std::nullopt);
    if (!error)
        opened.resolve();
    else if (isNotAuthorized(*error))
        opened.fail(std::make_exception_ptr(Failure::notShared()));
    else
        opened.fail(std::make_exception_ptr(Failure::sessionFailed(error)));
}

void ImageCaptureLink::sessionTimedOut(double limit)
{
    if (!m_opened)
        return;
    Completion<void> opened = *std::exchange(m_opened, std::nullopt);
    // The limit is logged in whole seconds, so 2.7 shows as 2.
    qCInfo(log()).noquote() << QStringLiteral("ImageCaptureCore did not open a session in %1 s")
                                   .arg(static_cast<long long>(sanitized(limit)));
    opened.fail(std::make_exception_ptr(Failure::sessionFailed(std::nullopt)));
}

bool ImageCaptureLink::isNotAuthorized(const CameraError& error)
{
    // Counts as a refusal of access only for the framework's own domain and a code listed in
    // accessRefusedCodes; any other error is treated as a failed session.
    if (error.domain != CameraError::frameworkDomain
        || std::find(std::begin(accessRefusedCodes), std::end(accessRefusedCodes), error.code)
            == std::end(accessRefusedCodes))
        return false;
    qCInfo(log()).noquote() << QStringLiteral("ImageCaptureCore refused access: %1").arg(error.code);
    return true;
}

std::unique_ptr<Ferrolan::PassThroughSession> ImageCaptureLink::session()
{
    // Prefers the library's own listing of the device at this location. Otherwise an identity is
    // filled in from the camera's properties, with registryID 0.
    std::optional<Ferrolan::USBDeviceInfo> identity;
    for (const Ferrolan::USBDeviceInfo& info : Ferrolan::MTPDevice::availableDevices()) {
        if (info.locationID == m_locationID) {
            identity = info;
            break;
        }
    }
    if (!identity) {
        identity.emplace();
        identity->locationID = m_locationID;
        identity->vendorID = m_camera->usbVendorID();
        identity->productID = m_camera->usbProductID();
        identity->productName = QString::fromStdString(m_camera->name().value_or(std::string()));
        identity->serialNumber = QString::fromStdString(m_camera->serialNumber().value_or(std::string()));
        identity->registryID = 0;
    }

    // Captures only the camera and the removed flag, so an exchange needs nothing else from the
    // link.
    auto exchangeFunction = [camera = m_camera, removed = m_removed](Bytes command, std::optional<Bytes> out,
                                                                     double timeout) {
        return exchange(camera, removed, std::move(command), std::move(out), timeout);
    };
    // The session keeps the link alive through its close function, even once retired.
    auto closeFunction = [link = shared_from_this()] { link->close(); };
    return std::make_unique<Ferrolan::PassThroughSession>(*identity, chunkSize, std::move(exchangeFunction),
                                                          std::move(closeFunction));
}

Ferrolan::PassThroughSession::Answer ImageCaptureLink::exchange(const std::shared_ptr<CameraDevice>& camera,
                                                                const std::shared_ptr<RemovedFlag>& removed,
                                                                Bytes command, std::optional<Bytes> out,
                                                                double timeout)
{
    // A removed camera fails at once, before anything is posted or waited for.
    if (removed->get())
        throw MTPError::noDevice();
    // Its request runs on the main thread, which would wait here for itself.
    if (isMainThread())
        throw std::logic_error("A photo-import exchange must not run on the main thread");
    if (command.size() < headerSize)
        throw std::invalid_argument("A photo-import exchange needs a whole command container");

    // Shared with the request, which may be answered long after this call gave up.
    auto box = std::make_shared<ResultBox>();
    postToMain([camera, box, command, out = std::move(out)]() mutable {
        camera->requestSendPassThroughCommand(
            std::move(command), std::move(out), [box](Bytes data, Bytes response, std::optional<CameraError> error) {
                {
                    std::lock_guard lock(box->mutex);
                    box->result = ResultBox::Result{std::move(data), std::move(response), std::move(error)};
                }
                box->answered.release();
            });
    });

    const double limit = sanitized(timeout);
    std::optional<ResultBox::Result> result;
    // Waits up to the limit; with a limit of 0 it only checks whether the answer has already
    // arrived.
    if (box->answered.try_acquire_for(std::chrono::duration<double>(limit))) {
        std::lock_guard lock(box->mutex);
        result = std::move(box->result);
    }

    if (!result) {
        // A timeout that coincides with removal is reported as no device rather than as a USB
        // timeout.
        if (removed->get())
            throw MTPError::noDevice();
        throw MTPError::usb(
            QStringLiteral("ImageCaptureCore did not answer in %1 s").arg(static_cast<long long>(limit)));
    }
    if (result->error) {
        if (isNotAuthorized(*result->error))
            throw Failure::notShared();
        throw MTPError::usb(QStringLiteral("ImageCaptureCore"),
                            std::make_exception_ptr(FrameworkError(*result->error)));
    }
    Ferrolan::PassThroughSession::Answer answer;
    // An empty data phase leaves answer.data unset; otherwise the bytes are wrapped in a container
    // whose length matches.
    if (!result->data.empty())
        answer.data = wholeDataContainer(command, result->data);
    answer.response = std::move(result->response);
    return answer;
}

void ImageCaptureLink::close()
{
    // Never blocks: the back end may be the one closing.
    postToMain([link = shared_from_this()] {
        // A link retired already (closed before, or its camera removed) has no
        // session of its own left: a close request now could end a newer
        // link's session on the same camera.
        if (!link->m_removed->get() && live().contains(link))
            link->m_camera->requestCloseSession([](std::optional<CameraError>) {});
        // Retired whether or not a close was sent, so closing a second time does nothing more.
        link->retire();
    });
}

void ImageCaptureLink::retire()
{
    // Erasing may drop the set's last reference, so self keeps the object alive until the function
    // returns.
    const auto self = shared_from_this();
    live().erase(self);
}

void ImageCaptureLink::cameraRemoved()
{
    m_removed->set();
    retire();
    // A session request the camera can no longer answer ends now instead of at its limit.
    if (m_opened) {
        // Fails an open that is still waiting with no device instead of letting it run to its
        // limit.
        Completion<void> opened = *std::exchange(m_opened, std::nullopt);
        opened.fail(std::make_exception_ptr(MTPError::noDevice()));
    }
}

void ImageCaptureLink::cameraRemoved(const std::shared_ptr<CameraDevice>& camera)
{
    // Collected first because cameraRemoved erases from live(), which would invalidate an
    // iteration over the set itself.
    std::vector<std::shared_ptr<ImageCaptureLink>> links;
    for (const auto& link : live())
        if (link->m_camera == camera)
            links.push_back(link);
    for (const auto& link : links)
        link->cameraRemoved();
}

} // namespace KAVRO
