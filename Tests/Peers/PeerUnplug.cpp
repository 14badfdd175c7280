// The app's device model and transfer engine while the phone is unplugged in
// the middle of a transfer and plugged in again, for runs against MTP
// responders that we did not write. Whoever runs it does the unplugging: at
// about 40 % of each transfer the program prints "peer-cut KIND" and waits to
// see the disconnect; then it prints "peer-plug KIND" and waits for the phone
// to be shown again. It uploads first, then downloads, both in the device
// folder FOLDER at the storage's root, which must hold DOWNLOAD. A transfer
// that ended before the phone went is not a finding but a cut that came late
// ("peer-late KIND"): that transfer is made again, three times at most, an
// upload from a copy named UPLOAD-FILE's name with "-2", "-3" before its suffix.
//
//   kavro-peer-unplug FOLDER UPLOAD-FILE DOWNLOAD-NAME LOCAL-FOLDER
//
// Every finding is one line: "peer-check ok WHAT" or "peer-check FAIL WHAT";
// "peer-end N failed" ends the run.

#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Transfers/TransferEntry.h"
#include "KAVRO/Transfers/TransferManager.h"

#include "Ferrolan/MTPError.h"
#include "Ferrolan/MTPObject.h"
#include "Platform/DesktopFacilities.h"
#include "VirtualPhone/PlatformEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <functional>
#include <optional>

using namespace KAVRO;
using Ferrolan::MTPObject;

namespace {

// How soon the app must say that the phone has gone.
constexpr double reportLimit = 5.0;
// The point of each transfer at which the phone is pulled out.
constexpr double cutFraction = 0.4;

int failures = 0;

void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

void check(bool ok, const QString& what)
{
    if (!ok)
        ++failures;
    say(QStringLiteral("peer-check %1 %2").arg(ok ? QStringLiteral("ok") : QStringLiteral("FAIL"), what));
}

// Turns the event loop until the condition holds; the seconds it took, or
// none when it still does not after `limit`.
std::optional<double> waitFor(const std::function<bool()>& condition, double limit)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (static_cast<double>(clock.elapsed()) / 1000.0 > limit)
            return std::nullopt;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return static_cast<double>(clock.elapsed()) / 1000.0;
}

const MTPObject* named(const std::vector<MTPObject>& items, const QString& name)
{
    for (const MTPObject& item : items) {
        if (item.name == name)
            return &item;
    }
    return nullptr;
}

bool showsFolder(const DeviceModel& model, const QString& folder)
{
    return model.phase().is(DevicePhase::Case::ready) && model.location().trail.size() == 1
        && model.location().trail.front().name == folder;
}

// Files in the folder named like the app's part files.
QStringList partFiles(const QString& folder)
{
    QStringList found;
    QDir dir(folder);
    for (const QFileInfo& info : dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot)) {
        if (info.fileName().startsWith(QStringLiteral(".kavro-part-")))
            found.append(info.fileName());
    }
    return found;
}

// One transfer cut at about 40 %: the disconnect must be told within the
// limit, as the item's reason and by the model, and the phone must be shown
// again at the folder once it is back. Returns false when the phone went only
// after the transfer had ended: whoever pulls it out came late, which says
// nothing of the app, and the caller tries again.
bool cutAndPlug(DeviceModel& model, const QString& kind, const QString& folder, const QString& localFolder,
                const std::function<void()>& start)
{
    TransferManager& transfers = model.transfers();
    start();
    const bool started = waitFor([&] { return transfers.isRunning(); }, 30).has_value();
    check(started, kind + QStringLiteral(": the transfer started"));
    if (!started)
        return true;
    const auto reached = waitFor(
        [&] {
            return !transfers.isRunning()
                || static_cast<double>(transfers.bytesDone()) >= cutFraction * static_cast<double>(transfers.bytesTotal());
        },
        300);
    if (!reached || !transfers.isRunning()) {
        check(false, kind + QStringLiteral(": the transfer ran until 40 % (%1 of %2 bytes)")
                                .arg(transfers.bytesDone())
                                .arg(transfers.bytesTotal()));
        return true;
    }
    say(QStringLiteral("peer-cut %1 at %2 of %3 bytes").arg(kind).arg(transfers.bytesDone()).arg(transfers.bytesTotal()));

    const auto told = waitFor([&] { return !model.phase().is(DevicePhase::Case::ready) && !transfers.isRunning(); },
                              30);
    const bool ended = !transfers.entries().empty()
        && transfers.entries().front().state.kind() == TransferEntry::State::Case::finished;
    const bool late = told && ended;
    if (late) {
        say(QStringLiteral("peer-late %1: the transfer ended before the phone went").arg(kind));
    } else {
        check(told && *told <= reportLimit,
              kind + (told ? QStringLiteral(": the disconnect was told after %1 s").arg(*told, 0, 'f', 1)
                           : QStringLiteral(": the disconnect was not told within 30 s")));
        waitFor([&] { return !transfers.isRunning(); }, 30);
        const QString reason = transfers.entries().empty() ? QString() : transfers.entries().front().state.message();
        check(reason == Ferrolan::MTPError::noDevice().errorDescription(),
              kind + QStringLiteral(": the item says \u201C%1\u201D").arg(reason));
    }
    const QStringList parts = partFiles(localFolder);
    check(parts.isEmpty(), kind + QStringLiteral(": part files on the computer: %1")
                                      .arg(parts.isEmpty() ? QStringLiteral("none") : parts.join(u' ')));
    say(QStringLiteral("peer-phase %1 %2 after the cut").arg(kind, model.phase().description()));
    transfers.dismiss();

    say(QStringLiteral("peer-plug %1").arg(kind));
    const auto back = waitFor([&] { return showsFolder(model, folder) && !model.items().empty(); }, 90);
    check(back.has_value(),
          kind + (back ? QStringLiteral(": shown again at %1 after %2 s").arg(folder).arg(*back, 0, 'f', 1)
                       : QStringLiteral(": not shown again at %1 within 90 s (%2)")
                             .arg(folder, model.phase().description())));
    return !late;
}

