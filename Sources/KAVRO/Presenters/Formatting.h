#pragma once

#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace KAVRO {

// The texts of byte counts and dates, the same wherever the app shows them,
// in the current locale.
namespace Format {

// Binary steps of 1024, the unit chosen from the exact count before rounding:
// "1023 bytes", "1024 KB", "1.0 MB", "1.00 GB", "1.000 TB", "16384.000 PB".
QString size(std::uint64_t bytes);
// A medium date and a short time in local time; "--" without a date.
QString date(const std::optional<QDateTime>& date);

} // namespace Format

// The storage's own name, else "Storage" with its ID in hexadecimal.
QString displayName(const Ferrolan::MTPStorage& storage);
// The modification date, or a date before every other so that undated
// objects sort first.
QDateTime sortDate(const Ferrolan::MTPObject& object);

} // namespace KAVRO
