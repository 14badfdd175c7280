#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPTransacting.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace Ferrolan {

// A transaction channel for a device that someone else holds open: every
// transaction becomes one call of an exchange function (a command container
// and the outgoing data in, the incoming data and the response container
// out). Since each exchange carries a whole data phase in memory, object data
// moves in pieces of at most chunkSize bytes when the device lists the
// partial-object and edit operations. OpenSession and CloseSession are never
// sent: whoever lends the device manages its session. One caller at a time.
class PassThroughSession final : public MTPTransacting {
public:
    struct Answer {
        // The data phase: its payload alone, or the whole data container; empty without one.
        Bytes data;
        // The response container, header included.
        Bytes response;
    };
    // Sends one transaction and blocks until the answer or the timeout (seconds).
    // `out` is the data-out payload without a container header. Its errors pass
    // through the session unchanged.
    using Exchange = std::function<Answer(Bytes command, std::optional<Bytes> out, double timeout)>;

    // What the app moves per exchange in the piecewise transfers: 8 MiB.
    static constexpr std::uint32_t defaultChunkSize = 0x800000;
    static constexpr double deviceInfoTimeout = 30.0;

    // chunkSize must be greater than 0 (std::invalid_argument otherwise).
    PassThroughSession(USBDeviceInfo info, std::uint32_t chunkSize, Exchange exchange, std::function<void()> onClose);

    PassThroughSession(const PassThroughSession&) = delete;
    PassThroughSession& operator=(const PassThroughSession&) = delete;

    USBDeviceInfo deviceInfo() const override;
    TransactionResult perform(MTPOperation operation, const std::vector<std::uint32_t>& params,
                              std::optional<DataSource> send, const DataSink& receive, double timeout,
                              const ProgressCallback& progress) override;
    // Runs onClose, each time it is called; later calls are still accepted
    // (the exchange decides what becomes of them).
    void close() noexcept override;
    // Read once from the device (GetDeviceInfo) on first need; a device that
    // does not answer offers nothing beyond the basic operations.
    std::optional<std::set<std::uint16_t>> operationsOffered() override;

    std::uint32_t chunkSize() const { return m_chunkSize; }
    // The ID of the last command; 0 before the first one.
    std::uint32_t transactionID() const { return m_transactionID; }

private:
    // Lets tests start the numbering near the wrap, and transfers near 4 GiB.
    friend class PassThroughSessionTestAccess;

    struct Called {
        Bytes data;
        std::vector<std::uint32_t> params;
    };

    Called call(MTPOperation operation, const std::vector<std::uint32_t>& params, std::optional<Bytes> out,
                double timeout);
    bool supports(MTPOperation operation);
    TransactionResult generic(MTPOperation operation, const std::vector<std::uint32_t>& params,
                              const std::optional<DataSource>& send, const DataSink& receive, double timeout,
                              const ProgressCallback& progress);
    void stream(std::uint32_t handle, const DataSink& into, double timeout, const ProgressCallback& progress);
    void streamFrom(std::uint64_t offset, std::uint32_t handle, const DataSink& into, double timeout,
                    const ProgressCallback& progress);
    TransactionResult sendObjectInfo(const std::vector<std::uint32_t>& params, Bytes dataset, double timeout);
    void sendInPieces(std::uint32_t handle, const DataSource& source, double timeout, const ProgressCallback& progress);
    void append(std::uint32_t handle, std::uint64_t from, std::uint64_t total, const DataSource& source,
                double timeout, const ProgressCallback& progress);
    static Bytes gather(const DataSource& source, std::int64_t limit);
    static Bytes payload(Bytes data);
    static std::uint32_t u32(ByteView bytes, std::size_t offset);

    const USBDeviceInfo m_deviceInfo;
    const Exchange m_exchange;
    const std::function<void()> m_onClose;
    const std::uint32_t m_chunkSize;
    std::uint32_t m_transactionID = 0;
    // The device's OperationsSupported, read once on first need.
    std::optional<std::set<std::uint16_t>> m_operations;
    // An object announced with a trimmed size whose data is still to come.
    std::optional<std::uint32_t> m_trimmedUpload;
};

} // namespace Ferrolan
