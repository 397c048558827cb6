#pragma once

// The program's light and dark themes: the colour scheme from the brand seed, the nine semantic colours
// (AppTokens), the text styles, and their application to Qt's own controls (one palette, one style sheet).
// Screens read the current theme through AppThemeX.

#include "core/theme/theme_mode.h"

#include <QColor>
#include <QFont>
#include <QLocale>
#include <QPalette>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class ChangeNotifier;
class QWidget;
class QLabel;

enum class Brightness { light, dark };

// Something a theme carries besides its colour scheme and text styles.
class ThemeExtension {
public:
    virtual ~ThemeExtension() = default;
};

// The nine semantic colours that the screens use instead of raw colours.
class AppTokens : public ThemeExtension {
public:
    QColor sidebar;
    QColor surface;
    QColor raised;
    QColor border;
    QColor muted;
    QColor subtle;
    QColor success;
    QColor warning;
    QColor danger;

    static AppTokens dark();
    static AppTokens light();

    // Every colour interpolated channel by channel (alpha too) towards other's at t; an extension of another
    // kind gives this set unchanged.
    AppTokens lerp(const ThemeExtension &other, double t) const;

    bool operator==(const AppTokens &o) const;
    bool operator!=(const AppTokens &o) const { return !(*this == o); }
};

// A text style in logical pixels; height is the line height as a multiple of the size (none: the font's own).
struct TextStyle {
    QString family;
    double size = 14;
    int weight = 400;
    double letterSpacing = 0;
    std::optional<double> height;
    QColor color;

    QFont font() const;
    // The line's height in pixels: size × height, or the font's own line spacing.
    double lineHeight() const;

    TextStyle withWeight(int w) const;
    TextStyle withColor(const QColor &c) const;
    TextStyle withSize(double s) const;
    TextStyle withHeight(double h) const;
    TextStyle withFamily(const QString &f) const;
    TextStyle withLetterSpacing(double spacing) const;

    // Puts text on label in this style: font, colour, and, with a line height, rich text that spaces the lines.
    // The plain text stays readable as the label's property "plainText".
    void applyTo(QLabel *label, const QString &text) const;
};

struct TextTheme {
    TextStyle displayLarge, displayMedium, displaySmall;
    TextStyle headlineLarge, headlineMedium, headlineSmall;
    TextStyle titleLarge, titleMedium, titleSmall;
    TextStyle bodyLarge, bodyMedium, bodySmall;
    TextStyle labelLarge, labelMedium, labelSmall;
};

// The colour roles of the theme's scheme.
struct ColorScheme {
    Brightness brightness = Brightness::light;
    QColor primary, onPrimary, primaryContainer, onPrimaryContainer, inversePrimary;
    QColor secondary, onSecondary, secondaryContainer, onSecondaryContainer;
    QColor tertiary, onTertiary, tertiaryContainer, onTertiaryContainer;
    QColor error, onError, errorContainer, onErrorContainer;
    QColor surface, onSurface, surfaceDim, surfaceBright;
    QColor surfaceContainerLowest, surfaceContainerLow, surfaceContainer, surfaceContainerHigh,
        surfaceContainerHighest;
    QColor onSurfaceVariant, inverseSurface, onInverseSurface;
    QColor outline, outlineVariant, shadow, scrim, surfaceTint;
};

// One complete theme.
class ThemeData {
public:
    Brightness brightness = Brightness::light;
    ColorScheme colors;
    QString fontFamily;
    TextTheme text;
    QColor scaffoldBackground;
    std::vector<std::shared_ptr<const ThemeExtension>> extensions;

    // The first extension of type T, or null.
    template <class T> const T *extension() const {
        for (const auto &e : extensions)
            if (auto *t = dynamic_cast<const T *>(e.get()))
                return t;
        return nullptr;
    }

    // Qt's standard controls in this theme.
    QPalette palette() const;
    QString styleSheet() const;
};

// Button looks of the style sheet for QPushButton / QToolButton; set with AppTheme::setButtonKind.
enum class ButtonKind { outlined, filled, text, chip };

class AppTheme {
public:
    static ThemeData light(const QLocale &locale);
    static ThemeData dark(const QLocale &locale);

    // "Vazirmatn" when the locale's language is Persian, otherwise "Inter".
    static QString fontFamilyFor(const QLocale &locale);

    // What a theme mode shows: system follows the system's preference (light when it is unknown).
    static Brightness brightnessFor(ThemeMode mode, std::optional<bool> systemPrefersDark);

    // A theme between a and b (colours interpolated; fonts and line heights from the nearer one).
    static ThemeData lerp(const ThemeData &a, const ThemeData &b, double t);

    // Makes theme the current one: the application's palette, font and style sheet, and what AppThemeX
    // answers; then AppThemeX::notifier() tells its listeners.
    static void install(const ThemeData &theme);
    // Makes theme what AppThemeX answers and tells its listeners, leaving Qt's own controls as they are (the
    // frames of a fade between two installed themes).
    static void setCurrent(const ThemeData &theme);

    // Gives a QPushButton or QToolButton one of the style sheet's looks (outlined without a kind).
    static void setButtonKind(QWidget *button, ButtonKind kind);

private:
    static ThemeData _build(Brightness brightness, const QLocale &locale);
};

// Short access to the current theme for any widget. context may be null where no widget is at hand.
namespace AppThemeX {
const ThemeData &theme(const QWidget *context = nullptr);
// The current theme's tokens; a theme without them is a programming error (throws).
const AppTokens &tokens(const QWidget *context = nullptr);
const TextTheme &text(const QWidget *context = nullptr);
const ColorScheme &colors(const QWidget *context = nullptr);
bool isDark(const QWidget *context = nullptr);
// The ambient text direction: the widget's layout direction, else the application's.
bool isRtl(const QWidget *context = nullptr);
// Emits changed() after AppTheme::install.
ChangeNotifier *notifier();
} // namespace AppThemeX

// Calls fn after every change of the current theme, for as long as w lives.
void onThemeChange(QWidget *w, std::function<void()> fn);

// A colour with its alpha set to opacity (0..1): "primary at 14 %" is withOpacity(primary, 0.14).
QColor withOpacity(const QColor &color, double opacity);
