#pragma once

#include <QObject>

#include <csignal>
#include <functional>

class QSocketNotifier;

namespace KAVRO {

// Turns SIGTERM and SIGINT into a call on the main thread, so that a session
// being logged out or a Ctrl+C in the terminal ends the app the way its Quit
// command does, termination hook included. The handler only writes a byte to
// a pipe, the one thing it can do safely; the event loop reads it.
//
// One at a time per process; the handlers that were there before come back
// when it goes.
class TerminationSignals : public QObject {
public:
    explicit TerminationSignals(std::function<void()> onSignal, QObject* parent = nullptr);
    ~TerminationSignals() override;

    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    static void handle(int signal);
    void drain();

    std::function<void()> m_onSignal;
    int m_readEnd = -1;
    int m_writeEnd = -1;
    QSocketNotifier* m_notifier = nullptr;
    struct sigaction m_previousTerm {};
    struct sigaction m_previousInt {};
};

} // namespace KAVRO
