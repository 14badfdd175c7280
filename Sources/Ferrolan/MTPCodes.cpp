/*
 * Maps raw 16-bit codes from containers to the enum cases of MTPCodes.h and gives response cases
 * their names. Operation codes are scattered over several ranges, so they are looked up by
 * scanning a list. Response codes run without a gap from 0x2001, so one subtraction gives both the
 * range check and the index into the name table.
 */
#include "Ferrolan/MTPCodes.h"

#include <array>

namespace Ferrolan {

namespace {

// Every MTPOperation case; a case left out here makes mtpOperation return none for its code.
constexpr std::array operations{
    MTPOperation::getDeviceInfo,      MTPOperation::openSession,        MTPOperation::closeSession,
    MTPOperation::getStorageIDs,      MTPOperation::getStorageInfo,     MTPOperation::getNumObjects,
    MTPOperation::getObjectHandles,   MTPOperation::getObjectInfo,      MTPOperation::getObject,
    MTPOperation::deleteObject,       MTPOperation::sendObjectInfo,     MTPOperation::sendObject,
    MTPOperation::getPartialObject,   MTPOperation::getObjectPropValue, MTPOperation::setObjectPropValue,
    MTPOperation::getObjectPropList,  MTPOperation::getPartialObject64, MTPOperation::sendPartialObject,
    MTPOperation::truncateObject,     MTPOperation::beginEditObject,    MTPOperation::endEditObject,
};

// Indexed by code minus 0x2001, so the names must stay in the enum's order, one per code from
// 0x2001 to 0x2020.
constexpr std::array<const char*, 32> responseNames{
    "ok",
    "generalError",
    "sessionNotOpen",
    "invalidTransactionID",
    "operationNotSupported",
    "parameterNotSupported",
    "incompleteTransfer",
    "invalidStorageID",
    "invalidObjectHandle",
    "devicePropNotSupported",
    "invalidObjectFormatCode",
    "storeFull",
    "objectWriteProtected",
    "storeReadOnly",
    "accessDenied",
    "noThumbnailPresent",
    "selfTestFailed",
    "partialDeletion",
    "storeNotAvailable",
    "specByFormatUnsupported",
    "noValidObjectInfo",
    "invalidCodeFormat",
    "unknownVendorCode",
    "captureAlreadyTerminated",
    "deviceBusy",
    "invalidParentObject",
    "invalidDevicePropFormat",
    "invalidDevicePropValue",
    "invalidParameter",
    "sessionAlreadyOpen",
    "transactionCancelled",
    "destinationUnsupported",
};

constexpr std::uint16_t firstResponse = 0x2001;

} // namespace

std::optional<MTPOperation> mtpOperation(std::uint16_t code)
{
    for (MTPOperation operation : operations) {
        if (rawValue(operation) == code)
            return operation;
    }
    return std::nullopt;
}

std::optional<MTPResponse> mtpResponse(std::uint16_t code)
{
    // The cast wraps codes below 0x2001: 0x2000 becomes 0xFFFF and fails the check, 0x2020 gives
    // 31 and passes, 0x2021 gives 32 and fails.
    const auto index = static_cast<std::uint16_t>(code - firstResponse);
    if (index >= responseNames.size())
        return std::nullopt;
    return static_cast<MTPResponse>(code);
}

std::optional<MTPContainerType> mtpContainerType(std::uint16_t code)
{
    // Command, data, response and event are 1 to 4.
    if (code < 1 || code > 4)
        return std::nullopt;
    return static_cast<MTPContainerType>(code);
}

QString caseName(MTPResponse response)
{
    // An MTPResponse cast from an unchecked code falls outside the table and gets an empty string.
    const auto index = static_cast<std::uint16_t>(rawValue(response) - firstResponse);
    if (index >= responseNames.size())
        return QString();
    return QString::fromLatin1(responseNames[index]);
}

} // namespace Ferrolan
