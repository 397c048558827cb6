/*
 * Builds the main window's shell: a sidebar with the device card, the navigation entries and two
 * quick toggles, beside a content area that shows one screen per section. Screens, the notice
 * banner and the transfer bar come from process-wide factories; without a screen, a placeholder
 * page stands in. Every change from the device, library, settings, transfers, theme or
 * localization notifiers only queues a refresh, which updates the sidebar through its setters and
 * moves a library section back to the device section once the library is no longer usable. A
 * section change cross-fades the leaving screen out and the new one in, driven by one animation
 * whose every step lays out the content area again.
 */
#include "ui/app_shell.h"

#include "build_config.h"
#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/frame_callbacks.h"
#include "core/utils/localization.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/transfer_service.h"
#include "ui/widgets/common.h"
#include "ui/widgets/logo.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QFocusEvent>
#include <QTextOption>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

namespace {

// Fixed accents that do not follow the theme: amber for the attention dot and the transfers badge,
// sky and brandStart for the phone tile's gradient and the in-progress connection stages.
const QColor amber(0xF5, 0x9E, 0x0B);
const QColor sky(0x0E, 0xA5, 0xE9);
const QColor brandStart(0x5B, 0x5B, 0xF6);

// Each slot is a function-local static, built on first use and empty until its setter runs; the
// shell checks a factory for empty before calling it.
AppShell::ScreenFactory &screenFactory() {
    static AppShell::ScreenFactory f;
    return f;
}
AppShell::OverlayFactory &bannerFactory() {
    static AppShell::OverlayFactory f;
    return f;
}
MandatoryUpdateDialogShow &dialogShow() {
    static MandatoryUpdateDialogShow show;
    return show;
}
AppShell::OverlayFactory &barFactory() {
    static AppShell::OverlayFactory f;
    return f;
}

// Sections whose screens need an open library; _checkFallback leaves them when libraryEnabled() is
// false.
bool isLibrarySection(AppSection s) {
    switch (s) {
    case AppSection::photos:
    case AppSection::videos:
    case AppSection::favorites:
    case AppSection::hidden:
    case AppSection::albums: return true;
    default: return false;
    }
}

// Localization keys of the section titles; they also serve as the navigation entries' object names
// and the placeholder's titleKey property.
QString titleKey(AppSection s) {
    switch (s) {
    case AppSection::device: return QStringLiteral("nav.device");
    case AppSection::photos: return QStringLiteral("nav.photos");
    case AppSection::videos: return QStringLiteral("nav.videos");
    case AppSection::favorites: return QStringLiteral("nav.favorites");
    case AppSection::hidden: return QStringLiteral("nav.hidden");
    case AppSection::albums: return QStringLiteral("nav.albums");
    case AppSection::transfers: return QStringLiteral("nav.transfers");
    case AppSection::settings: return QStringLiteral("nav.settings");
    case AppSection::about: return QStringLiteral("nav.about");
    }
    // Reached only for a value outside the enum's cases.
    return {};
}

Icon sectionIcon(AppSection s) {
    switch (s) {
    case AppSection::device: return Icon::phoneIphone;
    case AppSection::photos: return Icon::photoLibrary;
    case AppSection::videos: return Icon::videocam;
    case AppSection::favorites: return Icon::favorite;
    case AppSection::hidden: return Icon::visibilityOff;
    case AppSection::albums: return Icon::collectionsBookmark;
    case AppSection::transfers: return Icon::swapVerticalCircle;
    case AppSection::settings: return Icon::settings;
    case AppSection::about: return Icon::info;
    }
    return Icon::info;
}

// Draws rect mirrored in a right-to-left widget.
QRectF mirrored(const QWidget *w, const QRectF &r, bool rtl) {
    // Reflects r across the widget's vertical centre line: in a widget 200 wide, a rect from x 12
    // to 32 becomes one from 168 to 188.
    return rtl ? QRectF(w->width() - r.right(), r.y(), r.width(), r.height()) : r;
}

// Only Tab and Backtab count as keyboard focus, so focus from a click or from code draws no focus
// ring.
bool isKeyboardFocusReason(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason;
}

// One line of text in a text style, cut with an ellipsis where it does not fit, on the layout's start side.
// With ownDirection the text is laid out by its own direction (a Latin device name under Persian reads left
// to right and is cut at its end, yet stands beside the tile like the status under it), otherwise by the
// widget's.
class LineLabel : public QWidget {
public:
    // The Ignored width lets the layout squeeze the label below its text width, which is then
    // elided; mouse events pass through to the widget under it.
    LineLabel(bool ownDirection, QWidget *parent) : QWidget(parent), _ownDirection(ownDirection) {
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

    void set(const QString &text, const TextStyle &style) {
        // Only a change of font or line height changes the size hint; a colour change alone just
        // repaints, and an identical text and style returns without touching anything.
        const bool geometry = style.font() != _style.font() || style.height != _style.height;
        if (text == _text && !geometry && style.color == _style.color)
            return;
        _text = text;
        _style = style;
        // The plain text and accessible name take the new text at once; the elided text shown is
        // recomputed by _shownChanged.
        setProperty("plainText", text);
        setAccessibleName(text);
        if (geometry)
            updateGeometry();
        _shownChanged();
    }
    QString text() const { return _text; }
    Qt::LayoutDirection textDirection() const {
        if (!_ownDirection)
            return layoutDirection();
        // Judged from the text's own characters by QString::isRightToLeft, independent of the
        // surrounding layout.
        return _text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
    }
    // What the label shows at its present width.
    QString shownText() const {
        // Elided at the logical end to the label's present width, with a negative width clamped to
        // 0.
        return QFontMetricsF(_style.font()).elidedText(_text, Qt::ElideRight, std::max(0, width()));
    }

    QSize sizeHint() const override {
        const QFontMetricsF fm(_style.font());
        // The ceiling plus one pixel keeps a fractional advance from eliding text at its own hint
        // width; the height is the style's line height rounded up.
        return {int(std::ceil(fm.horizontalAdvance(_text))) + 1, int(std::ceil(_style.lineHeight()))};
    }
    // A minimum width of 1 lets the label shrink to almost nothing while keeping its line height.
    QSize minimumSizeHint() const override { return {1, sizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        _shownChanged();
    }
    void changeEvent(QEvent *event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LayoutDirectionChange)
            _shownChanged();
    }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setFont(_style.font());
        p.setPen(_style.color);
        // Placement follows the widget's direction, with AlignAbsolute keeping Qt from flipping it
        // again, while the text's direction decides which way the glyphs run: a Latin name in a
        // right-to-left layout stands on the right yet reads left to right.
        QTextOption option(Qt::AlignVCenter | Qt::AlignAbsolute | (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft));
        option.setTextDirection(textDirection());
        option.setWrapMode(QTextOption::NoWrap);
        p.drawText(QRectF(rect()), shownText(), option);
    }

private:
    // What is shown and in which direction, readable as properties (tests, the screenshot tool).
    void _shownChanged() {
        setProperty("shownText", shownText());
        setProperty("rightToLeft", textDirection() == Qt::RightToLeft);
        update();
    }

