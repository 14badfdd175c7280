/*
 * Tests Format's size and date text, the display names of storages, and sortDate. Sizes are
 * checked under US English and German locales, which differ here only in the decimal separator.
 * Dates are checked under fixed time zones and several locales, to pin down local time, locale
 * order and the absence of seconds. ScopedLocale and ScopedTimeZone are held for a block, and a
 * locale that must end before the next one begins is wrapped in its own braces.
 */
#include "KAVRO/Presenters/Formatting.h"

#include "Support/ScopedTimeZone.h"

#include "Support/QtPrinters.h"
#include "Support/ScopedLocale.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <algorithm>
#include <limits>
#include <vector>

using namespace KAVRO;

using Support::ScopedLocale;

namespace {

// One size in bytes with its expected text under US English and under German.
struct SizeCase {
    std::uint64_t bytes;
    const char* english;
    const char* german;
};

class FormatSize : public ::testing::TestWithParam<SizeCase> {};

} // namespace

TEST_P(FormatSize, ChoosesTheUnitBeforeRounding)
{
    {
        // The braces end this English locale before the German one is installed, so the two scoped
        // locales never overlap.
        const ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
        EXPECT_EQ(Format::size(GetParam().bytes), QString::fromUtf8(GetParam().english));
    }
    const ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(Format::size(GetParam().bytes), QString::fromUtf8(GetParam().german));
}

// Units step by 1024 and are chosen from the raw byte count before rounding. For example,
// 1'048'575 is below 1 MB, so it stays in KB and rounds to "1024 KB", not "1.0 MB", and 1536 bytes
// (1.5 KB) rounds to 2 KB. Decimals grow with the unit: none for KB, one for MB, two for GB and
// three for TB and PB. 0x3FFFFFFFFFFFF is 2^50 − 1, one byte short of 1 PB. The largest uint64 is
// 2^64 − 1, so it stays in PB as 16384.000.
INSTANTIATE_TEST_SUITE_P(
    Format, FormatSize,
    ::testing::Values(SizeCase{0, "0 bytes", "0 bytes"}, SizeCase{1, "1 byte", "1 byte"},
                      SizeCase{1023, "1023 bytes", "1023 bytes"}, SizeCase{1024, "1 KB", "1 KB"},
                      SizeCase{1536, "2 KB", "2 KB"}, SizeCase{1'048'575, "1024 KB", "1024 KB"},
                      SizeCase{1'048'576, "1.0 MB", "1,0 MB"}, SizeCase{1'073'741'823, "1024.0 MB", "1024,0 MB"},
                      SizeCase{1'073'741'824, "1.00 GB", "1,00 GB"},
                      SizeCase{1'099'511'627'775, "1024.00 GB", "1024,00 GB"},
                      SizeCase{1'099'511'627'776, "1.000 TB", "1,000 TB"},
                      SizeCase{0x3FFFFFFFFFFFF, "1024.000 TB", "1024,000 TB"},
                      SizeCase{1ull << 50, "1.000 PB", "1,000 PB"},
                      SizeCase{std::numeric_limits<std::uint64_t>::max(), "16384.000 PB", "16384,000 PB"}),
    [](const auto& info) { return "Bytes" + std::to_string(info.param.bytes); });

TEST(Format, NoDateGivesTwoDashes)
{
    EXPECT_EQ(Format::date(std::nullopt), QStringLiteral("--"));
}

TEST(Format, ADateIsAMediumDateAndAShortTimeInLocalTime)
{
    // A POSIX TZ offset gives the hours to add to local time to reach UTC, so -3 puts local time
    // three hours ahead: 12:07:40 UTC becomes 15:07 local.
    const Support::ScopedTimeZone zone("KVR-3");
    const ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    const QDateTime noonUTC(QDate(2024, 3, 5), QTime(12, 7, 40), Qt::UTC);

    const QString text = Format::date(noonUTC);
    // A medium US English date has the abbreviated month, the day, a comma and the year, followed
    // by the time.
    EXPECT_TRUE(text.startsWith(QStringLiteral("Mar 5, 2024 "))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("3:07"))) << text.toStdString(); // 15:07 local
    EXPECT_TRUE(text.contains(QStringLiteral("PM"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("40"))) << text.toStdString(); // no seconds
    EXPECT_FALSE(text.contains(QStringLiteral("Tue"))) << text.toStdString(); // no weekday
}

TEST(Format, NoLocaleShowsSeconds)
{
    const Support::ScopedTimeZone zone("UTC0");
    const QDateTime date(QDate(2024, 3, 5), QTime(15, 7, 40), Qt::UTC);
    // For each locale, the seconds (40) must not appear in the locale's own digits or in ASCII
    // digits. The year must appear in the locale's digits with any group separator removed, since
    // some locales would group 2024.
    for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::English, QLocale::UnitedKingdom),
                                  QLocale(QLocale::German, QLocale::Germany), QLocale(QLocale::Finnish),
                                  QLocale(QLocale::Japanese), QLocale(QLocale::Arabic, QLocale::Egypt)}) {
        const ScopedLocale scoped(locale);
        const QString text = Format::date(date);
        const std::string what = locale.name().toStdString() + ": " + text.toStdString();
        EXPECT_FALSE(text.contains(locale.toString(40))) << what;
        EXPECT_FALSE(text.contains(QStringLiteral("40"))) << what;
        EXPECT_TRUE(text.contains(locale.toString(2024).remove(locale.groupSeparator()))) << what;
    }
    const ScopedLocale c(QLocale::c());
    // In the C locale the text is a fixed day-month-year form with a 24-hour time and no seconds.
    EXPECT_EQ(Format::date(date), QStringLiteral("5 Mar 2024 15:07"));
}

