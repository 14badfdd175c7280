#pragma once

namespace KAVRO {

// What a batch does: copies in either direction, or deletions on the device.
// (`delete` is taken by the language, hence `deletion`.)
enum class BatchKind {
    copy,
    deletion,
};

} // namespace KAVRO