    bool _ownDirection;
    QString _text;
    TextStyle _style;
};

} // namespace

// One entry of the navigation. Built once; the sidebar's refresh changes it through its setters.
class NavItem : public InkWidget {
public:
    // Fixed at 44 px high; the background fade lasts 140 ms and repaints on each step. The
    // properties start at their defaults, so they can be read before the first refresh sets them.
    NavItem(Icon icon, WidgetAction onTap, QWidget *parent)
        : InkWidget(parent), _icon(icon), _onTap(std::move(onTap)), _bg(new QVariantAnimation(this)) {
        setFixedHeight(44);
        // _onTap is kept apart from the tap installed on the base, so setItemEnabled can remove it
        // and put it back.
        setOnTap(_onTap);
        setProperty("selected", false);
        setProperty("attention", false);
        setProperty("badgeText", QString());
        _bg->setDuration(140);
        connect(_bg, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    void setLabel(const QString &label) {
        if (label == _label)
            return;
        _label = label;
        setAccessibleName(label);
        update();
    }
    QString label() const { return _label; }

    void setSelected(bool selected) {
        if (selected == _selected)
            return;
        // The fade runs from the look before the change to the look after it; selection wins over
        // hover, as _targetBackground decides.
        _animateBackground([&] { _selected = selected; });
        setProperty("selected", selected);
        // Only the selected flag is reported to assistive technology as changed.
        QAccessible::State changed;
        changed.selected = true;
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
    bool isSelected() const { return _selected; }

    void setItemEnabled(bool enabled) {
        if (enabled == isEnabled())
            return;
        _animateBackground([&] { setEnabled(enabled); });
        // A disabled entry does not react at all: no tap, no pointer cursor, no place in the focus chain.
        setOnTap(enabled ? _onTap : WidgetAction{});
        update();
    }

    // The marker: the attention dot wins over the badge; badgeColor absent is the default look.
    void setMarker(std::optional<int> badge, bool attention, std::optional<QColor> badgeColor = std::nullopt) {
        // Attention hides the number; otherwise a present badge is formatted with Persian digits
        // under Persian. Badge 5 with attention gives an empty badge text and the amber dot; no
        // badge and no attention give neither.
        const QString text = attention || !badge ? QString() : Fmt::number(*badge, underPersian());
        if (text == _badgeText && attention == _attention && badgeColor == _badgeColor)
            return;
        _badgeText = text;
        _attention = attention;
        _badgeColor = badgeColor;
        setProperty("badgeText", text);
        setProperty("attention", attention);
        update();
    }
    QString badgeText() const { return _badgeText; }

    // Runs the entry's action (also for assistive technology).
    void activate() {
        if (isEnabled() && _onTap) {
            // The action is copied first, so the function stays alive even if running it changes
            // or destroys this entry.
            const WidgetAction action = _onTap;
            action();
        }
    }
    bool hasFocusRing() const { return hasFocus() && _keyboardFocus; }

protected:
    void enterEvent(QEnterEvent *event) override {
        InkWidget::enterEvent(event);
        _setHovered(true);
    }
    void leaveEvent(QEvent *event) override {
        InkWidget::leaveEvent(event);
        _setHovered(false);
    }
    void focusInEvent(QFocusEvent *event) override {
        // Decided anew at each focus-in, so Tab shows the ring while a click that focuses the
        // entry does not; focus-out clears it.
        _keyboardFocus = isKeyboardFocusReason(event->reason());
        InkWidget::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent *event) override {
        _keyboardFocus = false;
        InkWidget::focusOutEvent(event);
    }

    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto &c = AppThemeX::colors(this);
        const auto &t = AppThemeX::tokens(this);
        const bool rtl = AppThemeX::isRtl(this);
        // During a fade the animation's current colour is painted; otherwise the colour the
        // present state asks for.
        const QColor bg = _bg->state() == QAbstractAnimation::Running ? _bg->currentValue().value<QColor>()
                                                                       : _targetBackground();
        const QRectF box(rect());
        if (bg.alpha() > 0) {
            QPainterPath path;
            path.addRoundedRect(box, 12, 12);
            p.fillPath(path, bg);
        }
        if (hasFocusRing()) {
            p.setPen(QPen(c.primary, 2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(box.adjusted(1, 1, -1, -1), 11, 11);
        }
        const bool enabled = isEnabled();
        // A disabled entry is subtle whatever its selection; an enabled one is primary when
        // selected, onSurface otherwise.
        const QColor fg = !enabled ? t.subtle : (_selected ? c.primary : c.onSurface);
        const double pad = 12;
        MaterialIcons::paint(p, mirrored(this, QRectF(pad, (height() - 20) / 2.0, 20, 20), rtl), _icon, fg, 20);

        // The marker takes room from the label's end: the dot is 8 wide, a badge its text width
        // plus 14 but at least 22, so 7 px of text gives 22 and 20 px gives 34. The label then
        // stops 8 px before the marker.
        double markerW = 0;
        QRectF markerRect;
        const TextStyle badgeStyle = AppThemeX::text(this).labelSmall.withWeight(700);
        if (_attention) {
            markerW = 8;
            markerRect = QRectF(width() - pad - 8, (height() - 8) / 2.0, 8, 8);
        } else if (!_badgeText.isEmpty()) {
            const double textW = QFontMetricsF(badgeStyle.font()).horizontalAdvance(_badgeText);
            markerW = std::max(22.0, textW + 14);
            markerRect = QRectF(width() - pad - markerW, (height() - 20) / 2.0, markerW, 20);
        }
        // After the 12 px padding, the 20 px icon and a 12 px gap, the label starts at x 44 before
        // mirroring.
        const double labelX = pad + 20 + 12;
        const double labelRight = width() - pad - (markerW > 0 ? markerW + 8 : 0);
        const TextStyle labelStyle = AppThemeX::text(this).labelLarge.withWeight(_selected ? 600 : 500);
        p.setFont(labelStyle.font());
        p.setPen(fg);
        // The width clamps at 0 when a wide marker leaves no room, and the label is elided to
        // whatever is left.
        const QRectF labelRect = mirrored(this, QRectF(labelX, 0, std::max(0.0, labelRight - labelX), height()), rtl);
        const QString elided =
            QFontMetricsF(labelStyle.font()).elidedText(_label, Qt::ElideRight, labelRect.width());
        p.drawText(labelRect, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), elided);

        if (_attention) {
            p.setPen(Qt::NoPen);
            p.setBrush(amber);
            p.drawEllipse(mirrored(this, markerRect, rtl));
        } else if (!_badgeText.isEmpty()) {
            // An explicit badge colour tints both fill and text; without one the fill is muted and
            // the text follows the selection. The fill's opacity is 0.18 when selected, 0.12
            // otherwise, and the pill's radius is half its height.
            const QColor base = _badgeColor.value_or(t.muted);
            const QColor textColor = _badgeColor ? *_badgeColor : (_selected ? c.primary : t.muted);
            const QRectF r = mirrored(this, markerRect, rtl);
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(base, _selected ? 0.18 : 0.12));
            p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
            p.setPen(textColor);
            p.setFont(badgeStyle.font());
            p.drawText(r, Qt::AlignCenter, _badgeText);
        }
    }

private:
    // Selection beats hover, hover counts only on an enabled entry, and anything else is fully
    // transparent, which paintEvent does not fill.
    QColor _targetBackground() const {
        if (_selected)
            return withOpacity(AppThemeX::colors(this).primary, 0.14);
        if (_hovered && isEnabled())
            return AppThemeX::tokens(this).raised;
        return QColor(0, 0, 0, 0);
    }
    // Changes what the background depends on and fades from the old look to the new one.
    template <class Change> void _animateBackground(Change change) {
        // Starting from the animation's current colour lets a change in the middle of a fade carry
        // on from where the colour stands instead of jumping.
        const QColor from = _bg->state() == QAbstractAnimation::Running ? _bg->currentValue().value<QColor>()
                                                                        : _targetBackground();
        change();
        const QColor to = _targetBackground();
        _bg->stop();
        // Nothing to fade when the look is unchanged or the entry is hidden; a repaint is enough.
        if (from == to || !isVisible()) {
            update();
            return;
        }
        _bg->setStartValue(from);
        _bg->setEndValue(to);
        _bg->start();
    }
    void _setHovered(bool hovered) {
        if (_hovered == hovered)
            return;
        _animateBackground([&] { _hovered = hovered; });
    }

    Icon _icon;
    WidgetAction _onTap;
    QString _label;
    bool _selected = false;
    QString _badgeText;
    bool _attention = false;
    std::optional<QColor> _badgeColor;
    bool _hovered = false;
    bool _keyboardFocus = false;
    QVariantAnimation *_bg;
};

namespace {

// What assistive technology sees of a navigation entry: a button with its label, selectable, marked selected.
class NavItemAccessible : public QAccessibleWidget {
public:
    explicit NavItemAccessible(NavItem *item) : QAccessibleWidget(item, QAccessible::Button) {}

    QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name)
            return item()->label();
        return QAccessibleWidget::text(t);
    }
    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.selectable = true;
        s.selected = item()->isSelected();
        return s;
    }
    // Press is listed first and only while the entry is enabled, in line with a disabled entry
    // taking no tap.
    QStringList actionNames() const override {
        QStringList names = QAccessibleWidget::actionNames();
        if (item()->isEnabled())
            names.prepend(QAccessibleActionInterface::pressAction());
        return names;
    }
    void doAction(const QString &name) override {
        if (name == QAccessibleActionInterface::pressAction())
            item()->activate();
        else
            QAccessibleWidget::doAction(name);
    }

private:
    NavItem *item() const { return static_cast<NavItem *>(widget()); }
};

