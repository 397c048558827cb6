/*
 * Builds the connection screen: a scrollable, centred column of cards over a decorative backdrop,
 * led by a hero card whose status pill, title, subtitle, facts, scan progress, error or warning
 * box, action buttons and phone picture all follow the device session's connection stage.
 * ConnectScreen listens to the device session, the theme notifier and the current localization,
 * folds any burst of their changes into one refresh on the next turn of the event loop, and pushes
 * the session down through Hero::refresh and the other cards' refresh calls. After each refresh it
 * lays the widgets out from the leaves up and sends the scroll area a layout request, so new
 * heights and button places take effect in that same turn. Two responsive boxes switch between row
 * and column by width, and the busy animations run only while shown and repaint at most once per
 * kBusyFrameMs.
 */
#include "ui/screens/connect_screen.h"

#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "models/process_output.h"
#include "providers/device_provider.h"
#include "ui/screens/connect_screen_cards.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/logo.h"

#include <QBoxLayout>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextLayout>
#include <QTimer>
#include <QVariantAnimation>

#include <cmath>

using namespace ConnectCards;

namespace {

// Fixed colours, the same in light and dark themes: sky for the busy pill, the rings, the scan bar
// and a backdrop blob, violet and brand start for the connected screen's gradient, violet also for
// the other blob.
const QColor kSky(0x0EA5E9);
const QColor kViolet(0x7C3AED);
const QColor kBrandStart(0x5B5BF6);

// Widths in pixels, compared with a strict greater-than in ResponsiveBox::resizeEvent: the hero
// puts text and phone side by side above 720, the steps and tools cards sit side by side above
// 760, and the card column never grows past 980.
constexpr int kHeroWideAbove = 720;
constexpr int kCardsSideBySideAbove = 760;
constexpr int kColumnMaxWidth = 980;

// The stages in which work is under way; the phone's rings are drawn and animated only in these.
// The trust stages pulse in lookOf but are not busy, so they show a glow instead of rings.
bool isBusy(ConnectionStage s) {
    switch (s) {
    case ConnectionStage::checkingTools:
    case ConnectionStage::searching:
    case ConnectionStage::deviceFound:
    case ConnectionStage::pairing:
    case ConnectionStage::loadingLibrary: return true;
    default: return false;
    }
}

// The busy animations' frames come no oftener than this: their slow motion looks the same, and the tool runs
// that the same thread starts and ends while the library opens wait less for a paint.
constexpr qint64 kBusyFrameMs = 40;

// Lets a frame through once kBusyFrameMs have passed since the last one.
class FramePace {
public:
    // The first call always passes because the timer is still invalid; a call held back does not
    // restart the clock. With ticks at 0, 16, 32 and 48 ms, the tick at 0 passes, 16 and 32 are
    // held back, and 48 passes and restarts the clock.
    bool due() {
        if (_last.isValid() && _last.elapsed() < kBusyFrameMs)
            return false;
        _last.start();
        return true;
    }

private:
    QElapsedTimer _last;
};

// Connected covers paired and ready, trust covers trustRequired and locked; the phone picture
// picks its glow and screen from these, and the hero shows the device facts only when connected.
bool isConnected(ConnectionStage s) { return s == ConnectionStage::paired || s == ConnectionStage::ready; }
bool isTrust(ConnectionStage s) { return s == ConnectionStage::trustRequired || s == ConnectionStage::locked; }

// What the status pill, the title and the subtitle show in a stage.
struct StageLook {
    // Pill, title and subtitle hold translation keys that callers pass through ::tr; the icon is
    // only shown in a pill that does not pulse, because StatusLine::refresh drops it while
    // pulsing.
    const char *pill;
    QColor color;
    std::optional<Icon> icon;
    bool pulsing;
    const char *title; // null: the device's name
    const char *subtitle;
};

// Paired and ready share one look whose null title makes Hero::refresh show the device's name;
// trustRequired and locked share the pill but differ in title and hint.
StageLook lookOf(ConnectionStage s, const AppTokens &t) {
    switch (s) {
    case ConnectionStage::checkingTools: return {"connect.searching", kSky, {}, true, "connect.searching", "connect.subtitle"};
    case ConnectionStage::toolsMissing:
        return {"common.error", t.danger, Icon::error, false, "connect.tools_missing", "connect.tools_missing_hint"};
    case ConnectionStage::searching: return {"connect.searching", kSky, {}, true, "connect.searching", "connect.subtitle"};
    case ConnectionStage::noDevice:
        return {"connect.no_device", t.muted, Icon::usbOff, false, "connect.title", "connect.no_device_hint"};
    case ConnectionStage::deviceFound: return {"connect.searching", kSky, {}, true, "connect.device_found", "connect.subtitle"};
    case ConnectionStage::trustRequired:
        return {"connect.trust_required", t.warning, {}, true, "connect.trust_required", "connect.trust_hint"};
    case ConnectionStage::locked:
        return {"connect.trust_required", t.warning, {}, true, "connect.password_protected", "connect.password_hint"};
    case ConnectionStage::pairing: return {"connect.searching", kSky, {}, true, "connect.pairing", "connect.subtitle"};
    case ConnectionStage::paired:
    case ConnectionStage::ready:
        return {"connect.paired", t.success, Icon::checkCircle, false, nullptr, "connect.connected_via"};
    case ConnectionStage::loadingLibrary:
        return {"connect.searching", kSky, {}, true, "connect.loading_library", "connect.subtitle"};
    case ConnectionStage::error: return {"common.error", t.danger, Icon::error, false, "common.error", "connect.error_generic"};
    }
    // Reached only for a stage value outside the named cases; it falls back to the searching look.
    return {"connect.searching", kSky, {}, true, "connect.searching", "connect.subtitle"};
}

// A widget holding child with a gap above it, so that hiding it also hides the gap.
QWidget *withTopGap(QWidget *child, int gap) {
    // The gap is the inner layout's top margin, not spacing in the parent's layout, so hiding the
    // returned box removes the gap too. addWidget reparents child into the box, which Hero relies
    // on when it creates its scan, error and warning parts without a parent.
    auto *box = new QWidget;
    auto *layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, gap, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(child);
    return box;
}

// Lays out root's shown widgets, every child before its parent. A text set deep inside (a fact's value) then
// reaches the card's height and the places of the buttons below it in this turn of the event loop, not one
// level of widgets per turn, so nothing is shown, and clickable, where it will not stay. Hidden widgets are
// left to Qt, which lays them out when they show.
void settleLayouts(QWidget *root) {
    // Children are settled before their parent so their size hints are fresh when the parent's
    // layout computes. Window children, such as the device picker's pop-up menu, are skipped.
    for (QObject *child : root->children()) {
        auto *w = qobject_cast<QWidget *>(child);
        if (w && !w->isWindow() && !w->isHidden())
            settleLayouts(w);
    }
    // The parent's layout is activated last so it reads the sizes its children have just taken.
    if (QLayout *layout = root->layout())
        layout->activate();
}

// A box whose layout is a row above a width and a column at or below it.
class ResponsiveBox : public QWidget {
public:
    // The box starts in the narrow direction; the first resize picks the direction for the real
    // width.
    ResponsiveBox(int wideAbove, QBoxLayout::Direction wide, QBoxLayout::Direction narrow, int spacing,
                  QWidget *parent = nullptr)
        : QWidget(parent), _wideAbove(wideAbove), _wide(wide), _narrow(narrow), _box(new QBoxLayout(narrow, this)) {
        _box->setContentsMargins(0, 0, 0, 0);
        _box->setSpacing(spacing);
    }
    QBoxLayout *box() const { return _box; }
    // Reports the direction the last resize chose, so it stays false until the widget has been
    // resized above its threshold.
    bool isWide() const { return _box->direction() == _wide; }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        // For the hero (threshold 720, narrow BottomToTop) a width of 720 keeps the column with
        // the phone, added last, above the text; at 721 it becomes a row. The direction is set
        // only when it changes, so a plain resize does not invalidate the layout.
        const QBoxLayout::Direction d = width() > _wideAbove ? _wide : _narrow;
        if (_box->direction() != d)
            _box->setDirection(d);
    }

private:
    int _wideAbove;
    QBoxLayout::Direction _wide, _narrow;
    QBoxLayout *_box;
};

