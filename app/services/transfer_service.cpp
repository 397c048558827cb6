#include "services/transfer_service.h"

#include "core/utils/bounded_pool.h"
#include "core/utils/byte_sums.h"
#include "core/utils/errors.h"
#include "core/utils/signal_wait.h"
#include "services/file_placement.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <exception>
#include <mutex>
#ifdef Q_OS_UNIX
#include <sys/stat.h>
#include <unistd.h>
#endif

QString toString(TransferStatus status) {
    switch (status) {
    case TransferStatus::queued:
        return QStringLiteral("TransferStatus.queued");
    case TransferStatus::running:
        return QStringLiteral("TransferStatus.running");
    case TransferStatus::completed:
        return QStringLiteral("TransferStatus.completed");
    case TransferStatus::failed:
        return QStringLiteral("TransferStatus.failed");
    case TransferStatus::cancelled:
        break;
    }
    return QStringLiteral("TransferStatus.cancelled");
}

// The queue's staging files that a step is working with, from before the file is made until it is placed or
// removed. A step that never returns (a destination that stopped answering) keeps its file listed, so that
// the end of the program can remove it. Steps run on the copy worker and on the UI thread, hence the lock.
struct TransferStaging {
    void add(const QString &path) {
        const std::lock_guard lock(_mutex);
        ++_paths[path];
    }
    void drop(const QString &path) {
        const std::lock_guard lock(_mutex);
        const auto it = _paths.find(path);
        if (it != _paths.end() && --*it == 0)
            _paths.erase(it);
    }
    QStringList paths() const {
        const std::lock_guard lock(_mutex);
        return _paths.keys();
    }

private:
    mutable std::mutex _mutex;
    // How many steps: an abandoned step and a later one may stage under the same name.
    QHash<QString, int> _paths;
};

// A job's names and folders at the destination. Only the copy worker works with them, one file after another
// in the job's order, so each name follows from the names chosen before it even while the UI thread is still
// booking an earlier file; the lock is for reading the names from the UI thread.
struct TransferDestination {
    // Set on the UI thread when the job stops (a cancel, its phone gone): no step of it begins after that.
    std::atomic<bool> stopped{false};
    bool isStopped() const { return stopped.load(std::memory_order_acquire); }
    QSet<QString> madeFolders;
    // Per folder, the staging files that were there when the job came to it, by the item names they may be
    // copies of; each item's own go before it is copied or skipped.
    QHash<QString, QHash<QString, QStringList>> staleStaging;
    // The queue's; set when the job is queued.
    std::shared_ptr<TransferStaging> staging;

    bool isReserved(const QString &path) const {
        const std::lock_guard lock(_mutex);
        return _reservedPaths.contains(path.toLower());
    }
    void reserve(const QString &path) {
        const std::lock_guard lock(_mutex);
        _reservedPaths.insert(path.toLower());
    }
    QSet<QString> reservedPaths() const {
        const std::lock_guard lock(_mutex);
        return _reservedPaths;
    }

private:
    mutable std::mutex _mutex;
    QSet<QString> _reservedPaths; // lower-cased
};

// Opens once, and lets those waiting for it go on.
struct TransferGate {
    bool open = false;
    std::vector<std::function<void()>> waiters;

    void openNow() {
        if (open)
            return;
        open = true;
        // A waiter may end what owns the gate.
        for (const std::function<void()> &next : std::exchange(waiters, {}))
            next();
    }
    void then(std::function<void()> next) {
        if (open)
            next();
        else
            waiters.push_back(std::move(next));
    }
};

// One item's turns in its job, while downloads run side by side: the next item chooses its names once this
// one has chosen all of its own (a live photo's video after its photo is in place), and moves its files into
// place once this one and every item before it have ended. Names and places thus follow the job's order as if
// one file were copied after the other.
struct TransferItemTurns {
    explicit TransferItemTurns(qsizetype order) : order(order) {}
    const qsizetype order; // the item's place in its job
    TransferGate named;
    TransferGate ended;
};

// The downloads of a job that hold room on the destination, or are about to: from the start of a download
// until its file is placed or removed. Later items' downloads that run beside the one in hand may take the
// room it needs; when it then fails on the local side, they are aborted, their files removed, and it is
// fetched once more on its own, the later ones after it: what copying one file after the other would give.
// UI thread only.
struct TransferDownloads {
    struct Download {
        Download(qsizetype order, QString staging) : order(order), staging(std::move(staging)) {}
        const qsizetype order;
        const QString staging;
        bool fetching = true; // else its file lies staged, waiting for its turn to be placed
        // A later item's download ran, or its file lay staged, while this one was fetched.
        bool besideLater = false;
        // Given up for an earlier item fetched once more: its file is removed, and it begins again after that one.
        bool rewound = false;
        bool foundPhoneGone = false;
        TransferGate returned; // its fetch returned
    };

    explicit TransferDownloads(int atOnce) : free(atOnce) {}

    std::vector<std::shared_ptr<Download>> held;
    // The newest item fetched once more on its own: later items begin their downloads once it has ended.
    std::shared_ptr<TransferItemTurns> alone;
    // The job's downloads that run or wait for the tool are at most so many, so that a thumbnail or a preview
    // that the user waits for gets the next permit that one of them frees. When one returns, the first of the
    // items waiting in the job's order goes on at once.
    int free;
    std::multimap<qsizetype, std::coroutine_handle<>> waiting;
    // The first item whose download found the phone gone: no later item begins, as none would one file after
    // the other.
    qsizetype phoneGoneAt = std::numeric_limits<qsizetype>::max();

    void release() {
        if (waiting.empty()) {
            ++free;
            return;
        }
        const std::coroutine_handle<> next = waiting.begin()->second;
        waiting.erase(waiting.begin());
        next.resume();
    }

    std::shared_ptr<Download> begin(qsizetype order, const QString &staging) {
        auto download = std::make_shared<Download>(order, staging);
        for (const std::shared_ptr<Download> &other : held) {
            if (other->rewound)
                continue;
            if (other->order < order)
                other->besideLater = true;
            else if (other->order > order)
                download->besideLater = true;
        }
        held.push_back(download);
        return download;
    }
    void end(const std::shared_ptr<Download> &download) { std::erase(held, download); }
    // Those of the items after order that still count.
    std::vector<std::shared_ptr<Download>> after(qsizetype order) const {
        std::vector<std::shared_ptr<Download>> later;
        std::copy_if(held.begin(), held.end(), std::back_inserter(later),
                     [order](const std::shared_ptr<Download> &d) { return d->order > order && !d->rewound; });
        return later;
    }
};

