// Deleting items on the phone through the host's delete channel, and the leftover paired videos over the
// file backend.
#include "providers/device_provider.h"

namespace {
QString fileNameOf(const QString &path) {
    return path.mid(path.lastIndexOf(u'/') + 1);
}
} // namespace

QCoro::Task<MediaList> DeviceProvider::deleteItems(MediaList list, DeleteProgress onProgress) {
    if (list.isEmpty())
        co_return MediaList();
    // Without an open library (also while a reset closes the old one) nothing is deleted, and every item says
    // so.
    if (!backend)
        co_return list;
    const int g = _generation;
    const std::shared_ptr<AfcBackend> files = backend;
    fileOnlyDeleted.clear();
    lastDeleteMessage.reset();
    notifyListeners();
    QElapsedTimer sinceNotified;
    sinceNotified.start();

    MediaList failed;
    MediaList fileOnly;
    // Once the session has moved on (another phone, a disconnect), the answer still tells the caller what was
    // deleted, but nothing of it reaches the new session's library.
    auto finish = [&] {
        if (_stale(g))
            return;
        fileOnlyDeleted = fileOnly;
        ++libraryVersion;
        notifyListeners();
    };
    try {
        QList<PtpTarget> targets;
        for (const MediaItemPtr &item : list) {
            const QString month = PtpDeleteService::captureMonth(*item);
            targets.append({fileNameOf(item->path()), month});
            if (item->liveVideoPath)
                targets.append({fileNameOf(*item->liveVideoPath), month});
        }
        const PtpDeleteResult result = co_await ptp.deleteTargets(targets);
        QSet<QString> remaining = result.deleted;
        if (!_stale(g))
            lastDeleteMessage = result.message;

        for (int i = 0; i < list.size(); ++i) {
            const MediaItemPtr &item = list[i];
            // Taken out once found, so a second item of the same name in another folder counts as not
            // deleted.
            const bool mainDeleted = remaining.remove(fileNameOf(item->path()).toUpper());
            if (item->liveVideoPath) {
                const QString videoPath = *item->liveVideoPath;
                const bool videoDeleted = remaining.remove(fileNameOf(videoPath).toUpper());
                if (mainDeleted && !videoDeleted && !_stale(g)) {
                    try {
                        if (co_await files->exists(videoPath) && !_stale(g) &&
                            co_await files->remove(videoPath))
                            fileOnly.append(item);
                    } catch (...) {
                        // A leftover video that cannot be removed stays on the phone; the photo is gone.
                    }
                }
            }
            if (!mainDeleted) {
                failed.append(item);
            } else if (!_stale(g)) {
                const QString path = item->path();
                items->removeIf([&path](const MediaItemPtr &other) { return other->path() == path; });
            }
            if (onProgress)
                onProgress(i + 1, int(list.size()));
            if (!_stale(g) && sinceNotified.elapsed() > timings.deleteNotifyMs) {
                notifyListeners();
                sinceNotified.restart();
            }
        }
    } catch (...) {
        finish();
        throw;
    }
    finish();
    co_return failed;
}

QCoro::Task<AfterTransferDelete> DeviceProvider::_deleteAfterTransfer(MediaList list) {
    if (list.isEmpty())
        co_return AfterTransferDelete{};
    // Without an open library deleteItems deletes nothing and answers no failures: count none deleted.
    if (!backend)
        co_return AfterTransferDelete{.deleted = 0, .reason = QStringLiteral("device_disconnected")};
    const int g = _generation;
    const MediaList failed = co_await deleteItems(list);
    AfterTransferDelete outcome{.deleted = int(list.size() - failed.size()), .reason = std::nullopt};
    // The reason is this delete's only while the session stands; a reset clears it.
    if (!failed.isEmpty() && !_stale(g))
        outcome.reason = lastDeleteMessage;
    co_return outcome;
}