// Text wrapped to at most a number of lines, breaking a long unbroken token anywhere, the last one cut with
// an ellipsis. It asks for no width of its own, so nothing beside it loses its room. Each line reads in the
// text's own direction; it stands on the text's own side (a tool message) or on the layout's start side (a
// name set among the interface's texts).
class ClampedText : public QWidget {
public:
    enum class Side { ownDirection, layoutStart };

    // Height-for-width lets the parent layout ask for the height at the width it will give, so the
    // widget grows with its line count instead of claiming a width of its own.
    ClampedText(int maxLines, QWidget *parent, Side side = Side::ownDirection)
        : QWidget(parent), _maxLines(maxLines), _side(side) {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }
    void setContent(const QString &text, const TextStyle &style) {
        // Unchanged text, font and colour return early, so the refresh that runs on every session
        // change does not invalidate the hero's layout or repaint the title. The text is also put
        // into the dynamic property "plainText".
        if (text == _text && style.font() == _style.font() && style.color == _style.color)
            return;
        _text = text;
        _style = style;
        setProperty("plainText", text);
        updateGeometry();
        update();
    }
    QString text() const { return _text; }
    // The lines as drawn at the current width, the ellipsis included.
    QStringList shownLines() const {
        // _lines gives each line as a start and a length into _text at the current width; at most
        // _maxLines of them are returned, each trimmed of surrounding spaces.
        const QFontMetricsF fm(_style.font());
        const auto lines = _lines(width());
        QStringList shown;
        for (int i = 0; i < int(lines.size()) && i < _maxLines; ++i) {
            QString line = _text.mid(lines[size_t(i)].first, lines[size_t(i)].second);
            if (i == _maxLines - 1 && int(lines.size()) > _maxLines)
                line = fm.elidedText(_text.mid(lines[size_t(i)].first).simplified(), Qt::ElideRight, width());
            shown << line.trimmed();
        }
        return shown;
    }
    // The lines the text takes at width, counted up to one past the limit.
    int lineCount(int width) const { return int(_lines(width).size()); }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        // Clamped to between one line and _maxLines, so empty text still reserves one line. With a
        // line spacing of 31.5, text taking three lines under a limit of two gives ceil(63) = 63;
        // empty text gives ceil(31.5) = 32.
        const int n = qMin(_maxLines, qMax(1, lineCount(width)));
        return int(std::ceil(n * QFontMetricsF(_style.font()).lineSpacing()));
    }
    // Both hints carry nominal widths; the height they report comes from heightForWidth at that
    // width.
    QSize sizeHint() const override { return {240, heightForWidth(240)}; }
    QSize minimumSizeHint() const override { return {48, heightForWidth(48)}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setPen(_style.color);
        p.setFont(_style.font());
        const QFontMetricsF fm(_style.font());
        // rtl follows the text's own direction; right picks the side: the widget's direction for
        // layoutStart, the text's direction for ownDirection. A Latin device name as the hero
        // title under Persian is measured and painted left to right yet set on the right.
        const bool rtl = _text.isRightToLeft();
        const bool right = _side == Side::layoutStart ? isRightToLeft() : rtl;
        // Painted in the direction it was measured in, not the widget's: a Latin tool message under Persian
        // keeps its stop at its end.
        p.setLayoutDirection(rtl ? Qt::RightToLeft : Qt::LeftToRight);
        // AlignAbsolute makes Left and Right literal, so the painter's layout direction set above
        // does not mirror the chosen side.
        const int flags = Qt::AlignVCenter | Qt::AlignAbsolute | (right ? Qt::AlignRight : Qt::AlignLeft);
        const QStringList lines = shownLines();
        for (int i = 0; i < int(lines.size()); ++i)
            p.drawText(QRectF(0, i * fm.lineSpacing(), width(), fm.lineSpacing()), flags, lines[i]);
    }

