#pragma once

// Qt's event queue and thread pool are not instrumented for ThreadSanitizer,
// so it cannot see that work posted to another thread through them is handed
// over, and it takes everything handed over that way for a race. The witness
// makes the hand-over visible: the handing thread holds a Posting while it
// posts, and the receiving thread passes through the same lock before it
// touches what it was given — by receive() at the start of the work, or, on
// the main thread once install() has run, before Qt delivers any event. In
// builds without ThreadSanitizer it does nothing.

#include <utility>

#if defined(__SANITIZE_THREAD__)
#include <mutex>
#endif

namespace Platform {

class HandoffWitness {
public:
    // Watches the application's events from now on; call on the main thread.
    // Later calls do nothing.
    static void install();

    // The receiving side: call first in work handed over from another thread.
    static void receive();

    // `work` wrapped so that it witnesses its own arrival before it touches
    // anything it holds: when it runs, and when it is destroyed, which a
    // queue that ends undelivered does on its own thread. Kept a plain
    // function object: a type-erased wrapper would read its own fields
    // before the witness.
    template <typename F>
    class Received {
    public:
        explicit Received(F work) : m_work(std::move(work)) {}
        Received(Received&&) = default;
        Received& operator=(Received&&) = default;
        // Before the members go.
        ~Received() { receive(); }

        void operator()()
        {
            receive();
            m_work();
        }

    private:
        F m_work;
    };

    template <typename F>
    static Received<F> received(F work)
    {
        return Received<F>(std::move(work));
    }

#if defined(__SANITIZE_THREAD__)
    class Posting {
    public:
        Posting();
        ~Posting();
        Posting(const Posting&) = delete;
        Posting& operator=(const Posting&) = delete;

    private:
        // Recursive: what the posting thread destroys while it posts passes
        // through the witness too.
        std::lock_guard<std::recursive_mutex> m_lock;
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

} // namespace Platform
