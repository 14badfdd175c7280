/*
 * Reads a location's parent handle and folder name from the last folder in its trail, and builds
 * the location one folder deeper or shallower from a copy of it.
 */
#include "KAVRO/Device/Location.h"

#include "Ferrolan/MTPCodes.h"

namespace KAVRO {

std::uint32_t Location::parentHandle() const
{
    return trail.empty() ? Ferrolan::MTPRootHandle : trail.back().handle;
}

std::optional<QString> Location::folderName() const
{
    if (trail.empty())
        return std::nullopt;
    return trail.back().name;
}

Location Location::child(const Ferrolan::MTPObject& folder) const
{
    Location inner = *this;
    inner.trail.push_back(folder);
    return inner;
}

Location Location::enclosing() const
{
    Location outer = *this;
    // pop_back on an empty vector is undefined behavior, so this check is what keeps the root's
    // copy unchanged.
    if (!outer.trail.empty())
        outer.trail.pop_back();
    return outer;
}

} // namespace KAVRO
