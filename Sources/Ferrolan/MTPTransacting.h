#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/USBDeviceInfo.h"

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace Ferrolan {

struct TransactionResult {
    std::optional<Bytes> data; // the collected data-in phase; none without one or when it went to a sink
    std::vector<std::uint32_t> params;
};

// A transaction channel: MTP over USB bulk pipes, or a pass-through exchange.
class MTPTransacting {
public:
    virtual ~MTPTransacting() = default;

    virtual USBDeviceInfo deviceInfo() const = 0;
    // One transaction. `send` gives it a data-out phase; `receive`, when set,
    // takes a data-in phase piece by piece instead of collecting it.
    virtual TransactionResult perform(MTPOperation operation, const std::vector<std::uint32_t>& params,
                                      std::optional<DataSource> send, const DataSink& receive, double timeout,
                                      const ProgressCallback& progress) = 0;
    // Ends the session and releases the channel; never fails.
    virtual void close() noexcept = 0;
    // The operation codes the device offers, when the channel reads them for
    // its own needs; none when it does not, and the caller asks the device.
    virtual std::optional<std::set<std::uint16_t>> operationsOffered() { return std::nullopt; }

    TransactionResult transact(MTPOperation operation, const std::vector<std::uint32_t>& params = {},
                               std::optional<DataSource> send = std::nullopt, const DataSink& receive = {},
                               double timeout = 60.0, const ProgressCallback& progress = {})
    {
        return perform(operation, params, std::move(send), receive, timeout, progress);
    }
};

} // namespace Ferrolan
