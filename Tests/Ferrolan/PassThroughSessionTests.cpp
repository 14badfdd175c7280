/*
 * Tests PassThroughSession, which wraps each MTP operation in a command container and hands it to
 * an exchange function, together with the MTPDevice uploads and downloads that run over it.
 * ScriptedPhone plays the device. It parses each command, logs it, and carries out object
 * operations on an in-memory map. Refusals per operation, a script hook, wrapped data containers
 * and size-only storage can each be switched on. Upload tests follow how a small chunk size splits
 * an object into SendObject and SendPartialObject pieces inside an edit, and how a failure deletes
 * the new object. Download and 4 GiB tests check GetPartialObject64 offsets and the high offset
 * parameter.
 */
#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/PassThroughSession.h"

#include "Support/QtPrinters.h"
#include "Support/CaptureError.h"
#include "Support/ScriptedTransport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>
#include <stdexcept>

namespace Ferrolan {

// Gives the tests direct reach into PassThroughSession: they can set the transaction counter, and
// call append and streamFrom on their own, so the 4 GiB paths can be driven without moving
// gigabytes. Both calls pass a timeout of 60.0 seconds, and streamFrom passes an empty progress
// callback.
class PassThroughSessionTestAccess {
public:
    // Stores the last used ID, and the next transact numbers itself from it. Setting 0xFFFFFFFE
    // makes the next command carry 0xFFFFFFFF.
    static void setTransactionID(PassThroughSession& session, std::uint32_t id) { session.m_transactionID = id; }
    static void append(PassThroughSession& session, std::uint32_t handle, std::uint64_t from, std::uint64_t total,
                       const DataSource& source, const ProgressCallback& progress)
    {
        session.append(handle, from, total, source, 60.0, progress);
    }
    static void streamFrom(PassThroughSession& session, std::uint64_t offset, std::uint32_t handle,
                           const DataSink& into)
    {
        session.streamFrom(offset, handle, into, 60.0, {});
    }
};

} // namespace Ferrolan

using namespace Ferrolan;
using Support::dataContainer;
using Support::patternBytes;
using Support::responseContainer;

namespace {

// Echoed by the phone as the first response parameter of SendObjectInfo, and passed as the target
// storage of every upload.
constexpr std::uint32_t storageID = 0x00010001;
constexpr std::uint32_t firstHandle = 0x100;
// Equals 2^32. Offsets at or past it need the high 32-bit half of a 64-bit offset parameter.
constexpr std::uint64_t fourGiB = 0x100000000;

// Raw 16-bit operation codes, compared against the code the phone parses out of each logged
// command.
constexpr auto opGetDeviceInfo = rawValue(MTPOperation::getDeviceInfo);
constexpr auto opSendObjectInfo = rawValue(MTPOperation::sendObjectInfo);
constexpr auto opSendObject = rawValue(MTPOperation::sendObject);
constexpr auto opDeleteObject = rawValue(MTPOperation::deleteObject);
constexpr auto opGetObject = rawValue(MTPOperation::getObject);
constexpr auto opGetPartialObject64 = rawValue(MTPOperation::getPartialObject64);
constexpr auto opSendPartialObject = rawValue(MTPOperation::sendPartialObject);
constexpr auto opTruncateObject = rawValue(MTPOperation::truncateObject);
constexpr auto opBeginEditObject = rawValue(MTPOperation::beginEditObject);
constexpr auto opEndEditObject = rawValue(MTPOperation::endEditObject);

const std::set<std::uint16_t> editOperations = {opSendPartialObject, opBeginEditObject, opEndEditObject};

// Builds a supported-operations set: the seven operations every scripted phone offers, plus extra.
// The variants below decide which path the session takes: all operations, no TruncateObject, no
// edit operations, or no partial operations at all.
std::set<std::uint16_t> operationsWith(std::set<std::uint16_t> extra)
{
    std::set<std::uint16_t> operations = {opGetDeviceInfo,     opSendObjectInfo,    opSendObject,
                                          opDeleteObject,      opGetObject,         rawValue(MTPOperation::getObjectInfo),
                                          rawValue(MTPOperation::getStorageIDs)};
    operations.insert(extra.begin(), extra.end());
    return operations;
}

const std::set<std::uint16_t> allOperations =
    operationsWith({opSendPartialObject, opBeginEditObject, opEndEditObject, opTruncateObject, opGetPartialObject64});
const std::set<std::uint16_t> withoutTruncate =
    operationsWith({opSendPartialObject, opBeginEditObject, opEndEditObject, opGetPartialObject64});
const std::set<std::uint16_t> withoutEdits = operationsWith({opGetPartialObject64});
const std::set<std::uint16_t> withoutPartials = operationsWith({});

// Joins two 32-bit parameters into a 64-bit offset, low half first, as the commands carry them.
// For example, wide(8, 1) is 0x100000008, which is 4 GiB + 8.
std::uint64_t wide(std::uint32_t low, std::uint32_t high)
{
    return static_cast<std::uint64_t>(high) << 32 | low;
}

// One exchange as the phone saw it.
struct Exchanged {
    std::uint16_t code = 0;
    std::uint32_t transactionID = 0;
    std::vector<std::uint32_t> params;
    std::size_t commandLength = 0;
    std::optional<std::size_t> outSize; // none when no data went out
    // The seconds the session passed to the exchange. Tests expect 30.0 for GetDeviceInfo and
    // MTPDevice::operationTimeout for everything else.
    double timeout = 0;
};

// A phone behind an exchange function: it keeps objects, carries out the
// object operations the session uses, and logs every exchange. Its answers
// can be bent per operation.
class ScriptedPhone {
public:
    // Defaults to every operation, so the session may use the piecewise paths. Tests pass a
    // smaller set to force the whole-object or GetObject paths.
    explicit ScriptedPhone(std::set<std::uint16_t> operations = allOperations) : operations(std::move(operations)) {}

    // What GetDeviceInfo advertises. The phone still carries out any operation it is sent, whether
    // advertised or not.
    std::set<std::uint16_t> operations;
    // When set, GetDeviceInfo is refused with 0x2002, which the session reads as a general error.
    bool deviceInfoFails = false;
    // Data phases come back as whole data containers instead of bare payloads.
    bool wholeContainers = false;
    // Big transfers: sizes are kept, bytes are not.
    bool keepContent = true;
    // Operation -> response code answered instead of carrying it out.
    std::map<std::uint16_t, std::uint16_t> failWith;
    // Answers an exchange outright when it returns a value.
    std::function<std::optional<PassThroughSession::Answer>(const Exchanged&, const std::optional<Bytes>&)> script;

    // announcedSize is the ObjectCompressedSize from the object's SendObjectInfo. size is the
    // current length and is tracked even when keepContent is off. content holds the bytes only
    // when keepContent is on.
    struct Object {
        std::uint32_t announcedSize = 0;
        std::uint64_t size = 0;
        Bytes content;
    };
    // Maps handle to object. The log keeps every exchange in order, including refused and scripted
    // ones, because logging happens before any answer is chosen.
    std::map<std::uint32_t, Object> objects;
    std::vector<Exchanged> log;
    // ObjectCompressedSize of each SendObjectInfo.
    std::vector<std::uint32_t> announced;

