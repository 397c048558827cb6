#include "host/delete_channel.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThread>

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
    using QObject::QObject;

protected:
    bool event(QEvent *event) override {
        if (event->type() != WM_PTP_REPLY)
            return QObject::event(event);
        auto *reply = static_cast<PtpReplyEvent *>(event);
        if (reply->record) {
            SendDeleteReply(*reply->record);
            reply->record.reset();
        }
        return true;
    }
};

QPointer<ReplyWindow> &replyWindowCache() {
    static QPointer<ReplyWindow> window;
    return window;
}

void deleteOnThisThread(const std::vector<DeleteRequest> &requests, PendingDeleteReply &record,
                        portable::PortableDevices &devices) {
    record.deletedNames = DeleteFromDevice(devices, requests, record.failureWord);
    SendDeleteReply(record);
}

} // namespace

void RegisterDeleteChannel(BinaryMessenger &messenger, std::shared_ptr<portable::PortableDevices> devices) {
    std::unique_ptr<MethodChannel> &owner = channelOwner();
    owner = std::make_unique<MethodChannel>(&messenger, deleteChannelName);
    owner->setMethodCallHandler(
        [devices = std::move(devices)](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            HandleDeleteChannelCall(call, std::move(result), devices);
        });
}

void HandleDeleteChannelCall(const MethodCall &call, std::unique_ptr<MethodResult> result,
                             const std::shared_ptr<portable::PortableDevices> &devices) {
    if (call.method == "available") {
        result->success(EncodableValue(AppleDeviceAttached(*devices)));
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

    QObject *window = EnsureReplyWindow();
    if (!window) {
        deleteOnThisThread(requests, *record, *devices);
        return;
    }
    auto args = std::make_unique<DeleteWorkerArgs>();
    args->requests = std::move(requests);
    args->reply = std::move(record);
    args->replyWindow = window;
    args->devices = devices;
    DeleteWorkerArgs *handed = args.release();
    try {
        std::thread([handed] { DeleteWorkerMain(std::unique_ptr<DeleteWorkerArgs>(handed)); }).detach();
    } catch (const std::system_error &) {
        // No thread to be had: do the work here rather than leave the call unanswered.
        std::unique_ptr<DeleteWorkerArgs> back(handed);
        deleteOnThisThread(back->requests, *back->reply, *back->devices);
    }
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

QObject *EnsureReplyWindow() {
    QPointer<ReplyWindow> &cache = replyWindowCache();
    if (cache)
        return cache.data();
    QCoreApplication *app = QCoreApplication::instance();
    // It must live on the main thread, whose event loop sends the replies.
    if (!app || QThread::currentThread() != app->thread())
        return nullptr;
    auto *window = new ReplyWindow(app);
    window->setObjectName(QStringLiteral("ZarnicPtpReply"));
    cache = window;
    return window;
}

void DeleteWorkerMain(std::unique_ptr<DeleteWorkerArgs> args) {
    PendingDeleteReply &record = *args->reply;
    record.deletedNames = DeleteFromDevice(*args->devices, args->requests, record.failureWord);
    QCoreApplication::postEvent(args->replyWindow, new PtpReplyEvent(std::move(args->reply)));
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
