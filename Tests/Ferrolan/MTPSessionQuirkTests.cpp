#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"

#include "Support/CaptureError.h"
#include "Support/LogCapture.h"
#include "Support/QtPrinters.h"
#include "Support/ScriptedTransport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>

// Devices as they really answer: transaction IDs that are junk, 0 or stale,
// pipes left halted, a stray byte where a zero-length packet belongs. Each
// row is what such a device sends, what the host's operations must come to,
// and how long the session may wait on the way.

using namespace Ferrolan;
using Support::ScriptedTransport;
using Support::dataContainer;
using Support::patternBytes;
using Support::responseContainer;

namespace {

using Kind = ScriptedTransport::Event::Kind;

constexpr std::uint16_t okCode = rawValue(MTPResponse::ok);
constexpr std::uint16_t getObjectCode = rawValue(MTPOperation::getObject);
constexpr std::uint16_t getObjectHandlesCode = rawValue(MTPOperation::getObjectHandles);
constexpr std::uint16_t openSessionCode = rawValue(MTPOperation::openSession);
constexpr std::uint16_t closeSessionCode = rawValue(MTPOperation::closeSession);
constexpr double closeWait = 3.0;

struct Rig {
    Rig()
        : owned(std::make_unique<ScriptedTransport>(512))
        , transport(*owned)
        , session(std::move(owned))
    {
    }

