/*
 * Registers the application's font files with Qt's font database and picks a fixed-pitch family
 * for code-like text.
 */
#include "core/theme/app_fonts.h"

#include "core/theme/material_icons.h"

#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>

namespace {
const char *const kSystemIconFont =
    "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf";
}

namespace AppFonts {

QStringList registerFrom(const QString &folder) {
    QStringList families;
    // Sorting by name makes the registration order the same from run to run.
    const QFileInfoList files = QDir(folder).entryInfoList({QStringLiteral("*.ttf"), QStringLiteral("*.otf")},
                                                           QDir::Files, QDir::Name);
    for (const QFileInfo &f : files) {
        const int id = QFontDatabase::addApplicationFont(f.absoluteFilePath());
        // A file Qt cannot load is skipped; the remaining files still register.
        if (id < 0)
            continue;
        for (const QString &family : QFontDatabase::applicationFontFamilies(id))
            if (!families.contains(family))
                families << family;
    }
    // The icon font is added only when its family is not already known and the file exists; its
    // families are not added to the returned list.
    if (!QFontDatabase::hasFamily(MaterialIcons::family()) && QFileInfo::exists(QString::fromLatin1(kSystemIconFont)))
        QFontDatabase::addApplicationFont(QString::fromLatin1(kSystemIconFont));
    return families;
}

QString monospaceFamily() {
    // Computed on the first call and kept for the rest of the process.
    static const QString family = [] {
        if (QFontDatabase::hasFamily(QStringLiteral("Consolas")))
            return QStringLiteral("Consolas");
        return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    }();
    return family;
}

} // namespace AppFonts
