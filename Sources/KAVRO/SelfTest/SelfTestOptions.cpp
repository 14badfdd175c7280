#include "KAVRO/SelfTest/SelfTestOptions.h"

namespace KAVRO {

bool SelfTestOptions::contains(const QStringList& arguments, const QString& option)
{
    return arguments.contains(option, Qt::CaseSensitive);
}

std::optional<std::int64_t> SelfTestOptions::bigMegabytes(const QStringList& arguments)
{
    const qsizetype at = arguments.indexOf(big);
    if (at < 0 || at + 1 >= arguments.size())
        return std::nullopt;
    const QString& text = arguments[at + 1];

    // Only ASCII digits after one optional sign: no spaces, no other digits,
    // no base prefixes, which a general number reader would take.
    const qsizetype digitsFrom = text.startsWith(QLatin1Char('+')) || text.startsWith(QLatin1Char('-')) ? 1 : 0;
    if (text.size() == digitsFrom)
        return std::nullopt;
    for (qsizetype i = digitsFrom; i < text.size(); ++i) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return std::nullopt;
    }
    bool inRange = false;
    const qlonglong value = text.toLongLong(&inRange, 10);
    // A negative size parses but means nothing: skipped like any other bad value.
    if (!inRange || value < 0)
        return std::nullopt;
    return value;
}

} // namespace KAVRO