// Qt asks the installed factories for an object's accessible interface; returning null for
// anything but a NavItem leaves those objects to Qt's other factories and its defaults.
QAccessibleInterface *navItemAccessible(const QString &, QObject *object) {
    if (auto *item = dynamic_cast<NavItem *>(object))
        return new NavItemAccessible(item);
    return nullptr;
}

void installNavItemAccessible() {
    // The static's initializer runs once per process, so the factory is installed once however
    // many sidebars are built.
    static const bool installed = [] {
        QAccessible::installFactory(navItemAccessible);
        return true;
    }();
    Q_UNUSED(installed);
}

// A caption in the navigation list; the margins give it more space above than below.
class NavLabel : public QLabel {
public:
    explicit NavLabel(QWidget *parent) : QLabel(parent) { setContentsMargins(12, 14, 12, 6); }

    // Upper-cased and letter-spaced left to right; Persian script is left as it is.
    void set(const QString &text) {
        const bool rtl = AppThemeX::isRtl(this);
        TextStyle style = AppThemeX::text(this).labelSmall.withWeight(700).withColor(AppThemeX::tokens(this).muted);
        if (!rtl)
            style = style.withLetterSpacing(1.1);
        const QString shown = rtl ? text : text.toUpper();
        // Returns without restyling when the shown text, the font and the text colour already
        // match, so a refresh that changes nothing does no work here.
        if (shown == this->text() && style.font() == font() && style.color == palette().color(QPalette::WindowText))
            return;
        style.applyTo(this, shown);
    }
};

