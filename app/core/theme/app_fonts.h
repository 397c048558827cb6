#pragma once

#include <QString>
#include <QStringList>

// The program's fonts: Vazirmatn from the asset bundle, Inter and Material Icons from the system, and a
// monospaced stand-in where "Consolas" is absent.
namespace AppFonts {
// Registers every .ttf and .otf file in folder with Qt, and the system's Material Icons font when fontconfig
// does not know it. Returns the families that the folder's files added.
QStringList registerFrom(const QString &folder);
// "Consolas" when installed, else the system's fixed-pitch font.
QString monospaceFamily();
} // namespace AppFonts