private:
    // Breaking anywhere lets a long path or id without spaces wrap inside the width. The text
    // direction is the text's own, matching how paintEvent draws the lines.
    std::vector<std::pair<int, int>> _lines(int width) const {
        std::vector<std::pair<int, int>> out;
        QTextLayout layout(_text, _style.font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(_text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        layout.setTextOption(option);
        layout.beginLayout();
        // One line past the limit tells that the last one shown is cut; the rest is never laid out.
        while (int(out.size()) <= _maxLines) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // A zero or negative width, as for a widget not yet sized, is taken as 1.
            line.setLineWidth(qMax(1, width));
            out.emplace_back(line.textStart(), line.textLength());
        }
        layout.endLayout();
        return out;
    }

    int _maxLines;
    Side _side;
    QString _text;
    TextStyle _style;
};

// ---- the phone picture ----

class PhoneVisual : public QWidget {
public:
    // A fixed 300 by 320 box: the phone is drawn around the point (150, 150), and the 44-pixel
    // logo is centred on the bottom edge.
    static constexpr int boxWidth = 300;
    static constexpr int boxHeight = 320;

    explicit PhoneVisual(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("phoneVisual"));
        setFixedSize(boxWidth, boxHeight);
        _logo = new AppLogo(44, this);
        _logo->setGeometry((boxWidth - 44) / 2, boxHeight - 44, 44, 44);
    }

    // The "stage" and "screenText" properties change only with the stage, while _sync and the
    // repaint run on every call.
    void setStage(ConnectionStage stage) {
        if (stage != _stage) {
            _stage = stage;
            setProperty("stage", toString(stage));
            setProperty("screenText", screenText());
        }
        _sync();
        update();
    }
    bool isAnimating() const { return _c && _c->state() == QAbstractAnimation::Running; }
    // The word on the phone's screen: the phone's own button, which reads the same in every language.
    QString screenText() const { return isTrust(_stage) ? QStringLiteral("Trust") : QString(); }
    bool hasController() const { return _c != nullptr; }

protected:
    // Showing and hiding resync the controller, so the rings pause while the picture is off screen
    // and resume when it returns.
    void showEvent(QShowEvent *event) override {
        QWidget::showEvent(event);
        _sync();
    }
    void hideEvent(QHideEvent *event) override {
        QWidget::hideEvent(event);
        _sync();
    }

    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        const QPointF centre(width() / 2.0, 150);
        if (isBusy(_stage)) {
            // The controller is made on the first busy paint, so a picture that never shows a busy
            // stage never runs an animation.
            if (!_c)
                _createController();
            // Three rings a third of a cycle apart; each phase from 0 to 1 grows a diameter from
            // 120 to 300 and fades the opacity from 0.5 to 0. At a value of 0.5 the phases are
            // 0.5, 0.833 and 0.167, giving diameters 210, 270 and 150.
            const double c = _c->currentValue().toDouble();
            for (int k = 0; k < 3; ++k) {
                const double phase = std::fmod(c + k / 3.0, 1.0);
                const double d = 120 + 180 * phase;
                p.setPen(QPen(withOpacity(kSky, (1 - phase) * 0.5), 2));
                p.setBrush(Qt::NoBrush);
                p.drawEllipse(centre, d / 2, d / 2);
            }
        } else if (isConnected(_stage) || isTrust(_stage)) {
            // A soft glow of radius 130 behind the phone, from 35 % opacity at the centre to
            // transparent at the rim, green when connected and amber while trust is awaited.
            const QColor glow = isConnected(_stage) ? t.success : t.warning;
            QRadialGradient g(centre, 130);
            g.setColorAt(0, withOpacity(glow, 0.35));
            g.setColorAt(1, withOpacity(glow, 0));
            p.setPen(Qt::NoPen);
            p.setBrush(g);
            p.drawEllipse(centre, 130, 130);
        }

        // The phone: a dark body around its screen.
        const QRectF body(centre.x() - 48, centre.y() - 94, 96, 188);
        QPainterPath bodyPath;
        bodyPath.addRoundedRect(body, 22, 22);
        p.fillPath(bodyPath, QColor(0x11, 0x15, 0x22));
        p.setPen(QPen(withOpacity(Qt::white, AppThemeX::isDark(this) ? 0.22 : 0.10), 1.5));
        p.drawPath(bodyPath);
        const QRectF screen = body.adjusted(5, 5, -5, -5);
        QPainterPath screenPath;
        screenPath.addRoundedRect(screen, 17, 17);
        if (isConnected(_stage)) {
            QLinearGradient g(screen.topLeft(), screen.bottomRight());
            g.setColorAt(0, kBrandStart);
            g.setColorAt(0.55, kViolet);
            g.setColorAt(1, kSky);
            p.fillPath(screenPath, g);
            MaterialIcons::paint(p, screen, Icon::check, Qt::white, 44);
        } else if (isTrust(_stage)) {
            p.fillPath(screenPath, t.surface);
            MaterialIcons::paint(p, QRectF(screen.x(), screen.center().y() - 30, screen.width(), 36), Icon::lockOpen,
                                 t.warning, 32);
            QFont font = AppThemeX::text(this).labelMedium.withWeight(700).font();
            p.setFont(font);
            p.setPen(t.warning);
            p.drawText(QRectF(screen.x(), screen.center().y() + 10, screen.width(), 22), Qt::AlignCenter,
                       screenText());
        } else {
            p.fillPath(screenPath, t.surface);
            MaterialIcons::paint(p, screen, Icon::usb, t.muted, 36);
        }
        // The notch.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0x11, 0x15, 0x22));
        p.drawRoundedRect(QRectF(centre.x() - 16, screen.y() + 6, 32, 8), 4, 4);
    }

