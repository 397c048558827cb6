#pragma once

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
#include <optional>

enum class BackupPhase { starting, preparing, receiving, finished, failed, cancelled };

QString toString(BackupPhase phase);

struct BackupProgress {
    BackupPhase phase = BackupPhase::starting;
    std::optional<double> fraction; // 0..1, never decreasing within one backup
    QString message;                // the tool's line, a failure text, or ""
};

// A failed switch of the backup encryption: "wrong_password", or the tool's output.
class BackupException : public ZarnicException {
public:
    explicit BackupException(const QString &message) : ZarnicException(message), message(message) {}
    QString message;
};

// Full device backups with idevicebackup2: progress, cancellation, the phone's backup encryption, and the
// backup folders (backup root / device id / Manifest.db). One backup at a time.
class BackupService {
public:
    explicit BackupService(ProcessRunner &runner);
    BackupService(const BackupService &) = delete;
    BackupService &operator=(const BackupService &) = delete;

    ProcessRunner &runner;
    // The running backup tool, from its start until its exit line.
    QPointer<QProcess> process;
    // Kills the tool when it has not ended in time after a cancel.
    QTimer killTimer;
    // Set by cancel; cleared by resetCancel and when a backup starts.
    bool cancelled = false;
    bool killRequested = false;

    std::chrono::milliseconds killDelay = std::chrono::seconds(5);
    std::chrono::milliseconds encryptionTimeout = std::chrono::seconds(180);
    std::chrono::milliseconds helpTimeout = std::chrono::seconds(15);

    // Refused with an error while another backup stream runs.
    // Starts with one starting event (or is one cancelled event when cancelled while the root is created) and
    // ends after finished, failed or cancelled. Errors of the tool's start end the stream after starting.
    QCoro::AsyncGenerator<BackupProgress> backup(QString udid, QString backupRoot);
    void cancel();
    void resetCancel() { cancelled = false; }
    // Whether a backup stream is under way.
    bool running() const { return _running; }

    // The password goes to the tool in its environment when the tool's help names BACKUP_PASSWORD (1.4 on),
    // else as its last argument, and nowhere else. Returns the tool's output.
    QCoro::Task<QString> setEncryption(QString udid, bool enable, QString password);
    QCoro::Task<bool> isBackupEncrypted(QString backupRoot, QString udid);
    bool existingBackup(const QString &backupRoot, const QString &udid) const;
    std::optional<QDateTime> existingBackupTime(const QString &backupRoot, const QString &udid) const;
    QCoro::Task<> deleteBackup(QString backupRoot, QString udid);

private:
    void _stopProcess();
    // From the start of a backup stream until its end (or until its listener drops it).
    bool _running = false;
    // Whether the installed tool reads the password from its environment; asked once per tool path.
    QCoro::Task<bool> _passwordFromEnvironment();
    QHash<QString, bool> _passwordEnvByTool;
    QPointer<QProcess> _killTarget;
};
