#pragma once

#include "Ferrolan/Bytes.h"
#include "VirtualPhone/VirtualUSBError.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace Platform {

// One event on the wire of a virtual device.
struct VirtualTraceRecord {
    enum class Kind {
        container,        // a container header went over a bulk pipe
        zeroLengthPacket, // a zero-length packet went over a bulk pipe
        controlRequest,   // the host sent a request on the control pipe
        clearStall,       // the host cleared the halt of an endpoint
        endpointError,    // a transfer failed (injected fault, unplugged, nothing to read)
    };

    Kind kind = Kind::container;
    // bulkOut: from the host; bulkIn: to the host; control for control requests.
    VirtualEndpoint endpoint = VirtualEndpoint::bulkOut;

    // container: the header as sent (a faulty length stays faulty), and the
    // parameters of command, response and event containers.
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::uint32_t transactionID = 0;
    std::vector<std::uint32_t> params;

    // controlRequest
    std::uint8_t requestType = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    std::uint16_t index = 0;
    Ferrolan::Bytes data;

    // endpointError
    VirtualUSBError::Kind error = VirtualUSBError::Kind::timeout;

    friend bool operator==(const VirtualTraceRecord&, const VirtualTraceRecord&) = default;
};

// What went over the wire of a virtual device, in order. Containers to the
// host are recorded when the device queues them, before the host reads them.
class VirtualTrace {
public:
    const std::vector<VirtualTraceRecord>& records() const { return m_records; }
    void append(VirtualTraceRecord record) { m_records.push_back(std::move(record)); }
    void clear() { m_records.clear(); }

    std::vector<VirtualTraceRecord> of(VirtualTraceRecord::Kind kind) const;
    // Containers that went over one bulk pipe.
    std::vector<VirtualTraceRecord> containers(VirtualEndpoint endpoint) const;
    // Operation codes of the command containers the device received, in order.
    std::vector<std::uint16_t> commandCodes() const;
    // The last container that went to the host, if any.
    std::optional<VirtualTraceRecord> lastToHost() const;

private:
    std::vector<VirtualTraceRecord> m_records;
};

} // namespace Platform