private:
    // A two-second loop from 0 to 1 that never ends by itself (loop count -1); each value change
    // repaints only when the frame pace allows. The _sync right after start pauses it at once when
    // the stage is no longer busy or the picture is hidden.
    void _createController() {
        _c = new QVariantAnimation(this);
        _c->setStartValue(0.0);
        _c->setEndValue(1.0);
        _c->setDuration(2000);
        _c->setLoopCount(-1);
        connect(_c, &QVariantAnimation::valueChanged, this, [this] {
            if (_pace.due())
                update();
        });
        _c->start();
        _sync();
    }

    // The rings move only in a busy stage and while the picture is shown; otherwise no timer runs.
    void _sync() {
        // With no controller yet there is nothing to pause or resume; the first busy paint creates
        // one.
        if (!_c)
            return;
        const bool run = isBusy(_stage) && isVisible();
        // A paused controller is resumed, keeping the rings where they stopped; "animating"
        // mirrors whether it runs after the change.
        if (run && _c->state() == QAbstractAnimation::Paused)
            _c->resume();
        else if (run && _c->state() == QAbstractAnimation::Stopped)
            _c->start();
        else if (!run && _c->state() == QAbstractAnimation::Running)
            _c->pause();
        setProperty("animating", isAnimating());
    }

    ConnectionStage _stage = ConnectionStage::checkingTools;
    QVariantAnimation *_c = nullptr;
    FramePace _pace;
    AppLogo *_logo;
};

// ---- the decorative backdrop ----

class Blob : public QWidget {
public:
    // Drawn as a radial gradient from the colour at the centre to transparent at the rim; it
    // ignores the mouse.
    Blob(QColor color, int size, QWidget *parent) : QWidget(parent), _color(color) {
        setFixedSize(size, size);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r(rect());
        QRadialGradient g(r.center(), r.width() / 2);
        g.setColorAt(0, _color);
        g.setColorAt(1, withOpacity(_color, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(r);
    }

private:
    QColor _color;
};

class Backdrop : public QWidget {
public:
    // ConnectScreen creates the backdrop before the scroll area, so it lies beneath it as a
    // sibling and never takes clicks.
    explicit Backdrop(QWidget *parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        _violet = new Blob(withOpacity(kViolet, 0.22), 520, this);
        _sky = new Blob(withOpacity(kSky, 0.18), 440, this);
    }

protected:
    // Screen coordinates, the same under both directions.
    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        // Example at 1000 by 700: the 520-pixel violet blob sits at (688, -208), three fifths of
        // it showing at the top right; the 440-pixel sky blob sits at (-176, 436), three fifths
        // showing at the bottom left.
        _violet->move(width() - _violet->width() * 3 / 5, -_violet->height() * 2 / 5);
        _sky->move(-_sky->width() * 2 / 5, height() - _sky->height() * 3 / 5);
    }

private:
    Blob *_violet;
    Blob *_sky;
};

// ---- parts of the main card ----

class Stat : public QWidget {
public:
    // The object name takes the given name after "stat_"; a fixed size policy lets the facts' flow
    // layout place each stat at its hint and wrap them onto new lines.
    Stat(Icon icon, const QString &name, QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("stat_") + name);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 10, 16, 10);
        row->setSpacing(10);
        _icon = new IconView(icon, 20, this);
        row->addWidget(_icon, 0, Qt::AlignVCenter);
        auto *column = new QVBoxLayout;
        column->setSpacing(2);
        _label = new QLabel(this);
        _label->setObjectName(QStringLiteral("statLabel"));
        _value = new QLabel(this);
        _value->setObjectName(QStringLiteral("statValue"));
        column->addWidget(_label);
        column->addWidget(_value);
        row->addLayout(column);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Colours and fonts are read from the theme on every call, so a theme change reaches the stat
    // on the next refresh.
    void set(const QString &label, const QString &value) {
        const TextTheme &text = AppThemeX::text(this);
        _icon->setColor(AppThemeX::colors(this).primary);
        setStyledText(_label, text.labelSmall.withColor(AppThemeX::tokens(this).muted), label);
        setStyledText(_value, text.titleSmall.withWeight(700).withColor(AppThemeX::colors(this).onSurface), value);
        // A model name or "iOS" under Persian stands beside the icon, as the label above it does.
        _label->setAlignment(Qt::AlignVCenter | startSide(_label));
        _value->setAlignment(Qt::AlignVCenter | startSide(_value));
        update();
    }
    QString value() const { return _value->text(); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        p.setPen(QPen(t.border, 1));
        p.setBrush(t.raised);
        // The half-pixel inset puts the 1-pixel border on whole pixels inside the widget's rect.
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

private:
    IconView *_icon;
    QLabel *_label;
    QLabel *_value;
};

// An indeterminate linear progress bar; it animates only while shown.
class IndeterminateBar : public QWidget {
public:
    // A 1.6-second loop; it is started on show and stopped on hide, so each showing sweeps again
    // from the start.
    explicit IndeterminateBar(QWidget *parent) : QWidget(parent), _anim(new QVariantAnimation(this)) {
        setFixedHeight(6);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        _anim->setStartValue(0.0);
        _anim->setEndValue(1.0);
        _anim->setDuration(1600);
        _anim->setLoopCount(-1);
        connect(_anim, &QVariantAnimation::valueChanged, this, [this] {
            if (_pace.due())
                update();
        });
    }
    bool isAnimating() const { return _anim->state() == QAbstractAnimation::Running; }

protected:
    void showEvent(QShowEvent *event) override {
        QWidget::showEvent(event);
        _anim->start();
    }
    void hideEvent(QHideEvent *event) override {
        QWidget::hideEvent(event);
        _anim->stop();
    }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF track(rect());
        const double r = track.height() / 2;
        QPainterPath clip;
        clip.addRoundedRect(track, r, r);
        p.fillPath(clip, withOpacity(kSky, 0.18));
        p.setClipPath(clip);
        // The bar is 35 % of the track and travels from just before the start to just past the
        // end. On a 200-pixel track, w is 70 and x goes from -70 at 0 through 65 at 0.5 to 200 at
        // 1; right to left mirrors it, with 65 again at 0.5.
        const double v = _anim->currentValue().toDouble();
        const double w = track.width() * 0.35;
        double x = -w + (track.width() + w) * v;
        if (layoutDirection() == Qt::RightToLeft)
            x = track.width() - x - w;
        QPainterPath bar;
        bar.addRoundedRect(QRectF(x, 0, w, track.height()), r, r);
        p.fillPath(bar, kSky);
    }

private:
    QVariantAnimation *_anim;
    FramePace _pace;
};

