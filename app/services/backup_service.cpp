#include "services/backup_service.h"

#include "core/utils/bounded_pool.h"
#include "core/utils/signal_wait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// What the interactive prompt of the tool writes on standard error: the question, and a star for every
// character read.
QString withoutPrompts(const QString &text) {
    static const QRegularExpression prompt(
        QStringLiteral("^Enter (?:new|current) backup password(?: \\(repeat\\))?: \\**\\s*$"));
    QStringList kept;
    for (const QString &line : text.split(u'\n')) {
        if (!prompt.match(line).hasMatch())
            kept << line;
    }
    return kept.join(u'\n');
}

// The tool's reader keeps only printable ASCII characters (isprint in the C locale) and at most 255 of them;
// other passwords would reach the phone changed.
bool readableAtThePrompt(const QString &password) {
    if (password.isEmpty() || password.size() > 255)
        return false;
    return std::all_of(password.cbegin(), password.cend(),
                       [](QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7e; });
}

// A call on path failed as errno says: text holds the path (%1) and the system's words (%2), the reason's key
// names them "path" and "detail".
[[noreturn]] void systemFailure(const QString &text, const QString &key, const QString &path) {
    const QString why = QString::fromLocal8Bit(std::strerror(errno));
    throw MessageException(
        text.arg(path, why),
        Reason(key).with(QStringLiteral("path"), path).with(QStringLiteral("detail"), why));
}

// The first 16 bytes of a manifest, opened so that something other than a regular file (a FIFO, a device)
// can never hold the call, and that a link named Manifest.db is not followed, as the backup's reader does
// not follow it.
QByteArray manifestHead(const QString &path) {
    const int fd =
        ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP)
        throw MessageException(QStringLiteral("The backup's Manifest.db is a symbolic link; it is not read"),
                               Reason(QStringLiteral("failure.manifest_is_link"))
                                   .with(QStringLiteral("file"), QStringLiteral("Manifest.db")));
    if (fd < 0)
        systemFailure(QStringLiteral("Could not open %1: %2"), QStringLiteral("failure.could_not_open"),
                      path);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        throw MessageException(
            path + QStringLiteral(" is not a regular file; it is not read"),
            Reason(QStringLiteral("failure.not_regular_file")).with(QStringLiteral("path"), path));
    QByteArray head(16, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < head.size()) {
        const ssize_t n = ::read(fd, head.data() + got, size_t(head.size() - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            systemFailure(QStringLiteral("Could not read %1: %2"), QStringLiteral("failure.could_not_read"),
                          path);
        if (n == 0)
            break;
        got += n;
    }
    head.truncate(got);
    return head;
}

MessageException notDeviceId(const QString &udid) {
    return MessageException(
        QStringLiteral("Not a device id: ") + udid,
        Reason(QStringLiteral("failure.not_device_id")).with(QStringLiteral("udid"), udid));
}

BackupProgress event(BackupPhase phase, std::optional<double> fraction = std::nullopt, QString message = {},
                     Reason reason = {}) {
    return BackupProgress{phase, fraction, std::move(message), std::move(reason)};
}

} // namespace

