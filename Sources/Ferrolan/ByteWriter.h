#pragma once

#include "Ferrolan/Bytes.h"

#include <QString>

#include <cstdint>

namespace Ferrolan {

// Encodes little-endian integers and MTP strings into a growing buffer.
class ByteWriter {
public:
    ByteWriter() = default;

    const Bytes& data() const& { return m_data; }
    Bytes data() && { return std::move(m_data); }

    void u8(std::uint8_t value);
    void u16(std::uint16_t value);
    void u32(std::uint32_t value);
    void u64(std::uint64_t value);
    // An MTP string; texts beyond 254 UTF-16 units are cut to 254 units.
    void string(const QString& text);
    void raw(ByteView bytes);

private:
    template <typename T>
    void integer(T value);

    Bytes m_data;
};

} // namespace Ferrolan
