/*
 * Decides which file each of the six phone tools runs from: a non-empty custom folder first, then
 * the bundled folders, then the context's search path and install folders, keeping each answer per
 * tool until invalidate. The folders and environment come from the LocatorContext, not from the
 * process directly. bundledDirs lists the bundled folders that exist and puts in front of them a
 * per-user copy of the asset-bundle tools, which _ensureExecutableCopy makes once. findAll,
 * extraPathDirs and missingRuntimeLibs build on find and bundledDirs.
 */
#include "services/binary_locator.h"

#include "core/utils/app_paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

// The missing case breaks out of the switch to the final return, and so does any value outside the
// enum.
QString toString(BinarySource source) {
    switch (source) {
    case BinarySource::bundled: return QStringLiteral("BinarySource.bundled");
    case BinarySource::custom: return QStringLiteral("BinarySource.custom");
    case BinarySource::system: return QStringLiteral("BinarySource.system");
    case BinarySource::missing: break;
    }
    return QStringLiteral("BinarySource.missing");
}

// Searches the table in order; a tool not in it gives a default BinaryInfo, with no path and
// source missing.
BinaryInfo ToolTable::value(const QString &tool) const {
    for (const auto &[name, info] : entries) {
        if (name == tool)
            return info;
    }
    return {};
}

LocatorContext LocatorContext::fromProcess() {
    LocatorContext c;
    // Without a QCoreApplication the executable folder falls back to the current working folder.
    c.executableDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
    c.workingDir = QDir::currentPath();
    const QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
    for (const QString &key : pe.keys())
        c.env.insert(key, pe.value(key));
    c.appSupportDir = AppPaths::supportDir();
    // The install folders are derived from the environment copied just above, so they must be
    // computed after it.
    c.installDirs = c.platform.installDirs(c.env);
    return c;
}

BinaryLocator::BinaryLocator(std::optional<QString> customDir, LocatorContext context)
    : customDir(std::move(customDir)), _context(std::move(context)) {}

const QStringList &BinaryLocator::tools() {
    static const QStringList names{"idevice_id", "ideviceinfo", "idevicepair", "idevicebackup2", "afcclient", "ifuse"};
    return names;
}

QString BinaryLocator::exeName(const QString &tool) const { return tool + _context.platform.executableSuffix(); }

static bool isFile(const QString &path) { return QFileInfo(path).isFile(); }

// A cached answer is returned even when the tool was not found, so a tool installed later is seen
// only after invalidate. The first regular file named exeName(tool) wins.
BinaryInfo BinaryLocator::find(const QString &tool) {
    if (auto it = _cache.constFind(tool); it != _cache.constEnd())
        return *it;

    const Platform &platform = _context.platform;
    const QString file = exeName(tool);
    BinaryInfo answer;
    auto tryDir = [&](const QString &dir, BinarySource source) {
        const QString candidate = platform.join(dir, {file});
        if (isFile(candidate)) {
            answer = {candidate, source};
            return true;
        }
        return false;
    };

    // With no custom folder, or an empty one, tryDir is never called for it.
    bool found = _hasCustomDir() && tryDir(*customDir, BinarySource::custom);
    if (!found) {
        for (const QString &dir : bundledDirs()) {
            if ((found = tryDir(dir, BinarySource::bundled)))
                break;
        }
    }
    if (!found) {
        const QString searchPath = _context.env.value(platform.pathKey(_context.env));
        QStringList candidates;
        // Entries are split at the platform's list separator; empty entries, such as the one
        // between two adjacent separators, are dropped.
        for (const QString &entry : searchPath.split(platform.pathListSeparator())) {
            if (!entry.isEmpty())
                candidates << entry;
        }
        candidates << _context.installDirs;
        for (const QString &dir : candidates) {
            if ((found = tryDir(dir, BinarySource::system)))
                break;
        }
    }
    // Misses are cached too; answer then keeps its default of no path and source missing.
    _cache.insert(tool, answer);
    return answer;
}

ToolTable BinaryLocator::findAll() {
    ToolTable table;
    for (const QString &tool : tools())
        table.entries.append({tool, find(tool)});
    return table;
}

