/*
 * Puts a staged file under its final name: on Unix through the system calls held in
 * PlacementCalls, which tests can replace, and elsewhere through QFile. moveNoReplace tries a
 * no-replace rename first, then a hard link followed by unlinking the source, and last
 * moveOverReservation. moveReplacing is one plain rename. On Unix every failure goes through
 * placementFailed, which deletes the staged file before it throws.
 */
#include "services/file_placement.h"

#include "core/utils/errors.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The staged file goes with every failure: a destination must not fill with ".part" files that nobody
// finishes.
[[noreturn]] void placementFailed(const MessageException &what, const QString &from, int error) {
    QFile::remove(from);
    // error must be the errno that callers saved right after the failing call, because
    // QFile::remove above may change errno.
    const QString why = QString::fromLocal8Bit(std::strerror(error));
    throw MessageException(what.message + QStringLiteral(": ") + why,
                           withDetail(what.reason(), what.message, why));
}

MessageException renaming(const QString &from, const QString &to) {
    return MessageException(QStringLiteral("Could not rename ") + from + QStringLiteral(" to ") + to,
                            Reason(QStringLiteral("failure.could_not_rename"))
                                .with(QStringLiteral("from"), from)
                                .with(QStringLiteral("to"), to));
}

MessageException reserving(const QString &to) {
    return MessageException(
        QStringLiteral("Could not create ") + to,
        Reason(QStringLiteral("failure.could_not_create")).with(QStringLiteral("path"), to));
}

#ifdef Q_OS_UNIX
int systemRenameNoReplace(const char *from, const char *to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int systemCreateExclusive(const char *path) {
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
}

int systemSetTimes(const char *path, const struct timespec *times) {
    return ::utimensat(AT_FDCWD, path, times, 0);
}

bool sameFile(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The last way: an empty file of our own holds the name, then the staged file replaces that file and nothing
// else. Someone who replaced the reservation meanwhile keeps their file.
bool moveOverReservation(const QByteArray &source, const QByteArray &target, const QString &from, const QString &to,
                         const PlacementCalls &calls) {
    // EEXIST means the name is already taken: the answer is false and the staged file stays where
    // it is.
    const int fd = calls.createExclusive(target.constData());
    if (fd < 0) {
        const int error = errno;
        if (error == EEXIST)
            return false;
        placementFailed(reserving(to), from, error);
    }
    struct stat reserved {};
    const bool known = ::fstat(fd, &reserved) == 0;
    // The errno is saved before close, which could overwrite it.
    const int statError = errno;
    ::close(fd);
    if (!known) {
        ::unlink(target.constData());
        placementFailed(reserving(to), from, statError);
    }
    // Between the close and this lstat another program may have replaced the reservation. The
    // device and inode numbers must still match ours; if they don't, or lstat fails, that file is
    // kept and false is returned.
    struct stat now {};
    if (::lstat(target.constData(), &now) != 0 || !sameFile(now, reserved))
        return false;
    if (calls.rename(source.constData(), target.constData()) == 0)
        return true;
    const int error = errno;
    // The target is unlinked only while it is still our empty reservation, so a file someone put
    // there meanwhile survives.
    if (::lstat(target.constData(), &now) == 0 && sameFile(now, reserved))
        ::unlink(target.constData());
    placementFailed(renaming(from, to), from, error);
}
#endif

} // namespace

#ifdef Q_OS_UNIX
const PlacementCalls &PlacementCalls::system() {
    static const PlacementCalls calls{.renameNoReplace = systemRenameNoReplace,
                                      .link = ::link,
                                      .createExclusive = systemCreateExclusive,
                                      .rename = ::rename,
                                      .setTimes = systemSetTimes};
    return calls;
}

bool moveNoReplace(const QString &from, const QString &to, const PlacementCalls &calls) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (calls.renameNoReplace(source.constData(), target.constData()) == 0)
        return true;
    // errno is read at once, before any later call can change it.
    const int error = errno;
    if (error == EEXIST)
        return false;
    // NFS, some FUSE file systems and older kernels have no no-replace rename.
    if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
        placementFailed(renaming(from, to), from, error);
    // A link leaves the file under both names; unlinking the source leaves only the new name.
    if (calls.link(source.constData(), target.constData()) == 0) {
        ::unlink(source.constData());
        return true;
    }
    // This errno is the one from the failed link.
    if (errno == EEXIST)
        return false;
    // vfat, exFAT, many shares and FUSE file systems refuse links, each with an errno of its own.
    return moveOverReservation(source, target, from, to, calls);
}

void moveReplacing(const QString &from, const QString &to, const PlacementCalls &calls) {
    // One step: the old file stays whole until the new one has its name.
    if (calls.rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        const int error = errno;
        placementFailed(renaming(from, to), from, error);
    }
}

void setFileTime(const QString &path, qint64 msSinceEpoch, const PlacementCalls &calls) {
    // Seconds are rounded toward negative infinity so the nanosecond part stays non-negative. For
    // example, -1500 ms gives seconds = -((1500+999)/1000) = -2 and nanoseconds =
    // (-1500+2000)*1000000 = 500000000; 1500 ms gives 1 second and the same 500000000.
    const qint64 seconds = msSinceEpoch >= 0 ? msSinceEpoch / 1000 : -((-msSinceEpoch + 999) / 1000);
    const struct timespec time { time_t(seconds), long((msSinceEpoch - seconds * 1000) * 1000000) };
    // Both given: a change of one time alone may be dropped on the way.
    const struct timespec times[2] = {time, time};
    // With no setTimes call set, the file keeps its times.
    if (calls.setTimes)
        calls.setTimes(QFile::encodeName(path).constData(), times);
}
#else
const PlacementCalls &PlacementCalls::system() {
    static const PlacementCalls calls;
    return calls;
}

bool moveNoReplace(const QString &from, const QString &to, const PlacementCalls &) {
    // A dangling symbolic link also counts as taken: exists() follows links and would miss it, so
    // isSymLink() checks for it.
    if (QFileInfo(to).exists() || QFileInfo(to).isSymLink())
        return false;
    if (!QFile::rename(from, to)) {
        QFile::remove(from);
        throw renaming(from, to);
    }
    return true;
}

void setFileTime(const QString &path, qint64 msSinceEpoch, const PlacementCalls &) {
    QFile f(path);
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(msSinceEpoch);
    // The file must open for writing before its times can be set; if it won't open, the times stay
    // as they are.
    if (f.open(QIODevice::ReadWrite)) {
        f.setFileTime(time, QFileDevice::FileModificationTime);
        f.setFileTime(time, QFileDevice::FileAccessTime);
    }
}

void moveReplacing(const QString &from, const QString &to, const PlacementCalls &) {
    // QFile::rename refuses an existing target, so the old file is removed first.
    QFile::remove(to);
    if (!QFile::rename(from, to)) {
        QFile::remove(from);
        throw renaming(from, to);
    }
}
#endif
