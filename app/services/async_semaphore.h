#pragma once

#include <QCoroTask>
#include <QTimer>

#include <coroutine>
#include <deque>
#include <exception>
#include <optional>
#include <type_traits>

// A counting semaphore for asynchronous tasks; a task never resumes synchronously inside acquire or release.
// Waiters are served first come, first served within two classes: work that the user waits for (thumbnails in
// view, previews, copies) goes before background work (the listings a scan runs ahead), which takes a freed
// permit when none of the other waits, or when it has been passed over twice in a row: while both wait, the
// user's work gets two permits of three, and the background work is slowed, never stopped.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(int permits) : _permits(permits) {}
    AsyncSemaphore(const AsyncSemaphore &) = delete;
    AsyncSemaphore &operator=(const AsyncSemaphore &) = delete;

    enum class Priority { waited, background };

    // While one lives, every acquire made on this thread waits as background work. Held around a call that
    // acquires before its first suspension (an afcclient run asks for its permit at once).
    class BackgroundScope {
    public:
        BackgroundScope() { ++_backgroundDepth; }
        ~BackgroundScope() { --_backgroundDepth; }
        BackgroundScope(const BackgroundScope &) = delete;
        BackgroundScope &operator=(const BackgroundScope &) = delete;
    };

    // A background waiter is passed over at most this many times in a row.
    static constexpr int kBackgroundPasses = 2;

    int permits() const { return _permits; }
    int waiting() const { return int(_waiters.size() + _background.size()); }

    // Runs task() under one permit; the permit is released also when the task fails. The permit's next
    // holder starts before the caller goes on with the result, so that the caller's own work on this thread
    // (reading a tool's output) never keeps a permit unused.
    template <typename Fn> auto run(Fn task) -> decltype(task()) {
        using T = typename decltype(task())::value_type;
        co_await acquire();
        std::exception_ptr error;
        std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> result;
        try {
            if constexpr (std::is_void_v<T>) {
                co_await task();
                result.emplace(true);
            } else {
                result.emplace(co_await task());
            }
        } catch (...) {
            error = std::current_exception();
        }
        release();
        co_await Later{};
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*result);
    }

    struct Acquire {
        AsyncSemaphore *self;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            if (self->_permits > 0) {
                --self->_permits;
                resumeLater(h);
            } else if (_backgroundDepth > 0) {
                self->_background.push_back(h);
            } else {
                self->_waiters.push_back(h);
            }
        }
        void await_resume() const noexcept {}
    };

    Acquire acquire() { return Acquire{this}; }

    void release() {
        const bool backgroundsTurn =
            !_background.empty() && (_waiters.empty() || _backgroundPassed >= kBackgroundPasses);
        std::deque<std::coroutine_handle<>> &from = backgroundsTurn ? _background : _waiters;
        if (from.empty()) {
            ++_permits;
            return;
        }
        _backgroundPassed = backgroundsTurn || _background.empty() ? 0 : _backgroundPassed + 1;
        const auto next = from.front();
        from.pop_front();
        resumeLater(next); // the permit passes straight to that waiter
    }

private:
    struct Later {
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) { resumeLater(h); }
        void await_resume() const noexcept {}
    };

    static void resumeLater(std::coroutine_handle<> h) {
        QTimer::singleShot(0, [h] { h.resume(); });
    }

    static inline thread_local int _backgroundDepth = 0;
    int _permits;
    std::deque<std::coroutine_handle<>> _waiters;
    std::deque<std::coroutine_handle<>> _background;
    // Permits handed to the user's work in a row while background work waited.
    int _backgroundPassed = 0;
};
