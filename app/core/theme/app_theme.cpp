/*
 * Builds the program's themes and installs them into Qt. _build derives a tonal colour scheme from
 * a seed, overrides some roles with fixed values, adds the text scale and attaches AppTokens as an
 * extension. palette() and styleSheet() turn one ThemeData into Qt's palette and one style sheet.
 * install() applies both and stores the theme. setCurrent() only stores it. Either way the shared
 * notifier then fires. AppThemeX reads the stored theme, building a light one on first use if none
 * is stored. lerp() makes the intermediate themes for fades.
 */
#include "core/theme/app_theme.h"

#include "core/theme/material_color.h"
#include "core/utils/change_notifier.h"
#include "core/utils/errors.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace {

// The seed colour from which tonalSpotScheme derives every role of the scheme before _build
// overrides some of them.
constexpr mcu::Argb kSeed = 0xff5b5bf6;

QColor rgb(quint32 argb) { return QColor::fromRgba(argb); }

// Each channel, alpha included, moves from a towards b by t, is rounded and clamped to 0..255.
// Example: red 0 to 255 at t = 0.5 gives 127.5, rounded to 128.
QColor lerpColor(const QColor &a, const QColor &b, double t) {
    auto ch = [t](int x, int y) { return qBound(0, qRound(x + (y - x) * t), 255); };
    return QColor(ch(a.red(), b.red()), ch(a.green(), b.green()), ch(a.blue(), b.blue()), ch(a.alpha(), b.alpha()));
}

// Colour over another, as a state layer (hover, press) sits over its container.
QColor over(const QColor &base, const QColor &layer, double opacity) {
    // The layer takes the base's alpha, so only the colour channels move and the base keeps its
    // transparency. Example: channel 100 under a layer of 200 at 0.08 gives 108.
    return lerpColor(base, QColor(layer.red(), layer.green(), layer.blue(), base.alpha()), opacity);
}

