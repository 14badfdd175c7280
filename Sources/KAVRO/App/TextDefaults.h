#pragma once

#include <QString>

#include <optional>

namespace KAVRO {

// Text preferences that outlive the process, by key. Implementations may be
// used from several threads.
class TextDefaults {
public:
    virtual ~TextDefaults() = default;

    // None when the key was never written.
    virtual std::optional<QString> text(const QString& key) const = 0;
    virtual void setText(const QString& key, const QString& value) = 0;
};

} // namespace KAVRO
