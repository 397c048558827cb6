/*
 * Answers the operating-system questions the tool layer asks, each method branching only on
 * whether the platform is Windows or posix. current() fixes the running system's platform once per
 * process. findOnPath ties the others together: it reads the search path under the key pathKey
 * finds, splits it by pathListSeparator, and probes each folder with join and executableSuffix.
 * imageConverter builds on findOnPath.
 */
#include "core/utils/platform.h"

#include <QFileInfo>

Platform Platform::windows() { return Platform(Kind::windows); }
Platform Platform::posix() { return Platform(Kind::posix); }

// Built once, on the first call; every build without Q_OS_WIN defined, macOS included, gets the
// posix rules.
const Platform &Platform::current() {
#ifdef Q_OS_WIN
    static const Platform p = windows();
#else
    static const Platform p = posix();
#endif
    return p;
}

QString Platform::osWord() const { return isWindows() ? QStringLiteral("windows") : QStringLiteral("linux"); }

QString Platform::systemName() const {
    return isWindows() ? QStringLiteral("Windows") : QStringLiteral("Linux");
}

QString Platform::executableSuffix() const { return isWindows() ? QStringLiteral(".exe") : QString(); }

QChar Platform::pathListSeparator() const { return isWindows() ? u';' : u':'; }

QChar Platform::directorySeparator() const { return isWindows() ? u'\\' : u'/'; }

// Returns the key as env spells it, so env.value finds it. QMap iterates in sorted order, so with
// both "PATH" and "Path" present, "PATH" wins because upper case sorts first.
QString Platform::pathKey(const Environment &env) const {
    for (auto it = env.keyBegin(); it != env.keyEnd(); ++it) {
        if (it->toUpper() == QLatin1String("PATH"))
            return *it;
    }
    return QStringLiteral("PATH");
}

QStringList Platform::installDirs(const Environment &env) const {
    if (isWindows()) {
        // Without ProgramFiles the usual folder is assumed. Without LOCALAPPDATA the second entry
        // is the bare tool name, a relative folder.
        const QString programFiles = env.value(QStringLiteral("ProgramFiles"), QStringLiteral("C:\\Program Files"));
        const QString tool = QStringLiteral("libimobiledevice");
        const QString programFilesDir = join(programFiles, {tool});
        const auto local = env.find(QStringLiteral("LOCALAPPDATA"));
        const QString localDir = local == env.end() ? tool : join(*local, {tool});
        return {programFilesDir, localDir};
    }
    return {QStringLiteral("/usr/local/bin"), QStringLiteral("/usr/bin"), QStringLiteral("/opt/homebrew/bin")};
}

QStringList Platform::runtimeLibraries() const {
    if (isWindows()) {
        return {QStringLiteral("libimobiledevice-1.0.dll"), QStringLiteral("libimobiledevice-glue-1.0.dll"),
                QStringLiteral("libplist-2.0.dll"),        QStringLiteral("libusbmuxd-2.0.dll"),
                QStringLiteral("libssl-3-x64.dll"),        QStringLiteral("libcrypto-3-x64.dll")};
    }
    return {QStringLiteral("libimobiledevice-1.0.so.6"), QStringLiteral("libimobiledevice-glue-1.0.so.0"),
            QStringLiteral("libplist-2.0.so.3"),         QStringLiteral("libusbmuxd-2.0.so.6"),
            QStringLiteral("libssl.so.3"),               QStringLiteral("libcrypto.so.3")};
}

// An empty base takes the first part as it is, and no separator is added after one already
// present. On Windows a trailing '/' also counts, so join("C:/x/", {"a", "b"}) gives "C:/x/a\b".
// Parts are not trimmed of their own separators.
QString Platform::join(const QString &base, const QStringList &parts) const {
    const QChar sep = directorySeparator();
    QString out = base;
    for (const QString &part : parts) {
        if (out.isEmpty()) {
            out = part;
            continue;
        }
        if (!out.endsWith(sep) && !(isWindows() && out.endsWith(u'/')))
            out += sep;
        out += part;
    }
    return out;
}

std::optional<QString> Platform::findOnPath(const QString &name, const Environment &env) const {
    const QString file = name + executableSuffix();
    // Empty entries such as the middle of "a::b" are skipped. The first regular, executable file
    // wins, returned as an absolute path, so a relative entry resolves against the current
    // directory.
    for (const QString &dir : env.value(pathKey(env)).split(pathListSeparator(), Qt::SkipEmptyParts)) {
        const QFileInfo info(join(dir, {file}));
        if (info.isFile() && info.isExecutable())
            return info.absoluteFilePath();
    }
    return std::nullopt;
}

QString Platform::imageConverter(const Environment &env) const {
    const QString magick = QStringLiteral("magick");
    if (isWindows())
        return magick;
    // ImageMagick 6 (Debian 12) has no "magick"; its versioned name cannot be shadowed by another "convert".
    for (const QString &name : {magick, QStringLiteral("convert-im6.q16"), QStringLiteral("convert")}) {
        if (findOnPath(name, env))
            return name;
    }
    return magick;
}
