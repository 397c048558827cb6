#pragma once

#include <QString>

#include <functional>

struct timespec;

// The file-system calls that put a staged file under its final name. Tests stand in file systems that refuse
// a call, or another program that takes the name between two calls.
struct PlacementCalls {
    // renameat2 with RENAME_NOREPLACE; -1 with errno on failure, as the system calls answer.
    std::function<int(const char *from, const char *to)> renameNoReplace;
    std::function<int(const char *from, const char *to)> link;
    // A new, empty file that nothing else had the name of (O_CREAT | O_EXCL); its descriptor.
    std::function<int(const char *path)> createExclusive;
    std::function<int(const char *from, const char *to)> rename;
    // utimensat(AT_FDCWD, path, times, 0): times[0] the access time, times[1] the modification time.
    std::function<int(const char *path, const struct timespec *times)> setTimes;

    static const PlacementCalls &system();
};

// Moves the staged file from to to unless to is taken; false when it is, and from is then left as it was.
// Nothing that has the name, or takes it meanwhile, is ever replaced. Where the file system refuses the
// no-replace rename, a hard link stands in; where it refuses links too, the name is reserved with a new empty
// file and the staged file is moved over that reservation only. On failure the staged file is removed and
// the error thrown.
bool moveNoReplace(const QString &from, const QString &to, const PlacementCalls &calls = PlacementCalls::system());

// Moves from to to, replacing a file there in one step; on failure from is removed and the error thrown.
void moveReplacing(const QString &from, const QString &to, const PlacementCalls &calls = PlacementCalls::system());

// Gives the placed file the time (milliseconds since the epoch) as its modification time, and as its access
// time too: some FUSE layers (libfuse 2's high-level one, under exFAT and NTFS drivers) answer a change of
// the modification time alone with success and never pass it on. Errors are ignored; the file stays as it is.
void setFileTime(const QString &path, qint64 msSinceEpoch,
                 const PlacementCalls &calls = PlacementCalls::system());