TEST(Format, TheDateFollowsTheLocale)
{
    const Support::ScopedTimeZone zone("UTC0");
    // The German text must differ from the English one, yet keep the year and the 24-hour time and
    // show no weekday name.
    const QDateTime date(QDate(2024, 3, 5), QTime(15, 7), Qt::UTC);
    QString english;
    {
        const ScopedLocale locale(QLocale(QLocale::English, QLocale::UnitedStates));
        english = Format::date(date);
    }
    const ScopedLocale german(QLocale(QLocale::German, QLocale::Germany));
    const QString text = Format::date(date);
    EXPECT_NE(text, english);
    EXPECT_TRUE(text.contains(QStringLiteral("2024"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("15:07"))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("Dienstag"))) << text.toStdString();
}

// The fourth constructor argument is preferred as the name, then the fifth; when both are empty
// the name is "Storage" plus the ID as eight zero-padded uppercase hex digits.
TEST(Format, AStorageWithoutNamesIsNamedByItsHexadecimalID)
{
    const ScopedLocale english(QLocale(QLocale::English, QLocale::UnitedStates));
    struct Case {
        Ferrolan::MTPStorage storage;
        QString expected;
    };
    const std::vector<Case> cases = {
        {Ferrolan::MTPStorage(0x00010001, 0, 0, "", ""), "Storage 00010001"},
        {Ferrolan::MTPStorage(0xABCDEF12, 0, 0, "", ""), "Storage ABCDEF12"},
        {Ferrolan::MTPStorage(0x00010001, 0, 0, "", "SD card"), "SD card"},
        {Ferrolan::MTPStorage(0x00010001, 0, 0, "Internal shared storage", "SD card"), "Internal shared storage"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(displayName(c.storage), c.expected);
}

// sortDate must give an undated object a valid date that sorts before even year 1, and must return
// a dated object's own modification time unchanged.
TEST(Format, UndatedObjectsSortFirst)
{
    const Ferrolan::MTPObject undated(1, 0x00010001, 0x3000, 0, 0, "u", std::nullopt);
    const Ferrolan::MTPObject ancient(2, 0x00010001, 0x3000, 0, 0, "a",
                                      QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC));
    const Ferrolan::MTPObject recent(3, 0x00010001, 0x3000, 0, 0, "r", QDateTime::currentDateTime());
    std::vector<Ferrolan::MTPObject> objects{recent, undated, ancient};
    // The objects start as recent, undated, ancient, and a sort on sortDate must yield handles 1,
    // 2, 3.
    std::stable_sort(objects.begin(), objects.end(),
                     [](const auto& a, const auto& b) { return sortDate(a) < sortDate(b); });
    EXPECT_EQ(objects[0].handle, 1u);
    EXPECT_EQ(objects[1].handle, 2u);
    EXPECT_EQ(objects[2].handle, 3u);
    EXPECT_TRUE(sortDate(undated).isValid());
    EXPECT_EQ(sortDate(recent), *recent.modified);
}
