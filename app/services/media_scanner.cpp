#include "services/media_scanner.h"

#include "core/utils/worker.h"
#include "services/async_semaphore.h"

#include <QSet>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <vector>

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

// What one folder holds: its media items, in descending order of their paths, and its sub-folders, in listing
// order.
struct Folder {
    QList<MediaItemPtr> items;
    QStringList folders;
};

bool pathBefore(const MediaItemPtr &a, const MediaItemPtr &b) { return a->path() > b->path(); }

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
    // Sorted here, beside the listings still under way, so that the end of the scan only joins the folders.
    std::sort(folder.items.begin(), folder.items.end(), pathBefore);
    return folder;
}

// The folders' items, each folder in order, as one list in descending order of paths. The camera roll's
// folders hold no folders, so their lists only need to be put one after another; where files lie among
// folders (in /DCIM itself) and the lists interleave, the whole list is sorted.
QList<MediaItemPtr> joinFolders(std::vector<QList<MediaItemPtr>> folders) {
    std::erase_if(folders, [](const QList<MediaItemPtr> &items) { return items.isEmpty(); });
    std::sort(folders.begin(), folders.end(),
              [](const QList<MediaItemPtr> &a, const QList<MediaItemPtr> &b) { return pathBefore(a[0], b[0]); });
    QList<MediaItemPtr> items;
    qsizetype total = 0;
    for (const QList<MediaItemPtr> &folder : folders)
        total += folder.size();
    items.reserve(total);
    for (QList<MediaItemPtr> &folder : folders)
        items.append(std::move(folder));
    if (!std::is_sorted(items.begin(), items.end(), pathBefore))
        std::sort(items.begin(), items.end(), pathBefore);
    return items;
}

// The listings of a scan that run ahead of its walk. Up to a limit of them run or wait for the tool at once,
// counted from their start to the end of their reading; each one that ends starts the next folder the walk will
// come to, so that a slow listing or a slow turn of the walk never leaves the tool's runs idle. A folder is
// listed once.
class Lookahead : public std::enable_shared_from_this<Lookahead> {
public:
    Lookahead(std::shared_ptr<AfcBackend> backend, int limit) : _backend(std::move(backend)), _limit(limit) {}

    // A folder the walk will come to, in the walk's order.
    void offer(const QString &folder) { _unstarted.push_back(folder); }

    // The folder's listing read into its items: started ahead, or now.
    QCoro::Task<Folder> take(const QString &folder) {
        if (const auto started = _ahead.find(folder); started != _ahead.end()) {
            QCoro::Task<Folder> listing = std::move(started->second);
            _ahead.erase(started);
            return listing;
        }
        return _start(folder);
    }

    // Starts listings of offered folders up to the limit.
    void refill() {
        if (_refilling || _stopped || _held)
            return;
        _refilling = true;
        while (_inFlight < _limit && !_unstarted.empty()) {
            const QString next = std::move(_unstarted.front());
            _unstarted.pop_front();
            if (!_started.contains(next))
                _ahead.emplace(next, _start(next));
        }
        _refilling = false;
    }

    // No listing starts until resume(): while the walk asks whether the phone is still there. Those under way
    // run on; when the phone is gone, they end with the backend that their phone took with it.
    void hold() { _held = true; }
    void resume() {
        _held = false;
        refill();
    }

    // Listings started ahead and no longer wanted (a stop) still use the backend: they are waited for.
    QCoro::Task<> stop() {
        _stopped = true;
        for (auto &[folder, listing] : _ahead) {
            try {
                co_await listing;
            } catch (...) {
            }
        }
        _ahead.clear();
    }

private:
    QCoro::Task<Folder> _start(const QString &folder) {
        _started.insert(folder);
        ++_inFlight;
        // The listings wait as background work: a thumbnail or a copy that the user waits for takes a freed
        // run first.
        const AsyncSemaphore::BackgroundScope background;
        return _read(weak_from_this(), _backend, folder);
    }

    static QCoro::Task<Folder> _read(std::weak_ptr<Lookahead> self, std::shared_ptr<AfcBackend> backend,
                                     QString folder) {
        std::optional<Folder> read;
        std::exception_ptr error;
        try {
            QList<AfcEntry> entries = co_await backend->list(folder);
            // Reading a big folder takes milliseconds: on a worker, which hands back the folder's items.
            auto work = [entries = std::move(entries)] { return readFolder(entries); };
            read = co_await runOnWorker(std::move(work));
        } catch (...) {
            error = std::current_exception();
        }
        if (const auto lookahead = self.lock()) {
            --lookahead->_inFlight;
            lookahead->refill();
        }
        if (error)
            std::rethrow_exception(error);
        co_return std::move(*read);
    }

    const std::shared_ptr<AfcBackend> _backend;
    const int _limit;
    std::deque<QString> _unstarted;
    QSet<QString> _started;
    std::map<QString, QCoro::Task<Folder>> _ahead;
    int _inFlight = 0;
    bool _refilling = false;
    bool _stopped = false;
    bool _held = false;
};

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
    std::deque<QString> queue{QStringLiteral("/DCIM")};
    QSet<QString> visited;
    // The walk's own listing and those ahead of it.
    const auto listings = std::make_shared<Lookahead>(backend, kListingsAhead + 1);
    std::vector<QList<MediaItemPtr>> folders;
    int found = 0;
    auto report = [&](const QString &folder) {
        if (progress)
            progress(folder, found);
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

        QCoro::Task<Folder> listing = listings->take(folder);
        listings->refill();
        Folder read;
        bool failed = false;
        try {
            read = co_await listing;
        } catch (...) {
            failed = true;
        }
        if (failed) {
            if (stop && stop())
                break;
            // A listing that failed may be the phone gone: asked once, with no listing started meanwhile, and
            // then the walk ends as the phone gone, with no further run for it. A folder that fails while the
            // phone stays is skipped.
            listings->hold();
            const bool there = co_await backend->stillThere();
            if (!there)
                throw DeviceGoneException(QStringLiteral("Device not connected"));
            listings->resume();
            continue;
        }
        for (QString &sub : read.folders) {
            listings->offer(sub);
            queue.push_back(std::move(sub));
        }
        listings->refill();
        found += int(read.items.size());
        folders.push_back(std::move(read.items));
        report(folder);
    }
    co_await listings->stop();

    // Joining a big camera roll takes longer than a frame: on a worker, with the paths that never change.
    auto joined = [folders = std::move(folders)]() mutable { return joinFolders(std::move(folders)); };
    co_return co_await runOnWorker(std::move(joined));
}