// A compact button for the sidebar's bottom row: icon and label centred as one group on a raised,
// rounded fill.
class QuickToggle : public InkWidget {
public:
    explicit QuickToggle(QWidget *parent) : InkWidget(parent) { setFixedHeight(38); }

    // The tap is replaced on every call, since the caller's lambda captures the current theme or
    // language; a repaint happens only when the icon or label changed.
    void set(Icon icon, const QString &label, WidgetAction onTap) {
        setOnTap(std::move(onTap));
        if (icon == _icon && label == _label)
            return;
        _icon = icon;
        _label = label;
        setAccessibleName(label);
        setProperty("label", label);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto &t = AppThemeX::tokens(this);
        const QRectF box(rect());
        QPainterPath path;
        path.addRoundedRect(box, 10, 10);
        p.fillPath(path, t.raised);
        paintInk(p, box, 10);
        const TextStyle style = AppThemeX::text(this).labelMedium.withWeight(600);
        const double textW = QFontMetricsF(style.font()).horizontalAdvance(_label);
        // The 16 px icon, a 6 px gap and the text are centred as one group, so the text begins 22
        // px after the icon's start.
        const double total = 16 + 6 + textW;
        const bool rtl = AppThemeX::isRtl(this);
        const double x = (width() - total) / 2;
        MaterialIcons::paint(p, mirrored(this, QRectF(x, (height() - 16) / 2.0, 16, 16), rtl), _icon, t.muted, 16);
        p.setFont(style.font());
        p.setPen(t.muted);
        p.drawText(mirrored(this, QRectF(x + 22, 0, textW + 1, height()), rtl), Qt::AlignCenter, _label);
    }

private:
    Icon _icon = Icon::translate;
    QString _label;
};

// A gradient tile with a white phone icon while a device is present, a plain raised tile with a
// muted icon otherwise.
class PhoneTile : public QWidget {
public:
    explicit PhoneTile(QWidget *parent) : QWidget(parent) { setFixedSize(38, 38); }
    void setPresent(bool present) {
        if (present == _present)
            return;
        _present = present;
        update();
    }
    bool isPresent() const { return _present; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        const auto &t = AppThemeX::tokens(this);
        if (_present) {
            QLinearGradient g(rect().topLeft(), rect().bottomRight());
            g.setColorAt(0, brandStart);
            g.setColorAt(1, sky);
            p.fillPath(path, g);
        } else {
            p.fillPath(path, t.raised);
        }
        MaterialIcons::paint(p, QRectF(rect()), Icon::phoneIphone, _present ? QColor(Qt::white) : t.muted, 20);
    }

private:
    bool _present = false;
};

// The status dot beside the device status; its colour is also exposed as the "color" property.
class Dot : public QWidget {
public:
    explicit Dot(QWidget *parent) : QWidget(parent) { setFixedSize(8, 8); }
    void setColor(const QColor &color) {
        if (color == _color)
            return;
        _color = color;
        setProperty("color", color);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_color);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor _color;
};

// A connection stage's dot colour and the localization key of its status text.
struct StageLook {
    QColor color;
    QString key;
};

// ready and paired share one look; checkingTools and searching, like any value outside the cases,
// fall through to the searching look.
StageLook stageLook(ConnectionStage stage, const AppTokens &t) {
    switch (stage) {
    case ConnectionStage::ready:
    case ConnectionStage::paired: return {t.success, "connect.paired"};
    case ConnectionStage::loadingLibrary: return {sky, "connect.loading_library"};
    case ConnectionStage::trustRequired: return {t.warning, "connect.trust_required"};
    case ConnectionStage::locked: return {t.warning, "connect.password_protected"};
    case ConnectionStage::pairing: return {sky, "connect.pairing"};
    case ConnectionStage::deviceFound: return {sky, "connect.device_found"};
    case ConnectionStage::toolsMissing: return {t.danger, "connect.tools_missing"};
    case ConnectionStage::error: return {t.danger, "common.error"};
    case ConnectionStage::noDevice: return {t.muted, "connect.no_device"};
    case ConnectionStage::checkingTools:
    case ConnectionStage::searching: break;
    }
    return {t.muted, "connect.searching"};
}

