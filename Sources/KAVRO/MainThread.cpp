/*
 * Hands functions to the Qt main thread as queued invocations on the application object. Each post
 * happens under a HandoffWitness Posting. The delayed variant posts a single-shot timer start, so
 * that the timer lives on the main thread.
 */
#include "KAVRO/MainThread.h"

#include "KAVRO/HandoffWitness.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cmath>
#include <limits>

namespace KAVRO {

void postToMain(std::function<void()> work)
{
    QCoreApplication* application = QCoreApplication::instance();
    Q_ASSERT(application);
    // Only the main thread may install the witness; later calls do nothing, so doing it on every
    // post is harmless.
    if (isMainThread())
        HandoffWitness::install();
    const HandoffWitness::Posting posting;
    QMetaObject::invokeMethod(application, std::move(work), Qt::QueuedConnection);
}

void postToMainAfter(double seconds, std::function<void()> work)
{
    // Negative delays become 0, the rest round up to whole milliseconds and are capped at the int
    // maximum. For example, 0.0014 s gives 1.4 ms and then 2 ms.
    const double milliseconds = std::ceil(std::max(seconds, 0.0) * 1000.0);
    const int delay = milliseconds >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max()
                                                                        : static_cast<int>(milliseconds);
    // The timer must be started from the main thread to fire there.
    postToMain([delay, work = std::move(work)]() mutable {
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
    });
}

bool isMainThread()
{
    QCoreApplication* application = QCoreApplication::instance();
    // False while no application exists.
    return application && QThread::currentThread() == application->thread();
}

} // namespace KAVRO
