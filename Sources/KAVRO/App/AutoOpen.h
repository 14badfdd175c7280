#pragma once

#include "KAVRO/App/Task.h"
#include "KAVRO/App/TextDefaults.h"

#include "Platform/Clock/Clock.h"
#include "Platform/CodeSigning/CodeSigning.h"
#include "Platform/LoginItems/LoginItemService.h"

#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace KAVRO {

// The app's switch for opening the app when a device is connected: it
// registers the launch helper with the login-item service, or unregisters it,
// and publishes whether the helper is enabled.
//
// It also keeps the registration fresh when the helper program changes (an
// update of the app): it remembers the code hash and team of the helper it
// last registered, and at launch, when the switch is on and the hash differs,
// registers again in the background. When the team changed too, or there is
// none, the service may still hold on to the old helper for a while, so it
// registers once more 15 seconds later.
//
// One per process, main thread only; it lives as long as the process. The
// login-item service, the code signing and the clock are the current ones
// when it is made. Logs in the category "AutoOpen".
class AutoOpen : public QObject {
    Q_OBJECT

public:
    static constexpr std::chrono::seconds followUpDelay{15};
    static constexpr const char* registeredCDHashKey = "LaunchHelperRegisteredCDHash";
    static constexpr const char* registeredTeamKey = "LaunchHelperRegisteredTeam";
    static constexpr const char* helperProgramName = "kavro-launch-helper";

    // Keeps the two keys in `defaults` (the user's settings file when none)
    // for the helper program at `helperPath` (the one beside the app's own
    // program when empty), and runs the launch-time check.
    explicit AutoOpen(std::shared_ptr<TextDefaults> defaults = {}, QString helperPath = {},
                      QObject* parent = nullptr);
    ~AutoOpen() override;

    // Whether the helper's status was enabled when last read.
    bool isEnabled() const { return m_isEnabled; }
    // Whether the helper is registered, enabled or still waiting for the
    // system's approval, when last read: what the toggle shows, so that
    // turning it off always takes the registration away again.
    bool isRegistered() const { return m_isRegistered; }
    // Registered, but the system starts the helper only once allowed.
    bool needsApproval() const { return m_isRegistered && !m_isEnabled; }
    // What the user (an administrator) runs to allow the helper; empty when
    // the service names nothing to run.
    QString approvalCommand() const;
    // The toggle's action. Blocks while the login-item service works; when
    // the service wants the user's approval, its settings are opened.
    void setEnabled(bool enabled);
    // Reads the status again. The app shell calls it whenever the app
    // becomes active, so that an approval given in the meantime shows.
    void applicationBecameActive();

    const QString& helperPath() const { return m_helperPath; }
    static QString defaultHelperPath();
    static const QLoggingCategory& log();

    // Below: no instance state, any thread. The helper's identity is read
    // again at every use, never cached.

    // Unregisters (ignoring a failure) and registers the helper; on success
    // stores its hash and team, on failure logs it and stores nothing.
    static void registerHelper(Platform::LoginItemService& service, TextDefaults& defaults,
                               const QString& helperPath);
    static std::optional<Platform::CodeSigning::Information> helperSigning(const QString& helperPath);
    // Empty when unreadable.
    static QString helperCDHash(const QString& helperPath);
    static QString helperTeam(const QString& helperPath);
    // The stored hash is absent or not the helper's (an unreadable hash
    // equals a stored empty one).
    static bool helperChanged(const TextDefaults& defaults, const QString& helperPath);
    // The helper has no team, or the stored team is absent or another.
    static bool needsFollowUp(const TextDefaults& defaults, const QString& helperPath);

signals:
    void isEnabledChanged(bool isEnabled);
    void isRegisteredChanged(bool isRegistered);

private:
    void refreshRegistrationIfUpdated();
    Task<void> registerAgain(bool followUp);
    void scheduleFollowUp();
    void updateIsEnabled();

    bool m_isEnabled = false;
    bool m_isRegistered = false;
    Platform::LoginItemService& m_service;
    std::shared_ptr<TextDefaults> m_defaults;
    QString m_helperPath;
    std::vector<std::unique_ptr<Platform::Clock::Timer>> m_followUps;
};

} // namespace KAVRO
