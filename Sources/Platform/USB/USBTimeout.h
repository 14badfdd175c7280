#pragma once

// Pure interface: the MTP library includes this header, so it names no Qt,
// Ferrolan or Linux type and has no out-of-line code.

#include <cstdint>

namespace Platform {

// A timeout in seconds as the whole milliseconds USB stacks take: truncated
// toward zero and limited to 0..4,294,967,295 (a negative or NaN timeout is 0).
inline std::uint32_t wholeMilliseconds(double seconds)
{
    const double product = seconds * 1000.0;
    if (!(product > 0.0))
        return 0;
    if (product >= 4'294'967'295.0)
        return 4'294'967'295u;
    return static_cast<std::uint32_t>(product);
}

} // namespace Platform
