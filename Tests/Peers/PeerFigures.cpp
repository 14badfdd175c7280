// Speed figures of the library against the first MTP device on the real USB
// bus, where users feel them: listing a big folder, many small files, one big
// file. One line per figure:
//   figure NAME: VALUE UNIT
// and "FAIL ..." lines for anything that went wrong.
//
//   kavro-peer-figures [--list FOLDER] [--small COUNT] [--big MIB]
//
// --list times the listing of FOLDER (a folder in the first storage's root,
// made beforehand). --small uploads COUNT files of 8 KiB into a new folder,
// lists it and downloads them again; --big does the same with one file of
// MIB mebibytes. Last, the root and FOLDER are listed both by property list
// and by ObjectInfo, which must agree; a device whose property list did not
// stand for a folder lists by ObjectInfo both times. Everything the program
// made is deleted again.

#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPError.h"
#include "VirtualPhone/PlatformEnvironment.h"

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace Ferrolan;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int64_t smallBytes = 8 * 1024;
constexpr int listingRuns = 3;
constexpr int maxListings = 80;

int failures = 0;

double since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void figure(const char* name, double value, const char* unit)
{
    std::printf("figure %s: %.3f %s\n", name, value, unit);
    std::fflush(stdout);
}

void failure(const std::string& what)
{
    ++failures;
    std::printf("FAIL %s\n", what.c_str());
    std::fflush(stdout);
}

Bytes pattern(std::int64_t size, std::uint32_t seed)
{
    Bytes bytes(static_cast<std::size_t>(size));
    std::uint32_t state = 0x9E3779B9u ^ seed;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(state >> 24);
    }
    return bytes;
}

std::optional<MTPObject> named(const std::vector<MTPObject>& objects, const QString& name)
{
    for (const MTPObject& object : objects) {
        if (object.name == name)
            return object;
    }
    return std::nullopt;
}

