/*
 * Asks a method channel whether files can be deleted over it, and sends a device's files for
 * deletion, returning the names deleted or a message. A yes from available() is cached, and a
 * not-implemented answer marks the service unsupported for good. Deletions go through _queue: each
 * waits for a permit, which it holds until its _delete ends. captureMonth() turns a media item's
 * time into local year-month text.
 */
#include "services/ptp_delete_service.h"

#include "services/method_call_wait.h"

namespace {
// Kept out of the coroutine: g++ 12 cannot build initializer lists inside one.
EncodableValue fileEntry(const PtpTarget &target) {
    return EncodableMap{{"name", target.name}, {"month", target.month}};
}
} // namespace

PtpDeleteService::PtpDeleteService(BinaryMessenger *messenger)
    : _channel(messenger ? messenger : BinaryMessenger::defaultInstance(), channelName) {}

// A failed, timed-out or malformed answer returns false without caching anything, so the next call
// asks again.
QCoro::Task<bool> PtpDeleteService::available() {
    if (_unsupported)
        co_return false;
    if (_available)
        co_return true;
    const MethodResponse response = co_await MethodCallWait(_channel, "available", {}, timeouts.available);
    switch (response.kind) {
    case MethodResponse::Kind::success: {
        const bool *yes = response.value.getIf<bool>();
        const bool answer = yes && *yes;
        if (answer)
            _available = true;
        co_return answer;
    }
    case MethodResponse::Kind::notImplemented:
        _unsupported = true;
        co_return false;
    default:
        co_return false;
    }
}

QCoro::Task<PtpDeleteResult> PtpDeleteService::deleteTargets(QString udid, QList<PtpTarget> targets) {
    // Not through _queue.run with a capturing lambda: g++ 12 frees such a closure's captures twice.
    co_await _queue.acquire();
    // Release gives the permit back on every exit from the coroutine, including an exception from
    // _delete.
    struct Release {
        AsyncSemaphore &queue;
        ~Release() { queue.release(); }
    } release{_queue};
    co_return co_await _delete(std::move(udid), std::move(targets));
}

QCoro::Task<PtpDeleteResult> PtpDeleteService::_delete(QString udid, QList<PtpTarget> targets) {
    // Names are compared after upper-casing, so "IMG_1.JPG" and "img_1.jpg" send one entry, with
    // the first one's month; empty names are skipped.
    QSet<QString> seen;
    EncodableList entries;
    for (const PtpTarget &target : targets) {
        if (target.name.isEmpty())
            continue;
        const QString upper = target.name.toUpper();
        if (seen.contains(upper))
            continue;
        seen.insert(upper);
        entries.emplace_back(fileEntry(target));
    }
    // With nothing to send, the channel is not called and the result is empty.
    if (entries.empty())
        co_return PtpDeleteResult{};

    EncodableMap arguments;
    arguments.set("udid", udid);
    arguments.set("files", std::move(entries));
    const MethodResponse response =
        co_await MethodCallWait(_channel, "deleteFiles", std::move(arguments), timeouts.deleteFiles);
    PtpDeleteResult result;
    switch (response.kind) {
    case MethodResponse::Kind::success:
        // deleted holds upper-cased names, so a lookup must upper-case the target name too;
        // entries that are not text are skipped.
        if (const auto *names = response.value.getIf<EncodableList>())
            for (const EncodableValue &name : *names)
                if (const std::optional<QString> text = name.toQString())
                    result.deleted.insert(text->toUpper());
        break;
    case MethodResponse::Kind::error:
        // Uses the error's message when there is one, else its code.
        result.message = QString::fromStdString(response.message ? *response.message : response.code);
        break;
    case MethodResponse::Kind::notImplemented:
        result.message = QStringLiteral("unsupported");
        break;
    case MethodResponse::Kind::timedOut:
    case MethodResponse::Kind::malformed:
        result.message = response.text;
        break;
    }
    co_return result;
}

QCoro::Task<PtpCatalogStatus> PtpDeleteService::catalogStatus() {
    co_return PtpCatalogStatus{};
}

QString PtpDeleteService::captureMonth(const MediaItem &item) {
    // Falls back to modified() when created is empty; with neither, the result is an empty string.
    const std::optional<QDateTime> &when = item.created ? item.created : item.modified();
    if (!when)
        return {};
    // Capture times read from the library are UTC; the month is the local one.
    const QDate date = when->toLocalTime().date();
    // Pads year and month, so year 987 and month 3 give "098703".
    return QString::number(date.year()).rightJustified(4, u'0') +
           QString::number(date.month()).rightJustified(2, u'0');
}
