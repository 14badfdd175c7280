// Feeds arbitrary answers to a pass-through session (data phases with or
// without their container, response containers, failed exchanges) while it
// lists, streams a download in pieces and sends an upload in pieces. Every
// transaction must end in a result or an MTPError, never a crash, hang or
// sanitizer report, and every command the session sends must be well formed.

#include "FuzzInput.h"

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/ByteWriter.h"
#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/PassThroughSession.h"

#include <cstdio>
#include <cstdlib>
#include <limits>

using namespace Ferrolan;

namespace {

constexpr std::size_t headerSize = 12;

[[noreturn]] void fault(const char* what)
{
    std::fprintf(stderr, "pass-through fault: %s\n", what);
    std::abort();
}

// The device's side: checks each command, then answers from the input.
class FuzzDevice {
public:
    FuzzDevice(FuzzInput& input, std::uint32_t chunkSize) : m_input(input), m_chunkSize(chunkSize) {}

    // A failed announcement creates nothing that a SendObject could fill.
    void forgetAnnouncement() { m_announced.reset(); }

    // Object data sent with SendObject and SendPartialObject.
    std::uint64_t uploaded() const { return m_uploaded; }

    PassThroughSession::Answer exchange(const Bytes& command, const std::optional<Bytes>& out)
    {
        check(command, out);
        if (m_input.empty())
            throw MTPError::usb(QStringLiteral("Exchange failed (timeout)"));
        const std::uint8_t shape = m_input.byte();
        if (shape % 8 == 7)
            throw MTPError::usb(QStringLiteral("Exchange failed (pipe)"));

        PassThroughSession::Answer answer;
        answer.data = piece();
        // Half the time the data phase comes as a whole data container.
        if (shape & 0x08)
            answer.data = container(0x0002, shape & 0x10 ? 0xFFFFFFFF : answer.data.size() + headerSize,
                                    answer.data);
        // Mostly a well-formed response, OK or not, with the input's parameters.
        if (shape & 0x20) {
            answer.response = piece();
        } else {
            const std::uint16_t code = shape & 0x40 ? 0x2001 : static_cast<std::uint16_t>(0x2000 | m_input.byte());
            answer.response = container(0x0003, 0, piece(), code);
            const auto length = static_cast<std::uint32_t>(answer.response.size());
            for (std::size_t i = 0; i < 4; ++i)
                answer.response[i] = static_cast<std::uint8_t>(length >> (8 * i));
        }
        return answer;
    }

private:
    void check(const Bytes& command, const std::optional<Bytes>& out)
    {
        if (command.size() < headerSize || (command.size() - headerSize) % 4 != 0 || command.size() > headerSize + 20)
            fault("a command container of a wrong size");
        ByteReader reader(command);
        if (reader.u32() != command.size())
            fault("a command whose length field is not its size");
        if (reader.u16() != 0x0001)
            fault("a command container of another type");
        const std::uint16_t operation = reader.u16();
        const std::uint32_t id = reader.u32();
        if (id == 0 || (m_lastID != 0 && id != (m_lastID == 0xFFFFFFFF ? 1 : m_lastID + 1)))
            fault("transaction IDs out of order");
        m_lastID = id;
        std::vector<std::uint32_t> params;
        while (reader.remaining() >= 4)
            params.push_back(reader.u32());
        if (operation == 0x1002 || operation == 0x1003)
            fault("the session opened or closed the lent session");
        if ((operation == 0x100D || operation == 0x95C2) && out)
            m_uploaded += out->size();
        // The object is created as long as announced, and grows in pieces of at most a chunk.
        if (operation == 0x100C && out && out->size() >= headerSize)
            m_announced = ByteReader(*out, 8).u32();
        if (operation == 0x100D && out && m_announced && out->size() > *m_announced)
            fault("an object sent longer than announced");
        // Only SendObject carries the object announced just before.
        if (operation != 0x100C)
            m_announced.reset();
        if (operation == 0x95C2 && out->size() > m_chunkSize)
            fault("a partial upload longer than a chunk");
        // SendPartialObject: the piece is as long as its parameter says.
        if (operation == 0x95C2 && (params.size() != 4 || !out || out->size() != params[3]))
            fault("a partial upload whose length parameter is not its data");
        if (operation == 0x95C2 && out->empty())
            fault("an empty partial upload");
    }