bool isBackupFailureLine(const QString &line) {
    return line.contains(QLatin1String("backup failed"), Qt::CaseInsensitive) ||
           line.contains(QLatin1String("error code"), Qt::CaseInsensitive) ||
           line.startsWith(QLatin1String("error"), Qt::CaseInsensitive);
}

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
    const QString udid;
    bool cancelled = false;
    bool killRequested = false;
    QPointer<QProcess> process;
    // Kills the tool when it has not ended in time after a cancel.
    QTimer killTimer;

    explicit Run(QString udid) : udid(std::move(udid)) {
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
        throw MessageException(QStringLiteral("Another backup is still running"),
                               Reason(QStringLiteral("failure.backup_running")));
    if (!deviceFolder(backupRoot, udid))
        throw notDeviceId(udid);
    const auto run = std::make_shared<Run>(udid);
    _runs.push_back(run);
    struct Forget {
        std::vector<std::shared_ptr<Run>> &runs;
        const Run *run;
        ~Forget() {
            std::erase_if(runs, [this](const std::shared_ptr<Run> &r) { return r.get() == run; });
        }
    } forget{_runs, run.get()};
    cancelled = false;
    // Two tools would write one backup folder: a cancelled backup of this phone whose tool is still being
    // stopped is waited for, within a bound.
    const auto earlierRun = [this, self = run.get()] {
        return std::any_of(_runs.cbegin(), _runs.cend(), [self](const std::shared_ptr<Run> &r) {
            return r.get() != self && r->udid == self->udid;
        });
    };
    if (earlierRun()) {
        const QDeadlineTimer deadline(earlierRunWait);
        QTimer tick;
        tick.start(std::chrono::milliseconds(25));
        while (earlierRun() && !run->cancelled && !deadline.hasExpired())
            co_await SignalWait(&tick, &QTimer::timeout);
        if (earlierRun() && !run->cancelled)
            throw MessageException(QStringLiteral("The previous backup of this phone has not ended yet; try "
                                                  "again once it has"),
                                   Reason(QStringLiteral("failure.previous_backup_running")));
    }
    {
        // The root may sit on a drive that does not answer; the UI thread does not wait for it, nor does the
        // exit, and a cancel meanwhile is seen below. The watcher lives in this frame, so a listener that
        // goes away meanwhile leaves nothing behind that could resume it. Its signal comes through the event
        // loop even when the work is already done.
        QFutureWatcher<worker_detail::Outcome<bool>> watcher;
        auto make = [backupRoot, hook = fileCallHook] {
            if (hook)
                hook();
            return QDir().mkpath(backupRoot);
        };
        watcher.setFuture(startOnPool(outsideMediaPool(), std::move(make)));
        do {
            co_await SignalWait(&watcher, &QFutureWatcherBase::finished);
        } while (!watcher.isFinished());
        if (!worker_detail::resultOf(watcher.result()))
            throw MessageException(QStringLiteral("Could not create the backup folder ") + backupRoot,
                                   Reason(QStringLiteral("failure.could_not_create_backup_folder"))
                                       .with(QStringLiteral("path"), backupRoot));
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
                // As for the root folder: off the event loop, awaited in this frame.
                QFutureWatcher<worker_detail::Outcome<bool>> watcher;
                auto look = [manifest = *manifestPath(backupRoot, udid), hook = fileCallHook] {
                    if (hook)
                        hook();
                    return QFileInfo::exists(manifest);
                };
                watcher.setFuture(startOnPool(outsideMediaPool(), std::move(look)));
                do {
                    co_await SignalWait(&watcher, &QFutureWatcherBase::finished);
                } while (!watcher.isFinished());
                ev = worker_detail::resultOf(watcher.result())
                         ? event(BackupPhase::finished, 1.0)
                         : event(BackupPhase::failed, std::nullopt, QStringLiteral("Manifest.db missing"),
                                 Reason(QStringLiteral("failure.manifest_missing"))
                                     .with(QStringLiteral("file"), QStringLiteral("Manifest.db")));
            } else {
                ev = event(BackupPhase::failed, std::nullopt, QStringLiteral("exit ") + QString::number(code),
                           Reason(QStringLiteral("failure.backup_exit"))
                               .with(QStringLiteral("code"), QString::number(code)));
            }
            co_yield ev;
            co_return;
        }

        if (isBackupFailureLine(line))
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
        } else if (line.contains(QLatin1String("receiving"), Qt::CaseInsensitive) ||
                   line.contains(QLatin1String("sending"), Qt::CaseInsensitive)) {
            ev = event(BackupPhase::receiving, fraction, line);
        } else {
            ev = event(BackupPhase::preparing, fraction, line);
        }
        co_yield ev;
    }
}

QCoro::Task<std::optional<bool>> BackupService::_passwordFromEnvironment() {
    const QString path = runner.pathFor(kTool);
    const auto known = _passwordEnvByTool.constFind(path);
    if (known != _passwordEnvByTool.cend())
        co_return *known;
    bool named = false;
    bool answered = false;
    try {
        QStringList args{QStringLiteral("-h")};
        const ProcessOutput help = co_await runner.run(kTool, std::move(args), helpTimeout);
        named = help.combined().contains(QLatin1String("BACKUP_PASSWORD"));
        // The tool prints its help and ends; a run that timed out, was killed or printed nothing said
        // nothing about the tool.
        answered = named || (help.exitCode == 0 && !help.stdOut.trimmed().isEmpty());
    } catch (const ToolNotFoundException &) {
        throw;
    } catch (const std::exception &) {
    }
    // Without an answer nothing is known of the tool, and the next look asks again.
    if (!answered)
        co_return std::nullopt;
    _passwordEnvByTool.insert(path, named);
    co_return named;
}

