#pragma once

#include <QCoroTask>
#include <QTimer>

#include <coroutine>
#include <deque>

// A counting semaphore for asynchronous tasks; waiters are served first come, first served, and a task never
// resumes synchronously inside acquire or release.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(int permits) : _permits(permits) {}
    AsyncSemaphore(const AsyncSemaphore &) = delete;
    AsyncSemaphore &operator=(const AsyncSemaphore &) = delete;

    int permits() const { return _permits; }
    int waiting() const { return int(_waiters.size()); }

    // Runs task() under one permit; the permit is released also when the task fails.
    template <typename Fn> auto run(Fn task) -> decltype(task()) {
        co_await acquire();
        struct Release {
            AsyncSemaphore *self;
            ~Release() { self->release(); }
        } release{this};
        co_return co_await task();
    }

    struct Acquire {
        AsyncSemaphore *self;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            if (self->_permits > 0) {
                --self->_permits;
                resumeLater(h);
            } else {
                self->_waiters.push_back(h);
            }
        }
        void await_resume() const noexcept {}
    };

    Acquire acquire() { return Acquire{this}; }

    void release() {
        if (!_waiters.empty()) {
            const auto next = _waiters.front();
            _waiters.pop_front();
            resumeLater(next); // the permit passes straight to that waiter
        } else {
            ++_permits;
        }
    }

private:
    static void resumeLater(std::coroutine_handle<> h) {
        QTimer::singleShot(0, [h] { h.resume(); });
    }

    int _permits;
    std::deque<std::coroutine_handle<>> _waiters;
};
