#pragma once

namespace KAVRO {

// The answer to a name clash: replace this item, replace it and every later
// clash of the batch without asking, or leave the existing item alone.
enum class ConflictDecision {
    replace,
    replaceAll,
    skip,
};

} // namespace KAVRO
