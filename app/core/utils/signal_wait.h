#pragma once

#include <QCoreApplication>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>

// An awaitable for the next emission of a signal, with an optional time-out. co_await yields true when the
// signal came and false on time-out or when the sender was destroyed. The coroutine always resumes on a later
// turn of the event loop, never inside the emission, and a signal emitted again before that is ignored.
// (QCoro's own signal awaiter is not safe against a signal emitted twice in a row.)
class SignalWait {
public:
    template <typename T, typename Signal>
    SignalWait(T *sender, Signal signal, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1))
        : _state(std::make_shared<State>()) {
        State *state = _state.get();
        state->signal = QObject::connect(sender, signal, &state->context, [state] { state->fire(true); });
        state->destroyed =
            QObject::connect(sender, &QObject::destroyed, &state->context, [state] { state->fire(false); });
        if (timeout.count() >= 0) {
            state->timer.setSingleShot(true);
            state->timer.setInterval(timeout);
            QObject::connect(&state->timer, &QTimer::timeout, &state->context, [state] { state->fire(false); });
            state->timer.start();
        }
    }

    SignalWait(SignalWait &&) noexcept = default;
    SignalWait(const SignalWait &) = delete;
    SignalWait &operator=(const SignalWait &) = delete;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) {
        _state->handle = h;
        _state->weak = _state;
        if (_state->fired)
            _state->scheduleResume();
    }
    bool await_resume() const noexcept { return _state->emitted; }

private:
    struct State {
        QObject context;
        QTimer timer;
        QMetaObject::Connection signal;
        QMetaObject::Connection destroyed;
        std::coroutine_handle<> handle;
        std::weak_ptr<State> weak;
        bool fired = false;
        bool emitted = false;

        void fire(bool viaSignal) {
            if (fired)
                return;
            fired = true;
            emitted = viaSignal;
            QObject::disconnect(signal);
            QObject::disconnect(destroyed);
            timer.stop();
            if (handle)
                scheduleResume();
        }
        void scheduleResume() {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [weak = weak] {
                    if (auto s = weak.lock())
                        s->handle.resume();
                },
                Qt::QueuedConnection);
        }
    };
    std::shared_ptr<State> _state;
};

// Resumes on a later turn of the event loop, after what is queued already: work cut into slices lets the
// window answer between them.
inline QCoro::Task<> nextTurn() {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(0);
    co_await SignalWait(&timer, &QTimer::timeout);
}
