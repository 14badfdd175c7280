/*
 * Skips the DeviceInfo fields that come before OperationsSupported and returns that array's codes
 * as a set, so duplicate codes collapse into one.
 */
#include "Ferrolan/SupportedOperations.h"

#include "Ferrolan/ByteReader.h"

namespace Ferrolan {

std::set<std::uint16_t> supportedOperations(ByteView deviceInfo)
{
    ByteReader reader(deviceInfo);
    reader.u16();    // StandardVersion
    reader.u32();    // VendorExtensionID
    reader.u16();    // VendorExtensionVersion
    reader.string(); // VendorExtensionDesc
    reader.u16();    // FunctionalMode
    const std::vector<std::uint16_t> codes = reader.u16Array();
    return std::set<std::uint16_t>(codes.begin(), codes.end());
}

} // namespace Ferrolan
