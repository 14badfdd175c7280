/*
 * Tests how MTPStorage and MTPObject are read from StorageInfo and ObjectInfo datasets built by
 * the Support helpers. A cut dataset must raise MTPError::truncated with the bytes that the one
 * failing read needed and had. Date tests pin the process time zone through ScopedTimeZone, so
 * local and UTC readings of the same text differ. Equality tests put one-field variants into an
 * unordered_set to show that every field counts.
 */
#include "Ferrolan/ByteReader.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"

#include "Support/FakeChannel.h"
#include "Support/QtPrinters.h"
#include "Support/ScopedTimeZone.h"

#include "Support/CaptureError.h"

#include <gtest/gtest.h>

#include <unordered_set>

using namespace Ferrolan;
using Support::Datasets::ObjectFields;

namespace {

// Three hours east of UTC, without daylight saving: local and UTC readings differ.
constexpr const char* testZone = "KVR-3";

// Expected instants are built in UTC so they do not depend on the zone in force.
QDateTime utc(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC);
}

// The reader is local to the call. Tests that check how much is left unread build their own
// ByteReader.
MTPStorage readStorage(std::uint32_t id, const Bytes& bytes)
{
    ByteReader reader(bytes);
    return MTPStorage(id, reader);
}

MTPObject readObject(std::uint32_t handle, const Bytes& bytes)
{
    ByteReader reader(bytes);
    return MTPObject(handle, reader);
}

} // namespace

TEST(MTPStorage, ReadsStorageInfo)
{
    const Bytes bytes = Support::Datasets::storageInfo(64'000'000'000ull, 12'345'678'901ull,
                                                       QStringLiteral("Internal shared storage"), QStringLiteral("vol-1"));
    // Two extra bytes after the dataset show that reading stops after the volume identifier.
    Bytes withTrailer = bytes;
    withTrailer.insert(withTrailer.end(), {0xDE, 0xAD});
    ByteReader reader(withTrailer);
    const MTPStorage storage(0x00010001, reader);
    EXPECT_EQ(storage, MTPStorage(0x00010001, 64'000'000'000ull, 12'345'678'901ull,
                                  QStringLiteral("Internal shared storage"), QStringLiteral("vol-1")));
    EXPECT_EQ(reader.remaining(), 2) << "bytes after the volume identifier are not read";
}

TEST(MTPStorage, Name)
{
    struct Case {
        std::uint32_t id;
        QString description;
        QString volume;
        QString expected;
    };
    // Falls back from the description to the volume identifier, then to "Storage " plus the ID as
    // eight uppercase hex digits: 0x2 gives 00000002.
    const Case cases[] = {
        {0x00010001, QStringLiteral("SD card"), QStringLiteral("vol"), QStringLiteral("SD card")},
        {0x00010001, QString(), QStringLiteral("vol"), QStringLiteral("vol")},
        {0x00010001, QString(), QString(), QStringLiteral("Storage 00010001")},
        {0xABCDEF01, QString(), QString(), QStringLiteral("Storage ABCDEF01")},
        {0x2, QString(), QString(), QStringLiteral("Storage 00000002")},
    };
    for (const Case& c : cases) {
        const MTPStorage storage = readStorage(c.id, Support::Datasets::storageInfo(1, 1, c.description, c.volume));
        EXPECT_EQ(storage.name(), c.expected);
    }
}

TEST(MTPStorage, TruncatedStorageInfoThrows)
{
    // "ab" takes a count byte then three UTF-16 units, bytes 26 to 32, so the volume count sits at
    // byte 33. A cut at 30 leaves 3 of the 6 unit bytes: need 6, have 3.
    const Bytes full = Support::Datasets::storageInfo(1, 2, QStringLiteral("ab"), QStringLiteral("c"));
    struct Case {
        const char* what;
        std::size_t length;
        std::int64_t need;
        std::int64_t have;
    };
    // Fixed part: 3 x u16, 2 x u64, u32 = 26 bytes; then the two strings.
    const Case cases[] = {
        {"empty", 0, 2, 0},
        {"inside MaxCapacity", 10, 8, 4},
        {"inside FreeSpaceInObjects", 24, 4, 2},
        {"before FreeSpaceInObjects", 22, 4, 0},
        {"no description count", 26, 1, 0},
        {"inside the description", 30, 6, 3},
        {"no volume identifier", 33, 1, 0},
    };
    // need and have describe only the read that failed. A cut at 10 leaves 4 of MaxCapacity's 8
    // bytes after the three 16-bit fields.
    for (const Case& c : cases) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_EQ(captureError([&] { readStorage(1, cut); }), MTPError::truncated(c.need, c.have)) << c.what;
    }
}