    // Wraps answer in the session's exchange signature. The lambda captures this, so the phone
    // must outlive any session made from it.
    PassThroughSession::Exchange exchange()
    {
        return [this](Bytes command, std::optional<Bytes> out, double timeout) {
            return answer(command, std::move(out), timeout);
        };
    }

    // Builds a session over this phone with a default USBDeviceInfo. onClose runs when the
    // session's close is called, not when it is destroyed.
    std::unique_ptr<PassThroughSession> session(std::uint32_t chunkSize, std::function<void()> onClose = {})
    {
        return std::make_unique<PassThroughSession>(USBDeviceInfo{}, chunkSize, exchange(), std::move(onClose));
    }

    std::vector<std::uint16_t> codes() const
    {
        std::vector<std::uint16_t> result;
        for (const Exchanged& e : log)
            result.push_back(e.code);
        return result;
    }

    std::vector<Exchanged> of(std::uint16_t code) const
    {
        std::vector<Exchanged> result;
        for (const Exchanged& e : log)
            if (e.code == code)
                result.push_back(e);
        return result;
    }

    // The commands after the upload's announcement, each as its code and parameters.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> afterAnnouncement() const
    {
        std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> result;
        // The flag is raised only after each entry is checked. The SendObjectInfo itself is
        // therefore left out, and every later exchange is kept, including a second announcement.
        bool announced = false;
        for (const Exchanged& e : log) {
            if (announced)
                result.emplace_back(e.code, e.params);
            announced = announced || e.code == opSendObjectInfo;
        }
        return result;
    }

private:
    // Builds a success answer with response code 0x2001 and the given parameters. With
    // wholeContainers, the payload is wrapped in a data container carrying the operation code and
    // transaction ID, which the session must strip. Otherwise it goes back as a bare payload.
    PassThroughSession::Answer ok(const Exchanged& e, std::vector<std::uint32_t> params = {}, Bytes data = {})
    {
        PassThroughSession::Answer answer;
        answer.response = responseContainer(0x2001, e.transactionID, params);
        answer.data = wholeContainers ? dataContainer(e.code, e.transactionID, data) : std::move(data);
        return answer;
    }

    PassThroughSession::Answer refuse(const Exchanged& e, std::uint16_t code)
    {
        // A refusal has no data phase, only a response with the given code.
        return PassThroughSession::Answer{{}, responseContainer(code, e.transactionID)};
    }

public:
    // The first byte of the bytes kept as sizes only, at an offset; each 4 GiB has its own.
    static std::uint8_t contentByte(std::uint64_t offset) { return static_cast<std::uint8_t>(offset + (offset >> 32) * 0x55); }

private:
    // Builds a DeviceInfo dataset in the standard field order: standard version, vendor extension
    // ID, vendor extension version, extension description, functional mode, then the
    // operations-supported array. Which path the session takes in these tests follows from that
    // array.
    static Bytes deviceInfo(const std::set<std::uint16_t>& operations)
    {
        ByteWriter writer;
        writer.u16(100);
        writer.u32(6);
        writer.u16(100);
        writer.string(QStringLiteral("microsoft.com: 1.0;"));
        writer.u16(0);
        writer.u32(static_cast<std::uint32_t>(operations.size()));
        for (const std::uint16_t code : operations)
            writer.u16(code);
        writer.u32(0); // events and the rest are not read
        return std::move(writer).data();
    }

