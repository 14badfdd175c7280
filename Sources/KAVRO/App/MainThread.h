#pragma once

#include <functional>

namespace KAVRO {

// Runs `work` later on the main thread's event loop, never inline, from any
// thread. Needs the application object to exist.
void postToMain(std::function<void()> work);

// Runs `work` on the main thread after the delay, through the event loop.
void postToMainAfter(double seconds, std::function<void()> work);

bool isMainThread();

} // namespace KAVRO
