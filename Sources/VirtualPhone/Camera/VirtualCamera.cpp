/*
 * Drives a virtual MTP device as a camera. Each request method counts the call, checks the test
 * switches under m_mutex and queues a job, and one worker thread runs the jobs in order. A job
 * sends the command container on bulk out, then any data phase, and reads back an optional data
 * container and the response through InPipe. A USB or framing failure becomes a CameraError after
 * resynchronize has cancelled the transaction and emptied the pipes. Session completions reach the
 * main thread through postToMain, while command answers are given on the worker thread, now or
 * after being held.
 */
#include "VirtualPhone/Camera/VirtualCamera.h"

#include "Platform/HandoffWitness.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPContainer.h"
#include "Ferrolan/USBCancelRequest.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualUSBError.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace Platform {

namespace {

constexpr std::size_t headerSize = Ferrolan::MTPContainer::headerSize;
// The size of the read buffer and the largest single bulkOut write; 262,144 bytes.
constexpr std::size_t ioSize = 262'144;
using Ferrolan::MTPContainer::unknownLength;
constexpr std::uint16_t dataType = Ferrolan::rawValue(Ferrolan::MTPContainerType::data);
constexpr std::uint16_t commandType = Ferrolan::rawValue(Ferrolan::MTPContainerType::command);
constexpr std::uint16_t openSession = Ferrolan::rawValue(Ferrolan::MTPOperation::openSession);
constexpr std::uint16_t closeSession = Ferrolan::rawValue(Ferrolan::MTPOperation::closeSession);
constexpr std::uint16_t ok = Ferrolan::rawValue(Ferrolan::MTPResponse::ok);
constexpr std::uint16_t sessionAlreadyOpen = Ferrolan::rawValue(Ferrolan::MTPResponse::sessionAlreadyOpen);
// Zero-length reads in a row that end a transaction.
constexpr int emptyReadLimit = 64;

// A container that cannot be framed.
struct FramingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Container fields as this file reads them: offset 0 is the length, 4 the type, 6 the operation or
// response code, 8 the transaction ID.
std::uint32_t u32At(const CameraDevice::Bytes& bytes, std::size_t offset)
{
    return Ferrolan::ByteReader(bytes, static_cast<std::int64_t>(offset)).u32();
}

std::uint16_t u16At(const CameraDevice::Bytes& bytes, std::size_t offset)
{
    return Ferrolan::ByteReader(bytes, static_cast<std::int64_t>(offset)).u16();
}

// The CameraError codes in transferDomain for each VirtualUSBError kind; a framing error also uses
// 4, and a kind outside the switch gives 0.
std::int64_t codeOf(VirtualUSBError::Kind kind)
{
    switch (kind) {
    case VirtualUSBError::Kind::stall:
        return 1;
    case VirtualUSBError::Kind::timeout:
        return 2;
    case VirtualUSBError::Kind::noDevice:
        return 3;
    case VirtualUSBError::Kind::io:
        return 4;
    }
    return 0;
}

// Reads whole containers from the bulk-in pipe; bytes read beyond one
// container are the start of the next.
class InPipe {
public:
    explicit InPipe(VirtualMTPDevice& device) : m_device(device), m_buffer(ioSize) {}

