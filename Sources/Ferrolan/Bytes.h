#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace Ferrolan {

// The library's byte buffer. Views into one are passed as spans.
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

} // namespace Ferrolan
