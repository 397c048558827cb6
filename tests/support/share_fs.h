#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <QByteArray>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

// The tests' network share: tests/sharefs mounted over a folder of its own, for the lifetime of the object.
// It refuses an exchanging rename as NFS and CIFS do, and on command fails requests with EIO, or stops
// answering and answers again. Unmounted (and every held request let go) when the object goes.
class ShareFs {
public:
    struct Options {
        // Also refuse RENAME_NOREPLACE (NFS does; CIFS takes it).
        bool refuseAllRenameFlags = false;
    };

    // The reason FUSE cannot be used here: only a missing /dev/fuse; anything else is a failure to report.
    static std::optional<QString> unavailable();

    explicit ShareFs(const QString &sharefsBinary) : ShareFs(sharefsBinary, Options()) {}
    ShareFs(const QString &sharefsBinary, Options options);
    ~ShareFs();
    ShareFs(const ShareFs &) = delete;
    ShareFs &operator=(const ShareFs &) = delete;

    // Mounts; false with the reason in error when it could not.
    bool mount(QString *error);
    // The mounted folder and the folder behind it (the latter reaches the files without the share).
    QString mountPath() const { return _dir.filePath(QStringLiteral("mnt")); }
    QString backingPath() const { return _dir.filePath(QStringLiteral("backing")); }

    // A control command (see tests/sharefs/sharefs.cpp); its answer, or an "error ..." when none came.
    QString command(const QString &line);
    bool stop() { return command(QStringLiteral("stop")) == QLatin1String("ok"); }
    bool go() { return command(QStringLiteral("go")) == QLatin1String("ok"); }
    // Requests of op (read, write, open, any) on paths matching pattern fail with EIO, count times (0: until
    // clearFailures).
    bool fail(const QString &op, const QString &pattern, int count = 0);
    bool clearFailures() { return command(QStringLiteral("clear")) == QLatin1String("ok"); }
    // Requests held by stop() at this moment, or -1 when the share did not answer.
    int waiting();
    // Sends go() after the time, from a thread of its own, unless the object goes first: should a call of the
    // test's own thread wait on the stopped share, it returns then, and the test sees the stall instead of
    // hanging.
    void goAfter(std::chrono::milliseconds wait);

private:
    QString _binary;
    Options _options;
    QTemporaryDir _dir;
    QProcess _process;
    bool _mounted = false;
    std::mutex _guardLock;
    std::condition_variable _guardWake;
    bool _ending = false;
    std::vector<std::thread> _guards;
};

// HOME and the XDG data, cache and config folders inside a mounted share, for the lifetime of the object; the
// variables are put back after.
class ShareHome {
public:
    explicit ShareHome(const ShareFs &share);
    ~ShareHome();
    ShareHome(const ShareHome &) = delete;
    ShareHome &operator=(const ShareHome &) = delete;
    QString path() const { return _path; }

private:
    QString _path;
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> _old;
};
