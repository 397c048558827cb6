#include "services/ifuse_backend.h"

#include "core/utils/app_paths.h"
#include "core/utils/errors.h"
#include "core/utils/signal_wait.h"
#include "services/process_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>

namespace {

// Tells the waiting coroutine, on the main thread, that the worker has its answer.
class ProbeDone : public QObject {
    Q_OBJECT
signals:
    void done();
};

struct ProbeResult {
    std::atomic<bool> finished{false};
    std::atomic<bool> alive{false};
};

bool safeUdid(const QString &udid) {
    return !udid.isEmpty() && udid != u"." && udid != u".." && !udid.contains(u'/') &&
           !udid.contains(u'\\') && !udid.contains(QChar(0));
}

#ifdef Q_OS_UNIX
// The local wall-clock time of a file time. QDateTime's own local conversion re-reads the zone file on every
// call, which would cost a scan of a big camera roll more than listing it.
QDateTime localTime(const timespec &ts) {
    const qint64 ms = qint64(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    struct tm parts {};
    const time_t seconds = ts.tv_sec;
    if (!::localtime_r(&seconds, &parts))
        return QDateTime::fromMSecsSinceEpoch(ms);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::OffsetFromUTC, int(parts.tm_gmtoff));
}
#endif

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void listingFailed(const QString &path, int error) {
    throw MessageException(QStringLiteral("Could not list ") + path + QStringLiteral(": ") +
                               systemError(error),
                           Reason(QStringLiteral("failure.could_not_list"))
                               .with(QStringLiteral("path"), path)
                               .with(QStringLiteral("detail"), systemError(error)));
}

// A folder's entries, read on a worker thread. A folder that is not there gives no entries; any other
// failure throws, so that a half-read folder never passes for a complete one.
QList<AfcEntry> listFolder(const QString &local, const QString &path) {
    QList<AfcEntry> entries;
#ifdef Q_OS_UNIX
    DIR *dir = ::opendir(QFile::encodeName(local).constData());
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR)
            return entries;
        listingFailed(path, errno);
    }
    const std::unique_ptr<DIR, int (*)(DIR *)> closer(dir, ::closedir);
    // Entry paths share the folder part; only the name is appended per entry.
    QString prefix = path.startsWith(u'/') ? path : u'/' + path;
    if (!prefix.endsWith(u'/'))
        prefix += u'/';
    // One lstat per entry, links not followed.
    const int fd = ::dirfd(dir);
    while (true) {
        errno = 0;
        const dirent *d = ::readdir(dir);
        if (!d) {
            if (errno != 0)
                listingFailed(path, errno);
            break;
        }
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, ".."))
            continue;
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // Removed since the folder was read: no longer one of its entries.
            if (errno == ENOENT)
                continue;
            listingFailed(path, errno);
        }
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            continue;
        const QString name = QFile::decodeName(d->d_name);
        if (S_ISDIR(st.st_mode))
            entries.append({prefix + name, name, true, 0, std::nullopt});
        else
            entries.append({prefix + name, name, false, qint64(st.st_size), localTime(st.st_mtim)});
    }
#else
    const QFileInfo folder(local);
    if (!folder.isDir())
        return entries;
    QDirIterator it(local, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        if (info.isDir())
            entries.append(
                {IfuseBackend::_join(path, info.fileName()), info.fileName(), true, 0, std::nullopt});
        else if (info.isFile())
            entries.append({IfuseBackend::_join(path, info.fileName()), info.fileName(), false, info.size(),
                            info.lastModified()});
    }
#endif
    return entries;
}

// One file copied on a worker thread: false when the source is not there; errors come back as text.
struct Copy {
    bool copied = false;
    QString error;
    Reason reason;
    // The mount answered that its phone is gone.
    bool phoneGone = false;
    // Only as an answer that ifuse also gives while its phone stays (EIO for one file the phone cannot read,
    // ECONNABORTED for one call cut short): the mount's root must confirm it.
    bool onlyIoError = false;
    // The phone's file got shorter while it was read: it changed on the phone meanwhile.
    bool changed = false;
};

// How the mount answers once its phone has left: ifuse lost its connection (ENOTCONN), the phone no longer
// answers ifuse (EIO), or a call in flight when the daemon died was cut off (ECONNABORTED).
bool phoneLeft(int error) {
    return error == ENOTCONN || error == EIO || error == ECONNABORTED;
}

// An answer that tells the phone gone only when the mount's root no longer answers either.
bool needsConfirming(int error) {
    return error == EIO || error == ECONNABORTED;
}

// The call of a copy that failed: its errno, and whether it read the phone's file.
struct CopyFailure {
    int error = 0;
    bool reading = false;
};

