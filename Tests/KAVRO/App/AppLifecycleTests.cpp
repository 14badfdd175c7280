#include "KAVRO/App/AppLifecycle.h"

#include "KAVRO/Device/MTPBackend.h"

#include "Ferrolan/MTPDevice.h"
#include "Support/FakeChannel.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

using namespace KAVRO;

namespace {

// Clears the process-wide hook around each test.
class AppLifecycleTest : public ::testing::Test {
protected:
    AppLifecycleTest() { AppLifecycle::setTeardown({}); }
    ~AppLifecycleTest() override { AppLifecycle::setTeardown({}); }
};

// A channel whose listings wait until released, so that the worker can be
// kept busy for as long as a test needs; its close is recorded.
class StuckChannel : public Support::FakeChannel {
public:
    void waitUntilStuck()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [this] { return m_stuck; });
    }
    void release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    // Outlives the channel, which goes with the device when it is closed.
    const std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);

    Ferrolan::TransactionResult perform(Ferrolan::MTPOperation operation, const std::vector<std::uint32_t>& params,
                                        std::optional<Ferrolan::DataSource> send, const Ferrolan::DataSink& receive,
                                        double timeout, const Ferrolan::ProgressCallback& progress) override
    {
        if (operation == Ferrolan::MTPOperation::getObjectHandles) {
            std::unique_lock lock(m_mutex);
            m_stuck = true;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return m_released; });
        }
        return FakeChannel::perform(operation, params, std::move(send), receive, timeout, progress);
    }
    void close() noexcept override { closed->store(true); }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_stuck = false;
    bool m_released = false;
};

} // namespace

TEST_F(AppLifecycleTest, WithoutAHookQuittingDoesNothing)
{
    AppLifecycle lifecycle;
    EXPECT_FALSE(AppLifecycle::teardown());
    lifecycle.applicationWillTerminate();
}

TEST_F(AppLifecycleTest, OnlyTheLatestHookRuns)
{
    std::vector<int> calls;
    auto first = std::make_shared<int>(1);
    std::weak_ptr<int> firstHeld = first;
    AppLifecycle::setTeardown([&calls, first] { calls.push_back(*first); });
    first.reset();
    AppLifecycle::setTeardown([&calls] { calls.push_back(2); });
    EXPECT_TRUE(firstHeld.expired()); // the replaced hook is released

    AppLifecycle lifecycle;
    lifecycle.applicationWillTerminate();
    EXPECT_EQ(calls, std::vector<int>{2});
}

TEST_F(AppLifecycleTest, TheHookRunsWhenTheApplicationIsAboutToQuit)
{
    int calls = 0;
    AppLifecycle::setTeardown([&calls] { ++calls; });
    AppLifecycle lifecycle;
    QTimer::singleShot(0, QCoreApplication::instance(), &QCoreApplication::quit);
    QCoreApplication::exec();
    EXPECT_EQ(calls, 1);
}

TEST_F(AppLifecycleTest, ConcurrencyTheHooksWaitIsBoundedAgainstABackEndThatNeverAnswers)
{
    auto backend = std::make_shared<MTPBackend>();
    auto channel = std::make_unique<StuckChannel>();
    StuckChannel& stuck = *channel;
    stuck.serve({Ferrolan::MTPStorage(0x00010001, 1, 1, "Internal", "")}, {});
    runUntilDone(backend->adopt(std::make_unique<Ferrolan::MTPDevice>(std::move(channel))));

    // The worker is kept in a listing that does not end until released.
    const Task<std::vector<Ferrolan::MTPObject>> listing = backend->list(0x00010001, Ferrolan::MTPRootHandle);
    stuck.waitUntilStuck();

    std::optional<bool> closedInTime;
    AppLifecycle::setTeardown(
        [backend, &closedInTime] { closedInTime = backend->closeForTermination(MTPBackend::terminationWait); });
    AppLifecycle lifecycle;
    lifecycle.applicationWillTerminate();
    ASSERT_TRUE(closedInTime);
    EXPECT_FALSE(*closedInTime);
    EXPECT_FALSE(stuck.closed->load());

    // Once the device answers, the close that was asked for still happens.
    const std::shared_ptr<std::atomic<bool>> closed = stuck.closed; // the channel goes when closed
    stuck.release();
    runUntilDone(listing);
    runUntilDone(backend->forget());
    EXPECT_TRUE(closed->load());
    EXPECT_FALSE(backend->isConnected());
}
