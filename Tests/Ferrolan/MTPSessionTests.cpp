#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"

#include "Support/QtPrinters.h"
#include "Support/ScriptedTransport.h"

#include "Support/CaptureError.h"
#include "Support/LogCapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

namespace Ferrolan {

// Lets tests start the numbering anywhere, so that the wrap can be reached.
class MTPSessionTestAccess {
public:
    static void setTransactionID(MTPSession& session, std::uint32_t id) { session.m_transactionID = id; }
    // As if the transaction had timed out or been cancelled.
    static void abandon(MTPSession& session, std::uint32_t id, MTPOperation operation)
    {
        session.m_abandoned.push_back({id, operation});
    }
};

} // namespace Ferrolan

using namespace Ferrolan;
using Support::ScriptedTransport;
using Support::dataContainer;
using Support::joined;
using Support::patternBytes;
using Support::responseContainer;

namespace {

constexpr std::uint16_t okCode = rawValue(MTPResponse::ok);
constexpr std::uint16_t sendObjectCode = rawValue(MTPOperation::sendObject);
constexpr std::uint16_t getObjectCode = rawValue(MTPOperation::getObject);

// A session over a scripted transport that the test keeps a handle on.
struct Rig {
    explicit Rig(std::int64_t maxPacketSize = 512)
        : owned(std::make_unique<ScriptedTransport>(maxPacketSize))
        , transport(*owned)
        , session(std::move(owned))
    {
    }

    std::unique_ptr<ScriptedTransport> owned;
    ScriptedTransport& transport;
    MTPSession session;
};

struct Header {
    std::uint32_t length;
    std::uint16_t type;
    std::uint16_t code;
    std::uint32_t transactionID;
};

Header headerOf(const Bytes& bytes)
{
    ByteReader reader(bytes);
    Header header{};
    header.length = reader.u32();
    header.type = reader.u16();
    header.code = reader.u16();
    header.transactionID = reader.u32();
    return header;
}

// A source that records what it was asked for and can hand out more than asked.
struct SourceLog {
    std::vector<std::int64_t> asks;
};

DataSource recordingSource(std::shared_ptr<SourceLog> log, Bytes content, std::int64_t totalBytes,
                           std::int64_t overshoot = 0)
{
    auto position = std::make_shared<std::size_t>(0);
    auto bytes = std::make_shared<Bytes>(std::move(content));
    return DataSource{totalBytes, [log, position, bytes, overshoot](std::int64_t maxCount) {
                          log->asks.push_back(maxCount);
                          if (log->asks.size() > 10'000)
                              throw std::logic_error("the session keeps asking an exhausted source");
                          const std::size_t left = bytes->size() - *position;
                          const auto count = std::min(left, static_cast<std::size_t>(maxCount + overshoot));
                          const auto begin = bytes->begin() + static_cast<std::ptrdiff_t>(*position);
                          *position += count;
                          return Bytes(begin, begin + static_cast<std::ptrdiff_t>(count));
                      }};
}

using ProgressLog = std::vector<std::pair<std::int64_t, std::optional<std::int64_t>>>;

ProgressCallback recordingProgress(ProgressLog& log, int stopAtReport = -1)
{
    return [&log, stopAtReport](std::int64_t done, std::optional<std::int64_t> total) {
        log.emplace_back(done, total);
        return static_cast<int>(log.size()) != stopAtReport;
    };
}

Bytes concatenated(const std::vector<Bytes>& parts, std::size_t from = 0)
{
    Bytes result;
    for (std::size_t i = from; i < parts.size(); ++i)
        result.insert(result.end(), parts[i].begin(), parts[i].end());
    return result;
}

} // namespace

// --- Transaction IDs and command containers -------------------------------

TEST(MTPSession, OpenSessionCarriesIDZeroAndNumberingStartsAtOne)
{
    Rig rig;
    rig.transport.queueRead(responseContainer(okCode, 0));
    rig.transport.queueRead(responseContainer(okCode, 1));
    rig.transport.queueRead(responseContainer(okCode, 2));

    rig.session.open();
    EXPECT_TRUE(rig.session.isOpen());
    EXPECT_EQ(rig.session.transactionID(), 0u);
    rig.session.transact(MTPOperation::deleteObject);
    rig.session.transact(MTPOperation::deleteObject);

    const auto writes = rig.transport.writes();
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], Support::commandContainer(rawValue(MTPOperation::openSession), 0, {1}));
    EXPECT_EQ(headerOf(writes[1]).transactionID, 1u);
    EXPECT_EQ(headerOf(writes[2]).transactionID, 2u);
    // The command is taken at once by a device that takes commands; its answer may take long.
    EXPECT_EQ(rig.transport.events()[0].timeout, MTPSession::commandTakenWait);
    EXPECT_EQ(rig.transport.readTimeouts().at(0), 60.0);
}

namespace {

struct IDCase {
    std::uint32_t last;
    std::uint32_t next;
};

void PrintTo(const IDCase& c, std::ostream* out) { *out << c.last << " -> " << c.next; }

} // namespace

class MTPSessionIDs : public ::testing::TestWithParam<IDCase> {};

TEST_P(MTPSessionIDs, NextCommandTakesTheFollowingIDAndSkipsZero)
{
    Rig rig;
    MTPSessionTestAccess::setTransactionID(rig.session, GetParam().last);
    rig.transport.queueRead(responseContainer(okCode, GetParam().next));
    rig.session.transact(MTPOperation::deleteObject);
    EXPECT_EQ(headerOf(rig.transport.writes().at(0)).transactionID, GetParam().next);
    EXPECT_EQ(rig.session.transactionID(), GetParam().next);
}

INSTANTIATE_TEST_SUITE_P(Numbering, MTPSessionIDs,
                         ::testing::Values(IDCase{0, 1}, IDCase{1, 2}, IDCase{0xFFFFFFFE, 0xFFFFFFFF},
                                           IDCase{0xFFFFFFFF, 1}),
                         [](const auto& info) { return "After" + std::to_string(info.param.last); });

TEST(MTPSession, OpenSessionTakesIDZeroWhateverCameBefore)
{
    Rig rig;
    MTPSessionTestAccess::setTransactionID(rig.session, 41);
    rig.transport.queueRead(responseContainer(okCode, 0));
    rig.transport.queueRead(responseContainer(okCode, 1));
    rig.session.open();
    rig.session.transact(MTPOperation::deleteObject);
    const auto writes = rig.transport.writes();
    EXPECT_EQ(headerOf(writes.at(0)).transactionID, 0u);
    EXPECT_EQ(headerOf(writes.at(1)).transactionID, 1u);
}

TEST(MTPSession, FailedCommandWriteUsesUpItsIDWithoutResynchronizing)
{
    Rig rig;
    const auto failure = MTPError::usb(QStringLiteral("Bulk write failed"));
    rig.transport.failWrite(0, std::make_exception_ptr(failure));
    EXPECT_EQ(captureError([&] { rig.session.transact(MTPOperation::getStorageIDs); }), failure);
    EXPECT_EQ(rig.session.transactionID(), 1u);
    EXPECT_TRUE(rig.transport.resynchronizations().empty());
    EXPECT_EQ(rig.transport.readCount(), 0);

    rig.transport.queueRead(responseContainer(okCode, 2));
    rig.session.transact(MTPOperation::deleteObject);
    EXPECT_EQ(headerOf(rig.transport.writes().at(1)).transactionID, 2u);
}

// A device that stalls a command halts its pipe until the host clears it: the
// halt is cleared at once, or every later command would meet the same stall.
// Other failures of the command's write leave the pipes alone. Nothing is
// cancelled either way: the device never took the command.
TEST(MTPSession, ACommandTheDeviceStalledClearsTheHaltsForTheNext)
{
    struct Case {
        const char* title;
        MTPError failure;
        MTPOperation operation;
        std::size_t clearings;
    };
    const Case cases[] = {
        {"stalled, no data", MTPError::transfer(MTPError::USBCause::stalled, QStringLiteral("Bulk write")),
         MTPOperation::deleteObject, 1},
        {"stalled, data awaited", MTPError::transfer(MTPError::USBCause::stalled, QStringLiteral("Bulk write")),
         MTPOperation::getObjectInfo, 1},
        {"timed out", MTPError::transfer(MTPError::USBCause::timedOut, QStringLiteral("Bulk write")),
         MTPOperation::deleteObject, 0},
        {"other failure", MTPError::usb(QStringLiteral("Bulk write failed")), MTPOperation::getObjectInfo, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Rig rig;
        rig.transport.failWrite(0, std::make_exception_ptr(c.failure));
        EXPECT_EQ(captureError([&] { rig.session.transact(c.operation, {5}); }), c.failure);
        const auto& events = rig.transport.events();
        EXPECT_EQ(static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const auto& event) {
                      return event.kind == ScriptedTransport::Event::Kind::clearHalts;
                  })),
                  c.clearings);
        EXPECT_TRUE(rig.transport.resynchronizations().empty());

        rig.transport.queueRead(responseContainer(okCode, 2));
        rig.session.transact(MTPOperation::deleteObject, {5});
        EXPECT_EQ(headerOf(rig.transport.writes().back()).transactionID, 2u);
    }
}

class MTPSessionCommandLength : public ::testing::TestWithParam<std::size_t> {};

TEST_P(MTPSessionCommandLength, CommandIsHeaderPlusFourBytesPerParameter)
{
    const std::size_t count = GetParam();
    std::vector<std::uint32_t> params(count);
    std::iota(params.begin(), params.end(), 0xA0B0C0D0u);

    Rig rig;
    rig.transport.queueRead(responseContainer(okCode, 1));
    rig.session.transact(MTPOperation::deleteObject, params, std::nullopt, {}, 7.5);

    const auto writes = rig.transport.writes();
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].size(), 12 + 4 * count);
    EXPECT_EQ(writes[0], Support::commandContainer(rawValue(MTPOperation::deleteObject), 1, params));
    EXPECT_EQ(rig.transport.events()[0].timeout, 7.5);
    EXPECT_EQ(rig.transport.zeroLengthPackets(), 0u) << "no zero-length packet follows a command";
}