    std::unique_ptr<ScriptedTransport> owned;
    ScriptedTransport& transport;
    MTPSession session;
};

Bytes download(MTPSession& session, std::uint32_t handle)
{
    Bytes received;
    session.transact(MTPOperation::getObject, {handle}, std::nullopt,
                     [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
    return received;
}

Bytes handleList(std::initializer_list<std::uint32_t> handles)
{
    ByteWriter writer;
    writer.u32(static_cast<std::uint32_t>(handles.size()));
    for (const std::uint32_t handle : handles)
        writer.u32(handle);
    return std::move(writer).data();
}

std::optional<Bytes> listing(MTPSession& session)
{
    return session.transact(MTPOperation::getObjectHandles, {0x00010001, 0, 0xFFFFFFFF}).data;
}

std::uint32_t idOf(const Bytes& command)
{
    return static_cast<std::uint32_t>(command.at(8) | command.at(9) << 8 | command.at(10) << 16 | command.at(11) << 24);
}

std::vector<Kind> kinds(const ScriptedTransport& transport)
{
    std::vector<Kind> result;
    for (const auto& event : transport.events())
        result.push_back(event.kind);
    return result;
}

// A device whose pipe has nothing more for the host.
const MTPError silence = MTPError::transfer(MTPError::USBCause::timedOut, QStringLiteral("Bulk read"));
const MTPError halted = MTPError::transfer(MTPError::USBCause::stalled, QStringLiteral("Bulk write"),
                                           QStringLiteral("LIBUSB_ERROR_PIPE"));

// The header of a data container as devices with broken headers send it:
// the code and the transaction ID are junk, the length is right.
Bytes junkHeaderData(const Bytes& payload)
{
    return Support::container(rawValue(MTPContainerType::data), 0xD101, 0xD201D102, payload);
}

struct QuirkCase {
    const char* name;
    // What the device sends, and how its pipes fail.
    std::function<void(ScriptedTransport&)> device;
    // What the host does, and what it must come to.
    std::function<void(Rig&)> host;
    // How long the reads that found nothing waited, in order.
    std::vector<double> waitedInVain;
    // Words of the log line the session writes about the quirk, if it must write one.
    const char* logged;
};

void PrintTo(const QuirkCase& c, std::ostream* out) { *out << c.name; }

const QuirkCase quirkCases[] = {
    {"JunkDataHeaderOnADownload",
     [](ScriptedTransport& t) {
         t.queueRead(junkHeaderData(patternBytes(521)));
         t.queueRead(responseContainer(okCode, 1));
     },
     [](Rig& rig) { EXPECT_EQ(download(rig.session, 7), patternBytes(521)); }, {}, "transaction 3523334402"},
    {"JunkDataHeaderOnAListing",
     [](ScriptedTransport& t) {
         t.queueRead(junkHeaderData(handleList({5, 6})));
         t.queueRead(responseContainer(okCode, 1));
     },
     [](Rig& rig) { EXPECT_EQ(listing(rig.session), handleList({5, 6})); }, {}, "transaction 3523334402"},
    // Transaction 1 was given up on; a data container with its ID but this
    // operation's code is this operation's, not transaction 1's late answer.
    {"DataOfThisOperationWithTheIDOfAnAbandonedOne",
     [](ScriptedTransport& t) {
         t.queueReadError(std::make_exception_ptr(silence));
         t.queueRead(dataContainer(getObjectCode, 1, patternBytes(100)));
         t.queueRead(responseContainer(okCode, 2));
     },
     [](Rig& rig) {
         EXPECT_EQ(captureError([&] { rig.session.transact(MTPOperation::deleteObject, {9, 0}); }), silence);
         EXPECT_EQ(download(rig.session, 7), patternBytes(100));
     },
     {60.0}, "transaction 1"},
    {"IDZeroOnEveryOperation",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(okCode, 0));
         t.queueRead(dataContainer(getObjectHandlesCode, 0, handleList({5})));
         t.queueRead(responseContainer(okCode, 0));
         t.queueRead(responseContainer(okCode, 0, {4}));
         t.queueRead(dataContainer(getObjectCode, 0, patternBytes(300)));
         t.queueRead(responseContainer(okCode, 0));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_EQ(listing(rig.session), handleList({5}));
         EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {5, 0}).params, std::vector<std::uint32_t>{4});
         EXPECT_EQ(download(rig.session, 5), patternBytes(300));
     },
     {}, "transaction 0"},
    // Every answer carries the ID of the session's first transaction.
    {"StaleIDOnEveryOperation",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(okCode, 0));
         t.queueRead(dataContainer(getObjectHandlesCode, 1, handleList({5})));
         t.queueRead(responseContainer(okCode, 1));
         t.queueRead(responseContainer(okCode, 1, {4}));
         t.queueRead(dataContainer(getObjectCode, 1, patternBytes(300)));
         t.queueRead(responseContainer(okCode, 1));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_EQ(listing(rig.session), handleList({5}));
         EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {5, 0}).params, std::vector<std::uint32_t>{4});
         EXPECT_EQ(download(rig.session, 5), patternBytes(300));
     },
     {}, "transaction 1"},
    // Junk in every header, OpenSession's answer included. The first
    // OpenSession's answer cannot be told from what an earlier connection
    // left; once its wait has passed in silence, the next one's answer is
    // taken whatever its ID: SessionAlreadyOpen, for the device took the
    // first, so the session is closed and opened again.
    {"JunkIDInEveryContainer",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(okCode, 0x9E3779B9));
         t.queueReadError(std::make_exception_ptr(silence));
         t.queueRead(responseContainer(rawValue(MTPResponse::sessionAlreadyOpen), 0x3C6EF372));
         t.queueRead(responseContainer(okCode, 0xDAA66D2B));
         t.queueRead(responseContainer(okCode, 0x78DDE6E4));
         t.queueRead(junkHeaderData(handleList({5})));
         t.queueRead(responseContainer(okCode, 0x1715609D));
         t.queueRead(responseContainer(okCode, 0xB54CDA56, {4}));
         t.queueRead(dataContainer(getObjectCode, 0x5384540F, patternBytes(300)));
         t.queueRead(responseContainer(okCode, 0xF1BBCDC8));
         t.queueRead(responseContainer(okCode, 0x8FF34781));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_TRUE(rig.session.isOpen());
         EXPECT_EQ(listing(rig.session), handleList({5}));
         EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {5, 0}).params, std::vector<std::uint32_t>{4});
         EXPECT_EQ(download(rig.session, 5), patternBytes(300));
         rig.session.close();
         EXPECT_EQ(rig.transport.pendingReads(), 0u);
         EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{});
         const auto writes = rig.transport.writes();
         ASSERT_EQ(writes.size(), 8u);
         EXPECT_EQ(writes[1], Support::commandContainer(openSessionCode, 0, {1}));
         EXPECT_EQ(writes[2], Support::commandContainer(closeSessionCode, 1));
         EXPECT_EQ(writes[3], Support::commandContainer(openSessionCode, 0, {1}));
     },
     {MTPSession::answerAfterEarlierWait}, "as OpenSession's answer"},
    // Every answer carries the ID of the command before: OpenSession's first
    // that of the earlier connection's last, CloseSession's OpenSession's.
    // Once the session has learnt that, a late answer of a transaction given
    // up on is told from the next one's own answer, which carries its ID.
    {"PreviousTransactionsIDOnEveryAnswer",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(okCode, 41));
         t.queueReadError(std::make_exception_ptr(silence));
         t.queueRead(responseContainer(rawValue(MTPResponse::sessionAlreadyOpen), 0));
         t.queueRead(responseContainer(okCode, 0));
         t.queueRead(responseContainer(okCode, 1));
         t.queueRead(responseContainer(okCode, 0, {4}));
         t.queueReadError(std::make_exception_ptr(silence));
         t.queueRead(responseContainer(okCode, 1));
         t.queueRead(dataContainer(getObjectHandlesCode, 2, handleList({5})));
         t.queueRead(responseContainer(okCode, 2));
         t.queueRead(dataContainer(getObjectCode, 3, patternBytes(300)));
         t.queueRead(responseContainer(okCode, 3));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_TRUE(rig.session.isOpen());
         EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {5, 0}).params, std::vector<std::uint32_t>{4});
         EXPECT_EQ(captureError([&] { listing(rig.session); }), silence);
         EXPECT_EQ(listing(rig.session), handleList({5}));
         EXPECT_EQ(download(rig.session, 5), patternBytes(300));
         EXPECT_EQ(rig.transport.pendingReads(), 0u);
         EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{2});
     },
     {MTPSession::answerAfterEarlierWait, 60.0}, "as OpenSession's answer"},
    // Taken at once: nothing is cancelled or waited for.
    {"CloseSessionAnsweredWithIDZero",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(okCode, 0));
         t.queueRead(responseContainer(okCode, 0));
     },
     [](Rig& rig) {
         rig.session.open();
         rig.session.close();
         EXPECT_TRUE(rig.transport.resynchronizations().empty());
         EXPECT_EQ(rig.transport.pendingReads(), 0u);
         EXPECT_LE(rig.transport.readTimeouts().back(), closeWait);
     },
     {}, nullptr},
    // The phone holds a session of an earlier connection and does not answer
    // its CloseSession: that costs no more than a close does.
    {"CloseSessionUnansweredBeforeOpenSession",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(rawValue(MTPResponse::sessionAlreadyOpen), 0));
         t.queueReadError(std::make_exception_ptr(silence));
         t.queueRead(responseContainer(okCode, 0));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_TRUE(rig.session.isOpen());
         const auto writes = rig.transport.writes();
         ASSERT_EQ(writes.size(), 3u);
         EXPECT_EQ(writes[1], Support::commandContainer(closeSessionCode, 1));
         EXPECT_LE(rig.transport.readTimeouts().at(1), closeWait);
     },
     {closeWait}, nullptr},
    {"OKWithoutADataPhase",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(okCode, 1));
         t.queueRead(responseContainer(okCode, 2));
     },
     [](Rig& rig) {
         EXPECT_EQ(captureError([&] { listing(rig.session); }), MTPError::missingData(MTPOperation::getObjectHandles));
         EXPECT_EQ(captureError([&] { download(rig.session, 7); }), MTPError::missingData(MTPOperation::getObject));
     },
     {}, nullptr},
    // The response is taken for the rest of the data; the next transaction
    // still gets its own answer.
    {"DownloadShorterThanAnnounced",
     [](ScriptedTransport& t) {
         t.queueRead(dataContainer(getObjectCode, 1, patternBytes(500), 1012));
         t.queueRead(responseContainer(okCode, 1));
     },
     [](Rig& rig) {
         EXPECT_THROW(download(rig.session, 7), MTPError);
         rig.transport.queueRead(responseContainer(okCode, 2, {3}));
         EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {7, 0}).params, std::vector<std::uint32_t>{3});
     },
     {60.0}, nullptr},
    {"DownloadLongerThanAnnounced",
     [](ScriptedTransport& t) {
         t.queueRead(dataContainer(getObjectCode, 1, patternBytes(600), 512));
         t.queueRead(responseContainer(okCode, 1));
     },
     [](Rig& rig) {
         EXPECT_THROW(download(rig.session, 7), MTPError);
         rig.transport.queueRead(responseContainer(okCode, 2, {3}));
         EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {7, 0}).params, std::vector<std::uint32_t>{3});
     },
     {}, nullptr},
    // Cleared on both pipes, drained, and sent again.
    {"StallOnOpenSession",
     [](ScriptedTransport& t) {
         t.failWrite(0, std::make_exception_ptr(halted));
         t.queueRead(responseContainer(okCode, 0));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_TRUE(rig.session.isOpen());
         EXPECT_EQ(kinds(rig.transport), (std::vector<Kind>{Kind::write, Kind::clearHalts, Kind::drain, Kind::write}));
         EXPECT_EQ(rig.transport.writes().at(1), Support::commandContainer(openSessionCode, 0, {1}));
     },
     {}, "halt"},
    {"StallOnTheCloseSessionBeforeOpenSession",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(rawValue(MTPResponse::sessionAlreadyOpen), 0));
         t.failWrite(1, std::make_exception_ptr(halted));
         t.queueRead(responseContainer(okCode, 1));
         t.queueRead(responseContainer(okCode, 0));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_TRUE(rig.session.isOpen());
         EXPECT_EQ(kinds(rig.transport), (std::vector<Kind>{Kind::write, Kind::write, Kind::clearHalts, Kind::drain,
                                                            Kind::write, Kind::write}));
         EXPECT_EQ(rig.transport.writes().at(2), Support::commandContainer(closeSessionCode, 2));
     },
     {}, "halt"},
    // Recovered once: a pipe that halts again fails the open.
    {"StallThatComesBack",
     [](ScriptedTransport& t) {
         t.failWrite(0, std::make_exception_ptr(halted));
         t.failWrite(1, std::make_exception_ptr(halted));
     },
     [](Rig& rig) {
         EXPECT_EQ(captureError([&] { rig.session.open(); }), halted);
         EXPECT_FALSE(rig.session.isOpen());
         EXPECT_EQ(rig.transport.writes().size(), 2u);
     },
     {}, "halt"},
    {"ClosingClearsTheHalts",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(okCode, 0));
         t.queueRead(responseContainer(okCode, 1));
     },
     [](Rig& rig) {
         rig.session.open();
         rig.session.close();
         EXPECT_EQ(kinds(rig.transport), (std::vector<Kind>{Kind::write, Kind::write, Kind::clearHalts, Kind::close}));
     },
     {}, nullptr},
    // Asked again with the transaction ID moved on by 10; the numbering goes on from there.
    {"OpenSessionRefusedWithInvalidTransactionID",
     [](ScriptedTransport& t) {
         t.queueRead(responseContainer(rawValue(MTPResponse::invalidTransactionID), 0));
         t.queueRead(responseContainer(okCode, 10));
         t.queueRead(responseContainer(okCode, 11));
     },
     [](Rig& rig) {
         rig.session.open();
         EXPECT_TRUE(rig.session.isOpen());
         rig.session.transact(MTPOperation::deleteObject, {5, 0});
         const auto writes = rig.transport.writes();
         ASSERT_EQ(writes.size(), 3u);
         EXPECT_EQ(writes[1], Support::commandContainer(openSessionCode, 10, {1}));
         EXPECT_EQ(idOf(writes[2]), 11u);
     },
     {}, nullptr},
    // 12 + 500 bytes fill one packet; a byte comes where the zero-length packet belongs.
    {"StrayByteAfterADataPhaseEndingOnAPacket",
     [](ScriptedTransport& t) {
         t.queueRead(dataContainer(getObjectCode, 1, patternBytes(500)));
         t.queueRead(Bytes{0});
         t.queueRead(responseContainer(okCode, 1));
     },
     [](Rig& rig) {
         EXPECT_EQ(download(rig.session, 7), patternBytes(500));
         rig.transport.queueRead(responseContainer(okCode, 2, {3}));
         EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {7, 0}).params, std::vector<std::uint32_t>{3});
     },
     {}, "stray"},
};

} // namespace

