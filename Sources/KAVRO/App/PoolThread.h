#pragma once

#include <functional>

namespace KAVRO {

// Runs `work` on a thread of Qt's global pool, the hand-over witnessed.
void runInPool(std::function<void()> work);

} // namespace KAVRO
