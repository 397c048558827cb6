#pragma once

#include "core/utils/signal_wait.h"

#include <QCoroTask>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

namespace worker_detail {
template <typename T> struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <> struct Outcome<void> { std::exception_ptr error; };

// fn's result, or what it threw, to be handed to another thread.
template <typename F> Outcome<std::invoke_result_t<F>> outcomeOf(F &fn) noexcept {
    Outcome<std::invoke_result_t<F>> outcome;
    try {
        if constexpr (std::is_void_v<std::invoke_result_t<F>>)
            fn();
        else
            outcome.value.emplace(fn());
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

// The result again, or the exception rethrown, on the thread that waited.
template <typename T> T resultOf(Outcome<T> &&outcome) {
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*outcome.value);
}

// Completes on the calling thread once future has its outcome, with the result or the exception rethrown. The
// watcher reports the end through an event posted to this thread (also when the work is already done), so
// waiting for its signal cannot miss it; the caller always resumes on a later turn of the event loop.
template <typename T> QCoro::Task<T> resultWhenDone(QFuture<Outcome<T>> future) {
    QFutureWatcher<Outcome<T>> watcher;
    watcher.setFuture(future);
    do {
        co_await SignalWait(&watcher, &QFutureWatcherBase::finished);
    } while (!watcher.isFinished());
    // Taken, not copied: a big result costs this thread no copy.
    if constexpr (std::is_void_v<T>)
        resultOf(future.takeResult());
    else
        co_return resultOf(future.takeResult());
}
} // namespace worker_detail

namespace worker_detail {
// Starts job on one of the program's own worker threads. Throws when no thread can be had.
void startDetached(std::function<void()> job);

template <typename F> QFuture<Outcome<std::invoke_result_t<F>>> startDetachedCall(F fn) {
    using Result = Outcome<std::invoke_result_t<F>>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    startDetached([promise, fn = std::move(fn)]() mutable {
        promise->addResult(outcomeOf(fn));
        promise->finish();
    });
    return future;
}
} // namespace worker_detail

// Calls of runOnWorker and startOnWorker under way now, on every thread: for tests and tools that wait for
// the program's background work to settle.
int workerCallsRunning();

// Threads of the program's own worker pool: far more than calls run at once, so that calls stuck on a file
// that never answers do not hold up the others.
inline constexpr int workerThreadCount = 32;

// Starts fn on one of the program's own worker threads; the future holds fn's result, or what it threw
// (QFuture::result rethrows it). These threads are detached, unlike those of Qt's global pool, which the exit
// waits for without limit: a call that touches a file which never answers (a FIFO, a share that went away)
// holds its thread and nothing else. In place of QtConcurrent::run for a caller that watches the future
// itself (a QFutureWatcher); coroutines use runOnWorker.
template <typename F> QFuture<std::invoke_result_t<F>> startOnWorker(F fn) {
    using T = std::invoke_result_t<F>;
    auto promise = std::make_shared<QPromise<T>>();
    QFuture<T> future = promise->future();
    promise->start();
    worker_detail::startDetached([promise, fn = std::move(fn)]() mutable {
        try {
            if constexpr (std::is_void_v<T>)
                fn();
            else
                promise->addResult(fn());
        } catch (...) {
            promise->setException(std::current_exception());
        }
        promise->finish();
    });
    return future;
}

// Lets go of value on one of the program's own worker threads, so that freeing a big value (a list of a
// hundred thousand items) costs the calling thread nothing; here when no thread can be had. The value must
// be safe to free on another thread (shared pointers, implicitly shared containers, plain values).
template <typename T> void releaseOnWorker(T value) {
    auto held = std::make_shared<T>(std::move(value));
    try {
        worker_detail::startDetached([held = std::move(held)]() mutable { held.reset(); });
    } catch (...) {
    }
}

// Runs fn on one of the program's own worker threads (see startOnWorker) and completes on the calling thread
// with fn's result, or rethrows there what fn threw (QtConcurrent alone would wrap foreign exceptions). fn
// gets only what it captured by value and must not touch objects of the calling thread.
// Pass a named lambda, not one written inside the co_await expression: g++ 12 destroys the captures of such a
// temporary twice.
template <typename F> QCoro::Task<std::invoke_result_t<F>> runOnWorker(F fn) {
    using T = std::invoke_result_t<F>;
    QFuture<worker_detail::Outcome<T>> future = worker_detail::startDetachedCall(std::move(fn));
    if constexpr (std::is_void_v<T>)
        co_await worker_detail::resultWhenDone(std::move(future));
    else
        co_return co_await worker_detail::resultWhenDone(std::move(future));
}