    // Gathers chunks until the header is whole, then frames by its length. With length 20 and a
    // 32-byte chunk, 20 bytes come back and 12 go to m_spill for the next call. `last` keeps the
    // size of the newest chunk for the unknown-length case.
    CameraDevice::Bytes container()
    {
        CameraDevice::Bytes bytes;
        std::size_t last = 0;
        while (bytes.size() < headerSize) {
            last = append(bytes);
        }
        const std::uint32_t length = u32At(bytes, 0);
        if (length == unknownLength) {
            // Without a length the container ends with a short transfer.
            const auto packet = static_cast<std::size_t>(std::max<std::int64_t>(m_device.config().maxPacketSize, 1));
            // A chunk that fills whole packets may continue. With 512-byte packets, a 1024-byte
            // chunk reads on, while a 300-byte or empty chunk ends the container. No spill is kept
            // on this path.
            while (last != 0 && last % packet == 0)
                last = append(bytes, true);
            return bytes;
        }
        // A length below the header size could never be reached by bytes.size(), so it is refused
        // here.
        if (length < headerSize)
            throw FramingError("A container shorter than its header");
        while (bytes.size() < length)
            append(bytes);
        m_spill.assign(bytes.begin() + length, bytes.end());
        bytes.resize(length);
        return bytes;
    }

private:
    // Appends the next chunk and returns its size; zero-length packets count
    // only where one may end a container.
    std::size_t append(CameraDevice::Bytes& bytes, bool emptyEnds = false)
    {
        // Bytes already taken from the device for the previous container are served first, as one
        // chunk of their size.
        if (!m_spill.empty()) {
            const std::size_t size = m_spill.size();
            bytes.insert(bytes.end(), m_spill.begin(), m_spill.end());
            m_spill.clear();
            return size;
        }
        // Empty reads are skipped unless one may end a container. The count runs 0 to 64 before
        // the check throws, so the 65th empty read in a row is a timeout.
        for (int empties = 0;; ++empties) {
            const std::size_t count = m_device.bulkIn(m_buffer);
            if (count > 0 || emptyEnds) {
                bytes.insert(bytes.end(), m_buffer.begin(), m_buffer.begin() + static_cast<std::ptrdiff_t>(count));
                return count;
            }
            if (empties == emptyReadLimit)
                throw VirtualUSBError(VirtualUSBError::Kind::timeout);
        }
    }

    VirtualMTPDevice& m_device;
    CameraDevice::Bytes m_buffer;
    CameraDevice::Bytes m_spill;
};

} // namespace

VirtualCamera::VirtualCamera(std::shared_ptr<VirtualMTPDevice> device, Identity identity)
    : m_device(std::move(device))
    , m_identity(std::move(identity))
    , m_worker([this] { work(); })
{
}

// m_stopping is set under the lock so the worker's wait predicate cannot miss it. Jobs still
// queued are not run, because work returns as soon as it sees the flag.
VirtualCamera::~VirtualCamera()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_worker.join();
}

std::uint32_t VirtualCamera::usbLocationID() const
{
    return m_identity.locationID;
}

std::int64_t VirtualCamera::usbVendorID() const
{
    return m_device->config().info.vendorID;
}

std::int64_t VirtualCamera::usbProductID() const
{
    return m_device->config().info.productID;
}

std::optional<std::string> VirtualCamera::name() const
{
    return m_identity.name;
}

std::optional<std::string> VirtualCamera::serialNumber() const
{
    return m_identity.serialNumber;
}

// The call is counted even when it goes no further. When the camera is removed or session requests
// are ignored, the completion is never called. A refusal is posted without touching the device.
void VirtualCamera::requestOpenSession(SessionCompletion completion)
{
    ++m_openRequests;
    if (m_removed)
        return;
    std::optional<CameraError> refusal;
    {
        std::lock_guard lock(m_mutex);
        if (m_ignoreSessionRequests)
            return;
        refusal = m_refusal;
    }
    if (refusal) {
        postToMain([completion = std::move(completion), refusal] { completion(refusal); });
        return;
    }
    enqueue([this, completion = std::move(completion)] {
        // Session 1.
        const Answer answer =
            transactOrRecover(Ferrolan::MTPContainer::withParameters(commandType, openSession, 0, {1}), std::nullopt);
        std::optional<CameraError> error = answer.error;
        if (!error) {
            // The response code sits at offset 6. A response shorter than a header gives 0, which
            // is not ok, so it counts as a refusal.
            const std::uint16_t code = answer.response.size() >= headerSize ? u16At(answer.response, 6) : 0;
            // A session left open by an earlier user is the framework's to reuse.
            if (code != ok && code != sessionAlreadyOpen)
                error = CameraError{transferDomain, code, "The device refused to open a session"};
        }
        postToMain([completion, error] { completion(error); });
    });
}

