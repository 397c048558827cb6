#include "services/media_scanner.h"

#include "core/utils/worker.h"
#include "services/async_semaphore.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <map>

namespace {

QString extensionOf(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? QString() : name.mid(dot).toLower();
}

QString baseOf(const QString &name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot < 0 ? name : name.left(dot);
}

// Names come from the phone and become parts of local paths later; one that could name another folder is
// dropped here.
bool plainName(const QString &name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(u'\\') &&
           !name.contains(QChar(0));
}

// What one folder holds: its media items, in the order of the walk, and its sub-folders, in listing order.
struct Folder {
    QList<MediaItemPtr> items;
    QStringList folders;
};

// Pure work on a listing, so that it can run on a worker.
Folder readFolder(const QList<AfcEntry> &entries) {
    Folder folder;
    // Files of this folder by upper-case name, in order of first appearance; a later duplicate replaces.
    // The table holds positions in the listing, so no entry is copied.
    QStringList order;
    QHash<QString, qsizetype> files;
    files.reserve(entries.size());
    for (qsizetype i = 0; i < entries.size(); ++i) {
        const AfcEntry &entry = entries[i];
        if (entry.name.startsWith(u'.') || !plainName(entry.name))
            continue;
        if (entry.isDir) {
            folder.folders << entry.path;
            continue;
        }
        QString key = entry.name.toUpper();
        if (const auto at = files.find(key); at != files.end()) {
            *at = i;
        } else {
            files.insert(key, i);
            order << std::move(key);
        }
    }

    QSet<QString> companions;
    for (const QString &key : order) {
        const AfcEntry &entry = entries[files.value(key)];
        if (!MediaScanner::isPhotoExtension(extensionOf(entry.name)))
            continue;
        const QString companionKey = baseOf(key) + QStringLiteral(".MOV");
        const auto companion = files.constFind(companionKey);
        const bool live = companion != files.constEnd();
        auto item = std::make_shared<MediaItem>(entry.path, entry.name, entry.size, entry.modified,
                                                live ? MediaType::livePhoto : MediaType::photo);
        if (live) {
            item->liveVideoPath = entries[*companion].path;
            item->liveVideoSize = entries[*companion].size;
            companions.insert(companionKey);
        }
        folder.items.append(std::move(item));
    }
    for (const QString &key : order) {
        const AfcEntry &entry = entries[files.value(key)];
        if (!MediaScanner::isVideoExtension(extensionOf(entry.name)))
            continue;
        auto item = std::make_shared<MediaItem>(entry.path, entry.name, entry.size, entry.modified,
                                                MediaType::video);
        item->isLiveCompanion = companions.contains(key);
        folder.items.append(std::move(item));
    }
    return folder;
}

} // namespace

bool MediaScanner::isPhotoExtension(const QString &extension) {
    static const QSet<QString> photo{".jpg", ".jpeg", ".heic", ".heif", ".png", ".dng", ".gif",
                                     ".tif", ".tiff", ".webp", ".bmp",  ".avif", ".jxl"};
    return photo.contains(extension);
}

bool MediaScanner::isVideoExtension(const QString &extension) {
    static const QSet<QString> video{".mov", ".mp4", ".m4v", ".3gp", ".avi", ".hevc"};
    return video.contains(extension);
}

QCoro::Task<QList<MediaItemPtr>> MediaScanner::scan(StopTest stop, Progress progress) {
    const std::shared_ptr<AfcBackend> walker = backend;
    QList<MediaItemPtr> items;
    std::deque<QString> queue{QStringLiteral("/DCIM")};
    QSet<QString> visited;
    // Listings run several folders ahead of the walk, more than the tool runs that may run at once, so that a
    // run that ends finds the next one waiting while this thread still reads the last output. They wait as
    // background work: a thumbnail or a copy that the user waits for takes a freed run first.
    std::map<QString, QCoro::Task<QList<AfcEntry>>> ahead;
    auto list = [&](const QString &folder) {
        const AsyncSemaphore::BackgroundScope background;
        return walker->list(folder);
    };
    auto listingOf = [&](const QString &folder) {
        const auto started = ahead.find(folder);
        if (started == ahead.end())
            return list(folder);
        QCoro::Task<QList<AfcEntry>> listing = std::move(started->second);
        ahead.erase(started);
        return listing;
    };
    auto listAhead = [&] {
        for (const QString &next : queue) {
            if (ahead.size() >= std::size_t(kListingsAhead))
                break;
            if (!visited.contains(next) && !ahead.count(next))
                ahead.emplace(next, list(next));
        }
    };
    auto report = [&](const QString &folder) {
        if (progress)
            progress(folder, int(items.size()));
    };

    while (!queue.empty()) {
        if (stop && stop())
            break;
        const QString folder = queue.front();
        queue.pop_front();
        if (visited.contains(folder))
            continue;
        visited.insert(folder);
        report(folder);

        QCoro::Task<QList<AfcEntry>> listing = listingOf(folder);
        listAhead();
        QList<AfcEntry> entries;
        try {
            entries = co_await listing;
        } catch (...) {
            continue;
        }

        // Reading a big folder takes milliseconds: on a worker, which hands back the folder's items.
        auto read = [entries = std::move(entries)] { return readFolder(entries); };
        Folder found = co_await runOnWorker(read);
        for (QString &sub : found.folders)
            queue.push_back(std::move(sub));
        items.append(std::move(found.items));
        report(folder);
    }

    // Listings started ahead and no longer wanted (a stop) still use the backend: wait for them.
    for (auto &[folder, listing] : ahead) {
        try {
            co_await listing;
        } catch (...) {
        }
    }

    // Sorting a big camera roll takes longer than a frame: on a worker, with the paths that never change.
    auto sorted = [items = std::move(items)]() mutable {
        std::sort(items.begin(), items.end(),
                  [](const MediaItemPtr &a, const MediaItemPtr &b) { return a->path() > b->path(); });
        return std::move(items);
    };
    co_return co_await runOnWorker(sorted);
}
