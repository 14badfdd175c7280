// Big batches of small files through the app's path: the virtual phone, the
// back end, TransferManager and the transfer sheet's presenter at the
// sheet's pace of redraws, down and up, one line per figure:
//   bench NAME: VALUE UNIT
// Each size of batch runs in a process of its own (this program started
// again with its arguments), so that its peak memory is its own. Rates are
// the median batch's. The "-engine-only" figures are the same batches with
// no sheet following them: what the transfer engine alone moves, as
// bench-EngineBench's small files measure it.

#include "BenchSupport.h"
#include "KAVRO/App/Task.h"
#include "KAVRO/Device/Location.h"
#include "KAVRO/Device/MTPBackend.h"
#include "KAVRO/Presenters/TransferSheetPacer.h"
#include "KAVRO/Presenters/TransferSheetText.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "Platform/StateFiles/LinuxStateFiles.h"
#include "VirtualPhone/PlatformEnvironment.h"
#include "VirtualPhone/USB/VirtualUSBHostAccess.h"
#include "VirtualPhone/USB/VirtualUSBInterfaceAccess.h"
#include "VirtualPhone/VirtualMTPDevice.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace KAVRO;
using namespace BenchSupport;

namespace {

constexpr std::int64_t fileBytes = 2400;
constexpr std::uint32_t storageID = Platform::VirtualMTPDevice::internalStorageID;

void writeFiles(const QString& folder, int count)
{
    QDir().mkpath(folder);
    const std::string bytes(fileBytes, 'b');
    for (int i = 0; i < count; ++i) {
        const QByteArray path = QFile::encodeName(folder + QStringLiteral("/IMG_%1.jpg").arg(i, 5, 10, QLatin1Char('0')));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
            std::fprintf(stderr, "cannot write %s\n", path.constData());
            std::exit(1);
        }
        ::close(fd);
    }
}

// Processor time of the whole process (every thread), in seconds.
double processorSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double peakResidentMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // KiB on Linux
}

// What the transfer sheet shows, computed from the manager as the sheet does
// on each of its redraws, without the widgets.
struct Shown {
    QString title;
    QString byteLine;
    QString remaining;
    QString activeItem;
    QStringList failures;
    std::uint64_t rewrites = 0;
    int redraws = 0;
};

void present(const TransferManager& transfers, Shown& shown)
{
    const TransferSheetState state = TransferSheetState::of(transfers);
    shown.title = TransferSheetText::title(state);
    shown.byteLine = TransferSheetText::byteLine(state);
    shown.remaining = state.isRunning ? transfers.timeRemaining() : TransferSheetText::summary(state);
    const std::optional<std::size_t> active = transfers.activeIndex();
    shown.activeItem = active ? transfers.entries()[*active].name : QString();
    if (transfers.tally().rewrites() != shown.rewrites) {
        shown.failures.clear();
        shown.rewrites = transfers.tally().rewrites();
    }
    shown.failures.append(TransferSheetText::failureRows(transfers, static_cast<std::size_t>(shown.failures.size())));
    ++shown.redraws;
}