void VirtualCamera::requestCloseSession(SessionCompletion completion)
{
    ++m_closeRequests;
    if (m_removed)
        return;
    enqueue([this, completion = std::move(completion)] {
        // transact raises m_ownTransactionID to every command's ID, so the close uses one above
        // the highest ID seen so far.
        const Answer answer =
            transactOrRecover(Ferrolan::MTPContainer::withParameters(commandType, closeSession, ++m_ownTransactionID, {}),
                              std::nullopt);
        postToMain([completion, error = answer.error] { completion(error); });
    });
}

void VirtualCamera::requestSendPassThroughCommand(Bytes command, std::optional<Bytes> outData,
                                                  CommandCompletion completion)
{
    ++m_commands;
    if (m_removed)
        return;
    // The mode and refusal are read when the request is made, so switches changed later affect
    // only later requests.
    Answers mode;
    std::optional<CameraError> refusal;
    {
        std::lock_guard lock(m_mutex);
        mode = m_answers;
        refusal = m_commandRefusal;
    }
    enqueue([this, mode, refusal, command = std::move(command), outData = std::move(outData),
             completion = std::move(completion)]() mutable {
        // A refusal skips the device and becomes the answer's error.
        Answer answer = refusal ? Answer{{}, {}, refusal} : transactOrRecover(command, outData);
        // A removed camera or dropped answers discard the result, and the completion is never
        // called.
        if (m_removed || mode == Answers::dropped)
            return;
        auto give = [this, completion = std::move(completion), answer = std::move(answer)]() mutable {
            ++m_answersGiven;
            completion(std::move(answer.data), std::move(answer.response), std::move(answer.error));
        };
        // A held answer waits in m_held until releaseHeldAnswers queues it or markRemoved clears
        // it.
        if (mode == Answers::held) {
            std::lock_guard lock(m_mutex);
            m_held.push_back(std::move(give));
            return;
        }
        give();
    });
}

void VirtualCamera::refuseSessions(std::optional<CameraError> error)
{
    std::lock_guard lock(m_mutex);
    m_refusal = std::move(error);
}

void VirtualCamera::refuseCommands(std::optional<CameraError> error)
{
    std::lock_guard lock(m_mutex);
    m_commandRefusal = std::move(error);
}

void VirtualCamera::ignoreSessionRequests(bool ignore)
{
    std::lock_guard lock(m_mutex);
    m_ignoreSessionRequests = ignore;
}

void VirtualCamera::setAnswers(Answers answers)
{
    std::lock_guard lock(m_mutex);
    m_answers = answers;
}

// The list is swapped out under the lock and enqueued after it, because enqueue takes m_mutex
// itself. Held answers run on the worker in their held order, after the jobs already queued.
void VirtualCamera::releaseHeldAnswers()
{
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lock(m_mutex);
        held.swap(m_held);
    }
    for (auto& give : held)
        enqueue(std::move(give));
}

std::size_t VirtualCamera::heldAnswers() const
{
    std::lock_guard lock(m_mutex);
    return m_held.size();
}

void VirtualCamera::markRemoved()
{
    m_removed = true;
    std::lock_guard lock(m_mutex);
    m_held.clear();
}

void VirtualCamera::enqueue(std::function<void()> job)
{
    {
        std::lock_guard lock(m_mutex);
        m_jobs.push_back(std::move(job));
    }
    m_wake.notify_one();
}

// Each job runs outside the lock, so requests and switches can still be called while a transaction
// blocks on the device.
void VirtualCamera::work()
{
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
            if (m_stopping)
                return;
            job = std::move(m_jobs.front());
            m_jobs.pop_front();
        }
        job();
    }
}

VirtualCamera::Answer VirtualCamera::transactOrRecover(const Bytes& command, const std::optional<Bytes>& outData)
{
    // The ID is read before transacting so resynchronize can cancel it even when the command fails
    // to frame; a short command gives 0. Errors of other types propagate to the caller.
    const std::uint32_t transactionID = command.size() >= headerSize ? u32At(command, 8) : 0;
    try {
        return transact(command, outData);
    } catch (const VirtualUSBError& error) {
        resynchronize(transactionID);
        return Answer{{}, {}, CameraError{transferDomain, codeOf(error.kind()), error.what()}};
    } catch (const FramingError& error) {
        resynchronize(transactionID);
        return Answer{{}, {}, CameraError{transferDomain, 4, error.what()}};
    }
}

