/*
 * Runs the sharefs daemon as a child process that mounts the backing folder at the mount folder
 * and takes one-line commands on a control socket. mount waits for the daemon's ready line.
 * command sends one line and returns the one-line reply, and fail, waiting and goAfter are built
 * on it. Guard threads started by goAfter are woken and joined by the destructor before it stops
 * the daemon and detaches any mount left behind. ShareHome points HOME and the XDG folders into
 * the mount while it lives, then puts them back.
 */
#include "share_fs.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>

#include <sys/mount.h>
#include <unistd.h>

std::optional<QString> ShareFs::unavailable() {
    if (!QFileInfo::exists(QStringLiteral("/dev/fuse")))
        return QStringLiteral("/dev/fuse is missing: this machine cannot mount a FUSE file system");
    return std::nullopt;
}

ShareFs::ShareFs(const QString &sharefsBinary, Options options) : _binary(sharefsBinary), _options(options) {
    QDir().mkpath(mountPath());
    QDir().mkpath(backingPath());
}

// _ending is set under the lock and the guards are woken, so any guard still waiting returns
// without sending go. They are joined before the daemon is stopped; without the wake, join would
// block for each guard's whole wait.
ShareFs::~ShareFs() {
    {
        const std::lock_guard lock(_guardLock);
        _ending = true;
    }
    _guardWake.notify_all();
    for (std::thread &guard : _guards)
        guard.join();
    if (_process.state() != QProcess::NotRunning) {
        // Let go of held requests first, so that whatever waits on the share ends on its own.
        command(QStringLiteral("go"));
        _process.terminate();
        if (!_process.waitForFinished(5000)) {
            _process.kill();
            _process.waitForFinished(5000);
        }
    }
    // A daemon that was killed leaves its mount behind; detach it so that the folder can be removed.
    if (_mounted) {
        const QByteArray path = QFile::encodeName(mountPath());
        // umount2 with MNT_DETACH needs privilege. When it fails for a user other than root,
        // fusermount3 -u -z performs the same lazy unmount.
        if (umount2(path.constData(), MNT_DETACH) != 0 && geteuid() != 0)
            QProcess::execute(QStringLiteral("fusermount3"),
                              {QStringLiteral("-u"), QStringLiteral("-z"), mountPath()});
    }
}

// The daemon's stdin is the null device. It gets 10 s to start, then each wait for its first line
// gets up to 20 s. On a timeout, stderr is collected after giving the process 1 s to finish. The
// first line must be exactly "ready"; only then is _mounted set, so the destructor unmounts only
// what was mounted. error must point somewhere on every failure path.
bool ShareFs::mount(QString *error) {
    QStringList args;
    if (_options.refuseAllRenameFlags)
        args << QStringLiteral("--refuse-rename-flags");
    args << backingPath() << mountPath() << _dir.filePath(QStringLiteral("control"));
    _process.setStandardInputFile(QProcess::nullDevice());
    _process.start(_binary, args);
    if (!_process.waitForStarted(10000)) {
        *error = QStringLiteral("sharefs did not start: ") + _process.errorString();
        return false;
    }
    while (!_process.canReadLine()) {
        if (!_process.waitForReadyRead(20000)) {
            _process.waitForFinished(1000);
            *error = QStringLiteral("sharefs did not mount: ") +
                     QString::fromLocal8Bit(_process.readAllStandardError());
            return false;
        }
    }
    if (_process.readLine().trimmed() != "ready") {
        *error = QStringLiteral("sharefs said something else than ready");
        return false;
    }
    _mounted = true;
    return true;
}

// Each command opens a new connection. Failures return text starting with "error" rather than
// throwing, so callers that compare with "ok" treat them as failures.
QString ShareFs::command(const QString &line) {
    QLocalSocket socket;
    socket.connectToServer(_dir.filePath(QStringLiteral("control")));
    if (!socket.waitForConnected(5000))
        return QStringLiteral("error no control socket: ") + socket.errorString();
    socket.write(line.toUtf8() + '\n');
    socket.flush();
    while (!socket.canReadLine()) {
        if (!socket.waitForReadyRead(5000))
            return QStringLiteral("error no answer");
    }
    return QString::fromUtf8(socket.readLine()).trimmed();
}

// For example, fail("open", "*.jpg", 2) sends "eio open *.jpg 2". A count of 0 or less leaves the
// count off. The result is true only when the reply is exactly "ok".
bool ShareFs::fail(const QString &op, const QString &pattern, int count) {
    QString line = QStringLiteral("eio %1 %2").arg(op, pattern);
    if (count > 0)
        line += QStringLiteral(" %1").arg(count);
    return command(line) == QLatin1String("ok");
}

// Each call adds a thread. wait_for with the predicate returns true when _ending is set before the
// wait runs out, and the thread then leaves without go. The lock is dropped before go so the
// destructor can take it meanwhile.
void ShareFs::goAfter(std::chrono::milliseconds wait) {
    _guards.emplace_back([this, wait] {
        std::unique_lock lock(_guardLock);
        if (_guardWake.wait_for(lock, wait, [this] { return _ending; }))
            return;
        lock.unlock();
        go();
    });
}

// "ok 3" gives 3. Any other reply, or a count that is not a number, gives -1.
int ShareFs::waiting() {
    const QString reply = command(QStringLiteral("waiting"));
    if (!reply.startsWith(QLatin1String("ok ")))
        return -1;
    bool ok = false;
    const int n = reply.mid(3).toInt(&ok);
    return ok ? n : -1;
}

// For each variable, creates its folder, remembers its old value or that it was unset, then sets
// the new path.
ShareHome::ShareHome(const ShareFs &share) : _path(share.mountPath() + QStringLiteral("/home")) {
    const std::pair<const char *, QString> vars[] = {{"HOME", _path},
                                                     {"XDG_DATA_HOME", _path + "/data"},
                                                     {"XDG_CACHE_HOME", _path + "/cache"},
                                                     {"XDG_CONFIG_HOME", _path + "/config"}};
    for (const auto &[name, value] : vars) {
        QDir().mkpath(value);
        _old.emplace_back(name,
                          qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
        qputenv(name, QFile::encodeName(value));
    }
}

// Variables that were unset before are unset again, not set to empty.
ShareHome::~ShareHome() {
    for (const auto &[name, value] : _old) {
        if (value)
            qputenv(name.constData(), *value);
        else
            qunsetenv(name.constData());
    }
}
