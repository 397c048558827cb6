#pragma once

#include "core/utils/bounded_pool.h"
#include "services/afc_backend.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <sys/types.h>
#include <type_traits>

class ProcessRunner;

// The file backend over an ifuse mount of the phone's media area: ifuse once at open, then plain local file
// operations on the mount folder. A running copy cannot be stopped, so abortActive keeps the default.
class IfuseBackend : public AfcBackend {
public:
    IfuseBackend(ProcessRunner &runner, QString udid);

    ProcessRunner &runner;
    const QString udid;
    // Set by open, cleared by close: a backend that was closed never works through a later mount.
    std::optional<QString> mountDir;

    // A mount whose DCIM folder does not deliver its first entry within this time counts as dead; so does one
    // whose root does not, after a copy that met EIO.
    std::chrono::milliseconds livenessTimeout{std::chrono::seconds(5)};
    // Reads the first entry of a folder (true: an entry came or the listing ended, false: an error); it runs
    // on a worker thread because a dead mount can block it forever. Tests replace it to stand for such a
    // mount.
    std::function<bool(const QString &folder)> readFirstEntry = defaultReadFirstEntry;
    // Runs before every file-system call through the mount, on the thread that makes it. Tests stand in a
    // stalled mount with it.
    std::function<void()> fileCallHook;

    // The calls that make a copy (opening and reading the file in the mount, the kernel's copy between files,
    // and a plain write), each answering as the system call does. Tests stand in a destination that fills up,
    // or a phone that leaves, with them.
    struct CopyCalls {
        std::function<int(const char *path, int flags)> openSource;
        std::function<ssize_t(int fd, void *data, size_t length)> read;
        std::function<ssize_t(int in, int out, size_t length)> copyRange;
        std::function<ssize_t(int fd, const void *data, size_t length)> write;
        static const CopyCalls &system();
    };
    CopyCalls copyCalls = CopyCalls::system();

    // How long an unmount may take before fusermount is killed; a hung one must not hold the session.
    std::chrono::milliseconds unmountTimeout{std::chrono::seconds(15)};

    QCoro::Task<> open() override;
    // Unmounts (errors ignored; a mount in use is detached lazily) and ends the backend: later calls find
    // nothing mounted.
    QCoro::Task<> close() override;
    bool closed() const override { return _closed; }
    // Also when the newest copy found the mount no longer connected to its phone (ENOTCONN, EIO).
    bool deviceGone() const override { return _closed || _phoneGone->load(std::memory_order_acquire); }
    // Whether the mount still answers a listing of its DCIM folder within livenessTimeout.
    QCoro::Task<bool> stillThere() override;
    QCoro::Task<QList<AfcEntry>> list(QString path) override;
    QCoro::Task<bool> get(QString remote, QString local, AfcOwner owner = nullptr,
                          std::optional<qint64> size = std::nullopt) override;
    // A copy from the mount folder as it stands when asked.
    LocalCopy localCopy() const override;
    QCoro::Task<bool> exists(QString path) override;
    QCoro::Task<bool> remove(QString path) override;

    // The mount folder of a device: the application-support folder, "mounts", the device id.
    static QString mountDirFor(const QString &udid);
    static bool defaultReadFirstEntry(const QString &folder);

    static constexpr std::chrono::seconds ifuseTimeout{60};
    // Threads for calls through the mount; a wedged mount holds these, never the shared pool.
    static constexpr int mountThreads = 4;

    // The local path for a device path, or none when the path would leave the mount folder or nothing is
    // mounted yet.
    std::optional<QString> _local(const QString &devicePath) const;
    // The local path of a device path under a mount folder, or none when it would leave that folder.
    static std::optional<QString> _under(const QString &mount, const QString &devicePath);
    static QString _join(const QString &folder, const QString &name);
    QCoro::Task<bool> _mountAlive(QString folder);

    // The mount calls' own threads (busy or idle), for tests.
    int mountCallThreads() const { return _pool.threads(); }

private:
    QString _localOrThrow(const QString &devicePath) const;
    template <typename F> QCoro::Task<std::invoke_result_t<F>> _offThread(F call);
    enum class UnmountResult { notRun, done, refused, hung };
    // fusermount -u dir, with extraOption ("-z": lazily) when given.
    QCoro::Task<UnmountResult> _unmount(QString dir, QString extraOption);

    BoundedPool _pool{mountThreads};
    bool _closed = false;
    // Written by the copies, wherever they run.
    std::shared_ptr<std::atomic<bool>> _phoneGone = std::make_shared<std::atomic<bool>>(false);
};