class MTPSessionQuirks : public ::testing::TestWithParam<QuirkCase> {};

TEST_P(MTPSessionQuirks, OperationsComeToWhatTheDeviceMeant)
{
    const QuirkCase& c = GetParam();
    Rig rig;
    c.device(rig.transport);
    Support::LogCapture log("MTPSession");
    c.host(rig);
    EXPECT_EQ(rig.transport.failedReadTimeouts(), c.waitedInVain);
    EXPECT_EQ(rig.transport.startedReads(), 0u);
    if (c.logged) {
        const auto& records = log.records();
        EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& record) {
            return record.message.contains(QString::fromUtf8(c.logged));
        })) << "no log line tells of \"" << c.logged << "\"";
    }
}

INSTANTIATE_TEST_SUITE_P(Devices, MTPSessionQuirks, ::testing::ValuesIn(quirkCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A data phase of 4 GiB or more announces no length and ends at a short
// packet, which a device may send early: the object's size, which the
// caller knows, is what it must bring. A phase with a length is held to it
// by the session, whatever the caller thought the size was.
TEST(MTPDeviceDownload, APhaseWithoutALengthMustBringTheObjectsSize)
{
    struct Case {
        const char* name;
        std::optional<std::uint32_t> lengthField; // none: the true length
        std::optional<std::uint64_t> size;        // what the caller knows
        bool fails;
    };
    const Case cases[] = {
        {"no length, as many bytes as the object has", 0xFFFFFFFF, 1000, false},
        {"no length, fewer bytes than the object has", 0xFFFFFFFF, 1001, true},
        {"no length, more bytes than the object has", 0xFFFFFFFF, 999, true},
        {"no length, size unknown", 0xFFFFFFFF, std::nullopt, false},
        {"a length, and the object changed since it was listed", std::nullopt, 1001, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<ScriptedTransport>(512);
        ScriptedTransport& transport = *owned;
        MTPDevice device(std::make_unique<MTPSession>(std::move(owned)));
        transport.queueRead(dataContainer(getObjectCode, 1, patternBytes(1000), c.lengthField));
        transport.queueRead(responseContainer(okCode, 1));
        Bytes received;
        const auto sink = [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); };
        if (c.fails) {
            EXPECT_EQ(captureError([&] { device.download(7, sink, {}, c.size); }),
                      MTPError::wrongDataLength(static_cast<std::int64_t>(*c.size), 1000));
        } else {
            device.download(7, sink, {}, c.size);
            EXPECT_EQ(received, patternBytes(1000));
        }
    }
}