class ScanProgress : public QWidget {
public:
    explicit ScanProgress(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("scanProgress"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        _bar = new IndeterminateBar(this);
        column->addWidget(_bar);
        auto *row = new QHBoxLayout;
        row->setSpacing(12);
        _folder = new ElidedLabel(this);
        _folder->setObjectName(QStringLiteral("scanFolder"));
        row->addWidget(_folder, 1);
        _count = new QLabel(this);
        _count->setObjectName(QStringLiteral("scanCount"));
        row->addWidget(_count);
        column->addLayout(row);
    }
    // Reads the session's scan folder and count: the folder is set as machine text, muted, in a
    // label that elides it, and the count takes its plural form and its digits from the language
    // shown.
    void refresh(const DeviceProvider &device) {
        const bool fa = underPersian();
        const TextTheme &text = AppThemeX::text(this);
        const AppTokens &t = AppThemeX::tokens(this);
        const QString scanning = ::tr("connect.scanning", {{"folder", device.scanFolder}});
        setStyledText(_folder, machineTextFor(text.bodySmall, scanning).withColor(t.muted), scanning);
        setStyledText(
            _count, text.labelMedium.withWeight(600).withColor(AppThemeX::colors(this).onSurface),
            trCount("connect.found_items", device.scanCount, {{"count", Fmt::number(device.scanCount, fa)}}));
    }

private:
    IndeterminateBar *_bar;
    ElidedLabel *_folder;
    QLabel *_count;
};

// A box tinted with a colour: fill at 10 %, border at 35 %.
class TintedBox : public QWidget {
public:
    explicit TintedBox(QWidget *parent) : QWidget(parent) {}
    // An unchanged tint skips the repaint.
    void setTint(const QColor &tint) {
        if (tint == _tint)
            return;
        _tint = tint;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(withOpacity(_tint, 0.35), 1));
        p.setBrush(withOpacity(_tint, 0.10));
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    }

private:
    QColor _tint;
};

class ErrorBox : public TintedBox {
public:
    explicit ErrorBox(QWidget *parent) : TintedBox(parent) {
        setObjectName(QStringLiteral("errorBox"));
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(14, 12, 14, 12);
        _text = new WrappedLabel(this);
        _text->setObjectName(QStringLiteral("errorText"));
        _text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        layout->addWidget(_text);
    }
    // The translated word for a missing file backend or the program's own failure in the language shown, else
    // the text as it came (machine text, left to right); of a long text its first and last lines, so that a
    // tool's flood of output is never laid out whole.
    void setText(const QString &errorText, const Reason &reason) {
        const AppTokens &t = AppThemeX::tokens(this);
        setTint(t.danger);
        const bool word = errorText == QLatin1String("afc_none");
        const bool sentence = word || !reason.isEmpty();
        // A translated sentence follows the widget's direction and starts at its leading side; raw
        // tool text is forced left to right and pinned to the absolute left so its punctuation and
        // paths keep their order under Persian.
        if (sentence) {
            _text->unsetLayoutDirection();
            _text->setAlignment(Qt::AlignLeading | Qt::AlignTop);
        } else {
            _text->setLayoutDirection(Qt::LeftToRight);
            _text->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignTop);
        }
        const QString shown =
            word ? ::tr("connect.afc_none") : shownFailure(outputExcerpt(errorText), reason);
        const TextStyle base = AppThemeX::text(this).bodySmall;
        setStyledText(_text, (sentence ? base : machineTextFor(base, shown)).withColor(t.danger), shown);
    }

private:
    QLabel *_text;
};

