/*
 * Holds the fake phone's shared file helpers and its entry point. Each tool registers a function
 * in a name-keyed registry during static initialisation. main picks the function named by the
 * program's own file name, so the same binary started under different names acts as different
 * tools. The file helpers all work under the folder FAKEPHONE_STATE names.
 */
#include "fakephone.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <map>

namespace fake {

// A function-local static exists before the tools' static initialisers call registerTool, whatever
// order their files are initialised in.
static std::map<QString, ToolMain> &registry() {
    static std::map<QString, ToolMain> tools;
    return tools;
}

bool registerTool(const QString &name, ToolMain main) {
    // A second registration under the same name replaces the first.
    registry()[name] = std::move(main);
    return true;
}

QString stateDir() { return qEnvironmentVariable("FAKEPHONE_STATE"); }

QByteArray readAll(const QString &path) {
    QFile f(path);
    // A missing or unreadable file reads as empty, which callers treat as absent state.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeAll(const QString &path, const QByteArray &data) {
    // Creates the parent folders first, so a state file can go into a device folder that does not
    // exist yet. The result is true only when every byte was written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

QStringList attachedDevices() {
    QStringList ids;
    // One UDID per line; surrounding blanks and empty lines are ignored.
    for (const QString &line : QString::fromUtf8(readAll(stateDir() + "/attached")).split('\n')) {
        if (!line.trimmed().isEmpty())
            ids << line.trimmed();
    }
    return ids;
}

bool isAttached(const QString &udid) { return attachedDevices().contains(udid); }

QString deviceDir(const QString &udid) { return stateDir() + "/devices/" + udid; }

QString mediaDir(const QString &udid) { return deviceDir(udid) + "/media"; }

bool knob(const QString &udid, const QString &name) { return QFileInfo::exists(deviceDir(udid) + "/knobs/" + name); }

QByteArray knobValue(const QString &udid, const QString &name) {
    return readAll(deviceDir(udid) + "/knobs/" + name).trimmed();
}

QList<std::pair<QString, QString>> readKeyValues(const QString &path) {
    QList<std::pair<QString, QString>> pairs;
    for (const QString &line : QString::fromUtf8(readAll(path)).split('\n')) {
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or with the colon first (no key), are skipped. Only the first colon
        // splits, so "Time: 12:30" gives key "Time" and value "12:30".
        if (colon <= 0)
            continue;
        pairs.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    return pairs;
}

void out(const QString &text) {
    const QByteArray b = text.toUtf8();
    // Flushed at once, so text already printed survives if a signal ends the process right after.
    fwrite(b.constData(), 1, size_t(b.size()), stdout);
    fflush(stdout);
}

void err(const QString &text) {
    const QByteArray b = text.toUtf8();
    fwrite(b.constData(), 1, size_t(b.size()), stderr);
    fflush(stderr);
}

} // namespace fake

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QString name = QFileInfo(QString::fromLocal8Bit(argv[0])).fileName();
    QStringList args = app.arguments().mid(1);
    // Each run is appended to the state folder's log as its tool name and arguments, before
    // dispatch, so runs under an unknown name are logged too.
    if (!fake::stateDir().isEmpty()) {
        QFile log(fake::stateDir() + "/log");
        if (log.open(QIODevice::Append))
            log.write((QStringList{name} + args).join(' ').toUtf8() + '\n');
    }
    const auto it = fake::registry().find(name);
    if (it == fake::registry().end()) {
        fake::err("fakephone: unknown tool " + name + "\n");
        // 127 is the shell's code for a command that is not found.
        return 127;
    }
    return it->second(args);
}
