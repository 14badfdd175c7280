#pragma once

// The app's one coroutine type. A Task starts at once and runs on the main
// thread; whoever awaits it is resumed through the main event loop once it has
// finished, never inline. Errors travel unchanged to the awaiting coroutine.

#include "KAVRO/App/MainThread.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace KAVRO {

namespace detail {

template <typename T>
struct Outcome {
    std::optional<T> value;
    void set(T v) { value.emplace(std::move(v)); }
    T take() { return std::move(*value); }
};

template <>
struct Outcome<void> {
    void set() {}
    void take() {}
};

// What a task or a completion produces, shared by producer and awaiter. Read
// and written on the main thread only.
template <typename T>
struct AsyncState {
    bool done = false;
    Outcome<T> outcome;
    std::exception_ptr error;
    std::coroutine_handle<> continuation;

    void finish()
    {
        done = true;
        if (auto waiting = std::exchange(continuation, nullptr))
            postToMain([waiting] { waiting.resume(); });
    }

    T result()
    {
        if (error)
            std::rethrow_exception(error);
        return outcome.take();
    }
};

template <typename T>
class AsyncAwaiter {
public:
    explicit AsyncAwaiter(std::shared_ptr<AsyncState<T>> state) : m_state(std::move(state)) {}
    bool await_ready() const noexcept { return m_state->done; }
    void await_suspend(std::coroutine_handle<> continuation) { m_state->continuation = continuation; }
    T await_resume() { return m_state->result(); }

private:
    std::shared_ptr<AsyncState<T>> m_state;
};

template <typename T, typename Derived>
struct PromiseBase {
    std::shared_ptr<AsyncState<T>> state = std::make_shared<AsyncState<T>>();
    std::suspend_never initial_suspend() noexcept { return {}; }
    // The frame frees itself at the end; the outcome lives on in the state.
    std::suspend_never final_suspend() noexcept { return {}; }
    void unhandled_exception()
    {
        state->error = std::current_exception();
        state->finish();
    }
};

} // namespace detail

template <typename T = void>
class [[nodiscard]] Task {
public:
    struct promise_type : detail::PromiseBase<T, promise_type> {
        Task get_return_object() { return Task(this->state); }
        template <typename U>
        void return_value(U&& value)
        {
            this->state->outcome.set(std::forward<U>(value));
            this->state->finish();
        }
    };

    bool isDone() const { return m_state->done; }
    // Lets the task run on without anyone waiting for it.
    void detach() && {}

    detail::AsyncAwaiter<T> operator co_await() const { return detail::AsyncAwaiter<T>(m_state); }

    // The outcome of a finished task: its value, or its error thrown.
    T result() const { return m_state->result(); }

private:
    explicit Task(std::shared_ptr<detail::AsyncState<T>> state) : m_state(std::move(state)) {}
    std::shared_ptr<detail::AsyncState<T>> m_state;
};

template <>
struct Task<void>::promise_type : detail::PromiseBase<void, promise_type> {
    Task get_return_object() { return Task(this->state); }
    void return_void() { this->state->finish(); }
};

// A result that arrives later from outside the coroutine world: one coroutine
// awaits it, someone on the main thread resolves or fails it once. Later
// answers are ignored.
template <typename T = void>
class Completion {
public:
    Completion() : m_state(std::make_shared<detail::AsyncState<T>>()) {}

    bool isDone() const { return m_state->done; }

    template <typename... U>
    bool resolve(U&&... value)
    {
        if (m_state->done)
            return false;
        m_state->outcome.set(std::forward<U>(value)...);
        m_state->finish();
        return true;
    }

    bool fail(std::exception_ptr error)
    {
        if (m_state->done)
            return false;
        m_state->error = std::move(error);
        m_state->finish();
        return true;
    }

    detail::AsyncAwaiter<T> operator co_await() const { return detail::AsyncAwaiter<T>(m_state); }

private:
    std::shared_ptr<detail::AsyncState<T>> m_state;
};

// Suspends the awaiting coroutine for a while; it resumes through the event loop.
class Delay {
public:
    explicit Delay(double seconds) : m_seconds(seconds) {}
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> continuation)
    {
        postToMainAfter(m_seconds, [continuation] { continuation.resume(); });
    }
    void await_resume() const noexcept {}

private:
    double m_seconds;
};

// Thrown by runUntilDone when the task did not finish in time.
class TaskTimedOut : public std::runtime_error {
public:
    TaskTimedOut() : std::runtime_error("The task did not finish in time") {}
};

// Keeps the main event loop turning in short slices until the task has
// finished, then gives its outcome. For the self-test and tests.
template <typename T>
T runUntilDone(const Task<T>& task, double timeoutSeconds = 30.0)
{
    QElapsedTimer clock;
    clock.start();
    while (!task.isDone()) {
        if (clock.elapsed() > static_cast<qint64>(timeoutSeconds * 1000.0))
            throw TaskTimedOut();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    return task.result();
}

} // namespace KAVRO
