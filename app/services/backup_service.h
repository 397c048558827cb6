#pragma once

#include "core/utils/bounded_pool.h"
#include "core/utils/errors.h"
#include "services/process_runner.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QPointer>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

enum class BackupPhase { starting, preparing, receiving, finished, failed, cancelled };

QString toString(BackupPhase phase);

struct BackupProgress {
    BackupPhase phase = BackupPhase::starting;
    std::optional<double> fraction; // 0..1, never decreasing within one backup
    QString message;                // the tool's line, a failure text, or ""
    Reason reason;                  // what a screen shows of a failure text; empty for the tool's line
};

// Whether a line of the backup tool's output tells that the backup failed, and why.
bool isBackupFailureLine(const QString &line);

// What a look at a phone's backup folder found.
struct BackupFolderLook {
    enum class Found {
        noBackup,
        backup,   // a Manifest.db, a regular file, last written at `time`
        notAFile, // something named Manifest.db that is no regular file (a FIFO, a folder, a link): not read
    };
    Found found = Found::noBackup;
    std::optional<QDateTime> time;
};

// A failed switch of the backup encryption: "wrong_password", or the tool's output.
class BackupException : public ZarnicException {
public:
    explicit BackupException(const QString &message, Reason reason = {})
        : ZarnicException(message, std::move(reason)), message(message) {}
    QString message;
};

// Full device backups with idevicebackup2: progress, cancellation, the phone's backup encryption, and the
// backup folders (backup root / device id / Manifest.db), whose file work runs off the event loop on threads
// that the exit does not wait for.
class BackupService {
public:
    explicit BackupService(ProcessRunner &runner);
    ~BackupService();
    BackupService(const BackupService &) = delete;
    BackupService &operator=(const BackupService &) = delete;

    ProcessRunner &runner;
    // Set by cancel; cleared by resetCancel and when a backup starts. Read by the device session after a
    // backup stream ends. Each backup also keeps a cancel of its own, which only cancel sets, so the next
    // load's resetCancel never revives a backup that is still ending.
    bool cancelled = false;

    std::chrono::milliseconds killDelay = std::chrono::seconds(5);
    std::chrono::milliseconds encryptionTimeout = std::chrono::seconds(180);
    std::chrono::milliseconds helpTimeout = std::chrono::seconds(15);
    // How long a backup waits for the previous backup of the same phone to end (its tool stopped) before it
    // is refused.
    std::chrono::milliseconds earlierRunWait = std::chrono::seconds(15);
    // How long a look at a backup folder is waited for before the folder is said not to answer; a local
    // folder answers in a few milliseconds.
    std::chrono::milliseconds folderLookBound = std::chrono::milliseconds(1500);
    // Runs before every call on the backup folders, on the thread that makes it. Tests stand in a drive that
    // does not answer with it.
    std::function<void()> fileCallHook;

    // Refused with an error while another backup runs that was not cancelled. A backup of a phone whose
    // previous backup is still ending starts once that one's tool has ended, and is refused with an error
    // when it has not ended within earlierRunWait. Starts with one starting event (or is one cancelled event
    // when cancelled while the root is created) and ends after finished, failed or cancelled. Errors of the
    // tool's start end the stream after starting.
    QCoro::AsyncGenerator<BackupProgress> backup(QString udid, QString backupRoot);
    // Cancels every backup under way: its tool is asked to stop, and killed when it has not ended in time.
    void cancel();
    void resetCancel() { cancelled = false; }
    // Whether a backup stream is under way, cancelled ones that are still ending included.
    bool running() const { return !_runs.empty(); }
    // The tool processes of the backups under way, oldest first.
    QList<QProcess *> processes() const;

    // The password goes to the tool in its environment when the tool's help names BACKUP_PASSWORD (1.4 on),
    // else on its standard input in interactive mode when the tool's reader takes it unchanged (printable
    // ASCII, at most 255 characters), else as its last argument, but only to a tool whose help said it reads
    // it no other way; nowhere else. A help that did not answer is asked again; without an answer such a
    // password is not sent and the encryption is not switched (a BackupException says why). Returns the
    // tool's output, without its password prompts.
    QCoro::Task<QString> setEncryption(QString udid, bool enable, QString password);
    QCoro::Task<bool> isBackupEncrypted(QString backupRoot, QString udid);
    QCoro::Task<bool> existingBackup(QString backupRoot, QString udid);
    QCoro::Task<std::optional<QDateTime>> existingBackupTime(QString backupRoot, QString udid);
    // What the phone's backup folder holds; without a device id, only whether the backup root answers. Looks
    // at one backup root take turns on a thread of that root's own, so a root that never answers holds that
    // thread and nothing else; the task then never ends, and callers bound their wait for it.
    QCoro::Task<BackupFolderLook> lookAtBackupFolder(QString backupRoot, QString udid);
    QCoro::Task<> deleteBackup(QString backupRoot, QString udid);

private:
    // One backup's own cancel, tool process and kill timer.
    struct Run;
    void _stopProcess(Run &run);
    std::vector<std::shared_ptr<Run>> _runs;
    // A call on the backup folders, off the event loop on threads that the exit does not wait for.
    template <typename F> QCoro::Task<std::invoke_result_t<F>> _onFolder(F call);
    PlacePools _looks;
    // Whether the installed tool reads the password from its environment; none when its help did not answer.
    // Asked until the tool answers, then kept per tool path.
    QCoro::Task<std::optional<bool>> _passwordFromEnvironment();
    QHash<QString, bool> _passwordEnvByTool;
};
