#pragma once

#include "core/utils/change_notifier.h"
#include "core/utils/serial_worker.h"
#include "models/media_item.h"
#include "models/transfer_file_result.h"
#include "services/afc_backend.h"
#include "services/file_placement.h"

#include <QCoroTask>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

enum class TransferStatus { queued, running, completed, failed, cancelled };

QString toString(TransferStatus status);

// What one copy request asks for; built by the transfer dialog.
struct TransferOptions {
    QString destination;
    bool keepStructure = false;
    // Carried with the request; files are always copied unchanged under their own names.
    bool convertHeic = false;
    bool overwrite = false;
    bool deleteAfter = false;
};

// What the delete after a job did: how many of the items it was given left the phone, and, when it knows,
// why the others stayed (the delete routine's reason word, or a failure's text).
struct AfterTransferDelete {
    int deleted = 0;
    std::optional<QString> reason;
};

class TransferService;
struct TransferDestination;
class TransferDownloadTurn;
struct TransferDownloads;
struct TransferGate;
struct TransferItemTurns;
struct TransferStaging;

// One copy request and its progress; notifies its listeners as it moves.
class TransferJob : public ChangeNotifier {
    Q_OBJECT
public:
    TransferJob(QString id, QList<MediaItemPtr> items, TransferOptions options);

    const QString id;
    const QList<MediaItemPtr> items;
    const TransferOptions options;

    TransferStatus status() const { return _status; }
    int done() const { return _done; }
    qint64 copiedBytes() const { return _copiedBytes; }
    qint64 processedBytes() const { return _processedBytes; }
    int deletedCount() const { return _deletedCount; }
    // Copied items that the delete after the job was to remove and that stayed on the phone, and why.
    int keptOnPhone() const { return _keptOnPhone; }
    const std::optional<QString> &keptReason() const { return _keptReason; }
    int skippedCount() const { return _skippedCount; }
    const MediaItemPtr &current() const { return _current; }
    const QList<TransferFileResult> &results() const { return _results; }
    const std::optional<QDateTime> &startedAt() const { return _startedAt; }
    const std::optional<QDateTime> &finishedAt() const { return _finishedAt; }
    bool cancelRequested() const { return _cancelRequested; }
    // Lower-cased destination paths already chosen for a download in this job. The copy worker chooses them;
    // this is a copy as of now.
    QSet<QString> reservedPaths() const;

    // Aborts the job's running download; set by the queue.
    std::function<void()> onCancel;

    // A queued job is cancelled at once. In a running one nothing begins any more; it ends when the step in
    // hand returns, or without it after a few seconds.
    void cancel();

    qint64 totalBytes() const;
    double progress() const;
    double displayProgress() const;
    double bytesPerSecond() const;
    std::optional<std::chrono::seconds> eta() const;
    int errorCount() const;

private:
    friend class TransferService;
    void notify() { notifyListeners(); }

    TransferStatus _status = TransferStatus::queued;
    int _done = 0;
    qint64 _copiedBytes = 0;
    qint64 _processedBytes = 0;
    int _deletedCount = 0;
    int _keptOnPhone = 0;
    std::optional<QString> _keptReason;
    int _skippedCount = 0;
    MediaItemPtr _current;
    QList<TransferFileResult> _results;
    std::optional<QDateTime> _startedAt;
    std::optional<QDateTime> _finishedAt;
    bool _cancelRequested = false;
    // Set by the queue while the job runs: a cancel bounds the wait for the step in hand.
    std::function<void()> _onStop;
    // The job's names and folders at the destination; only the copy worker changes them.
    const std::shared_ptr<TransferDestination> _destination;
    // The file backend of the session the job was queued in; the job runs only while it is still the open
    // one.
    std::weak_ptr<AfcBackend> _backend;
};

using TransferJobPtr = std::shared_ptr<TransferJob>;

// The application's one copy queue: jobs run one at a time, their items one at a time, through the file
// backend of the session they were queued in; each file is staged as "<name>.part", moved into place and
// given the capture time. State, order and notifications stay on the UI thread; every call on the
// destination's file system runs on the queue's own thread, since the destination may be a sleeping disk or a
// network share. With a mounted phone, whose downloads are local copies, that thread is asked for the next
// items while the UI thread books the last ones; over afcclient, which costs a tool run per file, the next
// items' downloads run beside the one in hand, one per afcclient permit, and a download that fails on the local
// side while others ran beside it is fetched once more when copying one file after the other would have
// fetched it. Items are booked in the job's order either way, and their names are chosen in that order.
class TransferService : public ChangeNotifier {
    Q_OBJECT
public:
    TransferService();

    // The open file backend of the current device; null when no library is open. Set by the device session.
    std::shared_ptr<AfcBackend> backend;
    // Deletes the completely copied items after a job that asked for it; answers how many were deleted.
    std::function<QCoro::Task<AfterTransferDelete>(QList<MediaItemPtr>)> deleteAfterTransfer;

