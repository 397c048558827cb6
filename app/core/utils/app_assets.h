#pragma once

#include <QString>

// Where the application's asset bundle lies: the folder holding translations/, images/ and fonts/
// (data/app_assets/assets beside the program). Start-up sets it from the engine project; tests set their own.
namespace AppAssets {
// The bundle's folder; by default data/app_assets/assets beside the running program.
QString root();
void setRoot(const QString &folder);
// A file of the bundle by its relative path, e.g. "images/logo_tight.png".
QString path(const QString &relative);
} // namespace AppAssets
