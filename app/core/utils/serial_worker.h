#pragma once

#include "core/utils/worker.h"

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

class QTimer;

// Runs calls one after another on one thread of its own and completes each on the calling thread (which must
// run the application's event loop). Cheaper per call than a round trip through the global pool, for work
// that comes one small step at a time. The thread is detached: a call that never returns (a network share
// that went away) holds that thread only, never the program's exit. Once the worker is destroyed, no caller
// resumes.
class SerialWorker {
public:
    // When the caller is resumed after its call. Waking the calling thread costs the worker about as much as
    // copying a small file, so the results of short calls queued one behind the other may be handed back
    // together: `together` holds a result while the next queued call is short too and enough calls are left
    // for the worker to go on with meanwhile, never for longer than a couple of milliseconds, however long
    // the call after it takes.
    enum class Resume { atOnce, together };

    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    // fn gets only what it captured by value and must not touch objects of the calling thread. As with
    // runOnWorker, pass a named lambda.
    template <typename F> QCoro::Task<std::invoke_result_t<F>> run(F fn, Resume resume = Resume::atOnce);

    // Leaves the call that runs now, if any, to its thread, and runs the queued calls and those to come on a
    // new one: for a call that may not return for a long time. The left call's caller still resumes when it
    // returns, unless the worker is gone by then.
    void abandonRunning();

private:
    struct Queue;
    struct Await;

    // Queues work, whose caller waits in waiting; starts the thread on first use.
    void _post(std::function<void()> work, std::weak_ptr<std::coroutine_handle<>> waiting, Resume resume);

    // Hands back held results once they have waited their longest, while a call runs on; caller's thread.
    void _watchHeld();

    std::shared_ptr<Queue> _queue;
    std::unique_ptr<QTimer> _holdTimer;
    // Owned here only: the queue holds it weakly, so no caller resumes after the destructor.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

struct SerialWorker::Await {
    SerialWorker *worker;
    std::function<void()> work;
    std::shared_ptr<std::coroutine_handle<>> handle;
    SerialWorker::Resume resume;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        *handle = h;
        worker->_post(std::move(work), handle, resume);
    }
    void await_resume() const noexcept {}
};

template <typename F> QCoro::Task<std::invoke_result_t<F>> SerialWorker::run(F fn, Resume resume) {
    using T = std::invoke_result_t<F>;
    // Shared with the worker's thread, which fills it before this frame resumes; the frame may be gone by
    // then.
    auto outcome = std::make_shared<worker_detail::Outcome<T>>();
    Await wait{this, [outcome, fn = std::move(fn)]() mutable { *outcome = worker_detail::outcomeOf(fn); },
               std::make_shared<std::coroutine_handle<>>(), resume};
    co_await wait;
    if constexpr (std::is_void_v<T>)
        worker_detail::resultOf(std::move(*outcome));
    else
        co_return worker_detail::resultOf(std::move(*outcome));
}
