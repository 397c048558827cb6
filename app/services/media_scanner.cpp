#include "services/media_scanner.h"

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
    // Listings run a few folders ahead of the walk, so that reading the next folder overlaps handling this one
    // (each listing is a hop to a worker or a tool run).
    std::map<QString, QCoro::Task<QList<AfcEntry>>> ahead;
    auto listingOf = [&](const QString &folder) {
        const auto started = ahead.find(folder);
        if (started == ahead.end())
            return walker->list(folder);
        QCoro::Task<QList<AfcEntry>> listing = std::move(started->second);
        ahead.erase(started);
        return listing;
    };
    auto listAhead = [&] {
        for (const QString &next : queue) {
            if (ahead.size() >= std::size_t(kListingsAhead))
                break;
            if (!visited.contains(next) && !ahead.count(next))
                ahead.emplace(next, walker->list(next));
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
                queue.push_back(entry.path);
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
            if (!isPhotoExtension(extensionOf(entry.name)))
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
            items.append(std::move(item));
        }
        for (const QString &key : order) {
            const AfcEntry &entry = entries[files.value(key)];
            if (!isVideoExtension(extensionOf(entry.name)))
                continue;
            auto item = std::make_shared<MediaItem>(entry.path, entry.name, entry.size, entry.modified,
                                                    MediaType::video);
            item->isLiveCompanion = companions.contains(key);
            items.append(std::move(item));
        }
        report(folder);
    }

    // Listings started ahead and no longer wanted (a stop) still use the backend: wait for them.
    for (auto &[folder, listing] : ahead) {
        try {
            co_await listing;
        } catch (...) {
        }
    }

    std::sort(items.begin(), items.end(),
              [](const MediaItemPtr &a, const MediaItemPtr &b) { return a->path() > b->path(); });
    co_return items;
}
