#pragma once

#include "core/utils/errors.h"
#include "core/utils/worker.h"

#include <QDeadlineTimer>
#include <QFuture>
#include <QFutureWatcher>
#include <QPromise>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

// Threads of its own for calls that may block for good, such as file calls through a dead mount: at most
// `limit` run at once and further calls wait in arrival order. The threads are detached and keep the queue
// alive themselves, so a call that never returns holds one of these threads and nothing else, and the owner
// may go away while calls still run. A thread ends after `idle` without work.
class BoundedPool {
public:
    explicit BoundedPool(int limit, std::chrono::milliseconds idle = std::chrono::seconds(10));
    BoundedPool(const BoundedPool &) = delete;
    BoundedPool &operator=(const BoundedPool &) = delete;

    // False, with job not queued, when the pool has no thread and cannot make one.
    bool start(std::function<void()> job);
    int limit() const;
    // Threads that exist now, busy or idle.
    int threads() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// Threads for looks at folders that may not answer, kept apart by folder: looks at one folder take turns on
// that folder's own pool of `perPlace` threads and never wait for looks at another one. A folder that never
// answers thus holds its own threads, however often it is looked at, and nothing else.
class PlacePools {
public:
    explicit PlacePools(int perPlace = 1, std::chrono::milliseconds idle = std::chrono::seconds(10));
    PlacePools(const PlacePools &) = delete;
    PlacePools &operator=(const PlacePools &) = delete;

    // The pool of place; the same one for as long as calls on it run or wait.
    std::shared_ptr<BoundedPool> of(const QString &place);
    // Threads of every place, busy or idle.
    int threads() const;

private:
    const int _perPlace;
    const std::chrono::milliseconds _idle;
    mutable std::mutex _lock;
    std::map<QString, std::shared_ptr<BoundedPool>> _pools;
};

// The process's threads for calls on media outside the program's own folders (a backup folder, a copy
// destination) that may not answer: a drive that went to sleep for good, a share that went away. The global
// pool would hold the exit, which waits for its tasks without limit; these threads never do. A call that
// never returns keeps its thread, and the calls after it take other threads: the limit is far above the calls
// that run at once, so that stuck calls do not hold up the others.
BoundedPool &outsideMediaPool();

// Starts fn on one of pool's threads; the future holds fn's result or what it threw. Throws when no thread
// can be had.
template <typename F>
QFuture<worker_detail::Outcome<std::invoke_result_t<F>>> startOnPool(BoundedPool &pool, F fn) {
    using Outcome = worker_detail::Outcome<std::invoke_result_t<F>>;
    auto promise = std::make_shared<QPromise<Outcome>>();
    QFuture<Outcome> future = promise->future();
    promise->start();
    const bool started = pool.start([promise, fn = std::move(fn)]() mutable {
        promise->addResult(worker_detail::outcomeOf(fn));
        promise->finish();
    });
    if (!started)
        throw MessageException(QStringLiteral("Could not start a worker thread"));
    return future;
}

// Runs fn on one of pool's threads and completes on the calling thread with its result, or rethrows there
// what fn threw; the same contract as runOnWorker.
template <typename F> QCoro::Task<std::invoke_result_t<F>> runOnPool(BoundedPool &pool, F fn) {
    using T = std::invoke_result_t<F>;
    auto future = startOnPool(pool, std::move(fn));
    if constexpr (std::is_void_v<T>)
        co_await worker_detail::resultWhenDone(std::move(future));
    else
        co_return co_await worker_detail::resultWhenDone(std::move(future));
}

// Runs fn on one of pool's threads and completes on the calling thread with its result, or with nothing when
// fn has not finished within timeout; fn then runs on, holding its thread, and its result is dropped. What fn
// threw in time is rethrown here.
template <typename F>
QCoro::Task<std::optional<std::invoke_result_t<F>>> runOnPoolWithin(BoundedPool &pool,
                                                                    std::chrono::milliseconds timeout, F fn) {
    using T = std::invoke_result_t<F>;
    static_assert(!std::is_void_v<T>, "a call without a result has nothing to hand back in time");
    using Outcome = worker_detail::Outcome<T>;
    QFuture<Outcome> future = startOnPool(pool, std::move(fn));
    QFutureWatcher<Outcome> watcher;
    watcher.setFuture(future);
    const QDeadlineTimer deadline(timeout);
    while (!watcher.isFinished()) {
        const qint64 left = deadline.remainingTime();
        if (left <= 0)
            co_return std::nullopt;
        co_await SignalWait(&watcher, &QFutureWatcherBase::finished, std::chrono::milliseconds(left));
    }
    co_return std::optional<T>(worker_detail::resultOf(watcher.result()));
}