#ifdef Q_OS_UNIX
// A new file at path for writing: whatever has the name already (a staging file left by a crash, a link) is
// replaced, never written through.
int createFresh(const QByteArray &path) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
    int fd = ::open(path.constData(), flags, 0644);
    if (fd < 0 && errno == EEXIST && ::unlink(path.constData()) == 0)
        fd = ::open(path.constData(), flags, 0644);
    return fd;
}
#endif

#ifdef Q_OS_UNIX
// Writes all of data, or fails with the errno of the write that stopped (a write that takes nothing is a
// full disk).
bool writeAll(const IfuseBackend::CopyCalls &io, int fd, const char *data, size_t length, int &error) {
    while (length > 0) {
        const ssize_t n = io.write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : ENOSPC;
            return false;
        }
        data += n;
        length -= size_t(n);
    }
    return true;
}

// Copies the rest of in to out; the failing call, or an error of 0. left: what is still to come.
CopyFailure copyContent(const IfuseBackend::CopyCalls &io, int in, int out, off_t &left) {
    bool ranged = true;
    char buffer[65536];
    while (left > 0) {
        ssize_t n;
        if (ranged) {
            n = io.copyRange(in, out, size_t(left));
            if (n < 0) {
                const int error = errno;
                if (error == EINTR)
                    continue;
                // Between two file systems the kernel may not copy: from here on, plain reads and writes.
                // They also tell which side failed, where the kernel's copy does not.
                if (error == EXDEV || error == ENOSYS || error == EINVAL || error == EOPNOTSUPP ||
                    phoneLeft(error)) {
                    ranged = false;
                    continue;
                }
                return {error, false};
            }
            // Some file systems answer 0 where they cannot copy; plain reads tell whether the file ended.
            if (n == 0) {
                ranged = false;
                continue;
            }
        } else {
            n = io.read(in, buffer, size_t(std::min<off_t>(left, off_t(sizeof buffer))));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return {errno, true};
            }
            int error = 0;
            if (n > 0 && !writeAll(io, out, buffer, size_t(n), error))
                return {error, false};
        }
        if (n == 0)
            break; // the file got shorter while we read it
        left -= n;
    }
    return {};
}
#endif

Copy copyFile(QString source, QString local, QString remote, const IfuseBackend::CopyCalls &io) {
    Copy result;
    // why: the system's own words when it names no reason.
    const auto fail = [&](const QString &reason, const Reason &why = {}) {
        result.error = QStringLiteral("Could not copy ") + remote + QStringLiteral(" to ") + local +
                       QStringLiteral(": ") + reason;
        result.reason = Reason(QStringLiteral("failure.could_not_copy"))
                            .with(QStringLiteral("remote"), remote)
                            .with(QStringLiteral("path"), local)
                            .withCause(QStringLiteral("cause"), why, reason);
        return result;
    };
#ifdef Q_OS_UNIX
    // Plain descriptors and the kernel's copy: a copy job moves thousands of files through here.
    // Non-blocking, so that a FIFO in the media area cannot hold the worker; it is no file to copy anyway.
    const int in = io.openSource(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const auto sourceFailed = [&](int error) {
        result.phoneGone = phoneLeft(error);
        result.onlyIoError = needsConfirming(error);
        return fail(QString::fromLocal8Bit(std::strerror(error)));
    };
    if (in < 0) {
        const int error = errno;
        return error == ENOENT || error == ENOTDIR ? result : sourceFailed(error);
    }
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        const int error = errno;
        ::close(in);
        return sourceFailed(error);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return result;
    }
    const QByteArray target = QFile::encodeName(local);
    int out = createFresh(target);
    if (out < 0 && errno == ENOENT && QDir().mkpath(QFileInfo(local).absolutePath()))
        out = createFresh(target);
    QString failure;
    Reason why;
    if (out < 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        off_t left = st.st_size;
        if (const CopyFailure copyFailed = copyContent(io, in, out, left); copyFailed.error != 0) {
            failure = QString::fromLocal8Bit(std::strerror(copyFailed.error));
            result.phoneGone = copyFailed.reading && phoneLeft(copyFailed.error);
            result.onlyIoError = needsConfirming(copyFailed.error);
        } else if (left > 0) {
            failure = QStringLiteral("the file on the phone ended after ") +
                      QString::number(st.st_size - left) + QStringLiteral(" of ") +
                      QString::number(st.st_size) + QStringLiteral(" bytes");
            why = Reason(QStringLiteral("failure.phone_file_ended"))
                      .withCount(QStringLiteral("have"), st.st_size - left)
                      .withCount(QStringLiteral("expected"), st.st_size);
            result.changed = true;
        }
        // A network or FUSE destination may tell of a full disk only when the file is closed.
        struct stat written {};
        if (failure.isEmpty() && ::fstat(out, &written) == 0 && written.st_size != st.st_size) {
            failure = QStringLiteral("the copy has ") + QString::number(written.st_size) + QStringLiteral(" of ") +
                      QString::number(st.st_size) + QStringLiteral(" bytes");
            why = Reason(QStringLiteral("failure.copy_has"))
                      .withCount(QStringLiteral("have"), written.st_size)
                      .withCount(QStringLiteral("expected"), st.st_size);
        }
        if (::close(out) != 0 && failure.isEmpty())
            failure = QString::fromLocal8Bit(std::strerror(errno));
        if (!failure.isEmpty())
            ::unlink(target.constData());
    }
    ::close(in);
    if (!failure.isEmpty())
        return fail(failure, why);
#else
    if (!QFileInfo(source).isFile())
        return result;
    QDir().mkpath(QFileInfo(local).absolutePath());
    std::error_code error;
    std::filesystem::copy_file(QFile::encodeName(source).toStdString(),
                               QFile::encodeName(local).toStdString(),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        QFile::remove(local);
        return fail(QString::fromStdString(error.message()));
    }
    if (QFileInfo(local).size() != QFileInfo(source).size()) {
        QFile::remove(local);
        return fail(QStringLiteral("the copy is not as long as the file on the phone"),
                    Reason(QStringLiteral("failure.copy_short")));
    }
#endif
    result.copied = true;
    return result;
}

