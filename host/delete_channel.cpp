#include "host/delete_channel.h"

#include "host/device_thread.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <functional>
#include <list>
#include <system_error>
#include <thread>

namespace {

std::unique_ptr<MethodChannel> &channelOwner() {
    static std::unique_ptr<MethodChannel> channel;
    return channel;
}

// Stands in for a message-only window: lives on the main thread and answers the records posted to it.
class ReplyWindow : public QObject {
public:
    explicit ReplyWindow(QObject *parent) : QObject(parent), _target(std::make_shared<ReplyTarget>(this)) {}
    ~ReplyWindow() override { _target->detach(); }

    const std::shared_ptr<ReplyTarget> &target() const { return _target; }

protected:
    bool event(QEvent *event) override {
        if (event->type() == WM_PTP_REPLY) {
            auto *reply = static_cast<PtpReplyEvent *>(event);
            if (reply->record) {
                SendDeleteReply(*reply->record);
                reply->record.reset();
            }
            return true;
        }
        if (event->type() == WM_PTP_AVAILABLE_REPLY) {
            auto *reply = static_cast<PtpAvailableEvent *>(event);
            if (reply->record && reply->record->result)
                reply->record->result->success(EncodableValue(reply->record->attached));
            reply->record.reset();
            return true;
        }
        return QObject::event(event);
    }

private:
    std::shared_ptr<ReplyTarget> _target;
};

QPointer<ReplyWindow> &replyWindowCache() {
    static QPointer<ReplyWindow> window;
    return window;
}

// The channel's worker threads: one line of calls per device layer, whose calls run one after another in
// arrival order, so that "available" never looks for cameras while a deletion holds one open. A line whose
// layer is gone (its calls hold the layer while they wait or run) ends at the next call; all lines end at
// shutdown, where calls not yet started are dropped.
class CallLines {
public:
    ~CallLines() { stopAll(); }

    // False, with job not queued, when no thread can be had.
    bool post(const std::shared_ptr<portable::PortableDevices> &devices, std::function<void()> job) {
        std::lock_guard guard(_lock);
        endAbandoned();
        auto line = std::find_if(_lines.begin(), _lines.end(), [&](const Line &l) {
            return !l.devices.owner_before(devices) && !devices.owner_before(l.devices);
        });
        if (line == _lines.end()) {
            try {
                _lines.push_back(Line{devices, std::make_unique<DeviceThread>()});
            } catch (const std::system_error &) {
                return false;
            }
            line = std::prev(_lines.end());
        }
        return line->thread->post(std::move(job));
    }

    void stopAll() {
        std::list<Line> lines;
        {
            std::lock_guard guard(_lock);
            lines.swap(_lines);
        }
        for (Line &line : lines)
            line.thread->stop();
    }

private:
    struct Line {
        std::weak_ptr<portable::PortableDevices> devices;
        std::unique_ptr<DeviceThread> thread;
    };

    // No call holds the layer any more, so the line's thread is idle or about to be.
    void endAbandoned() {
        for (auto it = _lines.begin(); it != _lines.end();) {
            if (it->devices.expired()) {
                it->thread->stop();
                it = _lines.erase(it);
            } else {
                ++it;
            }
        }
    }

    std::mutex _lock;
    std::list<Line> _lines;
};

CallLines &lines() {
    static CallLines group;
    return group;
}

void deleteOnThisThread(const QString &udid, const std::vector<DeleteRequest> &requests,
                        PendingDeleteReply &record, portable::PortableDevices &devices) {
    record.deletedNames = DeleteFromDevice(devices, udid, requests, record.failureWord);
    SendDeleteReply(record);
}

// Queues main with args on the line of their device layer; when no thread can be had, gives args back to
// answer on this thread. A call dropped at shutdown frees its args unanswered.
template <typename Args>
std::unique_ptr<Args> startWorker(std::unique_ptr<Args> args, void (*main)(std::unique_ptr<Args>)) {
    const std::shared_ptr<portable::PortableDevices> devices = args->devices;
    auto held = std::make_shared<std::unique_ptr<Args>>(std::move(args));
    if (lines().post(devices, [held, main] { main(std::move(*held)); }))
        return nullptr;
    return std::move(*held);
}

void answerAvailable(std::unique_ptr<MethodResult> result,
                     const std::shared_ptr<portable::PortableDevices> &devices) {
    const std::shared_ptr<ReplyTarget> target = EnsureReplyWindow();
    if (!target) {
        result->success(EncodableValue(AppleDeviceAttached(*devices)));
        return;
    }
    auto args = std::make_unique<AvailableWorkerArgs>();
    args->reply = std::make_unique<PendingAvailableReply>();
    args->reply->result = std::move(result);
    args->replyWindow = target;
    args->devices = devices;
    if (std::unique_ptr<AvailableWorkerArgs> back = startWorker(std::move(args), &AvailableWorkerMain))
        back->reply->result->success(EncodableValue(AppleDeviceAttached(*back->devices)));
}

} // namespace

void ReplyTarget::post(std::unique_ptr<QEvent> event) {
    std::lock_guard guard(_lock);
    if (_window)
        QCoreApplication::postEvent(_window, event.release());
}

