/*
 * Runs the folder picker's file-system reads on pools keyed by folder, so a folder that stalls
 * ties up only its own threads. nearestFolder, kindOf and places go through _within, which bounds
 * each look by the timeout and turns a throw or a late answer into nothing. list and modifiedTimes
 * return futures that finish whenever their reads do, and both stop early through a shared cancel
 * flag. Every look calls the hook with its path before each file-system call, while pickerPath and
 * folderAbove only rework strings.
 */
#include "ui/folder_reader.h"

#include <QCollator>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QPromise>
#include <QStandardPaths>

#include <algorithm>

FolderReader::FolderReader(std::shared_ptr<PlacePools> pools, std::chrono::milliseconds timeout, CallHook hook)
    : _pools(std::move(pools)), _timeout(timeout), _hook(std::move(hook)) {}

// The key is the cleaned absolute path, so "/a/b/" and "/a/./b" share one pool.
std::shared_ptr<BoundedPool> FolderReader::_threadsOf(const QString &path) const {
    return _pools->of(QDir::cleanPath(QDir(path).absolutePath()));
}

template <typename F>
QCoro::Task<std::optional<std::invoke_result_t<F>>> FolderReader::_within(const QString &path, F look) const {
    const std::shared_ptr<BoundedPool> threads = _threadsOf(path);
    try {
        co_return co_await runOnPoolWithin(*threads, _timeout, std::move(look));
    } catch (...) {
        co_return std::nullopt; // no thread to look with: as good as no answer
    }
}

QCoro::Task<std::optional<QString>> FolderReader::nearestFolder(QString path) const {
    // Walks upward one level at a time, calling the hook before each check; for "/home/u/new/sub"
    // where only "/home/u" exists, it checks sub, then new, then returns "/home/u".
    auto look = [path, hook = _hook] {
        QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
        for (;;) {
            if (hook)
                hook(info.absoluteFilePath());
            if (info.isDir())
                return info.absoluteFilePath();
            const QString above = info.absolutePath();
            // At the root absolutePath gives the path itself, so the walk ends there with an empty
            // string instead of looping.
            if (above == info.absoluteFilePath())
                return QString();
            info.setFile(above);
        }
    };
    co_return co_await _within(path, std::move(look));
}

QCoro::Task<std::optional<PathKind>> FolderReader::kindOf(QString path) const {
    auto look = [path, hook = _hook] {
        if (hook)
            hook(path);
        const QFileInfo info(path);
        // A path that exists but is no folder, such as a file, counts as other; isDir follows
        // links, so a link to a folder counts as folder.
        return info.isDir() ? PathKind::folder : info.exists() ? PathKind::other : PathKind::missing;
    };
    co_return co_await _within(path, std::move(look));
}

QFuture<FolderListing> FolderReader::list(const QString &folder,
                                          std::shared_ptr<std::atomic<bool>> cancelled) const {
    // cancelled is shared with the caller and read between entries; the listing stays unreadable
    // only when folder is not a readable folder.
    auto read = [folder, hook = _hook, cancelled] {
        FolderListing listing;
        if (hook)
            hook(folder);
        const QFileInfo self(folder);
        if (!self.isDir() || !self.isReadable())
            return listing;
        // The hook runs a second time because opening the iterator is a second file-system call
        // after the check above.
        if (hook)
            hook(folder);
        QDirIterator entries(folder, QDir::Dirs | QDir::NoDotAndDotDot);
        // The entries' kinds come with their names (no call for each but for links); their times later.
        while (entries.hasNext() && !*cancelled) {
            entries.next();
            listing.entries.push_back({entries.fileName(), {}});
        }
        QCollator order;
        // Numeric, case-insensitive order puts "Clip2" before "clip10", which plain string order
        // would not.
        order.setNumericMode(true);
        order.setCaseSensitivity(Qt::CaseInsensitive);
        std::sort(listing.entries.begin(), listing.entries.end(),
                  [&order](const FolderEntry &a, const FolderEntry &b) { return order.compare(a.name, b.name) < 0; });
        listing.state = FolderListing::State::listed;
        return listing;
    };
    // Unwraps the pool's outcome: a read that threw found nothing readable.
    QFuture<worker_detail::Outcome<FolderListing>> outcome;
    try {
        // If starting on the pool throws, the caller gets an already finished, unreadable listing
        // instead of an exception.
        outcome = startOnPool(*_threadsOf(folder), std::move(read));
    } catch (...) {
        return QtFuture::makeReadyFuture(FolderListing{});
    }
    return outcome.then([](worker_detail::Outcome<FolderListing> result) {
        try {
            return worker_detail::resultOf(std::move(result));
        } catch (...) {
            return FolderListing{};
        }
    });
}

