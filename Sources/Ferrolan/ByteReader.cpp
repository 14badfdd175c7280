#include "Ferrolan/ByteReader.h"

#include "Ferrolan/MTPError.h"

namespace Ferrolan {

std::int64_t ByteReader::remaining() const
{
    const auto left = static_cast<std::int64_t>(m_data.size()) - m_offset;
    return left < 0 ? 0 : left;
}

const std::uint8_t* ByteReader::take(std::int64_t n)
{
    if (remaining() < n)
        throw MTPError::truncated(n, remaining());
    const std::uint8_t* bytes = m_data.data() + m_offset;
    m_offset += n;
    return bytes;
}

template <typename T>
T ByteReader::integer()
{
    const std::uint8_t* bytes = take(sizeof(T));
    T value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i)
        value |= static_cast<T>(bytes[i]) << (8 * i);
    return value;
}

std::uint8_t ByteReader::u8() { return integer<std::uint8_t>(); }
std::uint16_t ByteReader::u16() { return integer<std::uint16_t>(); }
std::uint32_t ByteReader::u32() { return integer<std::uint32_t>(); }
std::uint64_t ByteReader::u64() { return integer<std::uint64_t>(); }

QString ByteReader::string()
{
    const std::uint8_t count = u8();
    if (count == 0)
        return QString();
    const std::uint8_t* bytes = take(2 * static_cast<std::int64_t>(count));
    std::vector<char16_t> units(count);
    for (std::size_t i = 0; i < count; ++i)
        units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    QString text = decodeUTF16(units);
    if (text.endsWith(QChar(u'\0')))
        text.chop(1);
    return text;
}

template <typename T>
std::vector<T> ByteReader::array()
{
    if (remaining() < 4)
        return {};
    const std::uint32_t count = u32();
    if (static_cast<std::uint64_t>(remaining()) / sizeof(T) < count)
        throw MTPError::truncated(static_cast<std::int64_t>(count) * static_cast<std::int64_t>(sizeof(T)), remaining());
    std::vector<T> elements;
    elements.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i)
        elements.push_back(integer<T>());
    return elements;
}

std::vector<std::uint16_t> ByteReader::u16Array() { return array<std::uint16_t>(); }
std::vector<std::uint32_t> ByteReader::u32Array() { return array<std::uint32_t>(); }

QString decodeUTF16(const std::vector<char16_t>& units)
{
    QString text;
    text.reserve(static_cast<qsizetype>(units.size()));
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (QChar::isHighSurrogate(unit) && i + 1 < units.size() && QChar::isLowSurrogate(units[i + 1])) {
            text.append(QChar(unit));
            text.append(QChar(units[++i]));
        } else if (QChar::isSurrogate(unit)) {
            text.append(QChar(QChar::ReplacementCharacter));
        } else {
            text.append(QChar(unit));
        }
    }
    return text;
}

} // namespace Ferrolan
