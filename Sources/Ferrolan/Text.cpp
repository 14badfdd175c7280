/*
 * Provides translation lookup, trimming of spaces and tabs, and list joining in a process-wide
 * locale name that a mutex guards against concurrent setting and reading.
 */
#include "Ferrolan/Text.h"

#include <QCoreApplication>
#include <QLocale>

#include <mutex>

namespace Ferrolan {

namespace {

std::mutex localizationLock;
QString localizationName;

bool isSpaceOrTab(QChar c)
{
    // Separator_Space covers ordinary and no-break spaces but not line breaks, which belong to
    // other categories, so line breaks stay.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

} // namespace

QString tr(const char* english)
{
    return QCoreApplication::translate("Ferrolan", english);
}

QString trimmingSpacesAndTabs(const QString& text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isSpaceOrTab(text[begin]))
        ++begin;
    while (end > begin && isSpaceOrTab(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

QString preferredLocalization()
{
    std::lock_guard lock(localizationLock);
    return localizationName.isEmpty() ? QStringLiteral("en") : localizationName;
}

void setPreferredLocalization(const QString& localeName)
{
    std::lock_guard lock(localizationLock);
    localizationName = localeName;
}

QString localizedList(const QStringList& elements)
{
    const QString joined = QLocale(preferredLocalization()).createSeparatedList(elements);
    // Only an empty result for a non-empty list takes the fallback, so an empty list still yields
    // an empty string.
    if (joined.isEmpty() && !elements.isEmpty())
        return elements.join(QStringLiteral(", "));
    return joined;
}

} // namespace Ferrolan