TEST(MTPStorage, EqualityAndHashCoverEveryField)
{
    const MTPStorage base(1, 2, 3, QStringLiteral("d"), QStringLiteral("v"));
    const MTPStorage variants[] = {
        MTPStorage(9, 2, 3, QStringLiteral("d"), QStringLiteral("v")),
        MTPStorage(1, 9, 3, QStringLiteral("d"), QStringLiteral("v")),
        MTPStorage(1, 2, 9, QStringLiteral("d"), QStringLiteral("v")),
        MTPStorage(1, 2, 3, QStringLiteral("x"), QStringLiteral("v")),
        MTPStorage(1, 2, 3, QStringLiteral("d"), QStringLiteral("x")),
    };
    // base is inserted twice and counts once. Each variant changes one field and must be unequal,
    // giving 1 + 5 = 6 entries.
    std::unordered_set<MTPStorage> set{base, base};
    for (const MTPStorage& variant : variants) {
        EXPECT_NE(variant, base);
        set.insert(variant);
    }
    EXPECT_EQ(set.size(), 6u);
    EXPECT_EQ(std::hash<MTPStorage>()(base), std::hash<MTPStorage>()(MTPStorage(base)));
}

TEST(MTPObject, ReadsObjectInfo)
{
    // In this zone a local reading of the date would land three hours off the expected UTC
    // instant.
    Support::ScopedTimeZone zone(testZone);
    const Bytes bytes = Support::Datasets::objectInfo(ObjectFields{.storageID = 0x00010001,
                                                                      .format = 0x3801,
                                                                      .compressedSize = 123456,
                                                                      .parent = 42,
                                                                      .name = QStringLiteral("IMG_0001.JPG"),
                                                                      .captureDate = QStringLiteral("20200101T000000"),
                                                                      .modificationDate = QStringLiteral("20240315T103000Z"),
                                                                      .keywords = QStringLiteral("holiday")});
    ByteReader reader(bytes);
    const MTPObject object(7, reader);
    // The capture date is not kept. The trailing Z makes the modification date UTC.
    EXPECT_EQ(object, MTPObject(7, 0x00010001, 0x3801, 123456, 42, QStringLiteral("IMG_0001.JPG"),
                                utc(2024, 3, 15, 10, 30, 0)));
    // What is left is the Keywords count byte plus "holiday" as eight two-byte units.
    EXPECT_EQ(reader.remaining(), 1 + 2 * 8) << "the Keywords string is not read";
}

TEST(MTPObject, DatasetEndingAfterTheModificationDateIsComplete)
{
    // A dataset that ends right after ModificationDate still gives an object with no error. A cut
    // inside that date throws, as the truncation test shows.
    Bytes bytes = Support::Datasets::objectInfo(ObjectFields{.parent = 3, .name = QStringLiteral("a")});
    bytes.pop_back(); // the Keywords string
    const MTPObject object = readObject(9, bytes);
    EXPECT_EQ(object.name, QStringLiteral("a"));
    EXPECT_EQ(object.modified, std::nullopt);
}

// 0xFFFFFFFF is kept as a size of 4294967295 bytes.
TEST(MTPObject, SizeOfFourGiBAndMoreStaysAsReported)
{
    const MTPObject object = readObject(
        1, Support::Datasets::objectInfo(ObjectFields{.compressedSize = 0xFFFFFFFF, .name = QStringLiteral("big.mkv")}));
    EXPECT_EQ(object.size, 4'294'967'295ull);
}

TEST(MTPObject, TruncatedObjectInfoThrows)
{
    const Bytes full = Support::Datasets::objectInfo(ObjectFields{.name = QStringLiteral("ab"),
                                                                      .captureDate = QStringLiteral("20200101T000000"),
                                                                      .modificationDate = QStringLiteral("20200101T000000")});
    // Fixed part is 52 bytes; name "ab" 7 bytes; CaptureDate 33 bytes; ModificationDate 33 bytes.
    struct Case {
        const char* what;
        std::size_t length;
        std::int64_t need;
        std::int64_t have;
    };
    // The need values place the fields: the compressed size starts at byte 8 and the parent at 38.
    // Each date is a count byte plus 32 bytes, so the modification date starts at 92, and a cut at
    // 124 has 31 of its 32 bytes.
    const Case cases[] = {
        {"empty", 0, 4, 0},
        {"inside ObjectCompressedSize", 10, 4, 2},
        {"inside ParentObject", 40, 4, 2},
        {"no file name", 52, 1, 0},
        {"inside the file name", 55, 6, 2},
        {"capture date cut short", 52 + 7 + 20, 32, 19},
        {"no modification date", 52 + 7 + 33, 1, 0},
        {"modification date cut short", 52 + 7 + 33 + 32, 32, 31},
    };
    for (const Case& c : cases) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length));
        EXPECT_EQ(captureError([&] { readObject(1, cut); }), MTPError::truncated(c.need, c.have)) << c.what;
    }
}

