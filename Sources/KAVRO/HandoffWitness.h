#pragma once

// Qt's event queue is not instrumented for ThreadSanitizer, so it cannot see
// that a function posted to the main thread from another thread is handed
// over through that queue, and it takes everything handed over that way for a
// race. The witness makes the hand-over visible: a thread posts while holding
// a Posting, and the main thread passes through the same lock before Qt
// delivers any event. In builds without ThreadSanitizer it does nothing.

#if defined(__SANITIZE_THREAD__)
#include <mutex>
#endif

namespace KAVRO {

class HandoffWitness {
public:
    // Watches the application's events from now on; call on the main thread
    // before other threads post. Later calls do nothing.
    static void install();

#if defined(__SANITIZE_THREAD__)
    class Posting {
    public:
        Posting();
        ~Posting();
        Posting(const Posting&) = delete;
        Posting& operator=(const Posting&) = delete;

    private:
        std::lock_guard<std::mutex> m_lock;
    };
#else
    class Posting {
    public:
        Posting() {}
        Posting(const Posting&) = delete;
        Posting& operator=(const Posting&) = delete;
    };
#endif
};

} // namespace KAVRO
