#include "services/transfer_service.h"

#include "core/utils/errors.h"

#include <QCoroTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#ifdef Q_OS_UNIX
#include <fcntl.h>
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

namespace {

// How long a job may copy without giving the event loop a turn.
constexpr qint64 kTurnIntervalMs = 15;

// A folder or file name from the phone that is safe as one component of a local path.
bool plainComponent(const QString &name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') &&
           !name.contains(u'\\') && !name.contains(QChar(0));
}

[[noreturn]] void refuse(const MediaItem &item) {
    throw MessageException(QStringLiteral("Refused unsafe file name from the phone: ") + item.path());
}

bool isInside(const QString &path, const QString &root) {
    const QString cleanRoot = QDir::cleanPath(QFileInfo(root).absoluteFilePath());
    const QString cleanPath = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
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

// One file's places at the destination.
struct Target {
    QString folder;
    bool makeFolder = false;
    QString path;    // where the file goes
    QString staging; // where it is downloaded to
    bool overwrite = false;
    std::optional<QDateTime> time;
};

enum class Step {
    skipped, // overwrite off and the name exists
    ready,   // ready for the download
    missing, // the phone's file is not there
    placed,
    taken, // overwrite off and a file of that name appeared since the check
};

[[noreturn]] void fileFailed(const QString &what, const QString &path) {
    throw MessageException(what + path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno)));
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
    fileFailed(QStringLiteral("Could not look at "), path);
}

void removeIfThere(const QString &path) {
    if (::unlink(QFile::encodeName(path).constData()) != 0 && errno != ENOENT)
        fileFailed(QStringLiteral("Could not remove "), path);
}

// Moves from to to unless to has been taken; false when it has. Where the file system refuses the no-replace
// rename (NFS, some FUSE file systems), a hard link stands in; where it has no links either, the name is
// tested right before the rename, which leaves only that short window.
bool moveNoReplace(const QString &from, const QString &to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        fileFailed(QStringLiteral("Could not rename ") + from + QStringLiteral(" to "), to);
    if (::link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return true;
    }
    if (errno == EEXIST)
        return false;
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        fileFailed(QStringLiteral("Could not rename ") + from + QStringLiteral(" to "), to);
    if (nameExists(to))
        return false;
    if (::rename(source.constData(), target.constData()) != 0)
        fileFailed(QStringLiteral("Could not rename ") + from + QStringLiteral(" to "), to);
    return true;
}

void moveReplacing(const QString &from, const QString &to) {
    // One step: the old file stays whole until the new one has its name.
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0)
        fileFailed(QStringLiteral("Could not rename ") + from + QStringLiteral(" to "), to);
}
#else
bool nameExists(const QString &path) {
    return QFileInfo(path).exists() || QFileInfo(path).isSymLink();
}

void removeIfThere(const QString &path) {
    if (nameExists(path) && !QFile::remove(path))
        throw MessageException(QStringLiteral("Could not remove ") + path);
}

bool moveNoReplace(const QString &from, const QString &to) {
    if (nameExists(to))
        return false;
    if (!QFile::rename(from, to))
        throw MessageException(QStringLiteral("Could not rename ") + from + QStringLiteral(" to ") + to);
    return true;
}

void moveReplacing(const QString &from, const QString &to) {
    QFile::remove(to);
    if (!QFile::rename(from, to))
        throw MessageException(QStringLiteral("Could not rename ") + from + QStringLiteral(" to ") + to);
}
#endif

// The item's time as the file's last-modified time; errors are ignored.
void applyTimestamp(const QString &file, const std::optional<QDateTime> &time) {
    if (!time)
        return;
#ifdef Q_OS_UNIX
    const qint64 ms = time->toMSecsSinceEpoch();
    const qint64 seconds = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
    const struct timespec times[2] = {{0, UTIME_OMIT},
                                      {time_t(seconds), long((ms - seconds * 1000) * 1000000)}};
    ::utimensat(AT_FDCWD, QFile::encodeName(file).constData(), times, 0);
#else
    QFile f(file);
    if (f.open(QIODevice::ReadWrite))
        f.setFileTime(*time, QFileDevice::FileModificationTime);
#endif
}