    Bytes piece()
    {
        const std::uint8_t* bytes = nullptr;
        const std::size_t length = m_input.take(4096, &bytes);
        return Bytes(bytes, bytes + length);
    }

    static Bytes container(std::uint16_t type, std::uint64_t length, const Bytes& payload, std::uint16_t code = 0x1009)
    {
        ByteWriter writer;
        writer.u32(static_cast<std::uint32_t>(length));
        writer.u16(type);
        writer.u16(code);
        writer.u32(1);
        Bytes bytes = std::move(writer).data();
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        return bytes;
    }

    FuzzInput& m_input;
    const std::uint32_t m_chunkSize;
    std::uint32_t m_lastID = 0;
    std::uint64_t m_uploaded = 0;
    std::optional<std::uint32_t> m_announced;
};

// An upload source of `total` bytes handing out `step` bytes per read, or
// fewer when asked for fewer unless it is one that hands out more than asked.
DataSource source(std::int64_t total, std::int64_t step, bool givesMore)
{
    auto position = std::make_shared<std::int64_t>(0);
    DataSource data;
    data.totalBytes = total;
    data.read = [position, total, step, givesMore](std::int64_t maxCount) {
        if (maxCount <= 0)
            fault("a read of nothing");
        const std::int64_t count = std::min({givesMore ? step : std::min(maxCount, step), total - *position});
        *position += count;
        return Bytes(static_cast<std::size_t>(count), 0x5A);
    };
    return data;
}

Bytes objectInfo(std::uint32_t size)
{
    ByteWriter writer;
    writer.u32(0x10001);
    writer.u16(0x3000);
    writer.u16(0);
    writer.u32(size);
    for (int i = 0; i < 11; ++i)
        writer.u32(0);
    writer.u16(0);
    writer.u32(0);
    writer.u32(0);
    writer.u8(0);
    return std::move(writer).data();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    const std::uint32_t chunkSize = 1 + input.byte() % 64;
    FuzzDevice device(input, chunkSize);
    // The size of the object last announced; the upload that follows is that long.
    std::optional<std::uint32_t> announced;
    PassThroughSession session(
        {}, chunkSize,
        [&device](Bytes command, std::optional<Bytes> out, double) { return device.exchange(command, out); }, {});
    for (int round = 0; round < 8 && !input.empty(); ++round) {
        const std::uint8_t choice = input.byte();
        std::uint32_t length = input.byte() % (3 * chunkSize + 2);
        if (choice % 5 == 2)
            announced = length;
        else if (choice % 5 == 3 && announced)
            length = *std::exchange(announced, std::nullopt);
        const std::uint64_t uploadedBefore = device.uploaded();
        bool failed = false;
        try {
            switch (choice % 5) {
            case 0:
                session.perform(MTPOperation::getObjectHandles, {0x10001, 0, MTPRootHandle}, std::nullopt, {}, 1.0,
                                {});
                break;
            case 1: {
                std::uint64_t received = 0;
                session.perform(
                    MTPOperation::getObject, {1}, std::nullopt,
                    [&](ByteView chunk) { received += chunk.size(); }, 1.0,
                    [](std::int64_t, std::optional<std::int64_t>) { return true; });
                break;
            }
            case 2:
                session.perform(MTPOperation::sendObjectInfo, {0x10001, MTPRootHandle},
                                DataSource::buffer(objectInfo(length)), {}, 1.0, {});
                break;
            case 3:
                session.perform(MTPOperation::sendObject, {}, source(length, 1 + choice / 5 % 16, choice & 0x80),
                                {}, 1.0, [](std::int64_t, std::optional<std::int64_t>) { return true; });
                break;
            case 4:
                session.perform(MTPOperation::getDeviceInfo, {}, std::nullopt, {}, 1.0, {});
                break;
            }
        } catch (const MTPError&) {
            failed = true;
        } catch (const MTPCancelled&) {
            failed = true;
        }
        if (failed && choice % 5 == 2) {
            announced.reset();
            device.forgetAnnouncement();
        }
        if (choice % 5 == 3 && device.uploaded() - uploadedBefore > length)
            fault("an upload sent more than its source's size");
    }
    return 0;
}
