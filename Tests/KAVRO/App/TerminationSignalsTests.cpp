/*
 * Checks that a raised SIGTERM or SIGINT calls nothing inside the signal handler, but becomes
 * exactly one call of the given function on the event loop. It also checks that the handlers in
 * place before construction come back on destruction, and that only one TerminationSignals may
 * exist at a time.
 */
#include "KAVRO/App/TerminationSignals.h"

#include "Support/SpinUntil.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace KAVRO;

namespace {

void ignoreSignal(int) {}

TEST(TerminationSignals, EachSignalEndsUpAsOneCallOnTheEventLoopAndTheOldHandlersComeBack)
{
    for (const int signal : {SIGTERM, SIGINT}) {
        struct sigaction before {};
        before.sa_handler = &ignoreSignal;
        sigemptyset(&before.sa_mask);
        struct sigaction original {};
        // A recognisable handler is installed first so destruction can be seen restoring it;
        // original keeps the process's own handler for the reset at the end.
        ASSERT_EQ(::sigaction(signal, &before, &original), 0);
        {
            int calls = 0;
            TerminationSignals handler([&] { ++calls; });
            ASSERT_EQ(std::raise(signal), 0);
            EXPECT_EQ(calls, 0) << "the handler itself calls nothing";
            ASSERT_TRUE(Support::spinUntil([&] { return calls > 0; })) << signal;
            Support::drainEvents();
            EXPECT_EQ(calls, 1) << signal;
        }
        struct sigaction after {};
        ASSERT_EQ(::sigaction(signal, nullptr, &after), 0);
        EXPECT_EQ(after.sa_handler, &ignoreSignal) << signal;
        ::sigaction(signal, &original, nullptr);
    }
}

TEST(TerminationSignals, ASecondOneAtTheSameTimeIsRefused)
{
    TerminationSignals first([] {});
    // first is still alive here, so a second construction throws std::logic_error.
    EXPECT_THROW(TerminationSignals([] {}), std::logic_error);
}

} // namespace
