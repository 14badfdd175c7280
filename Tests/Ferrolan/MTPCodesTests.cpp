/*
 * Tests the functions that map raw 16-bit MTP codes to enum cases: unknown codes give an empty
 * result, known codes give their case, and caseName gives a case's name.
 */
#include "Ferrolan/MTPCodes.h"

#include "Support/QtPrinters.h"

#include <gtest/gtest.h>

using namespace Ferrolan;

TEST(MTPCodes, UnknownCodesGiveNoCase)
{
    EXPECT_FALSE(mtpResponse(0x2000));
    EXPECT_FALSE(mtpResponse(0x2021));
    EXPECT_FALSE(mtpResponse(0x0000));
    EXPECT_FALSE(mtpResponse(0xFFFF));
    EXPECT_FALSE(mtpOperation(0x100A));
    EXPECT_FALSE(mtpOperation(0x0000));
    EXPECT_FALSE(mtpContainerType(0));
    EXPECT_FALSE(mtpContainerType(5));
}

TEST(MTPCodes, KnownCodesGiveTheirCase)
{
    EXPECT_EQ(mtpResponse(0x2001), MTPResponse::ok);
    EXPECT_EQ(mtpResponse(0x2020), MTPResponse::destinationUnsupported);
    EXPECT_EQ(mtpResponse(0x201E), MTPResponse::sessionAlreadyOpen);
    EXPECT_EQ(mtpOperation(0x95C1), MTPOperation::getPartialObject64);
    EXPECT_EQ(mtpContainerType(4), MTPContainerType::event);
    EXPECT_EQ(caseName(MTPResponse::invalidObjectHandle), QStringLiteral("invalidObjectHandle"));
    EXPECT_EQ(caseName(MTPResponse::specByFormatUnsupported), QStringLiteral("specByFormatUnsupported"));
}

TEST(MTPCodes, EveryCodeRoundTrips)
{
    int operations = 0;
    // An unsigned counter can reach 0xFFFF and then stop, whereas a uint16_t counter would wrap to
    // 0 and never end. Each code found must map back through rawValue to itself, each response
    // case must have a name, and exactly 21 operation codes must be known.
    for (unsigned code = 0; code <= 0xFFFF; ++code) {
        if (auto operation = mtpOperation(static_cast<std::uint16_t>(code))) {
            EXPECT_EQ(rawValue(*operation), code);
            ++operations;
        }
        if (auto response = mtpResponse(static_cast<std::uint16_t>(code))) {
            EXPECT_EQ(rawValue(*response), code);
            EXPECT_FALSE(caseName(*response).isEmpty());
        }
    }
    EXPECT_EQ(operations, 21);
}
