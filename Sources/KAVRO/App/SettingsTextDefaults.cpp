#include "KAVRO/App/SettingsTextDefaults.h"

#include <QSettings>
#include <QVariant>

#include <memory>

namespace KAVRO {

namespace {

std::unique_ptr<QSettings> open(const QString& file)
{
    if (file.isEmpty())
        return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("KAVRO"),
                                           QStringLiteral("KAVRO"));
    return std::make_unique<QSettings>(file, QSettings::IniFormat);
}

} // namespace

SettingsTextDefaults::SettingsTextDefaults() = default;

SettingsTextDefaults::SettingsTextDefaults(QString file) : m_file(std::move(file)) {}

// A QSettings object belongs to one thread, so each call makes its own; they
// share what they have read of the file.
std::optional<QString> SettingsTextDefaults::text(const QString& key) const
{
    std::lock_guard lock(m_mutex);
    const QVariant value = open(m_file)->value(key);
    if (!value.isValid())
        return std::nullopt;
    return value.toString();
}

void SettingsTextDefaults::setText(const QString& key, const QString& value)
{
    std::lock_guard lock(m_mutex);
    const std::unique_ptr<QSettings> settings = open(m_file);
    settings->setValue(key, value);
    settings->sync();
}

} // namespace KAVRO
