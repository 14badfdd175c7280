#pragma once

#include "KAVRO/AppLifecycle.h"
#include "KAVRO/DeviceBackend.h"
#include "KAVRO/Task.h"
#include "Support/SpinUntil.h"

#include <QThreadPool>

namespace Support {

// Ends a test's device work before its fixture goes, so that nothing resumes
// into a model that is gone and nothing is left suspended: the termination
// hook (which holds the back end) is cleared, and the back end's queue is run
// dry. Every job queued before a forget has handed its outcome over once the
// forget has; those outcomes may queue more (a failed listing forgets the
// device), hence a second round.
inline void finishBackendWork(KAVRO::DeviceBackend& backend)
{
    KAVRO::AppLifecycle::setTeardown({});
    for (int round = 0; round < 2; ++round) {
        try {
            KAVRO::runUntilDone(backend.forget());
        } catch (...) {
        }
        QThreadPool::globalInstance()->waitForDone();
        drainEvents();
    }
}

} // namespace Support
