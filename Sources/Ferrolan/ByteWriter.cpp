#include "Ferrolan/ByteWriter.h"

#include <algorithm>

namespace Ferrolan {

template <typename T>
void ByteWriter::integer(T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i)
        m_data.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void ByteWriter::u8(std::uint8_t value) { m_data.push_back(value); }
void ByteWriter::u16(std::uint16_t value) { integer(value); }
void ByteWriter::u32(std::uint32_t value) { integer(value); }
void ByteWriter::u64(std::uint64_t value) { integer(value); }

void ByteWriter::string(const QString& text)
{
    if (text.isEmpty()) {
        u8(0);
        return;
    }
    constexpr qsizetype maxUnits = 254;
    const qsizetype units = std::min(text.size(), maxUnits);
    u8(static_cast<std::uint8_t>(units + 1));
    for (qsizetype i = 0; i < units; ++i)
        u16(text[i].unicode());
    u16(0);
}

void ByteWriter::raw(ByteView bytes)
{
    m_data.insert(m_data.end(), bytes.begin(), bytes.end());
}

} // namespace Ferrolan
