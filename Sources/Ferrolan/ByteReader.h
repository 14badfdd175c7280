#pragma once

#include "Ferrolan/Bytes.h"

#include <QString>

#include <cstdint>
#include <vector>

namespace Ferrolan {

// Decodes little-endian integers, MTP strings and MTP arrays from a byte view.
// A value: each copy reads on its own. The viewed bytes must outlive it.
// Reading past the end throws MTPError::truncated.
class ByteReader {
public:
    explicit ByteReader(ByteView data, std::int64_t offset = 0) : m_data(data), m_offset(offset) {}

    ByteView data() const { return m_data; }
    std::int64_t offset() const { return m_offset; }
    // Bytes after offset; never negative.
    std::int64_t remaining() const;

    std::uint8_t u8();
    std::uint16_t u16();
    std::uint32_t u32();
    std::uint64_t u64();
    // One count byte, then that many UTF-16LE units of which the last is NUL.
    QString string();
    // A u32 count, then that many elements; fewer than 4 bytes left gives an empty array.
    std::vector<std::uint16_t> u16Array();
    std::vector<std::uint32_t> u32Array();

private:
    const std::uint8_t* take(std::int64_t n);
    template <typename T>
    T integer();
    template <typename T>
    std::vector<T> array();

    ByteView m_data;
    std::int64_t m_offset;
};

// Decodes UTF-16 code units, replacing every ill-formed sequence with U+FFFD.
QString decodeUTF16(const std::vector<char16_t>& units);

} // namespace Ferrolan
