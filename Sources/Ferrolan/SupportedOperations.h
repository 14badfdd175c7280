#pragma once

#include "Ferrolan/Bytes.h"

#include <cstdint>
#include <set>

namespace Ferrolan {

// The OperationsSupported codes of a DeviceInfo dataset. Throws
// MTPError::truncated when the dataset ends inside the fields before them;
// a dataset that ends right before the list has none.
std::set<std::uint16_t> supportedOperations(ByteView deviceInfo);

} // namespace Ferrolan
