#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"
#include "KAVRO/Transfers/TransferEntry.h"

#include <QString>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace KAVRO {

// The bytes that may still be written in the file system holding a local
// folder, none when that cannot be told: SpaceShortage::availableLocally,
// or what a test makes of it.
using LocalSpace = std::function<std::optional<std::uint64_t>(const QString& folder)>;

// A batch that would not fit where it writes: what it needs and what its
// destination had free when it was about to start. Such a batch starts
// nothing; the user can still choose fewer items.
struct SpaceShortage {
    // The folder or storage named as the batch's destination; empty for a
    // drag's download, whose destination is not known.
    QString destination;
    std::uint64_t needed = 0;
    std::uint64_t available = 0;

    // "There isn't enough space in “Downloads”: 45.8 MB are needed and 20.0 MB are available."
    QString text() const;

    // Whether the failure is the destination running out of room: a local
    // write refused with ENOSPC or EDQUOT (in the error itself or one it
    // wraps), or a device answering StoreFull. Once one item meets it, the
    // items after it would only meet it again.
    static bool isOutOfSpace(const std::exception_ptr& failure);
    // The reason such a failure gives, in words of this system ("No space
    // left on device") or of the device; empty for any other failure.
    static QString reason(const std::exception_ptr& failure);

    // What this user may still write on the file system that holds a local
    // folder (statvfs: available blocks times the fragment size, which leaves
    // out what is kept for root); none when the folder cannot be asked.
    static std::optional<std::uint64_t> availableLocally(const QString& folder);

    // What a copy batch's entries are about to write set against the room
    // its destination has now: the device's storage when any of them
    // uploads, else the local folder `localRoot` as `localSpace` reads it.
    // None when it fits, or when the room cannot be told. `destination`
    // names the shortage.
    static Task<std::optional<SpaceShortage>> before(const std::vector<TransferEntry>& entries, QString destination,
                                                     std::shared_ptr<DeviceBackend> backend,
                                                     std::uint32_t storageID, SessionBinding session,
                                                     std::optional<QString> localRoot, LocalSpace localSpace);

    friend bool operator==(const SpaceShortage&, const SpaceShortage&) = default;
};

} // namespace KAVRO
