/*
 * Derives a project's asset folder and library path from a data folder, leaving the entry
 * arguments empty.
 */
#include "engine/engine_project.h"

#include <QDir>

EngineProject EngineProject::fromDataFolder(const QString &dataFolder) {
    const QDir dir(dataFolder);
    return EngineProject{
        .assetsPath = dir.absoluteFilePath(QStringLiteral("app_assets")),
        .applicationLibraryPath = dir.absoluteFilePath(QStringLiteral("app.so")),
    };
}
