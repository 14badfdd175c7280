#include "KAVRO/App/AppLifecycle.h"

#include <QCoreApplication>

#include <mutex>

namespace KAVRO {

namespace {

struct HookSlot {
    std::mutex mutex;
    AppLifecycle::Hook hook;
};

HookSlot& slot()
{
    static HookSlot instance;
    return instance;
}

} // namespace

AppLifecycle::AppLifecycle(QObject* parent) : QObject(parent)
{
    if (QCoreApplication* application = QCoreApplication::instance())
        QObject::connect(application, &QCoreApplication::aboutToQuit, this, [this] { applicationWillTerminate(); });
}

void AppLifecycle::setTeardown(Hook hook)
{
    Hook replaced;
    {
        std::lock_guard lock(slot().mutex);
        replaced = std::exchange(slot().hook, std::move(hook));
    }
    // Released outside the lock: what it holds may take time to let go.
}

AppLifecycle::Hook AppLifecycle::teardown()
{
    std::lock_guard lock(slot().mutex);
    return slot().hook;
}

void AppLifecycle::applicationWillTerminate()
{
    // A copy, so that a hook replacing itself while it runs stays alive.
    const Hook hook = teardown();
    if (hook)
        hook();
}

} // namespace KAVRO
