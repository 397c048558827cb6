#pragma once

#include <QString>

// Which of the two themes the program uses: the system's choice, or always light or dark.
enum class ThemeMode { system, light, dark };

// The value's name: "system", "light" or "dark" (also its stored form).
inline QString themeModeName(ThemeMode mode) {
    switch (mode) {
    case ThemeMode::light: return QStringLiteral("light");
    case ThemeMode::dark: return QStringLiteral("dark");
    case ThemeMode::system: break;
    }
    return QStringLiteral("system");
}
