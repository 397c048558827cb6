// fusermount -u DIR: undoes the fake ifuse's mount (the link) and leaves an empty folder, as an unmount does.
#include "fakephone.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

int fusermount(const QStringList &args) {
    if (args.size() != 2 || args[0] != "-u") {
        fake::err("fusermount: missing mountpoint argument\n");
        return 1;
    }
    const QString dir = args[1];
    if (!QFileInfo(dir).isSymLink()) {
        fake::err("fusermount: entry for " + dir + " not found in /etc/mtab\n");
        return 1;
    }
    // The link leads to devices/<udid>/media: that device's knob slows the unmount down.
    const QString udid = QFileInfo(QFileInfo(dir).symLinkTarget()).dir().dirName();
    const QByteArray slow = fake::knobValue(udid, "fusermount_slow");
    if (!slow.isEmpty())
        QThread::msleep(slow.toUInt());
    QFile::remove(dir);
    QDir().mkpath(dir);
    return 0;
}

const bool registered = fake::registerTool("fusermount", fusermount);

} // namespace
