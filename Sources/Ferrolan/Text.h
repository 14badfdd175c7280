#pragma once

#include <QString>
#include <QStringList>

namespace Ferrolan {

// Looks up a user-facing text by its English wording in the "Ferrolan" context;
// without a translation the English wording stands.
QString tr(const char* english);

// The text without spaces and horizontal tabs at either end (line breaks stay).
QString trimmingSpacesAndTabs(const QString& text);

// The locale in which lists of names are joined: the first preferred
// localization of the application, or "en" when there is none.
QString preferredLocalization();
void setPreferredLocalization(const QString& localeName);

// The elements joined into one phrase by the locale's list formatting
// ("A, B and C"); ", " when the locale gives nothing.
QString localizedList(const QStringList& elements);

} // namespace Ferrolan
