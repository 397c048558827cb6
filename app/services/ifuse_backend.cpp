#include "services/ifuse_backend.h"

#include "core/utils/app_paths.h"
#include "core/utils/errors.h"
#include "core/utils/signal_wait.h"
#include "services/process_runner.h"

#include <QCoreApplication>
#include <QCoroFuture>
#include <QtConcurrent>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>
#include <filesystem>
#include <thread>
#include <time.h>

namespace {

constexpr qint64 kInlineCopyBytes = 1024 * 1024;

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
    return !udid.isEmpty() && udid != u"." && udid != u".." && !udid.contains(u'/') && !udid.contains(u'\\') &&
           !udid.contains(QChar(0));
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

// A folder's entries, read on a worker thread; errors come back as text.
struct Listing {
    QList<AfcEntry> entries;
    QString error;
};

Listing listFolder(QString local, QString path) {
    Listing listing;
#ifdef Q_OS_UNIX
    DIR *dir = ::opendir(QFile::encodeName(local).constData());
    if (!dir) {
        listing.error = QStringLiteral("Could not list ") + path + QStringLiteral(": ") +
                        QString::fromLocal8Bit(std::strerror(errno));
        return listing;
    }
    // One lstat per entry, links not followed.
    const int fd = ::dirfd(dir);
    while (const dirent *d = ::readdir(dir)) {
        if (!std::strcmp(d->d_name, ".") || !std::strcmp(d->d_name, ".."))
            continue;
        struct stat st {};
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const QString name = QFile::decodeName(d->d_name);
        if (S_ISDIR(st.st_mode))
            listing.entries.append({IfuseBackend::_join(path, name), name, true, 0, std::nullopt});
        else if (S_ISREG(st.st_mode))
            listing.entries.append(
                {IfuseBackend::_join(path, name), name, false, qint64(st.st_size), localTime(st.st_mtim)});
    }
    ::closedir(dir);
#else
    QDirIterator it(local, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        if (info.isDir())
            listing.entries.append({IfuseBackend::_join(path, info.fileName()), info.fileName(), true, 0, std::nullopt});
        else if (info.isFile())
            listing.entries.append({IfuseBackend::_join(path, info.fileName()), info.fileName(), false, info.size(),
                                    info.lastModified()});
    }
#endif
    return listing;
}

// One file copied on a worker thread: false when the source is not there; errors come back as text.
struct Copy {
    bool copied = false;
    QString error;
};

Copy copyFile(QString source, QString local, QString remote) {
    Copy result;
    const auto fail = [&](const QString &reason) {
        result.error = QStringLiteral("Could not copy ") + remote + QStringLiteral(" to ") + local +
                       QStringLiteral(": ") + reason;
        return result;
    };
#ifdef Q_OS_UNIX
    // Plain descriptors and the kernel's copy: a copy job moves thousands of files through here.
    const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno;
        if (in >= 0)
            ::close(in);
        if (in < 0 && error != ENOENT && error != ENOTDIR)
            return fail(QString::fromLocal8Bit(std::strerror(error)));
        return result;
    }
    const QByteArray target = QFile::encodeName(local);
    int out = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0 && errno == ENOENT && QDir().mkpath(QFileInfo(local).absolutePath()))
        out = ::open(target.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QString failure;
    if (out < 0) {
        failure = QString::fromLocal8Bit(std::strerror(errno));
    } else {
        off_t left = st.st_size;
        while (left > 0) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(left), 0);
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
                char buffer[65536];
                n = ::read(in, buffer, sizeof buffer);
                if (n > 0 && ::write(out, buffer, size_t(n)) != n)
                    n = -1;
            }
            if (n < 0) {
                failure = QString::fromLocal8Bit(std::strerror(errno));
                break;
            }
            if (n == 0)
                break; // the file got shorter while we read it
            left -= n;
        }
        if (::close(out) != 0 && failure.isEmpty())
            failure = QString::fromLocal8Bit(std::strerror(errno));
    }
    ::close(in);
    if (!failure.isEmpty())
        return fail(failure);