// Whether a folder of the mount still delivers its first entry within the time: a mount whose phone left
// answers no listing. The look runs on a thread of its own, which a dead mount may hold for good.
bool answersWithin(const QString &folder, const std::function<bool(const QString &)> &readFirst,
                   std::chrono::milliseconds within) {
    struct Look {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> answer;
    };
    const auto look = std::make_shared<Look>();
    std::thread([look, folder, readFirst] {
        bool ok = false;
        try {
            ok = readFirst(folder);
        } catch (...) {
        }
        const std::lock_guard lock(look->mutex);
        look->answer = ok;
        look->done.notify_all();
    }).detach();
    std::unique_lock lock(look->mutex);
    look->done.wait_for(lock, within, [&look] { return look->answer.has_value(); });
    return look->answer.value_or(false);
}

// An EIO or ECONNABORTED counts as the phone gone only when the mount's root no longer answers either;
// otherwise it is this file's error.
Copy confirmGone(Copy copied, const QString &mount, const std::function<bool(const QString &)> &readFirst,
                 std::chrono::milliseconds within) {
    if (copied.phoneGone && copied.onlyIoError && answersWithin(mount, readFirst, within))
        copied.phoneGone = false;
    return copied;
}

// Whether the phone is gone follows the newest copy: one that found the mount disconnected, or one that
// worked.
Copy noteAnswer(Copy copied, std::atomic<bool> &phoneGone) {
    if (copied.phoneGone)
        phoneGone.store(true, std::memory_order_release);
    else if (copied.copied)
        phoneGone.store(false, std::memory_order_release);
    return copied;
}

MessageException mountNotOpen(const QString &udid) {
    return MessageException(
        QStringLiteral("The ifuse mount of ") + udid + QStringLiteral(" is not open"),
        Reason(QStringLiteral("failure.mount_not_open")).with(QStringLiteral("udid"), udid));
}

MessageException outsideMediaArea(const QString &devicePath) {
    return MessageException(
        QStringLiteral("Refused device path outside the media area: ") + devicePath,
        Reason(QStringLiteral("failure.outside_media_area")).with(QStringLiteral("path"), devicePath));
}

void throwIfFailed(const Copy &copied) {
    if (copied.phoneGone)
        throw DeviceGoneException(copied.error, copied.reason);
    if (copied.changed)
        throw CopySizeMismatch(copied.error, copied.reason);
    if (!copied.error.isEmpty())
        throw MessageException(copied.error, copied.reason);
}

} // namespace

const IfuseBackend::CopyCalls &IfuseBackend::CopyCalls::system() {
#ifdef Q_OS_UNIX
    static const CopyCalls calls{
        .openSource = [](const char *path, int flags) { return ::open(path, flags); },
        .read = [](int fd, void *data, size_t length) { return ::read(fd, data, length); },
        .copyRange = [](int in, int out,
                        size_t length) { return ::copy_file_range(in, nullptr, out, nullptr, length, 0); },
        .write = [](int fd, const void *data, size_t length) { return ::write(fd, data, length); }};
#else
    static const CopyCalls calls;
#endif
    return calls;
}

