// ifuse MOUNTDIR -u UDID: "mounts" the device's media folder by putting a link to it where the mount folder
// was, so that everything done through the mount happens to the fake device. As the real one, it leaves a
// daemon behind that serves the mount until it is unmounted. Knobs in README.md.
#include "fakephone.h"
#include "mounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string linkTarget(const std::string &path) {
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, size_t(n)) : std::string();
}

// The daemon lives while the link stands, and after a lazy unmount until nothing has a file open in the mount
// any more; it also ends when the state folder is gone (the test is over), and after half an hour at most (a
// test that crashed leaves none behind for good).
void startDaemon(const QString &udid, const QString &mountDir) {
    const std::string state = QFile::encodeName(fake::stateDir()).toStdString();
    const std::string mount = QFile::encodeName(mountDir).toStdString();
    const std::string target = QFile::encodeName(fake::mediaDir(udid)).toStdString();
    const QString pidFile = fake::mountDaemonFile(udid);
    const std::string pidPath = QFile::encodeName(pidFile).toStdString();
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0)
        return;
    if (pid > 0) {
        fake::writeAll(pidFile, QByteArray::number(qint64(pid)));
        return;
    }
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
    if (null > 2)
        ::close(null);
    for (int tick = 0; tick < 30 * 60 * 50; ++tick) {
        ::usleep(20000);
        struct stat st {};
        if (::stat(state.c_str(), &st) != 0)
            break;
        if (linkTarget(mount) != target && !fake::mountBusy(udid))
            break;
    }
    ::unlink(pidPath.c_str());
    ::_exit(0);
}

int ifuse(const QStringList &args) {
    QString mountDir, udid;
    for (qsizetype i = 0; i < args.size(); ++i) {
        if ((args[i] == "-u" || args[i] == "--udid") && i + 1 < args.size())
            udid = args[++i];
        else if (!args[i].startsWith('-'))
            mountDir = args[i];
    }
    if (mountDir.isEmpty()) {
        fake::err("Usage: ifuse MOUNTPOINT [OPTIONS]\n");
        return 1;
    }
    if (udid.isEmpty() || !fake::isAttached(udid)) {
        fake::err("No device found, is it connected?\n");
        return 1;
    }
    if (fake::knob(udid, "ifuse_fail")) {
        fake::err("Failed to start AFC service 'com.apple.afc' on the device.\n");
        return 1;
    }
    if (fake::knob(udid, "ifuse_slow"))
        QThread::msleep(fake::knobValue(udid, "ifuse_slow").toULong());
    if (fake::knob(udid, "ifuse_no_dcim"))
        return 0; // claims success, but nothing appears
    const QFileInfo mount(mountDir);
    if (mount.isSymLink() || (mount.isDir() && !QDir(mountDir).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot |
                                                                         QDir::Hidden | QDir::System))) {
        fake::err("fuse: mountpoint is not empty\n");
        return 1;
    }
    QDir().rmdir(mountDir);
    QDir().mkpath(fake::mediaDir(udid));
    if (!QFile::link(fake::mediaDir(udid), mountDir)) {
        fake::err("fuse: bad mount point `" + mountDir + "': No such file or directory\n");
        return 1;
    }
    startDaemon(udid, QFileInfo(mountDir).absoluteFilePath());
    return 0;
}

const bool registered = fake::registerTool("ifuse", ifuse);

} // namespace