class WarningBox : public TintedBox {
public:
    explicit WarningBox(QWidget *parent) : TintedBox(parent) {
        setObjectName(QStringLiteral("warningBox"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(14, 12, 14, 12);
        row->setSpacing(10);
        _icon = new IconView(Icon::warningAmber, 18, this);
        row->addWidget(_icon, 0, Qt::AlignTop);
        // Three lines at most, so a long poll error cannot push the action buttons far down the
        // card.
        _text = new ClampedText(3, this);
        _text->setObjectName(QStringLiteral("warningText"));
        row->addWidget(_text, 1);
    }
    void setText(const QString &text, const Reason &reason) {
        const AppTokens &t = AppThemeX::tokens(this);
        setTint(t.warning);
        _icon->setColor(t.warning);
        _text->setContent(shownFailure(outputExcerpt(text), reason),
                          AppThemeX::text(this).bodySmall.withColor(t.muted));
    }

private:
    IconView *_icon;
    ClampedText *_text;
};

// The pop-up menu button of the attached device ids.
class DevicePicker : public InkWidget {
public:
    // The pill face ignores the mouse so taps reach the ink widget, whose tap opens the menu.
    DevicePicker(DeviceProvider &device, QWidget *parent) : InkWidget(parent), _device(device) {
        setObjectName(QStringLiteral("devicePicker"));
        auto *layout = new QHBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        _face = new StatusPill(QString(), QColor(), Icon::expandMore, false, this);
        _face->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(_face);
        _menu = new QMenu(this);
        _menu->setObjectName(QStringLiteral("devicePickerMenu"));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        setOnTap([this] { _open(); });
    }
    void refresh() {
        const QString text = ::tr("connect.select_device");
        _face->setLabel(text);
        _face->setColor(AppThemeX::colors(this).primary);
        setToolTip(text);
        setAccessibleName(text);
    }
    QMenu *menu() const { return _menu; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintInk(p, QRectF(rect()), height() / 2.0);
    }

private:
    // The ids in the session's order; the current one is not marked.
    void _open() {
        // The menu is rebuilt on each opening so it lists the ids as they stand then; each action
        // captures the session pointer and its own id by value.
        _menu->clear();
        const QFont mono = machineText(AppThemeX::text(this).bodyMedium).font();
        DeviceProvider *device = &_device;
        for (const QString &udid : _device.udids) {
            QAction *action = _menu->addAction(udid);
            action->setFont(mono);
            connect(action, &QAction::triggered, this, [device, udid] { device->selectDevice(udid); });
        }
        popUpUnder(_menu, this);
    }

    DeviceProvider &_device;
    StatusPill *_face;
    QMenu *_menu;
};

class StatusLine : public QWidget {
public:
    StatusLine(DeviceProvider &device, QWidget *parent) : QWidget(parent) {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        _pill = new StatusPill(QString(), kSky, std::nullopt, true, this);
        _pill->setObjectName(QStringLiteral("connectPill"));
        row->addWidget(_pill, 0, Qt::AlignVCenter);
        _picker = new DevicePicker(device, this);
        row->addWidget(_picker, 0, Qt::AlignVCenter);
        row->addStretch(1);
    }
    void refresh(const DeviceProvider &device, const StageLook &look) {
        _pill->setLabel(::tr(QString::fromLatin1(look.pill)));
        _pill->setColor(look.color);
        _pill->setPulsing(look.pulsing);
        _pill->setIcon(look.pulsing ? std::nullopt : look.icon);
        // The picker shows only with two or more attached ids, since with one there is nothing to
        // choose.
        _picker->setVisible(device.udids.size() >= 2);
        _picker->refresh();
    }

private:
    StatusPill *_pill;
    DevicePicker *_picker;
};

class Actions : public QWidget {
public:
    // The flow layout wraps the buttons and the note onto new lines when the card is narrow; the
    // disconnect button calls the session directly.
    Actions(DeviceProvider &device, std::function<void()> onOpenLibrary, QWidget *parent)
        : QWidget(parent), _device(device), _onOpenLibrary(std::move(onOpenLibrary)) {
        setObjectName(QStringLiteral("actions"));
        auto *flow = new FlowLayout(this, 12, 12);
        flow->setContentsMargins(0, 0, 0, 0);
        _primary = new GradientButton(QString(), std::nullopt, {}, false, false, false, this);
        _primary->setObjectName(QStringLiteral("primaryAction"));
        flow->addWidget(_primary);
        _disconnect = outlinedButton(Icon::usbOff, this);
        _disconnect->setObjectName(QStringLiteral("disconnectAction"));
        DeviceProvider *session = &_device;
        connect(_disconnect, &QPushButton::clicked, this, [session] { session->disconnect(); });
        flow->addWidget(_disconnect);
        _afcNone = new WrappedLabel(this);
        _afcNone->setObjectName(QStringLiteral("afcNoneText"));
        // The row places its items at the top of a line: as tall as the button, the text stands centred.
        _afcNone->setAlignment(Qt::AlignVCenter | Qt::AlignLeading);
        // The note is at least as tall as the primary button, so its centred text lines up with
        // the button's label.
        _afcNone->setMinimumHeight(_primary->sizeHint().height());
        flow->addWidget(_afcNone);
    }

    // The defaults (refresh label and icon, the action refreshing devices) hold for every stage
    // the switch leaves alone; each other case overrides only what differs. Paired without a file
    // backend leaves the button with no action and shows the note and a tooltip instead of opening
    // the library.
    void refresh() {
        DeviceProvider *d = &_device;
        const ConnectionStage stage = d->stage;
        QString label = ::tr("common.refresh");
        std::optional<Icon> icon = Icon::refresh;
        WidgetAction action = [d] { d->refreshDevices(); };
        bool loading = false;
        bool afcMissing = false;
        switch (stage) {
        case ConnectionStage::toolsMissing: action = [d] { d->refreshTools(); }; break;
        case ConnectionStage::trustRequired:
        case ConnectionStage::locked:
            label = ::tr("common.continue");
            icon = AppThemeX::isRtl(this) ? Icon::arrowBack : Icon::arrowForward; // forward points to the end
            action = [d] { d->pair(); };
            break;
        case ConnectionStage::pairing:
            label = ::tr("connect.pairing");
            loading = true;
            action = {};
            break;
        case ConnectionStage::paired:
            label = ::tr("connect.open_library");
            icon = Icon::photoLibrary;
            afcMissing = !d->hasFileBackend();
            action = afcMissing ? WidgetAction() : WidgetAction([d] { d->openLibrary(); });
            break;
        case ConnectionStage::loadingLibrary:
            label = ::tr("connect.loading_library");
            loading = true;
            action = {};
            break;
        case ConnectionStage::ready: {
            label = ::tr("connect.open_library");
            icon = Icon::photoLibrary;
            // The callback is copied into the action so the button's handler does not keep a
            // pointer to this widget.
            const std::function<void()> open = _onOpenLibrary;
            action = [open] {
                if (open)
                    open();
            };
            break;
        }
        case ConnectionStage::checkingTools:
        case ConnectionStage::searching:
        case ConnectionStage::noDevice:
        case ConnectionStage::deviceFound:
        case ConnectionStage::error: break;
        }
        _primary->setLabel(label);
        _primary->setIcon(icon);
        _primary->setLoading(loading);
        _primary->setOnPressed(std::move(action));
        _primary->setToolTip(afcMissing ? ::tr("connect.afc_none") : QString());
        // Disconnect is offered only in the ready stage.
        _disconnect->setVisible(stage == ConnectionStage::ready);
        setOutlinedButton(_disconnect, Icon::usbOff, ::tr("connect.disconnect"));
        _afcNone->setVisible(afcMissing);
        setStyledText(_afcNone, AppThemeX::text(this).bodySmall.withColor(AppThemeX::tokens(this).warning),
                      ::tr("connect.afc_none"));
    }

private:
    DeviceProvider &_device;
    std::function<void()> _onOpenLibrary;
    GradientButton *_primary;
    QPushButton *_disconnect;
    QLabel *_afcNone;
};

class Hero : public AppCard {
public:
    // The card's child is a ResponsiveBox: above 720 pixels text and phone stand in a row, below
    // it a bottom-to-top column puts the phone, added last, above the text.
    Hero(DeviceProvider &device, std::function<void()> onOpenLibrary, QWidget *parent)
        : AppCard(new ResponsiveBox(kHeroWideAbove, QBoxLayout::LeftToRight, QBoxLayout::BottomToTop, 28),
                  QMargins(28, 28, 28, 28), 24, std::nullopt, {}, std::nullopt, parent) {
        setObjectName(QStringLiteral("hero"));
        // child() returns the ResponsiveBox handed to the base class, which makes the cast hold.
        _box = static_cast<ResponsiveBox *>(child());
        auto *text = new QWidget(_box);
        auto *column = new QVBoxLayout(text);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(0);
        _status = new StatusLine(device, text);
        column->addWidget(_status);
        column->addSpacing(16);
        _title = new ClampedText(2, text, ClampedText::Side::layoutStart);
        _title->setObjectName(QStringLiteral("connectTitle"));
        column->addWidget(_title);
        column->addSpacing(8);
        _subtitle = new WrappedLabel(text);
        _subtitle->setObjectName(QStringLiteral("connectSubtitle"));
        column->addWidget(_subtitle);

        auto *facts = new QWidget;
        facts->setObjectName(QStringLiteral("facts"));
        auto *flow = new FlowLayout(facts, 10, 10);
        flow->setContentsMargins(0, 0, 0, 0);
        _model = new Stat(Icon::phoneIphone, QStringLiteral("model"), facts);
        _ios = new Stat(Icon::systemUpdate, QStringLiteral("ios"), facts);
        _battery = new Stat(Icon::batteryChargingFull, QStringLiteral("battery"), facts);
        _storage = new Stat(Icon::storage, QStringLiteral("storage"), facts);
        for (Stat *s : {_model, _ios, _battery, _storage})
            flow->addWidget(s);
        _factsBox = withTopGap(facts, 20);
        column->addWidget(_factsBox);

        // The scan, error and warning parts start without a parent; withTopGap's box takes each of
        // them.
        _scan = new ScanProgress(nullptr);
        _scanBox = withTopGap(_scan, 20);
        column->addWidget(_scanBox);
        _error = new ErrorBox(nullptr);
        _errorBox = withTopGap(_error, 16);
        column->addWidget(_errorBox);
        _warning = new WarningBox(nullptr);
        _warningBox = withTopGap(_warning, 16);
        column->addWidget(_warningBox);
        _actions = new Actions(device, std::move(onOpenLibrary), nullptr);
        column->addWidget(withTopGap(_actions, 24));

        _phone = new PhoneVisual(_box);
        // The text column takes the spare width; the phone keeps its fixed size.
        _box->box()->addWidget(text, 1, Qt::AlignVCenter);
        _box->box()->addWidget(_phone, 0, Qt::AlignCenter);
    }

    void refresh(const DeviceProvider &device) {
        const AppTokens &t = AppThemeX::tokens(this);
        const TextTheme &text = AppThemeX::text(this);
        const ColorScheme &colors = AppThemeX::colors(this);
        const bool fa = underPersian();
        const ConnectionStage stage = device.stage;
        const StageLook look = lookOf(stage, t);
        _status->refresh(device, look);

        QString title;
        // The title is the stage's key when it has one; otherwise the device's name, "iPhone" for
        // an empty name, and the paired text while no device info has come.
        if (look.title)
            title = ::tr(QString::fromLatin1(look.title));
        else if (device.info)
            title = device.info->deviceName.isEmpty() ? QStringLiteral("iPhone") : device.info->deviceName;
        else
            title = ::tr("connect.paired");
        // A Latin device name under Persian still starts at the column's start.
        _title->setContent(title, text.headlineSmall.withWeight(800).withColor(colors.onSurface));
        // The subtitle is pinned to the layout's start side with an absolute alignment, so a Latin
        // hint under Persian stands on the right like the rest of the column.
        _subtitle->setAlignment(Qt::AlignAbsolute |
                                (AppThemeX::isRtl(this) ? Qt::AlignRight : Qt::AlignLeft));
        setStyledText(_subtitle, text.bodyLarge.withHeight(1.5).withColor(t.muted),
                      ::tr(QString::fromLatin1(look.subtitle)));

        // Facts appear only when connected with device info; battery and storage hide when
        // unknown, and storage needs both the free and the total space.
        const bool facts = isConnected(stage) && device.info;
        _factsBox->setVisible(facts);
        if (facts) {
            const DeviceInfo &info = *device.info;
            _model->set(::tr("connect.model"), info.modelName());
            _ios->set(QStringLiteral("iOS"), Fmt::digits(info.productVersion, fa));
            _battery->setVisible(info.batteryPercent.has_value());
            if (info.batteryPercent)
                _battery->set(::tr("connect.battery"), Fmt::percent(*info.batteryPercent, fa));
            const bool storage = info.totalDiskCapacity && info.freeDiskSpace;
            _storage->setVisible(storage);
            if (storage)
                _storage->set(::tr("connect.storage"),
                              ::tr("connect.free", {{"free", Fmt::bytes(*info.freeDiskSpace, fa)},
                                                    {"total", Fmt::bytes(*info.totalDiskCapacity, fa)}}));
        }

        _scanBox->setVisible(stage == ConnectionStage::loadingLibrary);
        if (stage == ConnectionStage::loadingLibrary)
            _scan->refresh(device);

        // The error stage shows its own text and never the poll warning.
        const bool error = stage == ConnectionStage::error && device.errorText.has_value();
        _errorBox->setVisible(error);
        if (error)
            _error->setText(*device.errorText, device.errorReason);
        // The poll warning shows in any stage but error, so a failed poll does not hide the
        // stage's own look.
        const bool warning = stage != ConnectionStage::error && device.pollError.has_value();
        _warningBox->setVisible(warning);
        if (warning)
            _warning->setText(*device.pollError, device.pollReason);

        _actions->refresh();
        // The phone takes the stage last; its call also pauses or resumes the rings.
        _phone->setStage(stage);
        update();
    }

    PhoneVisual *phone() const { return _phone; }
    bool isWide() const { return _box->isWide(); }

private:
    ResponsiveBox *_box;
    StatusLine *_status;
    ClampedText *_title;
    QLabel *_subtitle;
    QWidget *_factsBox;
    Stat *_model, *_ios, *_battery, *_storage;
    QWidget *_scanBox;
    ScanProgress *_scan;
    QWidget *_errorBox;
    ErrorBox *_error;
    QWidget *_warningBox;
    WarningBox *_warning;
    Actions *_actions;
    PhoneVisual *_phone;
};

} // namespace

// The screen's widgets, owned through their Qt parents; the struct only keeps pointers to reach
// them on refresh.
struct ConnectScreen::Widgets {
    Backdrop *backdrop = nullptr;
    QScrollArea *scroll = nullptr;
    Hero *hero = nullptr;
    MissingLibsCard *missingLibs = nullptr;
    AppleDriverCard *driver = nullptr;
    ResponsiveBox *lower = nullptr;
    StepsCard *steps = nullptr;
    ToolsCard *tools = nullptr;
};

// The scroll area resizes its content to the viewport with no horizontal scroll bar, so a narrower
// window makes the responsive boxes switch to columns rather than scroll sideways.
ConnectScreen::ConnectScreen(const AppContext &context, std::function<void()> onOpenLibrary, QWidget *parent)
    : QWidget(parent), _context(context), _onOpenLibrary(std::move(onOpenLibrary)),
      _widgets(std::make_unique<Widgets>()) {
    setObjectName(QStringLiteral("connectScreen"));
    DeviceProvider &device = *_context.device;
    Widgets &w = *_widgets;
    w.backdrop = new Backdrop(this);
    w.scroll = new QScrollArea(this);
    w.scroll->setObjectName(QStringLiteral("connectScroll"));
    w.scroll->setFrameShape(QFrame::NoFrame);
    w.scroll->setWidgetResizable(true);
    w.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("connectContent"));
    // Scroll area, its viewport and the content are transparent so the backdrop shows through.
    w.scroll->setStyleSheet(QStringLiteral("#connectScroll, #connectScroll > QWidget, #connectContent"
                                           " { background: transparent; }"));
    auto *outer = new QHBoxLayout(content);
    outer->setContentsMargins(28, 28, 28, 28);
    outer->setSpacing(0);
    auto *column = new QWidget(content);
    column->setObjectName(QStringLiteral("connectColumn"));
    column->setMaximumWidth(kColumnMaxWidth);
    auto *cards = new QVBoxLayout(column);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(20);
    // The column's stretch of 1000 against 1 on each side gives it nearly all the width up to its
    // 980 cap; beyond that the sides share the rest. At an inner width of 1400 the column is 980
    // and each side takes 210.
    outer->addStretch(1);
    outer->addWidget(column, 1000);
    outer->addStretch(1);

