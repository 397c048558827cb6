#pragma once

// The host side of the "zarnic/ptp" method channel: "available" and "deleteFiles" (see photo_deletion.h for
// the search). Each non-empty "deleteFiles" runs on its own detached worker thread; its record comes back to
// the main thread in a posted event, where the reply is sent.

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "host/photo_deletion.h"
#include "host/portable_devices.h"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <string>
#include <vector>

inline constexpr const char *deleteChannelName = "zarnic/ptp";

// One call waiting for its answer. Made on the main thread, filled by the worker, sent and freed on the main
// thread.
struct PendingDeleteReply {
    std::unique_ptr<MethodResult> result;
    QStringList deletedNames; // the device's spelling
    std::string failureWord;  // empty: none
};

struct DeleteWorkerArgs {
    std::vector<DeleteRequest> requests;
    std::unique_ptr<PendingDeleteReply> reply;
    QObject *replyWindow = nullptr;
    std::shared_ptr<portable::PortableDevices> devices;
};

// The event that carries a finished record to the reply receiver (and with it the record's ownership).
inline constexpr QEvent::Type WM_PTP_REPLY = QEvent::Type(QEvent::User + 0x51);

class PtpReplyEvent : public QEvent {
public:
    explicit PtpReplyEvent(std::unique_ptr<PendingDeleteReply> record)
        : QEvent(WM_PTP_REPLY), record(std::move(record)) {}
    std::unique_ptr<PendingDeleteReply> record;
};

// Makes the channel on the messenger and installs its handler; the channel lives until the process ends (a
// channel made by an earlier call is freed). devices is what the deletions use.
void RegisterDeleteChannel(BinaryMessenger &messenger, std::shared_ptr<portable::PortableDevices> devices);

void HandleDeleteChannelCall(const MethodCall &call, std::unique_ptr<MethodResult> result,
                             const std::shared_ptr<portable::PortableDevices> &devices);
// Bad shapes give fewer requests, never an error.
std::vector<DeleteRequest> ParseDeleteRequests(const MethodCall &call);
// The receiver of finished records on the main thread, made on first need; null when it cannot be made (then
// the deletion runs on the calling thread).
QObject *EnsureReplyWindow();
void DeleteWorkerMain(std::unique_ptr<DeleteWorkerArgs> args);
void SendDeleteReply(PendingDeleteReply &reply);

inline QString Utf8ToWide(const std::string &utf8) {
    return QString::fromStdString(utf8);
}
inline std::string WideToUtf8(const QString &text) {
    return text.toStdString();
}
