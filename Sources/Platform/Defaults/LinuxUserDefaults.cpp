/*
 * Wraps one owned QSettings, either the user-scope native store named KAVRO or an INI file at a
 * given path. Reads accept a stored Boolean or the texts true and false; each write is synced at
 * once.
 */
#include "Platform/Defaults/LinuxUserDefaults.h"

#include <QSettings>
#include <QVariant>

namespace Platform {

LinuxUserDefaults::LinuxUserDefaults()
    : m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("KAVRO"), QStringLiteral("KAVRO")))
{
}

LinuxUserDefaults::LinuxUserDefaults(const QString& file)
    : m_settings(std::make_unique<QSettings>(file, QSettings::IniFormat))
{
}

LinuxUserDefaults::~LinuxUserDefaults() = default;

std::optional<bool> LinuxUserDefaults::boolValue(const std::string& key) const
{
    const QVariant value = m_settings->value(QString::fromStdString(key));
    if (!value.isValid())
        return std::nullopt;
    // The settings file keeps no types: a Boolean comes back as its text.
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    // Any other text, such as 1 or yes, and any value of another type reads as no Boolean.
    const QString text = value.toString();
    if (text == QLatin1String("true"))
        return true;
    if (text == QLatin1String("false"))
        return false;
    return std::nullopt;
}

void LinuxUserDefaults::setBool(const std::string& key, bool value)
{
    m_settings->setValue(QString::fromStdString(key), value);
    // Flushes now rather than when QSettings would do it later on its own.
    m_settings->sync();
}

} // namespace Platform
