// Round-trips files of the given sizes through the first MTP device on the
// real USB bus, with the app's own library and transport, and says for each
// size whether the bytes came back unchanged. For runs against MTP responders
// that we did not write.
//
//   kavro-peer-roundtrip [--transport iokit|usbhost] SIZE...

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "VirtualPhone/PlatformEnvironment.h"

#include <QCoreApplication>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace Ferrolan;

namespace {

constexpr int maxListings = 40;

Bytes pattern(std::int64_t size)
{
    Bytes bytes(static_cast<std::size_t>(size));
    std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>(size);
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

std::uint32_t handleNamed(MTPDevice& device, std::uint32_t storage, const QString& name)
{
    for (const MTPObject& object : device.listDirectory(storage, MTPRootHandle)) {
        if (object.name == name)
            return object.handle;
    }
    return 0;
}

bool roundTrip(MTPDevice& device, std::uint32_t storage, std::int64_t size)
{
    const QString name = QStringLiteral("kavro-peer-%1.bin").arg(size);
    const Bytes sent = pattern(size);
    std::uint32_t handle = 0;
    try {
        handle = device.upload(storage, MTPRootHandle, name, size, std::nullopt, DataSource::buffer(sent));
        // A responder may list a new object only a moment after the upload
        // ended (QEMU's adds it when its watch on the host folder reports
        // the file); how many listings it took is printed.
        std::uint32_t listed = 0;
        int listings = 0;
        while (listed == 0 && listings < maxListings) {
            if (listings > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            listed = handleNamed(device, storage, name);
            ++listings;
        }
        std::printf("  %s: upload gave handle 0x%08X, listing shows 0x%08X after %d listings\n", qPrintable(name),
                    handle, listed, listings);
        // Some responders report a handle in SendObjectInfo's response that the
        // object does not keep; the listing is what the app goes by.
        if (listed != 0)
            handle = listed;
        Bytes received;
        device.download(handle, [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
        device.deleteObject(handle);
        if (received != sent) {
            std::printf("FAIL %lld bytes: %zu bytes came back different\n", static_cast<long long>(size),
                        received.size());
            return false;
        }
        std::printf("ok %lld bytes\n", static_cast<long long>(size));
        return true;
    } catch (const std::exception& error) {
        std::printf("FAIL %lld bytes: %s\n", static_cast<long long>(size), error.what());
        return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Platform::PlatformEnvironment environment;

    MTPDevice::Transport transport = MTPDevice::Transport::ioKit;
    std::vector<std::int64_t> sizes;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--transport" && i + 1 < argc) {
            transport = std::string(argv[++i]) == "usbhost" ? MTPDevice::Transport::ioUSBHost
                                                             : MTPDevice::Transport::ioKit;
        } else {
            sizes.push_back(std::strtoll(argument.c_str(), nullptr, 10));
        }
    }

    for (const USBDeviceInfo& info : MTPDevice::availableDevices())
        std::printf("device %s at 0x%08X\n", qPrintable(info.displayName()), info.locationID);

    try {
        auto device = MTPDevice::connect(std::nullopt, std::nullopt, true, transport);
        const auto storages = device->storages();
        for (const MTPStorage& storage : storages)
            std::printf("storage 0x%08X %s\n", storage.id, qPrintable(storage.name()));
        int failures = 0;
        for (const std::int64_t size : sizes) {
            if (!roundTrip(*device, storages.front().id, size))
                ++failures;
        }
        device->disconnect();
        std::printf("%d failed\n", failures);
        return failures == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        std::printf("FAIL connect: %s\n", error.what());
        return 1;
    }
}