QFuture<QDateTime> FolderReader::modifiedTimes(const QString &folder, QStringList names,
                                               std::shared_ptr<std::atomic<bool>> cancelled) const {
    // Shared with the read so the promise outlives this call; started here so the future counts as
    // running before a thread picks the read up.
    auto promise = std::make_shared<QPromise<QDateTime>>();
    QFuture<QDateTime> future = promise->future();
    promise->start();
    auto read = [promise, folder, names = std::move(names), hook = _hook, cancelled] {
        for (qsizetype i = 0; i < names.size() && !*cancelled; ++i) {
            const QString path = QDir::cleanPath(folder + u'/' + names[i]);
            if (hook)
                hook(path);
            // Each time is stored at its name's index, so result i always belongs to names[i],
            // even when results are read as they arrive.
            promise->addResult(QFileInfo(path).lastModified(), int(i));
        }
        // finish also runs after a cancel, so a waiting caller is released with only the times
        // read so far.
        promise->finish();
    };
    // Threads of their own: a time that never comes must not hold up a later listing of the folder.
    const std::shared_ptr<BoundedPool> threads =
        _pools->of(QDir::cleanPath(QDir(folder).absolutePath()) + QStringLiteral("\n(times)"));
    // The "(times)" key keeps these reads off the pool that list uses for the same folder; when
    // that pool does not take the read, finishing at once keeps the future from waiting forever
    // with no results.
    if (!threads->start(std::move(read)))
        promise->finish();
    return future;
}

QCoro::Task<std::vector<FolderPlace>> FolderReader::places() const {
    const QString home = QDir::homePath();
    // Home always comes first and the root always last; standard places sit between them in
    // desktop, pictures, videos order.
    std::vector<FolderPlace> found{{FolderPlace::Kind::home, home}};
    // Where the desktop keeps its standard folders is read from a file in the home folder.
    auto locate = [hook = _hook, home] {
        if (hook)
            hook(home);
        std::vector<FolderPlace> standard;
        for (const auto &[kind, location] :
             {std::pair{FolderPlace::Kind::desktop, QStandardPaths::DesktopLocation},
              std::pair{FolderPlace::Kind::pictures, QStandardPaths::PicturesLocation},
              std::pair{FolderPlace::Kind::videos, QStandardPaths::MoviesLocation}}) {
            const QString path = QDir::cleanPath(QStandardPaths::writableLocation(location));
            // A location that is empty or is home itself is dropped, so home is never offered
            // twice.
            if (!path.isEmpty() && path != QDir::cleanPath(home))
                standard.push_back({kind, path});
        }
        return standard;
    };
    const std::optional<std::vector<FolderPlace>> standard = co_await _within(home, std::move(locate));
    // No answer about home leaves no standard places; each remaining one must answer as a folder
    // within the timeout, on its own pool, or it is left out.
    for (const FolderPlace &place : standard.value_or(std::vector<FolderPlace>{}))
        if (co_await kindOf(place.path) == PathKind::folder)
            found.push_back(place);
    found.push_back({FolderPlace::Kind::computer, QDir::rootPath()});
    co_return found;
}

QString pickerPath(const QString &typed, const QString &base) {
    QString path = typed.trimmed();
    // Only "~" and "~/..." expand: "~/Music" becomes the home path plus "/Music", while "~other"
    // stays and is taken as relative to base.
    if (path == u"~" || path.startsWith(QLatin1String("~/")))
        path = QDir::homePath() + path.mid(1);
    if (QDir::isRelativePath(path))
        path = base + u'/' + path;
    // cleanPath folds ".." and doubled slashes, so base "/x" with typed "a/../b" gives "/x/b".
    return QDir::cleanPath(path);
}

QString folderAbove(const QString &folder) {
    const QString clean = QDir::cleanPath(folder);
    const qsizetype slash = clean.lastIndexOf(u'/');
    // "/a" has its slash at 0 and a name with no slash gives -1; both yield the root, while "/a/b"
    // gives "/a".
    if (slash <= 0)
        return QDir::rootPath();
    return clean.left(slash);
}