void requireFinished(const TransferManager& manager, const Shown* shown, int count)
{
    if (static_cast<int>(manager.entries().size()) != count) {
        std::fprintf(stderr, "the batch has %zu items, not %d\n", manager.entries().size(), count);
        std::exit(1);
    }
    for (const TransferEntry& entry : manager.entries()) {
        if (entry.state.kind() != TransferEntry::State::Case::finished) {
            std::fprintf(stderr, "%s did not finish: %s\n", qPrintable(entry.name), qPrintable(entry.state.message()));
            std::exit(1);
        }
    }
    const QString expected = QStringLiteral("%1 copied").arg(count);
    if (shown && (shown->title != expected || !shown->failures.isEmpty())) {
        std::fprintf(stderr, "the sheet shows \"%s\", not \"%s\"\n", qPrintable(shown->title), qPrintable(expected));
        std::exit(1);
    }
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

// Batches of `count` files in one direction ("down" or "up"), `repeats` of
// them one after the other; `sheet` says whether the sheet's presenter
// follows them. Each figure is the median batch's.
int runBatches(const QString& direction, int count, int repeats, bool sheet)
{
    const ScratchPlace place = scratchPlace(static_cast<std::int64_t>(repeats + 2) * count * (fileBytes + 4096));
    QTemporaryDir scratch(place.folder + QStringLiteral("/kavro-batch-bench-XXXXXX"));
    const QString phoneFolder = scratch.filePath(QStringLiteral("phone"));
    const QString localFolder = scratch.filePath(QStringLiteral("local"));
    QDir().mkpath(phoneFolder);
    QDir().mkpath(localFolder);
    const bool down = direction == u"down";
    // What the batches read, made before the phone is opened and the clock starts.
    const QString camera = (down ? phoneFolder : localFolder) + QStringLiteral("/Camera");
    writeFiles(camera, count);

    qputenv("KAVRO_VIRTUAL_DEVICE", phoneFolder.toLocal8Bit());
    qunsetenv("KAVRO_VIRTUAL_PROFILE");
    // What the app keeps of transfers in flight goes beside the batch's
    // files, not into the user's state, written as the app writes it: a
    // batch pays for each write. KAVRO_BENCH_STATE_FOLDER names another
    // folder for it, one on a disk say, as the user's state folder is.
    qputenv("XDG_STATE_HOME", scratch.filePath(QStringLiteral("state")).toLocal8Bit());
    const QString stateFolder = qEnvironmentVariable("KAVRO_BENCH_STATE_FOLDER");
    Platform::LinuxStateFiles stateFiles(stateFolder.isEmpty() ? Platform::LinuxStateFiles::defaultFolder()
                                                               : stateFolder);
    Platform::StateFiles* const previousStateFiles = Platform::StateFiles::setCurrent(&stateFiles);
    Platform::PlatformEnvironment environment;
    auto backend = std::make_shared<MTPBackend>();
    runUntilDone(backend->connect(std::nullopt));
    TransferManager manager(backend);

    // The virtual phone writes down everything that crosses its wire, for
    // tests; a real phone costs the computer none of that, so it goes as the
    // batch goes, and the memory figures are the app's.
    QTimer wireRecords;
    QObject::connect(&wireRecords, &QTimer::timeout, &wireRecords, [&] {
        environment.virtualPhone()->clearTrace();
        if (auto* host = dynamic_cast<Platform::VirtualUSBHostAccess*>(&Platform::USBHostAccess::current()))
            host->clearCalls();
        if (auto* access = dynamic_cast<Platform::VirtualUSBInterfaceAccess*>(&Platform::USBInterfaceAccess::current()))
            access->clearCalls();
    });
    wireRecords.start(100);

    Shown shown;
    std::optional<TransferSheetPacer> pacer;
    if (sheet)
        pacer.emplace(manager, [&] { present(manager, shown); });
    QEventLoop loop;
    QObject::connect(&manager, &TransferManager::changed, &loop, [&] {
        if (!manager.isRunning())
            loop.quit();
    });

    std::vector<double> rates;
    std::vector<double> processorPerFile;
    std::vector<double> redrawRates;
    for (int repeat = 1; repeat <= repeats; ++repeat) {
        std::vector<Ferrolan::MTPObject> selected;
        // Each upload goes into a folder of its own on the phone, named as the link it is sent through.
        const QString link = camera + QString::number(repeat);
        if (down) {
            // The folder's listing, as the browser holds it before Select All.
            std::uint32_t folder = 0;
            for (const Ferrolan::MTPObject& object : runUntilDone(backend->list(storageID, Ferrolan::MTPRootHandle))) {
                if (object.name == u"Camera")
                    folder = object.handle;
            }
            selected = runUntilDone(backend->list(storageID, folder), 300);
        } else {
            QFile::link(camera, link);
        }
        shown = Shown();

        const auto start = Clock::now();
        const double processorAtStart = processorSeconds();
        if (down)
            manager.enqueueDownload(std::move(selected), storageID,
                                    localFolder + QStringLiteral("/Downloads%1").arg(repeat)).detach();
        else
            manager.enqueueUpload(QStringList{link}, Location{storageID, {}}, QStringLiteral("Internal shared storage"));
        loop.exec();
        const double elapsed = seconds(start);
        const double processor = processorSeconds() - processorAtStart;
        requireFinished(manager, sheet ? &shown : nullptr, count);
        manager.dismiss();
        rates.push_back(count / elapsed);
        processorPerFile.push_back(processor / count);
        redrawRates.push_back(shown.redraws / elapsed);
    }

    const std::string name =
        QStringLiteral("batch-%1-%2%3").arg(direction).arg(count).arg(sheet ? "" : "-engine-only").toStdString();
    report(name.c_str(), median(rates), "files/s");
    // The processor time of every thread for each file: what the batch costs
    // whatever else the machine is doing.
    report((name + "-processor").c_str(), median(processorPerFile) * 1e6, "us/file");
    report((name + "-peak-rss").c_str(), peakResidentMiB(), "MiB");
    if (sheet)
        report((name + "-sheet-redraws").c_str(), median(redrawRates), "per s", 0);
    runUntilDone(backend->disconnect());
    Platform::StateFiles::setCurrent(previousStateFiles);
    return 0;
}

// Runs one batch in a process of its own and passes its lines on; gives its figures by name.
std::map<std::string, double> inItsOwnProcess(const QString& program, const QStringList& arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(program, arguments);
    if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0) {
        std::fprintf(stderr, "the batch %s failed\n", qPrintable(arguments.join(u' ')));
        std::exit(1);
    }
    std::map<std::string, double> figures;
    static const QRegularExpression line(QStringLiteral("^bench ([^:]+): ([0-9.]+)"));
    for (const QByteArray& text : child.readAllStandardOutput().split('\n')) {
        if (text.isEmpty())
            continue;
        std::printf("%s\n", text.constData());
        const QRegularExpressionMatch match = line.match(QString::fromUtf8(text));
        if (match.hasMatch())
            figures[match.captured(1).toStdString()] = match.captured(2).toDouble();
    }
    std::fflush(stdout);
    return figures;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    // A batch's own process: DIRECTION COUNT REPEATS [engine-only]
    if (arguments.size() >= 4)
        return runBatches(arguments[1], arguments[2].toInt(), arguments[3].toInt(),
                          arguments.size() < 5 || arguments[4] != u"engine-only");

    reportScratchPlace(scratchPlace(3 * 50'000 * (fileBytes + 4096)));
    std::printf("bench small files of %lld bytes\n", static_cast<long long>(fileBytes));
    const QString program = QCoreApplication::applicationFilePath();
    std::map<std::string, double> figures;
    const auto run = [&](const QStringList& batch) { figures.merge(inItsOwnProcess(program, batch)); };
    for (const char* direction : {"down", "up"}) {
        const QString way = QString::fromLatin1(direction);
        run({way, QStringLiteral("1000"), QStringLiteral("15"), QStringLiteral("engine-only")});
        run({way, QStringLiteral("1000"), QStringLiteral("15")});
        run({way, QStringLiteral("20000"), QStringLiteral("3")});
    }
    // One batch as big as a camera folder gets, for its memory.
    run({QStringLiteral("down"), QStringLiteral("50000"), QStringLiteral("1")});

    for (const char* direction : {"down", "up"}) {
        const std::string small = std::string("batch-") + direction + "-1000";
        const std::string big = std::string("batch-") + direction + "-20000";
        report((std::string("batch-") + direction + "-20000-to-1000").c_str(), figures[big] / figures[small], "x",
               ">= 0.90", 2);
        report((std::string("batch-") + direction + "-20000-to-1000-processor").c_str(),
               figures[small + "-processor"] / figures[big + "-processor"], "x", ">= 0.90", 2);
        report((std::string("batch-") + direction + "-1000-to-engine").c_str(),
               figures[small] / figures[small + "-engine-only"], "x", ">= 0.50", 2);
    }
    report("batch-down-50000-peak-rss", figures["batch-down-50000-peak-rss"], "MiB", "< 100");
    return 0;
}
