#pragma once

#include <QCoroTask>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>

#include <coroutine>
#include <deque>
#include <exception>
#include <optional>
#include <type_traits>

// A counting semaphore for asynchronous tasks; a task never resumes synchronously inside acquire or release.
// Waiters are served first come, first served within two classes: work that the user waits for (thumbnails in
// view, previews, copies) and background work (the listings a scan runs ahead). Background work holds at most
// one permit while the user's work waits, holds a permit or held one a moment ago (kUserLinger): a listing
// holds its permit far longer than a download, so counting the permits handed out would not keep the user's
// work from waiting behind listings. It takes the others when nobody has asked for a while. When both wait
// and background holds none, the background waiter is passed over at most twice in a row: slowed, never
// stopped.
class AsyncSemaphore {
public:
    explicit AsyncSemaphore(int permits) : _permits(permits) {
        _lingerEnd.setSingleShot(true);
        _lingerEnd.callOnTimeout([this] { _dispatch(); });
    }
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

    // A background waiter that may take a permit is passed over at most this many times in a row.
    static constexpr int kBackgroundPasses = 2;
    // How long after the user's work last held a permit background work still counts it as present: the
    // next download of a copy or of the tiles in view asks a moment after the last one ended.
    static constexpr int kUserLingerMs = 500;

    int permits() const { return _permits; }
    int waiting() const { return int(_waiters.size() + _background.size()); }
    // Permits that background work holds now.
    int backgroundHeld() const { return _backgroundHeld; }

    // Runs task() under one permit; the permit is released also when the task fails. The permit's next
    // holder starts before the caller goes on with the result, so that the caller's own work on this thread
    // (reading a tool's output) never keeps a permit unused.
    template <typename Fn> auto run(Fn task) -> decltype(task()) {
        using T = typename decltype(task())::value_type;
        const Priority held = co_await acquire();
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
        release(held);
        co_await Later{};
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            co_return std::move(*result);
    }

    // Completes with the class the permit was taken as, which its release names.
    struct Acquire {
        AsyncSemaphore *self;
        Priority priority = Priority::waited;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            priority = _backgroundDepth > 0 ? Priority::background : Priority::waited;
            if (priority == Priority::waited) {
                self->_userSeen();
                if (self->_permits > 0) {
                    self->_take(Priority::waited);
                    resumeLater(h);
                } else {
                    self->_waiters.push_back(h);
                }
            } else if (self->_permits > 0 && self->_background.empty() && self->_backgroundMayTake()) {
                self->_take(Priority::background);
                resumeLater(h);
            } else {
                self->_background.push_back(h);
                self->_watchLinger();
            }
        }
        Priority await_resume() const noexcept { return priority; }
    };

    Acquire acquire() { return Acquire{this}; }

    // Gives back a permit taken as priority; the permit passes straight to the waiter whose turn it is.
    void release(Priority priority = Priority::waited) {
        if (priority == Priority::background) {
            --_backgroundHeld;
        } else {
            --_waitedHeld;
            _userSeen();
        }
        ++_permits;
        _dispatch();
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

    void _take(Priority priority) {
        --_permits;
        if (priority == Priority::background)
            ++_backgroundHeld;
        else
            ++_waitedHeld;
    }

    void _userSeen() { _userClock.start(); }

    // The user's work waits, holds a permit, or held one a moment ago.
    bool _userPresent() const {
        return !_waiters.empty() || _waitedHeld > 0 ||
               (_userClock.isValid() && _userClock.elapsed() < kUserLingerMs);
    }

    bool _backgroundMayTake() const { return _backgroundHeld == 0 || !_userPresent(); }

    // Free permits to the waiters whose turn it is.
    void _dispatch() {
        while (_permits > 0) {
            const bool backgroundMay = !_background.empty() && _backgroundMayTake();
            const bool backgroundsTurn =
                backgroundMay && (_waiters.empty() || _backgroundPassed >= kBackgroundPasses);
            if (!backgroundsTurn && _waiters.empty())
                break;
            std::deque<std::coroutine_handle<>> &from = backgroundsTurn ? _background : _waiters;
            _backgroundPassed = backgroundsTurn || !backgroundMay ? 0 : _backgroundPassed + 1;
            const auto next = from.front();
            from.pop_front();
            _take(backgroundsTurn ? Priority::background : Priority::waited);
            resumeLater(next);
        }
        _watchLinger();
    }

    // Background work held back only by the user's recent work gets its turn once that moment has passed.
    void _watchLinger() {
        if (_background.empty() || _permits == 0 || _backgroundMayTake() || !_waiters.empty() ||
            _waitedHeld > 0 || !_userClock.isValid())
            return;
        _lingerEnd.start(int(std::max<qint64>(1, kUserLingerMs - _userClock.elapsed())));
    }

    static inline thread_local int _backgroundDepth = 0;
    int _permits;
    std::deque<std::coroutine_handle<>> _waiters;
    std::deque<std::coroutine_handle<>> _background;
    int _backgroundHeld = 0;
    int _waitedHeld = 0;
    // Since the user's work last asked for or gave back a permit.
    QElapsedTimer _userClock;
    QTimer _lingerEnd;
    // Permits handed to the user's work in a row while background work that could take one waited.
    int _backgroundPassed = 0;
};