// The phone tile, the device's name and its status line; setDevice() updates them in place.
class DeviceCard : public AppCard {
public:
    // Padding 12 and radius 14; the device name keeps its own text direction, while the status
    // follows the widget's.
    explicit DeviceCard(QWidget *parent) : AppCard(new QWidget, QMargins(12, 12, 12, 12), 14, {}, {}, {}, parent) {
        setObjectName(QStringLiteral("deviceCard"));
        QWidget *body = child();
        auto *row = new QHBoxLayout(body);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(12);
        _tile = new PhoneTile(body);
        row->addWidget(_tile);
        auto *column = new QVBoxLayout;
        column->setSpacing(2);
        _name = new LineLabel(true, body);
        _name->setObjectName(QStringLiteral("deviceName"));
        column->addWidget(_name);
        auto *statusRow = new QHBoxLayout;
        statusRow->setSpacing(6);
        _dot = new Dot(body);
        statusRow->addWidget(_dot, 0, Qt::AlignVCenter);
        _status = new LineLabel(false, body);
        _status->setObjectName(QStringLiteral("deviceStatus"));
        statusRow->addWidget(_status, 1);
        column->addLayout(statusRow);
        row->addLayout(column, 1);
    }

    void setDevice(const DeviceProvider &device) {
        const auto &t = AppThemeX::tokens(this);
        const auto &text = AppThemeX::text(this);
        const bool fa = underPersian();
        // Without device info the tile is plain and the name line shows the device entry's title
        // instead of a device name.
        _tile->setPresent(device.info.has_value());
        _name->set(device.info ? device.info->displayName() : ::tr("nav.device"),
                   text.titleSmall.withWeight(700).withColor(AppThemeX::colors(this).onSurface));
        const StageLook look = stageLook(device.stage, t);
        QString status = ::tr(look.key);
        // Only a ready device with info replaces the stage text with its model name, followed by "
        // · " and the formatted battery percent when the battery is known.
        if (device.stage == ConnectionStage::ready && device.info) {
            status = device.info->modelName();
            if (device.info->batteryPercent)
                status += QStringLiteral(" · ") + Fmt::percent(*device.info->batteryPercent, fa);
        }
        _dot->setColor(look.color);
        _status->set(status, text.labelSmall.withColor(t.muted));
    }

private:
    PhoneTile *_tile;
    LineLabel *_name;
    Dot *_dot;
    LineLabel *_status;
};

// The counts of the library entries, computed again only when the library's items change.
struct LibraryCounts {
    // The list object and library version the counts were taken from; when either differs on the
    // device, the counts are stale.
    const MediaList *items = nullptr;
    int version = -1;
    int total = 0, videos = 0, favorites = 0, hidden = 0;
};

} // namespace

// The sidebar: built once; refresh() only calls the setters of its parts.
class ShellSidebar : public QWidget {
public:
    // Top to bottom: wordmark, device card, then a scroll area with the device entry, the library
    // caption and its five entries, the activity caption and transfers; below it, pinned outside
    // the scroll, settings, about and the two toggles.
    ShellSidebar(AppContext context, std::function<void(AppSection)> onSelect, QWidget *parent)
        : QWidget(parent), _context(context), _onSelect(std::move(onSelect)) {
        installNavItemAccessible();
        setObjectName(QStringLiteral("sidebar"));
        setFixedWidth(AppShell::sidebarWidth);
        auto *col = new QVBoxLayout(this);
        col->setContentsMargins(14, 18, 14, 14);
        col->setSpacing(0);

        _wordmark = new AppWordmark(40, QString(), this);
        _wordmark->setObjectName(QStringLiteral("wordmark"));
        col->addWidget(_wordmark);
        col->addSpacing(18);
        _deviceCard = new DeviceCard(this);
        col->addWidget(_deviceCard);
        col->addSpacing(10);

        auto *scroll = new QScrollArea(this);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *list = new QWidget;
        list->setObjectName(QStringLiteral("navList"));
        auto *items = new QVBoxLayout(list);
        items->setContentsMargins(0, 0, 0, 0);
        items->setSpacing(2);
        // _item stores each entry in _items at its section's value, which refresh() then walks by
        // index.
        items->addWidget(_item(AppSection::device, list));
        _libraryCaption = new NavLabel(list);
        items->addWidget(_libraryCaption);
        for (AppSection s : {AppSection::photos, AppSection::videos, AppSection::favorites, AppSection::hidden,
                             AppSection::albums})
            items->addWidget(_item(s, list));
        _activityCaption = new NavLabel(list);
        items->addWidget(_activityCaption);
        items->addWidget(_item(AppSection::transfers, list));
        items->addStretch(1);
        scroll->setWidget(list);
        // The sidebar's own fill shows through the list (setWidget turns the list's fill on).
        scroll->viewport()->setAutoFillBackground(false);
        list->setAutoFillBackground(false);
        col->addWidget(scroll, 1);

        col->addSpacing(8);
        col->addWidget(_item(AppSection::settings, this));
        col->addWidget(_item(AppSection::about, this));
        col->addSpacing(10);
        auto *toggles = new QHBoxLayout;
        toggles->setSpacing(8);
        _themeToggle = new QuickToggle(this);
        _themeToggle->setObjectName(QStringLiteral("themeToggle"));
        _languageToggle = new QuickToggle(this);
        _languageToggle->setObjectName(QStringLiteral("languageToggle"));
        toggles->addWidget(_themeToggle, 1);
        toggles->addWidget(_languageToggle, 1);
        col->addLayout(toggles);
    }

