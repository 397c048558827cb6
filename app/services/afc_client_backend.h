#pragma once

#include "core/utils/bounded_pool.h"
#include "services/afc_backend.h"
#include "services/process_runner.h"

#include <QPointer>
#include <QProcess>

#include <chrono>
#include <functional>
#include <vector>


// The file backend that runs afcclient once per operation. Every run holds one of the runner's three
// permits while it lasts, so at most three afcclient processes run at once in the whole program.
// afcclient reads every word that starts with "-" as its own option, wherever it stands, so each command goes
// after a "--".
class AfcClientBackend : public AfcBackend {
public:
    AfcClientBackend(ProcessRunner &runner, QString udid);

    ProcessRunner &runner;
    const QString udid;
    // Unknown until the first listing; false only once the tool has shown that it has no long listing, and
    // then never tried again.
    std::optional<bool> longListing;

    QCoro::Task<> open() override;
    // Ends every run of this backend and refuses new ones: afcclient waits for its device as long as it is
    // not attached, so runs for a phone that went away would hold the shared permits until their time-outs.
    QCoro::Task<> close() override;
    bool closed() const override { return _closed; }
    bool deviceGone() const override { return _closed || _deviceAbsent; }
    // The device list, within stillThereTimeout: gone only when it answers without this phone.
    QCoro::Task<bool> stillThere() override;
    QCoro::Task<QList<AfcEntry>> list(QString path) override;
    // A copy counts only at exactly the phone's size (size, else the tool's "info"); a short or long one is
    // removed and thrown as an error, which tells a full destination apart.
    QCoro::Task<bool> get(QString remote, QString local, AfcOwner owner = nullptr,
                          std::optional<qint64> size = std::nullopt) override;
    // One run: whole when the tool reported the file fetched without a failure and it is not empty, unless the
    // destination is so full that a lost last write goes unreported (then the phone is asked for the size).
    QCoro::Task<UnsizedGet> getUnsized(QString remote, QString local) override;
    // Tells the phone gone only when this download's own run found it so.
    QCoro::Task<Fetch> fetch(QString remote, QString local, AfcOwner owner, std::optional<qint64> size) override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<bool> remove(QString path) override;
    void abortActive(AfcOwner owner) override;
    // One per permit, never more: a thumbnail or a preview that the user waits for then gets the next permit
    // that one of them frees, since a job asks for its next download only after one of its own has ended.
    int downloadsAtOnce() const override { return downloadsOfOneJob; }
    // Tests set one to copy one file after the other.
    int downloadsOfOneJob = ProcessRunner::kAfcPermits;

    // Runs before every call on the local file system, on the thread that makes it. Tests stand in a slow
    // destination with it.
    std::function<void()> localCallHook;
    // Threads for the calls on the local side of downloads, which may be a share that stopped answering: the
    // exit never waits for them, and a call that hangs holds one of them only.
    static constexpr int localCallThreads = 16;

    // The running downloads, in start order.
    struct ActiveDownload {
        quint64 id;
        ToolProcess process;
        AfcOwner owner;
    };
    const std::vector<ActiveDownload> &active() const { return _active; }

    // Names of a plain listing.
    static QList<AfcEntry> _parseShort(const QString &output, const QString &folder);
    // Entries of a long listing, or none when the output is not one. Reads the tool's own lines
    // ("-rw-r--r--    1 mobile mobile       1234 05 Mar 2024 14:07:09 NAME") and ISO-dated ones.
    static std::optional<QList<AfcEntry>> _parseLong(const QString &output, const QString &folder);
    // Whether the answer to "ls -l" shows a tool without the long listing: its usage text, an unknown
    // command, or "-l" taken for a folder.
    static bool _lacksLongListing(const ProcessOutput &output);
    // Whether the tool reported a failed command: once connected it exits with 0 and prints "Error: ...".
    static bool _reportsFailure(const ProcessOutput &output);
    // Whether the tool found the phone not attached.
    static bool _reportsNoDevice(const ProcessOutput &output);

    // What the tool said of a download: no error, an error of the phone's side (or none from the tool at
    // all), a failed write to the local file, or the phone gone during it (the tool's own "[disconnected]").
    enum class GetReport { fetched, failed, writeFailed, disconnected };
    static GetReport _readGetOutput(const ProcessOutput &output);
    // The file size in the answer to "info", or none.
    static std::optional<qint64> _parseInfoSize(const QString &output);
    // Why the local copy cannot count, or none when it can (or when the tool itself gave up): a copy counts
    // only at exactly the phone's size.
    static std::optional<MessageException> _checkCopy(const QString &local, GetReport report,
                                                      std::optional<qint64> expected);
    // What a copy that came out shorter than the phone's size says when the destination had room for it.
    static MessageException _changedWhileRead(const QString &remote, const QString &local, qint64 have,
                                              qint64 expected);
    // Whether a run ended by a signal that this program did not send: the tool's own SIGINT when its phone
    // leaves (or another program's signal).
    static bool _diedBySignalNotSent(const ProcessOutput &output);

    static constexpr std::chrono::seconds openTimeout{30};
    static constexpr std::chrono::seconds listTimeout{120};
    static constexpr std::chrono::seconds getTimeout{1800};
    static constexpr std::chrono::seconds infoTimeout{30};
    static constexpr std::chrono::seconds removeTimeout{120};
    // Below this much room on the destination, stdio's last buffer may have been lost without a word.
    static constexpr qint64 unsizedRoomBytes = 1024 * 1024;
    static constexpr std::chrono::seconds deviceListTimeout{10};
    static constexpr std::chrono::seconds stillThereTimeout{5};

private:
    // phoneGone, when given: whether this run found the phone gone.
    QCoro::Task<ProcessOutput> _run(QStringList args, std::chrono::milliseconds timeout, bool throwOnError = false,
                                    OnToolProcess onProcess = {}, bool *phoneGone = nullptr);
    QCoro::Task<Fetch> _download(QString remote, QString local, AfcOwner owner, std::optional<qint64> size);
    // Clears local, then runs "get" registered under owner, so that abortActive stops it; none when local could
    // not be cleared, the download was aborted first or the backend closed.
    QCoro::Task<std::optional<ProcessOutput>> _runGet(QString p, QString local, AfcOwner owner,
                                                      bool *phoneGone = nullptr);
    // The plain listing's output; throws when it failed.
    QCoro::Task<ProcessOutput> _listShort(QString p);
    // The phone's size of a file, from "info"; none when the tool could not tell. phoneGone, when given:
    // whether this run found the phone gone.
    QCoro::Task<std::optional<qint64>> _remoteSize(QString path, bool *phoneGone = nullptr);
    // Whether the device list names this phone; false also when there is no answer.
    QCoro::Task<bool> _deviceListed();
    // Whether the device list, asked within timeout, names this phone; none without an answer.
    QCoro::Task<std::optional<bool>> _listedWithin(std::chrono::milliseconds timeout);
    void _unregister(quint64 id);

    BoundedPool _localCalls{localCallThreads};
    std::vector<ActiveDownload> _active;
    // Downloads whose tool has not started yet (it waits for the local side or a permit); an abort takes them
    // out, and they never start.
    std::vector<ActiveDownload> _starting;
    // Every run under way, downloads included; ended by close.
    std::vector<ActiveDownload> _running;
    quint64 _nextId = 0;
    bool _closed = false;
    // The newest run that ended found no phone.
    bool _deviceAbsent = false;
};
