#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace Platform {

// One storage of a virtual device, backed by a real folder.
struct VirtualStorage {
    std::uint32_t id = 0x00010001;
    QString description;
    QString volumeIdentifier;
    QString folder;
    // The most its files may hold together, in bytes, as on a small memory
    // card or a phone nearly full of its owner's files: what it reports free
    // and what it takes in are measured against it as well as against the
    // disk under its folder. None: the disk alone.
    std::optional<std::uint64_t> capacity;
};

} // namespace Platform