    // The steps of one file's work on the destination, each a call on the queue's own thread.
    enum class DestinationStep { prepare, place };
    // Runs on that thread before each step, with the destination path the step is about. Tests stand in a
    // slow or changing destination with it.
    std::function<void(DestinationStep step, const QString &path)> destinationHook;
    // The calls that put a file in place and give it its time. Tests stand in destinations that drop or
    // refuse some of them.
    PlacementCalls placementCalls = PlacementCalls::system();

    // Newest first.
    const QList<TransferJobPtr> &jobs() const { return _jobs; }
    const QSet<QString> &dismissedBanners() const { return _dismissedBanners; }
    bool pumping() const { return _pumping; }

    // Queues a copy of items; the pump takes it up at once when no job is running. Never fails.
    TransferJobPtr enqueue(QList<MediaItemPtr> items, TransferOptions options);
    // The newest job that the user has not dismissed from the banner, whatever its status.
    TransferJobPtr bannerJob() const;
    void dismissBanner(const QString &jobId);
    // Forgets every finished job, and the dismissals of the jobs it forgot.
    void clearFinished();
    // Completes once the queue's own thread has ended every call it was given so far: at the end of the
    // program, the item in hand, whose source file an unmount of the phone would otherwise find open.
    QCoro::Task<> drained();
    // At the end of the program, once every job has stopped: removes the staging files that steps which have
    // not returned may leave (a copy that outlasted the wait, a destination that stopped answering), waiting
    // at most within. What cannot be removed now the next job to that folder clears.
    QCoro::Task<> removeStagingLeft(std::chrono::milliseconds within);

private:
    enum class Outcome { copied, skipped };
    struct TransferOutcome {
        Outcome outcome;
        QString path;
    };
    // One item of a job and its paired video.
    struct ItemOutcome {
        // False when the job stopped before the item was done: it counts as not begun.
        bool started = true;
        TransferOutcome outcome;
        bool videoCopied = false;
        // The paired video found the phone gone: the job ends after this item.
        bool phoneGone = false;
        // Why the paired video did not copy, when it failed for another reason; named in the job's errors.
        std::optional<TransferFileResult> videoFailure;
    };

    QCoro::Task<> _pump();
    QCoro::Task<> _runJob(TransferJobPtr job);
    // Nothing of the item begins once its job has stopped. Over a tool per file it takes its turns after
    // before (the item before it, if any), and gives up its own turns as it goes; its downloads are listed
    // with the job's downloads.
    QCoro::Task<ItemOutcome> _copyItem(std::shared_ptr<AfcBackend> backend, MediaItemPtr item,
                                       TransferJobPtr job, std::shared_ptr<TransferItemTurns> before,
                                       std::shared_ptr<TransferItemTurns> turns,
                                       std::shared_ptr<TransferDownloads> downloads);
    // None when the job stopped before the file was in place. knownSize: the phone's size of the file, when
    // known (an empty download is complete only when it is 0). The file is moved into place once previous
    // has ended; lastName: the item's named turn opens once the file's name is chosen.
    QCoro::Task<std::optional<TransferOutcome>>
    _transferOne(std::shared_ptr<AfcBackend> backend, MediaItemPtr item, TransferJobPtr job,
                 std::optional<qint64> knownSize, TransferItemTurns *previous,
                 std::shared_ptr<TransferItemTurns> turns, bool lastName, TransferDownloads &downloads);
    // The file's download, begun in first, the job's turn to download; fetched once more when it may have lost
    // the room it needed to a download beside it, at the time copying one file after the other would have
    // fetched it.
    QCoro::Task<AfcBackend::Fetch> _download(std::shared_ptr<AfcBackend> backend, MediaItemPtr item,
                                             TransferJobPtr job, std::optional<qint64> knownSize,
                                             QString staging, TransferItemTurns *previous,
                                             std::shared_ptr<TransferItemTurns> turns, TransferDownloadTurn first,
                                             TransferDownloads &downloads);
    // The later items' downloads beside the one of turns give their room back: aborted, their files removed.
    // True when one of them had found the phone gone.
    QCoro::Task<bool> _giveWay(std::shared_ptr<AfcBackend> backend, TransferJobPtr job,
                           std::shared_ptr<TransferItemTurns> turns, TransferDownloads &downloads);
    QString _newJobId();

    QList<TransferJobPtr> _jobs;
    QSet<QString> _dismissedBanners;
    bool _pumping = false;
    qint64 _lastJobId = 0;
    const std::shared_ptr<TransferStaging> _staging;
    // Last, so that it goes first: no step resumes into a service being destroyed.
    SerialWorker _worker;
};
