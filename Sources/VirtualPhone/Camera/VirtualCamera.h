#pragma once

#include "Platform/Camera/CameraDevice.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace Platform {

class VirtualMTPDevice;

// A virtual MTP device seen through a camera framework. Each pass-through
// command runs against the device's bulk endpoints on the camera's own worker
// thread: the command container goes out, then the data container when there
// is one, and the data and response containers are read back. The worker
// resynchronizes the device after a failed command, as a framework would.
//
// Threads, as the interface asks: session completions arrive on the main
// thread (posted through the Qt event loop); command completions arrive on the
// camera's worker thread, never on the main thread.
//
// Tests can refuse or ignore session requests, hold (delay) or drop answers,
// and count what the camera was asked. A removed camera answers nothing more.
class VirtualCamera final : public CameraDevice {
public:
    struct Identity {
        std::uint32_t locationID = 0;
        std::optional<std::string> name;
        std::optional<std::string> serialNumber;
    };

    // How pass-through commands are answered; a command keeps the way that
    // was set when it was requested. The command itself always reaches the device.
    enum class Answers {
        immediately,
        held,    // kept until releaseHeldAnswers()
        dropped, // never
    };

    // The camera's vendor and product IDs are the device's.
    VirtualCamera(std::shared_ptr<VirtualMTPDevice> device, Identity identity);
    // Stops the worker; answers not yet given are dropped.
    ~VirtualCamera() override;

    VirtualCamera(const VirtualCamera&) = delete;
    VirtualCamera& operator=(const VirtualCamera&) = delete;

    std::uint32_t usbLocationID() const override;
    std::int64_t usbVendorID() const override;
    std::int64_t usbProductID() const override;
    std::optional<std::string> name() const override;
    std::optional<std::string> serialNumber() const override;

    void requestOpenSession(SessionCompletion completion) override;
    void requestCloseSession(SessionCompletion completion) override;
    void requestSendPassThroughCommand(Bytes command, std::optional<Bytes> outData,
                                       CommandCompletion completion) override;

    // Test controls; any thread.
    // Open-session requests fail with this error (none: they open the device's session).
    void refuseSessions(std::optional<CameraError> error);
    // Pass-through commands are answered with this error without reaching the
    // device (none: they run).
    void refuseCommands(std::optional<CameraError> error);
    // Open-session requests are never answered.
    void ignoreSessionRequests(bool ignore);
    void setAnswers(Answers answers);
    // Gives the held answers now, in order, on the worker thread.
    void releaseHeldAnswers();
    std::size_t heldAnswers() const;

    // Set by the framework when the camera goes away.
    void markRemoved();
    bool isRemoved() const { return m_removed; }

    int openSessionRequests() const { return m_openRequests; }
    int closeSessionRequests() const { return m_closeRequests; }
    int commandsReceived() const { return m_commands; }
    // Pass-through commands carried out and answers given (delivered, not held or dropped).
    int answersGiven() const { return m_answersGiven; }
    const std::shared_ptr<VirtualMTPDevice>& device() const { return m_device; }

    // The domain of the errors of the virtual camera's own transfers; the
    // code is 1 for a stall, 2 for a timeout, 3 for a missing device and 4
    // for a container that cannot be framed.
    static constexpr const char* transferDomain = "VirtualCamera";

private:
    struct Answer {
        Bytes data;
        Bytes response;
        std::optional<CameraError> error;
    };

    void enqueue(std::function<void()> job);
    void work();
    // One transaction on the device's pipes.
    Answer transact(const Bytes& command, const std::optional<Bytes>& outData);
    Answer transactOrRecover(const Bytes& command, const std::optional<Bytes>& outData);
    void resynchronize(std::uint32_t transactionID);
    static void postToMain(std::function<void()> work);

    const std::shared_ptr<VirtualMTPDevice> m_device;
    const Identity m_identity;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::function<void()>> m_held;
    bool m_stopping = false;
    std::optional<CameraError> m_refusal;
    std::optional<CameraError> m_commandRefusal;
    bool m_ignoreSessionRequests = false;
    Answers m_answers = Answers::immediately;

    std::atomic<bool> m_removed{false};
    std::atomic<int> m_openRequests{0};
    std::atomic<int> m_closeRequests{0};
    std::atomic<int> m_commands{0};
    std::atomic<int> m_answersGiven{0};
    std::uint32_t m_ownTransactionID = 0; // worker only

    std::thread m_worker;
};

} // namespace Platform
