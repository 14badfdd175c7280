#pragma once

#include "Platform/Defaults/UserDefaults.h"

#include <QString>

#include <memory>

class QSettings;

namespace Platform {

// The user's settings file of the app (QSettings in the native format, under
// ~/.config/KAVRO/KAVRO.conf), or a given file.
class LinuxUserDefaults final : public UserDefaults {
public:
    LinuxUserDefaults();
    explicit LinuxUserDefaults(const QString& file);
    ~LinuxUserDefaults() override;

    std::optional<bool> boolValue(const std::string& key) const override;
    // Written through to the file at once, so that a crash loses nothing.
    void setBool(const std::string& key, bool value) override;

private:
    std::unique_ptr<QSettings> m_settings;
};

} // namespace Platform
