/*
 * Installs SIGTERM and SIGINT handlers that only write a byte to a non-blocking pipe; a socket
 * notifier on the read end wakes the event loop, which drains the pipe and then calls the
 * callback. The constructor claims the one process-wide write end, and the destructor puts the
 * earlier handlers back before releasing it.
 */
#include "KAVRO/App/TerminationSignals.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <stdexcept>

#include <fcntl.h>
#include <unistd.h>

namespace KAVRO {

namespace {

// The write end the handler uses, or -1 when no instance exists; the compare-exchange in the
// constructor lets only one instance claim it.
std::atomic<int> writeEndForHandler{-1};

} // namespace

TerminationSignals::TerminationSignals(std::function<void()> onSignal, QObject* parent)
    : QObject(parent), m_onSignal(std::move(onSignal))
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("No pipe for the termination signals");
    int none = -1;
    if (!writeEndForHandler.compare_exchange_strong(none, ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        throw std::logic_error("Termination signals are already handled");
    }
    m_readEnd = ends[0];
    m_writeEnd = ends[1];

    m_notifier = new QSocketNotifier(m_readEnd, QSocketNotifier::Read, this);
    QObject::connect(m_notifier, &QSocketNotifier::activated, this, [this] { drain(); });

    struct sigaction action {};
    action.sa_handler = &TerminationSignals::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &m_previousTerm);
    ::sigaction(SIGINT, &action, &m_previousInt);
}

TerminationSignals::~TerminationSignals()
{
    ::sigaction(SIGTERM, &m_previousTerm, nullptr);
    ::sigaction(SIGINT, &m_previousInt, nullptr);
    // Cleared after the old handlers are back, so the handler no longer writes to an end that is
    // about to be closed.
    writeEndForHandler.store(-1);
    delete m_notifier;
    ::close(m_readEnd);
    ::close(m_writeEnd);
}

void TerminationSignals::handle(int)
{
    const int savedErrno = errno;
    const int end = writeEndForHandler.load();
    if (end != -1) {
        const char byte = 1;
        // A full pipe already holds a wake-up; losing this one changes nothing.
        [[maybe_unused]] const ssize_t written = ::write(end, &byte, 1);
    }
    errno = savedErrno;
}

void TerminationSignals::drain()
{
    char buffer[64];
    // Reads until the pipe is empty (the read end is non-blocking), so several signals that arrive
    // together lead to one callback.
    while (::read(m_readEnd, buffer, sizeof buffer) > 0) {
    }
    if (m_onSignal)
        m_onSignal();
}

} // namespace KAVRO
