#pragma once

#include "engine/method_channel.h"

#include <chrono>
#include <coroutine>
#include <memory>

// co_await MethodCallWait(channel, "method", arguments, timeout) → MethodResponse. The coroutine always
// resumes on a later turn of the event loop; the channel answers exactly once (reply, error, no handler or
// time-out).
class MethodCallWait {
public:
    MethodCallWait(const MethodChannel &channel, std::string method, EncodableValue arguments,
                   std::chrono::milliseconds timeout)
        : _channel(channel), _method(std::move(method)), _arguments(std::move(arguments)), _timeout(timeout),
          _state(std::make_shared<State>()) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        _state->handle = handle;
        std::weak_ptr<State> weak = _state;
        _channel.invokeMethod(
            _method, _arguments,
            [weak](MethodResponse response) {
                if (auto state = weak.lock()) {
                    state->response = std::move(response);
                    state->handle.resume();
                }
            },
            _timeout);
    }
    MethodResponse await_resume() { return std::move(_state->response); }

private:
    struct State {
        std::coroutine_handle<> handle;
        MethodResponse response;
    };
    const MethodChannel &_channel;
    std::string _method;
    EncodableValue _arguments;
    std::chrono::milliseconds _timeout;
    std::shared_ptr<State> _state;
};
