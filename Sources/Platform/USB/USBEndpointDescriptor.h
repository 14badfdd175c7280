#pragma once

// Pure interface: the MTP library includes this header, so it names no Qt,
// Ferrolan or Linux type and has no out-of-line code.

#include <cstdint>

namespace Platform {

// The values USB itself gives these (bit 7 of an endpoint address, the low two
// bits of bmAttributes).
enum class USBDirection : std::uint8_t { out = 0, in = 1 };
enum class USBTransferType : std::uint8_t { control = 0, isochronous = 1, bulk = 2, interrupt = 3 };

// An endpoint descriptor of a USB interface, as the device sent it.
struct USBEndpointDescriptor {
    std::uint8_t address = 0; // bEndpointAddress: bit 7 set for IN, endpoint number in bits 0..3
    std::uint8_t attributes = 0; // bmAttributes: the transfer type in bits 0..1
    std::uint16_t maxPacketSize = 0; // wMaxPacketSize
    std::uint8_t interval = 0; // bInterval

    USBDirection direction() const { return (address & 0x80) ? USBDirection::in : USBDirection::out; }
    USBTransferType transferType() const { return static_cast<USBTransferType>(attributes & 0x03); }
    std::uint8_t number() const { return address & 0x0F; }

    friend bool operator==(const USBEndpointDescriptor&, const USBEndpointDescriptor&) = default;
};

// The setup stage of a request on a device's default control pipe; wLength
// is the length of the data that goes with it.
struct USBDeviceRequest {
    std::uint8_t requestType = 0; // bmRequestType
    std::uint8_t request = 0;     // bRequest
    std::uint16_t value = 0;      // wValue
    std::uint16_t index = 0;      // wIndex

    friend bool operator==(const USBDeviceRequest&, const USBDeviceRequest&) = default;
};

} // namespace Platform
