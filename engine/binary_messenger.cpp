/*
 * Delivers each message to its channel's handler on a later event-loop turn, and wraps the
 * sender's callback so that it fires at most once, also on a later turn. send builds a shared
 * reply state and captures it in the reply it hands to the handler. It then queues the handler
 * lookup, which reads the channel map that setMessageHandler edits. A process-wide pointer records
 * the default messenger and becomes null once that messenger is destroyed.
 */
#include "engine/binary_messenger.h"

#include <QPointer>

#include <atomic>
#include <memory>

namespace {
QPointer<BinaryMessenger> &defaultMessenger() {
    static QPointer<BinaryMessenger> messenger;
    return messenger;
}

// Shared by the reply and the queued delivery. The QPointer turns null when the messenger is
// destroyed, so a reply that comes later reaches nobody.
struct ReplyState {
    QPointer<BinaryMessenger> messenger;
    BinaryMessenger::Reply onReply;
    std::atomic<bool> answered{false};
};
} // namespace

BinaryMessenger::BinaryMessenger(QObject *parent) : QObject(parent) {}

BinaryMessenger::~BinaryMessenger() = default;

void BinaryMessenger::send(const std::string &channel, QByteArray message, Reply onReply) {
    auto state = std::make_shared<ReplyState>();
    state->messenger = this;
    state->onReply = std::move(onReply);
    Reply reply = [state](QByteArray answer) {
        // exchange lets the first call win even when two threads answer at once; a later call, or
        // any call when the sender gave no callback, returns without queueing anything.
        if (state->answered.exchange(true) || !state->onReply)
            return;
        BinaryMessenger *messenger = state->messenger.data();
        if (!messenger)
            return;
        QMetaObject::invokeMethod(
            messenger, [state, answer = std::move(answer)] { state->onReply(answer); }, Qt::QueuedConnection);
    };
    QMetaObject::invokeMethod(
        this,
        [this, channel, message = std::move(message), reply = std::move(reply)] {
            const auto it = _handlers.find(channel);
            if (it == _handlers.end()) {
                // An unknown channel is answered with an empty array, the answer that means nobody
                // handles the message.
                reply(QByteArray());
                return;
            }
            // A copy: the handler may replace itself while it runs.
            const MessageHandler handler = it->second;
            handler(message, reply);
        },
        Qt::QueuedConnection);
}

void BinaryMessenger::setMessageHandler(const std::string &channel, MessageHandler handler) {
    if (handler)
        _handlers[channel] = std::move(handler);
    else
        _handlers.erase(channel);
}

BinaryMessenger *BinaryMessenger::defaultInstance() {
    return defaultMessenger().data();
}

void BinaryMessenger::setDefaultInstance(BinaryMessenger *messenger) {
    defaultMessenger() = messenger;
}
