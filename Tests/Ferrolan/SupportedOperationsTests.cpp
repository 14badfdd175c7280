#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/SupportedOperations.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace Ferrolan;

namespace {

// The fields before OperationsSupported, with a vendor description.
ByteWriter deviceInfoHead()
{
    ByteWriter writer;
    writer.u16(100);
    writer.u32(6);
    writer.u16(100);
    writer.string(QStringLiteral("microsoft.com: 1.0; android.com: 1.0;"));
    writer.u16(0);
    return writer;
}

} // namespace

TEST(SupportedOperations, ReadsTheListAfterTheHead)
{
    ByteWriter writer = deviceInfoHead();
    writer.u32(3);
    writer.u16(0x1001);
    writer.u16(0x95C1);
    writer.u16(0x1001);
    writer.u32(0xDEADBEEF); // the fields after the list are not read
    EXPECT_EQ(supportedOperations(writer.data()), (std::set<std::uint16_t>{0x1001, 0x95C1}));
}

TEST(SupportedOperations, ShortDatasets)
{
    const Bytes head = deviceInfoHead().data();
    // Ending right after the head, or with a partial count, gives no operations.
    EXPECT_TRUE(supportedOperations(head).empty());
    Bytes partialCount = head;
    partialCount.insert(partialCount.end(), {1, 0});
    EXPECT_TRUE(supportedOperations(partialCount).empty());

    // Ending inside the head, or inside the list, is truncated.
    const struct {
        Bytes bytes;
        MTPError expected;
    } cases[] = {
        {Bytes(head.begin(), head.begin() + 5), MTPError::truncated(4, 3)},
        {Bytes{0x64}, MTPError::truncated(2, 1)},
    };
    for (const auto& c : cases) {
        try {
            supportedOperations(c.bytes);
            ADD_FAILURE() << "no error";
        } catch (const MTPError& error) {
            EXPECT_EQ(error, c.expected) << error.what();
        }
    }
    Bytes cutList = head;
    cutList.insert(cutList.end(), {2, 0, 0, 0, 0x01, 0x10});
    EXPECT_THROW(supportedOperations(cutList), MTPError);
}
