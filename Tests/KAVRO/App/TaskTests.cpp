/*
 * Exercises the coroutine Task and Completion types. Values and exceptions travel unchanged
 * through nested co_await chains. Resolving a Completion only posts the waiting coroutine to the
 * event loop, and a Completion keeps its first answer only. postToMain carries work from another
 * thread to the main thread, and runUntilDone drives the loop until a task ends or throws
 * TaskTimedOut. The helper coroutines in the anonymous namespace build the chains that the tests
 * await.
 */
#include "KAVRO/App/Task.h"

#include "Ferrolan/MTPCancelled.h"
#include "Ferrolan/MTPError.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace KAVRO;

namespace {

Task<int> twice(Completion<int> input)
{
    const int value = co_await input;
    co_return 2 * value;
}

// Awaits one nested task after the other, so with a = 3 and b = 4 the result is 2*3 + 2*4 = 14.
Task<int> sumOfTwice(Completion<int> a, Completion<int> b)
{
    const int first = co_await twice(a);
    const int second = co_await twice(b);
    co_return first + second;
}

Task<void> record(Completion<> gate, std::vector<std::string>& log)
{
    log.push_back("start");
    co_await gate;
    log.push_back("resumed");
}

Task<void> failWith(std::exception_ptr error)
{
    // Suspending first means the exception is thrown only after the coroutine has been resumed,
    // not before the task reaches its caller.
    co_await Delay(0);
    std::rethrow_exception(error);
}

// Turns the caught exception into a string; an exception of any other type propagates out of this
// task.
Task<std::string> kindOfFailure(std::exception_ptr error)
{
    try {
        co_await failWith(error);
    } catch (const Ferrolan::MTPCancelled&) {
        co_return "cancelled";
    } catch (const Ferrolan::MTPError& e) {
        co_return e.errorDescription().toStdString();
    }
    co_return "none";
}

} // namespace

TEST(Task, ValuesFlowThroughNestedAwaits)
{
    Completion<int> a;
    Completion<int> b;
    Task<int> task = sumOfTwice(a, b);
    // Neither completion is resolved yet, so the task is still suspended in its first nested
    // await.
    EXPECT_FALSE(task.isDone());
    a.resolve(3);
    b.resolve(4);
    EXPECT_EQ(runUntilDone(task), 14);
}

TEST(Task, ResumptionIsPostedNeverInline)
{
    std::vector<std::string> log;
    Completion<> gate;
    Task<void> task = record(gate, log);
    EXPECT_EQ(log, std::vector<std::string>{"start"});
    gate.resolve();
    // Resolving only schedules the waiting coroutine.
    EXPECT_EQ(log, std::vector<std::string>{"start"});
    runUntilDone(task);
    EXPECT_EQ(log, (std::vector<std::string>{"start", "resumed"}));
}

TEST(Task, ErrorsArriveUnchanged)
{
    EXPECT_EQ(runUntilDone(kindOfFailure(std::make_exception_ptr(Ferrolan::MTPCancelled()))), "cancelled");
    EXPECT_EQ(runUntilDone(kindOfFailure(std::make_exception_ptr(Ferrolan::MTPError::noDevice()))),
              "No Android device found");
    EXPECT_THROW(runUntilDone(failWith(std::make_exception_ptr(std::runtime_error("x")))), std::runtime_error);
}

TEST(Task, CompletionTakesTheFirstAnswerOnly)
{
    Completion<int> completion;
    Task<int> task = twice(completion);
    // resolve and fail report whether they set the answer; after the first, both return false and
    // the task still receives 1, doubled to 2.
    EXPECT_TRUE(completion.resolve(1));
    EXPECT_FALSE(completion.resolve(5));
    EXPECT_FALSE(completion.fail(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(runUntilDone(task), 2);
}

TEST(Task, PostsFromOtherThreadsReachTheMainThread)
{
    Completion<bool> completion;
    std::thread worker([&completion] {
        // The worker only posts; the completion is resolved when the posted call runs on the main
        // thread as runUntilDone spins the loop.
        postToMain([&completion] { completion.resolve(isMainThread()); });
    });
    worker.join();
    Task<int> task = [](Completion<bool> c) -> Task<int> { co_return (co_await c) ? 1 : 0; }(completion);
    EXPECT_EQ(runUntilDone(task), 1);
}

TEST(Task, RunUntilDoneGivesUp)
{
    Completion<int> late;
    Task<int> task = twice(late);
    // late is never resolved before the limit passes, so runUntilDone throws while the task stays
    // suspended.
    EXPECT_THROW(runUntilDone(task, 0.1), TaskTimedOut);
    // Let the coroutine finish, so that its frame is freed.
    late.resolve(1);
    EXPECT_EQ(runUntilDone(task), 2);
}
