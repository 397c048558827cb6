#pragma once

#include "core/utils/signal_wait.h"

#include <QCoroTask>
#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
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
    if constexpr (std::is_void_v<T>)
        resultOf(watcher.result());
    else
        co_return resultOf(watcher.result());
}
} // namespace worker_detail

// Runs fn on a thread of the global pool and completes on the calling thread with fn's result, or rethrows
// there what fn threw (QtConcurrent alone would wrap foreign exceptions). fn gets only what it captured by
// value and must not touch objects of the calling thread.
// Pass a named lambda, not one written inside the co_await expression: g++ 12 destroys the captures of such a
// temporary twice.
template <typename F> QCoro::Task<std::invoke_result_t<F>> runOnWorker(F fn) {
    using T = std::invoke_result_t<F>;
    QFuture<worker_detail::Outcome<T>> future =
        QtConcurrent::run([fn = std::move(fn)]() mutable { return worker_detail::outcomeOf(fn); });
    if constexpr (std::is_void_v<T>)
        co_await worker_detail::resultWhenDone(std::move(future));
    else
        co_return co_await worker_detail::resultWhenDone(std::move(future));
}
