#pragma once

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <exception>
#include <gtest/gtest.h>
#include <memory>
#include <optional>
#include <stdexcept>

namespace qortest {

using namespace std::chrono_literals;

// Raised by runTask when the routine did not finish in time.
struct TaskTimedOut : std::runtime_error {
    TaskTimedOut() : std::runtime_error("task did not finish within its time limit") {}
};

namespace detail {

template <typename T>
struct TaskState {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;
    QEventLoop* loop = nullptr;
};

template <>
struct TaskState<void> {
    bool done = false;
    std::exception_ptr error;
    QEventLoop* loop = nullptr;
};

template <typename T>
QCoro::Task<> drive(QCoro::Task<T> task, std::shared_ptr<TaskState<T>> state) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
        } else {
            state->value.emplace(co_await std::move(task));
        }
    } catch (...) {
        state->error = std::current_exception();
    }
    state->done = true;
    if (state->loop) {
        state->loop->quit();
    }
}

} // namespace detail

// Spins the event loop until the task finishes and returns its value (or
// rethrows its error). When the limit passes first, the test fails and
// TaskTimedOut is thrown; the routine is left suspended.
template <typename T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = 30s) {
    auto state = std::make_shared<detail::TaskState<T>>();
    detail::drive<T>(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(limit);
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done) {
        ADD_FAILURE() << "task did not finish within " << limit.count() << " ms";
        throw TaskTimedOut();
    }
    if (state->error) {
        std::rethrow_exception(state->error);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*state->value);
    }
}

// Spins the event loop until pred() holds or the limit passes; returns pred().
template <typename Pred>
bool waitUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(5);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (pred()) {
            loop.quit();
        }
    });
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    if (pred()) {
        return true;
    }
    poll.start();
    deadline.start(limit);
    loop.exec();
    return pred();
}

// Lets queued events run for the given time.
void spinFor(std::chrono::milliseconds time);

} // namespace qortest
