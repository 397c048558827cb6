/*
 * Serves AfcBackend calls from a local folder: device paths go through norm and localPath to lie
 * under root. get also records each call, can wait first, and fails for listed paths.
 */
#include "folder_backend.h"

#include <QCoroTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

QCoro::Task<QList<AfcEntry>> FolderBackend::list(QString path) {
    QList<AfcEntry> entries;
    const QString folder = norm(path);
    for (const QFileInfo &info : QDir(localPath(folder)).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot,
                                                                          QDir::Name)) {
        // A folder ending in '/' is not doubled: "/" and "a.jpg" give "/a.jpg".
        const QString devicePath = (folder.endsWith('/') ? folder : folder + '/') + info.fileName();
        // Folders report size 0.
        entries.append({devicePath, info.fileName(), info.isDir(), info.isDir() ? 0 : info.size(),
                        info.lastModified()});
    }
    co_return entries;
}

QCoro::Task<bool> FolderBackend::get(QString remote, QString local, AfcOwner, std::optional<qint64>) {
    // Counted before the delay and the failure check, so delayed and failing calls count too.
    ++getCalls;
    fetched << norm(remote);
    if (getDelayMs > 0) {
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(getDelayMs);
        co_await timer;
    }
    if (failingPaths.contains(norm(remote)))
        co_return false;
    QDir().mkpath(QFileInfo(local).absolutePath());
    // QFile::copy does not overwrite an existing file.
    QFile::remove(local);
    // An empty copy counts as a failed download.
    co_return QFile::copy(localPath(remote), local) && QFileInfo(local).size() > 0;
}

QCoro::Task<bool> FolderBackend::exists(QString path) { co_return QFileInfo::exists(localPath(path)); }

QCoro::Task<bool> FolderBackend::remove(QString path) {
    QFile::remove(localPath(path));
    co_return !QFileInfo::exists(localPath(path));
}