QCoro::Task<QString> BackupService::setEncryption(QString udid, bool enable, QString password) {
    QStringList args{QStringLiteral("-u"), udid};
    const QStringList command{QStringLiteral("encryption"),
                              enable ? QStringLiteral("on") : QStringLiteral("off")};
    RunOptions options;
    // An argument is readable by every user of the computer in the process list while the tool runs. A tool
    // that reads the password from its environment gets it there; else the interactive mode reads it from
    // standard input (twice when it is set), for every password that its reader takes as it is. Only the
    // others go as the argument, the one way they reach the tool whole, and only to a tool that said it
    // reads them no other way.
    std::optional<bool> fromEnvironment = co_await _passwordFromEnvironment();
    if (!fromEnvironment)
        fromEnvironment = co_await _passwordFromEnvironment();
    if (fromEnvironment == true) {
        options.extraEnv.insert(
            enable ? QStringLiteral("BACKUP_PASSWORD_NEW") : QStringLiteral("BACKUP_PASSWORD"), password);
        args << command;
    } else if (readableAtThePrompt(password)) {
        // Before the command: the word after "on" or "off" is taken for the password, whatever it is.
        args << QStringLiteral("-i") << command;
        QByteArray input = password.toLatin1() + '\n';
        if (enable)
            input += input;
        options.onProcess = [input](const ToolProcess &process) {
            process.write(input);
            process.closeWriteChannel();
        };
    } else if (fromEnvironment == false) {
        args << command << password;
    } else {
        throw BackupException(
            QStringLiteral("Could not tell how idevicebackup2 takes a password: it did not answer when asked "
                           "for its help. The backup encryption was not switched, since the password would "
                           "have been visible to every user of this computer."),
            Reason(QStringLiteral("failure.password_way_unknown")).with(QStringLiteral("tool"), kTool));
    }
    ProcessOutput output = co_await runner.run(kTool, std::move(args), encryptionTimeout, std::move(options));
    output.stdErr = withoutPrompts(output.stdErr);
    const QString combined = output.combined();
    // Searched in place: the output may be megabytes long, and a lower-case copy would double it.
    const auto has = [&combined](QLatin1String word) { return combined.contains(word, Qt::CaseInsensitive); };
    if (output.exitCode == 0 && !has(QLatin1String("error")))
        co_return combined;
    if (output.exitCode == 0 && has(QLatin1String("already")))
        co_return combined;
    if (has(QLatin1String("wrong")) || has(QLatin1String("incorrect")) || has(QLatin1String("password")))
        throw BackupException(QStringLiteral("wrong_password"));
    throw BackupException(combined);
}

template <typename F> QCoro::Task<std::invoke_result_t<F>> BackupService::_onFolder(F call) {
    auto hooked = [call = std::move(call), hook = fileCallHook]() {
        if (hook)
            hook();
        return call();
    };
    co_return co_await runOnPool(outsideMediaPool(), std::move(hooked));
}

QCoro::Task<bool> BackupService::isBackupEncrypted(QString backupRoot, QString udid) {
    const auto manifest = manifestPath(backupRoot, udid);
    if (!manifest)
        co_return false;
    auto look = [path = *manifest] {
        if (!QFileInfo::exists(path) && !QFileInfo(path).isSymLink())
            return false;
        static const QByteArray sqliteHeader("SQLite format 3\0", 16);
        return manifestHead(path) != sqliteHeader;
    };
    co_return co_await _onFolder(std::move(look));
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
    co_return co_await _onFolder(std::move(look));
}

QCoro::Task<BackupFolderLook> BackupService::lookAtBackupFolder(QString backupRoot, QString udid) {
    const std::optional<QString> manifest = udid.isEmpty() ? std::nullopt : manifestPath(backupRoot, udid);
    auto look = [root = backupRoot, manifest, hook = fileCallHook]() -> BackupFolderLook {
        if (hook)
            hook();
        if (!manifest) {
            (void)QFileInfo::exists(root); // asked only so that a root that does not answer is seen
            return {};
        }
        // lstat: a link named Manifest.db is not followed, as the backup's reader does not follow it.
        struct stat st {};
        if (::lstat(QFile::encodeName(*manifest).constData(), &st) != 0)
            return {};
        if (!S_ISREG(st.st_mode))
            return {BackupFolderLook::Found::notAFile, std::nullopt};
        return {BackupFolderLook::Found::backup, QFileInfo(*manifest).lastModified()};
    };
    const std::shared_ptr<BoundedPool> threads = _looks.of(QDir::cleanPath(backupRoot));
    co_return co_await runOnPool(*threads, std::move(look));
}

QCoro::Task<> BackupService::deleteBackup(QString backupRoot, QString udid) {
    const auto folder = deviceFolder(backupRoot, udid);
    if (!folder)
        throw notDeviceId(udid);
    const QString path = *folder;
    auto remove = [path] {
        QDir dir(path);
        if (dir.exists() && !dir.removeRecursively())
            throw MessageException(
                QStringLiteral("Could not delete ") + path,
                Reason(QStringLiteral("failure.could_not_delete")).with(QStringLiteral("path"), path));
    };
    co_await _onFolder(std::move(remove));
}
