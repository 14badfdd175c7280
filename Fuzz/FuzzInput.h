#pragma once

#include <cstddef>
#include <cstdint>

// Splits a fuzzer's input into pieces whose sizes the input itself chooses.
class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}

    bool empty() const { return m_position >= m_size; }

    std::uint8_t byte()
    {
        return empty() ? 0 : m_data[m_position++];
    }

    // The next piece, of a length taken from the next two bytes (at most `limit`).
    std::size_t take(std::size_t limit, const std::uint8_t** piece)
    {
        std::size_t length = byte();
        length |= static_cast<std::size_t>(byte()) << 8;
        if (length > limit)
            length = limit;
        if (length > m_size - m_position)
            length = m_size - m_position;
        *piece = m_data + m_position;
        m_position += length;
        return length;
    }

private:
    const std::uint8_t* m_data;
    std::size_t m_size;
    std::size_t m_position = 0;
};
