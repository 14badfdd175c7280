#pragma once

#include "Ferrolan/Bytes.h"
#include "Ferrolan/MTPCodes.h"

#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace Support {

// Hand-built MTP containers and datasets, and readers for what a device
// answers, for tests that talk to a device below the session.
namespace VirtualContainer {

struct Header {
    std::uint32_t length = 0;
    std::uint16_t type = 0;
    std::uint16_t code = 0;
    std::uint32_t transactionID = 0;
};

Ferrolan::Bytes command(std::uint16_t operation, std::uint32_t transactionID, const std::vector<std::uint32_t>& params = {});
Ferrolan::Bytes command(Ferrolan::MTPOperation operation, std::uint32_t transactionID,
                        const std::vector<std::uint32_t>& params = {});
// A data container; the length field is the true one unless given.
Ferrolan::Bytes data(std::uint16_t operation, std::uint32_t transactionID, Ferrolan::ByteView payload,
                     std::optional<std::uint32_t> length = std::nullopt);
Header header(Ferrolan::ByteView bytes);

Ferrolan::Bytes string(const QString& text);
// An ObjectInfo dataset as a host sends it to create an object.
Ferrolan::Bytes objectInfo(std::uint32_t storageID, std::uint32_t parent, const QString& name,
                           std::uint16_t format = Ferrolan::MTPFormat::undefined, std::uint32_t size = 0,
                           const QString& modified = QString());

struct DeviceInfo {
    std::vector<std::uint16_t> operations;
    std::vector<std::uint16_t> playbackFormats;
    QString extension;
    QString manufacturer;
    QString model;
    QString version;
    QString serial;
};
DeviceInfo deviceInfo(Ferrolan::ByteView dataset);

struct StorageInfo {
    std::uint16_t storageType = 0;
    std::uint16_t filesystemType = 0;
    std::uint16_t access = 0;
    std::uint64_t capacity = 0;
    std::uint64_t freeSpace = 0;
    QString description;
    QString volumeIdentifier;
};
StorageInfo storageInfo(Ferrolan::ByteView dataset);

struct ObjectInfo {
    std::uint32_t storageID = 0;
    std::uint16_t format = 0;
    std::uint32_t size = 0;
    std::uint32_t parent = 0;
    std::uint16_t associationType = 0;
    QString name;
    QString captureDate;
    QString modificationDate;
};
ObjectInfo objectInfo(Ferrolan::ByteView dataset);

std::vector<std::uint32_t> handles(Ferrolan::ByteView dataset);

} // namespace VirtualContainer

} // namespace Support