#else
    if (!QFileInfo(source).isFile())
        return result;
    QDir().mkpath(QFileInfo(local).absolutePath());
    std::error_code error;
    std::filesystem::copy_file(QFile::encodeName(source).toStdString(), QFile::encodeName(local).toStdString(),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        return fail(QString::fromStdString(error.message()));
#endif
    result.copied = true;
    return result;
}

} // namespace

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
    QString rest = devicePath;
    rest.replace(u'\\', u'/');
    while (rest.startsWith(u'/'))
        rest.remove(0, 1);
    // A ".." from the phone (a database row, a listing) must never reach outside the mount folder.
    if (rest.contains(QChar(0)) || rest.split(u'/').contains(QStringLiteral("..")))
        return std::nullopt;
    return rest.isEmpty() ? *mountDir : *mountDir + u'/' + rest;
}

QString IfuseBackend::_localOrThrow(const QString &devicePath) const {
    if (auto local = _local(devicePath))
        return *local;
    throw MessageException(QStringLiteral("Refused device path outside the media area: ") + devicePath);
}

QString IfuseBackend::_join(const QString &folder, const QString &name) {
    QString f = folder;
    if (!f.startsWith(u'/'))
        f.prepend(u'/');
    return f.endsWith(u'/') ? f + name : f + u'/' + name;
}

QCoro::Task<bool> IfuseBackend::_mountAlive(QString folder) {
    const QString dcim = QDir(folder).filePath(QStringLiteral("DCIM"));
    if (!QFileInfo::exists(dcim))
        co_return false;
    auto result = std::make_shared<ProbeResult>();
    // Owned here only, so that it is always destroyed on this thread; the worker reaches it through a weak
    // pointer that is locked on this thread.
    auto notifier = std::make_shared<ProbeDone>();
    SignalWait wait(notifier.get(), &ProbeDone::done, livenessTimeout);
    // Detached: a listing stuck in a dead mount must not hold anything of ours.
    std::thread([result, weak = std::weak_ptr<ProbeDone>(notifier), dcim, probe = readFirstEntry] {
        bool alive = false;
        try {
            alive = probe(dcim);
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
        throw MessageException(QStringLiteral("Refused device id as a folder name: ") + udid);
    const QString dir = mountDirFor(udid);
    QDir().mkpath(dir);
    mountDir = dir;
    if (co_await _mountAlive(dir))
        co_return;
    co_await close();
    const QStringList args{dir, QString("-u"), udid};
    const ProcessOutput out = co_await runner.run(QStringLiteral("ifuse"), args, ifuseTimeout);
    if (out.exitCode == 0 && co_await _mountAlive(dir))
        co_return;
    throw ToolFailedException(QStringLiteral("ifuse"), out);
}

QCoro::Task<> IfuseBackend::close() {
    if (!mountDir)
        co_return;
    try {
        // By name through the inherited search path: fusermount is a system tool, not one of ours.
        QProcess process;
        const QStringList args{QString("-u"), *mountDir};
        process.start(QString("fusermount"), args);
        if (co_await ProcessWait::started(process))
            co_await ProcessWait::finished(process, std::chrono::milliseconds(-1));
    } catch (...) {
    }
}

QCoro::Task<QList<AfcEntry>> IfuseBackend::list(QString path) {
    const QString local = _localOrThrow(path);
    if (!QFileInfo(local).isDir())
        co_return QList<AfcEntry>();
    // Off the UI thread: every entry costs a round trip to the phone through the mount.
    Listing listing = co_await QtConcurrent::run(listFolder, local, path);
    if (!listing.error.isEmpty())
        throw MessageException(listing.error);
    co_return listing.entries;
}

QCoro::Task<bool> IfuseBackend::get(QString remote, QString local, AfcOwner) {
    const QString source = _localOrThrow(remote);
    const QFileInfo info(source);
    if (!info.isFile())
        co_return false;
    // A big file goes to a worker thread (a video can take minutes to come through the mount); for a small one
    // the hand-over would cost more than the copy.
    const Copy copy = info.size() < kInlineCopyBytes ? copyFile(source, local, remote)
                                                     : co_await QtConcurrent::run(copyFile, source, local, remote);
    if (!copy.error.isEmpty())
        throw MessageException(copy.error);
    co_return copy.copied;
}

QCoro::Task<bool> IfuseBackend::exists(QString path) {
    const auto local = _local(path);
    co_return local && QFileInfo::exists(*local);
}

QCoro::Task<bool> IfuseBackend::remove(QString path) {
    const auto local = _local(path);
    if (!local)
        co_return false;
    if (!QFileInfo::exists(*local))
        co_return true;
    co_return QFile::remove(*local);
}

#include "ifuse_backend.moc"