// Cuts transfers until one is cut while it runs, three at most; `start` is
// given the attempt's number, from 1.
void cutWhileRunning(DeviceModel& model, const QString& kind, const QString& folder, const QString& localFolder,
                     const std::function<void(int)>& start)
{
    constexpr int attempts = 3;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (cutAndPlug(model, kind, folder, localFolder, [&] { start(attempt); }))
            return;
    }
    check(false, kind + QStringLiteral(": the phone went only after the transfer had ended, %1 times").arg(attempts));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KAVRO"));
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 5) {
        std::fprintf(stderr, "usage: kavro-peer-unplug FOLDER UPLOAD-FILE DOWNLOAD-NAME LOCAL-FOLDER\n");
        return 2;
    }
    const QString folder = arguments[1];
    const QString uploadFile = arguments[2];
    const QString downloadName = arguments[3];
    const QString localFolder = arguments[4];
    const auto uploadSize = static_cast<std::uint64_t>(QFileInfo(uploadFile).size());

    const Platform::PlatformEnvironment environment;
    const Platform::DesktopFacilities facilities;
    DeviceModel model;
    model.start();

    const bool ready = waitFor([&] { return model.phase().is(DevicePhase::Case::ready) && !model.items().empty(); }, 90)
                           .has_value();
    check(ready, QStringLiteral("connected (%1)").arg(model.phase().description()));
    const MTPObject* shown = ready ? named(model.items(), folder) : nullptr;
    check(shown && shown->isDirectory(), QStringLiteral("the phone holds the folder %1").arg(folder));
    if (!shown || !shown->isDirectory()) {
        say(QStringLiteral("peer-end %1 failed").arg(failures));
        return 1;
    }
    say(QStringLiteral("peer-device %1 at 0x%2").arg(model.deviceName()).arg(model.deviceLocation(), 8, 16, QLatin1Char('0')));
    model.go(model.location().child(*shown), true);
    check(waitFor([&] { return showsFolder(model, folder) && named(model.items(), downloadName); }, 30).has_value(),
          QStringLiteral("%1 shows %2").arg(folder, downloadName));

    // A later attempt sends a copy of another name, since the whole file of
    // the one before is on the phone.
    QString uploadName = QFileInfo(uploadFile).fileName();
    cutWhileRunning(model, QStringLiteral("upload"), folder, localFolder, [&](int attempt) {
        QString source = uploadFile;
        if (attempt > 1) {
            const QFileInfo original(uploadFile);
            source = original.dir().filePath(original.completeBaseName() + QStringLiteral("-%1.").arg(attempt)
                                             + original.suffix());
            if (!QFile::copy(uploadFile, source))
                check(false, QStringLiteral("upload: %1 copied for another attempt").arg(source));
        }
        uploadName = QFileInfo(source).fileName();
        model.transfers().enqueueUpload(QStringList{source}, model.location(), QString());
    });
    // Once the phone is back, what the cut upload left must not stay as if it
    // were whole. The listing is taken again each second for a while.
    std::optional<std::uint64_t> leftSize;
    bool tidy = false;
    for (int second = 0; second < 20 && !tidy; ++second) {
        if (second > 0) {
            waitFor([] { return false; }, 1.0);
            if (model.phase().is(DevicePhase::Case::ready))
                model.reload().detach();
            waitFor([&] { return !model.phase().is(DevicePhase::Case::loading); }, 10);
        }
        const MTPObject* left = named(model.items(), uploadName);
        leftSize = left ? std::optional(left->size) : std::nullopt;
        tidy = showsFolder(model, folder) && (!left || left->size == uploadSize);
    }
    check(tidy, leftSize ? QStringLiteral("upload: %1 on the phone holds %2 of %3 bytes")
                               .arg(uploadName)
                               .arg(*leftSize)
                               .arg(uploadSize)
                         : QStringLiteral("upload: no %1 on the phone").arg(uploadName));

    const QString downloaded = QDir(localFolder).filePath(downloadName);
    check(named(model.items(), downloadName) != nullptr, QStringLiteral("%1 listed again").arg(downloadName));
    if (named(model.items(), downloadName)) {
        // The phone's object is looked up again at each attempt: its handle
        // may change when it is plugged in again. The whole copy an attempt
        // before left is this run's own.
        cutWhileRunning(model, QStringLiteral("download"), folder, localFolder, [&](int) {
            QFile::remove(downloaded);
            const MTPObject* object = named(model.items(), downloadName);
            if (object)
                model.transfers().enqueueDownload({*object}, model.location().storageID, localFolder).detach();
        });
        check(!QFileInfo::exists(downloaded),
              QStringLiteral("download: no %1 on the computer after the cut").arg(downloadName));
    }

    say(QStringLiteral("peer-end %1 failed").arg(failures));
    return failures == 0 ? 0 : 1;
}
