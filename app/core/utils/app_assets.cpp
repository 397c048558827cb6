/*
 * Holds the asset folder in one function-local static. It stays empty until setRoot is called, and
 * while it is empty a default beside the running program is used.
 */
#include "core/utils/app_assets.h"

#include "core/utils/platform.h"

#include <QCoreApplication>
#include <QDir>

namespace {
QString &rootFolder() {
    static QString folder;
    return folder;
}
} // namespace

namespace AppAssets {

QString root() {
    // The default is recomputed on each call and never stored; with no application object and no
    // root set, the result is empty.
    if (rootFolder().isEmpty() && QCoreApplication::instance())
        return QDir(QCoreApplication::applicationDirPath())
            .filePath(QStringLiteral("data/%1/assets").arg(QLatin1String(Platform::engineAssetFolder)));
    return rootFolder();
}

void setRoot(const QString &folder) { rootFolder() = folder; }

QString path(const QString &relative) { return QDir(root()).filePath(relative); }

} // namespace AppAssets
