#pragma once

#include <QStringList>

#include <cstdint>
#include <optional>

namespace KAVRO {

// The self-test's options in the process's argument list (program path
// included). Every option is one whole argument, compared exactly.
struct SelfTestOptions {
    static inline const QString selfTest = QStringLiteral("--self-test");
    static inline const QString viaPhotoImport = QStringLiteral("--via-photo-import");
    static inline const QString big = QStringLiteral("--big");

    static bool contains(const QStringList& arguments, const QString& option);

    // The MiB of the large-file round trip: the argument after the first
    // "--big", a decimal integer with an optional sign and nothing else, in
    // the signed 64-bit range and not negative. None (the round trip is
    // skipped) without "--big", with nothing after it, or with anything else
    // after it; later "--big" arguments never count.
    static std::optional<std::int64_t> bigMegabytes(const QStringList& arguments);
};

} // namespace KAVRO
