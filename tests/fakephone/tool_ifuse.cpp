// ifuse MOUNTDIR -u UDID: "mounts" the device's media folder by putting a link to it where the mount folder
// was, so that everything done through the mount happens to the fake device. Knobs in README.md.
#include "fakephone.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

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
    return 0;
}

const bool registered = fake::registerTool("ifuse", ifuse);

} // namespace