    // Never null: the constructor creates one entry for each of the nine sections.
    NavItem *item(AppSection section) const { return _items[size_t(section)]; }

    void refresh(AppSection section, bool libraryEnabled) {
        const bool fa = underPersian();
        _wordmark->setSubtitle(
            ::tr("app.version", {{"version", Fmt::digits(QString::fromLatin1(BuildConfig::appVersion), fa)}}));
        _deviceCard->setDevice(*_context.device);
        _libraryCaption->set(::tr("nav.library"));
        _activityCaption->set(::tr("nav.activity"));

        // Turning the index back into an AppSection works because _item stores each entry at its
        // own section's value.
        for (size_t i = 0; i < _items.size(); ++i) {
            const auto s = AppSection(i);
            _items[i]->setLabel(::tr(titleKey(s)));
            _items[i]->setSelected(s == section);
        }

        const DeviceProvider &device = *_context.device;
        const bool db = device.photoDb != nullptr;
        if (libraryEnabled) {
            // The counts come from the cache, which recomputes them only when the device's list or
            // library version changed.
            const LibraryCounts &n = _counts();
            std::optional<int> albums;
            // Only albums with an id above 0 are counted; without a photo database the albums
            // entry shows no badge.
            if (db)
                albums = int(std::count_if(device.photoDb->albums.begin(), device.photoDb->albums.end(),
                                           [](const Album &a) { return a.id > 0; }));
            // Photos and videos always show their counts; without a photo database favorites and
            // hidden show none, and hidden shows the attention dot instead.
            item(AppSection::photos)->setMarker(n.total, false);
            item(AppSection::videos)->setMarker(n.videos, false);
            item(AppSection::favorites)->setMarker(db ? std::optional<int>(n.favorites) : std::nullopt, false);
            item(AppSection::hidden)->setMarker(db ? std::optional<int>(n.hidden) : std::nullopt, !db);
            item(AppSection::albums)->setMarker(albums, false);
        }
        for (AppSection s : {AppSection::photos, AppSection::videos, AppSection::favorites, AppSection::hidden,
                             AppSection::albums}) {
            // With the library unavailable every library marker is cleared before the entries turn
            // disabled.
            if (!libraryEnabled)
                item(s)->setMarker(std::nullopt, false);
            item(s)->setItemEnabled(libraryEnabled);
        }
        // Queued and running jobs both count: one running and two queued give an amber badge of 3,
        // while no active job gives no badge.
        int active = 0;
        for (const auto &job : _context.transfers->jobs())
            if (job->status() == TransferStatus::queued || job->status() == TransferStatus::running)
                ++active;
        item(AppSection::transfers)->setMarker(active > 0 ? std::optional<int>(active) : std::nullopt, false, amber);

        const bool dark = AppThemeX::isDark(this);
        SettingsProvider *settings = _context.settings;
        // The toggle shows the mode it would switch to, and its tap sets the opposite of the
        // current one.
        _themeToggle->set(dark ? Icon::lightMode : Icon::darkMode,
                          ::tr(dark ? "settings.theme_light" : "settings.theme_dark"),
                          [settings, dark] { settings->setThemeMode(dark ? ThemeMode::light : ThemeMode::dark); });
        // The language toggle labels and chooses the other language: EN while under Persian, the
        // Persian label otherwise.
        _languageToggle->set(Icon::translate, fa ? QStringLiteral("EN") : QStringLiteral("فا"), [fa] {
            if (Localization *loc = Localization::current())
                loc->setLanguage(fa ? QStringLiteral("en") : QStringLiteral("fa"));
        });
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        const auto &t = AppThemeX::tokens(this);
        p.fillRect(rect(), t.sidebar);
        // The 1 px border lies on the edge that faces the content: the right edge left to right,
        // the left edge right to left.
        const int x = AppThemeX::isRtl(this) ? 0 : width() - 1;
        p.fillRect(QRect(x, 0, 1, height()), t.border);
    }

private:
    NavItem *_item(AppSection s, QWidget *parent) {
        // A tap goes through _onSelect, so the shell decides what a change of section does.
        auto *w = new NavItem(sectionIcon(s), [this, s] { _onSelect(s); }, parent);
        w->setObjectName(titleKey(s));
        _items[size_t(s)] = w;
        return w;
    }

    const LibraryCounts &_counts() {
        const DeviceProvider &device = *_context.device;
        const MediaList *items = device.items.get();
        // Recomputes only when the device's list object or its library version differs from the
        // cached pair.
        if (items != _cachedCounts.items || device.libraryVersion != _cachedCounts.version) {
            const LibraryProvider &library = *_context.library;
            _cachedCounts = {items, device.libraryVersion, library.totalCount(), library.videoCount(),
                             library.favoriteCount(), library.hiddenCount()};
        }
        return _cachedCounts;
    }

    AppContext _context;
    std::function<void(AppSection)> _onSelect;
    std::array<NavItem *, 9> _items{};
    AppWordmark *_wordmark;
    DeviceCard *_deviceCard;
    NavLabel *_libraryCaption;
    NavLabel *_activityCaption;
    QuickToggle *_themeToggle;
    QuickToggle *_languageToggle;
    LibraryCounts _cachedCounts;
};

