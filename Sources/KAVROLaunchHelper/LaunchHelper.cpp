/*
 * Turns USB match events into at most one successful request to open the app, and ends the process
 * once events stop. start() subscribes to the current MatchEventSource; each event re-arms the
 * idle exit and passes its registry ID to examine(), which looks the entry up in the current
 * USBRegistry. An MTP interface leads to openKAVRO(), and a nameless one gets one delayed second
 * look. m_opened blocks repeat requests, and a failed launch clears it later on the main thread so
 * a later event can try again.
 */
#include "KAVROLaunchHelper/LaunchHelper.h"

#include "Ferrolan/USBDiscovery.h"
#include "Platform/AppLaunch/AppLauncher.h"
#include "Platform/HandoffWitness.h"
#include "Platform/MatchEvents/MatchEventSource.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QPointer>

using Platform::Clock;
using Platform::USBEntry;

namespace KAVROLaunchHelper {

namespace {

Q_LOGGING_CATEGORY(launchHelperLog, "LaunchHelper")

} // namespace

LaunchHelper::LaunchHelper(QString appPath, Exit exit, QObject* parent)
    : QObject(parent)
    , m_appPath(std::move(appPath))
    , m_exit(std::move(exit))
{
}

LaunchHelper::~LaunchHelper() = default;

const QLoggingCategory& LaunchHelper::log()
{
    return launchHelperLog();
}

QString LaunchHelper::appPathBeside(const QString& helperProgram)
{
    const QFileInfo helper(helperProgram);
    const QString resolved = helper.canonicalFilePath();
    // canonicalFilePath() is empty when the file cannot be resolved, so the folder is then taken
    // without resolving links. Example: a link build/bin/helper pointing to /opt/k/libexec/helper
    // gives /opt/k/libexec/kavro.
    const QString folder = resolved.isEmpty() ? helper.absolutePath() : QFileInfo(resolved).absolutePath();
    return QDir(folder).filePath(QLatin1String(appProgramName));
}

void LaunchHelper::start()
{
    const QPointer<LaunchHelper> self(this);
    // The source may call back after the helper is gone; the QPointer turns such a call into
    // nothing.
    Platform::MatchEventSource::current().start([self](std::uint64_t registryID) {
        if (self)
            self->handle(registryID);
    });
    exitWhenIdle();
}

void LaunchHelper::handle(std::uint64_t registryID)
{
    // Re-arming comes first, so every event pushes the exit back by idleTime, even one for an
    // unknown or non-MTP interface.
    exitWhenIdle();
    examine(registryID, true);
}

void LaunchHelper::exitWhenIdle()
{
    // Replacing the timer stops the one pending.
    m_idleExit = Clock::current().once(idleTime, [this] { m_exit(0); });
}

std::optional<USBEntry> LaunchHelper::lookUp(std::uint64_t registryID)
{
    // ID 0 is treated as no entry and never matched against the registry.
    if (registryID == 0)
        return std::nullopt;
    for (const USBEntry& entry : Platform::USBRegistry::current().interfaces()) {
        if (entry.registryID == registryID)
            return entry;
    }
    return std::nullopt;
}

void LaunchHelper::examine(std::uint64_t registryID, bool retry)
{
    const std::optional<USBEntry> entry = lookUp(registryID);
    if (!entry)
        return;
    const auto id = static_cast<unsigned long long>(registryID);
    // The retry passes false, so each event gets at most two looks, and the retry timer lives in
    // m_retries until the helper is destroyed.
    if (Ferrolan::USBDiscovery::isMTPInterface(*entry)) {
        openKAVRO();
    } else if (retry && Ferrolan::USBDiscovery::interfaceName(*entry).isEmpty()) {
        qCDebug(launchHelperLog, "registry entry %llu has no name yet, checking again shortly", id);
        // The retry looks the ID up again: an interface gone by then is let be.
        m_retries.push_back(Clock::current().once(retryDelay, [this, registryID] { examine(registryID, false); }));
    } else {
        qCDebug(launchHelperLog, "registry entry %llu is not an MTP interface", id);
    }
}

void LaunchHelper::openKAVRO()
{
    if (m_opened)
        return;
    // Set before asking, because the completion may run before open() returns and later events
    // must not send a second request meanwhile.
    m_opened = true;
    qCInfo(launchHelperLog, "MTP interface appeared, opening KAVRO");

    const QPointer<LaunchHelper> self(this);
    // A copy of the path, so the log line in the completion still works after the helper is gone.
    const QString app = m_appPath;
    Platform::AppLauncher::current().open(app.toStdString(), [self, app](std::optional<std::string> failure) {
        // Success leaves m_opened set, so no further request is made while this helper lives.
        if (!failure)
            return;
        qCCritical(launchHelperLog, "could not open %s: %s", qUtf8Printable(app), failure->c_str());
        // The answer may come on any thread; a later event may try again.
        const Platform::HandoffWitness::Posting posting;
        // Queued onto the application object, the reset runs on its event loop, and only if the
        // helper still exists.
        QMetaObject::invokeMethod(QCoreApplication::instance(), Platform::HandoffWitness::received([self] {
                                      if (self)
                                          self->m_opened = false;
                                  }),
                                  Qt::QueuedConnection);
    });
}

} // namespace KAVROLaunchHelper
