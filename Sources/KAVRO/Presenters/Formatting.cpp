#include "KAVRO/Presenters/Formatting.h"

#include <QCoreApplication>
#include <QLocale>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <mutex>

namespace KAVRO {

namespace {

QString tr(const char* english)
{
    return QCoreApplication::translate("Format", english);
}

// Fixed fraction digits, trailing zeros shown, no grouping.
QString number(double value, int decimals)
{
    QLocale locale;
    locale.setNumberOptions(locale.numberOptions() | QLocale::OmitGroupSeparator);
    return locale.toString(value, 'f', decimals);
}

struct Unit {
    std::uint64_t upTo; // the largest count shown in this unit
    const char* key;
    int exponent; // of the power of two that one unit is
    int decimals;
};

constexpr std::array<Unit, 5> units{{
    {0xFFFFF, QT_TRANSLATE_NOOP("Format", "%1 KB"), 10, 0},
    {0x3FFFFFFF, QT_TRANSLATE_NOOP("Format", "%1 MB"), 20, 1},
    {0xFFFFFFFFFF, QT_TRANSLATE_NOOP("Format", "%1 GB"), 30, 2},
    {0x3FFFFFFFFFFFF, QT_TRANSLATE_NOOP("Format", "%1 TB"), 40, 3},
    {std::numeric_limits<std::uint64_t>::max(), QT_TRANSLATE_NOOP("Format", "%1 PB"), 50, 3},
}};

// The locale gives long and short date patterns only; the medium one is the
// long one without the weekday and with abbreviated month names.
QString mediumDatePattern(const QString& longPattern)
{
    QString medium;
    bool afterWeekday = false; // the separators that followed the weekday go with it
    for (qsizetype i = 0; i < longPattern.size();) {
        const QChar c = longPattern[i];
        if (c == QLatin1Char('\'')) {
            qsizetype end = i + 1;
            while (end < longPattern.size()) {
                if (longPattern[end] == QLatin1Char('\'')) {
                    if (end + 1 < longPattern.size() && longPattern[end + 1] == QLatin1Char('\'')) {
                        end += 2;
                        continue;
                    }
                    ++end;
                    break;
                }
                ++end;
            }
            medium += longPattern.mid(i, end - i);
            afterWeekday = false;
            i = end;
            continue;
        }
        if (c.isLetter()) {
            qsizetype end = i;
            while (end < longPattern.size() && longPattern[end] == c)
                ++end;
            const qsizetype run = end - i;
            if (c == QLatin1Char('d') && run >= 3) {
                afterWeekday = true;
            } else {
                medium += (c == QLatin1Char('M') && run >= 4) ? QStringLiteral("MMM") : longPattern.mid(i, run);
                afterWeekday = false;
            }
            i = end;
            continue;
        }
        if (!afterWeekday)
            medium += c;
        ++i;
    }
    // A weekday at the end leaves the separator before it.
    while (!medium.isEmpty() && (medium.back().isSpace() || medium.back() == QLatin1Char(',')))
        medium.chop(1);
    return medium.trimmed();
}

// Some locales (C among them) give seconds even in their short time pattern;
// the table shows minutes everywhere.
QString withoutSeconds(QString pattern)
{
    static const QRegularExpression seconds(QStringLiteral("[^A-Za-z']?\\s*s{1,2}(?:[.,]z{1,3})?"));
    return pattern.remove(seconds).trimmed();
}

// Built once per locale and shared: rows are formatted on every redraw.
QString dateTimePattern(const QLocale& locale)
{
    static std::mutex mutex;
    static std::optional<QLocale> builtFor;
    static QString pattern;
    std::lock_guard lock(mutex);
    if (!builtFor || *builtFor != locale) {
        pattern = mediumDatePattern(locale.dateFormat(QLocale::LongFormat)) + QLatin1Char(' ')
            + withoutSeconds(locale.timeFormat(QLocale::ShortFormat));
        builtFor = locale;
    }
    return pattern;
}

} // namespace

namespace Format {

QString size(std::uint64_t bytes)
{
    if (bytes == 1)
        return tr("1 byte");
    if (bytes <= 1023)
        return tr("%1 bytes").arg(bytes);
    // The last unit takes every count.
    const Unit& unit = *std::find_if(units.begin(), units.end(), [bytes](const Unit& u) { return bytes <= u.upTo; });
    return tr(unit.key).arg(number(std::ldexp(static_cast<double>(bytes), -unit.exponent), unit.decimals));
}

QString date(const std::optional<QDateTime>& date)
{
    if (!date)
        return QStringLiteral("--");
    const QLocale locale;
    return locale.toString(date->toLocalTime(), dateTimePattern(locale));
}

} // namespace Format

QString displayName(const Ferrolan::MTPStorage& storage)
{
    if (!storage.description.isEmpty() || !storage.volumeIdentifier.isEmpty())
        return storage.name();
    //: Name for a phone storage that reports none; %1 is its hexadecimal ID
    return QCoreApplication::translate("Format", "Storage %1")
        .arg(QString::asprintf("%08X", static_cast<unsigned>(storage.id)));
}

QDateTime sortDate(const Ferrolan::MTPObject& object)
{
    static const QDateTime distantPast =
        QDateTime::fromMSecsSinceEpoch(std::numeric_limits<qint64>::min(), Qt::UTC);
    return object.modified.value_or(distantPast);
}

} // namespace KAVRO
