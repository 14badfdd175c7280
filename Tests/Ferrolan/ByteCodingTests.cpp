/*
 * Tests the little-endian byte writer and reader and the MTP container header helpers. Each writer
 * test checks the exact bytes, and some read them back with a ByteReader. Reader tests check both
 * the decoded value and the offset left behind, including the truncated errors caught with
 * captureError. Strings carry a one-byte count of UTF-16 units, and that count includes the
 * terminating NUL.
 */
#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPContainer.h"
#include "Ferrolan/MTPError.h"

#include "Support/CaptureError.h"

#include <gtest/gtest.h>

using namespace Ferrolan;

namespace {

// Gives count copies of one UTF-16 unit, so the cut tests can state lengths as exact unit counts.
QString unitsOf(int count, QChar c = u'x') { return QString(count, c); }

} // namespace

TEST(ByteWriter, IntegersAreLittleEndian)
{
    ByteWriter writer;
    writer.u8(0x01);
    writer.u16(0x0302);
    writer.u32(0x07060504);
    writer.u64(0x0F0E0D0C0B0A0908ull);
    writer.raw(Bytes{0xAA, 0xBB});
    // Each integer appears low byte first: u16 0x0302 becomes 02 03, so the values 1 to 15 run in
    // order across all four widths.
    const Bytes expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0xAA, 0xBB};
    EXPECT_EQ(writer.data(), expected);

    ByteReader reader(writer.data());
    EXPECT_EQ(reader.u8(), 0x01);
    EXPECT_EQ(reader.u16(), 0x0302);
    EXPECT_EQ(reader.u32(), 0x07060504u);
    EXPECT_EQ(reader.u64(), 0x0F0E0D0C0B0A0908ull);
    // Only the two raw bytes are left, because nothing reads them back.
    EXPECT_EQ(reader.remaining(), 2);
}

TEST(ByteWriter, StringsCarryTheirNulAndCount)
{
    struct Case {
        QString text;
        Bytes expected;
    };
    // "A" encodes as count 2 (A plus NUL), then 41 00 and the NUL unit 00 00. An empty string is a
    // lone zero count with no NUL.
    const Case cases[] = {
        {QStringLiteral("A"), {0x02, 0x41, 0x00, 0x00, 0x00}},
        {QString(), {0x00}},
    };
    for (const Case& c : cases) {
        ByteWriter writer;
        writer.string(c.text);
        EXPECT_EQ(writer.data(), c.expected) << c.text.toStdString();
    }
}

TEST(ByteWriter, LongStringsAreCutBetweenUnits)
{
    struct Case {
        QString text;
        std::uint8_t count;
        QString kept;
    };
    const QString astral = QString::fromUcs4(U"\U0001F600"); // two UTF-16 units
    // The count byte includes the NUL, so at most 254 text units fit. 254 units plus the NUL give
    // 255, and 300 units are cut to 254. The astral character plus 10 units is 12 units, so the
    // count is 13. In 253 units plus a pair, only the high surrogate fits.
    const Case cases[] = {
        {unitsOf(254), 255, unitsOf(254)},
        {unitsOf(300), 255, unitsOf(254)},
        {astral + unitsOf(10), 13, astral + unitsOf(10)},
        // 253 units then one astral character: the cut falls inside the pair.
        {unitsOf(253) + astral, 255, unitsOf(253) + astral.left(1)},
    };
    for (const Case& c : cases) {
        ByteWriter writer;
        writer.string(c.text);
        const Bytes& bytes = writer.data();
        // One count byte plus two bytes per counted unit: for count 255 that is 1 + 510 = 511
        // bytes.
        ASSERT_EQ(bytes.size(), 1u + 2u * c.count);
        EXPECT_EQ(bytes[0], c.count);
        EXPECT_EQ(bytes[bytes.size() - 1], 0);
        EXPECT_EQ(bytes[bytes.size() - 2], 0);
        std::vector<char16_t> units;
        // Stops before the final NUL unit and rebuilds each kept unit from its little-endian byte
        // pair.
        for (std::size_t i = 1; i + 2 < bytes.size(); i += 2)
            units.push_back(static_cast<char16_t>(bytes[i] | bytes[i + 1] << 8));
        EXPECT_EQ(QString(reinterpret_cast<const QChar*>(units.data()), qsizetype(units.size())), c.kept);
    }
}

