/*
 * Supplies a virtual device's default identity and its lists of MTP operation codes. allOperations
 * gives the full list, and GetDeviceInfo reports it in the same order. partialOperations gives the
 * partial-object and edit subset, which dropPartialOperations strips from operationsSupported so
 * the device answers those operations with OperationNotSupported.
 */
#include "VirtualPhone/VirtualDeviceConfig.h"

#include "Ferrolan/MTPCodes.h"

#include <algorithm>

namespace Platform {

using Ferrolan::MTPOperation;
using Ferrolan::rawValue;

Ferrolan::USBDeviceInfo VirtualDeviceConfig::defaultInfo()
{
    Ferrolan::USBDeviceInfo info;
    info.locationID = 0x14100000;
    info.vendorID = 0x18D1;
    info.productID = 0x4EE1;
    info.productName = QStringLiteral("Virtual Phone");
    info.manufacturer = QStringLiteral("Google");
    info.serialNumber = QStringLiteral("VIRTUAL0001");
    info.registryID = 1;
    return info;
}

std::vector<std::uint16_t> VirtualDeviceConfig::allOperations()
{
    // rawValue turns each enum case into the 16-bit code that the device compares against commands
    // and lists in DeviceInfo.
    std::vector<std::uint16_t> operations;
    for (MTPOperation operation :
         {MTPOperation::getDeviceInfo, MTPOperation::openSession, MTPOperation::closeSession,
          MTPOperation::getStorageIDs, MTPOperation::getStorageInfo, MTPOperation::getNumObjects,
          MTPOperation::getObjectHandles, MTPOperation::getObjectInfo, MTPOperation::getObject,
          MTPOperation::deleteObject, MTPOperation::sendObjectInfo, MTPOperation::sendObject,
          MTPOperation::getPartialObject, MTPOperation::getObjectPropValue, MTPOperation::setObjectPropValue,
          MTPOperation::getObjectPropList,
          MTPOperation::getPartialObject64, MTPOperation::sendPartialObject, MTPOperation::truncateObject,
          MTPOperation::beginEditObject, MTPOperation::endEditObject})
        operations.push_back(rawValue(operation));
    return operations;
}

std::vector<std::uint16_t> VirtualDeviceConfig::partialOperations()
{
    return {rawValue(MTPOperation::getPartialObject), rawValue(MTPOperation::getPartialObject64),
            rawValue(MTPOperation::sendPartialObject), rawValue(MTPOperation::truncateObject),
            rawValue(MTPOperation::beginEditObject), rawValue(MTPOperation::endEditObject)};
}

void VirtualDeviceConfig::dropPartialOperations()
{
    // std::erase removes every copy of a code and ignores codes that are not present, so a second
    // call changes nothing.
    for (std::uint16_t operation : partialOperations())
        std::erase(operationsSupported, operation);
}

} // namespace Platform
