#pragma once

#include <QString>

#include <cstdint>

namespace Platform {

// One storage of a virtual device, backed by a real folder.
struct VirtualStorage {
    std::uint32_t id = 0x00010001;
    QString description;
    QString volumeIdentifier;
    QString folder;
};

} // namespace Platform
