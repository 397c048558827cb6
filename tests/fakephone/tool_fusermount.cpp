// fusermount -u [-z] DIR: undoes the fake ifuse's mount (the link) and leaves an empty folder, as an unmount
// does. A mount that a process other than the fake tools has a file open in is busy: -u refuses it, -z
// detaches it at once (its daemon then ends once the last such file is closed).
#include "fakephone.h"
#include "mounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

namespace {

int fusermount(const QStringList &args) {
    bool unmount = false, lazy = false;
    QString dir;
    for (const QString &a : args) {
        if (a.startsWith('-') && a.size() > 1) {
            for (const QChar c : a.mid(1)) {
                if (c == 'u')
                    unmount = true;
                else if (c == 'z')
                    lazy = true;
                else if (c != 'q') {
                    fake::err(QString("fusermount: unknown option '%1'\n").arg(c));
                    return 1;
                }
            }
        } else if (dir.isEmpty()) {
            dir = a;
        } else {
            fake::err("fusermount: extra arguments\n");
            return 1;
        }
    }
    if (!unmount || dir.isEmpty()) {
        fake::err("fusermount: missing mountpoint argument\n");
        return 1;
    }
    if (!QFileInfo(dir).isSymLink()) {
        fake::err("fusermount: entry for " + dir + " not found in /etc/mtab\n");
        return 1;
    }
    // The link leads to devices/<udid>/media: that device's knob slows the unmount down.
    const QString udid = QFileInfo(QFileInfo(dir).symLinkTarget()).dir().dirName();
    const QByteArray slow = fake::knobValue(udid, "fusermount_slow");
    if (!slow.isEmpty())
        QThread::msleep(slow.toUInt());
    if (!lazy && fake::mountBusy(udid)) {
        fake::err("fusermount: failed to unmount " + dir + ": Device or resource busy\n");
        return 1;
    }
    QFile::remove(dir);
    QDir().mkpath(dir);
    // The daemon notices the unmount within moments; it is gone when this returns, unless files stay open.
    fake::waitForDaemonEnd(udid, 2000);
    return 0;
}

const bool registered = fake::registerTool("fusermount", fusermount);

} // namespace