// Before the download: the folder is there, an existing file ends the item unless it is to be replaced, and a
// staging file left by a crash is gone (no download writes into it, or through it when it is a link).
Step prepare(const Target &t, const DestinationHook &hook) {
    runHook(hook, DestinationStep::prepare, t.path);
    if (t.makeFolder && !QDir().mkpath(t.folder))
        throw MessageException(QStringLiteral("Could not create the folder ") + t.folder);
    if (!t.overwrite && nameExists(t.path))
        return Step::skipped;
    removeIfThere(t.staging);
    return Step::ready;
}

// After the download: the staged file takes its name, replacing a file there only when asked to.
Step place(const Target &t, const DestinationHook &hook) {
    runHook(hook, DestinationStep::place, t.path);
    if (t.overwrite)
        moveReplacing(t.staging, t.path);
    else if (!moveNoReplace(t.staging, t.path))
        return Step::taken;
    applyTimestamp(t.path, t.time);
    return Step::placed;
}

// The whole item in one step, for a backend whose download is a copy between local files.
Step copyAndPlace(const Target &t, const AfcBackend::LocalCopy &copy, const QString &remote,
                  const DestinationHook &hook) {
    if (prepare(t, hook) == Step::skipped)
        return Step::skipped;
    bool copied = false;
    try {
        copied = copy(remote, t.staging);
    } catch (...) {
        QFile::remove(t.staging);
        throw;
    }
    if (!copied) {
        removeIfThere(t.staging);
        return Step::missing;
    }
    return place(t, hook);
}

} // namespace

// ---- job ---------------------------------------------------------------------------------------------

TransferJob::TransferJob(QString id, QList<MediaItemPtr> items, TransferOptions options)
    : id(std::move(id)), items(std::move(items)), options(std::move(options)) {}

void TransferJob::cancel() {
    if (finished(_status))
        return;
    _cancelRequested = true;
    if (onCancel)
        onCancel();
    if (_status == TransferStatus::queued) {
        _status = TransferStatus::cancelled;
        notify();
    }
}

qint64 TransferJob::totalBytes() const {
    qint64 total = 0;
    for (const MediaItemPtr &item : items)
        total += item->size;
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
            job->_results.append({item, QStringLiteral("Device not connected")});
        job->notify();
        notifyListeners();
        co_return;
    }

    const TransferOptions &options = job->options;
    QList<MediaItemPtr> deleteList;
    _madeFolders.clear();
    QElapsedTimer sinceTurn;
    sinceTurn.start();
    for (const MediaItemPtr &item : job->items) {
        if (job->_cancelRequested)
            break;
        job->_current = item;
        job->notify();

        std::optional<TransferOutcome> outcome;
        QString error;
        try {
            outcome = co_await _transferOne(jobBackend, item, options, job.get(), item->size);
        } catch (const std::exception &e) {
            error = exceptionText(e);
        } catch (...) {
            error = QStringLiteral("Exception: unknown error");
        }

        if (outcome) {
            job->_results.append({item, std::nullopt});
            if (outcome->outcome == Outcome::skipped)
                ++job->_skippedCount;
            bool videoCopied = false;
            if (item->liveVideoPath) {
                const QString videoPath = *item->liveVideoPath;
                auto video = std::make_shared<MediaItem>(videoPath, videoPath.section(u'/', -1), 0,
                                                         std::nullopt, MediaType::video);
                video->created = item->created ? item->created : item->modified();
                try {
                    const TransferOutcome v =
                        co_await _transferOne(jobBackend, video, options, job.get(), std::nullopt);
                    videoCopied = v.outcome == Outcome::copied;
                } catch (...) {
                    // Only keeps the photo out of the delete list.
                }
            }
            if (options.deleteAfter && outcome->outcome == Outcome::copied &&
                (!item->liveVideoPath || videoCopied))
                deleteList.append(item);
            if (outcome->outcome == Outcome::copied)
                job->_copiedBytes += item->size;
        } else {
            job->_results.append({item, error});
        }
        job->_processedBytes += item->size;
        ++job->_done;
        job->notify();
        // Items that end before any wait (refused names) would otherwise run inside one turn of the event
        // loop: no progress drawn, no cancel seen.
        if (sinceTurn.elapsed() >= kTurnIntervalMs) {
            QTimer turn;
            turn.setSingleShot(true);
            turn.start(0);
            co_await turn;
            sinceTurn.restart();
        }
    }

    // Files are deleted only on the phone they came from: when the device session closed that backend
    // meanwhile (the phone left, another was chosen), the names might match another phone's files.
    if (!deleteList.isEmpty() && !job->_cancelRequested && backend == jobBackend) {
        int deleted = 0;
        if (const auto callback = deleteAfterTransfer) {
            try {
                deleted = (co_await callback(deleteList)).value_or(0);
            } catch (...) {
                deleted = 0;
            }
        }
        job->_deletedCount = deleted;
        job->notify();
    }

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

