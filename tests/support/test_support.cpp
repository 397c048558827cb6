/*
 * Test helpers that change the process environment for a scope, give each test a private home,
 * read and write small files, and drive the fake phone through files in a temporary state folder.
 * ScopedEnv records a variable's old value when made and puts it back when destroyed. LocalZone,
 * TestHome and FakePhone each hold ScopedEnv objects, so their variables last exactly as long as
 * they do. FakePhone's setters write files that the fakephone program finds through
 * FAKEPHONE_STATE, and log and liveTools read back what the tools did.
 */
#include "test_support.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QStandardPaths>

#include <ctime>

ScopedEnv::ScopedEnv(const char *name, const std::optional<QString> &value) : _name(name) {
    // _old stays empty when the variable was unset, so the destructor can tell "unset" from "set
    // to an empty string" and unset it again.
    if (qEnvironmentVariableIsSet(name))
        _old = qgetenv(name);
    // A nullopt value unsets the variable for the object's lifetime instead of setting it.
    if (value)
        qputenv(name, value->toUtf8());
    else
        qunsetenv(name);
}

ScopedEnv::~ScopedEnv() {
    if (_old)
        qputenv(_name.constData(), *_old);
    else
        qunsetenv(_name.constData());
}

LocalZone::LocalZone(const char *zone) {
    // TZ sits in an optional so the destructor can restore it at a chosen moment, before tzset
    // runs again.
    _tz.emplace("TZ", QString::fromLatin1(zone));
    tzset();
}

LocalZone::~LocalZone() {
    // Order matters: resetting first puts the old TZ back, and only then does tzset make the C
    // library read it again.
    _tz.reset();
    tzset();
}

void useOffscreenScreen(QSize size) {
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    // Any options already given after "offscreen:" are replaced by the configfile option below.
    if (platform != "offscreen" && !platform.startsWith("offscreen:"))
        return;
    // The platform reads the file when the application starts; it stays for the whole run.
    static QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("screens.json"));
    // A size of 1600x900 gives one screen 1600 wide and 900 high at 96 dpi and a device pixel
    // ratio of 1.
    writeFile(path, QStringLiteral(R"({"screens":[{"name":"wide","x":0,"y":0,"width":%1,"height":%2,)"
                                   R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})")
                        .arg(size.width())
                        .arg(size.height())
                        .toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + path.toUtf8());
}

TestHome::TestHome() {
    const QString base = _dir.path();
    // The folders are made before the variables point at them, so code run under TestHome finds
    // them in place.
    for (const char *sub : {"data", "cache", "config"})
        QDir().mkpath(base + "/" + sub);
    _env.push_back(std::make_unique<ScopedEnv>("HOME", base));
    _env.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", base + "/data"));
    _env.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", base + "/cache"));
    _env.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", base + "/config"));
}

TestHome::~TestHome() = default;

