#pragma once

#include "engine/binary_messenger.h"
#include "engine/encodable_value.h"
#include "engine/standard_method_codec.h"

#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// What the calling side learns of one method call.
struct MethodResponse {
    enum class Kind {
        success,        // value holds the answer
        error,          // the handler answered with an error: code, message, details
        notImplemented, // no handler on the channel, or the handler does not know the method
        timedOut,       // no answer within the time-out; a later answer is ignored
        malformed,      // the answer could not be decoded
    };
    Kind kind = Kind::success;
    EncodableValue value;
    std::string code;
    std::optional<std::string> message;
    EncodableValue details;
    // A readable description of every kind but success.
    QString text;
};

// The answering side's handle on one call. Exactly one answer counts; it may be given later, from any thread,
// while the messenger lives. A result destroyed unanswered leaves the caller to its time-out.
class MethodResult {
public:
    explicit MethodResult(BinaryMessenger::Reply reply) : _reply(std::move(reply)) {}
    MethodResult(const MethodResult &) = delete;
    MethodResult &operator=(const MethodResult &) = delete;

    void success(const EncodableValue &value = {});
    void error(const std::string &code, const std::optional<std::string> &message = {},
               const EncodableValue &details = {});
    void notImplemented();
    bool answered() const { return !_reply; }

private:
    void answer(QByteArray bytes);
    BinaryMessenger::Reply _reply;
};

// A named channel of method calls with the standard method codec, used by both sides.
class MethodChannel {
public:
    using ResponseCallback = std::function<void(MethodResponse response)>;
    using MethodCallHandler =
        std::function<void(const MethodCall &call, std::unique_ptr<MethodResult> result)>;

    MethodChannel(BinaryMessenger *messenger, std::string name)
        : _messenger(messenger), _name(std::move(name)) {}

    const std::string &name() const { return _name; }
    BinaryMessenger *messenger() const { return _messenger.data(); }

    // Calls method on the other side. onResponse runs exactly once, on a later turn of the messenger's thread
    // (without a messenger: no handler). A negative time-out waits for the answer as long as it takes.
    void invokeMethod(const std::string &method, const EncodableValue &arguments, ResponseCallback onResponse,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(-1)) const;

    // Installs the handler of this channel's calls on the messenger (an empty one removes it). A call that
    // cannot be decoded gets the empty answer. The handler stays installed when the channel object goes away.
    void setMethodCallHandler(MethodCallHandler handler) const;

private:
    QPointer<BinaryMessenger> _messenger;
    std::string _name;
};
