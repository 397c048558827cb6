#pragma once

#include <QString>

// The per-user folders, named after the maker and product of the version block.
namespace AppPaths {
// Gives the application object the organisation and application names the folders are named after.
void applyNames();
// The per-user application-support folder (not created).
QString supportDir();
// The per-user application-cache folder (not created).
QString cacheDir();
} // namespace AppPaths