TEST(MTPObject, OnlyTheAssociationFormatIsADirectory)
{
    // 0x3000 and 0x3002 sit next to 0x3001, so the check is an exact match on the format code.
    const std::pair<std::uint16_t, bool> cases[] = {
        {0x3001, true}, {0x3000, false}, {0x3801, false}, {0x3002, false}, {0xB982, false}, {0x0000, false},
    };
    for (const auto& [format, isDirectory] : cases) {
        MTPObject object;
        object.format = format;
        EXPECT_EQ(object.isDirectory(), isDirectory) << std::hex << format;
    }
}

TEST(MTPObject, ParsesModificationDates)
{
    Support::ScopedTimeZone zone(testZone);
    const std::optional<QDateTime> none;
    // 10:30 in the zone three hours east is 07:30 UTC.
    const QDateTime localReading = utc(2024, 3, 15, 7, 30, 0); // 10:30 three hours east
    const QDateTime utcReading = utc(2024, 3, 15, 10, 30, 0);
    struct Case {
        QString text;
        std::optional<QDateTime> expected;
    };
    // The first 15 characters must be yyyyMMdd'T'HHmmss, in ASCII digits with an uppercase T, and
    // a real date and time. Whatever follows is ignored except that a final Z makes the reading
    // UTC. So "+0200" is read as local, and ".0Z" or " garbage Z" as UTC.
    const Case cases[] = {
        {QStringLiteral("20240315T103000"), localReading},
        {QStringLiteral("20240315T103000Z"), utcReading},
        {QStringLiteral("20240315T103000.0Z"), utcReading},
        {QStringLiteral("20240315T103000.5"), localReading},
        {QStringLiteral("20240315T103000+0200"), localReading},
        {QStringLiteral("20240315T103000-0500"), localReading},
        {QStringLiteral("20240315T103000 garbage Z"), utcReading},
        {QStringLiteral("20240229T235959Z"), utc(2024, 2, 29, 23, 59, 59)},
        {QStringLiteral("19991231T000000Z"), utc(1999, 12, 31, 0, 0, 0)},
        {QStringLiteral("2024031T103000"), none},  // 14 characters
        {QStringLiteral("20240315T10300"), none},  // 14 characters
        {QStringLiteral("20240315T10300Z"), none}, // 15, but the Z stands in a digit's place
        {QString(), none},
        {QStringLiteral("Z"), none},
        {QStringLiteral("2024-03-15T10:30:00"), none},
        {QStringLiteral("20240315 103000"), none},
        {QStringLiteral("20240315t103000"), none},
        {QStringLiteral("2024031x5T103000"), none},
        {QStringLiteral("+2024315T103000"), none},
        {QStringLiteral(" 20240315T10300"), none},
        {QStringLiteral("20240230T103000"), none},   // no such day
        {QStringLiteral("20230229T103000"), none},   // not a leap year
        {QStringLiteral("20241315T103000"), none},   // month 13
        {QStringLiteral("20240015T103000"), none},   // month 0
        {QStringLiteral("20240300T103000"), none},   // day 0
        {QStringLiteral("20240315T243000"), none},   // hour 24
        {QStringLiteral("20240315T106000"), none},   // minute 60
        {QStringLiteral("20240315T103060"), none},   // second 60
        {QStringLiteral("00000315T103000Z"), none},  // no year 0
        {QStringLiteral("unknown date text"), none},
        {QString::fromUtf16(u"2024031\uFF15T103000"), none}, // a full-width digit
        {QString::fromUtf16(u"2024031\u0665T103000"), none}, // an Arabic-Indic digit
    };
    for (const Case& c : cases) {
        const std::optional<QDateTime> parsed = MTPObject::parseDate(c.text);
        EXPECT_EQ(parsed, c.expected) << c.text.toStdString();
    }
}

