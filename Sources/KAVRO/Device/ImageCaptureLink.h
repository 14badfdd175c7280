#pragma once

#include "KAVRO/App/Task.h"

#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/PassThroughSession.h"
#include "Platform/Camera/CameraDevice.h"
#include "Platform/Camera/CameraError.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QString>

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace KAVRO {

// Reaches a phone that the system's photo-import service holds through the
// camera framework (Platform::CameraFramework): finds the camera at the
// phone's USB location, opens a camera session on it, and hands the MTP
// library a pass-through session whose exchange sends each MTP command as one
// pass-through command of the camera.
//
// One link per open connection. Links live on the main thread, where the
// framework calls back; the exchange runs on the back end's thread and blocks
// it on a semaphore while its request runs on the main thread, so the main
// thread must never wait for the back end without a bound while a link is open.
class ImageCaptureLink : public std::enable_shared_from_this<ImageCaptureLink> {
    Q_DECLARE_TR_FUNCTIONS(ImageCaptureLink)
    struct PassKey {};

public:
    // Why the link could not be opened or used.
    class Failure : public std::exception {
    public:
        enum class Case {
            // The framework did not open the camera session, for a reason
            // other than access: with its error, or without one when it did
            // not answer within the open's time limit.
            sessionFailed,
            // The system did not share the device: no camera at the location
            // within the wait, or access refused.
            notShared,
        };

        static Failure sessionFailed(std::optional<Platform::CameraError> error);
        static Failure notShared();

        Case kind() const { return m_case; }
        const std::optional<Platform::CameraError>& underlying() const { return m_underlying; }
        QString description() const;
        const char* what() const noexcept override { return m_what.c_str(); }

        friend bool operator==(const Failure& a, const Failure& b)
        {
            return a.m_case == b.m_case && a.m_underlying == b.m_underlying;
        }

    private:
        Failure(Case c, std::optional<Platform::CameraError> underlying);

        Case m_case;
        std::optional<Platform::CameraError> m_underlying;
        std::string m_what;
    };

    // A camera framework's error as an exception, so that it can be the
    // underlying error of an MTPError.
    class FrameworkError : public std::exception {
    public:
        explicit FrameworkError(Platform::CameraError error);
        const Platform::CameraError& error() const { return m_error; }
        // The framework's text, else its domain and code.
        const char* what() const noexcept override { return m_what.c_str(); }

    private:
        Platform::CameraError m_error;
        std::string m_what;
    };

    // Object bytes per exchange in piecewise transfers: 8 MiB.
    static constexpr std::uint32_t chunkSize = Ferrolan::PassThroughSession::defaultChunkSize;
    // The framework's codes for a refused access, in its own domain.
    static constexpr std::int64_t accessRefusedCodes[] = {-21343, -21249};
    // How long the open waits for the camera session; the framework promises
    // an answer, but a camera that goes away mid-open may never give one.
    static constexpr double defaultSessionLimit = 30.0;

    // Finds the camera at the location (waiting up to `wait` seconds for it to
    // appear), opens its session (giving up after `sessionLimit` seconds) and
    // returns a device over the link. Runs on the main thread. Throws
    // Failure::notShared, Failure::sessionFailed, or MTPError::noDevice when
    // the camera goes away while its session is being opened.
    static Task<std::unique_ptr<Ferrolan::MTPDevice>> open(std::uint32_t locationID, double wait,
                                                          double sessionLimit = defaultSessionLimit);

    // True, after logging it, when the error is the framework refusing access.
    static bool isNotAuthorized(const Platform::CameraError& error);

    // The "ImageCapture" category of the link's log records.
    static const QLoggingCategory& log();

    // Links whose session is being opened or is open; main thread only.
    static std::size_t liveCount();

    ImageCaptureLink(PassKey, std::shared_ptr<Platform::CameraDevice> camera, std::uint32_t locationID);
    ImageCaptureLink(const ImageCaptureLink&) = delete;
    ImageCaptureLink& operator=(const ImageCaptureLink&) = delete;

private:
    friend class CameraBrowser;

    // Set once the camera has gone; read by the exchange on the back end's thread.
    struct RemovedFlag {
        mutable std::mutex mutex;
        bool removed = false;
        bool get() const;
        void set();
    };

    Task<void> openSession(double limit);
    void sessionOpened(const std::optional<Platform::CameraError>& error);
    void sessionTimedOut(double limit);
    std::unique_ptr<Ferrolan::PassThroughSession> session();
    static Ferrolan::PassThroughSession::Answer exchange(const std::shared_ptr<Platform::CameraDevice>& camera,
                                                        const std::shared_ptr<RemovedFlag>& removed,
                                                        Ferrolan::Bytes command, std::optional<Ferrolan::Bytes> out,
                                                        double timeout);
    void close();
    void retire();
    void cameraRemoved();
    static void cameraRemoved(const std::shared_ptr<Platform::CameraDevice>& camera);

    const std::shared_ptr<Platform::CameraDevice> m_camera;
    const std::uint32_t m_locationID;
    // The pending session open, taken out by whoever settles it.
    std::optional<Completion<void>> m_opened;
    const std::shared_ptr<RemovedFlag> m_removed = std::make_shared<RemovedFlag>();

    static std::set<std::shared_ptr<ImageCaptureLink>>& live();
};

} // namespace KAVRO
