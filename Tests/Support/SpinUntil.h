#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>

namespace Support {

// Turns the main event loop until the condition holds; false when it still
// does not after `seconds`.
template <typename Condition>
bool spinUntil(Condition condition, double seconds = 10.0)
{
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > static_cast<qint64>(seconds * 1000.0))
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// Turns the event loop until nothing is left to do right now.
inline void drainEvents()
{
    for (int round = 0; round < 20; ++round)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace Support