IfuseBackend::IfuseBackend(ProcessRunner &runner, QString udid) : runner(runner), udid(std::move(udid)) {}

QString IfuseBackend::mountDirFor(const QString &udid) {
    return QDir(AppPaths::supportDir()).filePath(QStringLiteral("mounts/") + udid);
}

bool IfuseBackend::defaultReadFirstEntry(const QString &folder) {
    DIR *dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir)
        return false;
    errno = 0;
    const dirent *entry = ::readdir(dir);
    const bool ok = entry != nullptr || errno == 0;
    ::closedir(dir);
    return ok;
}

std::optional<QString> IfuseBackend::_local(const QString &devicePath) const {
    if (!mountDir)
        return std::nullopt;
    return _under(*mountDir, devicePath);
}

std::optional<QString> IfuseBackend::_under(const QString &mount, const QString &devicePath) {
    QString rest = devicePath;
    rest.replace(u'\\', u'/');
    while (rest.startsWith(u'/'))
        rest.remove(0, 1);
    // A ".." from the phone (a database row, a listing) must never reach outside the mount folder.
    if (rest.contains(QChar(0)))
        return std::nullopt;
    for (const QStringView part : QStringView(rest).tokenize(u'/')) {
        if (part == u"..")
            return std::nullopt;
    }
    return rest.isEmpty() ? mount : mount + u'/' + rest;
}

QString IfuseBackend::_localOrThrow(const QString &devicePath) const {
    if (!mountDir)
        throw mountNotOpen(udid);
    if (auto local = _local(devicePath))
        return *local;
    throw outsideMediaArea(devicePath);
}

template <typename F> QCoro::Task<std::invoke_result_t<F>> IfuseBackend::_offThread(F call) {
    // Every call through the mount may stall with the phone, so none runs on the UI thread.
    auto hooked = [call = std::move(call), hook = fileCallHook]() {
        if (hook)
            hook();
        return call();
    };
    co_return co_await runOnPool(_pool, std::move(hooked));
}

QString IfuseBackend::_join(const QString &folder, const QString &name) {
    QString f = folder;
    if (!f.startsWith(u'/'))
        f.prepend(u'/');
    return f.endsWith(u'/') ? f + name : f + u'/' + name;
}

QCoro::Task<bool> IfuseBackend::_mountAlive(QString folder) {
    const QString dcim = QDir(folder).filePath(QStringLiteral("DCIM"));
    auto result = std::make_shared<ProbeResult>();
    // Owned here only, so that it is always destroyed on this thread; the worker reaches it through a weak
    // pointer that is locked on this thread.
    auto notifier = std::make_shared<ProbeDone>();
    SignalWait wait(notifier.get(), &ProbeDone::done, livenessTimeout);
    // Detached: even the test for DCIM can hang in a dead mount, which must not hold anything of ours.
    std::thread([result, weak = std::weak_ptr<ProbeDone>(notifier), dcim, probe = readFirstEntry,
                 hook = fileCallHook] {
        bool alive = false;
        try {
            if (hook)
                hook();
            alive = QFileInfo::exists(dcim) && probe(dcim);
        } catch (...) {
        }
        result->alive = alive;
        result->finished = true;
        if (QCoreApplication *app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(
                app,
                [weak] {
                    if (auto n = weak.lock())
                        emit n->done();
                },
                Qt::QueuedConnection);
        }
    }).detach();
    co_await std::move(wait);
    co_return result->finished && result->alive;
}

QCoro::Task<> IfuseBackend::open() {
    if (!safeUdid(udid))
        throw MessageException(
            QStringLiteral("Refused device id as a folder name: ") + udid,
            Reason(QStringLiteral("failure.unsafe_device_id")).with(QStringLiteral("udid"), udid));
    const QString dir = mountDirFor(udid);
    // A close while this opening ran (the phone went away) wins: the backend stays closed, and a mount this
    // opening made after the close's unmount is taken down again.
    const auto closedMeanwhile = [this] {
        return MessageException(QStringLiteral("The ifuse backend of ") + udid +
                                    QStringLiteral(" was closed"),
                                Reason(QStringLiteral("failure.backend_closed")));
    };
    // A dead mount from an earlier run may sit on the folder.
    auto makeFolder = [dir] { return QDir().mkpath(dir) || QFileInfo(dir).isDir(); };
    const bool made = co_await _offThread(makeFolder);
    if (_closed)
        throw closedMeanwhile();
    if (!made)
        throw MessageException(
            QStringLiteral("Could not create the mount folder ") + dir,
            Reason(QStringLiteral("failure.could_not_create_folder")).with(QStringLiteral("path"), dir));
    mountDir = dir;
    const bool reused = co_await _mountAlive(dir);
    if (_closed)
        throw closedMeanwhile();
    if (reused)
        co_return;
    co_await _unmount(dir, {});
    const QStringList args{dir, QString("-u"), udid};
    const ProcessOutput out = co_await runner.run(QStringLiteral("ifuse"), args, ifuseTimeout);
    bool alive = false;
    if (out.exitCode == 0)
        alive = co_await _mountAlive(dir);
    if (_closed) {
        co_await _unmount(dir, {});
        throw closedMeanwhile();
    }
    if (alive)
        co_return;
    throw ToolFailedException(QStringLiteral("ifuse"), out);
}

