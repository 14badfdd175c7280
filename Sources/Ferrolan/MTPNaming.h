#pragma once

#include <QString>

#include <optional>
#include <set>

namespace Ferrolan::MTPNaming {

// Characters a name sent to the device may not contain.
const std::set<char16_t>& forbiddenCharacters();
// Local file names that are never uploaded.
const std::set<QString>& ignoredNames();

// Why the name may not be used on the device, already localized; none when it may.
std::optional<QString> validationError(const QString& name);
bool isValid(const QString& name);
// One of the ignored names, or a name that begins with "._".
bool isIgnored(const QString& name);

} // namespace Ferrolan::MTPNaming
