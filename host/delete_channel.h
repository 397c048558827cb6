#pragma once

// The host side of the "zarnic/ptp" method channel: "available" and "deleteFiles" (see photo_deletion.h for
// the search). The main thread never waits for a device: "available" and each non-empty "deleteFiles" run on
// a worker thread, one call after another per device layer, and their record comes back to the main thread in
// a posted event, where the reply is sent. ShutdownDeleteChannel waits for the call still running, drops the
// calls not yet started, and drops their replies.

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "host/photo_deletion.h"
#include "host/portable_devices.h"

#include <QEvent>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <mutex>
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

// An "available" call waiting for its answer, likewise.
struct PendingAvailableReply {
    std::unique_ptr<MethodResult> result;
    bool attached = false;
};

// The way from a worker to the reply window: events posted through it reach the window while it stands and
// are dropped, with the records they carry, once it is gone. Safe from any thread.
class ReplyTarget {
public:
    explicit ReplyTarget(QObject *window) : _window(window) {}
    void post(std::unique_ptr<QEvent> event);
    // Called by the window as it goes away.
    void detach();

private:
    std::mutex _lock;
    QObject *_window;
};

struct DeleteWorkerArgs {
    QString udid;
    std::vector<DeleteRequest> requests;
    std::unique_ptr<PendingDeleteReply> reply;
    std::shared_ptr<ReplyTarget> replyWindow;
    std::shared_ptr<portable::PortableDevices> devices;
};

struct AvailableWorkerArgs {
    std::unique_ptr<PendingAvailableReply> reply;
    std::shared_ptr<ReplyTarget> replyWindow;
    std::shared_ptr<portable::PortableDevices> devices;
};

// The events that carry a finished record to the reply window (and with it the record's ownership).
inline constexpr QEvent::Type WM_PTP_REPLY = QEvent::Type(QEvent::User + 0x51);
inline constexpr QEvent::Type WM_PTP_AVAILABLE_REPLY = QEvent::Type(QEvent::User + 0x52);

class PtpReplyEvent : public QEvent {
public:
    explicit PtpReplyEvent(std::unique_ptr<PendingDeleteReply> record)
        : QEvent(WM_PTP_REPLY), record(std::move(record)) {}
    std::unique_ptr<PendingDeleteReply> record;
};

class PtpAvailableEvent : public QEvent {
public:
    explicit PtpAvailableEvent(std::unique_ptr<PendingAvailableReply> record)
        : QEvent(WM_PTP_AVAILABLE_REPLY), record(std::move(record)) {}
    std::unique_ptr<PendingAvailableReply> record;
};

// Makes the channel on the messenger and installs its handler; the channel lives until the process ends (a
// channel made by an earlier call is freed). devices is what the deletions use.
void RegisterDeleteChannel(BinaryMessenger &messenger, std::shared_ptr<portable::PortableDevices> devices);
// On the main thread, before the engine goes: the channel stops answering, the reply window goes, and the
// workers still running are waited for (their replies are dropped). The channel may be registered again.
void ShutdownDeleteChannel();

void HandleDeleteChannelCall(const MethodCall &call, std::unique_ptr<MethodResult> result,
                             const std::shared_ptr<portable::PortableDevices> &devices);
// Bad shapes give fewer requests, never an error.
std::vector<DeleteRequest> ParseDeleteRequests(const MethodCall &call);
// The UDID of the phone a "deleteFiles" call is for (its "udid"); empty when the call names none.
QString ParseDeletePhone(const MethodCall &call);
// The way to the receiver of finished records on the main thread, made on first need; null when it cannot be
// made (then the work runs on the calling thread).
std::shared_ptr<ReplyTarget> EnsureReplyWindow();
void DeleteWorkerMain(std::unique_ptr<DeleteWorkerArgs> args);
void AvailableWorkerMain(std::unique_ptr<AvailableWorkerArgs> args);
void SendDeleteReply(PendingDeleteReply &reply);

inline QString Utf8ToWide(const std::string &utf8) {
    return QString::fromStdString(utf8);
}
inline std::string WideToUtf8(const QString &text) {
    return text.toStdString();
}
