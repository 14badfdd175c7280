/*
 * Writes container headers and builds whole containers of 32-bit parameters.
 */
#include "Ferrolan/MTPContainer.h"

namespace Ferrolan::MTPContainer {

void writeHeader(ByteWriter& writer, std::uint32_t length, std::uint16_t type, std::uint16_t code,
                 std::uint32_t transactionID)
{
    writer.u32(length);
    writer.u16(type);
    writer.u16(code);
    writer.u32(transactionID);
}

Bytes withParameters(std::uint16_t type, std::uint16_t code, std::uint32_t transactionID,
                     const std::vector<std::uint32_t>& params)
{
    ByteWriter writer;
    // The length counts the header too, e.g. two parameters give 12 + 8 = 20.
    writeHeader(writer, static_cast<std::uint32_t>(headerSize + 4 * static_cast<std::int64_t>(params.size())), type,
                code, transactionID);
    for (const std::uint32_t param : params)
        writer.u32(param);
    return std::move(writer).data();
}

} // namespace Ferrolan::MTPContainer
