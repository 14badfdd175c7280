#pragma once

#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/Bytes.h"

#include <cstdint>
#include <vector>

// The frame of every container on the bulk pipes: twelve bytes of length,
// type, operation, response or event code and transaction ID, little-endian,
// followed by the parameters or the data.
namespace Ferrolan::MTPContainer {

inline constexpr std::int64_t headerSize = 12;
// The length field of a container too long for 32 bits: its end is the
// transfer that ends short.
inline constexpr std::uint32_t unknownLength = 0xFFFFFFFF;

// The length field of a container that carries `payloadSize` bytes after its
// header.
constexpr std::uint32_t lengthField(std::uint64_t payloadSize)
{
    const std::uint64_t full = payloadSize + static_cast<std::uint64_t>(headerSize);
    return full >= unknownLength || full < payloadSize ? unknownLength : static_cast<std::uint32_t>(full);
}

// Appends a header to what the writer holds.
void writeHeader(ByteWriter& writer, std::uint32_t length, std::uint16_t type, std::uint16_t code,
                 std::uint32_t transactionID);

// A whole container of 32-bit parameters: a command, a response or an event.
Bytes withParameters(std::uint16_t type, std::uint16_t code, std::uint32_t transactionID,
                     const std::vector<std::uint32_t>& params);

} // namespace Ferrolan::MTPContainer