bool writeFile(const QString &path, const QByteArray &content) {
    // A failed mkpath shows up as a failed open; true only when every byte was written.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(content) == content.size();
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    // A missing or unreadable file gives the same empty array as an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

static const QStringList kFakeTools{"idevice_id", "ideviceinfo", "idevicepair", "idevicebackup2",
                                    "afcclient",  "ifuse",       "fusermount"};

FakePhone::FakePhone(const QString &fakephoneBinary) : _binary(fakephoneBinary) {
    // Every link points at the one fakephone binary; a failed link is not reported.
    for (const QString &tool : kFakeTools)
        QFile::link(_binary, _tools.filePath(tool));
    QDir().mkpath(_state.filePath("devices"));
    _env = std::make_unique<ScopedEnv>("FAKEPHONE_STATE", _state.path());
}

FakePhone::~FakePhone() = default;

QString FakePhone::toolDirWith(const QStringList &tools) {
    auto dir = std::make_unique<QTemporaryDir>();
    for (const QString &tool : tools)
        QFile::link(_binary, dir->filePath(tool));
    const QString path = dir->path();
    // Each extra folder is kept in _extraToolDirs, so the returned path stays valid as long as
    // this FakePhone does.
    _extraToolDirs.push_back(std::move(dir));
    return path;
}

void FakePhone::setAttached(const QStringList &udids) {
    // An empty list writes an empty file rather than removing it; {"a","b"} writes "a\nb\n".
    writeFile(_state.filePath("attached"), udids.isEmpty() ? QByteArray() : (udids.join('\n') + '\n').toUtf8());
}

QString FakePhone::deviceDir(const QString &udid) const { return _state.filePath("devices/" + udid); }

QString FakePhone::mediaDir(const QString &udid) const { return deviceDir(udid) + "/media"; }

void FakePhone::setPairing(const QString &udid, const QString &state) {
    writeFile(deviceDir(udid) + "/pairing", state.toUtf8() + '\n');
    // Removing the counter restarts pairAttempts at zero for the new state.
    QFile::remove(deviceDir(udid) + "/pair_attempts");
}

int FakePhone::pairAttempts(const QString &udid) const {
    // A missing file reads as empty, and an empty string converts to 0.
    return QString::fromUtf8(readFile(deviceDir(udid) + "/pair_attempts")).trimmed().toInt();
}

static QByteArray keyValues(const QMap<QString, QString> &keys) {
    QByteArray out;
    // QMap iterates in key order, so {"B":"2","A":"1"} gives "A: 1\nB: 2\n".
    for (auto it = keys.cbegin(); it != keys.cend(); ++it)
        out += (it.key() + ": " + it.value() + "\n").toUtf8();
    return out;
}

void FakePhone::setInfo(const QString &udid, const QMap<QString, QString> &keys) {
    writeFile(deviceDir(udid) + "/info.txt", keyValues(keys));
}

void FakePhone::setDomain(const QString &udid, const QString &domain, const QMap<QString, QString> &keys) {
    writeFile(deviceDir(udid) + "/domains/" + domain + ".txt", keyValues(keys));
}

void FakePhone::setKnob(const QString &udid, const QString &name, const QByteArray &value) {
    writeFile(deviceDir(udid) + "/knobs/" + name, value);
}

void FakePhone::clearKnob(const QString &udid, const QString &name) {
    QFile::remove(deviceDir(udid) + "/knobs/" + name);
}

QString FakePhone::addMedia(const QString &udid, const QString &devicePath, const QByteArray &content,
                            const std::optional<QDateTime> &modified) {
    // devicePath is appended as it is, so "/DCIM/a.JPG" gives <mediaDir>/DCIM/a.JPG. The time is
    // set after writing, because the write itself moves the time to now.
    const QString local = mediaDir(udid) + devicePath;
    writeFile(local, content);
    if (modified) {
        QFile f(local);
        if (f.open(QIODevice::ReadWrite))
            f.setFileTime(*modified, QFileDevice::FileModificationTime);
    }
    return local;
}

QStringList FakePhone::log() const {
    const QString text = QString::fromUtf8(readFile(_state.filePath("log")));
    // SkipEmptyParts drops the empty piece after the final newline.
    return text.split('\n', Qt::SkipEmptyParts);
}

QStringList FakePhone::liveTools() const {
    const QByteArray mark = "FAKEPHONE_STATE=" + QFile::encodeName(stateDir());
    QStringList found;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 id = pid.toLongLong(&number);
        // Entries of /proc that are not numbers are not processes, and the test process itself
        // carries the same variable.
        if (!number || id == QCoreApplication::applicationPid())
            continue;
        QFile environ(QStringLiteral("/proc/") + pid + QStringLiteral("/environ"));
        // Environments that cannot be read, such as other users' processes, are skipped, and the
        // entry must match the whole NAME=value string.
        if (!environ.open(QIODevice::ReadOnly) || !environ.readAll().split('\0').contains(mark))
            continue;
        QString command =
            QString::fromLocal8Bit(readFile(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline")));
        // cmdline separates arguments with NUL bytes; they become spaces here.
        found << pid + u' ' + command.replace(QChar(0), u' ').trimmed();
    }
    return found;
}
