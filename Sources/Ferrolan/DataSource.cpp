#include "Ferrolan/DataSource.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace Ferrolan {

DataSource DataSource::buffer(Bytes bytes)
{
    struct State {
        Bytes bytes;
        std::size_t position = 0;
    };
    auto state = std::make_shared<State>(State{std::move(bytes), 0});
    const auto total = static_cast<std::int64_t>(state->bytes.size());
    DataSource source{total, [state](std::int64_t maxCount) {
                          const std::size_t left = state->bytes.size() - state->position;
                          const std::size_t count =
                              std::min(left, static_cast<std::size_t>(std::max<std::int64_t>(maxCount, 0)));
                          const auto begin = state->bytes.begin() + static_cast<std::ptrdiff_t>(state->position);
                          Bytes chunk(begin, begin + static_cast<std::ptrdiff_t>(count));
                          state->position += count;
                          return chunk;
                      }};
    source.readInto = [state](std::span<std::uint8_t> into) {
        const std::size_t count = std::min(state->bytes.size() - state->position, into.size());
        if (count > 0)
            std::memcpy(into.data(), state->bytes.data() + state->position, count);
        state->position += count;
        return static_cast<std::int64_t>(count);
    };
    return source;
}

} // namespace Ferrolan
