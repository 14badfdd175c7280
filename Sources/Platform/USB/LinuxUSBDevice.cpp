/*
 * Opens one interface of a USB device, found by the bus, address and interface numbers from the
 * registry, and moves data through libusb on the calling thread. `open` finds the device in a
 * libusb context shared by every open device, claims the interface (detaching the kernel driver
 * when asked to seize), and builds an object that keeps that context alive. Bulk transfers larger
 * than one piece go through `transferInPieces`, which keeps up to `piecesInFlight` pieces
 * submitted at once on transfers reused across calls. `start`, `finish` and `cancel` keep a queue
 * of submitted transfers, taking and returning transfers from a spare list. Every wait pumps
 * libusb events until a transfer's done flag is set, and `close` waits out started transfers
 * before it frees them, releases the interface and drops the context.
 */
#include "Platform/USB/LinuxUSBDevice.h"

#include <algorithm>
#include <climits>
#include <deque>
#include <mutex>
#include <optional>

namespace Platform {

namespace {

// One libusb context for the process while any device is open through it.
std::pair<std::shared_ptr<libusb_context>, int> sharedContext()
{
    // The weak pointer lets the last closing device's `libusb_exit` free the context, and the next
    // open makes a new one; the mutex keeps two opens from each making their own.
    static std::mutex mutex;
    static std::weak_ptr<libusb_context> shared;
    std::lock_guard lock(mutex);
    if (std::shared_ptr<libusb_context> context = shared.lock())
        return {context, LIBUSB_SUCCESS};
    libusb_context* raw = nullptr;
    // On failure the error is returned with no context and nothing is kept, so the next open tries
    // again.
    const int result = libusb_init(&raw);
    if (result != LIBUSB_SUCCESS)
        return {nullptr, result};
    std::shared_ptr<libusb_context> context(raw, [](libusb_context* c) { libusb_exit(c); });
    shared = context;
    return {context, LIBUSB_SUCCESS};
}

// The device at that bus and address, referenced; null when it is not attached.
libusb_device* findDevice(libusb_context* context, std::int64_t bus, std::int64_t address)
{
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    // A negative count is a libusb error, reported as the device not being attached.
    if (count < 0)
        return nullptr;
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count && !found; ++i) {
        // libusb gives bus and address as bytes, so a registry number outside 0 to 255 never
        // matches. The match is referenced before the list is freed, because freeing it drops the
        // list's own reference to every device.
        if (libusb_get_bus_number(list[i]) == bus && libusb_get_device_address(list[i]) == address)
            found = libusb_ref_device(list[i]);
    }
    libusb_free_device_list(list, 1);
    return found;
}

struct Description {
    USBInterfaceDescriptor interface;
    std::vector<USBEndpointDescriptor> endpoints;
};

// Describes alternate setting 0 of that interface in the active configuration; nullopt when the
// configuration cannot be read or lacks the interface.
std::optional<Description> describeInterface(libusb_device* device, std::uint8_t number)
{
    libusb_config_descriptor* configuration = nullptr;
    if (libusb_get_active_config_descriptor(device, &configuration) != LIBUSB_SUCCESS || !configuration)
        return std::nullopt;
    std::optional<Description> description;
    if (const libusb_interface_descriptor* found = LinuxUSBDevice::findInterface(*configuration, number))
        description = Description{LinuxUSBDevice::describe(*found), LinuxUSBDevice::endpoints(*found)};
    // Freed only after `describe` and `endpoints` have copied what they need out of it.
    libusb_free_config_descriptor(configuration);
    return description;
}

} // namespace

