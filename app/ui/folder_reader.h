#pragma once

// The folder picker's reads of the file system. Every call runs on the threads of the folder it is about
// (a folder that never answers holds its own threads, never those of a look at another folder) and never on
// the UI thread: a share that answers slowly, or not at all, then cannot hold the window.

#include "core/utils/bounded_pool.h"

#include <QCoroTask>
#include <QDateTime>
#include <QFuture>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

// One folder inside the folder being shown.
struct FolderEntry {
    QString name;
    QDateTime modified; // invalid until read
};

// What reading a folder found.
struct FolderListing {
    enum class State { listed, unreadable };
    State state = State::unreadable;
    std::vector<FolderEntry> entries; // listed: the folders in it, not hidden ones, sorted by name
};

// A place the side panel offers.
struct FolderPlace {
    enum class Kind { home, desktop, pictures, videos, computer };
    Kind kind;
    QString path;
};

// What a look at one path found.
enum class PathKind { folder, other, missing };

class FolderReader {
public:
    // The call made before each file-system call, with the path it is about, on the thread that makes it.
    // Tests use it to stand for a share that answers slowly or not at all.
    using CallHook = std::function<void(const QString &path)>;

    FolderReader(std::shared_ptr<PlacePools> pools, std::chrono::milliseconds timeout, CallHook hook);

    // How long a look may take before it counts as not answered.
    std::chrono::milliseconds timeout() const { return _timeout; }

    // The folder at path or, when there is none, the nearest one above it (a destination not made yet);
    // empty when none is there; nothing when the folder did not answer within the timeout.
    QCoro::Task<std::optional<QString>> nearestFolder(QString path) const;
    // What is at path; nothing when it did not answer within the timeout.
    QCoro::Task<std::optional<PathKind>> kindOf(QString path) const;
    // Starts reading the names of the folders in folder; the future finishes when it has answered, however
    // long that takes. Setting cancelled stops the reading between two of its calls.
    QFuture<FolderListing> list(const QString &folder, std::shared_ptr<std::atomic<bool>> cancelled) const;
    // Starts reading when each of the folders named in folder was last changed: one result for each name, in
    // their order, each as soon as it is read. A folder in it that does not answer (a share mounted there
    // that went away) holds back only the times after its own, never a later listing of folder.
    QFuture<QDateTime> modifiedTimes(const QString &folder, QStringList names,
                                     std::shared_ptr<std::atomic<bool>> cancelled) const;
    // The standard places below home that are folders (the home folder and the computer's root always
    // count), each asked on its own folder's threads.
    QCoro::Task<std::vector<FolderPlace>> places() const;

private:
    // The threads of path's folder.
    std::shared_ptr<BoundedPool> _threadsOf(const QString &path) const;
    // Runs look on the threads of path's folder, within the timeout; nothing when it did not answer.
    template <typename F>
    QCoro::Task<std::optional<std::invoke_result_t<F>>> _within(const QString &path, F look) const;

    std::shared_ptr<PlacePools> _pools;
    std::chrono::milliseconds _timeout;
    CallHook _hook;
};

// A path as the picker names it: absolute and clean, "~" for the home folder, relative to base otherwise.
// Reads nothing from the file system.
QString pickerPath(const QString &typed, const QString &base);
// The folder above folder; folder itself at the root. Reads nothing from the file system.
QString folderAbove(const QString &folder);
