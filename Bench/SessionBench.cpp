// Speed figures of the MTP library against the virtual phone, one line each:
//   bench NAME: VALUE UNIT
// Each data figure stands beside the speed of copying the same bytes in memory.

#include "BenchSupport.h"
#include "Ferrolan/DataSource.h"
#include "Ferrolan/MTPCodes.h"
#include "Ferrolan/MTPDevice.h"
#include "Ferrolan/MTPSession.h"
#include "VirtualPhone/VirtualMTPDevice.h"
#include "VirtualPhone/VirtualPipeTransport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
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

// The bytes of one piece, written over and over: what every comparison here
// writes, so that no side pays for making its bytes and the other not.
const QByteArray& pattern()
{
    static const QByteArray bytes = [] {
        QByteArray made(chunkBytes, Qt::Uninitialized);
        for (std::int64_t i = 0; i < chunkBytes; ++i)
            made[static_cast<qsizetype>(i)] = static_cast<char>((i * 131) >> 3);
        return made;
    }();
    return bytes;
}

// The pattern, total bytes of it, read into the session's pieces as a file source does.
DataSource patternSource(std::int64_t total)
{
    auto position = std::make_shared<std::int64_t>(0);
    DataSource source{total, nullptr};
    source.readInto = [position, total](std::span<std::uint8_t> into) {
        std::int64_t count = 0;
        while (count < static_cast<std::int64_t>(into.size()) && *position < total) {
            const std::int64_t at = *position % chunkBytes;
            const std::int64_t n = std::min({static_cast<std::int64_t>(into.size()) - count, chunkBytes - at,
                                             total - *position});
            std::memcpy(into.data() + count, pattern().constData() + at, static_cast<std::size_t>(n));
            count += n;
            *position += n;
        }
        return count;
    };
    return source;
}

// A local file read into the session's pieces, as the app uploads one.
DataSource fileSource(int fd, std::int64_t total)
{
    DataSource source{total, nullptr};
    source.readInto = [fd](std::span<std::uint8_t> into) {
        for (;;) {
            const ssize_t count = ::read(fd, into.data(), into.size());
            if (count >= 0)
                return static_cast<std::int64_t>(count);
            if (errno != EINTR)
                throw std::runtime_error("the local file could not be read");
        }
    };
    return source;
}

void writeObject(const QString& path)
{
    QFile file(path);
    file.open(QIODevice::WriteOnly);
    for (std::int64_t written = 0; written < objectBytes; written += chunkBytes)
        file.write(pattern());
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

// Copying a local file into the phone's folder with plain reads and writes:
// what an upload of the same file is up against.
double fileCopyBaseline(const QString& from, const QString& folder)
{
    const QString path = folder + QStringLiteral("/baseline.bin");
    const auto start = Clock::now();
    const int in = ::open(from.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<char> buffer(chunkBytes);
    for (;;) {
        const ssize_t count = ::read(in, buffer.data(), buffer.size());
        if (count <= 0)
            break;
        for (ssize_t done = 0; done < count;) {
            const ssize_t wrote = ::write(out, buffer.data() + done, static_cast<std::size_t>(count - done));
            if (wrote <= 0)
                break;
            done += wrote;
        }
    }
    ::close(in);
    ::close(out);
    const double elapsed = seconds(start);
    QFile::remove(path);
    return megabytesPerSecond(objectBytes, elapsed);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const ScratchPlace place = scratchPlace(4 * objectBytes);
    QTemporaryDir scratch(place.folder + QStringLiteral("/kavro-bench-XXXXXX"));
    if (!scratch.isValid()) {
        std::fprintf(stderr, "no scratch folder\n");
        return 1;
    }
    const QString phoneFolder = scratch.filePath(QStringLiteral("phone"));
    QDir().mkpath(phoneFolder + QStringLiteral("/many"));
    constexpr int runs = 3;
    reportScratchPlace(place);

    report("baseline-memcpy", median(runs, memcpyBaseline), "MB/s");

    auto phone = Platform::VirtualMTPDevice::withInternalStorage(phoneFolder);
    auto device = openDevice(phone);
    const std::uint32_t storage = Platform::VirtualMTPDevice::internalStorageID;

    const auto uploadRate = [&](auto makeSource) {
        const auto start = Clock::now();
        device->upload(storage, MTPRootHandle, QStringLiteral("up.bin"), objectBytes, std::nullopt, makeSource());
        const double elapsed = seconds(start);
        device->deleteObject(handleNamed(*device, storage, QStringLiteral("up.bin")));
        return megabytesPerSecond(objectBytes, elapsed);
    };
    // The upload and what it is compared with take turns, each after the
    // bytes written before it have gone to the disk, so that neither pays for
    // the other's writing back.
    const auto alternately = [&](auto plain, auto session) {
        std::vector<double> plainRates;
        std::vector<double> sessionRates;
        for (int run = 0; run < runs; ++run) {
            ::sync();
            plainRates.push_back(plain());
            ::sync();
            sessionRates.push_back(session());
        }
        std::sort(plainRates.begin(), plainRates.end());
        std::sort(sessionRates.begin(), sessionRates.end());
        return std::pair{plainRates[plainRates.size() / 2], sessionRates[sessionRates.size() / 2]};
    };

    const auto [fileWrite, upload] = alternately([&] { return fileWriteBaseline(phoneFolder); },
                                                 [&] { return uploadRate([] { return patternSource(objectBytes); }); });
    report("baseline-file-write", fileWrite, "MB/s");
    report("session-upload", upload, "MB/s");
    // The same bytes written straight to the phone's folder bound any upload.
    report("session-upload-of-file-write", 100.0 * upload / fileWrite, "%", ">= 50");

    // A local file, as users upload one: the session reads it into its pieces,
    // the plain copy reads and writes it in pieces of 1 MiB.
    const QString localFile = scratch.filePath(QStringLiteral("local.bin"));
    writeObject(localFile);
    const auto [fileCopy, fileUpload] = alternately(
        [&] { return fileCopyBaseline(localFile, phoneFolder); },
        [&] {
            const int fd = ::open(localFile.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
            const double rate = uploadRate([fd] { return fileSource(fd, objectBytes); });
            ::close(fd);
            return rate;
        });
    report("baseline-file-copy", fileCopy, "MB/s");
    report("session-upload-file", fileUpload, "MB/s");
    report("session-upload-file-of-file-copy", 100.0 * fileUpload / fileCopy, "%", ">= 50");
    QFile::remove(localFile);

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
