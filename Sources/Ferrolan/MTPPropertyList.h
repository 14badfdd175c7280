#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/MTPObject.h"

#include <optional>
#include <vector>

namespace Ferrolan {

// The objects an ObjectPropList dataset (the answer to GetObjectPropList)
// describes, in the order in which each first appears, with the values an
// ObjectInfo dataset gives: storage, format, 64-bit size, parent, name and
// modification date. Properties it does not need are skipped by their data
// type. None when the dataset is malformed (an unknown data type, bytes
// missing or left over) or an object lacks its storage, format, size, parent
// or name; an object without a modification date has none.
std::optional<std::vector<MTPObject>> objectsFromPropertyList(ByteView dataset);

} // namespace Ferrolan
