#pragma once

#include <cstdint>

namespace KAVRO {

// How many pieces of work posted by postToMain have not run yet; any thread.
// Work the event loop never delivers (it ended first) stays counted.
std::int64_t mainThreadWorkPending();

} // namespace KAVRO
