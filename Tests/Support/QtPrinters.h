#pragma once

// Lets GoogleTest print Qt values readably in failure messages.

#include <QDateTime>
#include <QString>

#include <optional>
#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* out)
{
    *out << '"' << text.toStdString() << '"';
}

inline void PrintTo(const QDateTime& date, std::ostream* out)
{
    *out << date.toString(Qt::ISODateWithMs).toStdString();
}
QT_END_NAMESPACE