// One of the job's turns to download, given back when it ends.
class TransferDownloadTurn {
public:
    explicit TransferDownloadTurn(TransferDownloads *downloads) : _downloads(downloads) {}
    TransferDownloadTurn(TransferDownloadTurn &&other) noexcept : _downloads(std::exchange(other._downloads, nullptr)) {}
    TransferDownloadTurn &operator=(TransferDownloadTurn &&) = delete;
    ~TransferDownloadTurn() {
        if (_downloads)
            _downloads->release();
    }

private:
    TransferDownloads *_downloads;
};

struct TransferDownloadTurnWait {
    TransferDownloads &downloads;
    qsizetype order;
    bool await_ready() {
        if (downloads.free < 1)
            return false;
        --downloads.free;
        return true;
    }
    void await_suspend(std::coroutine_handle<> h) { downloads.waiting.emplace(order, h); }
    TransferDownloadTurn await_resume() { return TransferDownloadTurn(&downloads); }
};

namespace {

struct GateWait {
    TransferGate &gate;
    bool await_ready() const noexcept { return gate.open; }
    void await_suspend(std::coroutine_handle<> h) { gate.waiters.push_back([h] { h.resume(); }); }
    void await_resume() const noexcept {}
};

// Gives the item's turns up when it ends, however it ends; its end counts once the item before it has ended.
struct EndTurns {
    std::shared_ptr<TransferItemTurns> before;
    std::shared_ptr<TransferItemTurns> turns;
    ~EndTurns() {
        if (!turns)
            return;
        turns->named.openNow();
        if (before)
            before->ended.then([turns = turns] { turns->ended.openNow(); });
        else
            turns->ended.openNow();
    }
};

// Keeps a download listed with its job's downloads until it ends.
class HeldDownload {
public:
    explicit HeldDownload(TransferDownloads &downloads) : _downloads(downloads) {}
    ~HeldDownload() { reset(); }
    HeldDownload(const HeldDownload &) = delete;
    HeldDownload &operator=(const HeldDownload &) = delete;

