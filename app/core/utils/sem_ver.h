#pragma once

#include <QString>

#include <array>

// Version texts such as "v1.2.3-beta+7", compared by major, minor and patch only.
class SemVer {
public:
    using Parts = std::array<qint64, 3>;

    // Blanks trimmed, one leading "v"/"V" dropped, build ("+...") and pre-release ("-...") suffixes ignored;
    // a piece that is no integer reads as 0; padded or cut to three numbers.
    static Parts parse(const QString &text);
    // The application's version against other: -1 when the application's is lower, 1 when higher, else 0.
    static int compare(const QString &other);
    static int compare(const QString &a, const QString &b);
};
