#pragma once

#include "core/utils/worker.h"

#include <QCoroTask>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>

// Runs calls one after another on one thread of its own and completes each on the calling thread (which must
// run the application's event loop). Cheaper per call than a round trip through the global pool, for work
// that comes one small step at a time. The thread is detached: a call that never returns (a network share
// that went away) holds that thread only, never the program's exit. Once the worker is destroyed, no caller
// resumes.
class SerialWorker {
public:
    SerialWorker();
    ~SerialWorker();
    SerialWorker(const SerialWorker &) = delete;
    SerialWorker &operator=(const SerialWorker &) = delete;

    // fn gets only what it captured by value and must not touch objects of the calling thread. As with
    // runOnWorker, pass a named lambda.
    template <typename F> QCoro::Task<std::invoke_result_t<F>> run(F fn);

private:
    struct Queue;
    template <typename T> struct Call;
    template <typename T> struct Await;

    // Queues call; starts the thread on first use.
    void _post(std::function<void()> call);
    // Resumes handle on the calling thread unless the worker or the waiting frame is gone by then.
    static void _resumeLater(std::weak_ptr<void> worker, std::weak_ptr<std::coroutine_handle<>> handle);

    std::shared_ptr<Queue> _queue;
    // Owned here only: the resumptions hold weak references, so none runs after the destructor.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);
};

template <typename T> struct SerialWorker::Call { worker_detail::Outcome<T> outcome; };

template <typename T> struct SerialWorker::Await {
    SerialWorker *worker;
    std::function<void(worker_detail::Outcome<T> &)> work;
    std::shared_ptr<Call<T>> call = std::make_shared<Call<T>>();
    std::shared_ptr<std::coroutine_handle<>> handle = std::make_shared<std::coroutine_handle<>>();

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        *handle = h;
        worker->_post([call = call, work = std::move(work), alive = std::weak_ptr<void>(worker->_alive),
                       waiting = std::weak_ptr<std::coroutine_handle<>>(handle)] {
            try {
                work(call->outcome);
            } catch (...) {
                call->outcome.error = std::current_exception();
            }
            _resumeLater(alive, waiting);
        });
    }
    void await_resume() const noexcept {}
};

template <typename F> QCoro::Task<std::invoke_result_t<F>> SerialWorker::run(F fn) {
    using T = std::invoke_result_t<F>;
    Await<T> wait{this, [fn = std::move(fn)](worker_detail::Outcome<T> &outcome) mutable {
                      outcome = worker_detail::outcomeOf(fn);
                  }};
    const std::shared_ptr<Call<T>> call = wait.call;
    co_await wait;
    if constexpr (std::is_void_v<T>)
        worker_detail::resultOf(std::move(call->outcome));
    else
        co_return worker_detail::resultOf(std::move(call->outcome));
}