    w.hero = new Hero(device, _onOpenLibrary, column);
    cards->addWidget(w.hero);
    w.missingLibs = new MissingLibsCard(column);
    cards->addWidget(w.missingLibs);
    w.driver = new AppleDriverCard(device, _context.platform, column);
    cards->addWidget(w.driver);
    w.lower = new ResponsiveBox(kCardsSideBySideAbove, QBoxLayout::LeftToRight, QBoxLayout::TopToBottom, 20,
                                column);
    w.lower->setObjectName(QStringLiteral("lowerCards"));
    w.steps = new StepsCard(w.lower);
    w.tools = new ToolsCard(device, _context.platform, w.lower);
    w.lower->box()->addWidget(w.steps, 1, Qt::AlignTop);
    w.lower->box()->addWidget(w.tools, 1, Qt::AlignTop);
    cards->addWidget(w.lower);
    cards->addStretch(1);
    w.scroll->setWidget(content);

    // Each of the three notifiers only schedules a refresh, so several changes in one turn lead to
    // one refresh.
    connect(&device, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    // The first refresh runs at once, so the screen is filled before it is first shown.
    refresh();
}

ConnectScreen::~ConnectScreen() = default;

// The flag keeps at most one refresh queued; the timer's context object drops the call if the
// screen is destroyed first.
void ConnectScreen::_scheduleRefresh() {
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void ConnectScreen::refresh() {
    // The flag is cleared first, so a change raised during this refresh queues another.
    _refreshQueued = false;
    const DeviceProvider &device = *_context.device;
    Widgets &w = *_widgets;
    w.hero->refresh(device);
    w.missingLibs->setVisible(!device.missingLibs.isEmpty());
    if (!device.missingLibs.isEmpty())
        w.missingLibs->setLibs(device.missingLibs);
    // The driver card shows only when the driver is missing or stopped.
    const bool driver = device.appleDriver == AppleDriver::missing || device.appleDriver == AppleDriver::stopped;
    w.driver->setVisible(driver);
    if (driver)
        w.driver->refresh();
    w.steps->refresh();
    w.tools->refresh();
    // Settling bottom-up first gives the content its final size hint before the scroll area is
    // told to place it.
    settleLayouts(w.scroll->widget());
    // The scroll area gives the column its new height (which places everything in it) now, not on a later
    // turn.
    QEvent layoutRequest(QEvent::LayoutRequest);
    QCoreApplication::sendEvent(w.scroll, &layoutRequest);
    w.backdrop->update();
}

// These report the current state of the phone animation and of the two responsive boxes.
bool ConnectScreen::isPhoneAnimating() const {
    return _widgets->hero->phone()->isAnimating();
}
bool ConnectScreen::isHeroWide() const {
    return _widgets->hero->isWide();
}
bool ConnectScreen::areCardsSideBySide() const {
    return _widgets->lower->isWide();
}

void ConnectScreen::resizeEvent(QResizeEvent *event) {
    // Backdrop and scroll area are not in a layout, so both are sized by hand to fill the screen
    // on every resize.
    QWidget::resizeEvent(event);
    _widgets->backdrop->setGeometry(rect());
    _widgets->scroll->setGeometry(rect());
}
