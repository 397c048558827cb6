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
    if (!backend || !selectedUdid)
        co_return list;
    const int g = _generation;
    // The host deletes on this phone alone: every phone names its photos alike.
    const QString udid = *selectedUdid;
    const std::shared_ptr<AfcBackend> files = backend;
    fileOnlyDeleted.clear();
    lastDeleteMessage.reset();
    notifyListeners();
    QElapsedTimer sinceNotified;
    sinceNotified.start();

    MediaList failed;
    MediaList fileOnly;
    bool videoKept = false;
    // Once the session has moved on (another phone, a disconnect), the answer still tells the caller what was
    // deleted, but nothing of it reaches the new session's library.
    auto finish = [&] {
        if (_stale(g))
            return;
        if (videoKept && !lastDeleteMessage)
            lastDeleteMessage = QStringLiteral("video_kept");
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
        const PtpDeleteResult result = co_await ptp.deleteTargets(udid, targets);
        QSet<QString> remaining = result.deleted;
        if (!_stale(g))
            lastDeleteMessage = result.message;

        for (int i = 0; i < list.size(); ++i) {
            const MediaItemPtr &item = list[i];
            // Taken out once found, so a second item of the same name in another folder counts as not
            // deleted.
            const bool mainDeleted = remaining.remove(fileNameOf(item->path()).toUpper());
            // The photo went but its video may stay: then the item is not deleted, and the reason says so.
            bool keptItsVideo = false;
            if (item->liveVideoPath) {
                const QString videoPath = *item->liveVideoPath;
                const bool videoDeleted = remaining.remove(fileNameOf(videoPath).toUpper());
                keptItsVideo = mainDeleted && !videoDeleted;
                if (keptItsVideo && !_stale(g)) {
                    try {
                        const bool present = co_await files->exists(videoPath);
                        bool removed = false;
                        if (present && !_stale(g))
                            removed = co_await files->remove(videoPath);
                        if (!present || removed)
                            keptItsVideo = false;
                        if (removed)
                            fileOnly.append(item);
                    } catch (...) {
                        // The video could not be removed and stays on the phone.
                    }
                }
            }
            if (!mainDeleted || keptItsVideo)
                failed.append(item);
            videoKept = videoKept || keptItsVideo;
            if (mainDeleted && !_stale(g)) {
                // The photo is gone from the phone, whatever became of its video.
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