namespace {
} // namespace

QString toString(AppSection section) {
    static const char *names[] = {"device", "photos", "videos", "favorites", "hidden",
                                  "albums", "transfers", "settings", "about"};
    // The names are indexed by the enum's value, so their order must match AppSection's. The
    // "AppSection." prefix is 11 characters, which _showScreen cuts off with mid(11) to name
    // screens such as screen_photos.
    return QStringLiteral("AppSection.") + QString::fromLatin1(names[int(section)]);
}

// Stores the callback in the process-wide slot that mandatoryUpdateDialogShow() returns.
void setMandatoryUpdateDialogShow(MandatoryUpdateDialogShow show) { dialogShow() = std::move(show); }
const MandatoryUpdateDialogShow &mandatoryUpdateDialogShow() { return dialogShow(); }

// The banner and bar factories are read only while an AppShell is being constructed; the screen
// factory is read again at every screen change.
void AppShell::setScreenFactory(ScreenFactory factory) { screenFactory() = std::move(factory); }
void AppShell::setNoticeBannerFactory(OverlayFactory factory) { bannerFactory() = std::move(factory); }
void AppShell::setTransferBarFactory(OverlayFactory factory) { barFactory() = std::move(factory); }

AppShell::AppShell(AppContext context, QWidget *parent)
    : QWidget(parent), _context(context), _transition(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("appShell"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // Sidebar taps go through _go, which sets the library's scope before changing the section.
    _sidebar = new ShellSidebar(context, [this](AppSection s) { _go(s); }, this);
    row->addWidget(_sidebar);
    auto *rest = new QWidget(this);
    auto *column = new QVBoxLayout(rest);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The banner, when its factory gives one, sits in the column above the content area.
    if (bannerFactory())
        if (QWidget *banner = bannerFactory()(context))
            column->addWidget(banner);
    _contentArea = new QWidget(rest);
    _contentArea->setObjectName(QStringLiteral("contentArea"));
    // The filter lays out the content again when the area resizes or asks for a new layout.
    _contentArea->installEventFilter(this);
    column->addWidget(_contentArea, 1);
    row->addWidget(rest, 1);
    setToastHost(this);

    if (barFactory()) {
        // The bar is a child of the content area but belongs to no layout; _layoutContent places
        // it by hand, centred at the bottom.
        _transferBar = barFactory()(context);
        if (_transferBar)
            _transferBar->setParent(_contentArea);
    }

    _transition->setDuration(transitionMs);
    _transition->setStartValue(0.0);
    _transition->setEndValue(1.0);
    // Each step of the animation lays out both screens again, moving and fading them.
    connect(_transition, &QVariantAnimation::valueChanged, this, [this] { _layoutContent(); });
    connect(_transition, &QVariantAnimation::finished, this, [this] {
        // Once the fade ends, the leaving screen is deleted and the new one loses its opacity
        // effect, so it paints straight into the window again.
        delete _leaving.data();
        if (_screen)
            _screen->setGraphicsEffect(nullptr);
        _layoutContent();
    });

    // Every notifier only schedules a refresh, so several changes before the queued call runs lead
    // to one refresh.
    for (ChangeNotifier *n : std::initializer_list<ChangeNotifier *>{
             context.device, context.library, context.settings, context.transfers, AppThemeX::notifier()})
        connect(n, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });

    // The sidebar is filled before the first screen is shown, and that first screen appears
    // without a transition.
    _refresh();
    _showScreen();
}

QWidget *AppShell::sidebar() const { return _sidebar; }

bool AppShell::libraryEnabled() const {
    // A rescan keeps the library usable even when the stage is no longer ready.
    return _context.device->stage == ConnectionStage::ready || _context.device->rescanning;
}

void AppShell::_go(AppSection section) {
    switch (section) {
    // Each library section sets the library's scope first; albums and the other sections leave the
    // scope as it is.
    case AppSection::photos: _context.library->setScope(LibraryScope::all); break;
    case AppSection::videos: _context.library->setScope(LibraryScope::videos); break;
    case AppSection::favorites: _context.library->setScope(LibraryScope::favorites); break;
    case AppSection::hidden: _context.library->setScope(LibraryScope::hidden); break;
    default: break;
    }
    _setSection(section);
}

void AppShell::_openAlbum(int albumId) {
    // An album opens in the photos section with the album scope; _refresh then marks the albums
    // entry as selected.
    _context.library->setScope(LibraryScope::album, albumId);
    _setSection(AppSection::photos);
}

void AppShell::_setSection(AppSection section) {
    if (section == _section) {
        // A click on the entry shown took the focus to the sidebar; a screen that takes keys gets them back,
        // as a screen newly shown does.
        if (_screen && _screen->focusPolicy() != Qt::NoFocus)
            _screen->setFocus(Qt::OtherFocusReason);
        return;
    }
    _section = section;
    _refresh();
    _showScreen();
}

QWidget *AppShell::_content() {
    QPointer<AppShell> self(this);
    // The callbacks hold a QPointer, so one called after the shell has been deleted does nothing.
    const ShellNavigation nav{
        .openLibrary = [self] { if (self) self->_go(AppSection::photos); },
        .backToAlbums = [self] { if (self) self->_go(AppSection::albums); },
        .openAlbum = [self](int id) { if (self) self->_openAlbum(id); },
    };
    if (screenFactory())
        if (QWidget *screen = screenFactory()(_section, _context, nav))
            return screen;
    // Used when no factory is set or it gives nothing: an empty-state page, kept in _placeholder
    // so that _refresh can translate its title again after a language change.
    auto *page = new EmptyState(sectionIcon(_section), ::tr(titleKey(_section)));
    page->setProperty("titleKey", titleKey(_section));
    _placeholder = page;
    _placeholderSection = _section;
    return page;
}

