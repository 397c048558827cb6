#pragma once

#include "core/utils/platform.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>
#include <utility>

enum class BinarySource { bundled, custom, system, missing };

QString toString(BinarySource source);

// Where one tool was found.
struct BinaryInfo {
    std::optional<QString> path;
    BinarySource source = BinarySource::missing;

    bool found() const { return path.has_value(); }
    bool operator==(const BinaryInfo &) const = default;
};

// The six tools in their fixed order, each with where it was found.
struct ToolTable {
    QList<std::pair<QString, BinaryInfo>> entries;

    BinaryInfo value(const QString &tool) const;
    bool isEmpty() const { return entries.isEmpty(); }
};

// What the locator reads of the running process; tests give their own.
struct LocatorContext {
    QString executableDir;
    QString workingDir;
    Environment env;
    QString appSupportDir;
    Platform platform = Platform::current();
    // Tried after the search path.
    QStringList installDirs;

    static LocatorContext fromProcess();
};

// Decides where each external tool is taken from and remembers the answer until invalidate().
class BinaryLocator {
public:
    explicit BinaryLocator(std::optional<QString> customDir = std::nullopt,
                           LocatorContext context = LocatorContext::fromProcess());

    // The six tools of the phone suite, in order.
    static const QStringList &tools();

    std::optional<QString> customDir;

    BinaryInfo find(const QString &tool);
    ToolTable findAll();
    QStringList missingRuntimeLibs();
    void invalidate();
    QStringList bundledDirs();
    // The folders placed before the search path of every tool process.
    QStringList extraPathDirs();
    QString exeName(const QString &tool) const;

    const LocatorContext &context() const { return _context; }

private:
    std::optional<QString> _ensureExecutableCopy(const QStringList &candidates);
    bool _hasCustomDir() const { return customDir && !customDir->isEmpty(); }

    LocatorContext _context;
    QMap<QString, BinaryInfo> _cache;
    std::optional<QStringList> _bundledDirsCache;
    std::optional<QString> _copyDir;
};