    // Stores a piece at offset. A piece that starts past the current end throws, so a test fails
    // if the session skips bytes. Overlapping or appended pieces grow size to the furthest end;
    // for example, size 8 plus a 1-byte piece at offset 8 gives size 9.
    void write(Object& object, std::uint64_t offset, const Bytes& bytes)
    {
        if (offset > object.size)
            throw std::logic_error("a piece left a gap");
        object.size = std::max<std::uint64_t>(object.size, offset + bytes.size());
        // With keepContent off only the size moves, so objects past 4 GiB take no memory.
        if (!keepContent)
            return;
        object.content.resize(static_cast<std::size_t>(object.size));
        std::copy(bytes.begin(), bytes.end(), object.content.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    // Parses the command the way the session builds it: it skips the length and container type,
    // then reads the code, the transaction ID and as many 32-bit parameters as fit. After logging,
    // a script answer wins first, then a failWith refusal, then the operation itself.
    PassThroughSession::Answer answer(const Bytes& command, std::optional<Bytes> out, double timeout)
    {
        ByteReader reader(command);
        Exchanged e;
        e.commandLength = command.size();
        reader.u32();
        reader.u16();
        e.code = reader.u16();
        e.transactionID = reader.u32();
        // A tail shorter than 4 bytes is dropped rather than read as a parameter.
        while (reader.remaining() >= 4)
            e.params.push_back(reader.u32());
        e.outSize = out ? std::optional<std::size_t>(out->size()) : std::nullopt;
        e.timeout = timeout;
        log.push_back(e);

        if (script)
            if (auto scripted = script(e, out))
                return *scripted;
        if (const auto failure = failWith.find(e.code); failure != failWith.end())
            return refuse(e, failure->second);

        // Missing parameters read as 0, so a short command does not throw here.
        auto param = [&](std::size_t i) { return i < e.params.size() ? e.params[i] : 0; };
        switch (e.code) {
        case opGetDeviceInfo:
            return deviceInfoFails ? refuse(e, 0x2002) : ok(e, {}, deviceInfo(operations));
        case opSendObjectInfo: {
            // New handles count up from firstHandle by the number of stored objects, so the first
            // upload gets 0x100.
            const std::uint32_t handle = firstHandle + static_cast<std::uint32_t>(objects.size());
            // ObjectCompressedSize sits at byte 8 of the ObjectInfo dataset. It comes after
            // StorageID (4 bytes) and ObjectFormat and ProtectionStatus (2 bytes each).
            objects[handle].announcedSize = ByteReader(*out, 8).u32();
            announced.push_back(objects[handle].announcedSize);
            // SendObject carries no handle of its own, so the next SendObject writes to the handle
            // recorded here.
            m_pending = handle;
            // The third response parameter is the new handle, which the session needs to append
            // the rest of a trimmed upload.
            return ok(e, {storageID, param(1), handle});
        }
        case opSendObject: {
            Object& object = objects.at(m_pending);
            // SendObject always writes from offset 0. Any later SendPartialObject pieces extend
            // the object from there.
            write(object, 0, *out);
            return ok(e);
        }
        case opSendPartialObject:
            // A partial write is accepted only between BeginEditObject and EndEditObject for that
            // handle. Otherwise it is refused with 0x2002.
            if (!m_editing.contains(param(0)))
                return refuse(e, 0x2002);
            // The parameters are handle, offset low and offset high. The count parameter is not
            // checked; the length of the data decides how much is written.
            write(objects.at(param(0)), wide(param(1), param(2)), *out);
            return ok(e);
        case opTruncateObject: {
            Object& object = objects.at(param(0));
            // Sets the size to the 64-bit length from parameters 1 and 2. When bytes are kept, the
            // content shrinks or grows with it.
            object.size = wide(param(1), param(2));
            if (keepContent)
                object.content.resize(static_cast<std::size_t>(object.size));
            return ok(e);
        }
        case opBeginEditObject:
            m_editing.insert(param(0));
            return ok(e);
        case opEndEditObject:
            m_editing.erase(param(0));
            return ok(e);
        case opDeleteObject:
            // Deleting a handle the phone does not hold is refused with 0x2009.
            return objects.erase(param(0)) ? ok(e) : refuse(e, 0x2009);
        case opGetObject:
            // objects.at throws std::out_of_range for a handle the phone does not hold.
            return ok(e, {}, objects.at(param(0)).content);
        case opGetPartialObject64: {
            const Object& object = objects.at(param(0));
            // Offset and count are clamped to the object, so a request at or past the end gets an
            // empty answer with count 0. That empty answer is how a streamed download finds its
            // end. For example, with size 19, offset 16 and 8 asked, count is 3.
            const std::uint64_t offset = std::min(wide(param(1), param(2)), object.size);
            const std::uint64_t count = std::min<std::uint64_t>(param(3), object.size - offset);
            // Without stored bytes, the answer is a pattern that starts at contentByte(offset), so
            // each piece shows where it was read from.
            if (!keepContent)
                return ok(e, {static_cast<std::uint32_t>(count)},
                          patternBytes(static_cast<std::size_t>(count), contentByte(offset)));
            const auto from = object.content.begin() + static_cast<std::ptrdiff_t>(offset);
            return ok(e, {static_cast<std::uint32_t>(count)}, Bytes(from, from + static_cast<std::ptrdiff_t>(count)));
        }
        default:
            // Any other operation, such as GetStorageIDs or SetObjectPropValue, succeeds with no
            // parameters and no data.
            return ok(e);
        }
    }

    // m_pending holds the handle of the last SendObjectInfo. m_editing holds the handles between
    // BeginEditObject and EndEditObject.
    std::uint32_t m_pending = 0;
    std::set<std::uint32_t> m_editing;
};

// A source over a buffer that runs dry after `available` bytes.
DataSource drySource(const Bytes& content, std::int64_t available)
{
    // The position is shared, so copies of the source's function keep reading onward rather than
    // starting again.
    auto position = std::make_shared<std::int64_t>(0);
    return DataSource{static_cast<std::int64_t>(content.size()), [content, available, position](std::int64_t max) {
                          // Returns min(max, available - position) bytes, never a negative count.
                          // For example, with 12 available in pieces of 8, it gives 8, then 4,
                          // then 0.
                          const std::int64_t count = std::max<std::int64_t>(std::min(max, available - *position), 0);
                          const auto from = content.begin() + *position;
                          *position += count;
                          return Bytes(from, from + count);
                      }};
}

using Report = std::pair<std::int64_t, std::optional<std::int64_t>>;

// Rethrows error and returns it if it is an MTPError. A null pointer or any other exception
// records a test failure and returns MTPError::noDevice().
MTPError mtpErrorOf(std::exception_ptr error)
{
    try {
        if (error)
            std::rethrow_exception(error);
    } catch (const MTPError& mtpError) {
        return mtpError;
    } catch (...) {
    }
    ADD_FAILURE() << "no MTPError thrown";
    return MTPError::noDevice();
}

} // namespace

// Transaction IDs start at 1 and go up by one. After 0xFFFFFFFF the next ID is 1, so 0 is skipped.
TEST(PassThroughSession, NumbersTransactionsFromOneAndWrapsPastZero)
{
    ScriptedPhone phone;
    auto session = phone.session(8);
    session->transact(MTPOperation::getStorageIDs);
    session->transact(MTPOperation::getStorageIDs);
    PassThroughSessionTestAccess::setTransactionID(*session, 0xFFFFFFFE);
    session->transact(MTPOperation::getStorageIDs);
    session->transact(MTPOperation::getStorageIDs);
    session->transact(MTPOperation::getStorageIDs);

    std::vector<std::uint32_t> ids;
    for (const Exchanged& e : phone.log)
        ids.push_back(e.transactionID);
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{1, 2, 0xFFFFFFFF, 1, 2}));
}

// The command container is a 12-byte header (length, type, code, transaction ID) plus one 32-bit
// word per parameter: 12 + 3 × 4 = 24 bytes. With no data phase, out is empty, and the timeout is
// passed through unchanged.
TEST(PassThroughSession, BuildsTheCommandContainer)
{
    Bytes command;
    auto session = std::make_unique<PassThroughSession>(
        USBDeviceInfo{}, 8,
        [&](Bytes sent, std::optional<Bytes> out, double timeout) {
            command = sent;
            EXPECT_FALSE(out);
            EXPECT_EQ(timeout, 7.5);
            return PassThroughSession::Answer{{}, responseContainer(0x2001, 1)};
        },
        nullptr);
    session->transact(MTPOperation::getObjectHandles, {0x00010001, 0, 0xFFFFFFFF}, std::nullopt, {}, 7.5);
    EXPECT_EQ(command, Support::commandContainer(0x1007, 1, {0x00010001, 0, 0xFFFFFFFF}));
    EXPECT_EQ(command.size(), 24u);
}

// The session answers OpenSession and CloseSession itself. They return empty parameters, log no
// exchange and use no transaction ID.
TEST(PassThroughSession, OpenAndCloseSessionExchangeNothing)
{
    ScriptedPhone phone;
    auto session = phone.session(8);
    EXPECT_TRUE(session->transact(MTPOperation::openSession, {1}).params.empty());
    EXPECT_TRUE(session->transact(MTPOperation::closeSession).params.empty());
    EXPECT_TRUE(phone.log.empty());
    EXPECT_EQ(session->transactionID(), 0u);
}

TEST(PassThroughSession, CloseRunsTheCloseFunctionEachTime)
{
    int closes = 0;
    ScriptedPhone phone;
    auto session = phone.session(8, [&] { ++closes; });
    session->close();
    session->close();
    EXPECT_EQ(closes, 2);
    // The session does not refuse work after a close; the exchange decides.
    session->transact(MTPOperation::getStorageIDs);
    EXPECT_EQ(phone.log.size(), 1u);
    session.reset();
    EXPECT_EQ(closes, 2); // releasing is not closing
}

