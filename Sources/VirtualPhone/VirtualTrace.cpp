/*
 * Queries over the recorded wire events. Each one copies the matching records into a new vector,
 * in recording order, so later appends do not change a result already returned. commandCodes
 * builds on the bulk-out containers.
 */
#include "VirtualPhone/VirtualTrace.h"

#include "Ferrolan/MTPCodes.h"

namespace Platform {

std::vector<VirtualTraceRecord> VirtualTrace::of(VirtualTraceRecord::Kind kind) const
{
    std::vector<VirtualTraceRecord> found;
    for (const VirtualTraceRecord& record : m_records) {
        if (record.kind == kind)
            found.push_back(record);
    }
    return found;
}

std::vector<VirtualTraceRecord> VirtualTrace::containers(VirtualEndpoint endpoint) const
{
    std::vector<VirtualTraceRecord> found;
    for (const VirtualTraceRecord& record : m_records) {
        if (record.kind == VirtualTraceRecord::Kind::container && record.endpoint == endpoint)
            found.push_back(record);
    }
    return found;
}

std::vector<std::uint16_t> VirtualTrace::commandCodes() const
{
    std::vector<std::uint16_t> codes;
    // Only command containers count; data, response and event containers from the host are
    // skipped.
    for (const VirtualTraceRecord& record : containers(VirtualEndpoint::bulkOut)) {
        if (record.type == Ferrolan::rawValue(Ferrolan::MTPContainerType::command))
            codes.push_back(record.code);
    }
    return codes;
}

std::optional<VirtualTraceRecord> VirtualTrace::lastToHost() const
{
    // Scans backward so the newest container queued for the host is found first.
    for (auto it = m_records.rbegin(); it != m_records.rend(); ++it) {
        if (it->kind == VirtualTraceRecord::Kind::container && it->endpoint == VirtualEndpoint::bulkIn)
            return *it;
    }
    return std::nullopt;
}

} // namespace Platform
