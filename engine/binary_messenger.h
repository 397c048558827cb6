#pragma once

#include <QByteArray>
#include <QObject>

#include <functional>
#include <map>
#include <string>

// In-process messages over named channels. Handlers run on the messenger's thread (the main thread), always
// on a later turn of its event loop than the send; replies reach the sender there as well, also on a later
// turn.
class BinaryMessenger : public QObject {
public:
    // Answers a message once; later calls are ignored. An empty answer means that nobody handles the message.
    // It may be called from any thread while the messenger lives; the answer is delivered on the messenger's
    // thread. A reply that is never called leaves the sender waiting (its own time-out ends that).
    using Reply = std::function<void(QByteArray reply)>;
    using MessageHandler = std::function<void(QByteArray message, Reply reply)>;

    explicit BinaryMessenger(QObject *parent = nullptr);
    ~BinaryMessenger() override;

    // Call on the messenger's thread. onReply may be empty when no answer is wanted.
    void send(const std::string &channel, QByteArray message, Reply onReply = {});
    // An empty handler removes the channel's handler.
    void setMessageHandler(const std::string &channel, MessageHandler handler);
    bool hasHandler(const std::string &channel) const { return _handlers.count(channel) != 0; }

    // The messenger that the application's channels use when none is given; set by whoever runs the engine.
    static BinaryMessenger *defaultInstance();
    static void setDefaultInstance(BinaryMessenger *messenger);

private:
    std::map<std::string, MessageHandler> _handlers;
};
