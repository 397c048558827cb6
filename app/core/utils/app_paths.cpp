/*
 * Names the per-user folders through the application object, then asks QStandardPaths for them.
 */
#include "core/utils/app_paths.h"

#include "build_config.h"

#include <QCoreApplication>
#include <QStandardPaths>

namespace AppPaths {

// Call this before supportDir or cacheDir, since QStandardPaths builds both folders from these
// names.
void applyNames() {
    QCoreApplication::setOrganizationName(QString::fromUtf8(BuildConfig::companyName));
    QCoreApplication::setApplicationName(QString::fromUtf8(BuildConfig::productName));
}

QString supportDir() { return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation); }

QString cacheDir() { return QStandardPaths::writableLocation(QStandardPaths::CacheLocation); }

} // namespace AppPaths
