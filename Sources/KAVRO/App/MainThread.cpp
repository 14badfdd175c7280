#include "KAVRO/App/MainThread.h"
#include "KAVRO/App/MainThreadPending.h"
#include "KAVRO/App/PoolThread.h"

#include "KAVRO/App/HandoffWitness.h"

#include <QCoreApplication>
#include <QRunnable>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <atomic>
#include <cmath>
#include <limits>

namespace KAVRO {

namespace {

// Its run() and destructor are compiled here, so the witness sees all it touches.
class WitnessedRunnable final : public QRunnable {
public:
    explicit WitnessedRunnable(std::function<void()> work) : m_work(std::move(work)) {}

    void run() override
    {
        HandoffWitness::receive();
        m_work();
    }

private:
    std::function<void()> m_work;
};

std::atomic<std::int64_t> pendingWork{0};

} // namespace

void postToMain(std::function<void()> work)
{
    QCoreApplication* application = QCoreApplication::instance();
    Q_ASSERT(application);
    // Counted before it is posted, and done only once it has run: whatever it
    // hands on (a job, more work) is under way by then.
    ++pendingWork;
    const HandoffWitness::Posting posting;
    QMetaObject::invokeMethod(application, HandoffWitness::received([work = std::move(work)] {
                                  work();
                                  --pendingWork;
                              }),
                              Qt::QueuedConnection);
}

std::int64_t mainThreadWorkPending()
{
    return pendingWork.load();
}

void postToMainAfter(double seconds, std::function<void()> work)
{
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
    return application && QThread::currentThread() == application->thread();
}

void runInPool(std::function<void()> work)
{
    const HandoffWitness::Posting posting;
    QThreadPool::globalInstance()->start(new WitnessedRunnable(std::move(work)));
}

} // namespace KAVRO