VirtualCamera::Answer VirtualCamera::transact(const Bytes& command, const std::optional<Bytes>& outData)
{
    if (command.size() < headerSize)
        throw FramingError("A command shorter than a container header");
    const std::uint32_t transactionID = u32At(command, 8);
    m_ownTransactionID = std::max(m_ownTransactionID, transactionID);
    m_device->bulkOut(command);

    if (outData) {
        // For data above ioSize - headerSize bytes, the first write carries the header and ioSize
        // - headerSize bytes, and each later write at most ioSize, so no single write exceeds
        // ioSize.
        const std::uint64_t fullLength = headerSize + outData->size();
        Ferrolan::ByteWriter header;
        // The data header repeats the command's operation code and transaction ID.
        Ferrolan::MTPContainer::writeHeader(header, Ferrolan::MTPContainer::lengthField(outData->size()), dataType,
                                            u16At(command, 6), transactionID);
        Bytes first = std::move(header).data();
        const std::size_t firstCount = std::min(outData->size(), ioSize - headerSize);
        first.insert(first.end(), outData->begin(), outData->begin() + static_cast<std::ptrdiff_t>(firstCount));
        m_device->bulkOut(first);
        for (std::size_t sent = firstCount; sent < outData->size();) {
            const std::size_t count = std::min(outData->size() - sent, ioSize);
            m_device->bulkOut(Ferrolan::ByteView(outData->data() + sent, count));
            sent += count;
        }
        const auto packet = static_cast<std::uint64_t>(std::max<std::int64_t>(m_device->config().maxPacketSize, 1));
        // A transfer whose length is a whole number of packets has no short packet to end it. With
        // 512-byte packets, 1024 bytes get a zero-length packet and 1000 bytes do not.
        if (fullLength % packet == 0)
            m_device->bulkOutZeroLengthPacket();
    }

    // One InPipe serves both reads, so bytes read past the data container start the response;
    // anything left after the response is lost with the InPipe.
    InPipe in(*m_device);
    Bytes container = in.container();
    Answer answer;
    // A data container's payload becomes the answer's data and the next container its response.
    // Any other container is taken as the response.
    if (u16At(container, 4) == dataType) {
        answer.data.assign(container.begin() + headerSize, container.end());
        answer.response = in.container();
    } else {
        answer.response = std::move(container);
    }
    return answer;
}

// Every step ignores VirtualUSBError so recovery always runs to the end: the cancel request for
// the transaction, a stall clear on both bulk endpoints, and up to 64 reads of ioSize bytes that
// empty bulk in until a zero-length read or an error, so stale bytes are not read as the next
// answer.
void VirtualCamera::resynchronize(std::uint32_t transactionID)
{
    const std::array<std::uint8_t, 6> cancel = Ferrolan::USBCancelRequest::data(transactionID);
    try {
        m_device->controlRequest(Ferrolan::USBCancelRequest::requestType, Ferrolan::USBCancelRequest::request, 0,
                                 m_device->config().interfaceNumber, cancel);
    } catch (const VirtualUSBError&) {
    }
    for (VirtualEndpoint endpoint : {VirtualEndpoint::bulkIn, VirtualEndpoint::bulkOut}) {
        try {
            m_device->clearStall(endpoint);
        } catch (const VirtualUSBError&) {
        }
    }
    Bytes drain(ioSize);
    for (int attempt = 0; attempt < 64; ++attempt) {
        try {
            if (m_device->bulkIn(drain) == 0)
                break;
        } catch (const VirtualUSBError&) {
            break;
        }
    }
}

// Without a QCoreApplication the work is dropped and its completion never runs. The queued call
// runs on the application object's thread once its event loop takes it.
void VirtualCamera::postToMain(std::function<void()> work)
{
    QCoreApplication* application = QCoreApplication::instance();
    if (!application)
        return;
    // Completions leave the camera's worker thread here.
    const HandoffWitness::Posting posting;
    QMetaObject::invokeMethod(application, HandoffWitness::received(std::move(work)), Qt::QueuedConnection);
}

} // namespace Platform