LinuxUSBDevice::Opened LinuxUSBDevice::open(const USBRegistry& registry, const USBEntry& entry, bool seize)
{
    const std::optional<std::int64_t> bus = registry.number(entry, USBNumber::busNumber);
    const std::optional<std::int64_t> address = registry.number(entry, USBNumber::deviceNumber);
    const std::optional<std::int64_t> number = registry.number(entry, USBNumber::interfaceNumber);
    // A missing number, or an interface number that cannot fit a USB byte, reads as no device
    // before any libusb work.
    if (!bus || !address || !number || *number < 0 || *number > 255)
        return {nullptr, status(LIBUSB_ERROR_NO_DEVICE)};

    // The context stays in this local until it is handed to the new object, so on any failure
    // below it is released, and it is exited if no other device holds it.
    auto [context, initResult] = sharedContext();
    if (!context)
        return {nullptr, status(initResult)};
    libusb_device* device = findDevice(context.get(), *bus, *address);
    if (!device)
        return {nullptr, status(LIBUSB_ERROR_NO_DEVICE)};

    const std::optional<Description> description = describeInterface(device, static_cast<std::uint8_t>(*number));
    libusb_device_handle* handle = nullptr;
    // When the active configuration lacks the interface the device is not opened, and the result
    // is not found.
    const int openResult = description ? libusb_open(device, &handle) : LIBUSB_ERROR_NOT_FOUND;
    // `libusb_open` takes its own reference to the device, so the one from `findDevice` is dropped
    // here whether or not the open succeeded.
    libusb_unref_device(device);
    if (openResult != LIBUSB_SUCCESS)
        return {nullptr, status(openResult)};

    const int interfaceNumber = static_cast<int>(*number);
    bool detached = false;
    // Only a result of 1 means a driver is bound; 0 or an error goes on to the claim without
    // detaching.
    if (seize && libusb_kernel_driver_active(handle, interfaceNumber) == 1) {
        const int result = libusb_detach_kernel_driver(handle, interfaceNumber);
        if (result != LIBUSB_SUCCESS) {
            libusb_close(handle);
            return {nullptr, status(result)};
        }
        detached = true;
    }
    const int claimResult = libusb_claim_interface(handle, interfaceNumber);
    if (claimResult != LIBUSB_SUCCESS) {
        // A driver this call detached is reattached before closing, so a failed open leaves the
        // interface bound as it found it.
        if (detached)
            libusb_attach_kernel_driver(handle, interfaceNumber);
        libusb_close(handle);
        return {nullptr, status(claimResult)};
    }

    std::shared_ptr<LinuxUSBDevice> opened(
        new LinuxUSBDevice(std::move(context), handle, description->interface, description->endpoints));
    // Tells `close` to reattach the kernel driver.
    opened->m_detachedKernelDriver = detached;
    return {std::move(opened), USBStatus::success()};
}

LinuxUSBDevice::LinuxUSBDevice(std::shared_ptr<libusb_context> context, libusb_device_handle* handle,
                               USBInterfaceDescriptor interface, std::vector<USBEndpointDescriptor> endpoints)
    : m_context(std::move(context))
    , m_handle(handle)
    , m_interface(interface)
    , m_endpoints(std::move(endpoints))
{
}

LinuxUSBDevice::~LinuxUSBDevice()
{
    close();
}

USBTransferResult LinuxUSBDevice::transfer(const USBEndpointDescriptor& endpoint, std::span<std::uint8_t> data,
                                           std::uint32_t timeoutMilliseconds)
{
    // After `close` the handle is null and every call reports no device.
    if (!m_handle)
        return {closedStatus(), 0};
    // libusb counts in int; a longer transfer moves its first INT_MAX bytes and says so.
    const int length = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    // A zero-length span may have no buffer, so libusb is given this one byte's address instead.
    std::uint8_t none = 0;
    unsigned char* bytes = data.empty() ? &none : data.data();
    int transferred = 0;
    int result = LIBUSB_ERROR_NOT_SUPPORTED;
    switch (endpoint.transferType()) {
    case USBTransferType::bulk:
        // A transfer over `INT_MAX` bytes is not split; it falls through to one transfer of its
        // first `INT_MAX` bytes.
        if (data.size() > pieceSize && data.size() <= static_cast<std::size_t>(INT_MAX))
            return transferInPieces(endpoint.address, data, libusbTimeout(timeoutMilliseconds));
        result = libusb_bulk_transfer(m_handle, endpoint.address, bytes, length, &transferred,
                                      libusbTimeout(timeoutMilliseconds));
        break;
    case USBTransferType::interrupt:
        result = libusb_interrupt_transfer(m_handle, endpoint.address, bytes, length, &transferred,
                                           libusbTimeout(timeoutMilliseconds));
        break;
    // Neither is served here: the result stays not supported, reported with zero bytes moved.
    case USBTransferType::control:
    case USBTransferType::isochronous:
        break;
    }
    // A failed transfer can still have moved bytes (a timeout after part of the data), and that
    // count is returned with the failure.
    return {status(result), static_cast<std::size_t>(std::max(transferred, 0))};
}

