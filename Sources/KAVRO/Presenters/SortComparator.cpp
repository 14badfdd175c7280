/*
 * Orders listed objects for the file table by one key and one direction. compare dispatches on the
 * key and flips the sign for descending order. compareNames walks both names run by run, with
 * digit runs compared by value and other runs through a shared case-insensitive collator.
 */
#include "KAVRO/Presenters/SortComparator.h"

#include "KAVRO/Presenters/Formatting.h"

#include <QCollator>
#include <QStringView>

namespace KAVRO {

namespace {

// The next run of digits or of other characters, from `at` on.
QStringView run(const QString& text, qsizetype& at)
{
    const qsizetype start = at;
    const bool digits = text.at(at).isDigit();
    while (at < text.size() && text.at(at).isDigit() == digits)
        ++at;
    return QStringView(text).mid(start, at - start);
}

int compareNumbers(QStringView a, QStringView b)
{
    // Leading zeros are dropped but one digit is always kept. The runs then compare by length and
    // then digit by digit, with no integer conversion that could overflow: "007" against "10"
    // becomes "7" against "10", and the shorter one is smaller.
    while (a.size() > 1 && a.front() == QLatin1Char('0'))
        a = a.mid(1);
    while (b.size() > 1 && b.front() == QLatin1Char('0'))
        b = b.mid(1);
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    for (qsizetype i = 0; i < a.size(); ++i) {
        const int da = a.at(i).digitValue();
        const int db = b.at(i).digitValue();
        if (da != db)
            return da < db ? -1 : 1;
    }
    return 0;
}

int sign(int value)
{
    return (value > 0) - (value < 0);
}

} // namespace

int SortComparator::compareNames(const QString& a, const QString& b)
{
    // Built once, on the first call, with the default locale of that moment.
    static const QCollator collator = [] {
        QCollator made;
        made.setCaseSensitivity(Qt::CaseInsensitive);
        return made;
    }();
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const bool digitsA = a.at(i).isDigit();
        const bool digitsB = b.at(j).isDigit();
        const QStringView runA = run(a, i);
        const QStringView runB = run(b, j);
        int order = 0;
        if (digitsA && digitsB) {
            order = compareNumbers(runA, runB);
        } else {
            order = sign(collator.compare(runA, runB));
            if (order == 0)
                order = sign(QStringView(runA).compare(runB, Qt::CaseInsensitive));
        }
        if (order != 0)
            return order;
    }
    // When one name runs out first, the name with characters left sorts after it: "file" comes
    // before "file2".
    if (i < a.size())
        return 1;
    if (j < b.size())
        return -1;
    return 0;
}

int SortComparator::compare(const Ferrolan::MTPObject& a, const Ferrolan::MTPObject& b) const
{
    int order = 0;
    switch (key) {
    case Key::name:
        order = compareNames(a.name, b.name);
        break;
    case Key::size:
        order = a.size < b.size ? -1 : (a.size > b.size ? 1 : 0);
        break;
    case Key::modified: {
        const QDateTime da = sortDate(a);
        const QDateTime db = sortDate(b);
        order = da < db ? -1 : (db < da ? 1 : 0);
        break;
    }
    }
    // Negating the whole result reverses every key, so undated objects, which sortDate puts first
    // when ascending, come last when descending.
    return ascending ? order : -order;
}

} // namespace KAVRO