// Each case answers GetStorageIDs with a fixed response. Parameters are read as whole 32-bit words
// after the 12-byte header. A container of another type, a failing code, an unknown code, or fewer
// than 12 bytes fails with the MTPError listed.
TEST(PassThroughSession, ReadsTheResponse)
{
    const struct {
        const char* name;
        Bytes response;
        std::optional<std::vector<std::uint32_t>> params; // none: fails with `error`
        std::optional<MTPError> error;
    } cases[] = {
        {"ok without parameters", responseContainer(0x2001, 1), std::vector<std::uint32_t>{}, std::nullopt},
        {"13 bytes: no parameter", Support::joined({responseContainer(0x2001, 1), {7}}), std::vector<std::uint32_t>{},
         std::nullopt},
        {"16 bytes: one parameter", responseContainer(0x2001, 1, {0x0A0B0C0D}),
         std::vector<std::uint32_t>{0x0A0B0C0D}, std::nullopt},
        {"trailing bytes ignored", Support::joined({responseContainer(0x2001, 1, {1, 2}), {9, 9, 9}}),
         std::vector<std::uint32_t>{1, 2}, std::nullopt},
        {"length and transaction ID not checked", Support::container(3, 0x2001, 77, {5, 0, 0, 0}, 99),
         std::vector<std::uint32_t>{5}, std::nullopt},
        {"a data container in the response's place", dataContainer(0x1004, 1, {}), std::nullopt,
         MTPError::unexpectedContainer(2)},
        {"device busy", responseContainer(0x2019, 1), std::nullopt,
         MTPError::device(MTPResponse::deviceBusy, MTPOperation::getStorageIDs)},
        {"a code without a case", responseContainer(0xA8FF, 1), std::nullopt,
         MTPError::unknownResponse(0xA8FF, MTPOperation::getStorageIDs)},
        {"shorter than a header", Bytes{0x0C, 0, 0, 0, 3, 0, 1, 0x20, 1, 0, 0}, std::nullopt,
         MTPError::truncated(12, 11)},
        {"nothing at all", Bytes{}, std::nullopt, MTPError::truncated(12, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassThroughSession session(USBDeviceInfo{}, 8, [&](Bytes, std::optional<Bytes>, double) {
            return PassThroughSession::Answer{{}, c.response};
        }, nullptr);
        // An ASSERT_TRUE inside the lambda ends only the lambda. failureOf catches whatever
        // transact throws, and that error is compared afterwards.
        const std::exception_ptr failure = failureOf([&] {
            const TransactionResult result = session.transact(MTPOperation::getStorageIDs);
            ASSERT_TRUE(c.params);
            EXPECT_EQ(result.params, *c.params);
        });
        if (c.error)
            EXPECT_EQ(mtpErrorOf(failure), *c.error) << mtpErrorOf(failure).what();
        else
            EXPECT_FALSE(failure);
    }
}

// A bare payload comes back as it is. A whole data container (type 2) is stripped to its payload
// when its length field matches its size or is 0xFFFFFFFF. Here the size is 12 + 20 = 32, so
// lengths 33 and 31 leave all the bytes in place, as does a type-3 header.
TEST(PassThroughSession, PayloadRules)
{
    const Bytes object = patternBytes(20, 1);
    // A bare payload whose first bytes happen to read as a data container of
    // its own length: the session cannot tell it from a container, which is
    // why an exchange that has the container hands it whole.
    Bytes lookalike = Support::container(2, 0x1009, 5, patternBytes(8));
    // Each case gives the data handed back and the bytes that both transact and a sink must see.
    // The look-alike's header says type 2 and length 12 + 8 = 20, which is its true size, so only
    // its last 8 bytes survive.
    const struct {
        const char* name;
        Bytes data;
        Bytes expected;
    } cases[] = {
        {"nothing", {}, {}},
        {"a short payload alone", patternBytes(5), patternBytes(5)},
        {"a payload alone", object, object},
        {"a whole data container", dataContainer(0x1009, 1, object), object},
        {"a whole data container of unknown length", dataContainer(0x1009, 1, object, 0xFFFFFFFF), object},
        {"a data container with nothing in it", dataContainer(0x1009, 1, {}), {}},
        {"a length one too many", dataContainer(0x1009, 1, object, 33), dataContainer(0x1009, 1, object, 33)},
        {"a length one too few", dataContainer(0x1009, 1, object, 31), dataContainer(0x1009, 1, object, 31)},
        {"a response-type header", Support::container(3, 0x1009, 1, object), Support::container(3, 0x1009, 1, object)},
        {"a bare look-alike", lookalike, patternBytes(8)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PassThroughSession session(USBDeviceInfo{}, 8, [&](Bytes, std::optional<Bytes>, double) {
            return PassThroughSession::Answer{c.data, responseContainer(0x2001, 1)};
        }, nullptr);
        EXPECT_EQ(session.transact(MTPOperation::getObjectInfo, {1}).data, c.expected);
        Bytes sunk;
        int pieces = 0;
        // A sink gets the same bytes, in one piece.
        session.transact(MTPOperation::getObjectInfo, {1}, std::nullopt, [&](ByteView piece) {
            sunk.assign(piece.begin(), piece.end());
            ++pieces;
        });
        EXPECT_EQ(sunk, c.expected);
        EXPECT_EQ(pieces, 1);
    }
}

// Whatever the exchange function throws leaves transact with its own type, not wrapped in an
// MTPError.
TEST(PassThroughSession, ExchangeErrorsPassThroughUnchanged)
{
    struct LinkDown : std::runtime_error {
        LinkDown() : std::runtime_error("link down") {}
    };
    PassThroughSession session(USBDeviceInfo{}, 8, [](Bytes, std::optional<Bytes>, double) -> PassThroughSession::Answer {
        throw LinkDown();
    }, nullptr);
    EXPECT_THROW(session.transact(MTPOperation::getStorageIDs), LinkDown);
}

// Construction with chunk size 0 throws std::invalid_argument, even with null exchange and close
// functions.
TEST(PassThroughSession, ChunkSizeMustBePositive)
{
    EXPECT_THROW(PassThroughSession(USBDeviceInfo{}, 0, nullptr, nullptr), std::invalid_argument);
}

// Uploads through the device operation, with a chunk of 8 bytes.
struct UploadCase {
    const char* name;
    std::int64_t size;
    std::set<std::uint16_t> operations;
    // The ObjectCompressedSize the phone must receive. With edit operations it is at most one
    // chunk (8); without them it is the whole size.
    std::uint32_t announced;
    // What follows SendObjectInfo, each as code and parameters; h is the new handle.
    std::vector<std::pair<std::uint16_t, std::vector<std::uint32_t>>> after;
    // The (done, total) progress reports, in the order they were made.
    std::vector<Report> progress;
};

class PassThroughUpload : public ::testing::TestWithParam<UploadCase> {};

// Uploads c.size pattern bytes through MTPDevice and checks the exchange order: GetDeviceInfo
// first with a 30-second timeout, then SendObjectInfo, then the pieces. The object must end with
// the same bytes and the expected announced size.
TEST_P(PassThroughUpload, SendsTheObjectInTheRightPieces)
{
    const UploadCase& c = GetParam();
    ScriptedPhone phone(c.operations);
    MTPDevice device(phone.session(8));
    const Bytes content = patternBytes(static_cast<std::size_t>(c.size), 3);
    std::vector<Report> progress;

    const std::uint32_t handle =
        device.upload(storageID, 0xFFFFFFFF, QStringLiteral("a.bin"), c.size, std::nullopt, DataSource::buffer(content),
                      [&](std::int64_t done, std::optional<std::int64_t> total) {
                          progress.emplace_back(done, total);
                          return true;
                      });

    // upload returns the handle from the SendObjectInfo response, and the phone numbers its first
    // object firstHandle.
    EXPECT_EQ(handle, firstHandle);
    const std::vector<std::uint16_t> codes = phone.codes();
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], opGetDeviceInfo);
    EXPECT_EQ(phone.log[0].timeout, 30.0);
    EXPECT_EQ(codes[1], opSendObjectInfo);
    EXPECT_EQ(phone.afterAnnouncement(), c.after);
    EXPECT_EQ(progress, c.progress);
    ASSERT_TRUE(phone.objects.contains(handle));
    EXPECT_EQ(phone.objects[handle].announcedSize, c.announced);
    EXPECT_EQ(phone.objects[handle].content, content);
    for (const Exchanged& e : phone.log) {
        if (e.code != opGetDeviceInfo) {
            EXPECT_EQ(e.timeout, MTPDevice::operationTimeout);
        }
        // No exchange carries more object bytes than a chunk, unless the device cannot edit.
        if (e.code == opSendObject || e.code == opSendPartialObject) {
            EXPECT_LE(*e.outSize, c.operations.contains(opBeginEditObject) ? 8u : static_cast<std::size_t>(c.size));
        }
    }
}

// The handle the phone gives the first object, used in the expected parameter lists.
constexpr std::uint32_t h = firstHandle;

// With a chunk of 8, SendObject carries the first 8 bytes, then each SendPartialObject has handle,
// offset low, offset high and count. For example, 27 bytes go as 8, then 8 at 8, 8 at 16 and 3 at
// 24, then TruncateObject to 27. A one-piece upload reports (0, size) before and (size, size)
// after. A piecewise one reports after each piece.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PassThroughUpload,
    ::testing::Values(
        UploadCase{"OneChunk", 8, allOperations, 8, {{opSendObject, {}}}, {{0, 8}, {8, 8}}},
        UploadCase{"Empty", 0, allOperations, 0, {{opSendObject, {}}}, {{0, 0}, {0, 0}}},
        UploadCase{"ChunkPlusOne",
                   9,
                   allOperations,
                   8,
                   {{opSendObject, {}},
                    {opBeginEditObject, {h}},
                    {opSendPartialObject, {h, 8, 0, 1}},
                    {opTruncateObject, {h, 9, 0}},
                    {opEndEditObject, {h}}},
                   {{8, 9}, {9, 9}}},
        UploadCase{"ChunkPlusOneWithoutTruncate",
                   9,
                   withoutTruncate,
                   8,
                   {{opSendObject, {}},
                    {opBeginEditObject, {h}},
                    {opSendPartialObject, {h, 8, 0, 1}},
                    {opEndEditObject, {h}}},
                   {{8, 9}, {9, 9}}},
        UploadCase{"SeveralChunks",
                   27,
                   allOperations,
                   8,
                   {{opSendObject, {}},
                    {opBeginEditObject, {h}},
                    {opSendPartialObject, {h, 8, 0, 8}},
                    {opSendPartialObject, {h, 16, 0, 8}},
                    {opSendPartialObject, {h, 24, 0, 3}},
                    {opTruncateObject, {h, 27, 0}},
                    {opEndEditObject, {h}}},
                   {{8, 27}, {16, 27}, {24, 27}, {27, 27}}},
        UploadCase{"ExactMultiple",
                   16,
                   allOperations,
                   8,
                   {{opSendObject, {}},
                    {opBeginEditObject, {h}},
                    {opSendPartialObject, {h, 8, 0, 8}},
                    {opTruncateObject, {h, 16, 0}},
                    {opEndEditObject, {h}}},
                   {{8, 16}, {16, 16}}},
        UploadCase{"WithoutEditOperationsInOnePiece", 27, withoutEdits, 27, {{opSendObject, {}}}, {{0, 27}, {27, 27}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A failed GetDeviceInfo is not asked again and leaves the session without partial or edit paths.
// Both 20-byte uploads go whole, announced at 20, and the download uses GetObject.
TEST(PassThroughSession, AsksForDeviceInfoOnceEvenWhenItFails)
{
    ScriptedPhone phone;
    phone.deviceInfoFails = true;
    MTPDevice device(phone.session(8));
    const Bytes content = patternBytes(20);
    for (const char* name : {"a", "b"})
        device.upload(storageID, 0xFFFFFFFF, QString::fromLatin1(name), 20, std::nullopt, DataSource::buffer(content));
    Bytes received;
    device.download(firstHandle, [&](ByteView piece) { received.insert(received.end(), piece.begin(), piece.end()); });

    EXPECT_EQ(phone.of(opGetDeviceInfo).size(), 1u);
    EXPECT_TRUE(phone.of(opSendPartialObject).empty());
    EXPECT_TRUE(phone.of(opGetPartialObject64).empty());
    EXPECT_EQ(phone.objects[firstHandle].announcedSize, 20u);
    EXPECT_EQ(received, content);
}

// The SendObjectInfo for a 20-byte object goes out with its size trimmed to one chunk (8), and a
// SendObject right after would be split. Another operation in between drops that, so the 20 bytes
// go in one SendObject.
TEST(PassThroughSession, AnyOtherOperationForgetsTheTrimmedAnnouncement)
{
    ScriptedPhone phone;
    auto session = phone.session(8);
    const Bytes dataset = MTPDevice::objectInfoDataset(storageID, 0xFFFFFFFF, QStringLiteral("a"), 20, false, std::nullopt);
    session->transact(MTPOperation::sendObjectInfo, {storageID, 0xFFFFFFFF}, DataSource::buffer(dataset));
    session->transact(MTPOperation::getStorageIDs);
    session->transact(MTPOperation::sendObject, {}, DataSource::buffer(patternBytes(20)));

    EXPECT_EQ(phone.codes(),
              (std::vector<std::uint16_t>{opGetDeviceInfo, opSendObjectInfo, rawValue(MTPOperation::getStorageIDs),
                                          opSendObject}));
    EXPECT_EQ(phone.of(opSendObject).front().outSize, 20u);
    // The announcement went out trimmed.
    EXPECT_EQ(phone.objects[firstHandle].announcedSize, 8u);
}

// A second SendObjectInfo refused with 0x200C clears the first one's trimmed announcement. The
// next SendObject then goes whole: no edit, no delete, 20 bytes.
TEST(PassThroughSession, AFailedAnnouncementForgetsTheEarlierOne)
{
    ScriptedPhone phone;
    auto session = phone.session(8);
    const Bytes dataset = MTPDevice::objectInfoDataset(storageID, 0xFFFFFFFF, QStringLiteral("a"), 20, false, std::nullopt);
    session->transact(MTPOperation::sendObjectInfo, {storageID, 0xFFFFFFFF}, DataSource::buffer(dataset));
    phone.failWith[opSendObjectInfo] = 0x200C;
    EXPECT_THROW(session->transact(MTPOperation::sendObjectInfo, {storageID, 0xFFFFFFFF}, DataSource::buffer(dataset)),
                 MTPError);
    phone.failWith.clear();
    // Whatever this SendObject is for, it is not the rest of the first object.
    session->transact(MTPOperation::sendObject, {}, DataSource::buffer(patternBytes(20)));
    EXPECT_TRUE(phone.of(opBeginEditObject).empty());
    EXPECT_TRUE(phone.of(opDeleteObject).empty());
    EXPECT_EQ(phone.of(opSendObject).front().outSize, 20u);
}

TEST(PassThroughSession, ATrimmedAnnouncementAnsweredWithoutAHandleFails)
{
    // Without the handle the rest cannot be appended; sending the whole object
    // at once would overrun the size the phone was told.
    ScriptedPhone phone;
    phone.script = [](const Exchanged& e, const std::optional<Bytes>&) -> std::optional<PassThroughSession::Answer> {
        if (e.code != opSendObjectInfo)
            return std::nullopt;
        return PassThroughSession::Answer{{}, responseContainer(0x2001, e.transactionID, {storageID, 0xFFFFFFFF})};
    };
    auto session = phone.session(8);
    const Bytes dataset = MTPDevice::objectInfoDataset(storageID, 0xFFFFFFFF, QStringLiteral("a"), 20, false, std::nullopt);
    const MTPError error = captureError(
        [&] { session->transact(MTPOperation::sendObjectInfo, {storageID, 0xFFFFFFFF}, DataSource::buffer(dataset)); });
    // The response holds 12 + 2 × 4 = 20 bytes, but reading the third parameter needs 24.
    EXPECT_EQ(error.kind(), MTPError::Case::truncated);
    EXPECT_EQ(error.need(), 24);
    EXPECT_EQ(error.have(), 20);
}

TEST(PassThroughSession, ASourceThatGivesMoreThanAskedFailsTheUpload)
{
    // Pieces of 8; the source hands out 4 bytes more than asked. The surplus
    // would overrun the piece the phone was told of, or be lost.
    struct Case {
        const char* name;
        std::set<std::uint16_t> operations;
        QString error;
    };
    const Case cases[] = {
        {"in pieces", allOperations, QStringLiteral("Upload source gave 12 bytes when asked for at most 8")},
        {"whole", withoutPartials, QStringLiteral("Upload source gave 31 bytes when asked for at most 27")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPhone phone(c.operations);
        MTPDevice device(phone.session(8));
        const Bytes content = patternBytes(31);
        auto position = std::make_shared<std::int64_t>(0);
        // Declares 27 bytes but hands out max + 4 each call until its 31 bytes run out. In pieces
        // it gives 12 when asked for 8; whole it gives 31 when asked for 27. The first call
        // already overruns, so no object bytes are sent.
        const DataSource generous{27, [content, position](std::int64_t max) {
                                      const auto from = content.begin() + *position;
                                      const std::int64_t count = std::min<std::int64_t>(max + 4, 31 - *position);
                                      *position += count;
                                      return Bytes(from, from + count);
                                  }};

        const MTPError error = captureError(
            [&] { device.upload(storageID, 0xFFFFFFFF, QStringLiteral("a.bin"), 27, std::nullopt, generous); });

        EXPECT_EQ(error, MTPError::usb(c.error)) << error.what();
        EXPECT_TRUE(phone.of(opSendObject).empty());
        EXPECT_TRUE(phone.of(opSendPartialObject).empty());
    }
}

// With progress refusing at once, the generic path throws MTPCancelled before even GetDeviceInfo
// goes out.
TEST(PassThroughSession, GenericUploadAsksProgressBeforeAnythingIsSent)
{
    ScriptedPhone phone(withoutPartials);
    auto session = phone.session(8);
    EXPECT_THROW(session->transact(MTPOperation::setObjectPropValue, {1, 0xDC07}, DataSource::buffer(patternBytes(4)),
                                   {}, 60.0, [](std::int64_t, std::optional<std::int64_t>) { return false; }),
                 MTPCancelled);
    EXPECT_TRUE(phone.log.empty());
}

// A piecewise upload of 27 bytes in chunks of 8 that goes wrong.
struct FailedUploadCase {
    const char* name;
    // Changes the phone before the upload, such as making it refuse an operation.
    std::function<void(ScriptedPhone&)> bend;
    std::int64_t available;  // bytes the source gives before it runs dry
    int stopAtReport;        // the progress report that says stop; 0: none
    std::vector<std::uint16_t> after; // codes after SendObjectInfo
    std::function<void(std::exception_ptr)> checkError;
    // Whether the new object must be absent after the clean-up.
    bool gone;
};

class PassThroughFailedUpload : public ::testing::TestWithParam<FailedUploadCase> {};

// Every failure after SendObjectInfo ends with DeleteObject of the new handle with a second
// parameter of 0, as the last exchange. The error thrown is the first one, never one raised during
// the clean-up.
TEST_P(PassThroughFailedUpload, DeletesTheNewObjectAndThrowsTheFirstError)
{
    const FailedUploadCase& c = GetParam();
    ScriptedPhone phone;
    if (c.bend)
        c.bend(phone);
    MTPDevice device(phone.session(8));
    const Bytes content = patternBytes(27);
    int reports = 0;

    // The progress callback returns false only on report number stopAtReport. With 0 it never
    // does, because the count starts at 1.
    const std::exception_ptr failure = failureOf([&] {
        device.upload(storageID, 0xFFFFFFFF, QStringLiteral("a.bin"), 27, std::nullopt, drySource(content, c.available),
                      [&](std::int64_t, std::optional<std::int64_t>) { return ++reports != c.stopAtReport; });
    });

    ASSERT_TRUE(failure);
    c.checkError(failure);
    const auto after = phone.afterAnnouncement();
    std::vector<std::uint16_t> codes;
    for (const auto& [code, params] : after)
        codes.push_back(code);
    EXPECT_EQ(codes, c.after);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back().second, (std::vector<std::uint32_t>{firstHandle, 0}));
    EXPECT_EQ(phone.objects.contains(firstHandle), !c.gone);
}

// Returns a checker that requires the failure to be an MTPError equal to expected.
auto expectMTPError(MTPError expected)
{
    return [expected](std::exception_ptr failure) {
        const MTPError error = mtpErrorOf(failure);
        EXPECT_EQ(error, expected) << error.what();
    };
}

void expectCancelled(std::exception_ptr failure)
{
    EXPECT_THROW(std::rethrow_exception(failure), MTPCancelled);
}

// Each case uploads 27 bytes in pieces of 8. A short read is caught before its piece goes out.
// With 12 available the second piece gets only 4 of 8, so the open edit is closed before the
// delete. With 5 available even the first piece fails. A stop at report 1 comes after SendObject,
// at report 2 after the first SendPartialObject.
INSTANTIATE_TEST_SUITE_P(
    CleanUp, PassThroughFailedUpload,
    ::testing::Values(
        FailedUploadCase{"RanDryInAMiddlePiece", nullptr, 12, 0,
                         {opSendObject, opBeginEditObject, opEndEditObject, opDeleteObject},
                         expectMTPError(MTPError::usb(QStringLiteral("Upload source ran dry at 4/8 bytes"))), true},
        FailedUploadCase{"RanDryInTheFirstPiece", nullptr, 5, 0, {opDeleteObject},
                         expectMTPError(MTPError::usb(QStringLiteral("Upload source ran dry at 5/8 bytes"))), true},
        FailedUploadCase{"StoppedAfterTheFirstPiece", nullptr, 27, 1, {opSendObject, opDeleteObject}, expectCancelled,
                         true},
        FailedUploadCase{"StoppedInsideTheEdit", nullptr, 27, 2,
                         {opSendObject, opBeginEditObject, opSendPartialObject, opEndEditObject, opDeleteObject},
                         expectCancelled, true},
        FailedUploadCase{"SendPartialObjectRefused",
                         [](ScriptedPhone& phone) { phone.failWith[opSendPartialObject] = 0x200C; },
                         27,
                         0,
                         {opSendObject, opBeginEditObject, opSendPartialObject, opEndEditObject, opDeleteObject},
                         expectMTPError(MTPError::device(MTPResponse::storeFull, MTPOperation::sendPartialObject)),
                         true},
        FailedUploadCase{"SendPartialObjectRefusedAndTheCleanUpToo",
                         [](ScriptedPhone& phone) {
                             // The clean-up fails here too: EndEditObject and DeleteObject are
                             // refused and the object stays. The storeFull error from
                             // SendPartialObject is still the one thrown.
                             phone.failWith[opSendPartialObject] = 0x200C;
                             phone.failWith[opEndEditObject] = 0x2002;
                             phone.failWith[opDeleteObject] = 0x2019;
                         },
                         27,
                         0,
                         {opSendObject, opBeginEditObject, opSendPartialObject, opEndEditObject, opDeleteObject},
                         expectMTPError(MTPError::device(MTPResponse::storeFull, MTPOperation::sendPartialObject)),
                         false},
        FailedUploadCase{"FirstPieceRefused", [](ScriptedPhone& phone) { phone.failWith[opSendObject] = 0x2002; }, 27,
                         0, {opSendObject, opDeleteObject},
                         expectMTPError(MTPError::device(MTPResponse::generalError, MTPOperation::sendObject)), true},
        FailedUploadCase{"BeginEditRefused", [](ScriptedPhone& phone) { phone.failWith[opBeginEditObject] = 0x2002; },
                         27, 0, {opSendObject, opBeginEditObject, opDeleteObject},
                         expectMTPError(MTPError::device(MTPResponse::generalError, MTPOperation::beginEditObject)),
                         true},
        FailedUploadCase{"TruncateRefused", [](ScriptedPhone& phone) { phone.failWith[opTruncateObject] = 0x2002; }, 27,
                         0,
                         {opSendObject, opBeginEditObject, opSendPartialObject, opSendPartialObject,
                          opSendPartialObject, opTruncateObject, opEndEditObject, opDeleteObject},
                         expectMTPError(MTPError::device(MTPResponse::generalError, MTPOperation::truncateObject)),
                         true}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused EndEditObject after all pieces and the truncate does not count as a failure. No delete
// follows, and the object keeps all 20 bytes.
TEST(PassThroughSession, AFumbledEndOfEditStillCompletesTheUpload)
{
    ScriptedPhone phone;
    phone.failWith[opEndEditObject] = 0x2002;
    MTPDevice device(phone.session(8));
    const Bytes content = patternBytes(20);
    device.upload(storageID, 0xFFFFFFFF, QStringLiteral("a"), 20, std::nullopt, DataSource::buffer(content));
    EXPECT_EQ(phone.codes().back(), opEndEditObject);
    EXPECT_EQ(phone.objects[firstHandle].content, content);
}

// Downloads through the device operation, with a chunk of 8 bytes.
struct DownloadCase {
    const char* name;
    std::size_t size;
    std::set<std::uint16_t> operations;
    // The phone wraps every data phase in a data container, which the session must strip.
    bool wholeContainers;
    std::vector<std::uint64_t> offsets; // of the GetPartialObject64 requests; empty: one GetObject
    std::vector<Report> progress;
};

class PassThroughDownload : public ::testing::TestWithParam<DownloadCase> {};

// Reads the object through MTPDevice::download. With partial operations, the session asks
// GetPartialObject64 for 8 bytes at a time and stops after an answer shorter than 8. Without them,
// one GetObject brings the whole object in a single piece.
TEST_P(PassThroughDownload, ReceivesTheObjectInTheRightPieces)
{
    const DownloadCase& c = GetParam();
    ScriptedPhone phone(c.operations);
    phone.wholeContainers = c.wholeContainers;
    const Bytes content = patternBytes(c.size, 9);
    phone.objects[firstHandle] = ScriptedPhone::Object{0, c.size, content};
    MTPDevice device(phone.session(8));

    Bytes received;
    std::vector<std::size_t> pieces;
    std::vector<Report> progress;
    device.download(
        firstHandle,
        [&](ByteView piece) {
            pieces.push_back(piece.size());
            received.insert(received.end(), piece.begin(), piece.end());
        },
        [&](std::int64_t done, std::optional<std::int64_t> total) {
            progress.emplace_back(done, total);
            return true;
        });

    EXPECT_EQ(received, content);
    EXPECT_EQ(progress, c.progress);
    if (c.offsets.empty()) {
        EXPECT_EQ(phone.codes(), (std::vector<std::uint16_t>{opGetDeviceInfo, opGetObject}));
        EXPECT_EQ(pieces, std::vector<std::size_t>{c.size});
        return;
    }
    std::vector<std::uint64_t> offsets;
    for (const Exchanged& e : phone.of(opGetPartialObject64)) {
        offsets.push_back(wide(e.params[1], e.params[2]));
        EXPECT_EQ(e.params[0], firstHandle);
        EXPECT_EQ(e.params[3], 8u);
    }
    EXPECT_EQ(offsets, c.offsets);
    // Exactly one GetDeviceInfo comes before the partial requests, and nothing else is exchanged.
    EXPECT_EQ(phone.codes().size(), 1 + offsets.size());
    // An empty answer at the end is not handed on.
    for (const std::size_t piece : pieces)
        EXPECT_GT(piece, 0u);
}

// A full answer forces one more request: 8 bytes need offsets 0 and 8, and the second answer is
// empty. 7 bytes stop after the first request. Streamed progress has no total and is reported
// after each request, even an empty one. The GetObject path reports (size, size).
INSTANTIATE_TEST_SUITE_P(
    Sequences, PassThroughDownload,
    ::testing::Values(
        DownloadCase{"Empty", 0, allOperations, false, {0}, {{0, std::nullopt}}},
        DownloadCase{"ChunkLessOne", 7, allOperations, false, {0}, {{7, std::nullopt}}},
        DownloadCase{"OneChunk", 8, allOperations, false, {0, 8}, {{8, std::nullopt}, {8, std::nullopt}}},
        DownloadCase{"TwoChunks", 16, allOperations, true, {0, 8, 16},
                     {{8, std::nullopt}, {16, std::nullopt}, {16, std::nullopt}}},
        DownloadCase{"SeveralChunks", 19, allOperations, true, {0, 8, 16},
                     {{8, std::nullopt}, {16, std::nullopt}, {19, std::nullopt}}},
        DownloadCase{"WithoutPartialsInOnePiece", 19, withoutPartials, false, {}, {{19, 19}}},
        DownloadCase{"WithoutPartialsEmpty", 0, withoutPartials, true, {}, {{0, 0}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The third GetPartialObject64, at offset 16, is refused with 0x2002. The 16 bytes before it have
// already reached the sink, and the error names GetPartialObject64.
TEST(PassThroughSession, AnErrorAnswerFailsAStreamedDownload)
{
    ScriptedPhone phone;
    phone.objects[firstHandle] = ScriptedPhone::Object{0, 16, patternBytes(16)};
    int partials = 0;
    phone.script = [&](const Exchanged& e, const std::optional<Bytes>&) -> std::optional<PassThroughSession::Answer> {
        if (e.code == opGetPartialObject64 && ++partials == 3)
            return PassThroughSession::Answer{{}, responseContainer(0x2002, e.transactionID)};
        return std::nullopt;
    };
    MTPDevice device(phone.session(8));
    std::size_t received = 0;
    const MTPError error = mtpErrorOf(failureOf([&] { device.download(firstHandle, [&](ByteView p) { received += p.size(); }); }));
    EXPECT_EQ(error, MTPError::device(MTPResponse::generalError, MTPOperation::getPartialObject64));
    EXPECT_EQ(received, 16u);
}

// Progress answering false after the first piece ends the download with MTPCancelled, and no
// second request goes out.
TEST(PassThroughSession, ProgressStopEndsAStreamedDownload)
{
    ScriptedPhone phone;
    phone.objects[firstHandle] = ScriptedPhone::Object{0, 30, patternBytes(30)};
    MTPDevice device(phone.session(8));
    EXPECT_THROW(device.download(firstHandle, [](ByteView) {}, [](std::int64_t, std::optional<std::int64_t>) { return false; }),
                 MTPCancelled);
    EXPECT_EQ(phone.of(opGetPartialObject64).size(), 1u);
}

// Past 4 GiB the offsets need their high parameter. Moving 4 GiB through a
// test is too slow, so the transfers start just below the line.
TEST(PassThroughSession, AnnouncementOfFourGiBOrMoreIsTrimmed)
{
    ScriptedPhone phone;
    MTPDevice device(phone.session(16));
    // 5 × 4 GiB / 4 is 5 GiB, which does not fit the 32-bit ObjectCompressedSize, and the source
    // makes its bytes on demand. With partial operations the announcement is trimmed to one chunk
    // of 16. Stopping at the first report leaves SendObject with 16 bytes, followed by
    // DeleteObject.
    const std::int64_t total = 5 * fourGiB / 4;
    DataSource endless{total, [](std::int64_t max) { return Bytes(static_cast<std::size_t>(max), 0x5A); }};
    EXPECT_THROW(device.upload(storageID, 0xFFFFFFFF, QStringLiteral("big.bin"), total, std::nullopt, endless,
                               [](std::int64_t, std::optional<std::int64_t>) { return false; }),
                 MTPCancelled);

    // ObjectCompressedSize 0xFFFFFFFF went out as one piece's size.
    EXPECT_EQ(phone.announced, std::vector<std::uint32_t>{16});
    EXPECT_TRUE(phone.objects.empty()); // created, then deleted
    EXPECT_EQ(phone.codes(),
              (std::vector<std::uint16_t>{opGetDeviceInfo, opSendObjectInfo, opSendObject, opDeleteObject}));
    EXPECT_EQ(phone.of(opSendObject).front().outSize, 16u);
}

// Appends 28 bytes from 4 GiB - 8 to 4 GiB + 20, in chunks of 16. The first piece has offset low
// 0xFFFFFFF8, high 0 and 16 bytes, reaching 4 GiB + 8. The second has low 8, high 1 and 12 bytes.
// The truncate to 4 GiB + 20 carries low 20, high 1.
TEST(PassThroughSession, AppendPastFourGiBUsesTheHighOffset)
{
    ScriptedPhone phone;
    phone.keepContent = false;
    constexpr std::uint64_t from = fourGiB - 8;
    constexpr std::uint64_t total = fourGiB + 20;
    // The object has announcedSize 16, its size already at from, and no content. The first piece
    // starts exactly at the end, so write sees no gap.
    phone.objects[firstHandle] = ScriptedPhone::Object{16, from, {}};
    auto session = phone.session(16);
    std::vector<Report> progress;
    PassThroughSessionTestAccess::append(*session, firstHandle, from, total, DataSource::buffer(patternBytes(28)),
                                         [&](std::int64_t done, std::optional<std::int64_t> all) {
                                             progress.emplace_back(done, all);
                                             return true;
                                         });

    std::vector<std::vector<std::uint32_t>> params;
    for (const Exchanged& e : phone.log)
        params.push_back(e.params);
    // The device info is first asked for just before TruncateObject, not at the start of the
    // append.
    EXPECT_EQ(phone.codes(), (std::vector<std::uint16_t>{opBeginEditObject, opSendPartialObject, opSendPartialObject,
                                                         opGetDeviceInfo, opTruncateObject, opEndEditObject}));
    EXPECT_EQ(params[1], (std::vector<std::uint32_t>{firstHandle, 0xFFFFFFF8, 0, 16}));
    EXPECT_EQ(params[2], (std::vector<std::uint32_t>{firstHandle, 8, 1, 12}));
    EXPECT_EQ(params[4], (std::vector<std::uint32_t>{firstHandle, 20, 1}));
    EXPECT_EQ(progress, (std::vector<Report>{{std::int64_t(fourGiB + 8), std::int64_t(total)},
                                             {std::int64_t(total), std::int64_t(total)}}));
    EXPECT_EQ(phone.objects[firstHandle].size, total);
}

// Streams from 4 GiB - 16 of an object that is 4 GiB + 16 long, 16 bytes per request. The requests
// go to 0xFFFFFFF0/0, then 0/1, then 16/1, which is past the end, answers empty and ends the
// stream. The sink throws past 32 bytes, so a stream that never ends fails instead of hanging.
TEST(PassThroughSession, StreamPastFourGiBUsesTheHighOffset)
{
    ScriptedPhone phone;
    phone.keepContent = false;
    phone.objects[firstHandle] = ScriptedPhone::Object{0, fourGiB + 16, {}};
    auto session = phone.session(16);
    Bytes received;
    PassThroughSessionTestAccess::streamFrom(*session, fourGiB - 16, firstHandle, [&](ByteView piece) {
        received.insert(received.end(), piece.begin(), piece.end());
        if (received.size() > 32)
            throw std::runtime_error("the download does not end");
    });

    std::vector<std::vector<std::uint32_t>> params;
    for (const Exchanged& e : phone.of(opGetPartialObject64))
        params.push_back(e.params);
    // contentByte gives 0xF0 at 4 GiB - 16, where the high half is 0. It gives 0x55 at 4 GiB: low
    // byte 0 plus 1 × 0x55. The two pieces therefore differ.
    EXPECT_EQ(params, (std::vector<std::vector<std::uint32_t>>{{firstHandle, 0xFFFFFFF0, 0, 16},
                                                               {firstHandle, 0, 1, 16},
                                                               {firstHandle, 16, 1, 16}}));
    // The phone's bytes tell their offset, so a piece from the wrong place shows.
    EXPECT_EQ(received, Support::joined({patternBytes(16, ScriptedPhone::contentByte(fourGiB - 16)),
                                         patternBytes(16, ScriptedPhone::contentByte(fourGiB))}));
}
