#include "services/backup_service.h"

#include "core/utils/signal_wait.h"
#include "core/utils/worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QRegularExpression>
#include <QtConcurrent/QtConcurrentRun>

namespace {

const QString kTool = QStringLiteral("idevicebackup2");

// The device's folder under the backup root, when the device id is a plain folder name; an id that could
// step out of the root names no backup.
std::optional<QString> deviceFolder(const QString &backupRoot, const QString &udid) {
    if (backupRoot.isEmpty() || udid.isEmpty() || udid == QLatin1String(".") || udid == QLatin1String("..") ||
        udid.contains(u'/') || udid.contains(u'\\') || udid.contains(QChar(u'\0')))
        return std::nullopt;
    return QDir(backupRoot).filePath(udid);
}

std::optional<QString> manifestPath(const QString &backupRoot, const QString &udid) {
    const auto folder = deviceFolder(backupRoot, udid);
    if (!folder)
        return std::nullopt;
    return *folder + QStringLiteral("/Manifest.db");
}

BackupProgress event(BackupPhase phase, std::optional<double> fraction = std::nullopt, QString message = {}) {
    return BackupProgress{phase, fraction, std::move(message)};
}

} // namespace

QString toString(BackupPhase phase) {
    switch (phase) {
    case BackupPhase::starting:
        return QStringLiteral("BackupPhase.starting");
    case BackupPhase::preparing:
        return QStringLiteral("BackupPhase.preparing");
    case BackupPhase::receiving:
        return QStringLiteral("BackupPhase.receiving");
    case BackupPhase::finished:
        return QStringLiteral("BackupPhase.finished");
    case BackupPhase::failed:
        return QStringLiteral("BackupPhase.failed");
    case BackupPhase::cancelled:
        break;
    }
    return QStringLiteral("BackupPhase.cancelled");
}

BackupService::BackupService(ProcessRunner &runner) : runner(runner) {
    killTimer.setSingleShot(true);
    QObject::connect(&killTimer, &QTimer::timeout, &killTimer, [this] {
        if (_killTarget)
            _killTarget->kill();
        _killTarget = nullptr;
    });
}

void BackupService::_stopProcess() {
    killRequested = true;
    _killTarget = process;
    process->terminate();
    killTimer.start(killDelay);
}

void BackupService::cancel() {
    cancelled = true;
    if (process)
        _stopProcess();
}

QCoro::AsyncGenerator<BackupProgress> BackupService::backup(QString udid, QString backupRoot) {
    // The process, the kill timer and the flags describe one backup; a second one would take them over and
    // leave the first beyond cancel's reach.
    if (_running)
        throw MessageException(QStringLiteral("Another backup is still running"));
    _running = true;
    struct Running {
        bool &flag;
        ~Running() { flag = false; }
    } running{_running};
    cancelled = false;
    if (!deviceFolder(backupRoot, udid))
        throw MessageException(QStringLiteral("Not a device id: ") + udid);
    {
        // The root may sit on a slow drive; the UI thread does not wait for it, and a cancel meanwhile is
        // seen below. The watcher lives in this frame, so a listener that goes away meanwhile leaves nothing
        // behind that could resume it. Its signal comes through the event loop even when the work is already
        // done.
        QFutureWatcher<bool> watcher;
        watcher.setFuture(QtConcurrent::run([backupRoot] { return QDir().mkpath(backupRoot); }));
        do {
            co_await SignalWait(&watcher, &QFutureWatcherBase::finished);
        } while (!watcher.isFinished());
        if (!watcher.result())
            throw MessageException(QStringLiteral("Could not create the backup folder ") + backupRoot);
    }
    if (cancelled) {
        BackupProgress ev = event(BackupPhase::cancelled);
        co_yield ev;
        co_return;
    }
    {
        BackupProgress ev = event(BackupPhase::starting);
        co_yield ev;
    }

    static const QRegularExpression percent(QStringLiteral("([0-9]{1,3}(?:\\.[0-9]+)?)\\s*%"));
    const QString exitPrefix = QString::fromLatin1(ProcessRunner::exitLinePrefix);
    bool sawError = false;
    double fraction = 0.0;
    QStringList args{QStringLiteral("-u"), udid, QStringLiteral("backup"), QStringLiteral("--full"),
                     backupRoot};
    auto lines = runner.stream(std::move(args), [this](QProcess *p) {
        process = p;
        // A cancel that came before the tool was up still stops it.
        if (cancelled)
            _stopProcess();
    });
    QCORO_FOREACH(const QString &line, lines) {
        if (line.startsWith(exitPrefix)) {
            bool ok = false;
            int code = line.mid(exitPrefix.size()).toInt(&ok);
            if (!ok)
                code = -1;
            process = nullptr;
            killTimer.stop();
            _killTarget = nullptr;
            if (killRequested || cancelled) {
                killRequested = false;
                BackupProgress ev = event(BackupPhase::cancelled);
                co_yield ev;
                co_return;
            }
            BackupProgress ev;
            if (code == 0 && !sawError) {
                ev = QFileInfo::exists(*manifestPath(backupRoot, udid))
                         ? event(BackupPhase::finished, 1.0)
                         : event(BackupPhase::failed, std::nullopt, QStringLiteral("Manifest.db missing"));
            } else {
                ev =
                    event(BackupPhase::failed, std::nullopt, QStringLiteral("exit ") + QString::number(code));
            }
            co_yield ev;
            co_return;
        }

        const QString lower = line.toLower();
        if (lower.contains(QLatin1String("backup failed")) || lower.contains(QLatin1String("error code")) ||
            lower.startsWith(QLatin1String("error")))
            sawError = true;
        const QRegularExpressionMatch match = percent.match(line);
        BackupProgress ev;
        if (match.hasMatch()) {
            bool ok = false;
            double value = match.captured(1).toDouble(&ok);
            if (!ok)
                value = 0;
            fraction = std::max(fraction, value / 100.0);
            ev = event(BackupPhase::receiving, fraction, line);
        } else if (lower.contains(QLatin1String("receiving")) || lower.contains(QLatin1String("sending"))) {
            ev = event(BackupPhase::receiving, fraction, line);
        } else {
            ev = event(BackupPhase::preparing, fraction, line);
        }
        co_yield ev;
    }
}

