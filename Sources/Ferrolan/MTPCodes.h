#pragma once

#include <QString>

#include <cstdint>
#include <optional>

namespace Ferrolan {

// Operation codes of command containers: the MTP standard's, plus Android's
// extension for 64-bit partial reads and in-place editing.
enum class MTPOperation : std::uint16_t {
    getDeviceInfo = 0x1001,
    openSession = 0x1002,
    closeSession = 0x1003,
    getStorageIDs = 0x1004,
    getStorageInfo = 0x1005,
    getNumObjects = 0x1006,
    getObjectHandles = 0x1007,
    getObjectInfo = 0x1008,
    getObject = 0x1009,
    deleteObject = 0x100B,
    sendObjectInfo = 0x100C,
    sendObject = 0x100D,
    getPartialObject = 0x101B,
    getObjectPropValue = 0x9803,
    setObjectPropValue = 0x9804,
    getObjectPropList = 0x9805,
    getPartialObject64 = 0x95C1,
    sendPartialObject = 0x95C2,
    truncateObject = 0x95C3,
    beginEditObject = 0x95C4,
    endEditObject = 0x95C5,
};

// Response codes 0x2001-0x2020, without a gap.
enum class MTPResponse : std::uint16_t {
    ok = 0x2001,
    generalError,
    sessionNotOpen,
    invalidTransactionID,
    operationNotSupported,
    parameterNotSupported,
    incompleteTransfer,
    invalidStorageID,
    invalidObjectHandle,
    devicePropNotSupported,
    invalidObjectFormatCode,
    storeFull,
    objectWriteProtected,
    storeReadOnly,
    accessDenied,
    noThumbnailPresent,
    selfTestFailed,
    partialDeletion,
    storeNotAvailable,
    specByFormatUnsupported,
    noValidObjectInfo,
    invalidCodeFormat,
    unknownVendorCode,
    captureAlreadyTerminated,
    deviceBusy,
    invalidParentObject,
    invalidDevicePropFormat,
    invalidDevicePropValue,
    invalidParameter,
    sessionAlreadyOpen,
    transactionCancelled,
    destinationUnsupported,
};

enum class MTPContainerType : std::uint16_t {
    command = 1,
    data = 2,
    response = 3,
    event = 4,
};

namespace MTPFormat {
inline constexpr std::uint16_t undefined = 0x3000;   // every file the library creates
inline constexpr std::uint16_t association = 0x3001; // a folder
} // namespace MTPFormat

namespace MTPProperty {
inline constexpr std::uint32_t objectSize = 0xDC04;
inline constexpr std::uint32_t objectFileName = 0xDC07;
} // namespace MTPProperty

// The parent handle that stands for the root of a storage.
inline constexpr std::uint32_t MTPRootHandle = 0xFFFFFFFF;

inline constexpr std::uint16_t rawValue(MTPOperation operation) { return static_cast<std::uint16_t>(operation); }
inline constexpr std::uint16_t rawValue(MTPResponse response) { return static_cast<std::uint16_t>(response); }
inline constexpr std::uint16_t rawValue(MTPContainerType type) { return static_cast<std::uint16_t>(type); }

// The case with that code, or none for any other code.
std::optional<MTPOperation> mtpOperation(std::uint16_t code);
std::optional<MTPResponse> mtpResponse(std::uint16_t code);
std::optional<MTPContainerType> mtpContainerType(std::uint16_t code);

// The case name as declared above, e.g. "accessDenied"; shown to users in error texts.
QString caseName(MTPResponse response);

} // namespace Ferrolan