    void begin(qsizetype order, const QString &staging) {
        reset();
        _download = _downloads.begin(order, staging);
    }
    void reset() {
        if (_download)
            _downloads.end(std::exchange(_download, nullptr));
    }
    TransferDownloads::Download *operator->() const { return _download.get(); }

private:
    TransferDownloads &_downloads;
    std::shared_ptr<TransferDownloads::Download> _download;
};

// A download that the job's stop aborted: the item in hand ends with "read failed", one asked ahead counts as
// not begun.
class DownloadStopped : public MessageException {
public:
    DownloadStopped() : MessageException(QStringLiteral("read failed"), readFailed()) {}
    static Reason readFailed() { return Reason(QStringLiteral("failure.read_failed")); }
};

// How long a job may copy without giving the event loop a turn.
constexpr qint64 kTurnIntervalMs = 15;
// How long a stopped job waits for the step in hand before it ends without it.
constexpr std::chrono::seconds kStopWait(3);
// How many items the copy worker is asked for beyond the one being booked, when its downloads are local
// copies. Enough that it never waits for the UI thread; a cancel leaves those not yet begun.
constexpr qsizetype kItemsAhead = 8;
// Up to this size, the copy worker may hand an item's result back together with the next ones: waking the UI
// thread costs about as much as copying a small file from a local disk, and a held result waits for no more
// than another small file.
constexpr qint64 kSmallFileBytes = 1024 * 1024;

// A folder or file name from the phone that is safe as one component of a local path.
bool plainComponent(const QString &name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

[[noreturn]] void refuse(const MediaItem &item) {
    throw MessageException(
        QStringLiteral("Refused unsafe file name from the phone: ") + item.path(),
        Reason(QStringLiteral("failure.unsafe_name")).with(QStringLiteral("path"), item.path()));
}

// Both are full paths.
bool isInside(const QString &path, const QString &root) {
    const QString cleanRoot = QDir::cleanPath(root);
    const QString cleanPath = QDir::cleanPath(path);
    return cleanPath.startsWith(cleanRoot.endsWith(u'/') ? cleanRoot : cleanRoot + u'/');
}

QString numberedName(const QString &name, int n) {
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot < 0 ? name : name.left(dot);
    const QString ext = dot < 0 ? QString() : name.mid(dot);
    return base + QStringLiteral(" (") + QString::number(n) + u')' + ext;
}

bool finished(TransferStatus status) {
    return status != TransferStatus::queued && status != TransferStatus::running;
}

// ---- the destination, on the queue's own thread ------------------------------------------------------

using DestinationStep = TransferService::DestinationStep;
using DestinationHook = std::function<void(DestinationStep, const QString &)>;

// What the UI thread decides of one file's place at the destination; the worker picks the free name.
struct Plan {
    QString folder;
    QString name;
    QString remote; // the phone's path
    bool overwrite = false;
    std::optional<qint64> timeMs; // since the epoch; worked out here, since local times take a while
};

enum class Step {
    skipped, // overwrite off and the name exists
    ready,   // ready for the download
    missing, // the phone's file is not there
    placed,
    stopped, // the job stopped before the step
};

[[noreturn]] void fileFailed(const QString &what, const Reason &whatReason, const QString &path) {
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    throw MessageException(
        what + path + QStringLiteral(": ") + why,
        withDetail(Reason(whatReason).with(QStringLiteral("path"), path), what + path, why));
}

void runHook(const DestinationHook &hook, DestinationStep step, const QString &path) {
    if (hook)
        hook(step, path);
}

#ifdef Q_OS_UNIX
// Whether anything (a file, a folder, a link) has the name; a failing test is an error, not an absence.
bool nameExists(const QString &path) {
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
        return true;
    if (errno == ENOENT)
        return false;
    fileFailed(QStringLiteral("Could not look at "), Reason(QStringLiteral("failure.could_not_look_at")),
               path);
}

void removeIfThere(const QString &path) {
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        fileFailed(QStringLiteral("Could not remove "), Reason(QStringLiteral("failure.could_not_remove")),
                   path);
}

#else
bool nameExists(const QString &path) {
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

void removeIfThere(const QString &path) {
    if (nameExists(path) && !QFile::remove(path))
        throw MessageException(
            QStringLiteral("Could not remove ") + path,
            Reason(QStringLiteral("failure.could_not_remove")).with(QStringLiteral("path"), path));
}

#endif

// Where a step left the file: the name it chose, or its final place.
struct Placed {
    Step step;
    QString path;
};

const QString kStagingSuffix = QStringLiteral(".part");

QString stagingOf(const QString &path) {
    return path + kStagingSuffix;
}

// Keeps a staging file listed with the queue while a step works with it.
class StagingInUse {
public:
    StagingInUse(std::shared_ptr<TransferStaging> staging, QString path)
        : _staging(std::move(staging)), _path(std::move(path)) {
        if (_staging)
            _staging->add(_path);
    }
    ~StagingInUse() {
        if (_staging)
            _staging->drop(_path);
    }
    StagingInUse(const StagingInUse &) = delete;
    StagingInUse &operator=(const StagingInUse &) = delete;

private:
    const std::shared_ptr<TransferStaging> _staging;
    const QString _path;
};

// The name that numberedName made this one of, if it is such a name: IMG_0001.JPG for "IMG_0001 (2).JPG".
std::optional<QString> unnumberedName(const QString &name) {
    static const QRegularExpression numbered(QStringLiteral("^(.*) \\((?:[2-9]|[1-9][0-9]+)\\)$"));
    const qsizetype dot = name.lastIndexOf(u'.');
    const QString base = dot < 0 ? name : name.left(dot);
    const QRegularExpressionMatch m = numbered.match(base);
    if (!m.hasMatch())
        return std::nullopt;
    return m.captured(1) + (dot < 0 ? QString() : name.mid(dot));
}

// The staging files in a folder, by the names of the items they may be copies of: the name they were staged
// under, and the one it was numbered from. A folder that cannot be read has none to clear.
QHash<QString, QStringList> stagingFilesIn(const QString &folder) {
    QHash<QString, QStringList> byItem;
    QDirIterator it(folder, {u'*' + kStagingSuffix}, QDir::Files | QDir::System | QDir::Hidden);
    while (it.hasNext()) {
        const QString file = it.next();
        const QString name = it.fileName();
        if (!name.endsWith(kStagingSuffix))
            continue;
        const QString staged = name.chopped(kStagingSuffix.size());
        byItem[staged] << file;
        if (const std::optional<QString> item = unnumberedName(staged))
            byItem[*item] << file;
    }
    return byItem;
}

// What an earlier copy of the item into this folder left staged (a program that ended during the copy, a
// destination that stopped answering) goes before the item is copied or skipped. Only the item's own names
// count: other ".part" files are not ours to remove.
void removeStaleStaging(TransferDestination &d, const Plan &plan) {
    const auto folder = d.staleStaging.find(plan.folder);
    if (folder == d.staleStaging.end())
        return;
    for (const QString &file : folder->take(plan.name))
        QFile::remove(file);
}

// The item's name, or the next numbered one while an earlier item of the job has chosen it. Only names
// reserved in this job count; files on disk do not.
QString candidateFor(const TransferDestination &d, const Plan &plan) {
    const QChar sep = QDir::separator();
    QString candidate = plan.folder + sep + plan.name;
    for (int n = 2; d.isReserved(candidate); ++n)
        candidate = plan.folder + sep + numberedName(plan.name, n);
    return candidate;
}

// Before the download: the folder is there, an existing file ends the item unless it is to be replaced, the
// name is reserved, and a staging file left by a crash is gone (no download writes into it, or through it
// when it is a link). clearStaging: false when the download itself replaces such a file. The first step of
// every file: once the job has stopped, the file is not begun.
Placed prepare(TransferDestination &d, const Plan &plan, const DestinationHook &hook,
               bool clearStaging = true) {
    if (d.isStopped())
        return {Step::stopped, {}};
    const QString candidate = candidateFor(d, plan);
    runHook(hook, DestinationStep::prepare, candidate);
    if (!d.madeFolders.contains(plan.folder)) {
        if (!QDir().mkpath(plan.folder))
            throw MessageException(QStringLiteral("Could not create the folder ") + plan.folder,
                                   Reason(QStringLiteral("failure.could_not_create_folder"))
                                       .with(QStringLiteral("path"), plan.folder));
        d.staleStaging.insert(plan.folder, stagingFilesIn(plan.folder));
        d.madeFolders.insert(plan.folder);
    }
    removeStaleStaging(d, plan);
    if (!plan.overwrite && nameExists(candidate))
        return {Step::skipped, candidate};
    d.reserve(candidate);
    if (clearStaging)
        removeIfThere(stagingOf(candidate));
    return {Step::ready, candidate};
}

// After the download: the staged file takes its name, replacing a file there only when asked to. With
// overwrite off, a name taken since the check (another copy into the same folder, another program) keeps its
// file, and this one takes the next free numbered name.
Placed place(TransferDestination &d, const Plan &plan, const QString &candidate, const DestinationHook &hook,
             const PlacementCalls &calls) {
    const QString staging = stagingOf(candidate);
    QString path = candidate;
    runHook(hook, DestinationStep::place, path);
    if (plan.overwrite) {
        moveReplacing(staging, path, calls);
    } else {
        for (int n = 2; !moveNoReplace(staging, path, calls); ++n) {
            const QString next = plan.folder + QDir::separator() + numberedName(plan.name, n);
            if (d.isReserved(next))
                continue;
            path = next;
            runHook(hook, DestinationStep::place, path);
        }
    }
    if (path != candidate)
        d.reserve(path);
    if (plan.timeMs)
        setFileTime(path, *plan.timeMs, calls);
    return {Step::placed, path};
}

// The whole file in one step, for a backend whose download is a copy between local files.
Placed copyAndPlace(TransferDestination &d, const Plan &plan, const AfcBackend::LocalCopy &copy,
                    const DestinationHook &hook, const PlacementCalls &calls) {
    const Placed ready = prepare(d, plan, hook, false);
    if (ready.step != Step::ready || d.isStopped())
        return ready.step == Step::skipped ? ready : Placed{Step::stopped, {}};
    const QString staging = stagingOf(ready.path);
    const StagingInUse inUse(d.staging, staging);
    bool copied = false;
    try {
        copied = copy(plan.remote, staging);
    } catch (...) {
        QFile::remove(staging);
        throw;
    }
    if (!copied) {
        removeIfThere(staging);
        return {Step::missing, ready.path};
    }
    // A copy that could not be stopped is not placed once the job has stopped.
    if (d.isStopped()) {
        QFile::remove(staging);
        return {Step::stopped, {}};
    }
    return place(d, plan, ready.path, hook, calls);
}

// A photo and its paired video, one after the other. The video's errors keep it from counting as copied and
// are named in the job's errors.
struct LocalCopies {
    bool started = true;
    Placed photo;
    bool videoCopied = false;
    bool videoFoundPhoneGone = false;
    std::optional<QString> videoError;
    Reason videoReason;
};

// Nothing of it begins once the job has stopped; a photo stopped part-way counts as not begun.
LocalCopies copyLocally(TransferDestination &d, const Plan &photo, const std::optional<Plan> &video,
                        const AfcBackend::LocalCopy &copy, const DestinationHook &hook,
                        const PlacementCalls &calls) {
    // Once the phone is gone no further file of the job begins: each would fail the same way.
    const auto phoneGone = [&d] { d.stopped.store(true, std::memory_order_release); };
    LocalCopies done;
    try {
        done.photo = copyAndPlace(d, photo, copy, hook, calls);
    } catch (const DeviceGoneException &) {
        phoneGone();
        throw;
    }
    if (done.photo.step == Step::stopped)
        return {.started = false, .photo = {}};
    if (video && done.photo.step != Step::missing) {
        try {
            const Step step = copyAndPlace(d, *video, copy, hook, calls).step;
            done.videoCopied = step == Step::placed;
            if (step == Step::missing) {
                done.videoError = exceptionText(DownloadStopped());
                done.videoReason = DownloadStopped::readFailed();
            }
        } catch (const DeviceGoneException &) {
            phoneGone();
            done.videoFoundPhoneGone = true;
        } catch (const std::exception &e) {
            done.videoError = exceptionText(e);
            done.videoReason = exceptionReason(e);
        } catch (...) {
            done.videoError = QStringLiteral("Exception: unknown error");
            done.videoReason = Reason(QStringLiteral("failure.unknown"));
        }
    }
    return done;
}

} // namespace

// ---- job ---------------------------------------------------------------------------------------------

TransferJob::TransferJob(QString id, QList<MediaItemPtr> items, TransferOptions options)
    : id(std::move(id)), items(std::move(items)), options(std::move(options)),
      _destination(std::make_shared<TransferDestination>()) {}

QSet<QString> TransferJob::reservedPaths() const {
    return _destination->reservedPaths();
}

void TransferJob::cancel() {
    if (finished(_status))
        return;
    _cancelRequested = true;
    _destination->stopped.store(true, std::memory_order_release);
    if (onCancel)
        onCancel();
    if (_status == TransferStatus::queued) {
        _status = TransferStatus::cancelled;
        notify();
    } else if (_onStop) {
        _onStop();
    }
}

qint64 TransferJob::totalBytes() const {
    qint64 total = 0;
    for (const MediaItemPtr &item : items)
        total = ByteSums::add(total, item->wholeSize());
    return total;
}

double TransferJob::progress() const {
    return items.isEmpty() ? 0.0 : double(_done) / double(items.size());
}

double TransferJob::displayProgress() const {
    const qint64 total = totalBytes();
    if (total < 1)
        return progress();
    return std::clamp(double(_processedBytes) / double(total), 0.0, 1.0);
}

double TransferJob::bytesPerSecond() const {
    if (!_startedAt)
        return 0;
    const QDateTime end = _finishedAt.value_or(QDateTime::currentDateTime());
    const double seconds = double(_startedAt->msecsTo(end)) / 1000.0;
    return seconds > 0 ? double(_copiedBytes) / seconds : 0;
}

std::optional<std::chrono::seconds> TransferJob::eta() const {
    const double rate = bytesPerSecond();
    const qint64 total = totalBytes();
    if (rate <= 0 || total < 1)
        return std::nullopt;
    const qint64 remaining = total - _processedBytes;
    if (remaining < 1)
        return std::chrono::seconds(0);
    return std::chrono::seconds(std::llround(double(remaining) / rate));
}

int TransferJob::errorCount() const {
    return int(std::count_if(_results.begin(), _results.end(),
                             [](const TransferFileResult &r) { return r.error.has_value(); }));
}

// ---- queue -------------------------------------------------------------------------------------------

TransferService::TransferService() : _staging(std::make_shared<TransferStaging>()) {}

QString TransferService::_newJobId() {
    qint64 micros = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // Ids tell jobs apart (banner dismissals), so two jobs queued within one microsecond must not share one.
    if (micros <= _lastJobId)
        micros = _lastJobId + 1;
    _lastJobId = micros;
    return QString::number(micros);
}

TransferJobPtr TransferService::enqueue(QList<MediaItemPtr> items, TransferOptions options) {
    auto job = std::make_shared<TransferJob>(_newJobId(), std::move(items), std::move(options));
    job->_backend = backend;
    job->_destination->staging = _staging;
    TransferJob *owner = job.get();
    job->onCancel = [owner, bound = job->_backend] {
        if (const std::shared_ptr<AfcBackend> files = bound.lock())
            files->abortActive(owner);
    };
    _jobs.prepend(job);
    notifyListeners();
    (void)_pump();
    return job;
}

TransferJobPtr TransferService::bannerJob() const {
    for (const TransferJobPtr &job : _jobs) {
        if (!_dismissedBanners.contains(job->id))
            return job;
    }
    return nullptr;
}

void TransferService::dismissBanner(const QString &jobId) {
    _dismissedBanners.insert(jobId);
    notifyListeners();
}

void TransferService::clearFinished() {
    _jobs.removeIf([](const TransferJobPtr &job) { return finished(job->status()); });
    QSet<QString> remaining;
    for (const TransferJobPtr &job : _jobs)
        remaining.insert(job->id);
    _dismissedBanners.intersect(remaining);
    notifyListeners();
}

QCoro::Task<> TransferService::_pump() {
    if (_pumping)
        co_return;
    _pumping = true;
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{_pumping};
    while (true) {
        TransferJobPtr next;
        for (qsizetype i = _jobs.size() - 1; i >= 0; --i) {
            if (_jobs[i]->status() == TransferStatus::queued) {
                next = _jobs[i];
                break;
            }
        }
        if (!next)
            break;
        co_await _runJob(next);
    }
}

namespace {

// An item's copy, run to its end on its own, so that a stopped job may stop waiting for one that hangs.
template <typename T> struct Slot {
    std::optional<T> value;
    QString error; // when there is no value
    Reason reason;
    // The item's own call found the phone gone.
    bool phoneGone = false;
    // Its download was under way when the job stopped, and was aborted.
    bool stopped = false;
    bool done = false;
    std::coroutine_handle<> waiter;
};

template <typename T> QCoro::Task<> settle(QCoro::Task<T> task, std::shared_ptr<Slot<T>> slot) {
    try {
        slot->value.emplace(co_await std::move(task));
    } catch (const DeviceGoneException &e) {
        slot->error = exceptionText(e);
        slot->reason = exceptionReason(e);
        slot->phoneGone = true;
    } catch (const DownloadStopped &e) {
        slot->error = exceptionText(e);
        slot->reason = exceptionReason(e);
        slot->stopped = true;
    } catch (const std::exception &e) {
        slot->error = exceptionText(e);
        slot->reason = exceptionReason(e);
    } catch (...) {
        slot->error = QStringLiteral("Exception: unknown error");
        slot->reason = Reason(QStringLiteral("failure.unknown"));
    }
    slot->done = true;
    if (const std::coroutine_handle<> waiter = std::exchange(slot->waiter, nullptr))
        waiter.resume();
}

template <typename T> struct SlotWait {
    Slot<T> &slot;
    bool await_ready() const noexcept { return slot.done; }
    void await_suspend(std::coroutine_handle<> h) noexcept { slot.waiter = h; }
    void await_resume() const noexcept {}
};

// A running job once it stops (a cancel, its phone gone): its waits for items end when a bound has passed.
template <typename T> struct JobStop {
    bool stopped = false;
    bool overdue = false;
    std::shared_ptr<Slot<T>> waitingOn;
    // The item the job was waiting for when it stopped: the one in hand.
    std::shared_ptr<Slot<T>> inHand;

    // Resumes a wait still under way.
    void expire() {
        overdue = true;
        if (waitingOn) {
            if (const std::coroutine_handle<> waiter = std::exchange(waitingOn->waiter, nullptr))
                waiter.resume();
        }
    }
};

const QString kDeviceNotConnected = QStringLiteral("Device not connected");
const Reason kNotConnectedReason(QStringLiteral("failure.device_not_connected"));
// The delete routine's reason word for a phone that left.
const QString kDeviceDisconnectedReason = QStringLiteral("device_disconnected");

} // namespace

QCoro::Task<> TransferService::_runJob(TransferJobPtr job) {
    // A job runs only in the session it was queued in: once that library was closed (the phone left, another
    // was chosen), the same paths may name another phone's files, which must neither be copied under these
    // items' names nor deleted.
    std::shared_ptr<AfcBackend> jobBackend = job->_backend.lock();
    if (jobBackend != backend)
        jobBackend.reset();
    job->_status = TransferStatus::running;
    job->_startedAt = QDateTime::currentDateTime();
    job->notify();
    notifyListeners();

    if (!jobBackend) {
        job->_status = TransferStatus::failed;
        job->_finishedAt = QDateTime::currentDateTime();
        for (const MediaItemPtr &item : job->items)
            job->_results.append({item, kDeviceNotConnected, kNotConnectedReason});
        job->notify();
        notifyListeners();
        co_return;
    }

    using ItemSlot = Slot<ItemOutcome>;
    const auto stop = std::make_shared<JobStop<ItemOutcome>>();
    // After a stop nothing of the job begins, and the job waits for the step in hand only so long: a step on
    // a destination that hangs must not hold the queue.
    const auto stopJob = [this, stop, destination = job->_destination, files = jobBackend,
                          owner = job.get()] {
        if (stop->stopped)
            return;
        stop->stopped = true;
        stop->inHand = stop->waitingOn;
        destination->stopped.store(true, std::memory_order_release);
        // Downloads asked ahead would only fail the same way, or wait for a phone that left.
        files->abortActive(owner);
        QTimer::singleShot(kStopWait, this, [weak = std::weak_ptr(stop)] {
            if (const auto s = weak.lock())
                s->expire();
        });
    };
    job->_onStop = stopJob;
    // The phone is gone once the session let go of it, or when one of the job's own calls found it gone; an
    // answer the backend keeps from before may be an earlier job's.
    const auto sessionLost = [this, &jobBackend] { return backend != jobBackend || jobBackend->closed(); };

    const TransferOptions &options = job->options;
    QList<MediaItemPtr> deleteList;
    // With local downloads the worker is asked for the next items while this thread books the last ones: they
    // are asked for in order, so the worker goes on without waiting for this thread to wake up. Over a tool
    // per file, the next items' downloads run beside the one in hand, as many as the backend allows, and
    // about twice as many items are asked for, so that the next one begins as soon as a download returns.
    const int downloadsAtOnce = std::max(1, jobBackend->downloadsAtOnce());
    const qsizetype runAhead = jobBackend->localCopy() ? kItemsAhead : 2 * qsizetype(downloadsAtOnce - 1);
    std::deque<std::shared_ptr<ItemSlot>> ahead;
    qsizetype asked = 0;  // items asked for so far
    qsizetype booked = 0; // items with their result
    bool phoneGone = false;
    bool abandoned = false;
    std::shared_ptr<TransferItemTurns> lastTurns;
    const auto downloads = std::make_shared<TransferDownloads>(downloadsAtOnce);
    const auto startItem = [&] {
        auto slot = std::make_shared<ItemSlot>();
        auto turns = std::make_shared<TransferItemTurns>(asked);
        std::shared_ptr<TransferItemTurns> before = std::exchange(lastTurns, turns);
        (void)settle(_copyItem(jobBackend, job->items[asked], job, std::move(before), std::move(turns), downloads),
                     slot);
        ++asked;
        ahead.push_back(std::move(slot));
    };
    // False when the job stopped and the bound passed first; the item's outcome is then dropped.
    const auto awaitSlot = [&stop](std::shared_ptr<ItemSlot> slot) -> QCoro::Task<bool> {
        if (!slot->done && !stop->overdue) {
            stop->waitingOn = slot;
            co_await SlotWait<ItemOutcome>{*slot};
            stop->waitingOn.reset();
        }
        co_return slot->done;
    };
    QElapsedTimer sinceTurn;
    sinceTurn.start();
    for (qsizetype i = 0; i < job->items.size(); ++i) {
        if (!phoneGone && sessionLost()) {
            phoneGone = true;
            stopJob();
        }
        // An item asked for already is awaited after a stop: the worker may have copied it.
        if (stop->stopped && ahead.empty())
            break;
        const MediaItemPtr &item = job->items[i];
        job->_current = item;
        job->notify();
        if (ahead.empty()) {
            if (stop->stopped)
                break;
            startItem();
        }
        const std::shared_ptr<ItemSlot> slot = std::move(ahead.front());
        ahead.pop_front();
        while (!stop->stopped && asked < job->items.size() && asked <= i + runAhead)
            startItem();

        if (!slot->done && !co_await awaitSlot(slot)) {
            abandoned = true;
            break;
        }
        if (slot->value && !slot->value->started) {
            // Not begun after a cancel, or since an earlier item found the phone gone.
            if (!phoneGone && !job->_cancelRequested && sessionLost()) {
                phoneGone = true;
                stopJob();
            }
            break;
        }
        // A download asked ahead that the stop aborted counts as not begun; the one in hand says it failed.
        if (slot->stopped && slot != stop->inHand)
            break;

        if (slot->value) {
            const ItemOutcome &outcome = *slot->value;
            job->_results.append({item, std::nullopt});
            const bool copied = outcome.outcome.outcome == Outcome::copied;
            if (outcome.outcome.outcome == Outcome::skipped)
                ++job->_skippedCount;
            if (options.deleteAfter && copied && (!item->liveVideoPath || outcome.videoCopied))
                deleteList.append(item);
            if (copied)
                job->_copiedBytes = ByteSums::add(job->_copiedBytes, item->size);
            if (outcome.videoCopied)
                job->_copiedBytes = ByteSums::add(job->_copiedBytes, item->liveVideoSize);
            if (outcome.videoFailure)
                job->_results.append(*outcome.videoFailure);
            // The paired video found the phone gone: no further item begins.
            if (!phoneGone && outcome.phoneGone) {
                phoneGone = true;
                stopJob();
            }
        } else {
            // Once the phone is gone no further download is started: it would fail the same way.
            if (!phoneGone && (slot->phoneGone || sessionLost())) {
                phoneGone = true;
                stopJob();
            }
            if (phoneGone)
                job->_results.append({item, kDeviceNotConnected, kNotConnectedReason});
            else
                job->_results.append({item, slot->error, slot->reason});
        }
        job->_processedBytes = ByteSums::add(job->_processedBytes, item->wholeSize());
        ++job->_done;
        ++booked;
        job->notify();
        // Items that end before any wait (refused names) would otherwise run inside one turn of the event
        // loop: no progress drawn, no cancel seen.
        if (sinceTurn.elapsed() >= kTurnIntervalMs) {
            co_await nextTurn();
            sinceTurn.restart();
        }
    }
    // Left when the loop stopped early: none of them begins now, and each is awaited so that nothing of this
    // job still runs when it ends, unless the bound passes first.
    for (const std::shared_ptr<ItemSlot> &left : ahead) {
        if (!abandoned && !co_await awaitSlot(left))
            abandoned = true;
    }
    ahead.clear();
    // The step in hand keeps its thread, and its outcome is dropped; the next job gets a thread of its own.
    if (abandoned)
        _worker.abandonRunning();
    if (phoneGone) {
        for (qsizetype i = booked; i < job->items.size(); ++i) {
            job->_results.append({job->items[i], kDeviceNotConnected, kNotConnectedReason});
            job->_processedBytes = ByteSums::add(job->_processedBytes, job->items[i]->wholeSize());
        }
        job->_done += int(job->items.size() - booked);
    }

    // Files are deleted only on the phone they came from: when the device session closed that backend
    // meanwhile (the phone left, another was chosen), the names might match another phone's files. Whatever
    // of the delete does not happen, the job says.
    if (!deleteList.isEmpty() && !job->_cancelRequested) {
        AfterTransferDelete outcome{.deleted = 0, .reason = kDeviceDisconnectedReason};
        if (!phoneGone && backend == jobBackend) {
            outcome.reason.reset();
            if (const auto callback = deleteAfterTransfer) {
                try {
                    outcome = co_await callback(deleteList);
                } catch (const std::exception &e) {
                    outcome = {.deleted = 0, .reason = exceptionText(e)};
                } catch (...) {
                    outcome = {.deleted = 0, .reason = std::nullopt};
                }
            }
        }
        const int given = int(deleteList.size());
        job->_deletedCount = std::clamp(outcome.deleted, 0, given);
        job->_keptOnPhone = given - job->_deletedCount;
        if (job->_keptOnPhone > 0)
            job->_keptReason = outcome.reason;
        job->notify();
    }

    job->_onStop = nullptr;
    job->_current = nullptr;
    job->_finishedAt = QDateTime::currentDateTime();
    const bool allFailed = !job->items.isEmpty() && !job->_results.isEmpty() &&
                           std::all_of(job->_results.begin(), job->_results.end(),
                                       [](const TransferFileResult &r) { return r.error.has_value(); });
    if (job->_cancelRequested)
        job->_status = TransferStatus::cancelled;
    else if (allFailed)
        job->_status = TransferStatus::failed;
    else
        job->_status = TransferStatus::completed;
    job->notify();
    notifyListeners();
}

namespace {

// The paired video of a live photo, as an item of its own: it shares the job's names and lands in its own
// folder under keep-structure.
MediaItemPtr pairedVideoOf(const MediaItem &photo) {
    const QString path = *photo.liveVideoPath;
    auto video = std::make_shared<MediaItem>(path, path.section(u'/', -1), photo.liveVideoSize, std::nullopt,
                                             MediaType::video);
    video->created = photo.created ? photo.created : photo.modified();
    return video;
}

// The size the phone's listing gave the file; without one the backend asks the phone.
std::optional<qint64> listedSizeOf(const MediaItem &item) {
    return item.listedSize > 0 ? std::optional<qint64>(item.listedSize) : std::nullopt;
}

// Where an item goes, as the options say; throws when its names would lead out of the destination.
Plan planFor(const MediaItem &item, const TransferOptions &options) {
    // An empty or relative destination would put the files at the file-system root or wherever the program
    // happens to run.
    if (options.destination.isEmpty())
        throw MessageException(QStringLiteral("No destination folder was chosen"),
                               Reason(QStringLiteral("failure.no_destination")));
    if (QDir::isRelativePath(options.destination))
        throw MessageException(QStringLiteral("The destination folder is not a full path: ") +
                                   options.destination,
                               Reason(QStringLiteral("failure.destination_not_full_path"))
                                   .with(QStringLiteral("path"), options.destination));
    const QChar sep = QDir::separator();
    QString relative = item.path();
    while (relative.startsWith(u'/'))
        relative.remove(0, 1);

    // Names and folders from the phone become parts of a local path: none may lead elsewhere.
    if (!plainComponent(item.name()))
        refuse(item);
    QStringList folders;
    if (options.keepStructure) {
        folders = relative.split(u'/');
        folders.removeLast();
        if (!std::all_of(folders.begin(), folders.end(), plainComponent))
            refuse(item);
    }
    const QString folder =
        folders.isEmpty() ? options.destination : options.destination + sep + folders.join(sep);
    if (!isInside(folder + sep + item.name(), options.destination))
        refuse(item);
    const std::optional<QDateTime> time = item.created ? item.created : item.modified();
    return {.folder = folder,
            .name = item.name(),
            .remote = item.path(),
            .overwrite = options.overwrite,
            .timeMs = time ? std::optional<qint64>(time->toMSecsSinceEpoch()) : std::nullopt};
}

} // namespace

QCoro::Task<TransferService::ItemOutcome>
TransferService::_copyItem(std::shared_ptr<AfcBackend> backend, MediaItemPtr item, TransferJobPtr job,
                           std::shared_ptr<TransferItemTurns> before,
                           std::shared_ptr<TransferItemTurns> turns,
                           std::shared_ptr<TransferDownloads> downloads) {
    const EndTurns end{before, turns};
    const AfcBackend::LocalCopy copy = backend->localCopy();
    if (!copy) {
        if (before)
            co_await GateWait{before->named};
        const std::optional<TransferOutcome> photo =
            co_await _transferOne(backend, item, job, listedSizeOf(*item), before.get(), turns,
                                  !item->liveVideoPath, *downloads);
        if (!photo)
            co_return ItemOutcome{.started = false};
        ItemOutcome done{.outcome = *photo};
        if (item->liveVideoPath) {
            const MediaItemPtr pair = pairedVideoOf(*item);
            // The photo counts as copied whatever happens to its video; the video's failure keeps it on the
            // phone and is named on its own.
            try {
                const std::optional<TransferOutcome> video = co_await _transferOne(
                    backend, pair, job, listedSizeOf(*pair), before.get(), turns, true, *downloads);
                done.videoCopied = video && video->outcome == Outcome::copied;
            } catch (const DeviceGoneException &) {
                done.phoneGone = true;
            } catch (const DownloadStopped &) {
                // The job stopped; the video is not begun.
            } catch (const std::exception &e) {
                done.videoFailure = TransferFileResult{pair, exceptionText(e), exceptionReason(e)};
            }
        }
        co_return done;
    }
    // One step on the worker for the photo and its video: the downloads are local copies.
    const Plan photo = planFor(*item, job->options);
    std::optional<Plan> video;
    MediaItemPtr pair;
    std::optional<QString> videoRefused;
    Reason videoRefusedReason;
    if (item->liveVideoPath) {
        pair = pairedVideoOf(*item);
        try {
            video = planFor(*pair, job->options);
        } catch (const std::exception &e) {
            // As for any failure of the video: the photo is copied, and stays on the phone.
            videoRefused = exceptionText(e);
            videoRefusedReason = exceptionReason(e);
        }
    }
    auto whole = [destination = job->_destination, photo, video, copy, hook = destinationHook,
                  calls = placementCalls] {
        return copyLocally(*destination, photo, video, copy, hook, calls);
    };
    // The size of a paired video is not known here, so a live photo never counts as small.
    const bool small = !item->liveVideoPath && item->size <= kSmallFileBytes;
    const auto resume = small ? SerialWorker::Resume::together : SerialWorker::Resume::atOnce;
    const LocalCopies done = co_await _worker.run(whole, resume);
    if (!done.started)
        co_return ItemOutcome{.started = false};
    if (done.photo.step == Step::missing)
        throw MessageException(QStringLiteral("read failed"), DownloadStopped::readFailed());
    const Outcome outcome = done.photo.step == Step::skipped ? Outcome::skipped : Outcome::copied;
    ItemOutcome result{.outcome = {outcome, done.photo.path},
                       .videoCopied = done.videoCopied,
                       .phoneGone = done.videoFoundPhoneGone};
    if (const std::optional<QString> error = videoRefused ? videoRefused : done.videoError)
        result.videoFailure =
            TransferFileResult{pair, *error, videoRefused ? videoRefusedReason : done.videoReason};
    co_return result;
}

QCoro::Task<std::optional<TransferService::TransferOutcome>>
TransferService::_transferOne(std::shared_ptr<AfcBackend> backend, MediaItemPtr item, TransferJobPtr job,
                              std::optional<qint64> knownSize, TransferItemTurns *previous,
                              std::shared_ptr<TransferItemTurns> turns, bool lastName,
                              TransferDownloads &downloads) {
    const Plan plan = planFor(*item, job->options);
    const DestinationHook hook = destinationHook;
    const std::shared_ptr<TransferDestination> destination = job->_destination;
    auto before = [destination, plan, hook] { return prepare(*destination, plan, hook); };
    // The file is begun in its turn to download: nothing more of the job is begun than it downloads at once.
    TransferDownloadTurn turn = co_await TransferDownloadTurnWait{downloads, turns->order};
    if (turns->order > downloads.phoneGoneAt)
        co_return std::nullopt;
    const Placed ready = co_await _worker.run(before);
    if (lastName)
        turns->named.openNow();
    if (ready.step == Step::skipped)
        co_return TransferOutcome{Outcome::skipped, ready.path};
    // Stopped meanwhile: neither the download nor the move begins.
    if (ready.step == Step::stopped || destination->isStopped())
        co_return std::nullopt;
    const QString staging = stagingOf(ready.path);
    const StagingInUse inUse(destination->staging, staging);
    const AfcBackend::Fetch fetched = co_await _download(backend, item, job, knownSize, staging, previous, turns,
                                                          std::move(turn), downloads);
    auto drop = [staging] { QFile::remove(staging); };
    if (fetched != AfcBackend::Fetch::fetched) {
        co_await _worker.run(drop);
        if (destination->isStopped())
            throw DownloadStopped();
        if (fetched == AfcBackend::Fetch::phoneGone)
            throw DeviceGoneException(kDeviceNotConnected, kNotConnectedReason);
        throw MessageException(QStringLiteral("read failed"), DownloadStopped::readFailed());
    }
    if (destination->isStopped()) {
        co_await _worker.run(drop);
        co_return std::nullopt;
    }
    auto after = [destination, plan, candidate = ready.path, hook, calls = placementCalls]() -> Placed {
        if (destination->isStopped()) {
            QFile::remove(stagingOf(candidate));
            return {Step::stopped, {}};
        }
        return place(*destination, plan, candidate, hook, calls);
    };
    const Placed placed = co_await _worker.run(after);
    if (placed.step == Step::stopped)
        co_return std::nullopt;
    co_return TransferOutcome{Outcome::copied, placed.path};
}

QCoro::Task<AfcBackend::Fetch>
TransferService::_download(std::shared_ptr<AfcBackend> backend, MediaItemPtr item, TransferJobPtr job,
                           std::optional<qint64> knownSize, QString staging, TransferItemTurns *previous,
                           std::shared_ptr<TransferItemTurns> turns, TransferDownloadTurn first,
                           TransferDownloads &downloads) {
    const std::shared_ptr<TransferDestination> destination = job->_destination;
    HeldDownload held(downloads);
    std::optional<TransferDownloadTurn> turn(std::move(first));
    bool fetchedAlone = false;
    const auto aloneBefore = [&downloads, &turns] {
        const std::shared_ptr<TransferItemTurns> &alone = downloads.alone;
        return alone && alone->order < turns->order && !alone->ended.open ? alone : nullptr;
    };
    while (true) {
        // An earlier item is being fetched once more on its own: this download begins after it, as it would
        // one file after the other, and leaves it the turn meanwhile.
        if (const std::shared_ptr<TransferItemTurns> alone = aloneBefore()) {
            turn.reset();
            co_await GateWait{alone->ended};
        }
        if (destination->isStopped())
            throw DownloadStopped();
        if (!turn) {
            turn.emplace(co_await TransferDownloadTurnWait{downloads, turns->order});
            if (aloneBefore())
                continue;
            if (destination->isStopped())
                throw DownloadStopped();
        }
        const bool besideEarlier = previous && !previous->ended.open;
        held.begin(turns->order, staging);
        AfcBackend::Fetch fetched = AfcBackend::Fetch::failed;
        std::exception_ptr localFailure;
        try {
            fetched = co_await backend->fetch(item->path(), staging, job.get(), knownSize);
        } catch (const std::exception &) {
            localFailure = std::current_exception();
        }
        held->fetching = false;
        held->foundPhoneGone = fetched == AfcBackend::Fetch::phoneGone;
        if (held->foundPhoneGone && !held->rewound)
            downloads.phoneGoneAt = std::min(downloads.phoneGoneAt, turns->order);
        // The next download of the job begins at once.
        turn.reset();
        held->returned.openNow();
        // Given up for an earlier item, which removes the file: this one begins again after it.
        if (held->rewound)
            continue;
        if (localFailure) {
            const bool besideLater = held->besideLater;
            held.reset();
            // Beside an earlier download it may have lost the room to it: fetched once more when that one has
            // ended.
            if (besideEarlier) {
                co_await GateWait{previous->ended};
                continue;
            }
            // Later downloads beside it may have taken its room: they give it back, and it is fetched once more
            // on its own.
            if (besideLater && !fetchedAlone) {
                fetchedAlone = true;
                if (co_await _giveWay(backend, job, turns, downloads))
                    throw DeviceGoneException(kDeviceNotConnected, kNotConnectedReason);
                continue;
            }
            std::rethrow_exception(localFailure);
        }
        if (fetched != AfcBackend::Fetch::fetched)
            co_return fetched;
        // Files go into place in the job's order: this one once the item before it has ended. Until then an
        // earlier item may still want its room back.
        if (previous)
            co_await GateWait{previous->ended};
        if (!held->rewound)
            co_return fetched;
    }
}

QCoro::Task<bool> TransferService::_giveWay(std::shared_ptr<AfcBackend> backend, TransferJobPtr job,
                                        std::shared_ptr<TransferItemTurns> turns, TransferDownloads &downloads) {
    downloads.alone = turns;
    const std::vector<std::shared_ptr<TransferDownloads::Download>> later = downloads.after(turns->order);
    for (const std::shared_ptr<TransferDownloads::Download> &download : later)
        download->rewound = true;
    // None of the job's downloads before this one runs any more: only the later ones are aborted.
    backend->abortActive(job.get());
    QStringList files;
    bool phoneGone = false;
    for (const std::shared_ptr<TransferDownloads::Download> &download : later) {
        if (download->fetching)
            co_await GateWait{download->returned};
        phoneGone = phoneGone || download->foundPhoneGone;
        files << download->staging;
    }
    auto remove = [files] {
        for (const QString &file : files)
            QFile::remove(file);
    };
    co_await _worker.run(remove);
    co_return phoneGone;
}

QCoro::Task<> TransferService::drained() {
    // The thread runs its calls in order: this one ends after every call given before it.
    auto nothing = [] {};
    co_await _worker.run(nothing);
}

QCoro::Task<> TransferService::removeStagingLeft(std::chrono::milliseconds within) {
    // One call per file, all under way at once: a destination that does not answer keeps no other from being
    // cleared.
    std::vector<QCoro::Task<std::optional<bool>>> removals;
    for (const QString &path : _staging->paths()) {
        auto remove = [path] { return QFile::remove(path); };
        removals.push_back(runOnPoolWithin(outsideMediaPool(), within, remove));
    }
    for (QCoro::Task<std::optional<bool>> &removal : removals) {
        try {
            co_await removal;
        } catch (const std::exception &) {
            // No thread to be had: the next job to that folder clears it.
        }
    }
}
