/*
 * Turns a device path into a storage and, below its root, an object. components splits the text,
 * selectStorage picks the storage by the first component or falls back to the first storage, and
 * resolve walks the remaining components one folder at a time, listing each with listDirectory and
 * matching names with sameName. Resolving n components below a storage costs n listings, and
 * resolveDirectory adds only the check that the end is a folder.
 */
#include "Ferrolan/MTPDevice.h"

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPError.h"

#include <QRegularExpression>

#include <algorithm>

namespace Ferrolan {

namespace {

// Device names compare as the platform compares text: canonically equivalent
// forms (composed or decomposed accents) are the same name, letter case is not.
bool sameName(const QString& a, const QString& b)
{
    // The exact comparison runs first, so names that are already equal are never normalized.
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

} // namespace

std::uint32_t MTPDevice::Location::parentHandle() const
{
    return object ? object->handle : MTPRootHandle;
}

QStringList MTPDevice::components(const QString& path)
{
    QStringList result;
    // SkipEmptyParts drops doubled and trailing separators, so "\Internal\./DCIM/" gives
    // ["Internal", "DCIM"].
    for (const QString& piece : path.split(QRegularExpression(QStringLiteral("[/\\\\]")), Qt::SkipEmptyParts)) {
        // ".." stays an ordinary name: the device has no notion of going up.
        if (piece != u'.')
            result.append(piece);
    }
    return result;
}

std::optional<MTPDevice::StorageSelection> MTPDevice::selectStorage(const QString& path,
                                                                    const std::vector<MTPStorage>& storages)
{
    if (storages.empty())
        return std::nullopt;
    const QStringList parts = components(path);
    // An empty path, "/" or "." selects the root of the first storage.
    if (parts.isEmpty())
        return StorageSelection{storages.front(), {}};
    // Storages are tried in the order given, so when two share a name the first one wins.
    for (const MTPStorage& storage : storages) {
        if (sameName(storage.name(), parts.front()))
            return StorageSelection{storage, parts.mid(1)};
    }
    // A path without a storage name lies in the first storage.
    return StorageSelection{storages.front(), parts};
}

MTPDevice::Location MTPDevice::resolve(const QString& path, const std::optional<std::vector<MTPStorage>>& storages)
{
    const std::optional<StorageSelection> selection = selectStorage(path, storages ? *storages : this->storages());
    if (!selection)
        throw MTPError::notFound(path);

    Location location{selection->storage, std::nullopt};
    const QStringList& remainder = selection->remainder;
    // walked is the path up to the current component, without the storage name, and is what the
    // errors report. Example: for remainder ["DCIM", "Camera", "a.jpg"], a missing "Camera" throws
    // notFound("/DCIM/Camera"). A file is accepted only as the last component, and the first
    // matching entry in listing order is taken.
    for (qsizetype i = 0; i < remainder.size(); ++i) {
        const QString walked = u'/' + remainder.mid(0, i + 1).join(u'/');
        const std::vector<MTPObject> listed = listDirectory(location.storage.id, location.parentHandle());
        const auto found = std::find_if(listed.begin(), listed.end(),
                                        [&](const MTPObject& object) { return sameName(object.name, remainder[i]); });
        if (found == listed.end())
            throw MTPError::notFound(walked);
        if (!found->isDirectory() && i + 1 < remainder.size())
            throw MTPError::notADirectory(walked);
        location.object = *found;
    }
    return location;
}

MTPDevice::Location MTPDevice::resolveDirectory(const QString& path,
                                                const std::optional<std::vector<MTPStorage>>& storages)
{
    Location location = resolve(path, storages);
    // A storage root has no object and passes as a folder.
    if (location.object && !location.object->isDirectory())
        throw MTPError::notADirectory(path);
    return location;
}

} // namespace Ferrolan
