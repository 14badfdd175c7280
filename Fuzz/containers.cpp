// Feeds arbitrary bulk-in traffic to a session: every transaction must end in a
// result or an MTPError, never a crash, hang or sanitizer report.

#include "FuzzInput.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPSession.h"

#include <algorithm>
#include <cstring>
#include <memory>

using namespace Ferrolan;

namespace {

class FuzzTransport final : public MTPTransport {
public:
    explicit FuzzTransport(FuzzInput& input) : m_input(input) {}

    USBDeviceInfo info() const override { return {}; }
    std::int64_t maxPacketSize() const override { return 64; }
    void write(ByteView, double) override {}
    void writeZeroLengthPacket(double) override {}
    std::int64_t read(std::span<std::uint8_t> buffer, double) override
    {
        if (m_input.empty())
            throw MTPError::usb(QStringLiteral("Bulk read failed (timeout)"));
        const std::uint8_t* piece = nullptr;
        const std::size_t length = m_input.take(buffer.size(), &piece);
        std::memcpy(buffer.data(), piece, length);
        return static_cast<std::int64_t>(length);
    }
    void resynchronize(std::uint32_t) noexcept override {}
    void close() noexcept override {}

private:
    FuzzInput& m_input;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzInput input(data, size);
    MTPSession session(std::make_unique<FuzzTransport>(input));
    // Short timeouts: a run of empty reads must end quickly.
    constexpr double timeout = 0.001;
    for (int round = 0; round < 8 && !input.empty(); ++round) {
        try {
            switch (input.byte() % 4) {
            case 0:
                session.open();
                break;
            case 1:
                session.perform(MTPOperation::getObjectHandles, {0x10001, 0, MTPRootHandle}, std::nullopt, {},
                                timeout, {});
                break;
            case 2: {
                std::int64_t received = 0;
                session.perform(
                    MTPOperation::getObject, {1}, std::nullopt,
                    [&](ByteView chunk) { received += static_cast<std::int64_t>(chunk.size()); }, timeout,
                    [](std::int64_t, std::optional<std::int64_t>) { return true; });
                break;
            }
            case 3:
                session.perform(MTPOperation::sendObject, {}, DataSource::buffer(Bytes(100, 0x5A)), {}, timeout,
                                {});
                break;
            }
        } catch (const MTPError&) {
        } catch (const MTPCancelled&) {
        }
    }
    return 0;
}
