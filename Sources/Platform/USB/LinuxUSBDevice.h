#pragma once

#include "Platform/USB/USBEndpointDescriptor.h"
#include "Platform/USB/USBHostAccess.h"
#include "Platform/USB/USBRegistry.h"
#include "Platform/USB/USBStatus.h"

#include <libusb.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace Platform {

// One claimed interface of a USB device, through libusb: the common ground of
// both Linux USB access layers. The device is found by the bus number and
// address that the registry gives for the interface entry, which is how
// libusb names the device node /dev/bus/usb/<bus>/<address>.
//
// Shared by the interface object and its pipes; whoever holds it last closes
// it. One caller at a time.
class LinuxUSBDevice {
public:
    struct Opened {
        std::shared_ptr<LinuxUSBDevice> device; // null when opening failed
        USBStatus status;
    };

    // Opens the device and claims the interface. Seizing first detaches a
    // kernel driver bound to it (attached again on close). A claim by another
    // process shows as busy: usbfs reports such a claim as no kernel driver,
    // so it is never detached.
    static Opened open(const USBRegistry& registry, const USBEntry& entry, bool seize);

    ~LinuxUSBDevice();
    LinuxUSBDevice(const LinuxUSBDevice&) = delete;
    LinuxUSBDevice& operator=(const LinuxUSBDevice&) = delete;

    const USBInterfaceDescriptor& interfaceDescriptor() const { return m_interface; }
    const std::vector<USBEndpointDescriptor>& endpoints() const { return m_endpoints; }
    bool isOpen() const { return m_handle != nullptr; }

    // One bulk or interrupt transfer on an endpoint of the interface; data
    // goes out or comes in as the endpoint's direction says. A bulk transfer
    // longer than pieceSize moves in pieces of that size, piecesInFlight of
    // them submitted at once, so that the bus never waits for this thread
    // between them; on the wire it is the same transfer. A piece that fails
    // or ends short cancels those after it, and the call returns only once
    // none of them can touch `data` any more.
    USBTransferResult transfer(const USBEndpointDescriptor& endpoint, std::span<std::uint8_t> data,
                               std::uint32_t timeoutMilliseconds);
    // Started transfers: one bulk transfer submitted now, ended by finish()
    // on the same endpoint, in the order they were started there. `data`
    // must stay untouched until then. finish() waits for the oldest one;
    // cancel() cancels every one of the endpoint, waits until none can touch
    // its data and gives their outcomes, oldest first (bytes that came
    // before the cancel count).
    USBStatus start(const USBEndpointDescriptor& endpoint, std::span<std::uint8_t> data,
                    std::uint32_t timeoutMilliseconds);
    USBTransferResult finish(std::uint8_t address);
    std::vector<USBTransferResult> cancel(std::uint8_t address);
    USBTransferResult control(const USBDeviceRequest& request, std::span<std::uint8_t> data,
                              std::uint32_t timeoutMilliseconds);
    // Resets the endpoint's data toggle on the host and clears its halt on the device.
    USBStatus clearHalt(std::uint8_t address);
    // Releases the interface and closes the device; later calls do nothing.
    void close();

    // A multiple of every bulk packet size, so that each piece but the last
    // ends on a packet boundary (and, for QEMU's emulated phone, on the
    // boundaries of its 512 KiB receive buffers).
    static constexpr std::size_t pieceSize = 262'144;
    static constexpr std::size_t piecesInFlight = 4;

    // How one piece of a transfer ended: a libusb result code (0 or an
    // error), the bytes it was to move and those it moved.
    struct PieceOutcome {
        int result = 0;
        std::size_t asked = 0;
        std::size_t moved = 0;
    };
    // The result of a transfer made of the pieces, in their order: the bytes
    // moved without a gap, up to the first piece that failed or moved less
    // than asked, with that piece's failure. Bytes that a later piece moved
    // anyway cannot be put in their place, so they fail the transfer.
    static USBTransferResult combine(std::span<const PieceOutcome> pieces);
    // A transfer's final status as a libusb result code.
    static int resultOf(int transferStatus);

    // libusb waits forever for a timeout of 0, so the shortest wait it is given is 1 ms.
    static unsigned int libusbTimeout(std::uint32_t milliseconds);
    // A libusb result code as a status: its kind, the code's name and libusb's sentence for it.
    static USBStatus status(int libusbResult);
    // The alternate setting 0 of the interface with that number; null when
    // the configuration has none.
    static const libusb_interface_descriptor* findInterface(const libusb_config_descriptor& configuration,
                                                            std::uint8_t interfaceNumber);
    static USBInterfaceDescriptor describe(const libusb_interface_descriptor& interface);
    static std::vector<USBEndpointDescriptor> endpoints(const libusb_interface_descriptor& interface);

private:
    LinuxUSBDevice(std::shared_ptr<libusb_context> context, libusb_device_handle* handle,
                   USBInterfaceDescriptor interface, std::vector<USBEndpointDescriptor> endpoints);
    static USBStatus closedStatus();
    USBTransferResult transferInPieces(std::uint8_t address, std::span<std::uint8_t> data, unsigned int timeout);

    std::shared_ptr<libusb_context> m_context;
    libusb_device_handle* m_handle = nullptr;
    USBInterfaceDescriptor m_interface;
    std::vector<USBEndpointDescriptor> m_endpoints;
    bool m_detachedKernelDriver = false;
    // The libusb transfers of transfers in pieces, made on first need and
    // kept until close; none of them is in flight between calls.
    std::vector<libusb_transfer*> m_pieceTransfers;
    struct Started {
        libusb_transfer* transfer = nullptr;
        std::uint8_t address = 0;
        int done = 0;
    };
    // Started transfers not finished yet, oldest first, and libusb transfers
    // kept for the next ones. Each Started stays where it is while in flight.
    std::deque<std::unique_ptr<Started>> m_started;
    std::vector<libusb_transfer*> m_spareTransfers;
    // Waits until the started transfer is back and takes it off the list.
    USBTransferResult awaitStarted(std::deque<std::unique_ptr<Started>>::iterator started);
};

} // namespace Platform
