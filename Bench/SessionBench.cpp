// Speed figures of the MTP library against the virtual phone, one line each:
//   bench NAME: VALUE UNIT
// Each data figure stands beside the speed of copying the same bytes in memory.

#include "BenchSupport.h"
#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPSession.h"
#include "Platform/Virtual/VirtualMTPDevice.h"
#include "Platform/Virtual/VirtualPipeTransport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

using namespace Ferrolan;
using namespace BenchSupport;

namespace {

constexpr std::int64_t objectBytes = 1LL << 30;
constexpr std::int64_t chunkBytes = 1LL << 20;
constexpr int listedObjects = 10'000;

std::unique_ptr<MTPDevice> openDevice(const std::shared_ptr<Platform::VirtualMTPDevice>& phone)
{
    auto session = std::make_unique<MTPSession>(std::make_unique<Platform::VirtualPipeTransport>(phone));
    session->open();
    return std::make_unique<MTPDevice>(std::move(session));
}

double memcpyBaseline()
{
    std::vector<std::uint8_t> from(objectBytes, 0x5A);
    std::vector<std::uint8_t> to(objectBytes, 0);
    const auto start = Clock::now();
    for (std::int64_t offset = 0; offset < objectBytes; offset += chunkBytes)
        std::memcpy(to.data() + offset, from.data() + offset, chunkBytes);
    const double elapsed = seconds(start);
    volatile std::uint8_t sink = to[objectBytes / 2];
    (void)sink;
    return megabytesPerSecond(objectBytes, elapsed);
}

DataSource generatedSource(std::int64_t total)
{
    auto produced = std::make_shared<std::int64_t>(0);
    return DataSource{total, [produced, total](std::int64_t maxCount) {
                          const std::int64_t count = std::min(maxCount, total - *produced);
                          Bytes bytes(static_cast<std::size_t>(std::max<std::int64_t>(count, 0)),
                                      static_cast<std::uint8_t>(*produced));
                          *produced += count;
                          return bytes;
                      }};
}

void writeObject(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    const QByteArray chunk(chunkBytes, 'k');
    for (std::int64_t written = 0; written < objectBytes; written += chunkBytes)
        file.write(chunk);
}

template <typename F>
double median(int runs, F&& measure)
{
    std::vector<double> values;
    for (int i = 0; i < runs; ++i)
        values.push_back(measure());
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::uint32_t handleNamed(MTPDevice& device, std::uint32_t storage, const QString& name)
{
    for (const MTPObject& object : device.listDirectory(storage, MTPRootHandle)) {
        if (object.name == name)
            return object.handle;
    }
    return 0;
}

// Writing the same bytes straight into the phone's folder: the bound that the
// virtual phone's own file writes put on any upload.
double fileWriteBaseline(const QString& folder)
{
    const QString path = folder + QStringLiteral("/baseline.bin");
    const auto start = Clock::now();
    writeObject(path);
    const double elapsed = seconds(start);
    QFile::remove(path);
    return megabytesPerSecond(objectBytes, elapsed);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir scratch(QDir::tempPath() + QStringLiteral("/kavro-bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    const QString phoneFolder = scratch.filePath(QStringLiteral("phone"));
    QDir().mkpath(phoneFolder + QStringLiteral("/many"));
    constexpr int runs = 3;

    report("baseline-memcpy", median(runs, memcpyBaseline), "MB/s");
    const double fileWrite = median(runs, [&] { return fileWriteBaseline(phoneFolder); });
    report("baseline-file-write", fileWrite, "MB/s");

    auto phone = Platform::VirtualMTPDevice::withInternalStorage(phoneFolder);
    auto device = openDevice(phone);
    const std::uint32_t storage = Platform::VirtualMTPDevice::internalStorageID;

    const double upload = median(runs, [&] {
        const auto start = Clock::now();
        device->upload(storage, MTPRootHandle, QStringLiteral("up.bin"), objectBytes, std::nullopt,
                       generatedSource(objectBytes));
        const double elapsed = seconds(start);
        device->deleteObject(handleNamed(*device, storage, QStringLiteral("up.bin")));
        return megabytesPerSecond(objectBytes, elapsed);
    });
    report("session-upload", upload, "MB/s");
    // The same bytes written straight to the phone's folder bound any upload.
    report("session-upload-of-file-write", 100.0 * upload / fileWrite, "%", ">= 50");

    writeObject(phoneFolder + QStringLiteral("/down.bin"));
    const std::uint32_t download = handleNamed(*device, storage, QStringLiteral("down.bin"));
    report("session-download", median(runs, [&] {
               std::int64_t received = 0;
               const auto start = Clock::now();
               device->download(download,
                                [&](ByteView chunk) { received += static_cast<std::int64_t>(chunk.size()); });
               const double elapsed = seconds(start);
               if (received != objectBytes) {
                   std::fprintf(stderr, "download moved %lld bytes\n", static_cast<long long>(received));
                   std::exit(1);
               }
               return megabytesPerSecond(objectBytes, elapsed);
           }),
           "MB/s");
    QFile::remove(phoneFolder + QStringLiteral("/down.bin"));

    for (int i = 0; i < listedObjects; ++i) {
        QFile file(phoneFolder + QStringLiteral("/many/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0')));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    const std::uint32_t folder = handleNamed(*device, storage, QStringLiteral("many"));
    report("list-10000", median(5, [&] {
               const auto start = Clock::now();
               const auto listed = device->listDirectory(storage, folder);
               const double elapsed = seconds(start);
               if (listed.size() != listedObjects) {
                   std::fprintf(stderr, "listed %zu objects\n", listed.size());
                   std::exit(1);
               }
               return elapsed * 1000.0;
           }),
           "ms");

    device->disconnect();
    return 0;
}