namespace {

// Serves both pieces and started transfers: `user_data` points at the int that the waiting loop
// hands to libusb as its completed flag.
void LIBUSB_CALL pieceDone(libusb_transfer* transfer)
{
    *static_cast<int*>(transfer->user_data) = 1;
}

} // namespace

USBTransferResult LinuxUSBDevice::transferInPieces(std::uint8_t address, std::span<std::uint8_t> data,
                                                   unsigned int timeout)
{
    // Rounded up: with pieces of 4 bytes, 10 bytes give (10 + 3) / 4 = 3 pieces of 4, 4 and 2
    // bytes.
    const std::size_t count = (data.size() + pieceSize - 1) / pieceSize;
    // Allocated once per device and reused by later calls; on a failed allocation the ones made
    // stay for the next call and nothing has been submitted.
    while (m_pieceTransfers.size() < piecesInFlight) {
        libusb_transfer* made = libusb_alloc_transfer(0);
        if (!made)
            return {status(LIBUSB_ERROR_NO_MEM), 0};
        m_pieceTransfers.push_back(made);
    }

    struct Slot {
        libusb_transfer* transfer = nullptr;
        int done = 0;
    };
    // libusb holds the address of each slot's `done`, so the vector is never resized after this.
    std::vector<Slot> slots(piecesInFlight);
    for (std::size_t i = 0; i < piecesInFlight; ++i)
        slots[i].transfer = m_pieceTransfers[i];
    std::vector<PieceOutcome> outcomes;
    outcomes.reserve(count);
    // Slots in submission order, which is the order of their pieces in `data`, so outcomes are
    // gathered in data order.
    std::deque<Slot*> flying;
    std::size_t next = 0;
    bool stopped = false;
    std::optional<PieceOutcome> refused;

    // `next` advances even when the submission is refused, so the refused piece is never offered
    // again.
    const auto submit = [&](Slot& slot) {
        const std::size_t offset = next * pieceSize;
        const std::size_t length = std::min(pieceSize, data.size() - offset);
        ++next;
        slot.done = 0;
        libusb_fill_bulk_transfer(slot.transfer, m_handle, address, data.data() + offset, static_cast<int>(length),
                                  pieceDone, &slot.done, timeout);
        const int result = libusb_submit_transfer(slot.transfer);
        if (result != LIBUSB_SUCCESS) {
            // It comes after the pieces still in flight.
            refused = PieceOutcome{result, length, 0};
            stopped = true;
            return;
        }
        flying.push_back(&slot);
    };
    // Until the slot's transfer is back. The transfers carry their own
    // timeouts, so this ends; leaving earlier would leave libusb writing into
    // or reading from `data` after the call.
    const auto await = [&](Slot& slot) {
        while (!slot.done) {
            timeval wait{0, 100'000};
            libusb_handle_events_timeout_completed(m_context.get(), &wait, &slot.done);
        }
    };

    // Fills at most every slot, fewer when the data has fewer pieces or a submission is refused.
    for (Slot& slot : slots) {
        if (next == count || stopped)
            break;
        submit(slot);
    }
    // Waits oldest first; a slot is handed the next piece only while every piece so far moved all
    // it was asked.
    while (!flying.empty()) {
        Slot& oldest = *flying.front();
        flying.pop_front();
        await(oldest);
        const libusb_transfer& done = *oldest.transfer;
        const PieceOutcome outcome{resultOf(done.status), static_cast<std::size_t>(done.length),
                                   static_cast<std::size_t>(std::max(done.actual_length, 0))};
        // After the piece that ended it, a piece counts only by whether it moved anything.
        outcomes.push_back(outcome);
        // A short piece ends the transfer as a short packet ends a bulk transfer: later pieces are
        // cancelled, yet each is still awaited, since libusb uses its part of `data` until it
        // returns.
        if (outcome.result != LIBUSB_SUCCESS || outcome.moved < outcome.asked) {
            if (!stopped) {
                stopped = true;
                for (Slot* later : flying)
                    libusb_cancel_transfer(later->transfer);
            }
            continue;
        }
        if (!stopped && next < count)
            submit(oldest);
    }
    if (refused)
        outcomes.push_back(*refused);
    return combine(outcomes);
}

// Submits one bulk transfer and returns without waiting; libusb uses `data` until `finish` or
// `cancel` gives the transfer back, so it must outlive that.
USBStatus LinuxUSBDevice::start(const USBEndpointDescriptor& endpoint, std::span<std::uint8_t> data,
                                std::uint32_t timeoutMilliseconds)
{
    if (!m_handle)
        return closedStatus();
    // Nothing here is split into pieces, so a buffer must fit libusb's int length.
    if (endpoint.transferType() != USBTransferType::bulk || data.size() > static_cast<std::size_t>(INT_MAX))
        return status(LIBUSB_ERROR_INVALID_PARAM);
    libusb_transfer* transfer = nullptr;
    if (!m_spareTransfers.empty()) {
        transfer = m_spareTransfers.back();
        m_spareTransfers.pop_back();
    } else {
        transfer = libusb_alloc_transfer(0);
        if (!transfer)
            return status(LIBUSB_ERROR_NO_MEM);
    }
    // Each `Started` sits behind its own pointer, so the `done` address given to libusb stays put
    // while the queue changes.
    auto started = std::make_unique<Started>();
    started->transfer = transfer;
    started->address = endpoint.address;
    // Static because the transfer outlives this call.
    static std::uint8_t none = 0;
    libusb_fill_bulk_transfer(transfer, m_handle, endpoint.address, data.empty() ? &none : data.data(),
                              static_cast<int>(data.size()), pieceDone, &started->done,
                              libusbTimeout(timeoutMilliseconds));
    const int result = libusb_submit_transfer(transfer);
    if (result != LIBUSB_SUCCESS) {
        // A refused transfer goes back to the spares, and its `Started` is freed without ever
        // being queued.
        m_spareTransfers.push_back(transfer);
        return status(result);
    }
    m_started.push_back(std::move(started));
    return USBStatus::success();
}

// Waits for the oldest transfer started on that endpoint, so transfers on one address finish in
// the order they started; not found when none is pending.
USBTransferResult LinuxUSBDevice::finish(std::uint8_t address)
{
    const auto oldest = std::find_if(m_started.begin(), m_started.end(),
                                     [address](const auto& started) { return started->address == address; });
    if (oldest == m_started.end())
        return {status(LIBUSB_ERROR_NOT_FOUND), 0};
    return awaitStarted(oldest);
}

std::vector<USBTransferResult> LinuxUSBDevice::cancel(std::uint8_t address)
{
    std::vector<USBTransferResult> outcomes;
    // Every pending transfer on the address is asked to cancel before any is awaited, so they all
    // end together; the ones already done are awaited without a cancel.
    for (const auto& started : m_started) {
        if (started->address == address && !started->done)
            libusb_cancel_transfer(started->transfer);
    }
    // One result per transfer, in the order they were started.
    for (;;) {
        const auto oldest = std::find_if(m_started.begin(), m_started.end(),
                                         [address](const auto& started) { return started->address == address; });
        if (oldest == m_started.end())
            break;
        USBTransferResult outcome = awaitStarted(oldest);
        outcomes.push_back(outcome);
    }
    return outcomes;
}

USBTransferResult LinuxUSBDevice::awaitStarted(std::deque<std::unique_ptr<Started>>::iterator started)
{
    // The transfer carries its own timeout, so this ends; leaving earlier
    // would leave libusb writing into or reading from the caller's data.
    while (!(*started)->done) {
        timeval wait{0, 100'000};
        libusb_handle_events_timeout_completed(m_context.get(), &wait, &(*started)->done);
    }
    libusb_transfer* transfer = (*started)->transfer;
    // A cancelled transfer keeps what it moved before the cancel.
    const int result = transfer->status == LIBUSB_TRANSFER_CANCELLED ? LIBUSB_SUCCESS : resultOf(transfer->status);
    const USBTransferResult outcome{status(result), static_cast<std::size_t>(std::max(transfer->actual_length, 0))};
    // The transfer goes back to the spares for `start`, while erasing frees its `Started` and the
    // flag libusb no longer touches.
    m_spareTransfers.push_back(transfer);
    m_started.erase(started);
    return outcome;
}

// Turns a transfer's status into the libusb error code the synchronous calls give, so `status`
// reads both alike; a cancelled or failed transfer maps to an I/O error.
int LinuxUSBDevice::resultOf(int transferStatus)
{
    switch (transferStatus) {
    case LIBUSB_TRANSFER_COMPLETED:
        return LIBUSB_SUCCESS;
    case LIBUSB_TRANSFER_TIMED_OUT:
        return LIBUSB_ERROR_TIMEOUT;
    case LIBUSB_TRANSFER_STALL:
        return LIBUSB_ERROR_PIPE;
    case LIBUSB_TRANSFER_NO_DEVICE:
        return LIBUSB_ERROR_NO_DEVICE;
    case LIBUSB_TRANSFER_OVERFLOW:
        return LIBUSB_ERROR_OVERFLOW;
    default:
        return LIBUSB_ERROR_IO;
    }
}

// Counts bytes up to and including the piece that ended the transfer. With pieces of 4 asked: 4/4
// success, 2/4 success, 0/4 cancelled gives 6 bytes and success; had the third moved 1 byte, 6
// bytes and an I/O error, since data landed past a gap.
USBTransferResult LinuxUSBDevice::combine(std::span<const PieceOutcome> pieces)
{
    std::size_t moved = 0;
    int result = LIBUSB_SUCCESS;
    std::size_t piece = 0;
    for (; piece < pieces.size(); ++piece) {
        moved += pieces[piece].moved;
        if (pieces[piece].result != LIBUSB_SUCCESS || pieces[piece].moved < pieces[piece].asked) {
            result = pieces[piece].result;
            break;
        }
    }
    // Starts after the ending piece; when none ended it, `piece` passes the end and nothing runs.
    for (++piece; piece < pieces.size(); ++piece) {
        // Only a success is replaced, so the ending piece's own error is kept.
        if (pieces[piece].moved > 0 && result == LIBUSB_SUCCESS)
            result = LIBUSB_ERROR_IO;
    }
    return {status(result), moved};
}

USBTransferResult LinuxUSBDevice::control(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                                          std::uint32_t timeoutMilliseconds)
{
    if (!m_handle)
        return {closedStatus(), 0};
    // A control request's length field holds 16 bits, so larger buffers are refused.
    if (data.size() > 0xFFFF)
        return {status(LIBUSB_ERROR_INVALID_PARAM), 0};
    const int result = libusb_control_transfer(m_handle, request.requestType, request.request, request.value,
                                               request.index, data.data(), static_cast<std::uint16_t>(data.size()),
                                               libusbTimeout(timeoutMilliseconds));
    // A non-negative result is the number of bytes moved.
    if (result < 0)
        return {status(result), 0};
    return {USBStatus::success(), static_cast<std::size_t>(result)};
}

USBStatus LinuxUSBDevice::clearHalt(std::uint8_t address)
{
    if (!m_handle)
        return closedStatus();
    return status(libusb_clear_halt(m_handle, address));
}

void LinuxUSBDevice::close()
{
    if (!m_handle)
        return;
    // A transfer names its device handle (libusb's log reads it when the
    // transfer is freed), so the transfers go first; none is in flight here.
    for (const auto& started : m_started) {
        if (!started->done)
            libusb_cancel_transfer(started->transfer);
    }
    // Awaiting a transfer puts it on the spare list, so every started transfer is freed with the
    // spares below.
    while (!m_started.empty())
        awaitStarted(m_started.begin());
    for (libusb_transfer* transfer : m_pieceTransfers)
        libusb_free_transfer(transfer);
    m_pieceTransfers.clear();
    for (libusb_transfer* transfer : m_spareTransfers)
        libusb_free_transfer(transfer);
    m_spareTransfers.clear();
    // Released before the driver is reattached, because a kernel driver cannot be attached to an
    // interface that is still claimed.
    libusb_release_interface(m_handle, m_interface.interfaceNumber);
    if (m_detachedKernelDriver)
        libusb_attach_kernel_driver(m_handle, m_interface.interfaceNumber);
    libusb_close(m_handle);
    // A null handle makes every later call, and the destructor's `close`, do nothing with libusb.
    m_handle = nullptr;
    // Frees the libusb context when no other open device holds it.
    m_context.reset();
}

unsigned int LinuxUSBDevice::libusbTimeout(std::uint32_t milliseconds)
{
    // libusb reads a timeout of 0 as waiting forever; raising it to 1 ms keeps every transfer
    // bounded, which the wait loops rely on to end.
    return std::max<std::uint32_t>(milliseconds, 1);
}

USBStatus LinuxUSBDevice::status(int libusbResult)
{
    // Non-negative results, such as a control transfer's byte count, are all success.
    if (libusbResult >= 0)
        return USBStatus::success();
    USBStatus::Kind kind = USBStatus::Kind::other;
    switch (libusbResult) {
    case LIBUSB_ERROR_BUSY:
        kind = USBStatus::Kind::busy;
        break;
    case LIBUSB_ERROR_ACCESS:
        kind = USBStatus::Kind::accessDenied;
        break;
    case LIBUSB_ERROR_NOT_FOUND:
        kind = USBStatus::Kind::notFound;
        break;
    case LIBUSB_ERROR_NO_DEVICE:
        kind = USBStatus::Kind::noDevice;
        break;
    case LIBUSB_ERROR_TIMEOUT:
        kind = USBStatus::Kind::timeout;
        break;
    case LIBUSB_ERROR_PIPE:
        kind = USBStatus::Kind::stall;
        break;
    default:
        break;
    }
    // Errors without a kind of their own are `other`, still carrying libusb's name and text for
    // the error.
    return USBStatus::failure(kind, libusb_error_name(libusbResult), libusb_strerror(libusbResult));
}

const libusb_interface_descriptor* LinuxUSBDevice::findInterface(const libusb_config_descriptor& configuration,
                                                                 std::uint8_t interfaceNumber)
{
    // Only alternate setting 0 is chosen, the setting an interface has before any other is
    // selected.
    for (int i = 0; i < configuration.bNumInterfaces; ++i) {
        const libusb_interface& interface = configuration.interface[i];
        for (int setting = 0; setting < interface.num_altsetting; ++setting) {
            const libusb_interface_descriptor& candidate = interface.altsetting[setting];
            if (candidate.bInterfaceNumber == interfaceNumber && candidate.bAlternateSetting == 0)
                return &candidate;
        }
    }
    return nullptr;
}

USBInterfaceDescriptor LinuxUSBDevice::describe(const libusb_interface_descriptor& interface)
{
    USBInterfaceDescriptor descriptor;
    descriptor.interfaceNumber = interface.bInterfaceNumber;
    descriptor.alternateSetting = interface.bAlternateSetting;
    descriptor.endpointCount = interface.bNumEndpoints;
    descriptor.interfaceClass = interface.bInterfaceClass;
    descriptor.interfaceSubClass = interface.bInterfaceSubClass;
    descriptor.interfaceProtocol = interface.bInterfaceProtocol;
    return descriptor;
}

std::vector<USBEndpointDescriptor> LinuxUSBDevice::endpoints(const libusb_interface_descriptor& interface)
{
    std::vector<USBEndpointDescriptor> list;
    // An interface with no endpoints can have no endpoint array.
    if (!interface.endpoint)
        return list;
    for (int i = 0; i < interface.bNumEndpoints; ++i) {
        const libusb_endpoint_descriptor& endpoint = interface.endpoint[i];
        list.push_back({endpoint.bEndpointAddress, endpoint.bmAttributes, endpoint.wMaxPacketSize, endpoint.bInterval});
    }
    return list;
}

USBStatus LinuxUSBDevice::closedStatus()
{
    // A closed device reports the same as an unplugged one.
    return status(LIBUSB_ERROR_NO_DEVICE);
}

} // namespace Platform
