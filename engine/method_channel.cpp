/*
 * Builds method calls on top of BinaryMessenger. On the answering side, a wrapper decodes each
 * message into a MethodCall and gives the handler a MethodResult, which sends one success or error
 * envelope, or an empty reply for not implemented. On the calling side, invokeMethod encodes and
 * sends the call, and responseFrom turns its reply into a MethodResponse. A shared PendingCall
 * lets the reply and an optional timer race, and only the first of them reaches the caller.
 */
#include "engine/method_channel.h"

#include <QCoreApplication>
#include <QTimer>

// ---- answering side
// ----------------------------------------------------------------------------------------

void MethodResult::answer(QByteArray bytes) {
    if (!_reply)
        return;
    // The reply is moved out and cleared before it runs, so a second success, error or
    // notImplemented on the same result does nothing.
    const BinaryMessenger::Reply reply = std::move(_reply);
    _reply = nullptr;
    reply(std::move(bytes));
}

void MethodResult::success(const EncodableValue &value) {
    answer(StandardMethodCodec::encodeSuccessEnvelope(value));
}

void MethodResult::error(const std::string &code, const std::optional<std::string> &message,
                         const EncodableValue &details) {
    answer(StandardMethodCodec::encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() {
    // An empty answer is what the messenger sends for a channel without a handler, so the caller
    // sees notImplemented in both cases.
    answer(QByteArray());
}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) const {
    BinaryMessenger *messenger = _messenger.data();
    if (!messenger)
        return;
    if (!handler) {
        messenger->setMessageHandler(_name, {});
        return;
    }
    messenger->setMessageHandler(
        _name, [handler = std::move(handler)](QByteArray message, BinaryMessenger::Reply reply) {
            const std::optional<MethodCall> call = StandardMethodCodec::decodeMethodCall(message);
            if (!call) {
                // A message that does not decode as a call gets the same empty answer as a channel
                // without a handler.
                reply(QByteArray());
                return;
            }
            handler(*call, std::make_unique<MethodResult>(std::move(reply)));
        });
}

// ---- calling side
// ------------------------------------------------------------------------------------------

namespace {

QString describe(const std::string &channel, const std::string &method) {
    return QStringLiteral("\"%1\" on %2")
        .arg(QString::fromStdString(method), QString::fromStdString(channel));
}

MethodResponse responseFrom(const QByteArray &reply, const std::string &channel, const std::string &method) {
    MethodResponse response;
    // An empty reply covers both a missing handler and a handler that called notImplemented.
    if (reply.isEmpty()) {
        response.kind = MethodResponse::Kind::notImplemented;
        response.text = QStringLiteral("No handler for ") + describe(channel, method);
        return response;
    }
    std::optional<MethodEnvelope> envelope = StandardMethodCodec::decodeEnvelope(reply);
    if (!envelope) {
        response.kind = MethodResponse::Kind::malformed;
        response.text = QStringLiteral("Malformed reply to ") + describe(channel, method);
        return response;
    }
    // A success fills in only the value.
    if (envelope->success) {
        response.value = std::move(envelope->value);
        return response;
    }
    response.kind = MethodResponse::Kind::error;
    response.code = std::move(envelope->code);
    response.message = std::move(envelope->message);
    response.details = std::move(envelope->details);
    // For example, method "open" on channel "files" with code "denied" and no message gives: Error
    // reply to "open" on files: denied.
    response.text = QStringLiteral("Error reply to %1: %2")
                        .arg(describe(channel, method), QString::fromStdString(response.code));
    if (response.message)
        response.text += QStringLiteral(": ") + QString::fromStdString(*response.message);
    return response;
}

// One call in flight: answered by the reply or by the time-out, whichever comes first.
struct PendingCall {
    MethodChannel::ResponseCallback callback;
    QTimer *timer = nullptr;
    bool done = false;

    void finish(MethodResponse response) {
        // Whichever of the reply and the time-out comes second finds done set and is dropped.
        if (done)
            return;
        done = true;
        if (timer) {
            timer->stop();
            timer->deleteLater(); // it may be the one emitting right now
            timer = nullptr;
        }
        const MethodChannel::ResponseCallback cb = std::move(callback);
        callback = nullptr;
        if (cb)
            cb(std::move(response));
    }
};

} // namespace

void MethodChannel::invokeMethod(const std::string &method, const EncodableValue &arguments,
                                 ResponseCallback onResponse, std::chrono::milliseconds timeout) const {
    BinaryMessenger *messenger = _messenger.data();
    if (!messenger) {
        // With the messenger gone, the caller still gets notImplemented, queued on the application
        // object so that it never runs inside invokeMethod.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [onResponse = std::move(onResponse),
             text = QStringLiteral("No handler for ") + describe(_name, method)] {
                if (onResponse)
                    onResponse(MethodResponse{.kind = MethodResponse::Kind::notImplemented, .text = text});
            },
            Qt::QueuedConnection);
        return;
    }
    auto pending = std::make_shared<PendingCall>();
    pending->callback = std::move(onResponse);
    // A negative timeout sets no timer, so the call waits for its reply however long that takes.
    if (timeout.count() >= 0) {
        // The timer, a child of the messenger, keeps the call alive until it is answered one way or the
        // other.
        pending->timer = new QTimer(messenger);
        pending->timer->setSingleShot(true);
        pending->timer->setInterval(timeout);
        QString text = QStringLiteral("Timed out after %1 ms waiting for the reply to %2")
                           .arg(timeout.count())
                           .arg(describe(_name, method));
        // The timer itself is the connection's context, so the connection goes away when finish
        // deletes the timer.
        QObject::connect(pending->timer, &QTimer::timeout, pending->timer, [pending, text] {
            pending->finish(MethodResponse{.kind = MethodResponse::Kind::timedOut, .text = text});
        });
        pending->timer->start();
    }
    // The reply holds the pending call too, which keeps it alive until the messenger answers or
    // drops that reply.
    messenger->send(_name, StandardMethodCodec::encodeMethodCall(MethodCall{method, arguments}),
                    [pending, channel = _name, method](QByteArray reply) {
                        pending->finish(responseFrom(reply, channel, method));
                    });
}
