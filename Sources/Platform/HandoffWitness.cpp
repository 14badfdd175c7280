#include "Platform/HandoffWitness.h"

#if defined(__SANITIZE_THREAD__)

#include <QCoreApplication>
#include <QObject>

namespace Platform {

namespace {

std::recursive_mutex& handoffLock()
{
    static std::recursive_mutex lock;
    return lock;
}

class EventWatch final : public QObject {
protected:
    bool eventFilter(QObject*, QEvent*) override
    {
        // Whatever was posted before this event was delivered is now seen as handed over.
        HandoffWitness::receive();
        return false;
    }
};

} // namespace

void HandoffWitness::install()
{
    static const bool installed = [] {
        QCoreApplication::instance()->installEventFilter(new EventWatch);
        return true;
    }();
    (void)installed;
}

void HandoffWitness::receive()
{
    std::lock_guard lock(handoffLock());
}

HandoffWitness::Posting::Posting() : m_lock(handoffLock()) {}

HandoffWitness::Posting::~Posting() = default;

} // namespace Platform

#else

namespace Platform {

void HandoffWitness::install() {}

void HandoffWitness::receive() {}

} // namespace Platform

#endif
