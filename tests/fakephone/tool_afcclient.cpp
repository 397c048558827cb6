// afcclient over the device's media folder, as libimobiledevice 1.4 behaves in command mode: a device that
// cannot be reached fails with exit code 1; once connected, a failed command prints "Error: ..." on standard
// output and still exits with 0. Knobs (devices/<udid>/knobs/) are listed in README.md.
#include "fakephone.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <chrono>
#include <sys/file.h>
#include <unistd.h>

namespace {

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Appends one line under an exclusive lock, since runs overlap.
void appendLine(const QString &path, const QByteArray &line) {
    QFile f(path);
    if (!f.open(QIODevice::Append))
        return;
    ::flock(f.handle(), LOCK_EX);
    f.write(line + '\n');
    f.flush();
    ::flock(f.handle(), LOCK_UN);
}

// Counts this device's runs; returns the number of this run.
int countRun(const QString &udid) {
    QDir().mkpath(fake::deviceDir(udid));
    QFile f(fake::deviceDir(udid) + "/afc_count");
    if (!f.open(QIODevice::ReadWrite))
        return 0;
    ::flock(f.handle(), LOCK_EX);
    const int n = f.readAll().trimmed().toInt() + 1;
    f.resize(0);
    f.seek(0);
    f.write(QByteArray::number(n));
    f.flush();
    ::flock(f.handle(), LOCK_UN);
    return n;
}

void detach(const QString &udid) {
    QStringList left = fake::attachedDevices();
    left.removeAll(udid);
    fake::writeAll(fake::stateDir() + "/attached", left.isEmpty() ? QByteArray() : (left.join('\n') + '\n').toUtf8());
}

// A knob that holds device paths, one per line; an empty knob matches every path.
bool knobMatches(const QString &udid, const QString &name, const QString &devicePath) {
    if (!fake::knob(udid, name))
        return false;
    const QString value = QString::fromUtf8(fake::knobValue(udid, name));
    if (value.isEmpty())
        return true;
    for (const QString &line : value.split('\n')) {
        if (line.trimmed() == devicePath)
            return true;
    }
    return false;
}

// The local file for a device path, or empty when it would leave the media folder.
QString localFor(const QString &udid, const QString &devicePath) {
    const QString media = QDir::cleanPath(fake::mediaDir(udid));
    const QString local = QDir::cleanPath(media + '/' + devicePath);
    return (local == media || local.startsWith(media + '/')) ? local : QString();
}

// A listing the test wrote for this folder, printed as it stands (names a real file system cannot hold).
std::optional<QByteArray> scriptedListing(const QString &udid, const QString &folder, bool longForm) {
    QString rel = folder;
    while (rel.startsWith('/'))
        rel.remove(0, 1);
    while (rel.endsWith('/'))
        rel.chop(1);
    const QString path = fake::deviceDir(udid) + "/knobs/" + (longForm ? "ls-l/" : "ls/") + rel + ".txt";
    if (!QFileInfo::exists(path))
        return std::nullopt;
    return fake::readAll(path);
}

QString mode(const QFileInfo &info) {
    QString m = info.isDir() ? "d" : "-";
    const QFile::Permissions p = info.permissions();
    m += p & QFile::ReadOwner ? 'r' : '-';
    m += p & QFile::WriteOwner ? 'w' : '-';
    m += p & QFile::ExeOwner ? 'x' : '-';
    m += p & QFile::ReadGroup ? 'r' : '-';
    m += p & QFile::WriteGroup ? 'w' : '-';
    m += p & QFile::ExeGroup ? 'x' : '-';
    m += p & QFile::ReadOther ? 'r' : '-';
    m += p & QFile::WriteOther ? 'w' : '-';
    m += p & QFile::ExeOther ? 'x' : '-';
    return m;
}

int list(const QString &udid, const QString &folder, bool longForm) {
    if (fake::knob(udid, "afc_ls_slow"))
        QThread::msleep(fake::knobValue(udid, "afc_ls_slow").toULong());
    if (longForm && fake::knob(udid, "afc_no_long")) {
        fake::out("Error: Failed to read directory -l: Object not found\n");
        return 0;
    }
    if (knobMatches(udid, "afc_ls_fail", folder)) {
        fake::out("Error: Failed to read directory " + folder + ": Object not found\n");
        return 0;
    }
    if (const auto scripted = scriptedListing(udid, folder, longForm)) {
        fwrite(scripted->constData(), 1, size_t(scripted->size()), stdout);
        return 0;
    }
    const QString local = localFor(udid, folder);
    if (local.isEmpty() || !QFileInfo(local).isDir()) {
        fake::out("Error: Failed to read directory " + folder + ": Object not found\n");
        return 0;
    }
    QString text;
    const QFileInfoList entries =
        QDir(local).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    for (const QFileInfo &info : entries) {
        if (!longForm) {
            text += info.fileName() + '\n';
            continue;
        }
        const qint64 size = info.isDir() ? 64 : info.size();
        text += QString("%1 %2 mobile %3 %4 %5\n")
                    .arg(mode(info))
                    .arg(info.isDir() ? 2 : 1, 4)
                    .arg(size, 12)
                    .arg(info.lastModified().toString("yyyy-MM-dd HH:mm:ss"))
                    .arg(info.fileName());
    }
    fake::out(text);
    return 0;
}

int get(const QString &udid, const QString &remote, const QString &localPath) {
    const QString source = localFor(udid, remote);
    if (source.isEmpty() || !QFileInfo(source).isFile()) {
        fake::out("Error: Failed to open file " + remote + ": Object not found\n");
        return 0;
    }
    const QByteArray data = fake::readAll(source);
    QFile target(localPath);
    if (!target.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        fake::out("Error: Failed to open local file " + localPath + "\n");
        return 0;
    }
    const qsizetype half = data.size() / 2;
    if (knobMatches(udid, "afc_get_cut", remote)) {
        target.write(data.left(half));
        target.close();
        fake::out("Error: Failed to read from file " + remote + ": Input/output error\n");
        return 0;
    }
    if (fake::knob(udid, "afc_get_slow")) {
        target.write(data.left(half));
        target.flush();
        QThread::msleep(fake::knobValue(udid, "afc_get_slow").toULong());
        target.write(data.mid(half));
    } else {
        target.write(data);
    }
    return 0;
}

int info(const QString &udid, const QString &path) {
    const QString local = localFor(udid, path);
    const QFileInfo fi(local);
    if (local.isEmpty() || !fi.exists()) {
        fake::out("Error: Failed to get file info for " + path + ": Object not found\n");
        return 0;
    }
    const qint64 ns = fi.lastModified().toMSecsSinceEpoch() * 1000000;
    fake::out(QString("st_size: %1\nst_blocks: %2\nst_nlink: %3\nst_ifmt: %4\nst_mtime: %5\nst_birthtime: %5\n")
                  .arg(fi.isDir() ? 64 : fi.size())
                  .arg((fi.size() + 511) / 512)
                  .arg(fi.isDir() ? 2 : 1)
                  .arg(fi.isDir() ? "S_IFDIR" : "S_IFREG")
                  .arg(ns));
    return 0;
}

int remove(const QString &udid, const QString &path) {
    const QString local = localFor(udid, path);
    const QFileInfo fi(local);
    const bool removed = !local.isEmpty() && fi.exists() && !fake::knob(udid, "afc_rm_fail") &&
                         (fi.isDir() ? QDir().rmdir(local) : QFile::remove(local));
    if (!removed)
        fake::out("Error: Failed to remove " + path + ": " + (fi.exists() ? "Permission denied" : "Object not found") +
                  "\n");
    return 0;
}

int afcclient(const QStringList &argsIn) {
    QStringList args = argsIn;
    QString udid;
    if (args.size() >= 2 && (args[0] == "-u" || args[0] == "--udid")) {
        udid = args[1];
        args = args.mid(2);
    } else if (!fake::attachedDevices().isEmpty()) {
        udid = fake::attachedDevices().first();
    }
    if (udid.isEmpty()) {
        fake::err("ERROR: No device found!\n");
        return 1;
    }
    if (fake::knob(udid, "afc_unplug_after") && countRun(udid) > fake::knobValue(udid, "afc_unplug_after").toInt())
        detach(udid);
    if (!fake::isAttached(udid)) {
        fake::err("ERROR: Device " + udid + " not found!\n");
        return 1;
    }

    const qint64 start = nowMs();
    const QString spans = fake::deviceDir(udid) + "/afc_spans";
    int code = 0;
    const QString command = args.value(0);
    if (command == "devinfo") {
        fake::out("Model: iPhone14,2\nFSTotalBytes: 127989493760\nFSFreeBytes: 52123123712\nFSBlockSize: 4096\n");
    } else if (command == "ls" && args.size() == 3 && args[1] == "-l") {
        code = list(udid, args[2], true);
    } else if (command == "ls" && args.size() == 2) {
        code = list(udid, args[1], false);
    } else if (command == "get" && args.size() == 3) {
        code = get(udid, args[1], args[2]);
    } else if (command == "info" && args.size() == 2) {
        code = info(udid, args[1]);
    } else if (command == "rm" && args.size() == 2) {
        code = remove(udid, args[1]);
    } else {
        fake::out("Error: Unknown command '" + command + "'. Use 'help' to get a list of available commands.\n");
    }
    appendLine(spans, QByteArray::number(start) + ' ' + QByteArray::number(nowMs()) + ' ' + command.toUtf8());
    return code;
}

const bool registered = fake::registerTool("afcclient", afcclient);

} // namespace
