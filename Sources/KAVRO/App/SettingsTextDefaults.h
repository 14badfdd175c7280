#pragma once

#include "KAVRO/App/TextDefaults.h"

#include <QString>

#include <mutex>

namespace KAVRO {

// The user's settings file of the app (~/.config/KAVRO/KAVRO.conf, the one
// the Boolean preferences live in too), or a given file in INI format.
class SettingsTextDefaults final : public TextDefaults {
public:
    SettingsTextDefaults();
    explicit SettingsTextDefaults(QString file);

    std::optional<QString> text(const QString& key) const override;
    // Written through to the file at once.
    void setText(const QString& key, const QString& value) override;

private:
    QString m_file; // empty: the user's settings file
    mutable std::mutex m_mutex;
};

} // namespace KAVRO