void ReplyTarget::detach() {
    std::lock_guard guard(_lock);
    _window = nullptr;
}

void RegisterDeleteChannel(BinaryMessenger &messenger, std::shared_ptr<portable::PortableDevices> devices) {
    std::unique_ptr<MethodChannel> &owner = channelOwner();
    owner = std::make_unique<MethodChannel>(&messenger, deleteChannelName);
    owner->setMethodCallHandler(
        [devices = std::move(devices)](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            HandleDeleteChannelCall(call, std::move(result), devices);
        });
}

void ShutdownDeleteChannel() {
    if (std::unique_ptr<MethodChannel> &owner = channelOwner()) {
        owner->setMethodCallHandler({});
        owner.reset();
    }
    // The window goes first, so that nothing a worker still posts reaches it.
    delete replyWindowCache().data();
    lines().stopAll();
}

void HandleDeleteChannelCall(const MethodCall &call, std::unique_ptr<MethodResult> result,
                             const std::shared_ptr<portable::PortableDevices> &devices) {
    if (call.method == "available") {
        answerAvailable(std::move(result), devices);
        return;
    }
    if (call.method != "deleteFiles") {
        result->notImplemented();
        return;
    }

    std::vector<DeleteRequest> requests = ParseDeleteRequests(call);
    if (requests.empty()) {
        result->success(EncodableValue(EncodableList()));
        return;
    }
    auto record = std::make_unique<PendingDeleteReply>();
    record->result = std::move(result);

    const QString udid = ParseDeletePhone(call);
    const std::shared_ptr<ReplyTarget> target = EnsureReplyWindow();
    if (!target) {
        deleteOnThisThread(udid, requests, *record, *devices);
        return;
    }
    auto args = std::make_unique<DeleteWorkerArgs>();
    args->udid = udid;
    args->requests = std::move(requests);
    args->reply = std::move(record);
    args->replyWindow = target;
    args->devices = devices;
    // No thread to be had: do the work here rather than leave the call unanswered.
    if (std::unique_ptr<DeleteWorkerArgs> back = startWorker(std::move(args), &DeleteWorkerMain))
        deleteOnThisThread(back->udid, back->requests, *back->reply, *back->devices);
}

std::vector<DeleteRequest> ParseDeleteRequests(const MethodCall &call) {
    std::vector<DeleteRequest> requests;
    const auto *arguments = call.arguments.getIf<EncodableMap>();
    if (!arguments)
        return requests;
    const EncodableValue *files = arguments->find(EncodableValue("files"));
    const auto *list = files ? files->getIf<EncodableList>() : nullptr;
    if (!list)
        return requests;
    for (const EncodableValue &element : *list) {
        const auto *file = element.getIf<EncodableMap>();
        if (!file)
            continue;
        DeleteRequest request;
        if (const EncodableValue *name = file->find(EncodableValue("name")))
            if (const auto *text = name->getIf<std::string>())
                request.name = UpperWide(Utf8ToWide(*text));
        if (const EncodableValue *month = file->find(EncodableValue("month")))
            if (const auto *text = month->getIf<std::string>())
                request.month = Utf8ToWide(*text);
        if (!request.name.isEmpty())
            requests.push_back(std::move(request));
    }
    return requests;
}

QString ParseDeletePhone(const MethodCall &call) {
    const auto *arguments = call.arguments.getIf<EncodableMap>();
    const EncodableValue *udid = arguments ? arguments->find(EncodableValue("udid")) : nullptr;
    const auto *text = udid ? udid->getIf<std::string>() : nullptr;
    return text ? Utf8ToWide(*text) : QString();
}

std::shared_ptr<ReplyTarget> EnsureReplyWindow() {
    QPointer<ReplyWindow> &cache = replyWindowCache();
    if (cache)
        return cache->target();
    QCoreApplication *app = QCoreApplication::instance();
    // It must live on the main thread, whose event loop sends the replies.
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    auto *window = new ReplyWindow(app);
    window->setObjectName(QStringLiteral("ZarnicPtpReply"));
    cache = window;
    return window->target();
}

void DeleteWorkerMain(std::unique_ptr<DeleteWorkerArgs> args) {
    PendingDeleteReply &record = *args->reply;
    record.deletedNames = DeleteFromDevice(*args->devices, args->udid, args->requests, record.failureWord);
    args->replyWindow->post(std::make_unique<PtpReplyEvent>(std::move(args->reply)));
}

void AvailableWorkerMain(std::unique_ptr<AvailableWorkerArgs> args) {
    args->reply->attached = AppleDeviceAttached(*args->devices);
    args->replyWindow->post(std::make_unique<PtpAvailableEvent>(std::move(args->reply)));
}

void SendDeleteReply(PendingDeleteReply &reply) {
    if (!reply.result)
        return;
    if (reply.deletedNames.isEmpty() && !reply.failureWord.empty()) {
        reply.result->error("ptp_failed", reply.failureWord);
        return;
    }
    EncodableList names;
    for (const QString &name : reply.deletedNames)
        names.emplace_back(WideToUtf8(name));
    reply.result->success(EncodableValue(std::move(names)));
}
