#pragma once

#include "Ferrolan/MTPObject.h"

#include <QString>

namespace KAVRO {

// One key of the file table's sort order: a column and its direction.
struct SortComparator {
    enum class Key { name, size, modified };

    Key key = Key::name;
    bool ascending = true;

    // Negative, zero or positive as `a` sorts before, with or after `b`.
    int compare(const Ferrolan::MTPObject& a, const Ferrolan::MTPObject& b) const;

    // Names as a file manager lists them: runs of digits by their value
    // ("file2" before "file10"), the rest ignoring letter case in the
    // user's locale.
    static int compareNames(const QString& a, const QString& b);

    friend bool operator==(const SortComparator&, const SortComparator&) = default;
};

} // namespace KAVRO