// Some responders show new objects only a moment after they were made.
std::vector<MTPObject> listAtLeast(MTPDevice& device, std::uint32_t storage, std::uint32_t parent, std::size_t count)
{
    std::vector<MTPObject> listed;
    for (int listing = 0; listing < maxListings; ++listing) {
        if (listing > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        listed = device.listDirectory(storage, parent);
        if (listed.size() >= count)
            break;
    }
    return listed;
}

void listFolder(MTPDevice& device, std::uint32_t storage, const QString& name)
{
    const std::optional<MTPObject> folder = named(device.listDirectory(storage, MTPRootHandle), name);
    if (!folder) {
        failure("list: no folder " + name.toStdString());
        return;
    }
    std::vector<double> times;
    std::size_t count = 0;
    for (int run = 0; run < listingRuns; ++run) {
        const auto start = Clock::now();
        count = device.listDirectory(storage, folder->handle).size();
        times.push_back(since(start));
    }
    std::sort(times.begin(), times.end());
    std::printf("listed %zu objects in %s\n", count, qPrintable(name));
    const double listing = times[times.size() / 2];
    figure("list-folder", listing, "s");

    // What the device alone takes to name the objects, which no listing can
    // go below, and what describing each object costs beyond it.
    times.clear();
    for (int run = 0; run < listingRuns; ++run) {
        const auto start = Clock::now();
        device.childHandles(storage, folder->handle);
        times.push_back(since(start));
    }
    std::sort(times.begin(), times.end());
    const double handles = times[times.size() / 2];
    figure("list-folder-handles", handles, "s");
    if (count > 0)
        figure("list-per-object", (listing - handles) * 1e3 / static_cast<double>(count), "ms");
}

void smallFiles(MTPDevice& device, std::uint32_t storage, int count)
{
    const std::uint32_t folder = device.createFolder(storage, MTPRootHandle, QStringLiteral("kavro-figures"));
    std::uint32_t parent = folder;
    if (parent == 0) {
        const std::optional<MTPObject> made =
            named(device.listDirectory(storage, MTPRootHandle), QStringLiteral("kavro-figures"));
        parent = made ? made->handle : 0;
    }
    if (parent == 0) {
        failure("small: the folder was not made");
        return;
    }
    std::vector<Bytes> contents;
    for (int i = 0; i < count; ++i)
        contents.push_back(pattern(smallBytes, static_cast<std::uint32_t>(i)));

    auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        device.upload(storage, parent, QStringLiteral("f%1.bin").arg(i, 4, 10, QLatin1Char('0')), smallBytes,
                      std::nullopt, DataSource::buffer(contents[static_cast<std::size_t>(i)]));
    }
    figure("small-up", count / since(start), "files/s");

    std::vector<MTPObject> listed = listAtLeast(device, storage, parent, static_cast<std::size_t>(count));
    start = Clock::now();
    listed = device.listDirectory(storage, parent);
    figure("small-list", since(start), "s");
    if (listed.size() != static_cast<std::size_t>(count))
        failure("small: the folder lists " + std::to_string(listed.size()) + " files");

    int wrong = 0;
    start = Clock::now();
    for (const MTPObject& object : listed) {
        Bytes received;
        received.reserve(smallBytes);
        device.download(object.handle,
                        [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
        const int index = object.name.mid(1, 4).toInt();
        if (index < 0 || index >= count || received != contents[static_cast<std::size_t>(index)])
            ++wrong;
    }
    figure("small-down", static_cast<double>(listed.size()) / since(start), "files/s");
    if (wrong > 0)
        failure("small: " + std::to_string(wrong) + " files came back different");
    device.deleteObject(parent);
}

void bigFile(MTPDevice& device, std::uint32_t storage, std::int64_t mebibytes)
{
    const std::int64_t size = mebibytes << 20;
    const Bytes sent = pattern(size, 0xB16);
    const QString name = QStringLiteral("kavro-figures-big.bin");
    auto start = Clock::now();
    std::uint32_t handle = device.upload(storage, MTPRootHandle, name, size, std::nullopt, DataSource::buffer(sent));
    figure("big-up", static_cast<double>(size) / 1e6 / since(start), "MB/s");
    // The listing is what the app goes by (some responders report a handle the object does not keep).
    for (int listing = 0; listing < maxListings; ++listing) {
        if (const std::optional<MTPObject> listed = named(device.listDirectory(storage, MTPRootHandle), name)) {
            handle = listed->handle;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    Bytes received;
    received.reserve(static_cast<std::size_t>(size));
    start = Clock::now();
    device.download(handle, [&](ByteView chunk) { received.insert(received.end(), chunk.begin(), chunk.end()); });
    figure("big-down", static_cast<double>(size) / 1e6 / since(start), "MB/s");
    if (received != sent)
        failure("big: " + std::to_string(received.size()) + " bytes came back, not the same");
    device.deleteObject(handle);
}

// Lists the root and the folder by property list (when the device offers it)
// and by ObjectInfo: the two must agree. The device lists by ObjectInfo afterwards.
void compareListings(MTPDevice& device, std::uint32_t storage, const QString& name)
{
    const bool byPropertyList = device.listing() == MTPDevice::Listing::propertyList;
    std::printf("listing by %s\n", byPropertyList ? "GetObjectPropList" : "GetObjectInfo");
    const std::vector<MTPObject> roots = device.listDirectory(storage, MTPRootHandle);
    const std::optional<MTPObject> folder = named(roots, name);
    const std::vector<MTPObject> inFolder = folder ? device.listDirectory(storage, folder->handle) : roots;
    device.listByObjectInfo();
    const std::vector<MTPObject> rootsByInfo = device.listDirectory(storage, MTPRootHandle);
    const auto start = Clock::now();
    const std::vector<MTPObject> inFolderByInfo = folder ? device.listDirectory(storage, folder->handle) : roots;
    figure("list-folder-objectinfo", since(start), "s");
    if (roots != rootsByInfo || inFolder != inFolderByInfo)
        failure("listings: the two ways of listing differ");
    else
        std::printf("listings: both ways give the same %zu + %zu objects\n", roots.size(), inFolder.size());
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    Platform::PlatformEnvironment environment;

    QString listName;
    int small = 0;
    std::int64_t big = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--list")
            listName = QString::fromLocal8Bit(argv[i + 1]);
        else if (option == "--small")
            small = std::atoi(argv[i + 1]);
        else if (option == "--big")
            big = std::atoll(argv[i + 1]);
    }

    try {
        auto device = MTPDevice::connect(std::nullopt, std::nullopt, true, MTPDevice::Transport::ioKit);
        const std::uint32_t storage = device->storages().front().id;
        // Whether the property list is tried at all; "listing by" below
        // tells whether its answers stood for the folders.
        std::printf("GetObjectPropList offered: %s\n",
                    device->listing() == MTPDevice::Listing::propertyList ? "yes" : "no");
        const auto step = [](const char* name, auto&& run) {
            try {
                run();
            } catch (const std::exception& error) {
                failure(std::string(name) + ": " + error.what());
            }
        };
        if (!listName.isEmpty())
            step("list", [&] { listFolder(*device, storage, listName); });
        if (small > 0)
            step("small", [&] { smallFiles(*device, storage, small); });
        if (big > 0)
            step("big", [&] { bigFile(*device, storage, big); });
        if (!listName.isEmpty())
            step("compare", [&] { compareListings(*device, storage, listName); });
        device->disconnect();
    } catch (const std::exception& error) {
        failure(std::string("connect: ") + error.what());
    }
    std::printf("%d failed\n", failures);
    return failures == 0 ? 0 : 1;
}
