#include "services/backup_service.h"

#include "core/utils/signal_wait.h"
#include "core/utils/worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QRegularExpression>

#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>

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

struct BackupService::Run {
    bool cancelled = false;
    bool killRequested = false;
    QPointer<QProcess> process;
    // Kills the tool when it has not ended in time after a cancel.
    QTimer killTimer;

    Run() {
        killTimer.setSingleShot(true);
        QObject::connect(&killTimer, &QTimer::timeout, &killTimer, [this] {
            if (process)
                process->kill();
        });
    }
};

BackupService::BackupService(ProcessRunner &runner) : runner(runner) {}

BackupService::~BackupService() = default;

QList<QProcess *> BackupService::processes() const {
    QList<QProcess *> list;
    for (const std::shared_ptr<Run> &run : _runs) {
        if (run->process)
            list << run->process.data();
    }
    return list;
}

void BackupService::_stopProcess(Run &run) {
    run.killRequested = true;
    run.process->terminate();
    run.killTimer.start(killDelay);
}

void BackupService::cancel() {
    cancelled = true;
    for (const std::shared_ptr<Run> &run : _runs) {
        if (run->cancelled)
            continue; // its kill timer is already running
        run->cancelled = true;
        if (run->process)
            _stopProcess(*run);
    }
}

QCoro::AsyncGenerator<BackupProgress> BackupService::backup(QString udid, QString backupRoot) {
    // A backup that was cancelled may still be ending (its folder being made, its tool being stopped); it
    // keeps its own state and does not hold the next one back.
    if (std::any_of(_runs.cbegin(), _runs.cend(),
                    [](const std::shared_ptr<Run> &r) { return !r->cancelled; }))
        throw MessageException(QStringLiteral("Another backup is still running"));
    if (!deviceFolder(backupRoot, udid))
        throw MessageException(QStringLiteral("Not a device id: ") + udid);
    const auto run = std::make_shared<Run>();
    _runs.push_back(run);
    struct Forget {
        std::vector<std::shared_ptr<Run>> &runs;
        const Run *run;
        ~Forget() {
            std::erase_if(runs, [this](const std::shared_ptr<Run> &r) { return r.get() == run; });
        }
    } forget{_runs, run.get()};
    cancelled = false;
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
    if (run->cancelled) {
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
    // The callback runs while this frame stands, inside the stream below.
    auto lines = runner.stream(std::move(args), [this, r = run.get()](QProcess *p) {
        r->process = p;
        // A cancel that came before the tool was up still stops it.
        if (r->cancelled)
            _stopProcess(*r);
    });
    QCORO_FOREACH(const QString &line, lines) {
        if (line.startsWith(exitPrefix)) {
            bool ok = false;
            int code = line.mid(exitPrefix.size()).toInt(&ok);
            if (!ok)
                code = -1;
            run->process = nullptr;
            run->killTimer.stop();
            if (run->killRequested || run->cancelled) {
                run->killRequested = false;
                BackupProgress ev = event(BackupPhase::cancelled);
                co_yield ev;
                co_return;
            }
            BackupProgress ev;
            if (code == 0 && !sawError) {
                // As for the root folder: on a worker, awaited in this frame.
                QFutureWatcher<bool> watcher;
                watcher.setFuture(QtConcurrent::run(
                    [manifest = *manifestPath(backupRoot, udid)] { return QFileInfo::exists(manifest); }));
                do {
                    co_await SignalWait(&watcher, &QFutureWatcherBase::finished);
                } while (!watcher.isFinished());
                ev = watcher.result()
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
        options.extraEnv.insert(
            enable ? QStringLiteral("BACKUP_PASSWORD_NEW") : QStringLiteral("BACKUP_PASSWORD"), password);
    else
        args << password;
    const ProcessOutput output =
        co_await runner.run(kTool, std::move(args), encryptionTimeout, std::move(options));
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
    if (!manifest)
        co_return false;
    auto look = [path = *manifest] {
        if (!QFileInfo::exists(path))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw MessageException(QStringLiteral("Could not open %1: %2").arg(path, file.errorString()));
        const QByteArray head = file.read(16);
        const bool readFailed = file.error() != QFileDevice::NoError;
        const QString why = file.errorString();
        file.close();
        if (readFailed)
            throw MessageException(QStringLiteral("Could not read %1: %2").arg(path, why));
        static const QByteArray sqliteHeader("SQLite format 3\0", 16);
        return head != sqliteHeader;
    };
    co_return co_await runOnWorker(look);
}

QCoro::Task<bool> BackupService::existingBackup(QString backupRoot, QString udid) {
    const std::optional<QDateTime> when = co_await existingBackupTime(std::move(backupRoot), std::move(udid));
    co_return when.has_value();
}

QCoro::Task<std::optional<QDateTime>> BackupService::existingBackupTime(QString backupRoot, QString udid) {
    const auto manifest = manifestPath(backupRoot, udid);
    if (!manifest)
        co_return std::nullopt;
    auto look = [path = *manifest]() -> std::optional<QDateTime> {
        const QFileInfo info(path);
        if (!info.exists())
            return std::nullopt;
        return info.lastModified();
    };
    co_return co_await runOnWorker(look);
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