TEST(MTPObject, LocalDatesAcrossDaylightSavingChanges)
{
    // One hour east of UTC, two in summer: from 02:00 on the last Sunday of
    // March to 03:00 on the last Sunday of October.
    Support::ScopedTimeZone zone("KVR-1KVS-2,M3.5.0/2,M10.5.0/3");
    struct Case {
        const char* text;
        QDateTime expected;
    };
    // The skipped 02:30 in March takes the winter offset and gives 01:30 UTC, the same instant as
    // 03:30 summer time. The repeated 02:30 in October takes the first, summer offset and gives
    // 00:30 UTC.
    const Case cases[] = {
        {"20240115T120000", utc(2024, 1, 15, 11, 0, 0)},
        {"20240715T120000", utc(2024, 7, 15, 10, 0, 0)},
        {"20240331T013000", utc(2024, 3, 31, 0, 30, 0)},
        {"20240331T023000", utc(2024, 3, 31, 1, 30, 0)}, // does not exist: read with the winter offset
        {"20240331T033000", utc(2024, 3, 31, 1, 30, 0)},
        {"20241027T013000", utc(2024, 10, 26, 23, 30, 0)},
        {"20241027T023000", utc(2024, 10, 27, 0, 30, 0)}, // exists twice: the first
        {"20241027T033000", utc(2024, 10, 27, 2, 30, 0)},
    };
    for (const Case& c : cases) {
        const std::optional<QDateTime> parsed = MTPObject::parseDate(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed, c.expected) << c.text;
        // Formatting the expected instant must give the parsed value's local wall clock, so
        // formatDate uses the offset in force at that instant.
        if (parsed) {
            EXPECT_EQ(parsed->toLocalTime().toString(QStringLiteral("yyyyMMdd'T'HHmmss")),
                      MTPObject::formatDate(c.expected))
                << c.text;
        }
    }
    // July is summer, +2, and January is winter, +1, so both read 12:00 local.
    EXPECT_EQ(MTPObject::formatDate(utc(2024, 7, 15, 10, 0, 0)), QStringLiteral("20240715T120000"));
    EXPECT_EQ(MTPObject::formatDate(utc(2024, 1, 15, 11, 0, 0)), QStringLiteral("20240115T120000"));
}

TEST(MTPObject, ReadsTheModificationDateFromTheDataset)
{
    Support::ScopedTimeZone zone(testZone);
    struct Case {
        QString text;
        std::optional<QDateTime> expected;
    };
    // Dataset dates are parsed the same way, and text that does not parse leaves modified empty
    // instead of failing the read.
    const Case cases[] = {
        {QStringLiteral("20240315T103000"), utc(2024, 3, 15, 7, 30, 0)},
        {QStringLiteral("20240315T103000.0Z"), utc(2024, 3, 15, 10, 30, 0)},
        {QStringLiteral("not a date"), std::nullopt},
    };
    for (const Case& c : cases) {
        const MTPObject object = readObject(
            1, Support::Datasets::objectInfo(ObjectFields{.name = QStringLiteral("f"), .modificationDate = c.text}));
        EXPECT_EQ(object.modified, c.expected) << c.text.toStdString();
    }
}

TEST(MTPObject, WritesDatesInLocalTime)
{
    Support::ScopedTimeZone zone(testZone);
    struct Case {
        QDateTime date;
        QString expected;
    };
    // 22:00:01 UTC on 31 December plus three hours rolls over to 01:00:01 on 1 January. The 789 ms
    // are dropped, not rounded.
    const Case cases[] = {
        {utc(2024, 3, 15, 7, 30, 0), QStringLiteral("20240315T103000")},
        {utc(2023, 12, 31, 22, 0, 1), QStringLiteral("20240101T010001")},
        {QDateTime(QDate(2001, 2, 3), QTime(4, 5, 6, 789), Qt::LocalTime), QStringLiteral("20010203T040506")},
    };
    for (const Case& c : cases) {
        const QString text = MTPObject::formatDate(c.date);
        EXPECT_EQ(text, c.expected);
        // There is no fraction and no Z, so the text reads back as local time.
        EXPECT_EQ(text.size(), 15);
        // Reading the text back gives the same instant, to the second.
        EXPECT_EQ(MTPObject::parseDate(text), c.date.addMSecs(-c.date.time().msec()));
    }
}

TEST(MTPObject, EqualityAndHashCoverEveryField)
{
    const MTPObject base(1, 2, 0x3000, 4, 5, QStringLiteral("n"), utc(2020, 1, 1, 0, 0, 0));
    // Seven copies of base, each changed in one field, plus base itself make 8 distinct entries.
    std::vector<MTPObject> variants(7, base);
    variants[0].handle = 9;
    variants[1].storageID = 9;
    variants[2].format = 0x3001;
    variants[3].size = 9;
    variants[4].parent = 9;
    variants[5].name = QStringLiteral("m");
    variants[6].modified = std::nullopt;
    std::unordered_set<MTPObject> set{base, base};
    for (const MTPObject& variant : variants) {
        EXPECT_NE(variant, base);
        set.insert(variant);
    }
    EXPECT_EQ(set.size(), 8u);

    // The same instant in another time representation is the same date.
    MTPObject sameInstant = base;
    // A +1 h offset is the same instant in another form. Equality and hash compare instants, so
    // the copy matches base.
    sameInstant.modified = base.modified->toOffsetFromUtc(3600);
    EXPECT_EQ(sameInstant, base);
    EXPECT_EQ(std::hash<MTPObject>()(sameInstant), std::hash<MTPObject>()(base));
}