void AppShell::_showScreen() {
    // Decided before _screen is replaced: true only while no screen has been shown yet.
    const bool first = !_screen;
    // A section change during a running transition ends it at once: the screen that was leaving is
    // deleted, and the screen shown until now becomes the one that leaves.
    if (_transition->state() == QAbstractAnimation::Running) {
        _transition->stop();
        delete _leaving.data();
    }
    _leaving = _screen;
    QWidget *screen = _content();
    screen->setParent(_contentArea);
    // Named by the section without its enum prefix, for example screen_videos.
    screen->setObjectName(QStringLiteral("screen_") + toString(_section).mid(11));
    _screen = screen;
    if (_leaving)
        _leaving->setGraphicsEffect(new QGraphicsOpacityEffect(_leaving));
    screen->show();
    if (_transferBar) {
        // The bar is hidden on the transfers screen and otherwise kept above the new screen.
        _transferBar->setVisible(_section != AppSection::transfers);
        _transferBar->raise();
    }
    // The first screen appears at once, with no opacity effect and no animation.
    if (first) {
        _layoutContent();
        return;
    }
    // During the fade both screens carry an opacity effect, which _layoutContent sets on every
    // step.
    screen->setGraphicsEffect(new QGraphicsOpacityEffect(screen));
    _layoutContent();
    _transition->start();
}

namespace {

// An opacity effect at full opacity paints its widget straight into the window, where the shadow effects of
// the buttons inside it cannot paint (Qt warns and drops them); just below it, it paints through a picture.
void fade(QWidget *screen, double opacity) {
    // A screen without an opacity effect, as every screen has outside a transition, is left alone;
    // full opacity is capped at 0.999.
    if (auto *e = qobject_cast<QGraphicsOpacityEffect *>(screen->graphicsEffect()))
        e->setOpacity(std::min(opacity, 0.999));
}

} // namespace

void AppShell::_layoutContent() {
    const QRect area = _contentArea->rect();
    const bool running = _transition->state() == QAbstractAnimation::Running;
    // Outside a transition t is 1, the end state: the new screen in place and fully visible.
    const double t = running ? _transition->currentValue().toDouble() : 1.0;
    if (_screen) {
        const double in = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(t);
        // The new screen rises into place from 1% of the area's height below it: in a 700 px area
        // it starts 7 px low at t 0, and OutCubic covers most of the distance early.
        _screen->setGeometry(area.translated(0, int((1 - in) * 0.01 * area.height())));
        fade(_screen, in);
    }
    if (_leaving) {
        _leaving->setGeometry(area);
        // The leaving screen stays in place and fades along InCubic, slowly at first; it is
        // stacked under the new screen so that the incoming one paints on top.
        fade(_leaving, 1 - QEasingCurve(QEasingCurve::InCubic).valueForProgress(t));
        _leaving->stackUnder(_screen);
    }
    if (_transferBar && _transferBar->isVisible()) {
        // The bar keeps its size hint, bounded by the area, centred horizontally and lifted
        // transferBarBottomGap above the bottom; a 400×60 hint in a 1000×700 area lands at x 300
        // and y 640 minus the gap.
        const QSize hint = _transferBar->sizeHint().boundedTo(area.size());
        _transferBar->setGeometry((area.width() - hint.width()) / 2,
                                  area.height() - hint.height() - transferBarBottomGap, hint.width(), hint.height());
        _transferBar->raise();
    }
}

void AppShell::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _layoutContent();
}

bool AppShell::eventFilter(QObject *watched, QEvent *event) {
    // The transfer bar asks for a new size (a job appeared or left) through a layout request.
    if (watched == _contentArea && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        _layoutContent();
    return QWidget::eventFilter(watched, event);
}

void AppShell::_scheduleRefresh() {
    // A refresh already queued absorbs this request; the flag is cleared when _refresh runs.
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    // The zero-delay timer runs after the current handlers return, so one refresh sees every
    // change made meanwhile; with the shell as its context object, the call is dropped if the
    // shell is deleted first.
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void AppShell::_refresh() {
    _refreshQueued = false;
    // An album's gallery is shown in the photos section, but the user is among the albums.
    const bool inAlbum = _section == AppSection::photos && _context.library->scope == LibraryScope::album;
    _sidebar->refresh(inAlbum ? AppSection::albums : _section, libraryEnabled());
    // The placeholder's title is translated again on every refresh, so a language change reaches
    // it as well.
    if (_placeholder)
        _placeholder->setTitle(::tr(titleKey(_placeholderSection)));
    _checkFallback();
}

void AppShell::_checkFallback() {
    // Nothing to do while the library is usable, while the section does not need it, or while a
    // fallback is already queued.
    if (libraryEnabled() || !isLibrarySection(_section) || _fallbackQueued)
        return;
    _fallbackQueued = true;
    QPointer<AppShell> self(this);
    // The section change is deferred through FrameCallbacks::addPostFrameCallback instead of being
    // made inside this refresh; the QPointer drops it if the shell was deleted meanwhile.
    FrameCallbacks::addPostFrameCallback([self] {
        if (!self)
            return;
        // Cleared before switching, so a later loss of the library can queue a fallback again; the
        // section change then refreshes and shows the device screen, which needs no library.
        self->_fallbackQueued = false;
        self->_setSection(AppSection::device);
    });
}