TEST(ByteReader, Strings)
{
    struct Case {
        Bytes bytes;
        QString expected;
        std::int64_t consumed;
    };
    // Only a final NUL unit is dropped as the terminator. Count 1 with just a NUL gives an empty
    // string after 3 bytes, and a last unit that is not NUL, as in "AB", is kept. Consumption
    // stops at the counted units, so the trailing 0xEE stays unread.
    const Case cases[] = {
        {{0x02, 0x41, 0x00, 0x00, 0x00}, QStringLiteral("A"), 5},
        {{0x00}, QString(), 1},
        {{0x01, 0x00, 0x00}, QString(), 3},
        {{0x03, 0x41, 0x00, 0x00, 0x00, 0x00, 0x00}, QStringLiteral("A") + QChar(u'\0'), 7},
        {{0x02, 0x41, 0x00, 0x42, 0x00}, QStringLiteral("AB"), 5},
        // A NUL in the middle stays, and all units are consumed.
        {{0x03, 0x41, 0x00, 0x00, 0x00, 0x42, 0x00, 0xEE}, QStringLiteral("A") + QChar(u'\0') + QStringLiteral("B"), 7},
        // A lone surrogate becomes U+FFFD.
        {{0x03, 0x00, 0xD8, 0x41, 0x00, 0x00, 0x00}, QString(QChar(0xFFFD)) + QStringLiteral("A"), 7},
        // A well-formed pair survives.
        {{0x03, 0x3D, 0xD8, 0x00, 0xDE, 0x00, 0x00}, QString::fromUcs4(U"\U0001F600"), 7},
    };
    for (const Case& c : cases) {
        ByteReader reader(c.bytes);
        EXPECT_EQ(reader.string(), c.expected);
        EXPECT_EQ(reader.offset(), c.consumed);
    }
}

TEST(ByteReader, RunningShortThrowsTruncated)
{
    struct Case {
        const char* what;
        Bytes bytes;
        std::function<void(ByteReader&)> read;
        std::int64_t need;
        std::int64_t have;
        std::int64_t offsetAfter;
    };
    // Fixed-width reads that fall short leave the offset where it was. String and array reads have
    // already consumed their count when the element check fails. For example, count 3 needs 6
    // bytes but finds 2, leaving the offset at 1. An array count of 2 u32 values needs 8 bytes but
    // finds 7, leaving the offset at 4.
    const Case cases[] = {
        {"u16 with one byte", {0x01}, [](ByteReader& r) { r.u16(); }, 2, 1, 0},
        {"u32 at the end", {}, [](ByteReader& r) { r.u32(); }, 4, 0, 0},
        {"u64 with seven", {1, 2, 3, 4, 5, 6, 7}, [](ByteReader& r) { r.u64(); }, 8, 7, 0},
        {"string without count", {}, [](ByteReader& r) { r.string(); }, 1, 0, 0},
        {"string short of units", {0x03, 0x41, 0x00}, [](ByteReader& r) { r.string(); }, 6, 2, 1},
        {"u32 array short", {0x02, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7}, [](ByteReader& r) { r.u32Array(); }, 8, 7, 4},
        {"u16 array short", {0x03, 0, 0, 0, 1, 2, 3, 4, 5}, [](ByteReader& r) { r.u16Array(); }, 6, 5, 4},
    };
    for (const Case& c : cases) {
        ByteReader reader(c.bytes);
        const MTPError error = captureError([&] { c.read(reader); });
        EXPECT_EQ(error, MTPError::truncated(c.need, c.have)) << c.what;
        EXPECT_EQ(reader.offset(), c.offsetAfter) << c.what;
    }
}

