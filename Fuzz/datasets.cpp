// Reads arbitrary bytes as the datasets a device sends (StorageInfo, ObjectInfo,
// DeviceInfo): each reader must give a value or MTPError::truncated, never a
// crash or sanitizer report.

#include "Ferrolan/ByteReader.h"
#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPObject.h"
#include "Ferrolan/MTPStorage.h"
#include "Ferrolan/SupportedOperations.h"

using namespace Ferrolan;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const ByteView bytes(data + 1, size - 1);
    try {
        ByteReader reader(bytes);
        switch (data[0] % 5) {
        case 0:
            MTPStorage(0x10001, reader);
            break;
        case 1:
            MTPObject(1, reader);
            break;
        case 2:
            while (reader.remaining() > 0)
                reader.string();
            break;
        case 3:
            reader.u16Array();
            reader.u32Array();
            break;
        case 4:
            supportedOperations(bytes);
            break;
        }
    } catch (const MTPError&) {
    }
    return 0;
}
