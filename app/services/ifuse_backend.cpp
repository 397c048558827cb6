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

#include <atomic>
#include <dirent.h>
#include <filesystem>
#include <thread>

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
    return !udid.isEmpty() && udid != u"." && udid != u".." && !udid.contains(u'/') && !udid.contains(u'\\') &&
           !udid.contains(QChar(0));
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
    QList<AfcEntry> entries;
    if (!QFileInfo(local).isDir())
        co_return entries;
    QDirIterator it(local, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink())
            continue;
        if (info.isDir())
            entries.append({_join(path, info.fileName()), info.fileName(), true, 0, std::nullopt});
        else if (info.isFile())
            entries.append({_join(path, info.fileName()), info.fileName(), false, info.size(), info.lastModified()});
    }
    co_return entries;
}

QCoro::Task<bool> IfuseBackend::get(QString remote, QString local, AfcOwner) {
    const QString source = _localOrThrow(remote);
    if (!QFileInfo(source).isFile())
        co_return false;
    QDir().mkpath(QFileInfo(local).absolutePath());
    std::error_code error;
    std::filesystem::copy_file(QFile::encodeName(source).toStdString(), QFile::encodeName(local).toStdString(),
                               std::filesystem::copy_options::overwrite_existing, error);
    if (error)
        throw MessageException(QStringLiteral("Could not copy ") + remote + QStringLiteral(" to ") + local +
                               QStringLiteral(": ") + QString::fromStdString(error.message()));
    co_return true;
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