TEST(ByteReader, Arrays)
{
    // Unlike a plain u32 read, an array read without a whole count returns empty instead of
    // throwing, and consumes nothing.
    const Bytes threeBytes{1, 2, 3};
    ByteReader shortReader(threeBytes);
    EXPECT_TRUE(shortReader.u32Array().empty());
    EXPECT_EQ(shortReader.offset(), 0);

    // A zero count consumes its four bytes and yields no elements, leaving 0xFF unread.
    const Bytes empty{0, 0, 0, 0, 0xFF};
    ByteReader emptyReader(empty);
    EXPECT_TRUE(emptyReader.u32Array().empty());
    EXPECT_EQ(emptyReader.offset(), 4);

    const Bytes two{2, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x99};
    ByteReader u16Reader(two);
    EXPECT_EQ(u16Reader.u16Array(), (std::vector<std::uint16_t>{1, 2}));
    EXPECT_EQ(u16Reader.remaining(), 1);

    const Bytes handles{2, 0, 0, 0, 0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
    ByteReader u32Reader(handles);
    EXPECT_EQ(u32Reader.u32Array(), (std::vector<std::uint32_t>{1, 0xFFFFFFFF}));
}

TEST(ByteReader, OffsetBeyondTheEnd)
{
    const Bytes bytes{1, 2};
    // A start offset past the end clamps remaining to 0. Scalar and string reads then throw with
    // have 0, while both array reads just return empty.
    ByteReader reader(bytes, 10);
    EXPECT_EQ(reader.remaining(), 0);
    EXPECT_EQ(captureError([&] { reader.u8(); }), MTPError::truncated(1, 0));
    EXPECT_EQ(captureError([&] { reader.u64(); }), MTPError::truncated(8, 0));
    EXPECT_EQ(captureError([&] { reader.string(); }), MTPError::truncated(1, 0));
    EXPECT_TRUE(reader.u16Array().empty());
    EXPECT_TRUE(reader.u32Array().empty());
}

TEST(ByteReader, ReadsASliceFromItsFirstByte)
{
    const Bytes bytes{0xAA, 0xBB, 0x34, 0x12};
    // Offsets count from the start of the view handed in, not from the start of the underlying
    // buffer.
    ByteReader reader(ByteView(bytes).subspan(2));
    EXPECT_EQ(reader.offset(), 0);
    EXPECT_EQ(reader.u16(), 0x1234);
    EXPECT_EQ(reader.remaining(), 0);
}

TEST(MTPContainer, HeaderIsLengthTypeCodeAndTransactionLittleEndian)
{
    ByteWriter writer;
    writer.u8(0xEE);
    // The header is appended after the existing 0xEE byte. Its fields are the length as u32, the
    // type as u16, the code as u16, then the transaction as u32.
    MTPContainer::writeHeader(writer, 0x04030201, 0x0605, 0x0807, 0x0C0B0A09);
    EXPECT_EQ(writer.data(), (Bytes{0xEE, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));

    // The length is 12 header bytes plus 4 per parameter, giving 12 with none and 20 with two.
    // Parameters follow in order, each little-endian.
    EXPECT_EQ(MTPContainer::withParameters(0x0001, 0x1002, 7, {}), (Bytes{12, 0, 0, 0, 1, 0, 2, 0x10, 7, 0, 0, 0}));
    EXPECT_EQ(MTPContainer::withParameters(0x0003, 0x2001, 0xFFFFFFFF, {0x11223344, 5}),
              (Bytes{20, 0, 0, 0, 3, 0, 1, 0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x44, 0x33, 0x22, 0x11, 5, 0, 0, 0}));
}

TEST(MTPContainer, LengthFieldIsUnknownWhenTheWholeDoesNotFit)
{
    struct Case {
        std::uint64_t payload;
        std::uint32_t expected;
    };
    // The length is payload + 12 only when the sum stays below 0xFFFFFFFF. For example, 500 gives
    // 512, and 0xFFFFFFFF - 13 gives 0xFFFFFFFE. A payload of 0xFFFFFFFFFFFFFFF8, whose sum with
    // 12 would wrap to 4 in 64 bits, still gives unknownLength.
    const Case cases[] = {
        {0, 12},
        {500, 512},
        {0xFFFFFFFFull - 13, 0xFFFFFFFE},
        // A whole of exactly 0xFFFFFFFF bytes would read as the unknown length anyway.
        {0xFFFFFFFFull - 12, MTPContainer::unknownLength},
        {0xFFFFFFFFull, MTPContainer::unknownLength},
        {5'000'000'000ull, MTPContainer::unknownLength},
        {0xFFFFFFFFFFFFFFFFull, MTPContainer::unknownLength},
        {0xFFFFFFFFFFFFFFF8ull, MTPContainer::unknownLength},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MTPContainer::lengthField(c.payload), c.expected) << c.payload;
}
