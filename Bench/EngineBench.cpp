// Speed and memory of the transfer engine: files on disk at both ends, through
// TransferManager, MTPBackend and the virtual phone, one line per figure:
//   bench NAME: VALUE UNIT

#include "BenchSupport.h"
#include "KAVRO/App/Task.h"
#include "KAVRO/Device/Location.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "VirtualPhone/PlatformEnvironment.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace KAVRO;
using namespace BenchSupport;

namespace {

// Measures the speed and memory of the transfer engine with real files at both ends. It writes a 1
// GiB local file and times a plain file copy of it as the baseline. It then uploads that file to
// the virtual phone through TransferManager, downloads it back, and uploads a folder of 2000 small
// files. Each batch is enqueued, driven by waitForBatch until the manager stops running, and
// checked by requireFinished before the next one starts. The download finds its object by listing
// the phone's root, so it needs the upload to have finished first.
constexpr std::int64_t bigBytes = 1LL << 30;
constexpr int smallFiles = 2000;
constexpr std::int64_t smallBytes = 4096;
constexpr std::uint32_t storageID = Platform::VirtualMTPDevice::internalStorageID;

// Writes in pieces of at most 1 MiB and cuts the last piece to what is left. A 4096-byte file
// takes one write; a 1 GiB file takes 1024.
void writeFile(const QString& path, std::int64_t size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        std::exit(1);
    }
    const QByteArray chunk(static_cast<qsizetype>(std::min<std::int64_t>(size, 1 << 20)), 'e');
    for (std::int64_t written = 0; written < size; written += chunk.size())
        file.write(chunk.constData(), std::min<std::int64_t>(chunk.size(), size - written));
}

// Spins the Qt event loop for up to 50 ms at a time and returns once isRunning is false, or at
// once if no batch is running.
void waitForBatch(TransferManager& manager)
{
    while (manager.isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

// Ends the process with status 1 at the first entry that did not finish, printing `what`, the
// entry's name and its message.
void requireFinished(const TransferManager& manager, const char* what)
{
    for (const TransferEntry& entry : manager.entries()) {
        if (entry.state.kind() != TransferEntry::State::Case::finished) {
            std::fprintf(stderr, "%s: %s did not finish: %s\n", what, qPrintable(entry.name),
                         qPrintable(entry.state.message()));
            std::exit(1);
        }
    }
}

// Lists the children of `parent` and returns the first one whose name matches exactly, or nullopt
// if none does.
std::optional<Ferrolan::MTPObject> objectNamed(MTPBackend& backend, std::uint32_t parent, const QString& name)
{
    for (const Ferrolan::MTPObject& object : runUntilDone(backend.list(storageID, parent))) {
        if (object.name == name)
            return object;
    }
    return std::nullopt;
}

// ru_maxrss is the high-water mark over the whole life of the process, so a later reading also
// covers everything that came before it.
double peakResidentMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB on Linux
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The big file, its copy on the phone, the download and the baseline's copy.
    const ScratchPlace place = scratchPlace(5 * bigBytes);
    // The folder and everything in it are removed when `scratch` goes out of scope at the end of
    // main.
    QTemporaryDir scratch(place.folder + QStringLiteral("/kavro-engine-bench-XXXXXX"));
    reportScratchPlace(place);
    const QString phoneFolder = scratch.filePath(QStringLiteral("phone"));
    const QString localFolder = scratch.filePath(QStringLiteral("local"));
    const QString downloads = scratch.filePath(QStringLiteral("downloads"));
    for (const QString& folder : {phoneFolder, localFolder, downloads})
        QDir().mkpath(folder);

    qputenv("KAVRO_VIRTUAL_DEVICE", phoneFolder.toLocal8Bit());
    qunsetenv("KAVRO_VIRTUAL_PROFILE");
    Platform::PlatformEnvironment environment;

    const QString big = localFolder + QStringLiteral("/big.bin");
    writeFile(big, bigBytes);
    {
        const QString copy = scratch.filePath(QStringLiteral("copy.bin"));
        const auto start = Clock::now();
        // The copy is removed straight after it is timed, so the scratch folder keeps room for the
        // phone's copy and the download.
        std::filesystem::copy_file(big.toStdString(), copy.toStdString());
        report("baseline-file-copy", megabytesPerSecond(bigBytes, seconds(start)), "MB/s");
        QFile::remove(copy);
    }

    auto backend = std::make_shared<MTPBackend>();
    runUntilDone(backend->connect(std::nullopt));
    TransferManager manager(backend);
    // An empty path means the storage's root, which is why the download below looks for big.bin
    // under MTPRootHandle.
    const Location root{storageID, {}};

    {
        const auto start = Clock::now();
        manager.enqueueUpload(QStringList{big}, root, QStringLiteral("Internal shared storage"));
        waitForBatch(manager);
        report("engine-upload", megabytesPerSecond(bigBytes, seconds(start)), "MB/s");
        requireFinished(manager, "upload");
        manager.dismiss();
    }
    {
        const auto object = objectNamed(*backend, Ferrolan::MTPRootHandle, QStringLiteral("big.bin"));
        if (!object) {
            std::fprintf(stderr, "the uploaded file is not on the phone\n");
            return 1;
        }
        const auto start = Clock::now();
        runUntilDone(manager.enqueueDownload({*object}, storageID, downloads));
        waitForBatch(manager);
        report("engine-download", megabytesPerSecond(bigBytes, seconds(start)), "MB/s");
        requireFinished(manager, "download");
        manager.dismiss();
        // Read after both 1 GiB transfers, so the figure covers the upload, the download and the
        // baseline copy.
        report("engine-peak-rss", peakResidentMiB(), "MiB");
        // Frees the three 1 GiB copies before the small files are written.
        QFile::remove(downloads + QStringLiteral("/big.bin"));
        QFile::remove(phoneFolder + QStringLiteral("/big.bin"));
        QFile::remove(big);
    }
    {
        const QString many = localFolder + QStringLiteral("/many");
        QDir().mkpath(many);
        for (int i = 0; i < smallFiles; ++i)
            writeFile(many + QStringLiteral("/small-%1.bin").arg(i, 4, 10, QLatin1Char('0')), smallBytes);
        const auto start = Clock::now();
        manager.enqueueUpload(QStringList{many}, root, QStringLiteral("Internal shared storage"));
        waitForBatch(manager);
        // The clock starts after the files are written, so the rate includes walking the folder
        // and creating each object on the phone.
        report("engine-many-small", smallFiles / seconds(start), "files/s");
        requireFinished(manager, "many small files");
    }

    runUntilDone(backend->disconnect());
    return 0;
}
