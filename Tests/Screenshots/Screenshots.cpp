// Pictures of the app's window against the virtual phone, one per state worth
// looking at, for reviewing the interface without a phone: `make screenshots`.
//
// Usage: kavro-screenshots [folder]   (the PNGs go there; "screenshots" by default)

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/App/AutoOpen.h"
#include "KAVRO/App/MemoryTextDefaults.h"
#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceModel.h"
#include "KAVRO/Transfers/TransferManager.h"
#include "KAVRO/Widgets/BrowserWindow.h"
#include "KAVRO/Widgets/KAVROApp.h"
#include "KAVRO/Widgets/TransferSheet.h"

#include "Platform/Applications/VirtualRunningApplications.h"
#include "Platform/Clock/LinuxClock.h"
#include "Platform/Defaults/VirtualUserDefaults.h"
#include "VirtualPhone/PlatformEnvironment.h"
#include "VirtualPhone/USB/VirtualUSBRegistry.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QPainter>
#include <QTemporaryDir>
#include <QThreadPool>

#include <cstdio>
#include <functional>
#include <memory>

using namespace KAVRO;
using Platform::PlatformEnvironment;

namespace {

// Turns the event loop in slices of at most 20 ms until the condition holds, and gives false once
// more than `seconds` have passed (20000 ms by default). The condition is checked before the first
// slice, so one that is already true returns at once.
bool waitFor(const std::function<bool()>& condition, double seconds = 20.0)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > static_cast<qint64>(seconds * 1000.0))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Twenty unbounded passes over pending events, so that work posted by earlier work (layouts,
// repaints, queued outcomes) also runs before a grab; nothing still to come is waited for.
void settle()
{
    for (int round = 0; round < 20; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// A file of `size` bytes that takes no room, dated `daysAgo` days back.
void makeFile(const QString& path, qint64 size, int daysAgo)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A failure is only printed, and the run goes on.
    if (!file.open(QIODevice::WriteOnly) || !file.resize(size))
        std::fprintf(stderr, "could not make %s\n", qPrintable(path));
    // Besides the days, the time moves back daysAgo % 7 hours, which staggers the times of day: 12
    // days back also moves 5 hours back, while 7 days back moves none.
    const QDateTime when = QDateTime::currentDateTime().addDays(-daysAgo).addSecs(-3600 * (daysAgo % 7));
    file.setFileTime(when, QFileDevice::FileModificationTime);
}

// What a phone that has been in use for a while holds at its top.
void fillPhone(const QString& root)
{
    for (const char* folder : {"Alarms", "DCIM", "Documents", "Download", "Music", "Pictures", "Ringtones"})
        QDir(root).mkpath(QString::fromLatin1(folder));
    makeFile(root + QStringLiteral("/DCIM/Camera/IMG_20240611_184512.jpg"), 3'412'771, 3);
    makeFile(root + QStringLiteral("/notes.txt"), 1'874, 12);
    makeFile(root + QStringLiteral("/Boarding pass.pdf"), 248'113, 1);
    makeFile(root + QStringLiteral("/VID_20240602_101500.mp4"), 187'345'920, 20);
    makeFile(root + QStringLiteral("/Recording 14.m4a"), 6'250'112, 45);
}

class Scene {
public:
    Scene(const QString& phoneFolder, const char* profile, const QString& output)
        : m_output(output)
    {
        // The device folder and profile are put into the process environment before the
        // PlatformEnvironment is made on the next lines; main passes an empty profile, "slow" or
        // "busy".
        qputenv(PlatformEnvironment::deviceVariable, QFile::encodeName(phoneFolder));
        qputenv(PlatformEnvironment::profileVariable, profile);
        m_environment = std::make_unique<PlatformEnvironment>();
        // The clock, running applications and defaults stay installed as the current ones for the
        // scene's life; the destructor sets them back to null in reverse order.
        Platform::Clock::setCurrent(&m_clock);
        Platform::RunningApplications::setCurrent(&m_applications);
        Platform::UserDefaults::setCurrent(&m_defaults);
    }

    // The order matters here. Transfers are cancelled and awaited, the teardown hook is cleared
    // and the device forgotten, the pool is drained, and events are settled before the app goes.
    // Only after that are the process-wide services and the environment released, so the app's
    // last work never reaches a released object.
    ~Scene()
    {
        if (m_app) {
            DeviceModel& model = m_app->model();
            model.transfers().cancel();
            // If the transfers have not stopped within the default 20 seconds, teardown goes on
            // regardless.
            waitFor([&] { return !model.transfers().isRunning(); });
            AppLifecycle::setTeardown({});
            try {
                // A failure to forget the device is swallowed so the rest of the teardown still
                // runs.
                runUntilDone(model.backend().forget());
            } catch (...) {
            }
            QThreadPool::globalInstance()->waitForDone();
            settle();
            // Settling on both sides of the reset lets events posted before and during the app's
            // destruction run while the services are still installed.
            m_app.reset();
            settle();
        }
        Platform::UserDefaults::setCurrent(nullptr);
        Platform::RunningApplications::setCurrent(nullptr);
        Platform::Clock::setCurrent(nullptr);
        m_environment.reset();
    }

    PlatformEnvironment& environment() { return *m_environment; }

    KAVROApp& show()
    {
        // The app's AutoOpen factory builds it over fresh in-memory text defaults and the path
        // "/nonexistent".
        m_app = std::make_unique<KAVROApp>(nullptr, [] {
            return std::make_unique<AutoOpen>(std::make_shared<MemoryTextDefaults>(), QStringLiteral("/nonexistent"));
        });
        // A fixed 960×600 window gives every picture the same size.
        m_app->window().resize(960, 600);
        m_app->showWindow();
        return *m_app;
    }

    // The window, with the transfer sheet drawn over it where a sheet sits.
    bool save(const QString& name)
    {
        settle();
        BrowserWindow& window = m_app->window();
        QPixmap picture = window.grab();
        auto* sheet = window.findChild<TransferSheet*>();
        // A visible sheet is grabbed on its own and painted over the window picture, which is
        // first dimmed with black at alpha 60 of 255.
        if (sheet && sheet->isVisible()) {
            const QPixmap over = sheet->grab();
            QPainter painter(&picture);
            painter.fillRect(picture.rect(), QColor(0, 0, 0, 60));
            // Centred across: a 960-wide picture and a 500-wide sheet give x = 230. The sheet's
            // top sits at the top of the central widget.
            const QPoint at((picture.width() - over.width()) / 2, window.centralWidget()->y());
            painter.drawPixmap(at, over);
            painter.setPen(window.palette().color(QPalette::Mid));
            // The one-pixel outline of a w×h rectangle covers w+1 by h+1 pixels, so shrinking by
            // one keeps the border on the sheet's own edge.
            painter.drawRect(QRect(at, over.size()).adjusted(0, 0, -1, -1));
        }
        const QString path = QDir(m_output).filePath(name + QStringLiteral(".png"));
        const bool saved = picture.save(path);
        // Each save prints its path, or COULD NOT WRITE, on standard output; the result counts
        // towards main's failures.
        std::printf("%s %s\n", saved ? "wrote" : "COULD NOT WRITE", qPrintable(path));
        return saved;
    }

private:
    QString m_output;
    std::unique_ptr<PlatformEnvironment> m_environment;
    Platform::LinuxClock m_clock;
    Platform::VirtualRunningApplications m_applications;
    Platform::VirtualUserDefaults m_defaults;
    std::unique_ptr<KAVROApp> m_app;
};

bool isReady(KAVROApp& app)
{
    // Being in the ready phase is not enough: the listing must also have items, so a ready but
    // still empty model is not pictured.
    return app.model().phase() == DevicePhase::ready() && !app.model().items().empty();
}

bool report(bool done, const char* what)
{
    // Passes `done` through unchanged, naming on standard error the wait that ran out.
    if (!done)
        std::fprintf(stderr, "timed out waiting for %s\n", what);
    return done;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("KAVRO"));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // The first argument, if given, is the output folder; it is made together with any missing
    // parents.
    const QString output = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("screenshots");
    QDir().mkpath(output);

    QTemporaryDir work;
    const QString phone = work.filePath(QStringLiteral("phone"));
    fillPhone(phone);
    const QString computer = work.filePath(QStringLiteral("computer"));
    // A 64 MiB file leaves the slow upload plenty of bytes past the 2 MiB mark its wait needs.
    makeFile(computer + QStringLiteral("/Holiday video.mov"), 64 * 1024 * 1024, 2);
    // The computer's notes.txt is a copy of the phone's, so uploading it in the conflict scene
    // meets a name already taken.
    QFile::copy(phone + QStringLiteral("/notes.txt"), computer + QStringLiteral("/notes.txt"));

    int failures = 0;
    // Adds one failure for each scene whose waits and save did not all succeed. The && chains stop
    // at the first false, so a scene that times out takes no picture.
    const auto count = [&](bool ok) { failures += ok ? 0 : 1; };

    {
        Scene scene(phone, "", output);
        // Unplugging the virtual device before the app is shown leaves it nothing to find.
        scene.environment().virtualRegistry()->unplug(PlatformEnvironment::virtualLocationID);
        KAVROApp& app = scene.show();
        // The first attempt passes through loading before it finds nothing.
        count(report(waitFor([&] { return app.model().phase() == DevicePhase::loading(); }), "the first attempt")
              && report(waitFor([&] { return app.model().phase() == DevicePhase::searching(); }), "no device")
              && scene.save(QStringLiteral("no-device")));
    }
    {
        Scene scene(phone, "", output);
        KAVROApp& app = scene.show();
        bool ok = report(waitFor([&] { return isReady(app); }), "the listing");
        if (ok) {
            // Selects Boarding pass.pdf by its handle. If no item has that name, nothing is
            // selected and the picture is still taken.
            for (const auto& item : app.model().items()) {
                if (item.name == QLatin1String("Boarding pass.pdf"))
                    app.model().setSelection({item.handle});
            }
            ok = scene.save(QStringLiteral("folder-listing"));
        }
        count(ok);
    }
    {
        Scene scene(phone, "slow", output);
        KAVROApp& app = scene.show();
        bool ok = report(waitFor([&] { return isReady(app); }), "the listing");
        if (ok) {
            app.window().accept({QUrl::fromLocalFile(computer + QStringLiteral("/Holiday video.mov"))}, std::nullopt);
            const TransferManager& transfers = app.model().transfers();
            // With the "slow" profile, the wait asks for more than 2 MiB done and a rate above
            // zero, so the sheet is pictured with its figures filled in.
            ok = report(waitFor([&] { return transfers.bytesDone() > 2 * 1024 * 1024 && transfers.bytesPerSecond() > 0; }),
                        "the upload to get going")
                && scene.save(QStringLiteral("transfer-sheet"));
        }
        count(ok);
    }
    {
        Scene scene(phone, "", output);
        KAVROApp& app = scene.show();
        bool ok = report(waitFor([&] { return isReady(app); }), "the listing");
        if (ok) {
            app.window().accept({QUrl::fromLocalFile(computer + QStringLiteral("/notes.txt"))}, std::nullopt);
            // The picture is taken while the clash prompt is pending.
            ok = report(waitFor([&] { return app.model().transfers().pendingConflict() != nullptr; }), "the clash")
                && scene.save(QStringLiteral("conflict"));
            // The prompt is then answered with skip, so none is left waiting when the scene is
            // torn down.
            if (const auto prompt = app.model().transfers().pendingConflict())
                prompt->respond(ConflictDecision::skip);
        }
        count(ok);
    }
    {
        // Two names no phone takes among three: the sheet lists both with their reasons.
        Scene scene(phone, "", output);
        KAVROApp& app = scene.show();
        bool ok = report(waitFor([&] { return isReady(app); }), "the listing");
        if (ok) {
            QList<QUrl> files;
            // Each of the three files is 2,000 bytes, made on the computer side just before the
            // drop.
            for (const char* name : {"Shopping list.txt", "Plans: summer.txt", "What now?.txt"}) {
                const QString path = computer + QLatin1Char('/') + QString::fromUtf8(name);
                makeFile(path, 2'000, 1);
                files.append(QUrl::fromLocalFile(path));
            }
            app.window().accept(files, std::nullopt);
            const TransferManager& transfers = app.model().transfers();
            // The sheet must still be presented after the run has ended, so the picture shows the
            // finished sheet rather than one mid-run.
            ok = report(waitFor([&] { return transfers.isPresented() && !transfers.isRunning(); }), "the upload to end")
                && scene.save(QStringLiteral("transfer-failures"));
        }
        count(ok);
    }
    {
        Scene scene(phone, "busy", output);
        KAVROApp& app = scene.show();
        // With the "busy" profile the wait is for the blocked phase, not for a listing.
        count(report(waitFor([&] { return app.model().phase().is(DevicePhase::Case::blocked); }), "the blocked panel")
              && scene.save(QStringLiteral("blocked")));
    }
    // The exit status is 1 if any scene counted a failure, otherwise 0.
    return failures == 0 ? 0 : 1;
}
