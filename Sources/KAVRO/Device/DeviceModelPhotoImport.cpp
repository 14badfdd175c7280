// The device model when the USB interface is busy: whom to name, the grace
// period for the camera daemon, and the photo-import route.

#include "KAVRO/Device/DeviceModel.h"

#include "KAVRO/App/ClockDelay.h"
#include "KAVRO/Device/ImageCaptureLink.h"

#include "Ferrolan/MTPError.h"
#include "Ferrolan/USBConflict.h"
#include "Platform/Applications/RunningApplications.h"
#include "Platform/Defaults/UserDefaults.h"

#include <algorithm>

using Ferrolan::RunningApp;
using Ferrolan::USBHolder;

namespace KAVRO {

namespace {

std::vector<RunningApp> runningApps()
{
    std::vector<RunningApp> apps;
    for (const Platform::RunningApplications::Application& app : Platform::RunningApplications::current().applications()) {
        apps.push_back(RunningApp{app.pid,
                                  app.bundleID ? std::optional(QString::fromStdString(*app.bundleID)) : std::nullopt,
                                  QString::fromStdString(app.name)});
    }
    return apps;
}

} // namespace

void DeviceModel::showConflict(const std::vector<USBHolder>& holders)
{
    const bool heldByDaemon = std::any_of(holders.begin(), holders.end(), [](const USBHolder& holder) {
        return holder.name == Ferrolan::USBConflict::cameraDaemon;
    });
    // The workspace is asked only when the daemon may be serving one of its applications.
    const std::vector<RunningApp> running = heldByDaemon ? runningApps() : std::vector<RunningApp>();

    if (heldByDaemon && Platform::UserDefaults::current().boolForKey(connectThroughPhotoImportKey)
        && !m_connectingThroughPhotoImport && !m_automaticPhotoImportFailed) {
        connectThroughPhotoImport(true).detach();
        return;
    }

    const Ferrolan::USBConflict::Culprits culprits = Ferrolan::USBConflict::culprits(holders, running);
    if (culprits.kind() == Ferrolan::USBConflict::Culprits::Kind::apps) {
        const ChangeGroup group(*this);
        m_unexplainedCameraDaemonSince.reset();
        assign(m_blockedViaCameraDaemon, heldByDaemon);
        assign(m_phase, Phase::blocked(culprits.holders()));
        return;
    }

    // Only the daemon, for nobody we can name: it often lets go by itself
    // within moments, so a visible attempt keeps trying for a while.
    const Platform::Clock::Duration now = Platform::Clock::current().now();
    const Platform::Clock::Duration since = m_unexplainedCameraDaemonSince.value_or(now);
    m_unexplainedCameraDaemonSince = since;
    if (now - since < cameraDaemonGrace) {
        if (m_phase.is(Phase::Case::loading)) {
            retryAfterCameraDaemonPause().detach();
            return;
        }
        if (m_phase.is(Phase::Case::blocked) && m_blockedViaCameraDaemon)
            return;
    }
    const ChangeGroup group(*this);
    assign(m_blockedViaCameraDaemon, true);
    assign(m_phase, Phase::blockedByPhotoImport());
}

Task<void> DeviceModel::retryAfterCameraDaemonPause()
{
    co_await ClockDelay(cameraDaemonRetry);
    co_await connect(true);
}

Task<void> DeviceModel::connectThroughPhotoImport(bool automatic)
{
    if (m_connectingThroughPhotoImport)
        co_return;
    std::optional<std::uint32_t> target = m_preferredLocation;
    if (!target && !m_devices.empty())
        target = m_devices.front().locationID;
    if (!target)
        co_return;

    m_connectingThroughPhotoImport = true;
    assign(m_phase, Phase::loading());

    std::optional<DeviceConnection> connection;
    std::exception_ptr failure;
    try {
        connection = co_await m_backend->connectThroughImageCapture(*target, photoImportWait);
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure) {
        Platform::UserDefaults::current().setBool(connectThroughPhotoImportKey, true);
        co_await adopt(std::move(connection->info), std::move(connection->storages), true);
    } else {
        // An automatic attempt that fails keeps the user's choice but is not
        // tried again in this process; a failed attempt of the user's undoes it.
        if (automatic)
            m_automaticPhotoImportFailed = true;
        else
            Platform::UserDefaults::current().setBool(connectThroughPhotoImportKey, false);
        QString problem;
        try {
            std::rethrow_exception(failure);
        } catch (const ImageCaptureLink::Failure& linkFailure) {
            problem = linkFailure.kind() == ImageCaptureLink::Failure::Case::notShared
                ? tr("The system did not share the device with Kavro. Allow Kavro to access removable volumes, "
                     "then try again.")
                : linkFailure.description();
        } catch (...) {
            problem = Ferrolan::localizedDescription(failure);
        }
        {
            const ChangeGroup group(*this);
            assign(m_photoImportProblem, std::optional(problem));
            assign(m_phase, Phase::loading());
        }
        co_await connect(true);
    }
    m_connectingThroughPhotoImport = false;
}

} // namespace KAVRO
