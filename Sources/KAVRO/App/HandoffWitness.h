#pragma once

// The app marks its cross-thread hand-offs with the platform layer's witness.
#include "Platform/HandoffWitness.h"

namespace KAVRO {

using HandoffWitness = Platform::HandoffWitness;

} // namespace KAVRO
