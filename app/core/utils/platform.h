#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

// A process environment as an ordinary, case-sensitive map from name to value.
using Environment = QMap<QString, QString>;

// The operating-system rules the tool layer depends on: executable names, search-path lists, the phone tool
// suite's usual install folders and runtime libraries. The running program uses current().
class Platform {
public:
    enum class Kind { windows, posix };

    static Platform windows();
    static Platform posix();
    static const Platform &current();

    Kind kind() const { return _kind; }
    bool isWindows() const { return _kind == Kind::windows; }

    // "windows" or "linux"; also names the per-platform folders of bundled tools.
    QString osWord() const;
    // The system's name as the user knows it: "Windows" or "Linux".
    QString systemName() const;
    // ".exe" on Windows, nothing here.
    QString executableSuffix() const;
    QChar pathListSeparator() const;
    QChar directorySeparator() const;
    // The name of the search-path variable to use in env: the first key whose upper-case form is "PATH".
    QString pathKey(const Environment &env) const;
    // Folders the tool suite is usually installed in, after the search path.
    QStringList installDirs(const Environment &env) const;
    // The shared libraries the tool suite needs beside its programs, in a fixed order.
    QStringList runtimeLibraries() const;
    // base joined with the given parts by this platform's separator.
    QString join(const QString &base, const QStringList &parts) const;
    // The full path of the program name (executable suffix added) in the first folder of env's search path
    // that holds it; none when no folder does.
    std::optional<QString> findOnPath(const QString &name, const Environment &env) const;
    // The name of ImageMagick's command-line program on env's search path: "magick" where it exists (always
    // on Windows), else ImageMagick 6's "convert-im6.q16" or "convert"; "magick" when none is found.
    QString imageConverter(const Environment &env) const;

    // The folder inside "data" that holds the application's asset bundle.
    static constexpr const char *engineAssetFolder = "app_assets";

private:
    explicit Platform(Kind kind) : _kind(kind) {}
    Kind _kind;
};
