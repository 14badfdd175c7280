#pragma once

#include "Ferrolan/MTPObject.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace KAVRO {

// A place on the device: a storage and a folder inside it, named by the
// folders from the storage's root down to it.
struct Location {
    std::uint32_t storageID = 0; // 0: nothing chosen yet
    std::vector<Ferrolan::MTPObject> trail; // outermost first; empty at the root

    // The handle to list or create in: the last folder's, or the root's.
    std::uint32_t parentHandle() const;
    // The last folder's name; none at the root, which takes its storage's name.
    std::optional<QString> folderName() const;
    bool isRoot() const { return trail.empty(); }

    Location child(const Ferrolan::MTPObject& folder) const;
    // One folder up; the root is its own enclosing location.
    Location enclosing() const;

    // The folders compare on all their fields, so a renamed folder makes
    // another location.
    friend bool operator==(const Location&, const Location&) = default;
};

} // namespace KAVRO