QCoro::Task<TransferService::TransferOutcome>
TransferService::_transferOne(std::shared_ptr<AfcBackend> backend, MediaItemPtr item, TransferOptions options,
                              TransferJob *job, std::optional<qint64> knownSize) {
    // An empty or relative destination would put the files at the file-system root or wherever the program
    // happens to run.
    if (options.destination.isEmpty())
        throw MessageException(QStringLiteral("No destination folder was chosen"));
    if (QDir::isRelativePath(options.destination))
        throw MessageException(QStringLiteral("The destination folder is not a full path: ") +
                               options.destination);
    const QChar sep = QDir::separator();
    QString relative = item->path();
    while (relative.startsWith(u'/'))
        relative.remove(0, 1);

    // Names and folders from the phone become parts of a local path: none may lead elsewhere.
    if (!plainComponent(item->name()))
        refuse(*item);
    QStringList folders;
    if (options.keepStructure) {
        folders = relative.split(u'/');
        folders.removeLast();
        if (!std::all_of(folders.begin(), folders.end(), plainComponent))
            refuse(*item);
    }
    const QString folder =
        folders.isEmpty() ? options.destination : options.destination + sep + folders.join(sep);
    const QString first = folder + sep + item->name();
    if (!isInside(first, options.destination))
        refuse(*item);

    QString candidate = first;
    for (int n = 2; job->_reservedPaths.contains(candidate.toLower()); ++n)
        candidate = folder + sep + numberedName(item->name(), n);

    Target target{.folder = folder,
                  .makeFolder = !_madeFolders.contains(folder),
                  .path = candidate,
                  .staging = candidate + QStringLiteral(".part"),
                  .overwrite = options.overwrite,
                  .time = item->created ? item->created : item->modified()};
    const DestinationHook hook = destinationHook;
    Step step = Step::ready;
    if (const AfcBackend::LocalCopy copy = backend->localCopy()) {
        // One hop for the whole item: the download is a local copy that may run on the same thread.
        auto whole = [target, copy, remote = item->path(), hook] {
            return copyAndPlace(target, copy, remote, hook);
        };
        step = co_await _worker.run(whole);
        _madeFolders.insert(folder);
        if (step == Step::skipped)
            co_return TransferOutcome{Outcome::skipped, candidate};
        job->_reservedPaths.insert(candidate.toLower());
        if (step == Step::missing)
            throw MessageException(QStringLiteral("read failed"));
    } else {
        auto before = [target, hook] { return prepare(target, hook); };
        step = co_await _worker.run(before);
        _madeFolders.insert(folder);
        if (step == Step::skipped)
            co_return TransferOutcome{Outcome::skipped, candidate};
        job->_reservedPaths.insert(candidate.toLower());
        if (!co_await backend->get(item->path(), target.staging, job, knownSize)) {
            auto drop = [staging = target.staging] { QFile::remove(staging); };
            co_await _worker.run(drop);
            throw MessageException(QStringLiteral("read failed"));
        }
        auto after = [target, hook] { return place(target, hook); };
        step = co_await _worker.run(after);
    }
    // The name was taken since the check (another copy into the same folder, another program): that file
    // stays, and this one takes the next free numbered name.
    for (int n = 2; step == Step::taken; ++n) {
        const QString next = folder + sep + numberedName(item->name(), n);
        if (job->_reservedPaths.contains(next.toLower()))
            continue;
        target.path = next;
        auto retry = [target, hook] { return place(target, hook); };
        step = co_await _worker.run(retry);
    }
    job->_reservedPaths.insert(target.path.toLower());
    co_return TransferOutcome{Outcome::copied, target.path};
}
