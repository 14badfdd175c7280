#pragma once

#include <array>
#include <cstdint>

// The still-image class Cancel Request: a class request to the interface
// that tells the device to abandon a transaction.
namespace Ferrolan::USBCancelRequest {

constexpr std::uint8_t requestType = 0x21; // class, interface, host to device
constexpr std::uint8_t request = 0x64;
constexpr std::uint16_t cancellationCode = 0x4001;
// The class Device Reset Request, to the same interface, without data.
constexpr std::uint8_t deviceResetRequest = 0x66;

// The request's data: the cancellation code and the transaction ID, both little-endian.
constexpr std::array<std::uint8_t, 6> data(std::uint32_t transactionID)
{
    return {static_cast<std::uint8_t>(cancellationCode), static_cast<std::uint8_t>(cancellationCode >> 8),
            static_cast<std::uint8_t>(transactionID), static_cast<std::uint8_t>(transactionID >> 8),
            static_cast<std::uint8_t>(transactionID >> 16), static_cast<std::uint8_t>(transactionID >> 24)};
}

} // namespace Ferrolan::USBCancelRequest
