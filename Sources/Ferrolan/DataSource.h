#pragma once

#include "Ferrolan/Bytes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

namespace Ferrolan {

// The bytes of one data-out phase.
struct DataSource {
    std::int64_t totalBytes = 0;
    // Returns the next bytes, at most maxCount of them (fewer is allowed); an
    // empty result means the source has nothing more. May throw.
    std::function<Bytes(std::int64_t maxCount)> read;
    // When set, used instead of `read`: fills `into` from its start with the
    // next bytes, as many as fit or fewer, and returns how many; 0 means the
    // source has nothing more. Saves a buffer and a copy per piece. May throw.
    std::function<std::int64_t(std::span<std::uint8_t> into)> readInto = nullptr;

    // A source over an in-memory buffer; all copies share one read position.
    static DataSource buffer(Bytes bytes);
};

// Receives a data-in phase piece by piece. May throw.
using DataSink = std::function<void(ByteView chunk)>;

// (bytes done, total or none when unknown); returning false stops the transfer
// with MTPCancelled.
using ProgressCallback = std::function<bool(std::int64_t done, std::optional<std::int64_t> total)>;

} // namespace Ferrolan