QCoro::Task<bool> BackupService::_passwordFromEnvironment() {
    const QString path = runner.pathFor(kTool);
    const auto known = _passwordEnvByTool.constFind(path);
    if (known != _passwordEnvByTool.cend())
        co_return *known;
    bool named = false;
    try {
        QStringList args{QStringLiteral("-h")};
        const ProcessOutput help = co_await runner.run(kTool, std::move(args), helpTimeout);
        named = help.combined().contains(QLatin1String("BACKUP_PASSWORD"));
    } catch (const ToolNotFoundException &) {
        throw;
    } catch (const std::exception &) {
        // A tool whose help cannot be read is taken to be one that reads the argument only.
    }
    _passwordEnvByTool.insert(path, named);
    co_return named;
}

QCoro::Task<QString> BackupService::setEncryption(QString udid, bool enable, QString password) {
    QStringList args{QStringLiteral("-u"), udid, QStringLiteral("encryption"),
                     enable ? QStringLiteral("on") : QStringLiteral("off")};
    RunOptions options;
    // An argument is readable by every user of the computer in the process list while the tool runs; a tool
    // that reads the password from its environment gets it there instead.
    if (co_await _passwordFromEnvironment())
        options.extraEnv.insert(enable ? QStringLiteral("BACKUP_PASSWORD_NEW") : QStringLiteral("BACKUP_PASSWORD"),
                                password);
    else
        args << password;
    const ProcessOutput output = co_await runner.run(kTool, std::move(args), encryptionTimeout, std::move(options));
    const QString combined = output.combined();
    const QString lower = combined.toLower();
    if (output.exitCode == 0 && !lower.contains(QLatin1String("error")))
        co_return combined;
    if (output.exitCode == 0 && lower.contains(QLatin1String("already")))
        co_return combined;
    if (lower.contains(QLatin1String("wrong")) || lower.contains(QLatin1String("incorrect")) ||
        lower.contains(QLatin1String("password")))
        throw BackupException(QStringLiteral("wrong_password"));
    throw BackupException(combined);
}

QCoro::Task<bool> BackupService::isBackupEncrypted(QString backupRoot, QString udid) {
    const auto manifest = manifestPath(backupRoot, udid);
    if (!manifest || !QFileInfo::exists(*manifest))
        co_return false;
    QFile file(*manifest);
    if (!file.open(QIODevice::ReadOnly))
        throw MessageException(QStringLiteral("Could not open %1: %2").arg(*manifest, file.errorString()));
    const QByteArray head = file.read(16);
    const bool readFailed = file.error() != QFileDevice::NoError;
    const QString why = file.errorString();
    file.close();
    if (readFailed)
        throw MessageException(QStringLiteral("Could not read %1: %2").arg(*manifest, why));
    static const QByteArray sqliteHeader("SQLite format 3\0", 16);
    co_return head != sqliteHeader;
}

bool BackupService::existingBackup(const QString &backupRoot, const QString &udid) const {
    const auto manifest = manifestPath(backupRoot, udid);
    return manifest && QFileInfo::exists(*manifest);
}

std::optional<QDateTime> BackupService::existingBackupTime(const QString &backupRoot,
                                                           const QString &udid) const {
    const auto manifest = manifestPath(backupRoot, udid);
    if (!manifest)
        return std::nullopt;
    const QFileInfo info(*manifest);
    if (!info.exists())
        return std::nullopt;
    return info.lastModified();
}

QCoro::Task<> BackupService::deleteBackup(QString backupRoot, QString udid) {
    const auto folder = deviceFolder(backupRoot, udid);
    if (!folder)
        throw MessageException(QStringLiteral("Not a device id: ") + udid);
    const QString path = *folder;
    const auto remove = [path] {
        QDir dir(path);
        if (dir.exists() && !dir.removeRecursively())
            throw MessageException(QStringLiteral("Could not delete ") + path);
    };
    co_await runOnWorker(remove);
}