INSTANTIATE_TEST_SUITE_P(Parameters, MTPSessionCommandLength, ::testing::Values(0u, 1u, 3u, 5u),
                         [](const auto& info) { return "Count" + std::to_string(info.param); });

// --- Data-out phase ---------------------------------------------------------

namespace {

struct UploadCase {
    const char* name;
    std::int64_t maxPacketSize;
    std::int64_t total;
    std::vector<std::size_t> writeSizes; // data-out writes, header included in the first
    std::vector<std::int64_t> asks;
    bool zeroLengthPacket;
};

void PrintTo(const UploadCase& c, std::ostream* out) { *out << c.name; }

} // namespace

class MTPSessionUpload : public ::testing::TestWithParam<UploadCase> {};

TEST_P(MTPSessionUpload, ChunksAndEndsTheDataPhase)
{
    const UploadCase& c = GetParam();
    Rig rig(c.maxPacketSize);
    rig.transport.queueRead(responseContainer(okCode, 1, {77}));
    auto log = std::make_shared<SourceLog>();
    const Bytes content = patternBytes(static_cast<std::size_t>(c.total), 3);
    ProgressLog progress;

    const auto result = rig.session.transact(MTPOperation::sendObject, {}, recordingSource(log, content, c.total), {},
                                             12.0, recordingProgress(progress));
    EXPECT_FALSE(result.data.has_value());
    EXPECT_EQ(result.params, std::vector<std::uint32_t>{77});

    const auto writes = rig.transport.writes();
    ASSERT_EQ(writes.size(), 1 + c.writeSizes.size());
    std::vector<std::size_t> sizes;
    ProgressLog expectedProgress;
    std::int64_t sent = -12;
    for (std::size_t i = 1; i < writes.size(); ++i) {
        sizes.push_back(writes[i].size());
        sent += static_cast<std::int64_t>(writes[i].size());
        expectedProgress.emplace_back(sent, c.total);
    }
    EXPECT_EQ(sizes, c.writeSizes);
    EXPECT_EQ(log->asks, c.asks);
    EXPECT_EQ(progress, expectedProgress);

    const Header header = headerOf(writes[1]);
    EXPECT_EQ(header.length, static_cast<std::uint32_t>(c.total + 12));
    EXPECT_EQ(header.type, rawValue(MTPContainerType::data));
    EXPECT_EQ(header.code, sendObjectCode);
    EXPECT_EQ(header.transactionID, 1u);
    Bytes payload = concatenated(writes, 1);
    payload.erase(payload.begin(), payload.begin() + 12);
    EXPECT_EQ(payload, content);

    EXPECT_EQ(rig.transport.zeroLengthPackets(), c.zeroLengthPacket ? 1u : 0u);
    for (const auto& event : rig.transport.events()) {
        if (event.kind == ScriptedTransport::Event::Kind::zeroLengthPacket) {
            EXPECT_EQ(event.timeout, 5.0);
        } else if (event.kind == ScriptedTransport::Event::Kind::write) {
            EXPECT_EQ(event.timeout, 12.0);
        }
    }
    if (c.zeroLengthPacket) {
        EXPECT_EQ(rig.transport.events().back().kind, ScriptedTransport::Event::Kind::zeroLengthPacket);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, MTPSessionUpload,
    ::testing::Values(UploadCase{"Empty", 512, 0, {12}, {0}, false},
                      UploadCase{"FillsOnePacket", 512, 500, {512}, {500}, true},
                      UploadCase{"OneByteOverAPacket", 512, 501, {513}, {501}, false},
                      UploadCase{"FillsTheFirstWrite", 512, 262'132, {262'144}, {262'132}, true},
                      UploadCase{"OneByteOverTheFirstWrite", 512, 262'133, {262'144, 1}, {262'132, 1}, false},
                      UploadCase{"TwoFullWrites", 512, 524'276, {262'144, 262'144}, {262'132, 262'144}, true},
                      UploadCase{"ThreeWrites", 512, 600'000, {262'144, 262'144, 75'724},
                                 {262'132, 262'144, 75'724}, false},
                      UploadCase{"SmallPackets", 64, 52, {64}, {52}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A file on a network or FUSE mount reads short; on USB a short transfer ends
// the data phase, so the session fills every piece before it writes it.
TEST(MTPSession, SourceThatReadsShortStillMakesFullPieces)
{
    struct Case {
        std::int64_t perRead;
        std::int64_t total;
        std::vector<std::size_t> writeSizes;
    };
    for (const Case& c : {Case{1000, 600'000, {262'144, 262'144, 75'724}}, Case{1, 5000, {5012}},
                          Case{100'000, 524'276, {262'144, 262'144}}, Case{1000, 999, {1011}}}) {
        SCOPED_TRACE(testing::Message() << c.perRead << " bytes per read of " << c.total);
        Rig rig;
        rig.transport.queueRead(responseContainer(okCode, 1));
        const Bytes content = patternBytes(static_cast<std::size_t>(c.total), 9);
        auto position = std::make_shared<std::size_t>(0);
        const DataSource source{c.total, [&content, position, perRead = c.perRead](std::int64_t maxCount) {
                                    const auto count = std::min<std::size_t>(
                                        {content.size() - *position, static_cast<std::size_t>(maxCount),
                                         static_cast<std::size_t>(perRead)});
                                    const auto begin = content.begin() + static_cast<std::ptrdiff_t>(*position);
                                    *position += count;
                                    return Bytes(begin, begin + static_cast<std::ptrdiff_t>(count));
                                }};
        ProgressLog progress;
        rig.session.transact(MTPOperation::sendObject, {}, source, {}, 60.0, recordingProgress(progress));

        const auto writes = rig.transport.writes();
        std::vector<std::size_t> sizes;
        for (std::size_t i = 1; i < writes.size(); ++i)
            sizes.push_back(writes[i].size());
        EXPECT_EQ(sizes, c.writeSizes);
        Bytes payload = concatenated(writes, 1);
        payload.erase(payload.begin(), payload.begin() + 12);
        EXPECT_EQ(payload, content);
        // One report per write, not per read.
        EXPECT_EQ(progress.size(), c.writeSizes.size());
    }
}

// A source that reads into the session's buffer: the same pieces, however
// short its reads, and one that claims more than the room it was given fails.
TEST(MTPSession, SourceThatReadsIntoTheSessionsBufferMakesTheSamePieces)
{
    Rig rig;
    rig.transport.queueRead(responseContainer(okCode, 1));
    const Bytes content = patternBytes(600'000, 5);
    auto position = std::make_shared<std::size_t>(0);
    auto rooms = std::make_shared<std::vector<std::size_t>>();
    DataSource source{static_cast<std::int64_t>(content.size()), nullptr};
    source.readInto = [&content, position, rooms](std::span<std::uint8_t> into) {
        rooms->push_back(into.size());
        const std::size_t count = std::min<std::size_t>({content.size() - *position, into.size(), 70'000});
        std::memcpy(into.data(), content.data() + *position, count);
        *position += count;
        return static_cast<std::int64_t>(count);
    };
    rig.session.transact(MTPOperation::sendObject, {}, source);
    const auto writes = rig.transport.writes();
    std::vector<std::size_t> sizes;
    for (std::size_t i = 1; i < writes.size(); ++i)
        sizes.push_back(writes[i].size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{262'144, 262'144, 75'724}));
    Bytes payload = concatenated(writes, 1);
    payload.erase(payload.begin(), payload.begin() + 12);
    EXPECT_EQ(payload, content);
    EXPECT_EQ(rooms->front(), 262'132u);

    Rig overrun;
    DataSource liar{1000, nullptr};
    liar.readInto = [](std::span<std::uint8_t> into) { return static_cast<std::int64_t>(into.size()) + 1; };
    EXPECT_EQ(captureError([&] { overrun.session.transact(MTPOperation::sendObject, {}, liar); }),
              MTPError::usb(QStringLiteral("Upload source gave 1001 bytes when asked for at most 1000")));
    EXPECT_EQ(overrun.transport.writes().size(), 1u);
}

TEST(MTPSession, SourceThatHandsOutMoreThanAskedFailsTheUpload)
{
    struct Case {
        std::int64_t total;
        std::size_t dataWrites; // whole pieces written before the source overran
        const char* message;
    };
    for (const Case& c : {Case{1000, 0, "Upload source gave 101000 bytes when asked for at most 1000"},
                          Case{300'000, 1, "Upload source gave 137868 bytes when asked for at most 37868"}}) {
        SCOPED_TRACE(c.total);
        Rig rig;
        auto log = std::make_shared<SourceLog>();
        // The file grew after its size was taken: answers are 100,000 bytes
        // longer than asked (after the first whole piece, for the larger file).
        const Bytes content = patternBytes(static_cast<std::size_t>(c.total) + 500'000);
        DataSource source = recordingSource(log, content, c.total, 100'000);
        if (c.dataWrites > 0) {
            auto firstDone = std::make_shared<bool>(false);
            source = DataSource{c.total, [inner = source, firstDone](std::int64_t maxCount) {
                                    Bytes bytes = inner.read(maxCount);
                                    if (!*firstDone)
                                        bytes.resize(static_cast<std::size_t>(maxCount));
                                    *firstDone = true;
                                    return bytes;
                                }};
        }
        const auto error = captureError([&] { rig.session.transact(MTPOperation::sendObject, {}, source); });
        EXPECT_EQ(error, MTPError::usb(QString::fromUtf8(c.message)));
        // Nothing of the overrun goes out: only the command and the pieces before it.
        EXPECT_EQ(rig.transport.writes().size(), 1 + c.dataWrites);
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
    }
}

TEST(MTPSession, HeaderLengthIsCappedWhenTheSizeDoesNotFit)
{
    struct Case {
        std::int64_t total;
        std::uint32_t lengthField;
    };
    for (const Case c : {Case{0xFFFF'FFF2, 0xFFFF'FFFE}, Case{0xFFFF'FFF3, 0xFFFF'FFFF}, Case{0x1'0000'0000, 0xFFFF'FFFF}}) {
        SCOPED_TRACE(c.total);
        Rig rig;
        // Only the first piece exists; the phase then runs dry, which is enough to see the header.
        auto log = std::make_shared<SourceLog>();
        const auto error = captureError([&] {
            rig.session.transact(MTPOperation::sendObject, {}, recordingSource(log, patternBytes(262'132), c.total));
        });
        EXPECT_EQ(headerOf(rig.transport.writes().at(1)).length, c.lengthField);
        EXPECT_EQ(error.text(), QStringLiteral("Upload source ran dry at 262132/%1 bytes").arg(c.total));
    }
}

TEST(MTPSession, SourceRunningDryFailsAndResynchronizes)
{
    Rig rig;
    MTPSessionTestAccess::setTransactionID(rig.session, 8);
    auto log = std::make_shared<SourceLog>();
    ProgressLog progress;
    const auto error = captureError([&] {
        rig.session.transact(MTPOperation::sendObject, {}, recordingSource(log, patternBytes(1000), 5000), {}, 60.0,
                             recordingProgress(progress));
    });
    EXPECT_EQ(error, MTPError::usb(QStringLiteral("Upload source ran dry at 1000/5000 bytes")));
    EXPECT_EQ(error.errorDescription(), QStringLiteral("Upload source ran dry at 1000/5000 bytes"));
    EXPECT_EQ(error.underlying(), nullptr);
    EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{9});
    EXPECT_EQ(rig.transport.readCount(), 0);
    EXPECT_EQ(rig.transport.zeroLengthPackets(), 0u);
    // The unfinished piece never goes out: a device could take the short
    // transfer for the end of the data and keep a truncated object.
    EXPECT_EQ(rig.transport.writes().size(), 1u);
    EXPECT_TRUE(progress.empty());
}

TEST(MTPSession, ErrorsOfTheDataOutPhaseRecoverAndPassThroughUnchanged)
{
    struct Case {
        const char* name;
        std::function<void(ScriptedTransport&)> arrange;
        DataSource source;
        ProgressCallback progress;
        std::function<void(std::exception_ptr)> check;
        // Only a failed write gives the device a chance to answer first.
        int reads;
    };
    const auto writeFailure = MTPError::usb(QStringLiteral("Bulk write failed (timeout)"));
    const std::vector<Case> cases{
        {"source throws",
         [](ScriptedTransport&) {},
         DataSource{10, [](std::int64_t) -> Bytes { throw std::runtime_error("disk gone"); }},
         {},
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const std::runtime_error& error) {
                 EXPECT_STREQ(error.what(), "disk gone");
             } catch (...) {
                 ADD_FAILURE() << "not the source's own error";
             }
         },
         0},
        {"progress stops",
         [](ScriptedTransport&) {},
         DataSource::buffer(patternBytes(300'000)),
         [](std::int64_t, std::optional<std::int64_t>) { return false; },
         [](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const MTPCancelled&) {
             } catch (...) {
                 ADD_FAILURE() << "not MTPCancelled";
             }
         },
         0},
        {"second data write fails",
         [writeFailure](ScriptedTransport& t) { t.failWrite(2, std::make_exception_ptr(writeFailure)); },
         DataSource::buffer(patternBytes(300'000)),
         {},
         [writeFailure](std::exception_ptr e) {
             try {
                 std::rethrow_exception(e);
             } catch (const MTPError& error) {
                 EXPECT_EQ(error, writeFailure);
             } catch (...) {
                 ADD_FAILURE() << "not the transport's error";
             }
         },
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig.transport);
        std::exception_ptr caught;
        try {
            rig.session.transact(MTPOperation::sendObject, {}, c.source, {}, 60.0, c.progress);
        } catch (...) {
            caught = std::current_exception();
        }
        ASSERT_TRUE(caught);
        c.check(caught);
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
        EXPECT_EQ(rig.transport.readCount(), c.reads);
        EXPECT_EQ(rig.transport.zeroLengthPackets(), 0u);
    }
}

// A device may refuse a data phase by answering the command at once and
// stalling the rest of the data; its answer is what the caller hears.
TEST(MTPSession, DataPhaseRefusedWithAnAnswerFailsWithThatAnswer)
{
    constexpr std::uint16_t notSupported = rawValue(MTPResponse::operationNotSupported);
    const auto stall = MTPError::usb(QStringLiteral("Bulk write failed (LIBUSB_ERROR_PIPE)"));
    struct Case {
        const char* name;
        std::vector<Bytes> reads; // what the bulk-in pipe holds after the stall
        std::function<void(const MTPError&)> check;
    };
    const std::vector<Case> cases{
        {"refusal of this transaction",
         {responseContainer(notSupported, 1)},
         [](const MTPError& error) {
             EXPECT_EQ(error, MTPError::device(MTPResponse::operationNotSupported, MTPOperation::setObjectPropValue));
         }},
        {"unknown response code", {responseContainer(0xA8F0, 1)},
         [](const MTPError& error) {
             EXPECT_EQ(error, MTPError::unknownResponse(0xA8F0, MTPOperation::setObjectPropValue));
         }},
        {"nothing", {}, [stall](const MTPError& error) { EXPECT_EQ(error, stall); }},
        {"an OK does not explain a failure", {responseContainer(okCode, 1)},
         [stall](const MTPError& error) { EXPECT_EQ(error, stall); }},
        // No transaction was given up on: the device numbers its answers wrongly.
        {"refusal with another transaction's ID", {responseContainer(notSupported, 7)},
         [](const MTPError& error) {
             EXPECT_EQ(error, MTPError::device(MTPResponse::operationNotSupported, MTPOperation::setObjectPropValue));
         }},
        // Announcing a megabyte, of which nothing more is read.
        {"a data container",
         {dataContainer(rawValue(MTPOperation::setObjectPropValue), 1, patternBytes(4), 1'000'012)},
         [stall](const MTPError& error) { EXPECT_EQ(error, stall); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Write 0 is the command, write 1 the data container.
        rig.transport.failWrite(1, std::make_exception_ptr(stall));
        for (const Bytes& read : c.reads)
            rig.transport.queueRead(read);
        const auto error = captureError([&] {
            rig.session.transact(MTPOperation::setObjectPropValue, {5, 0xDC07}, DataSource::buffer(patternBytes(21)));
        });
        c.check(error);
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
        // The answer is looked for before the recovery, which would drop it.
        const auto& events = rig.transport.events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind, ScriptedTransport::Event::Kind::resynchronize);
        ASSERT_EQ(rig.transport.readTimeouts().size(), 1u);
        EXPECT_LE(rig.transport.readTimeouts().front(), 5.0);
        EXPECT_EQ(rig.transport.pendingReads(), 0u);

        // Nothing of it is left to answer the next transaction.
        rig.transport.queueRead(responseContainer(okCode, 2, {3}));
        EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{3});
    }
}

// --- Data-in phase ----------------------------------------------------------

TEST(MTPSession, CancelOnFirstDownloadReportResynchronizesAndDropsWhatWasLeft)
{
    Rig rig;
    // Data and the response of the cancelled transaction arrive in one read.
    rig.transport.queueRead(joined({dataContainer(getObjectCode, 1, patternBytes(1000)), responseContainer(okCode, 1, {5})}));
    ProgressLog progress;
    std::size_t sunk = 0;
    EXPECT_THROW(rig.session.transact(MTPOperation::getObject, {3}, std::nullopt,
                                      [&](ByteView chunk) { sunk += chunk.size(); }, 60.0,
                                      recordingProgress(progress, 1)),
                 MTPCancelled);
    EXPECT_EQ(progress, (ProgressLog{{1000, 1000}}));
    EXPECT_EQ(sunk, 1000u);
    EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});

    // The stale response must not answer the next transaction.
    rig.transport.queueRead(responseContainer(okCode, 2, {9}));
    EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{9});
    EXPECT_EQ(rig.transport.pendingReads(), 0u);
}

class MTPSessionDataIn : public ::testing::TestWithParam<bool> {
protected:
    bool streamed() const { return GetParam(); }

    // Runs GetObject, streaming into `received` or collecting.
    TransactionResult download(Rig& rig, Bytes& received, ProgressLog& progress)
    {
        DataSink sink;
        if (streamed())
            sink = [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); };
        auto result = rig.session.transact(MTPOperation::getObject, {1}, std::nullopt, sink, 60.0,
                                           recordingProgress(progress));
        if (!streamed() && result.data)
            received = *result.data;
        EXPECT_EQ(result.data.has_value(), !streamed());
        return result;
    }
};

TEST_P(MTPSessionDataIn, DataAndResponseInOneReadEndAtTheDeclaredLength)
{
    Rig rig;
    const Bytes payload = patternBytes(100);
    rig.transport.queueRead(joined({dataContainer(getObjectCode, 1, payload), responseContainer(okCode, 1, {42})}));
    Bytes received;
    ProgressLog progress;
    const auto result = download(rig, received, progress);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(result.params, std::vector<std::uint32_t>{42});
    EXPECT_EQ(rig.transport.readCount(), 1);
    EXPECT_EQ(progress, (streamed() ? ProgressLog{{100, 100}} : ProgressLog()));
}

TEST_P(MTPSessionDataIn, LargeDataSpansReadsAndTheResponseFollowsInTheLastOne)
{
    Rig rig;
    const Bytes payload = patternBytes(1'700'000, 7);
    // One long transfer: the two small reads started with the command, then
    // reads of readAheadSize, then the rest in whole packets.
    rig.transport.queueRead(joined({dataContainer(getObjectCode, 1, payload), responseContainer(okCode, 1)}));
    Bytes received;
    ProgressLog progress;
    download(rig, received, progress);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(rig.transport.readSizes(), (std::vector<std::size_t>{4096, 4096, 524'288, 524'288, 524'288, 119'296}));
    ProgressLog expected{{4084, 1'700'000}};
    for (std::int64_t done = 8180; done < 1'700'000; done += 524'288)
        expected.emplace_back(done, 1'700'000);
    expected.emplace_back(1'700'000, 1'700'000);
    EXPECT_EQ(progress, streamed() ? expected : ProgressLog());
}

TEST_P(MTPSessionDataIn, EmptyReadsAndASplitHeaderAreSkippedOver)
{
    Rig rig;
    const Bytes payload = patternBytes(40);
    const Bytes data = dataContainer(getObjectCode, 1, payload);
    rig.transport.queueEmptyReads(3);
    rig.transport.queueRead(Bytes(data.begin(), data.begin() + 5));
    rig.transport.queueEmptyReads(2);
    rig.transport.queueRead(Bytes(data.begin() + 5, data.begin() + 20));
    rig.transport.queueEmptyReads(1);
    rig.transport.queueRead(Bytes(data.begin() + 20, data.end()));
    const Bytes response = responseContainer(okCode, 1, {11});
    rig.transport.queueRead(Bytes(response.begin(), response.begin() + 11));
    rig.transport.queueRead(Bytes(response.begin() + 11, response.end()));
    Bytes received;
    ProgressLog progress;
    const auto result = download(rig, received, progress);
    EXPECT_EQ(received, payload);
    EXPECT_EQ(result.params, std::vector<std::uint32_t>{11});
    EXPECT_EQ(rig.transport.pendingReads(), 0u);
}

TEST_P(MTPSessionDataIn, ALongRunOfEmptyReadsWithinTheTimeoutIsWaitedOut)
{
    Rig rig;
    rig.transport.queueEmptyReads(2000);
    rig.transport.queueRead(dataContainer(getObjectCode, 1, patternBytes(8)));
    rig.transport.queueRead(responseContainer(okCode, 1));
    Bytes received;
    ProgressLog progress;
    download(rig, received, progress);
    EXPECT_EQ(received, patternBytes(8));
}

// The first read of a container is a small whole number of packets; the rest
// of a data phase is asked for as its length says, in whole packets too.
TEST_P(MTPSessionDataIn, ReadsAreSizedToTheContainer)
{
    for (const std::int64_t packet : {64, 512, 1024}) {
        const auto whole = [packet](std::size_t bytes) {
            return (bytes + static_cast<std::size_t>(packet) - 1) / static_cast<std::size_t>(packet)
                * static_cast<std::size_t>(packet);
        };
        Rig rig(packet);
        // A response alone, a small dataset and its response, in two transfers.
        rig.transport.queueRead(responseContainer(okCode, 1));
        rig.session.transact(MTPOperation::deleteObject);
        rig.transport.queueRead(dataContainer(getObjectCode, 2, patternBytes(300)));
        rig.transport.queueRead(responseContainer(okCode, 2));
        Bytes received;
        ProgressLog progress;
        rig.session.transact(MTPOperation::getObjectInfo, {1});
        EXPECT_EQ(rig.transport.readSizes(), (std::vector<std::size_t>{4096, 4096, 4096})) << packet;

        // 100,000 bytes and the response in one transfer: the two reads started
        // with the command take its start, the third asks for the rest of the
        // data in whole packets, and the response comes with it.
        Rig big(packet);
        big.transport.queueRead(
            joined({dataContainer(getObjectCode, 1, patternBytes(100'000)), responseContainer(okCode, 1, {5})}));
        received.clear();
        const auto result = download(big, received, progress);
        EXPECT_EQ(received, patternBytes(100'000)) << packet;
        EXPECT_EQ(result.params, std::vector<std::uint32_t>{5}) << packet;
        EXPECT_EQ(big.transport.readSizes(), (std::vector<std::size_t>{4096, 4096, whole(100'000 + 12 - 8192)}))
            << packet;
    }
}

INSTANTIATE_TEST_SUITE_P(CollectedOrStreamed, MTPSessionDataIn, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Streamed" : "Collected"; });

TEST(MTPSession, UnknownLengthCollectedIsOnlyWhatCameWithTheHeader)
{
    Rig rig;
    const Bytes first = patternBytes(100);
    rig.transport.queueRead(dataContainer(getObjectCode, 1, first, 0xFFFFFFFF));
    rig.transport.queueRead(responseContainer(okCode, 1, {3}));
    const auto result = rig.session.transact(MTPOperation::getObject, {1});
    EXPECT_EQ(result.data, first);
    EXPECT_EQ(result.params, std::vector<std::uint32_t>{3});
    EXPECT_EQ(rig.transport.readCount(), 2);
}

namespace {

struct UnknownLengthCase {
    const char* name;
    std::vector<std::size_t> readSizes; // the first includes the 12-byte header
};

void PrintTo(const UnknownLengthCase& c, std::ostream* out) { *out << c.name; }

} // namespace

class MTPSessionUnknownLengthStream : public ::testing::TestWithParam<UnknownLengthCase> {};

TEST_P(MTPSessionUnknownLengthStream, EndsAtTheFirstShortOrEmptyRead)
{
    const auto& sizes = GetParam().readSizes;
    Rig rig;
    std::size_t total = 0;
    for (std::size_t size : sizes)
        total += size;
    const Bytes stream = dataContainer(getObjectCode, 1, patternBytes(total - 12), 0xFFFFFFFF);
    std::size_t at = 0;
    for (std::size_t size : sizes) {
        rig.transport.queueRead(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(at),
                                      stream.begin() + static_cast<std::ptrdiff_t>(at + size)));
        at += size;
    }
    rig.transport.queueRead(responseContainer(okCode, 1, {6}));

    Bytes received;
    ProgressLog progress;
    const auto result = rig.session.transact(
        MTPOperation::getObject, {}, std::nullopt,
        [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); }, 60.0,
        recordingProgress(progress));

    EXPECT_EQ(received, patternBytes(total - 12));
    EXPECT_EQ(result.params, std::vector<std::uint32_t>{6});
    EXPECT_EQ(rig.transport.readCount(), static_cast<int>(sizes.size()) + 1);
    ASSERT_EQ(progress.size(), sizes.size());
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::optional<std::int64_t>>{total - 12, std::nullopt}));
}

INSTANTIATE_TEST_SUITE_P(
    Reads, MTPSessionUnknownLengthStream,
    ::testing::Values(UnknownLengthCase{"ShortFirstRead", {100}},
                      UnknownLengthCase{"FullPacketsThenShort", {512, 1024, 100}},
                      UnknownLengthCase{"FullPacketsThenEmpty", {512, 512, 0}},
                      UnknownLengthCase{"FullBufferThenShort", {4096, 4096, 1'048'576, 3}}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

struct EmptyRunCase {
    const char* name;
    std::size_t bytesBeforeSilence; // of a 1000-byte data container
    bool streamed;
};

void PrintTo(const EmptyRunCase& c, std::ostream* out) { *out << c.name; }

} // namespace

class MTPSessionEmptyReadRun : public ::testing::TestWithParam<EmptyRunCase> {};

TEST_P(MTPSessionEmptyReadRun, FailsOnceTheTimeoutPassesWithoutData)
{
    const auto& c = GetParam();
    Rig rig;
    const Bytes data = dataContainer(getObjectCode, 1, patternBytes(988));
    if (c.bytesBeforeSilence > 0)
        rig.transport.queueRead(Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(c.bytesBeforeSilence)));
    rig.transport.setEndlessEmptyReads(true);

    DataSink sink;
    if (c.streamed)
        sink = [](ByteView) {};
    const auto error = captureError(
        [&] { rig.session.transact(MTPOperation::getObject, {}, std::nullopt, sink, 0.05); });
    EXPECT_EQ(error, MTPError::transfer(MTPError::USBCause::timedOut, QStringLiteral("Bulk read")));
    EXPECT_EQ(error.errorDescription(), QStringLiteral("The device did not answer in time."));
    EXPECT_GT(rig.transport.readCount(), 2);
    EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});

    // The session is usable again.
    rig.transport.setEndlessEmptyReads(false);
    rig.transport.queueRead(responseContainer(okCode, 2, {4}));
    EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{4});
}

INSTANTIATE_TEST_SUITE_P(Positions, MTPSessionEmptyReadRun,
                         ::testing::Values(EmptyRunCase{"BeforeTheHeader", 0, false},
                                           EmptyRunCase{"InsideTheHeader", 6, false},
                                           EmptyRunCase{"CollectingThePayload", 500, false},
                                           EmptyRunCase{"StreamingThePayload", 500, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MTPSession, ContainerLengthBelowTheHeaderSizeIsTruncated)
{
    for (const std::uint32_t length : {0u, 1u, 11u}) {
        SCOPED_TRACE(length);
        Rig rig;
        rig.transport.queueRead(joined({Support::container(3, okCode, 1, {}, length), responseContainer(okCode, 1)}));
        const auto error = captureError([&] { rig.session.transact(MTPOperation::getStorageIDs); });
        EXPECT_EQ(error, MTPError::truncated(12, length));
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});

        // What followed the bad container is dropped with the failed transaction.
        rig.transport.queueRead(responseContainer(okCode, 2, {1}));
        EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{1});
    }
}

TEST(MTPSession, ReadAndSinkErrorsRecoverAndPassThroughUnchanged)
{
    {
        Rig rig;
        const auto stall = MTPError::usb(QStringLiteral("Bulk read failed (stall)"));
        rig.transport.queueReadError(std::make_exception_ptr(stall));
        EXPECT_EQ(captureError([&] { rig.session.transact(MTPOperation::getStorageIDs); }), stall);
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
    }
    {
        Rig rig;
        rig.transport.queueRead(joined({dataContainer(getObjectCode, 1, patternBytes(10)), responseContainer(okCode, 1)}));
        EXPECT_THROW(rig.session.transact(MTPOperation::getObject, {}, std::nullopt,
                                          [](ByteView) { throw std::runtime_error("disk full"); }),
                     std::runtime_error);
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
    }
}

TEST(MTPSession, SurplusOfOneTransactionStartsTheNext)
{
    Rig rig;
    rig.transport.queueRead(joined({responseContainer(okCode, 1, {1}), responseContainer(okCode, 2, {2})}));
    EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{1});
    EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{2});
    EXPECT_EQ(rig.transport.readCount(), 1);
}

// --- Transaction IDs of received containers ---------------------------------

namespace {

constexpr std::uint16_t getObjectHandlesCode = rawValue(MTPOperation::getObjectHandles);
constexpr std::uint16_t eventType = rawValue(MTPContainerType::event);

Bytes handleList(const std::vector<std::uint32_t>& handles)
{
    ByteWriter writer;
    writer.u32(static_cast<std::uint32_t>(handles.size()));
    for (const std::uint32_t handle : handles)
        writer.u32(handle);
    return std::move(writer).data();
}

struct ForeignCase {
    const char* name;
    std::vector<Bytes> before; // what arrives ahead of transaction 8's own answer
    std::size_t dropped;
};

void PrintTo(const ForeignCase& c, std::ostream* out) { *out << c.name; }

} // namespace

class MTPSessionForeignContainers : public ::testing::TestWithParam<std::tuple<ForeignCase, bool>> {};

// Transaction 8 lists a folder after a DeleteObject (6) and a download (7)
// were given up on; their late answers and events ahead of its own answer
// are dropped, whether its data is collected or streamed.
TEST_P(MTPSessionForeignContainers, AreDroppedAndTheTransactionsOwnAnswerIsTaken)
{
    const auto& [c, streamed] = GetParam();
    Rig rig;
    MTPSessionTestAccess::setTransactionID(rig.session, 7);
    MTPSessionTestAccess::abandon(rig.session, 6, MTPOperation::deleteObject);
    MTPSessionTestAccess::abandon(rig.session, 7, MTPOperation::getObject);
    for (const Bytes& read : c.before)
        rig.transport.queueRead(read);
    const Bytes own = handleList({5, 6});
    rig.transport.queueRead(dataContainer(getObjectHandlesCode, 8, own));
    rig.transport.queueRead(responseContainer(okCode, 8, {2}));

    Support::LogCapture log("MTPSession");
    Bytes received;
    DataSink sink;
    if (streamed)
        sink = [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); };
    const auto result = rig.session.transact(MTPOperation::getObjectHandles, {1, 0, 0xFFFFFFFF}, std::nullopt, sink);
    if (!streamed)
        received = result.data.value_or(Bytes());
    EXPECT_EQ(received, own);
    EXPECT_EQ(result.params, std::vector<std::uint32_t>{2});
    EXPECT_EQ(rig.transport.pendingReads(), 0u);
    EXPECT_TRUE(rig.transport.resynchronizations().empty());
    EXPECT_EQ(log.records().size(), c.dropped);
    for (const auto& record : log.records())
        EXPECT_TRUE(record.message.contains(QStringLiteral("during transaction 8"))) << record.message.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MTPSessionForeignContainers,
    ::testing::Combine(
        ::testing::Values(
            ForeignCase{"LateOKOfTheTransactionBefore", {responseContainer(okCode, 7)}, 1},
            ForeignCase{"LateOKTogetherWithTheOwnAnswer",
                        {joined({responseContainer(okCode, 6), responseContainer(okCode, 7, {1})})}, 2},
            // Another download's data must never reach this transaction's sink.
            ForeignCase{"LateDataAndResponseOfAnEarlierDownload",
                        {dataContainer(getObjectCode, 7, patternBytes(600'000)), responseContainer(okCode, 7)}, 2},
            ForeignCase{"LateDataOfUnknownLength",
                        {dataContainer(getObjectCode, 7, patternBytes(1012 - 12), 0xFFFFFFFF)}, 1},
            ForeignCase{"EventOfThisTransaction", {Support::container(eventType, 0x4002, 8, patternBytes(4))}, 1},
            ForeignCase{"EventOfNoTransaction", {Support::container(eventType, 0x400C, 0, {})}, 1}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "Streamed" : "Collected");
    });

// Seen on a phone: DeleteObject timed out and its OK came only after the
// recovery; every answer after it was shifted by one, with no error.
TEST(MTPSession, LateAnswerOfATimedOutTransactionNeverAnswersTheNext)
{
    Rig rig;
    const auto timeout = MTPError::usb(QStringLiteral("Bulk read failed (timeout)"));
    rig.transport.queueReadError(std::make_exception_ptr(timeout));
    EXPECT_EQ(captureError([&] { rig.session.transact(MTPOperation::deleteObject, {9, 0}); }), timeout);
    EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});

    // The device's late OK, then the listing's own answer, then GetStorageIDs'.
    rig.transport.queueRead(responseContainer(okCode, 1));
    rig.transport.queueRead(dataContainer(getObjectHandlesCode, 2, handleList({5, 6})));
    rig.transport.queueRead(responseContainer(okCode, 2));
    rig.transport.queueRead(dataContainer(rawValue(MTPOperation::getStorageIDs), 3, handleList({0x00010001})));
    rig.transport.queueRead(responseContainer(okCode, 3));

    EXPECT_EQ(rig.session.transact(MTPOperation::getObjectHandles, {0x00010001, 0, 4}).data, handleList({5, 6}));
    EXPECT_EQ(rig.session.transact(MTPOperation::getStorageIDs).data, handleList({0x00010001}));
    EXPECT_EQ(rig.transport.pendingReads(), 0u);
}

// A device that answered OpenSession with OpenSession's ID numbers its
// answers by their commands: one answer with another ID makes it no device
// that answers with junk or the previous transaction's ID, and a late answer
// is still known by the ID of the transaction given up on.
TEST(MTPSession, ADeviceThatNumberedOpenSessionsAnswerIsHeldToItsNumbering)
{
    Rig rig;
    rig.transport.queueRead(responseContainer(okCode, 0));
    rig.transport.queueRead(responseContainer(okCode, 9));
    rig.session.open();
    rig.session.transact(MTPOperation::deleteObject, {9, 0});

    const auto timeout = MTPError::transfer(MTPError::USBCause::timedOut, QStringLiteral("Bulk read"));
    rig.transport.queueReadError(std::make_exception_ptr(timeout));
    EXPECT_EQ(captureError([&] { rig.session.transact(MTPOperation::deleteObject, {8, 0}); }), timeout);
    rig.transport.queueRead(responseContainer(okCode, 2));
    rig.transport.queueRead(dataContainer(getObjectHandlesCode, 3, handleList({5, 6})));
    rig.transport.queueRead(responseContainer(okCode, 3));
    EXPECT_EQ(rig.session.transact(MTPOperation::getObjectHandles, {0x00010001, 0, 4}).data, handleList({5, 6}));
    EXPECT_EQ(rig.transport.pendingReads(), 0u);
}

// No transaction was given up on, so an answer with another ID, even one of
// a transaction not yet begun, can only be this one's from a device that
// numbers its answers wrongly.
TEST(MTPSession, ContainerOfATransactionNotYetBegunIsTakenWithALogLine)
{
    struct Case {
        std::uint32_t current;
        std::uint32_t received;
    };
    for (const Case c : {Case{7, 8}, Case{7, 0x8000'0006}, Case{0xFFFF'FFFF, 1}, Case{1, 2}}) {
        SCOPED_TRACE(testing::Message() << c.received << " during " << c.current);
        Rig rig;
        MTPSessionTestAccess::setTransactionID(rig.session, c.current - 1 == 0 ? 0xFFFF'FFFF : c.current - 1);
        rig.transport.queueRead(responseContainer(okCode, c.received, {1}));
        Support::LogCapture log("MTPSession");
        EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{1});
        EXPECT_TRUE(rig.transport.resynchronizations().empty());
        ASSERT_EQ(log.records().size(), 1u);
        EXPECT_TRUE(log.records()[0].message.contains(QStringLiteral("transaction %1 as transaction %2's")
                                                          .arg(c.received)
                                                          .arg(c.current)));
    }
}

TEST(MTPSession, EndlessForeignContainersFailTheTransaction)
{
    Rig rig;
    MTPSessionTestAccess::setTransactionID(rig.session, 99);
    for (int i = 0; i <= MTPSession::foreignContainerLimit; ++i)
        rig.transport.queueRead(Support::container(eventType, 0x4002, 99, patternBytes(4)));
    rig.transport.queueRead(responseContainer(okCode, 100, {1}));
    Support::LogCapture log("MTPSession");
    EXPECT_EQ(captureError([&] { rig.session.transact(MTPOperation::getStorageIDs); }),
              MTPError::foreignTransaction(100, 99));
    EXPECT_EQ(log.records().size(), static_cast<std::size_t>(MTPSession::foreignContainerLimit));
    EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{100});
}

// --- Memory held for collected data phases ------------------------------------

TEST(MTPSession, CollectedDataPhaseAboveTheLimitIsRefusedBeforeItIsRead)
{
    struct Case {
        const char* name;
        std::uint32_t lengthField;
        bool streamed;
    };
    const std::vector<Case> cases{
        {"a listing announcing 4 GiB", 0xFFFF'FFFE, false},
        {"one byte above the limit", static_cast<std::uint32_t>(MTPSession::collectLimit + 13), false},
        {"a streamed download of 4 GiB", 0xFFFF'FFFE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // The announcement comes in the first read; the device then goes quiet.
        constexpr std::size_t firstPayload = MTPSession::firstReadSize - 12;
        rig.transport.queueRead(dataContainer(getObjectHandlesCode, 1, patternBytes(firstPayload), c.lengthField));
        rig.transport.setEndlessEmptyReads(true);
        std::size_t sunk = 0;
        DataSink sink;
        if (c.streamed)
            sink = [&](ByteView chunk) { sunk += chunk.size(); };
        ProgressLog progress;
        auto transact = [&] {
            rig.session.transact(MTPOperation::getObjectHandles, {}, std::nullopt, sink, 0.05,
                                 recordingProgress(progress, 1));
        };
        if (c.streamed) {
            // A streamed download holds nothing; its size is the sink's business.
            EXPECT_THROW(transact(), MTPCancelled);
            EXPECT_EQ(sunk, firstPayload);
            EXPECT_EQ(progress, (ProgressLog{{firstPayload, 0xFFFF'FFFE - 12}}));
        } else {
            EXPECT_EQ(captureError(transact), MTPError::dataTooLarge(c.lengthField - 12, MTPSession::collectLimit));
            EXPECT_EQ(rig.transport.readCount(), 1) << "nothing more is read once the size is known";
        }
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});

        rig.transport.setEndlessEmptyReads(false);
        rig.transport.queueRead(responseContainer(okCode, 2, {4}));
        EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{4});
    }
}

// --- Responses --------------------------------------------------------------

TEST(MTPSession, ResponseParametersAreTheWholeWordsOfThePayload)
{
    struct Case {
        std::size_t payloadSize;
        std::vector<std::uint32_t> params;
    };
    for (const Case& c : {Case{0, {}}, Case{3, {}}, Case{4, {0x03020100}}, Case{6, {0x03020100}},
                          Case{8, {0x03020100, 0x07060504}},
                          Case{20, {0x03020100, 0x07060504, 0x0B0A0908, 0x0F0E0D0C, 0x13121110}}}) {
        SCOPED_TRACE(c.payloadSize);
        Rig rig;
        rig.transport.queueRead(Support::container(3, okCode, 1, patternBytes(c.payloadSize)));
        EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, c.params);
    }
}

TEST(MTPSession, ContainerOtherThanAResponseIsUnexpected)
{
    struct Case {
        const char* name;
        Bytes script;
        std::uint16_t type;
    };
    const std::vector<Case> cases{
        {"command", Support::commandContainer(0x1001, 1), 1},
        {"second data container", joined({dataContainer(getObjectCode, 1, patternBytes(4)), dataContainer(getObjectCode, 1, {})}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.transport.queueRead(c.script);
        EXPECT_EQ(captureError([&] { rig.session.transact(MTPOperation::getObject); }),
                  MTPError::unexpectedContainer(c.type));
        EXPECT_TRUE(rig.transport.resynchronizations().empty());
    }
}

TEST(MTPSession, ResponseOtherThanOKFailsWithTheOperation)
{
    struct Case {
        MTPOperation operation;
        std::uint16_t code;
        MTPError error;
        const char* text;
    };
    const std::vector<Case> cases{
        {MTPOperation::getObjectInfo, rawValue(MTPResponse::invalidObjectHandle),
         MTPError::device(MTPResponse::invalidObjectHandle, MTPOperation::getObjectInfo),
         "MTP error: invalidObjectHandle (during 0x1008)"},
        {MTPOperation::deleteObject, rawValue(MTPResponse::objectWriteProtected),
         MTPError::device(MTPResponse::objectWriteProtected, MTPOperation::deleteObject),
         "MTP error: objectWriteProtected (during 0x100B)"},
        {MTPOperation::sendObject, 0xA801, MTPError::unknownResponse(0xA801, MTPOperation::sendObject),
         "MTP error 0xA801 (during 0x100D)"},
        {MTPOperation::getStorageIDs, 0x2000, MTPError::unknownResponse(0x2000, MTPOperation::getStorageIDs),
         "MTP error 0x2000 (during 0x1004)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Rig rig;
        rig.transport.queueRead(responseContainer(c.code, 1, {1, 2}));
        const auto error = captureError([&] { rig.session.transact(c.operation); });
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(error.errorDescription(), QString::fromUtf8(c.text));
        EXPECT_TRUE(rig.transport.resynchronizations().empty());
    }
}

// --- Opening and closing ----------------------------------------------------

TEST(MTPSession, SessionAlreadyOpenIsClosedAndOpenedAgain)
{
    Rig rig;
    rig.transport.queueRead(responseContainer(rawValue(MTPResponse::sessionAlreadyOpen), 0));
    rig.transport.queueRead(responseContainer(okCode, 1));
    rig.transport.queueRead(responseContainer(okCode, 0));
    rig.session.open();
    EXPECT_TRUE(rig.session.isOpen());

    const auto writes = rig.transport.writes();
    const std::uint16_t open = rawValue(MTPOperation::openSession);
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_EQ(writes[0], Support::commandContainer(open, 0, {1}));
    EXPECT_EQ(writes[1], Support::commandContainer(rawValue(MTPOperation::closeSession), 1));
    EXPECT_EQ(writes[2], Support::commandContainer(open, 0, {1}));
    // A device that takes commands takes OpenSession at once, but may take
    // long to answer; CloseSession is waited for no longer than a close waits.
    for (const auto& event : rig.transport.events()) {
        if (event.bytes == writes[0])
            EXPECT_EQ(event.timeout, MTPSession::commandTakenWait);
        else if (event.bytes == writes[1])
            EXPECT_EQ(event.timeout, 3.0);
        else
            EXPECT_EQ(event.timeout, 60.0);
    }

    rig.transport.queueRead(responseContainer(okCode, 1));
    rig.session.transact(MTPOperation::deleteObject);
    EXPECT_EQ(headerOf(rig.transport.writes().back()).transactionID, 1u);
}

TEST(MTPSession, SecondSessionAlreadyOpenIsThrownWhateverCloseSessionDid)
{
    const auto stall = MTPError::usb(QStringLiteral("Bulk read failed (stall)"));
    for (const bool closeFailsOnTheWire : {false, true}) {
        SCOPED_TRACE(closeFailsOnTheWire);
        Rig rig;
        rig.transport.queueRead(responseContainer(rawValue(MTPResponse::sessionAlreadyOpen), 0));
        if (closeFailsOnTheWire)
            rig.transport.queueReadError(std::make_exception_ptr(stall));
        else
            rig.transport.queueRead(responseContainer(rawValue(MTPResponse::generalError), 1));
        rig.transport.queueRead(responseContainer(rawValue(MTPResponse::sessionAlreadyOpen), 0));

        EXPECT_EQ(captureError([&] { rig.session.open(); }),
                  MTPError::device(MTPResponse::sessionAlreadyOpen, MTPOperation::openSession));
        EXPECT_FALSE(rig.session.isOpen());
        EXPECT_EQ(rig.transport.writes().size(), 3u);
        EXPECT_EQ(rig.transport.resynchronizations(),
                  closeFailsOnTheWire ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
    }
}

TEST(MTPSession, OtherOpenSessionErrorsAreThrownWithoutRetry)
{
    Rig rig;
    rig.transport.queueRead(responseContainer(rawValue(MTPResponse::generalError), 0));
    EXPECT_EQ(captureError([&] { rig.session.open(); }),
              MTPError::device(MTPResponse::generalError, MTPOperation::openSession));
    EXPECT_EQ(rig.transport.writes().size(), 1u);
    EXPECT_FALSE(rig.session.isOpen());
}

TEST(MTPSession, AnOpenSessionThatIsNotAnsweredIsSentOnceMore)
{
    using Kind = Support::ScriptedTransport::Event::Kind;
    const auto silence = MTPError::transfer(MTPError::USBCause::timedOut, QStringLiteral("Bulk read"));
    const std::uint16_t open = rawValue(MTPOperation::openSession);
    // A phone unplugged in the middle of a transaction may still be in it
    // when it is back. One that answers that transaction took our command for
    // its data and has ended it: it waits for a command, with nothing to
    // cancel or reset (the gadget phone takes either for a new connection,
    // or never completes it). One that sends nothing at all is reset first,
    // and so is one still sending a cut download, which takes no command
    // until that is read.
    enum class Before { cutTransactionAnswered, nothing, commandNotTaken };
    struct Case {
        const char* name;
        Before before;
        bool answersTheSecondCommand;
        std::vector<Kind> events;
    };
    for (const Case& c : {
             Case{"cut transaction answered, then ours", Before::cutTransactionAnswered, true,
                  {Kind::write, Kind::write}},
             Case{"cut transaction answered, then nothing", Before::cutTransactionAnswered, false,
                  {Kind::write, Kind::write, Kind::resynchronize}},
             Case{"nothing, then ours after the reset", Before::nothing, true,
                  {Kind::write, Kind::resynchronize, Kind::reset, Kind::write}},
             Case{"nothing at all", Before::nothing, false,
                  {Kind::write, Kind::resynchronize, Kind::reset, Kind::write, Kind::resynchronize}},
             Case{"command not taken, then ours after the reset", Before::commandNotTaken, true,
                  {Kind::write, Kind::reset, Kind::write}},
         }) {
        SCOPED_TRACE(c.name);
        Rig rig;
        if (c.before == Before::cutTransactionAnswered)
            rig.transport.queueRead(responseContainer(okCode, 19));
        if (c.before == Before::commandNotTaken)
            rig.transport.failWrite(0, std::make_exception_ptr(MTPError::transfer(MTPError::USBCause::timedOut,
                                                                                  QStringLiteral("Bulk write"))));
        else
            rig.transport.queueReadError(std::make_exception_ptr(silence));
        if (c.answersTheSecondCommand)
            rig.transport.queueRead(responseContainer(okCode, 0));
        else
            rig.transport.queueReadError(std::make_exception_ptr(silence));

        if (c.answersTheSecondCommand)
            rig.session.open();
        else
            EXPECT_EQ(captureError([&] { rig.session.open(); }), silence);
        EXPECT_EQ(rig.session.isOpen(), c.answersTheSecondCommand);
        std::vector<Kind> kinds;
        for (const auto& event : rig.transport.events())
            kinds.push_back(event.kind);
        EXPECT_EQ(kinds, c.events);
        const auto writes = rig.transport.writes();
        ASSERT_EQ(writes.size(), 2u);
        EXPECT_EQ(writes[1], Support::commandContainer(open, 0, {1}));
        // A phone that takes commands takes ours at once, and once the cut
        // transaction is answered, ours would have come at once: neither is
        // waited for as long as a first answer may take.
        EXPECT_LE(rig.transport.events().front().timeout, MTPSession::commandTakenWait);
        const std::vector<double> timeouts = rig.transport.readTimeouts();
        if (c.before == Before::cutTransactionAnswered) {
            ASSERT_GE(timeouts.size(), 2u);
            EXPECT_LE(timeouts[1], MTPSession::answerAfterEarlierWait);
        } else if (c.before == Before::nothing) {
            EXPECT_EQ(timeouts.at(0), 60.0);
        }
    }
}

TEST(MTPSession, CloseOfANeverOpenedSessionOnlyClosesTheTransport)
{
    Rig rig;
    rig.session.close();
    EXPECT_TRUE(rig.transport.writes().empty());
    EXPECT_EQ(rig.transport.closeCount(), 1);
}

TEST(MTPSession, CloseSendsCloseSessionAndIgnoresItsFailure)
{
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails);
        Rig rig;
        rig.transport.queueRead(responseContainer(okCode, 0));
        rig.session.open();
        if (fails)
            rig.transport.queueReadError(std::make_exception_ptr(MTPError::usb(QStringLiteral("gone"))));
        else
            rig.transport.queueRead(responseContainer(okCode, 1));
        rig.session.close();

        EXPECT_FALSE(rig.session.isOpen());
        const auto& events = rig.transport.events();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events[1].bytes, Support::commandContainer(rawValue(MTPOperation::closeSession), 1));
        EXPECT_EQ(events[1].timeout, 3.0);
        EXPECT_EQ(rig.transport.readTimeouts().back(), 3.0);
        EXPECT_EQ(rig.transport.resynchronizations(), fails ? std::vector<std::uint32_t>{1} : std::vector<std::uint32_t>{});
        EXPECT_EQ(events.back().kind, ScriptedTransport::Event::Kind::close);
        EXPECT_EQ(rig.transport.closeCount(), 1);
    }
}

TEST(MTPSession, DeviceInfoIsTheTransportsInfo)
{
    Rig rig;
    rig.transport.deviceInfo.locationID = 0x14200000;
    rig.transport.deviceInfo.productName = QStringLiteral("Pixel 8");
    EXPECT_EQ(rig.session.deviceInfo(), rig.transport.deviceInfo);
}

// --- Transfers started ahead of need ---------------------------------------

namespace {

using Start = ScriptedTransport::Start;

struct StartedCase {
    const char* name;
    MTPOperation operation;
    std::vector<Bytes> answer;          // the device's transfers
    std::optional<std::int64_t> upload; // bytes of a data-out phase
    std::vector<Start> starts;
    std::optional<MTPResponse> refusal; // the device's answer, when it is not OK
};

void PrintTo(const StartedCase& c, std::ostream* out) { *out << c.name; }

} // namespace

class MTPSessionStartedReads : public ::testing::TestWithParam<StartedCase> {};

// A read already waits on the bus when the device answers: a dataset's or a
// download's before the command and the response's behind it, else the
// answer's right behind the command, whose write ends after that read is
// started; the response's read comes with the rest of the data it follows.
// None is left behind the transaction.
TEST_P(MTPSessionStartedReads, AReadWaitsWhenTheDeviceAnswers)
{
    const StartedCase& c = GetParam();
    Rig rig;
    for (const Bytes& transfer : c.answer)
        rig.transport.queueRead(transfer);
    std::optional<DataSource> source;
    if (c.upload)
        source = DataSource::buffer(patternBytes(static_cast<std::size_t>(*c.upload)));
    if (c.refusal) {
        EXPECT_EQ(captureError([&] { rig.session.transact(c.operation, {1}, source); }),
                  MTPError::device(*c.refusal, c.operation));
    } else {
        EXPECT_EQ(rig.session.transact(c.operation, {1}, source).params, std::vector<std::uint32_t>{9});
    }
    EXPECT_EQ(rig.transport.starts(), c.starts);
    EXPECT_EQ(rig.transport.startedReads(), 0u);
    EXPECT_EQ(rig.transport.pendingReads(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, MTPSessionStartedReads,
    ::testing::Values(
        // A dataset that fits the first read: its response's read waits behind it.
        StartedCase{"SmallDataset",
                    MTPOperation::getObjectInfo,
                    {dataContainer(0x1008, 1, patternBytes(150)), responseContainer(okCode, 1, {9})},
                    std::nullopt,
                    {{"R4096", 0}, {"W16", 0}, {"R4096", 1}, {"F", 1}}},
        // Refused with a response alone: the read started for a response is cancelled.
        StartedCase{"SmallDatasetRefused",
                    MTPOperation::getObjectInfo,
                    {responseContainer(rawValue(MTPResponse::invalidObjectHandle), 1, {9})},
                    std::nullopt,
                    {{"R4096", 0}, {"W16", 0}, {"R4096", 1}, {"F", 1}, {"C", 1}},
                    MTPResponse::invalidObjectHandle},
        // Its first read waits until the command is out.
        StartedCase{"ResponseAlone", MTPOperation::deleteObject, {responseContainer(okCode, 1, {9})}, std::nullopt,
                    {{"W16", 0}, {"R4096", 1}, {"F", 1}}},
        // A download's first read waits with the command, as a dataset's does.
        StartedCase{"Download",
                    MTPOperation::getObject,
                    {dataContainer(getObjectCode, 1, patternBytes(3000)), responseContainer(okCode, 1, {9})},
                    std::nullopt,
                    {{"R4096", 0}, {"W16", 0}, {"R4096", 1}, {"F", 1}}},
        // Upload: the command and the pieces are in flight together, and the
        // response's read waits behind the last piece.
        StartedCase{"Upload",
                    MTPOperation::sendObject,
                    {responseContainer(okCode, 1, {9})},
                    600'000,
                    {{"W16", 0},
                     {"W262144", 1},
                     {"W262144", 2},
                     {"W75724", 3},
                     {"R4096", 4},
                     {"F", 4},
                     {"F", 4},
                     {"F", 4},
                     {"F", 4}}},
        // Ending on a packet, the data phase needs a zero-length packet, and
        // the response is only read once that is out.
        StartedCase{"UploadEndingOnAPacket",
                    MTPOperation::sendObject,
                    {responseContainer(okCode, 1, {9})},
                    500,
                    {{"W16", 0}, {"W512", 1}, {"F", 2}, {"F", 2}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The cases that need an 8 KiB object put together from their parts.
TEST(MTPSession, StartedReadsCarryDataPhasesWhole)
{
    for (const bool withTheData : {false, true}) {
        SCOPED_TRACE(withTheData ? "response with the data" : "response on its own");
        Rig rig;
        const Bytes payload = patternBytes(8192, 3);
        const Bytes data = dataContainer(getObjectCode, 1, payload);
        const Bytes response = responseContainer(okCode, 1, {9});
        rig.transport.queueRead(Bytes(data.begin(), data.begin() + 4096));
        if (withTheData) {
            rig.transport.queueRead(joined({Bytes(data.begin() + 4096, data.end()), response}));
        } else {
            rig.transport.queueRead(Bytes(data.begin() + 4096, data.end()));
            rig.transport.queueRead(response);
        }
        Bytes received;
        const auto result = rig.session.transact(MTPOperation::getObject, {1}, std::nullopt, [&](ByteView chunk) {
            received.insert(received.end(), chunk.begin(), chunk.end());
        });
        EXPECT_EQ(received, payload);
        EXPECT_EQ(result.params, std::vector<std::uint32_t>{9});
        std::vector<Start> expected{{"R4096", 0}, {"W16", 0}, {"R4096", 1}, {"F", 1}, {"R512", 1}, {"R4096", 1}};
        if (withTheData)
            expected.push_back({"C", 1});
        EXPECT_EQ(rig.transport.starts(), expected);
        EXPECT_EQ(rig.transport.startedReads(), 0u);
        EXPECT_EQ(rig.transport.pendingReads(), 0u);
    }
}

// What a started read got before its cancel is kept in order: the device's
// refusal of an upload is its answer, and a container it sent after the
// response is dropped by the next transaction instead of answering it.
TEST(MTPSession, WhatAStartedReadGotBeforeItsCancelIsKept)
{
    {
        SCOPED_TRACE("an upload refused at its last piece");
        Rig rig;
        rig.transport.setStartedReadsFilledBeforeCancel(true);
        const auto stall = MTPError::usb(QStringLiteral("Bulk write failed (LIBUSB_ERROR_PIPE)"));
        rig.transport.failWrite(2, std::make_exception_ptr(stall));
        rig.transport.queueRead(responseContainer(rawValue(MTPResponse::storeFull), 1));
        const auto error = captureError([&] {
            rig.session.transact(MTPOperation::sendObject, {}, DataSource::buffer(patternBytes(300'000)));
        });
        EXPECT_EQ(error, MTPError::response(rawValue(MTPResponse::storeFull), MTPOperation::sendObject));
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
        EXPECT_EQ(rig.transport.startedReads(), 0u);
    }
    {
        SCOPED_TRACE("an event-like container after the response");
        Rig rig;
        rig.transport.setStartedReadsFilledBeforeCancel(true);
        rig.transport.queueRead(
            joined({dataContainer(rawValue(MTPOperation::getObjectInfo), 1, patternBytes(60)), responseContainer(okCode, 1, {9})}));
        // Caught by the response's read, which the answer in one transfer did not need.
        rig.transport.queueRead(responseContainer(okCode, 1, {8}));
        EXPECT_EQ(rig.session.transact(MTPOperation::getObjectInfo, {1}).params, std::vector<std::uint32_t>{9});
        EXPECT_EQ(rig.transport.pendingReads(), 0u);
        rig.transport.queueRead(responseContainer(okCode, 2, {7}));
        EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject, {1}).params, std::vector<std::uint32_t>{7});
    }
}

// Up to four pieces of an upload are on the bus at once; progress counts a
// piece once its write has ended, and a failed write still lets the device
// give its reason.
TEST(MTPSession, UploadPiecesAreInFlightFourAtATime)
{
    Rig rig;
    rig.transport.queueRead(responseContainer(okCode, 1));
    ProgressLog progress;
    const std::int64_t total = 5 * MTPSession::ioSize - 12;
    rig.session.transact(MTPOperation::sendObject, {}, DataSource::buffer(patternBytes(total)), {}, 60.0,
                         recordingProgress(progress));
    std::vector<std::string> order;
    for (const Start& start : rig.transport.starts())
        order.push_back(start.what);
    // The command's write is started first and ends first.
    EXPECT_EQ(order, (std::vector<std::string>{"W12", "W262144", "W262144", "W262144", "W262144", "F", "F", "W262144",
                                               "F", "F", "F", "F"}));
    const ProgressLog expected{{262'132, total}, {524'276, total}, {786'420, total}, {1'048'564, total}, {total, total}};
    EXPECT_EQ(progress, expected);
    Bytes payload = concatenated(rig.transport.writes(), 1);
    payload.erase(payload.begin(), payload.begin() + 12);
    EXPECT_EQ(payload, patternBytes(total));
}

// --- Big data-in phases: several reads in flight ----------------------------

namespace {

// Sums the sizes of the started reads: "R<size>" entries.
std::size_t startedReadBytes(const std::vector<Start>& starts)
{
    std::size_t total = 0;
    for (const Start& start : starts) {
        if (start.what.starts_with('R'))
            total += std::stoul(start.what.substr(1));
    }
    return total;
}

Bytes download(Rig& rig, std::uint32_t handle, const ProgressCallback& progress = {})
{
    Bytes received;
    rig.session.transact(MTPOperation::getObject, {handle}, std::nullopt,
                         [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); }, 60.0,
                         progress);
    return received;
}

// After whatever ended transaction 1, transaction 2 gets its own answer.
void expectTheNextTransactionAnswered(Rig& rig)
{
    rig.transport.queueRead(responseContainer(okCode, 2, {7}));
    EXPECT_EQ(rig.session.transact(MTPOperation::deleteObject).params, std::vector<std::uint32_t>{7});
    EXPECT_EQ(rig.transport.startedReads(), 0u);
    EXPECT_EQ(rig.transport.pendingReads(), 0u);
}

} // namespace

// The rest of a big data phase comes in two reads of 512 KiB kept in
// flight, each started again as soon as its bytes are handed over, never
// asking beyond the end of the phase; the response's read waits behind the
// last piece. Reads filled as soon as they start show a buffer reused while
// its read is still in flight.
TEST_P(MTPSessionDataIn, BigDataPhaseKeepsTwoReadsInFlight)
{
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "filled at once" : "filled when finished");
        Rig rig;
        rig.transport.setStartedReadsFilledAtOnce(atOnce);
        const Bytes payload = patternBytes(1'500'000, 5);
        rig.transport.queueRead(dataContainer(getObjectCode, 1, payload));
        rig.transport.queueRead(responseContainer(okCode, 1, {9}));
        Bytes received;
        ProgressLog progress;
        const auto result = download(rig, received, progress);
        EXPECT_EQ(received, payload);
        EXPECT_EQ(result.params, std::vector<std::uint32_t>{9});
        // The two small reads started with the command bring 8,180 bytes;
        // 1,491,820 are left: 443,244 after two pieces.
        const std::vector<Start> expected{{"R4096", 0},   {"W16", 0},     {"R4096", 1},   {"F", 1},
                                          {"R524288", 1}, {"R524288", 1}, {"R443392", 1}, {"R4096", 1}};
        EXPECT_EQ(rig.transport.starts(), expected);
        EXPECT_EQ(rig.transport.mostStartedReads(), 3u);
        EXPECT_EQ(rig.transport.startedReads(), 0u);
        EXPECT_EQ(rig.transport.pendingReads(), 0u);
    }
}

namespace {

struct EndingCase {
    const char* name;
    std::size_t payloadSize;
    // The device's transfers, made of the data container and the response.
    std::function<std::vector<Bytes>(const Bytes& data, const Bytes& response)> transfers;
    // Whether every byte asked for came: then the reads must not have asked beyond the phase.
    bool wholeTransfers = true;
};

void PrintTo(const EndingCase& c, std::ostream* out) { *out << c.name; }

// 12 + this is 2,048 packets of 512 bytes.
constexpr std::size_t onPacketBoundary = 2048 * 512 - 12;

} // namespace

class MTPSessionDownloadEndings : public ::testing::TestWithParam<std::tuple<EndingCase, bool>> {};

// However the device ends a data phase that the session reads ahead of,
// the download is whole, its response answers it, and the next transaction
// gets its own answer.
TEST_P(MTPSessionDownloadEndings, DownloadIsWholeAndTheNextTransactionGetsItsOwnAnswer)
{
    const auto& [c, atOnce] = GetParam();
    Rig rig;
    rig.transport.setStartedReadsFilledAtOnce(atOnce);
    const Bytes payload = patternBytes(c.payloadSize, 3);
    for (const Bytes& transfer : c.transfers(dataContainer(getObjectCode, 1, payload), responseContainer(okCode, 1, {9})))
        rig.transport.queueRead(transfer);
    Bytes received;
    const auto result = rig.session.transact(MTPOperation::getObject, {1}, std::nullopt, [&](ByteView chunk) {
        received.insert(received.end(), chunk.begin(), chunk.end());
    });
    EXPECT_EQ(received, payload);
    EXPECT_EQ(result.params, std::vector<std::uint32_t>{9});
    if (c.wholeTransfers) {
        // The first read, the rest of the phase in whole packets, and the response's read.
        const std::size_t rest = (payload.size() + 12 - 4096 + 511) / 512 * 512;
        EXPECT_LE(startedReadBytes(rig.transport.starts()), 4096 + rest + 4096);
    }
    // Two pieces of the data, and a small read beside them.
    EXPECT_GE(rig.transport.mostStartedReads(), 3u);
    expectTheNextTransactionAnswered(rig);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, MTPSessionDownloadEndings,
    ::testing::Combine(
        ::testing::Values(
            EndingCase{"ResponseInTheSameTransfer", 1'000'000,
                       [](const Bytes& data, const Bytes& response) { return std::vector<Bytes>{joined({data, response})}; }},
            EndingCase{"ResponseOnItsOwn", 1'000'000,
                       [](const Bytes& data, const Bytes& response) { return std::vector<Bytes>{data, response}; }},
            EndingCase{"OnAPacketBoundaryWithAZeroLengthPacket", onPacketBoundary,
                       [](const Bytes& data, const Bytes& response) { return std::vector<Bytes>{data, {}, response}; }},
            EndingCase{"OnAPacketBoundaryWithoutOne", onPacketBoundary,
                       [](const Bytes& data, const Bytes& response) { return std::vector<Bytes>{data, response}; }},
            EndingCase{"OnAPacketBoundaryResponseInTheSameTransfer", onPacketBoundary,
                       [](const Bytes& data, const Bytes& response) { return std::vector<Bytes>{joined({data, response})}; }},
            // Reads that bring less than they asked for: the next ones still follow on.
            EndingCase{"DataInShortTransfers", 1'000'000,
                       [](const Bytes& data, const Bytes& response) {
                           std::vector<Bytes> transfers;
                           for (std::size_t at = 0; at < data.size(); at += 100'000)
                               transfers.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                                                      data.begin() + static_cast<std::ptrdiff_t>(std::min(at + 100'000, data.size())));
                           transfers.push_back(response);
                           return transfers;
                       },
                       false}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "FilledAtOnce" : "FilledWhenFinished");
    });

// A device that stops short of the length it announced, silent or with its
// response: the download fails once the reads in flight time out, the pipes
// are brought back into step, and nothing the cancelled reads got answers
// the next transaction.
TEST(MTPSession, DownloadThatStopsShortFailsAndTheNextTransactionGetsItsOwnAnswer)
{
    for (const bool atOnce : {false, true}) {
        for (const bool withResponse : {false, true}) {
            SCOPED_TRACE(std::string(atOnce ? "filled at once" : "filled when finished")
                         + (withResponse ? ", then its response" : ", then silent"));
            Rig rig;
            rig.transport.setStartedReadsFilledAtOnce(atOnce);
            rig.transport.setStartedReadsFilledBeforeCancel(true);
            const Bytes data = dataContainer(getObjectCode, 1, patternBytes(1'000'000));
            rig.transport.queueRead(Bytes(data.begin(), data.begin() + 600'000));
            if (withResponse)
                rig.transport.queueRead(responseContainer(okCode, 1, {9}));
            std::size_t sunk = 0;
            const auto error = captureError([&] {
                rig.session.transact(MTPOperation::getObject, {1}, std::nullopt,
                                     [&](ByteView chunk) { sunk += chunk.size(); });
            });
            EXPECT_EQ(error, MTPError::usb(QStringLiteral("Bulk read failed (timeout)")));
            // The response, 16 bytes, is taken for data: only the length said where the data ends.
            EXPECT_EQ(sunk, 600'000u - 12 + (withResponse ? 16u : 0u));
            EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
            EXPECT_EQ(rig.transport.startedReads(), 0u);
            expectTheNextTransactionAnswered(rig);
        }
    }
}

// Cancelled with reads in flight that already hold the rest of the data and
// the response: what they got is dropped with the transaction.
TEST(MTPSession, DownloadCancelledWithReadsInFlightLeavesNothingToTheNextTransaction)
{
    for (const bool atOnce : {false, true}) {
        SCOPED_TRACE(atOnce ? "filled at once" : "filled at the cancel");
        Rig rig;
        rig.transport.setStartedReadsFilledAtOnce(atOnce);
        rig.transport.setStartedReadsFilledBeforeCancel(true);
        // After the two small reads, two reads and the response's are in flight: they hold all the rest.
        const Bytes payload = patternBytes(800'000, 1);
        rig.transport.queueRead(dataContainer(getObjectCode, 1, payload));
        rig.transport.queueRead(responseContainer(okCode, 1, {9}));
        ProgressLog progress;
        EXPECT_THROW(download(rig, 1, recordingProgress(progress, 2)), MTPCancelled);
        EXPECT_EQ(progress, (ProgressLog{{4084, 800'000}, {8180, 800'000}}));
        EXPECT_EQ(rig.transport.resynchronizations(), std::vector<std::uint32_t>{1});
        EXPECT_EQ(rig.transport.startedReads(), 0u);
        EXPECT_EQ(rig.transport.pendingReads(), 0u);
        expectTheNextTransactionAnswered(rig);
    }
}
