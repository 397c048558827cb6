/*
 * Supports the fake mount tools by inspecting live processes through /proc. mountBusy resolves the
 * device's media folder and looks for another process whose working folder or open file lies under
 * it. It ignores processes whose environment carries this same FAKEPHONE_STATE. waitForDaemonEnd
 * polls the daemon's pid file until that process is gone or the time runs out.
 */
#include "mounts.h"

#include "fakephone.h"

#include <QByteArray>
#include <QFile>

#include <cerrno>
#include <csignal>
#include <dirent.h>
#include <string>
#include <unistd.h>

namespace fake {

namespace {

// Plain system calls only: the daemon calls this in a forked child.
std::string linkTarget(const std::string &path) {
    char buffer[4096];
    // One byte is held back, and readlink does not terminate its text, so the length n bounds the
    // copy. A failed read gives an empty path, which matches no resolved folder.
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// Matches the folder itself or a path below it, but not a sibling sharing its prefix: with folder
// "/s/media", "/s/media/a" matches and "/s/media2" does not.
bool under(const std::string &path, const std::string &folder) {
    return path == folder || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                              path[folder.size()] == '/');
}

bool isFakeTool(const std::string &proc, const std::string &mark) {
    // The environ file holds NUL-separated entries; an unreadable file counts as not a fake tool.
    FILE *file = std::fopen((proc + "/environ").c_str(), "rb");
    if (!file)
        return false;
    std::string environ;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        environ.append(buffer, n);
    std::fclose(file);
    size_t start = 0;
    while (start < environ.size()) {
        const size_t end = environ.find('\0', start);
        // Comparing over the entry's own length stops at its NUL, so only an entry exactly equal
        // to mark matches, not one that merely starts with it.
        if (environ.compare(start, (end == std::string::npos ? environ.size() : end) - start, mark) == 0)
            return true;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

} // namespace

QString mountDaemonFile(const QString &udid) {
    return deviceDir(udid) + "/ifuse_daemon";
}

bool mountBusy(const QString &udid) {
    char resolved[4096];
    const QByteArray media = QFile::encodeName(mediaDir(udid));
    // With no media folder there is nothing to hold it, so the mount is not busy.
    if (!::realpath(media.constData(), resolved))
        return false;
    const std::string folder(resolved);
    const std::string mark = "FAKEPHONE_STATE=" + QFile::encodeName(stateDir()).toStdString();
    DIR *procs = ::opendir("/proc");
    if (!procs)
        return false;
    bool busy = false;
    while (const dirent *entry = ::readdir(procs)) {
        const std::string name = entry->d_name;
        // Only numeric entries are processes, and this process itself is skipped.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos ||
            std::stol(name) == long(::getpid()))
            continue;
        const std::string proc = "/proc/" + name;
        bool holds = under(linkTarget(proc + "/cwd"), folder);
        if (DIR *fds = ::opendir((proc + "/fd").c_str())) {
            while (!holds) {
                const dirent *fd = ::readdir(fds);
                if (!fd)
                    break;
                // Skips "." and ".." and stops at the first descriptor found under the folder.
                holds = fd->d_name[0] != '.' && under(linkTarget(proc + "/fd/" + fd->d_name), folder);
            }
            ::closedir(fds);
        }
        if (holds && !isFakeTool(proc, mark)) {
            busy = true;
            break;
        }
    }
    ::closedir(procs);
    return busy;
}

bool waitForDaemonEnd(const QString &udid, int timeoutMs) {
    const QByteArray file = QFile::encodeName(mountDaemonFile(udid));
    for (int waited = 0;; waited += 10) {
        QFile pidFile(QFile::decodeName(file));
        if (!pidFile.open(QIODevice::ReadOnly))
            return true;
        // A missing pid file, a pid that is not positive, or a process that no longer exists all
        // count as ended. kill with signal 0 only probes, so an error other than ESRCH still means
        // the process exists.
        const pid_t pid = pid_t(pidFile.readAll().trimmed().toLong());
        if (pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH))
            return true;
        // The deadline is checked after the probe and the loop sleeps 10 ms per round, so a
        // timeout of 0 still checks once.
        if (waited >= timeoutMs)
            return false;
        ::usleep(10000);
    }
}

} // namespace fake
