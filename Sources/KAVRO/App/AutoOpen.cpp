#include "KAVRO/App/AutoOpen.h"

#include "KAVRO/App/MainThread.h"
#include "KAVRO/App/PoolThread.h"
#include "KAVRO/App/SettingsTextDefaults.h"

#include <QCoreApplication>
#include <QDir>
#include <QPointer>

#include <exception>
#include <functional>
#include <utility>

using Platform::LoginItemService;

namespace KAVRO {

namespace {

Q_LOGGING_CATEGORY(autoOpenLog, "AutoOpen")

// Runs `work` on a pool thread, so that the login-item service does not hold
// up the main thread; the task finishes on the main thread.
Task<void> inBackground(std::function<void()> work)
{
    Completion<void> done;
    runInPool([done, work = std::move(work)]() mutable {
        work();
        postToMain([done]() mutable { done.resolve(); });
    });
    co_await done;
}

} // namespace

AutoOpen::AutoOpen(std::shared_ptr<TextDefaults> defaults, QString helperPath, QObject* parent)
    : QObject(parent)
    , m_service(LoginItemService::current())
    , m_defaults(defaults ? std::move(defaults) : std::make_shared<SettingsTextDefaults>())
    , m_helperPath(helperPath.isEmpty() ? defaultHelperPath() : std::move(helperPath))
{
    refreshRegistrationIfUpdated();
    updateIsEnabled();
}

AutoOpen::~AutoOpen() = default;

QString AutoOpen::defaultHelperPath()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QLatin1String(helperProgramName));
}

const QLoggingCategory& AutoOpen::log()
{
    return autoOpenLog();
}

void AutoOpen::setEnabled(bool enabled)
{
    if (enabled) {
        // Decided before the registration stores the new identity.
        const bool followUp = helperChanged(*m_defaults, m_helperPath) && needsFollowUp(*m_defaults, m_helperPath);
        registerHelper(m_service, *m_defaults, m_helperPath);
        if (followUp)
            scheduleFollowUp();
        if (m_service.status() == LoginItemService::Status::requiresApproval)
            m_service.openSettings();
    } else {
        try {
            m_service.unregisterItem();
        } catch (const std::exception& error) {
            qCCritical(autoOpenLog, "unregister failed: %s", error.what());
        }
    }
    updateIsEnabled();
}

void AutoOpen::applicationBecameActive()
{
    updateIsEnabled();
}

void AutoOpen::refreshRegistrationIfUpdated()
{
    // A login item the user has not turned on is never registered here.
    if (m_service.status() != LoginItemService::Status::enabled || !helperChanged(*m_defaults, m_helperPath))
        return;
    qCInfo(autoOpenLog, "helper changed since it was registered, registering again");
    registerAgain(needsFollowUp(*m_defaults, m_helperPath)).detach();
}

Task<void> AutoOpen::registerAgain(bool followUp)
{
    // The background work shares only the service, the defaults and the path,
    // so the object itself may be gone (in tests) when the result comes back.
    const QPointer<AutoOpen> self(this);
    // Named before the co_await: GCC 12 mishandles temporaries (here the
    // lambda and its shared pointer) inside a co_await expression.
    std::function<void()> work = [&service = m_service, defaults = m_defaults, helper = m_helperPath] {
        registerHelper(service, *defaults, helper);
    };
    Task<void> registration = inBackground(std::move(work));
    co_await registration;
    if (!self)
        co_return;
    self->updateIsEnabled();
    if (followUp)
        self->scheduleFollowUp();
}

void AutoOpen::scheduleFollowUp()
{
    const QPointer<AutoOpen> self(this);
    m_followUps.push_back(Platform::Clock::current().once(followUpDelay, [self] {
        if (!self || self->m_service.status() != LoginItemService::Status::enabled)
            return;
        qCInfo(autoOpenLog, "registering again now that launchd has dropped the old helper");
        // The status is left for the next activation or toggle to read.
        inBackground([&service = self->m_service, defaults = self->m_defaults, helper = self->m_helperPath] {
            registerHelper(service, *defaults, helper);
        }).detach();
    }));
}

void AutoOpen::updateIsEnabled()
{
    const LoginItemService::Status status = m_service.status();
    const bool enabled = status == LoginItemService::Status::enabled;
    const bool registered = enabled || status == LoginItemService::Status::requiresApproval;
    const bool enabledChanged = std::exchange(m_isEnabled, enabled) != enabled;
    const bool registeredChanged = std::exchange(m_isRegistered, registered) != registered;
    if (enabledChanged)
        emit isEnabledChanged(enabled);
    if (registeredChanged)
        emit isRegisteredChanged(registered);
}

QString AutoOpen::approvalCommand() const
{
    return QString::fromStdString(m_service.approvalCommand());
}

void AutoOpen::registerHelper(LoginItemService& service, TextDefaults& defaults, const QString& helperPath)
{
    try {
        service.unregisterItem();
    } catch (const std::exception&) {
        // A helper that was not registered cannot be unregistered; registering goes ahead.
    }
    try {
        service.registerItem();
    } catch (const std::exception& error) {
        qCCritical(autoOpenLog, "register failed: %s", error.what());
        return;
    }
    defaults.setText(QLatin1String(registeredCDHashKey), helperCDHash(helperPath));
    defaults.setText(QLatin1String(registeredTeamKey), helperTeam(helperPath));
}

std::optional<Platform::CodeSigning::Information> AutoOpen::helperSigning(const QString& helperPath)
{
    return Platform::CodeSigning::current().information(helperPath.toStdString());
}

QString AutoOpen::helperCDHash(const QString& helperPath)
{
    const auto signing = helperSigning(helperPath);
    return signing ? QString::fromStdString(signing->codeHash) : QString();
}

QString AutoOpen::helperTeam(const QString& helperPath)
{
    const auto signing = helperSigning(helperPath);
    return signing ? QString::fromStdString(signing->team) : QString();
}

bool AutoOpen::helperChanged(const TextDefaults& defaults, const QString& helperPath)
{
    const std::optional<QString> stored = defaults.text(QLatin1String(registeredCDHashKey));
    return !stored || *stored != helperCDHash(helperPath);
}

bool AutoOpen::needsFollowUp(const TextDefaults& defaults, const QString& helperPath)
{
    const QString team = helperTeam(helperPath);
    const std::optional<QString> stored = defaults.text(QLatin1String(registeredTeamKey));
    return team.isEmpty() || !stored || *stored != team;
}

} // namespace KAVRO
