#include "KAVRO/Transfers/SpaceShortage.h"

#include "KAVRO/Transfers/TransferProgress.h"
#include "KAVRO/Transfers/TransferText.h"

#include "KAVRO/Presenters/Formatting.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <sys/statvfs.h>

namespace KAVRO {

namespace {

constexpr std::uint64_t largestCount = std::numeric_limits<std::uint64_t>::max();

using TransferText::tr;

enum class Room { enough, noneLocally, noneOnDevice };

// What the failure, or the failure it wraps, says of the room left; the
// local error's code where it is one.
Room roomOf(const std::exception_ptr& failure, int& code)
{
    std::exception_ptr next = failure;
    // A wrapped error wraps no further than a few levels; the bound keeps a loop out.
    for (int level = 0; next && level < 8; ++level) {
        try {
            std::rethrow_exception(next);
        } catch (const std::system_error& error) {
            code = error.code().value();
            const bool local = error.code().category() == std::generic_category()
                || error.code().category() == std::system_category();
            return local && (code == ENOSPC || code == EDQUOT) ? Room::noneLocally : Room::enough;
        } catch (const Ferrolan::MTPError& error) {
            if (error.kind() == Ferrolan::MTPError::Case::device
                && error.response() == Ferrolan::MTPResponse::storeFull)
                return Room::noneOnDevice;
            next = error.underlying();
        } catch (...) {
            return Room::enough;
        }
    }
    return Room::enough;
}

} // namespace

QString SpaceShortage::text() const
{
    //: Before a batch starts: %1 and %2 are sizes such as "45.8 MB"
    if (destination.isEmpty())
        return tr("There isn't enough space: %1 are needed and %2 are available.")
            .arg(Format::size(needed), Format::size(available));
    //: Before a batch starts: %1 is a folder or storage, %2 and %3 are sizes such as "45.8 MB"
    return tr("There isn't enough space in \u201C%1\u201D: %2 are needed and %3 are available.")
        .arg(destination, Format::size(needed), Format::size(available));
}

bool SpaceShortage::isOutOfSpace(const std::exception_ptr& failure)
{
    int code = 0;
    return roomOf(failure, code) != Room::enough;
}

QString SpaceShortage::reason(const std::exception_ptr& failure)
{
    int code = 0;
    switch (roomOf(failure, code)) {
    case Room::enough:
        break;
    case Room::noneLocally:
        return QString::fromLocal8Bit(std::strerror(code));
    case Room::noneOnDevice:
        return tr("No space left on the device");
    }
    return QString();
}

std::optional<std::uint64_t> SpaceShortage::availableLocally(const QString& folder)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

Task<std::optional<SpaceShortage>> SpaceShortage::before(const std::vector<TransferEntry>& entries,
                                                         QString destination, std::shared_ptr<DeviceBackend> backend,
                                                         std::uint32_t storageID, SessionBinding session,
                                                         std::optional<QString> localRoot, LocalSpace localSpace)
{
    // What the items write: an item planned as a failure writes nothing, and
    // a file that replaces another needs its own room until the old one goes.
    std::uint64_t needed = 0;
    bool uploads = false;
    for (const TransferEntry& entry : entries) {
        if (entry.state.kind() == TransferEntry::State::Case::failed)
            continue;
        if (entry.uploadSource())
            uploads = true;
        else if (!entry.downloadObject())
            continue;
        needed = TransferProgress::saturatingAdd(needed, entry.size);
    }
    if (needed == 0)
        co_return std::nullopt;
    std::optional<std::uint64_t> available;
    if (uploads) {
        std::optional<Ferrolan::MTPStorage> storage;
        try {
            storage = co_await backend->storage(storageID, session);
        } catch (...) {
            // A device that cannot say goes ahead: its items meet whatever it answers them.
        }
        // Some devices fill the field with ones rather than count.
        if (storage && storage->freeSpace != largestCount)
            available = storage->freeSpace;
    } else if (localRoot) {
        available = localSpace(*localRoot);
    }
    if (!available || needed <= *available)
        co_return std::nullopt;
    co_return SpaceShortage{std::move(destination), needed, *available};
}

} // namespace KAVRO
