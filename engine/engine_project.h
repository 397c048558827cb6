#pragma once

#include <QString>

#include <string>
#include <vector>

// What the engine runs: the asset folder, the application library and the arguments handed to its entry.
struct EngineProject {
    QString assetsPath;             // <data>/app_assets
    QString applicationLibraryPath; // <data>/app.so
    std::vector<std::string> entryArguments; // UTF-8

    // The project of a data folder laid out as the build and the install folders lay it out.
    static EngineProject fromDataFolder(const QString &dataFolder);
};