QString css(const QColor &c) {
    // Alpha is written as an integer 0..255, which Qt style sheets accept in rgba().
    return QStringLiteral("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

class ThemeNotifier : public ChangeNotifier {
public:
    // Gives this file a way to fire the shared notifier from outside the class.
    void notify() { notifyListeners(); }
};

ThemeNotifier &themeNotifier() {
    static ThemeNotifier *n = new ThemeNotifier; // lives as long as the process
    return *n;
}

// Empty until install(), setCurrent() or the first AppThemeX::theme() call fills it.
std::unique_ptr<ThemeData> &currentTheme() {
    static std::unique_ptr<ThemeData> t;
    return t;
}

bool isPersian(const QLocale &locale) { return locale.language() == QLocale::Persian; }

// Copies each tonal role into a QColor; note the library's inverseOnSurface becomes
// onInverseSurface here.
ColorScheme schemeFrom(const mcu::SchemeColors &s, Brightness b) {
    ColorScheme c;
    c.brightness = b;
    c.primary = rgb(s.primary);
    c.onPrimary = rgb(s.onPrimary);
    c.primaryContainer = rgb(s.primaryContainer);
    c.onPrimaryContainer = rgb(s.onPrimaryContainer);
    c.inversePrimary = rgb(s.inversePrimary);
    c.secondary = rgb(s.secondary);
    c.onSecondary = rgb(s.onSecondary);
    c.secondaryContainer = rgb(s.secondaryContainer);
    c.onSecondaryContainer = rgb(s.onSecondaryContainer);
    c.tertiary = rgb(s.tertiary);
    c.onTertiary = rgb(s.onTertiary);
    c.tertiaryContainer = rgb(s.tertiaryContainer);
    c.onTertiaryContainer = rgb(s.onTertiaryContainer);
    c.error = rgb(s.error);
    c.onError = rgb(s.onError);
    c.errorContainer = rgb(s.errorContainer);
    c.onErrorContainer = rgb(s.onErrorContainer);
    c.surface = rgb(s.surface);
    c.onSurface = rgb(s.onSurface);
    c.surfaceDim = rgb(s.surfaceDim);
    c.surfaceBright = rgb(s.surfaceBright);
    c.surfaceContainerLowest = rgb(s.surfaceContainerLowest);
    c.surfaceContainerLow = rgb(s.surfaceContainerLow);
    c.surfaceContainer = rgb(s.surfaceContainer);
    c.surfaceContainerHigh = rgb(s.surfaceContainerHigh);
    c.surfaceContainerHighest = rgb(s.surfaceContainerHighest);
    c.onSurfaceVariant = rgb(s.onSurfaceVariant);
    c.inverseSurface = rgb(s.inverseSurface);
    c.onInverseSurface = rgb(s.inverseOnSurface);
    c.outline = rgb(s.outline);
    c.outlineVariant = rgb(s.outlineVariant);
    c.shadow = rgb(s.shadow);
    c.scrim = rgb(s.scrim);
    c.surfaceTint = rgb(s.surfaceTint);
    return c;
}

TextStyle style(const QString &family, double size, int weight, double letterSpacing, double lineHeightPx,
                const QColor &color) {
    // Height is stored as a ratio of the size. Example: 57 px text with 64 px lines gives 64 / 57
    // ≈ 1.123.
    return TextStyle{family, size, weight, letterSpacing, lineHeightPx / size, color};
}

// The Material 3 type scale (2021). Persian script joins its letters: it gets no letter spacing.
TextTheme textTheme(const QString &family, const QColor &color, bool persian) {
    // Multiplies every letter spacing, so Persian text gets zero spacing throughout.
    const double k = persian ? 0.0 : 1.0;
    TextTheme t;
    t.displayLarge = style(family, 57, 400, -0.25 * k, 64, color);
    t.displayMedium = style(family, 45, 400, 0, 52, color);
    t.displaySmall = style(family, 36, 400, 0, 44, color);
    t.headlineLarge = style(family, 32, 400, 0, 40, color);
    t.headlineMedium = style(family, 28, 400, 0, 36, color);
    t.headlineSmall = style(family, 24, 400, 0, 32, color);
    t.titleLarge = style(family, 22, 400, 0, 28, color);
    t.titleMedium = style(family, 16, 500, 0.15 * k, 24, color);
    t.titleSmall = style(family, 14, 500, 0.1 * k, 20, color);
    t.labelLarge = style(family, 14, 500, 0.1 * k, 20, color);
    t.labelMedium = style(family, 12, 500, 0.5 * k, 16, color);
    t.labelSmall = style(family, 11, 500, 0.5 * k, 16, color);
    // Body styles take a fixed ratio rather than pixel heights. Example: bodyMedium at 14 px ×
    // 1.35 gives 18.9 px lines, and 21.7 px in Persian.
    const double bodyHeight = persian ? 1.55 : 1.35;
    t.bodyLarge = TextStyle{family, 16, 400, 0.5 * k, bodyHeight, color};
    t.bodyMedium = TextStyle{family, 14, 400, 0.25 * k, bodyHeight, color};
    t.bodySmall = TextStyle{family, 12, 400, 0.4 * k, bodyHeight, color};
    return t;
}

QString fontRule(const TextStyle &s) {
    // Only family, pixel size and weight go into the style sheet; letter spacing and line height
    // stay out of it.
    return QStringLiteral("font-family: \"%1\"; font-size: %2px; font-weight: %3;")
        .arg(s.family)
        .arg(s.size)
        .arg(s.weight);
}

} // namespace

// ---- AppTokens ----

AppTokens AppTokens::dark() {
    AppTokens t;
    // Also the fallback that palette() and styleSheet() use for a theme carrying no tokens.
    t.sidebar = QColor(0x0E1322);
    t.surface = QColor(0x111827);
    t.raised = QColor(0x1A2235);
    t.border = QColor(0x243047);
    t.muted = QColor(0x98A2B8);
    t.subtle = QColor(0x6B7591);
    t.success = QColor(0x10B981);
    t.warning = QColor(0xF59E0B);
    t.danger = QColor(0xF43F5E);
    return t;
}

AppTokens AppTokens::light() {
    AppTokens t;
    t.sidebar = QColor(0xFFFFFF);
    t.surface = QColor(0xFFFFFF);
    t.raised = QColor(0xEEF1F8);
    t.border = QColor(0xE2E6F0);
    t.muted = QColor(0x565F7A);
    t.subtle = QColor(0x8A92A8);
    t.success = QColor(0x047857);
    t.warning = QColor(0xB45309);
    t.danger = QColor(0xBE123C);
    return t;
}

AppTokens AppTokens::lerp(const ThemeExtension &other, double t) const {
    // An extension of another kind cannot be interpolated, so this set is returned unchanged.
    const auto *o = dynamic_cast<const AppTokens *>(&other);
    if (!o)
        return *this;
    AppTokens r;
    r.sidebar = lerpColor(sidebar, o->sidebar, t);
    r.surface = lerpColor(surface, o->surface, t);
    r.raised = lerpColor(raised, o->raised, t);
    r.border = lerpColor(border, o->border, t);
    r.muted = lerpColor(muted, o->muted, t);
    r.subtle = lerpColor(subtle, o->subtle, t);
    r.success = lerpColor(success, o->success, t);
    r.warning = lerpColor(warning, o->warning, t);
    r.danger = lerpColor(danger, o->danger, t);
    return r;
}

bool AppTokens::operator==(const AppTokens &o) const {
    return sidebar == o.sidebar && surface == o.surface && raised == o.raised && border == o.border &&
           muted == o.muted && subtle == o.subtle && success == o.success && warning == o.warning &&
           danger == o.danger;
}

// ---- TextStyle ----

QFont TextStyle::font() const {
    QFont f(family);
    // Rounds to whole pixels with a floor of 1. Example: 0.4 becomes 1 rather than 0.
    f.setPixelSize(qMax(1, qRound(size)));
    // Clamps to 100..900, the range of QFont::Weight's numeric values.
    f.setWeight(QFont::Weight(qBound(100, weight, 900)));
    // Zero leaves the font's default spacing untouched instead of forcing absolute spacing.
    if (letterSpacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    return f;
}

// Example: size 16 with height 1.35 gives 21.6 px; without a height, the font metrics decide.
double TextStyle::lineHeight() const { return height ? size * *height : QFontMetricsF(font()).lineSpacing(); }

TextStyle TextStyle::withWeight(int w) const {
    TextStyle s = *this;
    s.weight = w;
    return s;
}
TextStyle TextStyle::withColor(const QColor &c) const {
    TextStyle s = *this;
    s.color = c;
    return s;
}
TextStyle TextStyle::withSize(double v) const {
    TextStyle s = *this;
    s.size = v;
    return s;
}
TextStyle TextStyle::withHeight(double h) const {
    TextStyle s = *this;
    s.height = h;
    return s;
}
TextStyle TextStyle::withFamily(const QString &f) const {
    TextStyle s = *this;
    s.family = f;
    return s;
}
TextStyle TextStyle::withLetterSpacing(double spacing) const {
    TextStyle s = *this;
    s.letterSpacing = spacing;
    return s;
}

void TextStyle::applyTo(QLabel *label, const QString &text) const {
    // Kept as a property because the label's own text may become HTML below.
    label->setProperty("plainText", text);
    label->setFont(font());
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    p.setColor(QPalette::Text, color);
    label->setPalette(p);
    // Only wrapping labels with an explicit height take the rich-text path; other labels show the
    // text as plain text.
    if (height && label->wordWrap()) {
        // Rich text is the one way a label spaces its lines; the text itself stays plain.
        label->setTextFormat(Qt::RichText);
        // Escaping keeps characters such as < and & in the text from being read as markup;
        // newlines become <br> because HTML would fold them into spaces.
        QString html = text.toHtmlEscaped();
        html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
        // The line height is rounded to whole pixels. Example: bodyMedium's 18.9 becomes 19px.
        label->setText(QStringLiteral("<div style=\"line-height:%1px\">%2</div>").arg(qRound(lineHeight())).arg(html));
    } else {
        label->setTextFormat(Qt::PlainText);
        label->setText(text);
    }
}

// ---- ThemeData ----

QPalette ThemeData::palette() const {
    const AppTokens *t = extension<AppTokens>();
    // A theme without tokens falls back to fresh ones for its brightness, so the palette is always
    // complete.
    const AppTokens tokens = t ? *t : (brightness == Brightness::dark ? AppTokens::dark() : AppTokens::light());
    const ColorScheme &c = colors;
    QPalette p;
    p.setColor(QPalette::Window, scaffoldBackground);
    p.setColor(QPalette::WindowText, c.onSurface);
    p.setColor(QPalette::Base, tokens.surface);
    p.setColor(QPalette::AlternateBase, tokens.raised);
    p.setColor(QPalette::Text, c.onSurface);
    p.setColor(QPalette::PlaceholderText, tokens.muted);
    p.setColor(QPalette::Button, tokens.raised);
    p.setColor(QPalette::ButtonText, c.onSurface);
    p.setColor(QPalette::BrightText, c.error);
    p.setColor(QPalette::Highlight, c.primary);
    p.setColor(QPalette::HighlightedText, c.onPrimary);
    p.setColor(QPalette::ToolTipBase, tokens.raised);
    p.setColor(QPalette::ToolTipText, c.onSurface);
    p.setColor(QPalette::Link, c.primary);
    p.setColor(QPalette::LinkVisited, c.tertiary);
    // Light is the border lifted 8 % towards the text colour; Dark is the border darkened 30 %
    // towards black.
    p.setColor(QPalette::Light, over(tokens.border, c.onSurface, 0.08));
    p.setColor(QPalette::Midlight, tokens.border);
    p.setColor(QPalette::Mid, tokens.border);
    p.setColor(QPalette::Dark, over(tokens.border, QColor(Qt::black), 0.3));
    p.setColor(QPalette::Shadow, c.shadow);
    // Disabled text uses the text colour at 38 % alpha; disabled buttons and highlights use it at
    // 12 %.
    const QColor disabledText = withOpacity(c.onSurface, 0.38);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::HighlightedText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Button, withOpacity(c.onSurface, 0.12));
    p.setColor(QPalette::Disabled, QPalette::Highlight, withOpacity(c.onSurface, 0.12));
    return p;
}

QString ThemeData::styleSheet() const {
    const AppTokens *tp = extension<AppTokens>();
    // The same token fallback as palette(), so both agree for a theme without tokens.
    const AppTokens t = tp ? *tp : (brightness == Brightness::dark ? AppTokens::dark() : AppTokens::light());
    const ColorScheme &c = colors;
    const TextTheme &x = text;
    const QString onSurface38 = css(withOpacity(c.onSurface, 0.38));
    const QString onSurface12 = css(withOpacity(c.onSurface, 0.12));
    const QString label = fontRule(x.labelLarge.withWeight(600));
    // The sheet is appended section by section. In the text-field rules, focus widens the border
    // from 1 to 2 px and trims the padding by 1 px (12/14 to 11/13), so the text does not shift.
    QString s;
    // Text fields: dense, filled, rounded 12; the focused border in primary.
    s += QStringLiteral(
             "QLineEdit, QPlainTextEdit, QTextEdit, QAbstractSpinBox, QComboBox {"
             " background-color: %1; color: %2; border: 1px solid %3; border-radius: 12px; padding: 12px 14px;"
             " selection-background-color: %4; selection-color: %5; %6 }\n"
             "QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus, QAbstractSpinBox:focus, QComboBox:focus {"
             " border: 2px solid %4; padding: 11px 13px; }\n"
             "QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled, QAbstractSpinBox:disabled,"
             " QComboBox:disabled { color: %7; }\n"
             "QComboBox::drop-down { border: none; width: 24px; }\n")
             .arg(css(t.raised), css(c.onSurface), css(t.border), css(c.primary), css(c.onPrimary),
                  fontRule(x.bodyMedium), onSurface38);
    // Buttons: outlined by default; filled, text and chip looks by the "variant" property.
    s += QStringLiteral(
             "QPushButton, QToolButton[variant] { background-color: transparent; color: %1; border: 1px solid %2;"
             " border-radius: 12px; padding: 14px 18px; %3 }\n"
             "QPushButton:hover, QToolButton[variant]:hover { background-color: %4; }\n"
             "QPushButton:pressed, QToolButton[variant]:pressed { background-color: %5; }\n"
             "QPushButton:disabled, QToolButton[variant]:disabled { color: %6; border-color: %7; }\n")
             .arg(css(c.primary), css(t.border), label, css(withOpacity(c.primary, 0.08)),
                  css(withOpacity(c.primary, 0.12)), onSurface38, onSurface12);
    // Filled buttons darken or lighten on hover and press by overlaying onPrimary at 8 % and 12 %
    // on primary, keeping primary's alpha.
    s += QStringLiteral(
             "QPushButton[variant=\"filled\"], QToolButton[variant=\"filled\"] { background-color: %1; color: %2;"
             " border: none; border-radius: 12px; padding: 10px 24px; }\n"
             "QPushButton[variant=\"filled\"]:hover, QToolButton[variant=\"filled\"]:hover { background-color: %3; }\n"
             "QPushButton[variant=\"filled\"]:pressed, QToolButton[variant=\"filled\"]:pressed {"
             " background-color: %4; }\n"
             "QPushButton[variant=\"filled\"]:disabled, QToolButton[variant=\"filled\"]:disabled {"
             " background-color: %5; color: %6; }\n")
             .arg(css(c.primary), css(c.onPrimary), css(over(c.primary, c.onPrimary, 0.08)),
                  css(over(c.primary, c.onPrimary, 0.12)), onSurface12, onSurface38);
    // Text buttons set no colour or font, so they keep those from the base button rule and drop
    // only its border and fill.
    s += QStringLiteral(
             "QPushButton[variant=\"text\"], QToolButton[variant=\"text\"] { background-color: transparent;"
             " border: none; border-radius: 10px; padding: 10px 12px; }\n"
             "QPushButton[variant=\"text\"]:hover, QToolButton[variant=\"text\"]:hover { background-color: %1; }\n"
             "QPushButton[variant=\"text\"]:pressed, QToolButton[variant=\"text\"]:pressed {"
             " background-color: %2; }\n")
             .arg(css(withOpacity(c.primary, 0.08)), css(withOpacity(c.primary, 0.12)));
    // A checked chip overlays primary at 18 % on the raised colour. Setting the menu indicator's
    // image to none and its width to 0 hides the drop-down arrow of chip tool buttons.
    s += QStringLiteral(
             "QPushButton[variant=\"chip\"], QToolButton[variant=\"chip\"] { background-color: %1; color: %2;"
             " border: 1px solid %3; border-radius: 10px; padding: 6px 10px; %4 }\n"
             "QPushButton[variant=\"chip\"]:hover, QToolButton[variant=\"chip\"]:hover { background-color: %5; }\n"
             "QPushButton[variant=\"chip\"]:checked, QToolButton[variant=\"chip\"]:checked { background-color: %6; }\n"
             "QToolButton[variant=\"chip\"]::menu-indicator { image: none; width: 0px; }\n")
             .arg(css(t.raised), css(c.onSurface), css(t.border), fontRule(x.labelMedium),
                  css(over(t.raised, c.onSurface, 0.08)), css(over(t.raised, c.primary, 0.18)));
    // Dialogs, tooltips, popup menus.
    s += QStringLiteral("QDialog { background-color: %1; }\n").arg(css(t.surface));
    // Tooltips use the smallest body style, drawn on the raised colour.
    s += QStringLiteral("QToolTip { background-color: %1; color: %2; border: 1px solid %3; border-radius: 8px;"
                        " padding: 4px 8px; %4 }\n")
             .arg(css(t.raised), css(c.onSurface), css(t.border), fontRule(x.bodySmall));
    // The border colour %3 serves both the menu's outline and its separators.
    s += QStringLiteral(
             "QMenu { background-color: %1; color: %2; border: 1px solid %3; border-radius: 14px; padding: 6px;"
             " %4 }\n"
             "QMenu::item { padding: 14px 16px; border-radius: 8px; }\n"
             "QMenu::item:selected { background-color: %5; }\n"
             "QMenu::item:disabled { color: %6; }\n"
             "QMenu::separator { height: 1px; background: %3; margin: 4px 8px; }\n")
             .arg(css(t.surface), css(c.onSurface), css(t.border), fontRule(x.bodyMedium), css(t.raised),
                  onSurface38);
    // Dividers, progress bars, lists, sliders, scroll bars.
    s += QStringLiteral("QFrame[frameShape=\"4\"] { border: none; background-color: %1; max-height: 1px;"
                        " min-height: 1px; }\n"
                        "QFrame[frameShape=\"5\"] { border: none; background-color: %1; max-width: 1px;"
                        " min-width: 1px; }\n")
             .arg(css(t.border));
    // Transparent text hides the percentage that Qt would otherwise draw on the bar.
    s += QStringLiteral("QProgressBar { background-color: %1; border: none; border-radius: 4px; color: transparent;"
                        " text-align: center; }\n"
                        "QProgressBar::chunk { background-color: %2; border-radius: 4px; }\n")
             .arg(css(t.border), css(c.primary));
    // Selected rows use primary at 14 % under the normal text colour, not a solid highlight.
    s += QStringLiteral(
             "QListView, QTreeView, QTableView { background-color: %1; border: 1px solid %2; border-radius: 12px;"
             " outline: 0; }\n"
             "QListView::item, QTreeView::item { border-radius: 12px; padding: 8px; }\n"
             "QListView::item:hover, QTreeView::item:hover { background-color: %3; }\n"
             "QListView::item:selected, QTreeView::item:selected { background-color: %4; color: %5; }\n")
             .arg(css(t.surface), css(t.border), css(t.raised), css(withOpacity(c.primary, 0.14)),
                  css(c.onSurface));
    // The 16 px handle with -6 px margins sits centred on the 4 px groove: (16 − 4) / 2 = 6.
    s += QStringLiteral(
             "QSlider::groove:horizontal { height: 4px; background: %1; border-radius: 2px; }\n"
             "QSlider::sub-page:horizontal { background: %2; border-radius: 2px; }\n"
             "QSlider::handle:horizontal { background: %2; width: 16px; height: 16px; margin: -6px 0;"
             " border-radius: 8px; }\n")
             .arg(css(t.border), css(c.primary));
    // Giving the arrow buttons zero size removes them, leaving only the handle.
    s += QStringLiteral(
             "QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }\n"
             "QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }\n"
             "QScrollBar::handle { background: %1; border-radius: 3px; min-height: 24px; min-width: 24px; }\n"
             "QScrollBar::handle:hover { background: %2; }\n"
             "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }\n"
             "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
             .arg(css(t.border), css(t.subtle));
    return s;
}

// ---- AppTheme ----

QString AppTheme::fontFamilyFor(const QLocale &locale) {
    // QLocale already maps deprecated language codes to their current form.
    return isPersian(locale) ? QStringLiteral("Vazirmatn") : QStringLiteral("Inter");
}

ThemeData AppTheme::light(const QLocale &locale) { return _build(Brightness::light, locale); }
ThemeData AppTheme::dark(const QLocale &locale) { return _build(Brightness::dark, locale); }

// The same steps build both brightnesses; only the flag, the tokens and the fixed overrides
// differ.
ThemeData AppTheme::_build(Brightness brightness, const QLocale &locale) {
    const bool dark = brightness == Brightness::dark;
    const AppTokens tokens = dark ? AppTokens::dark() : AppTokens::light();
    const QString family = fontFamilyFor(locale);

    // The tonal scheme supplies every role, then primary, secondary, tertiary and surface are
    // replaced with fixed values. Error becomes the tokens' danger, so the palette and the tokens
    // show the same red.
    ColorScheme scheme = schemeFrom(mcu::tonalSpotScheme(kSeed, dark), brightness);
    scheme.primary = dark ? QColor(0x8B8BFF) : QColor(0x5B5BF6);
    scheme.secondary = QColor(0x0EA5E9);
    scheme.tertiary = QColor(0x7C3AED);
    scheme.surface = dark ? QColor(0x0B0F1A) : QColor(0xF4F6FB);
    scheme.error = tokens.danger;

    ThemeData theme;
    theme.brightness = brightness;
    theme.colors = scheme;
    theme.fontFamily = family;
    // Taken after the override, so the background is the fixed surface, not the tonal one.
    theme.scaffoldBackground = scheme.surface;
    // Text takes onSurface from the tonal scheme, which is not overridden.
    theme.text = textTheme(family, scheme.onSurface, isPersian(locale));
    // Read back later through extension<AppTokens>() by palette(), styleSheet(), lerp() and
    // AppThemeX::tokens().
    theme.extensions.push_back(std::make_shared<AppTokens>(tokens));
    return theme;
}

// Explicit modes ignore the system. For system, an unknown preference (nullopt) means light.
Brightness AppTheme::brightnessFor(ThemeMode mode, std::optional<bool> systemPrefersDark) {
    switch (mode) {
    case ThemeMode::light: return Brightness::light;
    case ThemeMode::dark: return Brightness::dark;
    case ThemeMode::system: break;
    }
    return systemPrefersDark.value_or(false) ? Brightness::dark : Brightness::light;
}

ThemeData AppTheme::lerp(const ThemeData &a, const ThemeData &b, double t) {
    // Everything not mixed below (brightness, font family, sizes, weights, heights) comes from the
    // nearer theme. Example: t = 0.5 already takes b's.
    ThemeData r = t < 0.5 ? a : b;
    auto mix = [t](const QColor &x, const QColor &y) { return lerpColor(x, y, t); };
    ColorScheme &c = r.colors;
    const ColorScheme &ca = a.colors, &cb = b.colors;
// Mixes one named role from a and b into the result.
#define MIX(role) c.role = mix(ca.role, cb.role)
    MIX(primary); MIX(onPrimary); MIX(primaryContainer); MIX(onPrimaryContainer); MIX(inversePrimary);
    MIX(secondary); MIX(onSecondary); MIX(secondaryContainer); MIX(onSecondaryContainer);
    MIX(tertiary); MIX(onTertiary); MIX(tertiaryContainer); MIX(onTertiaryContainer);
    MIX(error); MIX(onError); MIX(errorContainer); MIX(onErrorContainer);
    MIX(surface); MIX(onSurface); MIX(surfaceDim); MIX(surfaceBright);
    MIX(surfaceContainerLowest); MIX(surfaceContainerLow); MIX(surfaceContainer); MIX(surfaceContainerHigh);
    MIX(surfaceContainerHighest); MIX(onSurfaceVariant); MIX(inverseSurface); MIX(onInverseSurface);
    MIX(outline); MIX(outlineVariant); MIX(shadow); MIX(scrim); MIX(surfaceTint);
#undef MIX
    r.scaffoldBackground = mix(a.scaffoldBackground, b.scaffoldBackground);
    // Every style's colour becomes the mixed onSurface, whatever colour it had in a or b.
    for (TextStyle *s : {&r.text.displayLarge, &r.text.displayMedium, &r.text.displaySmall, &r.text.headlineLarge,
                         &r.text.headlineMedium, &r.text.headlineSmall, &r.text.titleLarge, &r.text.titleMedium,
                         &r.text.titleSmall, &r.text.bodyLarge, &r.text.bodyMedium, &r.text.bodySmall,
                         &r.text.labelLarge, &r.text.labelMedium, &r.text.labelSmall})
        s->color = mix(a.colors.onSurface, b.colors.onSurface);
    const AppTokens *ta = a.extension<AppTokens>();
    const AppTokens *tb = b.extension<AppTokens>();
    // Only with tokens in both themes; otherwise the nearer theme's extensions stay as copied.
    // clear() also drops any other extension it had.
    if (ta && tb) {
        r.extensions.clear();
        r.extensions.push_back(std::make_shared<AppTokens>(ta->lerp(*tb, t)));
    }
    return r;
}

void AppTheme::install(const ThemeData &theme) {
    // Stored as a copy, so the caller's ThemeData need not outlive the call.
    currentTheme() = std::make_unique<ThemeData>(theme);
    // Without a QApplication, only the stored theme changes and the listeners are told.
    if (auto *app = qobject_cast<QApplication *>(QCoreApplication::instance())) {
        // Fusion draws what the palette says on every platform.
        if (QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0)
            QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        // The palette, the default font and the style sheet all come from the same theme; the
        // notifier fires only after all three are in place.
        QApplication::setPalette(theme.palette());
        QApplication::setFont(theme.text.bodyMedium.font());
        app->setStyleSheet(theme.styleSheet());
    }
    themeNotifier().notify();
}

void AppTheme::setCurrent(const ThemeData &theme) {
    currentTheme() = std::make_unique<ThemeData>(theme);
    themeNotifier().notify();
}

void AppTheme::setButtonKind(QWidget *button, ButtonKind kind) {
    // Indexed by the enum's order, so this list must follow ButtonKind's order and match the
    // variant values in the style sheet. "outlined" has no rule of its own and shows the base
    // look.
    const char *names[] = {"outlined", "filled", "text", "chip"};
    button->setProperty("variant", QString::fromLatin1(names[int(kind)]));
    // Style sheets do not re-match property selectors when a property changes; unpolishing and
    // polishing the widget makes them re-apply.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
}

// ---- AppThemeX ----

namespace AppThemeX {

// The widget is not consulted. With nothing installed yet, a light theme for the default locale is
// built once and kept.
const ThemeData &theme(const QWidget *) {
    auto &t = currentTheme();
    if (!t)
        t = std::make_unique<ThemeData>(AppTheme::light(QLocale()));
    return *t;
}

const AppTokens &tokens(const QWidget *context) {
    const AppTokens *t = theme(context).extension<AppTokens>();
    if (!t)
        throw MessageException(QStringLiteral("the current theme carries no AppTokens"));
    return *t;
}

const TextTheme &text(const QWidget *context) { return theme(context).text; }
const ColorScheme &colors(const QWidget *context) { return theme(context).colors; }
bool isDark(const QWidget *context) { return colors(context).brightness == Brightness::dark; }

bool isRtl(const QWidget *context) {
    const Qt::LayoutDirection d = context ? context->layoutDirection() : QGuiApplication::layoutDirection();
    return d == Qt::RightToLeft;
}

ChangeNotifier *notifier() { return &themeNotifier(); }

} // namespace AppThemeX

void onThemeChange(QWidget *w, std::function<void()> fn) {
    // Using w as the connection's context ends the connection when w is destroyed.
    QObject::connect(AppThemeX::notifier(), &ChangeNotifier::changed, w, [fn = std::move(fn)] { fn(); });
}

QColor withOpacity(const QColor &color, double opacity) {
    QColor c = color;
    // The opacity is clamped to 0..1 and replaces the colour's alpha rather than multiplying it.
    // Example: 1.4 becomes fully opaque.
    c.setAlphaF(float(qBound(0.0, opacity, 1.0)));
    return c;
}
