#pragma once

#include "KAVRO/App/AppLifecycle.h"
#include "KAVRO/App/MainThreadPending.h"
#include "KAVRO/App/Task.h"
#include "KAVRO/Device/DeviceBackend.h"
#include "Support/SpinUntil.h"

#include <QThreadPool>

#include <gtest/gtest.h>

namespace Support {

// Ends a test's device work before its fixture goes, so that nothing resumes
// into a model that is gone and nothing is left suspended: the termination
// hook (which holds the back end) is cleared, the device is forgotten, and the
// event loop turns until all is quiet at once: no work for the main thread
// left to run, no pool thread busy, and no job of the back end queued or
// running. An outcome may queue more work (a failed listing forgets the
// device), so quiet is judged only when all of these hold together.
inline void finishBackendWork(KAVRO::DeviceBackend& backend)
{
    KAVRO::AppLifecycle::setTeardown({});
    try {
        KAVRO::runUntilDone(backend.forget());
    } catch (...) {
    }
    const bool quiet = spinUntil(
        [&] {
            // In this order: a pool thread or a job hands its outcome over before it counts as done.
            return QThreadPool::globalInstance()->activeThreadCount() == 0 && backend.isIdle()
                && KAVRO::mainThreadWorkPending() == 0;
        },
        30.0);
    if (!quiet)
        ADD_FAILURE() << "the back end's work did not come to an end";
    drainEvents();
}

} // namespace Support
