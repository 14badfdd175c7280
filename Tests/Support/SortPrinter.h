#pragma once

// Lets GoogleTest print a table's sort keys readably in failure messages.

#include "KAVRO/Presenters/SortComparator.h"

#include <ostream>

namespace KAVRO {

inline void PrintTo(const SortComparator& comparator, std::ostream* out)
{
    *out << "{key " << int(comparator.key) << (comparator.ascending ? " ascending}" : " descending}");
}

} // namespace KAVRO
