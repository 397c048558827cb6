#pragma once

// What the fake ifuse and fusermount share: the mount's daemon and whether the mount is in use.

#include <QString>

namespace fake {

// The file in which a mount's daemon keeps its process id while it runs: devices/<udid>/ifuse_daemon.
QString mountDaemonFile(const QString &udid);
// Whether a process other than the fake tools (which stand for the phone's side) has a file or its working
// folder under the device's media folder: the mount is busy, as a kernel refuses to unmount it.
bool mountBusy(const QString &udid);
// Waits, at most timeoutMs, until the device's mount daemon has ended.
bool waitForDaemonEnd(const QString &udid, int timeoutMs);

} // namespace fake