QCoro::Task<> IfuseBackend::close() {
    _closed = true;
    const std::optional<QString> dir = std::exchange(mountDir, std::nullopt);
    if (!dir)
        co_return;
    // A mount still in use (a file open in it) refuses the unmount; detached lazily it leaves the folder at
    // once and goes when its last file is closed, so nothing stays mounted after the session.
    if (co_await _unmount(*dir, {}) == UnmountResult::refused)
        co_await _unmount(*dir, QStringLiteral("-z"));
}

QCoro::Task<IfuseBackend::UnmountResult> IfuseBackend::_unmount(QString dir, QString extraOption) {
    UnmountResult result = UnmountResult::notRun;
    try {
        // By name through the inherited search path: fusermount is a system tool, not one of ours.
        auto process = std::make_unique<QProcess>();
        QStringList args{QString("-u")};
        if (!extraOption.isEmpty())
            args << extraOption;
        args << dir;
        process->start(QString("fusermount"), args);
        if (co_await ProcessWait::started(*process)) {
            // One that does not end is not asked again: the next would hang the same way.
            result = UnmountResult::hung;
            if (co_await ProcessWait::finished(*process, unmountTimeout))
                result = process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0
                             ? UnmountResult::done
                             : UnmountResult::refused;
        }
        // One that hangs in the kernel may take long to die; it is never waited for.
        ProcessWait::killAndForget(std::move(process));
    } catch (...) {
    }
    co_return result;
}

QCoro::Task<bool> IfuseBackend::stillThere() {
    if (_closed || !mountDir)
        co_return false;
    const bool alive = co_await _mountAlive(*mountDir);
    co_return alive && !_closed;
}

QCoro::Task<QList<AfcEntry>> IfuseBackend::list(QString path) {
    const QString local = _localOrThrow(path);
    auto read = [local, path] { return listFolder(local, path); };
    QList<AfcEntry> entries = co_await _offThread(read);
    co_return entries;
}

QCoro::Task<bool> IfuseBackend::get(QString remote, QString local, AfcOwner, std::optional<qint64>) {
    const QString source = _localOrThrow(remote);
    auto copy = [source, local, remote, io = copyCalls, gone = _phoneGone, mount = *mountDir,
                 probe = readFirstEntry, within = livenessTimeout] {
        return noteAnswer(confirmGone(copyFile(source, local, remote, io), mount, probe, within), *gone);
    };
    const Copy copied = co_await _offThread(copy);
    throwIfFailed(copied);
    co_return copied.copied;
}

AfcBackend::LocalCopy IfuseBackend::localCopy() const {
    // The mount folder as it is now: the call may run after this object is gone.
    return [mount = mountDir, udid = udid, hook = fileCallHook, io = copyCalls, gone = _phoneGone,
            probe = readFirstEntry, within = livenessTimeout](const QString &remote, const QString &local) {
        if (!mount)
            throw mountNotOpen(udid);
        const std::optional<QString> source = _under(*mount, remote);
        if (!source)
            throw outsideMediaArea(remote);
        if (hook)
            hook();
        const Copy copied =
            noteAnswer(confirmGone(copyFile(*source, local, remote, io), *mount, probe, within), *gone);
        throwIfFailed(copied);
        return copied.copied;
    };
}

QCoro::Task<bool> IfuseBackend::exists(QString path) {
    const auto local = _local(path);
    if (!local)
        co_return false;
    auto test = [file = *local] { return QFileInfo::exists(file); };
    const bool found = co_await _offThread(test);
    co_return found;
}

QCoro::Task<bool> IfuseBackend::remove(QString path) {
    const auto local = _local(path);
    if (!local)
        co_return false;
    auto erase = [file = *local] { return !QFileInfo::exists(file) || QFile::remove(file); };
    const bool gone = co_await _offThread(erase);
    co_return gone;
}

#include "ifuse_backend.moc"