QStringList BinaryLocator::missingRuntimeLibs() {
    // Only an idevice_id taken from a bundled or custom folder is checked; a system one, or none
    // at all, gives an empty list.
    const BinaryInfo idevice = find(QStringLiteral("idevice_id"));
    if (!idevice.path || idevice.source == BinarySource::system)
        return {};
    const QString dir = QFileInfo(*idevice.path).absolutePath();
    QStringList missing;
    for (const QString &lib : _context.platform.runtimeLibraries()) {
        if (!QFileInfo::exists(QDir(dir).filePath(lib)))
            missing << lib;
    }
    return missing;
}

// All three caches are cleared, so the next bundledDirs call looks at the folders again and may
// refresh the copy.
void BinaryLocator::invalidate() {
    _cache.clear();
    _bundledDirsCache.reset();
    _copyDir.reset();
}

// Candidates are relative to the executable folder E and the working folder W; only those that are
// folders now are kept. The result, including the copy folder, is cached until invalidate.
QStringList BinaryLocator::bundledDirs() {
    if (_bundledDirsCache)
        return *_bundledDirsCache;
    const Platform &p = _context.platform;
    const QString os = p.osWord();
    const QString E = _context.executableDir;
    const QString W = _context.workingDir;
    const QStringList candidates{
        p.join(E, {"bin"}),
        p.join(E, {"data", Platform::engineAssetFolder, "assets", "bin", os}),
        p.join(W, {os, "bin"}),
        p.join(W, {"assets", "bin", os}),
    };
    QStringList kept;
    for (const QString &dir : candidates) {
        if (QFileInfo(dir).isDir())
            kept << dir;
    }
    QStringList result;
    // The copy folder goes first, so a tool found both there and in the asset bundle is taken from
    // the copy.
    if (const auto copy = _ensureExecutableCopy(kept))
        result << *copy;
    result << kept;
    _bundledDirsCache = result;
    return result;
}

// Only candidates whose path contains the engine asset folder name are copied. A failure returns
// none without setting _copyDir, but bundledDirs caches its list anyway, so a retry happens only
// after invalidate.
std::optional<QString> BinaryLocator::_ensureExecutableCopy(const QStringList &candidates) {
    if (_copyDir)
        return _copyDir;
    QStringList sources;
    for (const QString &dir : candidates) {
        if (dir.contains(QLatin1String(Platform::engineAssetFolder)))
            sources << dir;
    }
    if (sources.isEmpty())
        return std::nullopt;

    // Tools inside the asset bundle may not be runnable in place, so they run from a per-user copy.
    const QString target = QDir(_context.appSupportDir).filePath(QStringLiteral("bin"));
    if (_context.appSupportDir.isEmpty() || !QDir().mkpath(target))
        return std::nullopt;
    for (const QString &source : sources) {
        const QFileInfoList entries = QDir(source).entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo &entry : entries) {
            const QString name = entry.fileName();
            // Names starting with a dot and .txt files, in any letter case, are not copied.
            if (name.startsWith(u'.') || name.toLower().endsWith(QLatin1String(".txt")))
                continue;
            const QString dest = QDir(target).filePath(name);
            const QFileInfo destInfo(dest);
            // A copy of the same size that is not older than its source is kept as it is, so
            // unchanged tools are not copied again.
            if (destInfo.exists() && destInfo.size() == entry.size() &&
                destInfo.lastModified() >= entry.lastModified())
                continue;
            // QFile::copy does not overwrite an existing file, so a stale copy is removed first.
            // Any failure abandons the rest of the copy, leaving earlier files in place.
            if (destInfo.exists() && !QFile::remove(dest))
                return std::nullopt;
            // QFile::copy keeps the permission bits, so the copies stay executable.
            if (!QFile::copy(entry.absoluteFilePath(), dest))
                return std::nullopt;
        }
    }
    _copyDir = target;
    return _copyDir;
}

QStringList BinaryLocator::extraPathDirs() {
    QStringList list;
    if (_hasCustomDir())
        list << *customDir;
    list << bundledDirs();
    QStringList existing;
    for (const QString &dir : list) {
        // The custom folder may not exist; the bundled folders are filtered again here as well.
        if (QFileInfo(dir).isDir())
            existing << dir;
    }
    return existing;
}
