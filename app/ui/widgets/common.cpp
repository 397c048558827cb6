/*
 * Supplies the shared widgets and painting helpers that the screens build on: tappable ink
 * surfaces, cards, status pills, headers, empty states, frosted glass panels, icon buttons,
 * segmented choices and a gradient button. InkWidget holds the hover, press and keyboard-focus
 * state behind every tappable surface and runs its tap action on a left-button release inside it
 * or on Return, Enter or Space. GlassPanel captures what lies behind it, shrinks it, blurs it with
 * blurImage and caches the result for painting under a translucent fill. Toasts go through one
 * lazily created controller per host widget, which shows at most one toast and keeps only the
 * latest waiting message. Most widgets restyle or repaint through onThemeChange, so a theme switch
 * needs no call from the screens.
 */
#include "ui/widgets/common.h"

#include "core/theme/app_theme.h"

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPropertyAnimation>
#include <QScrollArea>
#include <QTimer>
#include <QToolTip>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <array>
#include <cmath>
#include <vector>

namespace {

const QColor kBrandStart(0x5B5BF6);
const QColor kBrandEnd(0x0EA5E9);

// Return, Enter and Space all count as a tap for the keyboard, both for ink widgets and for
// GradientButton.
bool isActivationKey(const QKeyEvent *e) {
    return e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter || e->key() == Qt::Key_Space;
}

// Shrinks a rectangle by d on every side; with d = 0.5 a 1-pixel pen lands on pixel centres and
// draws crisp instead of spreading over two pixel rows.
QRectF inset(const QRectF &r, double d) { return r.adjusted(d, d, -d, -d); }

// Box blur radii whose three passes approximate a Gaussian of sigma.
std::array<int, 3> boxesForGauss(double sigma) {
    // With three passes the ideal box width is sqrt(12σ²/3 + 1). For σ = 2 that is sqrt(17) ≈
    // 4.12, floored to 4 and then lowered to the odd width 3, so the larger width wu is 5.
    const double wIdeal = std::sqrt(12 * sigma * sigma / 3 + 1);
    int wl = int(std::floor(wIdeal));
    if (wl % 2 == 0)
        wl--;
    const int wu = wl + 2;
    // m is how many of the three passes use the smaller width. For σ = 2: (48 − 27 − 36 − 9) /
    // (−16) = 1.5, rounded to 2, so the radii are (3 − 1)/2 = 1, 1 and (5 − 1)/2 = 2.
    const double mIdeal = (12 * sigma * sigma - 3 * wl * wl - 4 * 3 * wl - 3 * 3) / (-4 * wl - 4);
    const int m = int(std::round(mIdeal));
    std::array<int, 3> r{};
    for (int i = 0; i < 3; ++i)
        r[i] = ((i < m ? wl : wu) - 1) / 2;
    return r;
}

// One pass of a box blur of radius r along rows (horizontal) or columns, with clamped edges.
void boxPass(QImage &img, int r, bool horizontal) {
    // A radius of zero or less leaves the image as it is, so a tiny sigma costs nothing.
    if (r <= 0)
        return;
    const int w = img.width(), h = img.height();
    const int lines = horizontal ? h : w, len = horizontal ? w : h;
    // Each row or column is copied out first because the loop below writes its results in place
    // and still needs the original neighbours.
    std::vector<quint32> line(static_cast<size_t>(len));
    // Stride in 32-bit pixels, not bytes, since the image is addressed as quint32 words.
    const int bpl = img.bytesPerLine() / 4;
    auto *bits = reinterpret_cast<quint32 *>(img.bits());
    for (int l = 0; l < lines; ++l) {
        // Picks the pixel i along the current line: along a row for horizontal passes, down a
        // column otherwise.
        auto at = [&](int i) -> quint32 & { return horizontal ? bits[l * bpl + i] : bits[i * bpl + l]; };
        for (int i = 0; i < len; ++i)
            line[size_t(i)] = at(i);
        int sum[4] = {0, 0, 0, 0};
        // Keeps one running sum per byte of the premultiplied pixel, so that alpha and the three
        // colour channels are averaged separately.
        auto add = [&](quint32 px, int sign) {
            sum[0] += sign * int(px >> 24);
            sum[1] += sign * int((px >> 16) & 0xff);
            sum[2] += sign * int((px >> 8) & 0xff);
            sum[3] += sign * int(px & 0xff);
        };
        // Indices outside the line are clamped, so the edge pixel counts as repeated. With r = 1
        // the first window sums px(-1) = px(0), px(0) and px(1).
        auto px = [&](int i) { return line[size_t(qBound(0, i, len - 1))]; };
        for (int i = -r; i <= r; ++i)
            add(px(i), 1);
        const int n = 2 * r + 1;
        for (int i = 0; i < len; ++i) {
            // The average of the 2r + 1 samples is truncated by integer division and packed back
            // into the same byte positions it came from.
            at(i) = (quint32(sum[0] / n) << 24) | (quint32(sum[1] / n) << 16) | (quint32(sum[2] / n) << 8) |
                    quint32(sum[3] / n);
            // Sliding window: the pixel entering on the right is added and the one leaving on the
            // left is taken off, so each output costs the same whatever the radius.
            add(px(i + r + 1), 1);
            add(px(i - r), -1);
        }
    }
}

// ---- private parts ----

// The breathing dot of a pulsing StatusPill: its value v runs 0 → 1 → 0 over 2 × 1200 ms, forever; the pill
// draws the glow around it.
class PulseDot : public QWidget {
public:
    // Fixed at 8 × 8 and transparent to the mouse, so clicks reach the pill under it.
    explicit PulseDot(QWidget *parent) : QWidget(parent), _anim(new QVariantAnimation(this)) {
        setObjectName(QStringLiteral("pulseDot"));
        setFixedSize(8, 8);
        setAttribute(Qt::WA_TransparentForMouseEvents);
        _anim->setStartValue(0.0);
        // The key value at 0.5 makes one loop rise to 1 and fall back to 0; a loop count of -1
        // repeats it for as long as the dot lives.
        _anim->setKeyValueAt(0.5, 1.0);
        _anim->setEndValue(0.0);
        _anim->setDuration(2400);
        _anim->setLoopCount(-1);
        // The value is exposed as the "pulse" property, and the parent pill is repainted on every
        // step because the pill paints the glow around the dot.
        QObject::connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            setProperty("pulse", v);
            update();
            if (parentWidget())
                parentWidget()->update();
        });
        _anim->start();
    }
    // Read by StatusPill::paintEvent to size and fade the glow: at 0 no glow is drawn, at 1 it is
    // widest and strongest.
    double value() const { return _anim->currentValue().toDouble(); }
    // Set by StatusPill on creation and by setColor, so the dot keeps the pill's colour.
    QColor color;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(color);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QVariantAnimation *_anim;
};

// The round 84-pixel badge above an EmptyState's title: a faint brand gradient with the icon in
// the theme's primary colour.
class GradientDisc : public QWidget {
public:
    GradientDisc(Icon icon, QWidget *parent) : QWidget(parent), _icon(icon) { setFixedSize(84, 84); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A horizontal gradient over the widget's width, drawn at low opacity so the icon stays
        // readable over it.
        QLinearGradient g(0, 0, width(), 0);
        g.setColorAt(0, withOpacity(kBrandStart, 0.18));
        g.setColorAt(1, withOpacity(kBrandEnd, 0.12));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(QRectF(rect()));
        MaterialIcons::paint(p, QRectF(rect()), _icon, AppThemeX::colors(this).primary, 36);
    }

private:
    Icon _icon;
};

// One choice of a Segmented: icon and label over the row's pill.
class SegmentItem : public InkWidget {
public:
    // Starts fully in or out of the selected look; only later changes through setSelected are
    // animated.
    SegmentItem(const Segment &segment, bool selected, QWidget *parent)
        : InkWidget(parent), _segment(segment), _selected(selected), _anim(new QVariantAnimation(this)) {
        _selectedness = selected ? 1 : 0;
        _anim->setDuration(160);
        // Repaints the parent row, not this item, because SegmentRow paints the selected pill
        // under the items.
        QObject::connect(_anim, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            _selectedness = v.toDouble();
            if (parentWidget())
                parentWidget()->update();
        });
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Does nothing when the state does not change. Otherwise the animation starts from the current
    // selectedness, so a change made in the middle of a fade continues smoothly instead of
    // jumping.
    void setSelected(bool s) {
        if (s == _selected)
            return;
        _selected = s;
        _anim->stop();
        _anim->setStartValue(_selectedness);
        _anim->setEndValue(s ? 1.0 : 0.0);
        _anim->start();
        update();
    }
    bool selected() const { return _selected; }
    double selectedness() const { return _selectedness; }
    // Width is 12 pixels of padding on each side plus the label, plus 15 for the icon and 6 for
    // the gap. A 40-pixel label with an icon gives 24 + 40 + 21 = 85 by 30.
    QSize sizeHint() const override {
        const QFontMetricsF fm(labelStyle().font());
        double w = 24 + fm.horizontalAdvance(_segment.label);
        if (_segment.icon)
            w += 15 + 6;
        return {int(std::ceil(w)), 30};
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        const ColorScheme &c = AppThemeX::colors(this);
        // Hover and press ink go under the icon and label, with the same 9-pixel radius as the
        // pill that SegmentRow paints.
        paintInk(p, QRectF(rect()), 9);
        const QColor iconColor = _selected ? c.primary : t.muted;
        const QColor labelColor = _selected ? c.onSurface : t.muted;
        const QFont font = labelStyle().font();
        const double labelW = QFontMetricsF(font).horizontalAdvance(_segment.label);
        const double contentW = labelW + (_segment.icon ? 15 + 6 : 0);
        // The icon and label are centred together. In right-to-left layouts each one's x is
        // mirrored while the running x still advances in reading order.
        double x = (width() - contentW) / 2;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        if (_segment.icon) {
            const double ix = rtl ? width() - x - 15 : x;
            MaterialIcons::paint(p, QRectF(ix, (height() - 15) / 2.0, 15, 15), *_segment.icon, iconColor, 15);
            x += 15 + 6;
        }
        const double lx = rtl ? width() - x - labelW : x;
        p.setFont(font);
        p.setPen(labelColor);
        // One pixel of extra width keeps rounding in the measured advance from clipping the last
        // glyph.
        p.drawText(QRectF(lx, 0, labelW + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, _segment.label);
    }

private:
    // The same style is used for measuring in sizeHint and for painting, so the item's size and
    // its text agree.
    TextStyle labelStyle() const { return AppThemeX::text(this).labelMedium.withWeight(600); }
    Segment _segment;
    bool _selected;
    double _selectedness;
    QVariantAnimation *_anim;
};

// The row of a Segmented: paints each item's pill (fill and shadow) under it.
class SegmentRow : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool dark = AppThemeX::isDark(this);
        // Goes through the row's children and skips everything that is not a SegmentItem, as well
        // as items with no selectedness.
        for (QObject *o : children()) {
            auto *item = dynamic_cast<SegmentItem *>(o);
            if (!item || item->selectedness() <= 0)
                continue;
            const double s = item->selectedness();
            const QRectF box(item->geometry());
            // Shadow and fill are both scaled by selectedness. During a switch the old pill fades
            // out while the new one fades in.
            paintBoxShadow(p, box, 9, withOpacity(Qt::black, (dark ? 0.40 : 0.08) * s), {0, 2}, 8);
            QPainterPath path;
            path.addRoundedRect(box, 9, 9);
            p.fillPath(path, withOpacity(AppThemeX::tokens(this).surface, s));
        }
    }
};

// The floating message of showToast.
class Toast : public QWidget {
public:
    // Parented to the host, so it floats over the host's other children; ToastController positions
    // it and fades it.
    Toast(const QString &message, bool error, QWidget *host) : QWidget(host), _error(error) {
        setObjectName(QStringLiteral("toast"));
        // Message and error flag are also stored as dynamic properties on the widget, where they
        // can be read through QObject::property.
        setProperty("message", message);
        setProperty("error", error);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 14, 16, 14);
        row->setSpacing(10);
        _icon = new QLabel(this);
        _icon->setFixedSize(18, 18);
        _text = new QLabel(this);
        _text->setWordWrap(true);
        row->addWidget(_icon, 0, Qt::AlignVCenter);
        row->addWidget(_text, 1);
        _message = message;
        restyle();
        onThemeChange(this, [this] { restyle(); });
    }
    // Called on construction and on every theme change: the icon pixmap is rebuilt at the current
    // device pixel ratio in the danger or success colour.
    void restyle() {
        const AppTokens &t = AppThemeX::tokens(this);
        _icon->setPixmap(MaterialIcons::pixmap(_error ? Icon::errorOutline : Icon::checkCircleOutline,
                                               _error ? t.danger : t.success, 18, devicePixelRatioF()));
        AppThemeX::text(this).bodyMedium.applyTo(_text, _message);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        p.setPen(QPen(t.border, 1));
        p.setBrush(t.raised);
        p.drawRoundedRect(inset(QRectF(rect()), 0.5), 12, 12);
    }

private:
    bool _error;
    QString _message;
    QLabel *_icon;
    QLabel *_text;
};

// Display and fade times of toasts, changed by setToastTimings. Display time is read when a toast
// appears and fade time when each fade starts.
int gToastDisplayMs = 3000;
int gToastFadeMs = 200;

// One per host: the toast shown, and the one waiting for it to leave.
class ToastController : public QObject {
public:
    // Parented to the host, so it is deleted with it. The event filter lets it re-place the toast
    // whenever the host is resized.
    explicit ToastController(QWidget *host) : QObject(host), _host(host) {
        setObjectName(QStringLiteral("toastController"));
        host->installEventFilter(this);
    }

    // Only the newest message waits: a second call before the first has appeared replaces it. If a
    // toast is shown and not yet leaving, it starts to fade out, and the pending message appears
    // once that fade ends.
    void show(const QString &message, bool error) {
        _pending = std::make_pair(message, error);
        if (_current) {
            if (!_leaving)
                _dismiss();
        } else {
            _showPending();
        }
    }
    QWidget *current() const { return _current; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == _host && event->type() == QEvent::Resize && _current)
            _place(_current);
        // Returning false lets the host still handle its own resize.
        return false;
    }

private:
    void _place(QWidget *toast) {
        // The toast spans the host's width less 24 pixels on each side, and its bottom sits 96
        // pixels above the host's bottom. It is raised above siblings added after it.
        const int w = qMax(0, _host->width() - 48);
        const int h = toast->hasHeightForWidth() ? toast->heightForWidth(w) : toast->sizeHint().height();
        toast->setGeometry(24, _host->height() - 96 - h, w, h);
        toast->raise();
    }

    void _showPending() {
        if (!_pending)
            return;
        auto [message, error] = *_pending;
        _pending.reset();
        auto *toast = new Toast(message, error, _host);
        auto *fade = new QGraphicsOpacityEffect(toast);
        // Starts invisible and fades in over gToastFadeMs.
        fade->setOpacity(0);
        toast->setGraphicsEffect(fade);
        _current = toast;
        _leaving = false;
        _place(toast);
        toast->show();
        auto *in = new QPropertyAnimation(fade, "opacity", toast);
        in->setDuration(gToastFadeMs);
        in->setEndValue(1.0);
        in->start(QAbstractAnimation::DeleteWhenStopped);
        // It never persists: after its time it leaves by itself.
        QTimer::singleShot(gToastDisplayMs, toast, [this, toast] {
            if (_current == toast && !_leaving)
                _dismiss();
        });
    }

    // Expects a current toast; show and the display timer only call it when _current is set and
    // not leaving.
    void _dismiss() {
        QWidget *toast = _current;
        _leaving = true;
        auto *fade = static_cast<QGraphicsOpacityEffect *>(toast->graphicsEffect());
        auto *out = new QPropertyAnimation(fade, "opacity", toast);
        out->setDuration(gToastFadeMs);
        out->setEndValue(0.0);
        // Once the fade-out ends the slot is freed, but only if no other toast has taken it, and
        // then any waiting message is shown.
        QObject::connect(out, &QAbstractAnimation::finished, this, [this, toast] {
            if (_current == toast) {
                _current = nullptr;
                _leaving = false;
            }
            toast->deleteLater();
            _showPending();
        });
        out->start(QAbstractAnimation::DeleteWhenStopped);
    }

    QWidget *_host;
    // A QPointer, so it reads null if the toast is deleted by any other path.
    QPointer<QWidget> _current;
    bool _leaving = false;
    std::optional<std::pair<QString, bool>> _pending;
};

// The controller is found by object name among the host's direct children. It is created only when
// create is true, so currentToast never makes one.
ToastController *controllerOf(QWidget *host, bool create) {
    auto *c = host->findChild<ToastController *>(QStringLiteral("toastController"), Qt::FindDirectChildrenOnly);
    if (!c && create)
        c = new ToastController(host);
    return c;
}

} // namespace

// ---- InkWidget ----

InkWidget::InkWidget(QWidget *parent) : QWidget(parent) {
    // Not focusable until a tap action is set; setOnTap turns on Tab focus.
    setFocusPolicy(Qt::NoFocus);
    onThemeChange(this, [this] { update(); });
}

// Switches cursor, focus policy and press state to match the new action. interactivityChanged runs
// only when interactivity actually flips.
void InkWidget::setOnTap(WidgetAction onTap) {
    const bool was = isInteractive();
    _onTap = std::move(onTap);
    if (isInteractive()) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
    } else {
        unsetCursor();
        // A widget that stops being interactive gives up focus and forgets a press in progress, so
        // a later release cannot fire anything.
        if (hasFocus())
            clearFocus();
        setFocusPolicy(Qt::NoFocus);
        _pressed = false;
    }
    if (was != isInteractive())
        interactivityChanged();
    update();
}

void InkWidget::paintInk(QPainter &painter, const QRectF &rect, double radius) const {
    if (!isInteractive())
        return;
    double opacity = 0;
    // Press and keyboard focus show the stronger 0.12 ink, and plain hover shows 0.08. Focus given
    // by a click shows no ink, since _keyboardFocus is false then.
    if (_pressed || (hasFocus() && _keyboardFocus))
        opacity = 0.12;
    else if (_hovered)
        opacity = 0.08;
    if (opacity <= 0)
        return;
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, withOpacity(AppThemeX::colors(this).onSurface, opacity));
}

void InkWidget::enterEvent(QEnterEvent *event) {
    _hovered = true;
    update();
    QWidget::enterEvent(event);
}

// Leaving also cancels a press, so dragging out and releasing outside does not tap.
void InkWidget::leaveEvent(QEvent *event) {
    _hovered = false;
    _pressed = false;
    update();
    QWidget::leaveEvent(event);
}

void InkWidget::mousePressEvent(QMouseEvent *event) {
    // Accepting the left-button press makes the matching release come back to this widget.
    if (isInteractive() && event->button() == Qt::LeftButton) {
        _pressed = true;
        update();
        event->accept();
        return;
    }
    QWidget::mousePressEvent(event);
}

void InkWidget::mouseReleaseEvent(QMouseEvent *event) {
    if (_pressed && event->button() == Qt::LeftButton) {
        _pressed = false;
        update();
        // The tap runs only when the release happens inside the widget, so dragging off a pressed
        // widget cancels it.
        if (rect().contains(event->position().toPoint()) && _onTap) {
            // The action may delete this widget (a screen rebuilding itself): nothing of this is used after it.
            const WidgetAction action = _onTap;
            action();
        }
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void InkWidget::keyPressEvent(QKeyEvent *event) {
    if (isInteractive() && isActivationKey(event)) {
        // A copy of the action is called for the same reason as on release: the action may delete
        // this widget.
        const WidgetAction action = _onTap;
        action();
        return;
    }
    QWidget::keyPressEvent(event);
}

void InkWidget::focusInEvent(QFocusEvent *event) {
    // The focus highlight shows for keyboard navigation only, not for focus given by a click or a window.
    _keyboardFocus = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    update();
    QWidget::focusInEvent(event);
}

void InkWidget::focusOutEvent(QFocusEvent *event) {
    // _keyboardFocus is left as it is; paintInk also checks hasFocus(), so the highlight still
    // goes away.
    update();
    QWidget::focusOutEvent(event);
}

// ---- AppCard ----

AppCard::AppCard(QWidget *child, QMargins padding, double radius, std::optional<QColor> color, WidgetAction onTap,
                 std::optional<QColor> borderColor, QWidget *parent)
    : InkWidget(parent), _child(child), _radius(radius), _color(color), _borderColor(borderColor) {
    // The padding becomes the layout's margins around the optional child.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    if (child)
        layout->addWidget(child);
    // Goes through setOnTap so that cursor and focus policy follow whether an action was given.
    setOnTap(std::move(onTap));
}

void AppCard::setColor(std::optional<QColor> color) {
    _color = color;
    update();
}

void AppCard::setBorderColor(std::optional<QColor> color) {
    _borderColor = color;
    update();
}

void AppCard::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppTokens &t = AppThemeX::tokens(this);
    // Fill and border default to the theme's surface and border tokens when no colour was given,
    // so they follow theme changes.
    const QRectF box = inset(QRectF(rect()), 0.5);
    p.setPen(QPen(_borderColor.value_or(t.border), 1));
    p.setBrush(_color.value_or(t.surface));
    p.drawRoundedRect(box, _radius, _radius);
    // Ink is painted over the card fill but under the child, since children paint after their
    // parent.
    paintInk(p, box, _radius);
}

// ---- StatusPill ----

StatusPill::StatusPill(QString label, QColor color, std::optional<Icon> icon, bool pulsing, QWidget *parent)
    : QWidget(parent), _label(std::move(label)), _color(color), _icon(icon) {
    // The pill keeps the size its sizeHint asks for and does not stretch in layouts.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Creates the dot when pulsing, because isPulsing is false on a new pill.
    setPulsing(pulsing);
    onThemeChange(this, [this] {
        updateGeometry();
        update();
    });
}

void StatusPill::setLabel(const QString &label) {
    _label = label;
    updateGeometry();
    _layoutDot();
    update();
}

// The dot keeps its own copy of the colour, so it is updated here as well.
void StatusPill::setColor(const QColor &color) {
    _color = color;
    if (_dot)
        static_cast<PulseDot *>(_dot)->color = color;
    update();
}

void StatusPill::setIcon(std::optional<Icon> icon) {
    _icon = icon;
    updateGeometry();
    _layoutDot();
    update();
}

// Does nothing if the state is already the requested one. Otherwise it creates or deletes the dot,
// then recomputes size and dot position because the marker width changes.
void StatusPill::setPulsing(bool pulsing) {
    if (pulsing == isPulsing())
        return;
    if (pulsing) {
        auto *dot = new PulseDot(this);
        dot->color = _color;
        _dot = dot;
        _dot->show();
    } else {
        delete _dot;
        _dot = nullptr;
    }
    updateGeometry();
    _layoutDot();
    update();
}

QSize StatusPill::sizeHint() const {
    const TextStyle s = AppThemeX::text(this).labelSmall.withWeight(600);
    // Width is 10 pixels of padding on each side plus the label, plus 8 + 6 for a dot or 13 + 6
    // for an icon. The dot wins when both are set. Height is 5 pixels above and below the line
    // height, which is at least 13: a 16-pixel line gives 26.
    double w = 20 + QFontMetricsF(s.font()).horizontalAdvance(_label);
    if (_dot)
        w += 8 + 6;
    else if (_icon)
        w += 13 + 6;
    return {int(std::ceil(w)), int(std::ceil(qMax(s.lineHeight(), 13.0))) + 10};
}

QRectF StatusPill::_markerRect() const {
    // The marker sits 10 pixels in from the start edge and is centred vertically. In right-to-left
    // layouts it is mirrored: width 80 with a dot gives x = 80 − 10 − 8 = 62.
    const double size = _dot ? 8 : 13;
    const double x = layoutDirection() == Qt::RightToLeft ? width() - 10 - size : 10;
    return {x, (height() - size) / 2.0, size, size};
}

QRectF StatusPill::_labelRect() const {
    // The label takes the padded box less the marker and its gap, taken off the start side, which
    // is the right side in right-to-left layouts.
    const double marker = _dot ? 8 + 6 : (_icon ? 13 + 6 : 0);
    const QRectF r = QRectF(rect()).adjusted(10, 0, -10, 0);
    return layoutDirection() == Qt::RightToLeft ? r.adjusted(0, 0, -marker, 0) : r.adjusted(marker, 0, 0, 0);
}

// The dot is a child widget, so it has to be moved after anything that changes the marker
// rectangle: label, icon, size or direction.
void StatusPill::_layoutDot() {
    if (_dot)
        _dot->move(_markerRect().topLeft().toPoint());
}

void StatusPill::resizeEvent(QResizeEvent *event) {
    _layoutDot();
    QWidget::resizeEvent(event);
}

void StatusPill::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LayoutDirectionChange)
        _layoutDot();
    QWidget::changeEvent(event);
}

void StatusPill::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = inset(QRectF(rect()), 0.5);
    // A radius of half the height gives the pill its round ends.
    const double r = box.height() / 2;
    p.setPen(QPen(withOpacity(_color, 0.35), 1));
    p.setBrush(withOpacity(_color, 0.14));
    p.drawRoundedRect(box, r, r);
    if (_dot) {
        const double v = static_cast<PulseDot *>(_dot)->value();
        if (v > 0)
            paintBoxShadow(p, QRectF(_dot->geometry()), 4, withOpacity(_color, 0.6 * v), {0, 0}, 6 + 6 * v,
                           1 + 2 * v);
    } else if (_icon) {
        MaterialIcons::paint(p, _markerRect(), *_icon, _color, 13);
    }
    p.setFont(AppThemeX::text(this).labelSmall.withWeight(600).font());
    p.setPen(_color);
    p.drawText(_labelRect(), Qt::AlignVCenter | (layoutDirection() == Qt::RightToLeft ? Qt::AlignRight : Qt::AlignLeft),
               _label);
}

// ---- SectionHeader ----

SectionHeader::SectionHeader(QString title, std::optional<QString> subtitle, QWidget *trailing, QWidget *parent)
    : QWidget(parent), _title(std::move(title)), _subtitle(std::move(subtitle)), _titleLabel(new QLabel(this)),
      _subtitleLabel(new QLabel(this)), _trailing(trailing) {
    // The title and subtitle column takes the spare width, and the optional trailing widget sits
    // at the top right.
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    auto *column = new QVBoxLayout;
    column->setSpacing(4);
    column->setContentsMargins(0, 0, 0, 0);
    _titleLabel->setWordWrap(true);
    _subtitleLabel->setWordWrap(true);
    column->addWidget(_titleLabel);
    column->addWidget(_subtitleLabel);
    row->addLayout(column, 1);
    if (trailing)
        row->addWidget(trailing, 0, Qt::AlignTop);
    row->setAlignment(column, Qt::AlignTop);
    _restyle();
    onThemeChange(this, [this] { _restyle(); });
}

void SectionHeader::setTitle(const QString &title) {
    _title = title;
    _restyle();
}

void SectionHeader::setSubtitle(std::optional<QString> subtitle) {
    _subtitle = std::move(subtitle);
    _restyle();
}

void SectionHeader::_restyle() {
    const TextTheme &x = AppThemeX::text(this);
    x.headlineSmall.withWeight(700).applyTo(_titleLabel, _title);
    // A missing subtitle hides the label. An empty string is still a subtitle and keeps the label
    // shown.
    x.bodyMedium.withColor(AppThemeX::tokens(this).muted).applyTo(_subtitleLabel, _subtitle.value_or(QString()));
    _subtitleLabel->setVisible(_subtitle.has_value());
}

// ---- EmptyState ----

EmptyState::EmptyState(Icon icon, QString title, std::optional<QString> subtitle, QWidget *action, QWidget *parent)
    : QWidget(parent), _title(std::move(title)), _subtitle(std::move(subtitle)), _action(action) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *block = new QWidget(this);
    // The block is capped at 420 pixels; the spacers around it keep it centred in wider rooms.
    block->setMaximumWidth(420);
    block->setObjectName(QStringLiteral("emptyStateBlock"));
    auto *column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(new GradientDisc(icon, block), 0, Qt::AlignHCenter);
    column->addSpacing(20);
    _titleLabel = new QLabel(block);
    _titleLabel->setAlignment(Qt::AlignHCenter);
    _titleLabel->setWordWrap(true);
    column->addWidget(_titleLabel);
    _subtitleLabel = new QLabel(block);
    _subtitleLabel->setAlignment(Qt::AlignHCenter);
    _subtitleLabel->setWordWrap(true);
    // This 8-pixel spacer directly above the subtitle is the one _restyle resizes.
    column->addSpacing(8);
    column->addWidget(_subtitleLabel);
    if (action) {
        column->addSpacing(22);
        column->addWidget(action, 0, Qt::AlignHCenter);
    }
    // The block takes the width there is, up to 420, and stays centred.
    block->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *centre = new QHBoxLayout;
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum));
    centre->addWidget(block);
    centre->addSpacerItem(new QSpacerItem(0, 0, QSizePolicy::Minimum));
    // Equal stretches above and below centre the block vertically.
    outer->addStretch(1);
    outer->addLayout(centre);
    outer->addStretch(1);
    _restyle();
    onThemeChange(this, [this] { _restyle(); });
}

void EmptyState::setTitle(const QString &title) {
    _title = title;
    _restyle();
}

void EmptyState::setSubtitle(std::optional<QString> subtitle) {
    _subtitle = std::move(subtitle);
    _restyle();
}

void EmptyState::_restyle() {
    const TextTheme &x = AppThemeX::text(this);
    x.titleMedium.withWeight(600).applyTo(_titleLabel, _title);
    x.bodyMedium.withColor(AppThemeX::tokens(this).muted).withHeight(1.6).applyTo(_subtitleLabel,
                                                                                  _subtitle.value_or(QString()));
    _subtitleLabel->setAlignment(Qt::AlignHCenter);
    // A subtitle given as an empty string stays visible; only a missing one hides the label.
    _subtitleLabel->setVisible(_subtitle.has_value());
    // The gap above the subtitle goes with it.
    auto *column = static_cast<QVBoxLayout *>(_subtitleLabel->parentWidget()->layout());
    const int idx = column->indexOf(_subtitleLabel);
    // The item before the subtitle is the 8-pixel spacer added in the constructor. It drops to 0
    // when the subtitle is missing, so the title is not followed by a gap.
    if (auto *gap = column->itemAt(idx - 1)->spacerItem())
        gap->changeSize(0, _subtitle ? 8 : 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The spacer's new size takes effect only after the layout is invalidated.
    column->invalidate();
}

// ---- GlassPanel ----

GlassPanel::GlassPanel(QWidget *child, QMargins padding, double radius, QWidget *parent)
    : QWidget(parent), _child(child), _radius(radius), _shadow(new QGraphicsDropShadowEffect(this)),
      _backdropTimer(new QTimer(this)) {
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(padding);
    if (child)
        layout->addWidget(child);
    // A soft drop shadow 12 pixels below the panel. _placeShadow may later move this effect to an
    // ancestor.
    _shadow->setOffset(0, 12);
    _shadow->setBlurRadius(30);
    setGraphicsEffect(_shadow);
    // The backdrop is captured from a single-shot timer that paintEvent starts, so it is never
    // captured inside a paint.
    _backdropTimer->setSingleShot(true);
    _backdropTimer->setInterval(backdropIntervalMs);
    connect(_backdropTimer, &QTimer::timeout, this, [this] { _refreshBackdrop(); });
    _restyle();
    onThemeChange(this, [this] { _restyle(); });
}

void GlassPanel::_restyle() {
    // The shadow is darker on dark themes, at 0.45 black against 0.12 on light ones.
    if (_shadow)
        _shadow->setColor(withOpacity(Qt::black, AppThemeX::isDark(this) ? 0.45 : 0.12));
    update();
}

void GlassPanel::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // Placement waits for the panel to be shown, when its parents and sizes are known.
    _placeShadow();
}

void GlassPanel::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    if (isVisible())
        _placeShadow();
}

// A shadow cannot reach past the widget that holds the panel. When that is a bar of the panel's own size, the
// bar casts it (from the panel's shape, all it paints); else the shadow would only show in the bar's corners.
void GlassPanel::_placeShadow() {
    // Acts only while the panel still holds its shadow. Once the effect has moved to an ancestor,
    // which then owns it, later calls return here.
    if (!_shadow || _shadow->parent() != this)
        return;
    QWidget *root = this;
    // Climbs through ancestors of exactly the panel's size that are not windows, are not top-level
    // and carry no effect of their own. The highest such ancestor casts the shadow.
    for (QWidget *up = parentWidget();
         up && !up->isWindow() && up->parentWidget() && !up->graphicsEffect() && up->size() == root->size();
         up = up->parentWidget())
        root = up;
    if (root != this)
        root->setGraphicsEffect(_shadow);
}

void GlassPanel::changeEvent(QEvent *event) {
    if (event->type() == QEvent::ParentChange) {
        // A backdrop captured under the old parent no longer fits, so it is dropped until the next
        // capture.
        _backdrop = QImage();
        update();
    }
    QWidget::changeEvent(event);
}

QImage GlassPanel::_captureBackdrop() const {
    // The widget the panel floats over: bars that only hold the panel (of its size) are passed over.
    const QWidget *above = this;
    QWidget *host = parentWidget();
    // The same climb as in _placeShadow: wrappers of the panel's size are skipped, and above ends
    // as the child of host that holds the panel.
    while (host && !host->isWindow() && host->parentWidget() && host->size() == above->size()) {
        above = host;
        host = host->parentWidget();
    }
    if (!host)
        return {};
    // A margin around the panel, so that the blur near its edges sees what lies beyond them.
    const int margin = int(blurSigma * 2);
    const QRect box(mapTo(host, QPoint(0, 0)), size());
    const QRect area = box.adjusted(-margin, -margin, margin, margin).intersected(host->rect());
    if (area.isEmpty())
        return {};
    QImage image(area.size(), QImage::Format_ARGB32_Premultiplied);
    // Filled with the host's window colour first, so areas the renders leave transparent do not
    // blur into black.
    image.fill(host->palette().color(QPalette::Window));
    {
        QPainter p(&image);
        // Only the host's own background is drawn here; its children are drawn one by one below.
        host->render(&p, QPoint(), QRegion(area), QWidget::DrawWindowBackground);
        // What lies below the panel, in stacking order (what is above it is drawn over it anyway).
        for (QObject *o : host->children()) {
            auto *w = qobject_cast<QWidget *>(o);
            if (!w)
                continue;
            // Children come in stacking order, lowest first, so everything after the panel's own
            // branch is above it and is skipped.
            if (w == above)
                break;
            if (w->isWindow() || !w->isVisible())
                continue;
            const QRect r = w->geometry().intersected(area);
            if (r.isEmpty())
                continue;
            // Each sibling is rendered only where it meets the grabbed area, at that place in the
            // image, together with its children.
            w->render(&p, r.topLeft() - area.topLeft(), QRegion(r.translated(-w->pos())),
                      QWidget::DrawWindowBackground | QWidget::DrawChildren);
        }
    }
    // Blurring a quarter-size copy looks the same and costs a sixteenth.
    QImage small = image.scaled(image.size() / 4, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // Sigma is divided by 4 as well, because one pixel of the small copy covers four of the full
    // one.
    blurImage(small, blurSigma / 4);
    QImage out = small.scaled(image.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    // The offset keeps where the image starts relative to the panel, which is negative by up to
    // the margin, and paintEvent draws it there.
    out.setOffset(area.topLeft() - box.topLeft());
    return out;
}

void GlassPanel::_refreshBackdrop() {
    // Hidden panels skip the capture; the next paint after showing schedules one.
    if (!isVisible())
        return;
    QImage fresh = _captureBackdrop();
    // The repaint this asks for comes back here once more, and then finds nothing new.
    if (fresh == _backdrop && fresh.offset() == _backdrop.offset())
        return;
    _backdrop = std::move(fresh);
    update();
}

void GlassPanel::paintEvent(QPaintEvent *) {
    // Whatever made this paint may have changed what lies behind; look again soon, never from inside a paint.
    if (!_backdropTimer->isActive())
        _backdropTimer->start();
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppTokens &t = AppThemeX::tokens(this);
    const bool dark = AppThemeX::isDark(this);
    const QRectF box = inset(QRectF(rect()), 0.5);
    QPainterPath path;
    path.addRoundedRect(box, _radius, _radius);
    p.save();
    p.setClipPath(path);
    // The blurred backdrop is clipped to the rounded shape. Before the first capture only the fill
    // is drawn.
    if (!_backdrop.isNull())
        p.drawImage(_backdrop.offset(), _backdrop);
    // The surface fill lies over the backdrop at 0.78 on dark themes and 0.86 on light ones, so
    // only a hint of the blur shows through.
    p.fillPath(path, withOpacity(t.surface, dark ? 0.78 : 0.86));
    p.restore();
    p.setPen(QPen(t.border, 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// ---- ToolIconButton ----

ToolIconButton::ToolIconButton(Icon icon, QString tooltip, WidgetAction onTap, bool active,
                               std::optional<QColor> color, QWidget *parent)
    : InkWidget(parent), _icon(icon), _tooltip(std::move(tooltip)), _active(active), _color(color),
      _tooltipTimer(new QTimer(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // WA_Hover ensures the button gets Enter and Leave events, which start and stop the tooltip
    // timer.
    setAttribute(Qt::WA_Hover);
    _tooltipTimer->setSingleShot(true);
    _tooltipTimer->setInterval(tooltipDelayMs);
    connect(_tooltipTimer, &QTimer::timeout, this, [this] {
        // The tooltip is shown only if the pointer is still over the button and there is text; it
        // appears centred under the button.
        if (!_tooltip.isEmpty() && underMouse())
            QToolTip::showText(mapToGlobal(QPoint(width() / 2, height())), _tooltip, this);
    });
    setOnTap(std::move(onTap));
}

void ToolIconButton::setIcon(Icon icon) {
    _icon = icon;
    update();
}

// No repaint is needed because the tooltip is read only when the timer fires.
void ToolIconButton::setTooltip(const QString &tooltip) { _tooltip = tooltip; }

void ToolIconButton::setActive(bool active) {
    _active = active;
    update();
}

void ToolIconButton::setColor(std::optional<QColor> color) {
    _color = color;
    update();
}

// Priority: a button without an action is greyed out whatever its colour; then an explicit colour
// wins over the active primary and the default onSurface.
QColor ToolIconButton::iconColor() const {
    if (!isInteractive())
        return AppThemeX::tokens(this).subtle;
    if (_color)
        return *_color;
    return _active ? AppThemeX::colors(this).primary : AppThemeX::colors(this).onSurface;
}

void ToolIconButton::interactivityChanged() { update(); }

bool ToolIconButton::event(QEvent *event) {
    switch (event->type()) {
    case QEvent::ToolTip:
        // Qt's own tooltip is swallowed so that only the timer's, with its own delay and place,
        // appears.
        return true; // shown by our own timer, at our own delay
    case QEvent::Enter:
        _tooltipTimer->start();
        break;
    case QEvent::Leave:
    case QEvent::MouseButtonPress:
        _tooltipTimer->stop();
        QToolTip::hideText();
        break;
    default:
        break;
    }
    // All events, including those handled above, still go to InkWidget for hover, press and focus
    // handling.
    return InkWidget::event(event);
}

void ToolIconButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box(rect());
    // The active state adds a faint primary fill under the ink, with the same 10-pixel radius.
    if (_active) {
        QPainterPath path;
        path.addRoundedRect(box, 10, 10);
        p.fillPath(path, withOpacity(AppThemeX::colors(this).primary, 0.14));
    }
    paintInk(p, box, 10);
    // The icon fills the button less 8 pixels on each side.
    MaterialIcons::paint(p, QRectF(8, 8, width() - 16, height() - 16), _icon, iconColor(), 20);
}

// ---- Segmented ----

Segmented::Segmented(QList<Segment> segments, int selectedIndex, std::function<void(int)> onChanged, QWidget *parent)
    : QWidget(parent), _segments(std::move(segments)), _selected(selectedIndex), _onChanged(std::move(onChanged)),
      _scroll(new QScrollArea(this)), _row(new SegmentRow) {
    // The 3-pixel margins let the box's border show around the row; sizeHint adds the same 6
    // pixels.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(3, 3, 3, 3);
    _scroll->setFrameShape(QFrame::NoFrame);
    // The row scrolls (wheel, touchpad) when it is wider than the room it gets; a bar would only change the
    // box's height.
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The row is stretched to the viewport when there is room, and scrolls when it is wider.
    _scroll->setWidgetResizable(true);
    auto *rowLayout = new QHBoxLayout(_row);
    rowLayout->setContentsMargins(0, 0, 0, 0);
    rowLayout->setSpacing(0);
    _scroll->setWidget(_row);
    // The box shows through: neither the scroll area nor the row paints a background of its own.
    _scroll->setAutoFillBackground(false);
    _scroll->viewport()->setAutoFillBackground(false);
    _row->setAutoFillBackground(false);
    layout->addWidget(_scroll);
    _scroll->setMinimumSize(1, 1);
    // The control never grows past its hint, so it does not stretch across a wide layout.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    _rebuild();
    onThemeChange(this, [this] {
        updateGeometry();
        update();
    });
}

// Returns null for any index out of range instead of asserting.
QWidget *Segmented::item(int i) const { return i >= 0 && i < _items.size() ? _items.at(i) : nullptr; }

void Segmented::setSegments(QList<Segment> segments) {
    _segments = std::move(segments);
    _rebuild();
}

// Any index, even one out of range, is stored as is; an index matching no item deselects all of
// them.
void Segmented::setSelectedIndex(int index) {
    _selected = index;
    for (int i = 0; i < _items.size(); ++i)
        static_cast<SegmentItem *>(_items[i])->setSelected(i == index);
}

void Segmented::_rebuild() {
    // All items are replaced, so each rebuild drops running selection animations and starts every
    // item in its final look.
    qDeleteAll(_items);
    _items.clear();
    auto *rowLayout = static_cast<QHBoxLayout *>(_row->layout());
    for (int i = 0; i < _segments.size(); ++i) {
        auto *item = new SegmentItem(_segments[i], i == _selected, _row);
        // A tap only reports the index. The selection moves when the owner calls setSelectedIndex,
        // so a refused change leaves the old choice shown.
        item->setOnTap([this, i] {
            if (_onChanged)
                _onChanged(i);
        });
        rowLayout->addWidget(item);
        _items << item;
    }
    // The row is resized to fit its new items before the control reports its new size hint.
    _row->adjustSize();
    updateGeometry();
}

QSize Segmented::sizeHint() const {
    // Width is the sum of the items' widths and height the tallest item, at least 30, plus the
    // 3-pixel margins on each side.
    int w = 0, h = 30;
    for (QWidget *item : _items) {
        w += item->sizeHint().width();
        h = qMax(h, item->sizeHint().height());
    }
    return {w + 6, h + 6};
}

void Segmented::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const AppTokens &t = AppThemeX::tokens(this);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.raised);
    p.drawRoundedRect(inset(QRectF(rect()), 0.5), 12, 12);
}

// ---- GradientButton ----

GradientButton::GradientButton(QString label, std::optional<Icon> icon, WidgetAction onPressed, bool loading,
                               bool expand, bool compact, QWidget *parent)
    : QWidget(parent), _label(std::move(label)), _icon(icon), _onPressed(std::move(onPressed)), _loading(loading),
      _expand(expand), _compact(compact), _anim(new QVariantAnimation(this)), _spin(new QTimer(this)),
      _shadow(new QGraphicsDropShadowEffect(this)) {
    // An expanding button fills the row's width; otherwise it keeps its hint.
    setSizePolicy(expand ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
    _shadow->setOffset(0, 6);
    setGraphicsEffect(_shadow);
    _anim->setDuration(animationMs);
    _anim->setStartValue(0.0);
    _anim->setEndValue(1.0);
    _spin->setInterval(16);
    // Each 16 ms tick advances the phase by 16/1400, so the spinner turns once in about 1.4
    // seconds.
    connect(_spin, &QTimer::timeout, this, [this] {
        _spinPhase = std::fmod(_spinPhase + 16.0 / 1400.0, 1.0);
        update();
    });
    onThemeChange(this, [this] {
        updateGeometry();
        update();
    });
    // _stateChanged sets cursor, focus and the spinner, but it also starts an animation, which the
    // next lines stop.
    _stateChanged();
    // Start in the target look, without animating.
    _anim->stop();
    _opacity = isButtonEnabled() ? 1 : disabledOpacity;
    _shadowOpacity = 0.25;
    _shadowBlur = 14;
    _shadow->setBlurRadius(_shadowBlur);
    // The shadow's alpha is its own opacity times the button's, so a disabled button's shadow
    // fades with it.
    _shadow->setColor(withOpacity(kBrandStart, _shadowOpacity * _opacity));
}

void GradientButton::setLabel(const QString &label) {
    _label = label;
    updateGeometry();
    update();
}

void GradientButton::setIcon(std::optional<Icon> icon) {
    _icon = icon;
    updateGeometry();
    update();
}

void GradientButton::setOnPressed(WidgetAction onPressed) {
    _onPressed = std::move(onPressed);
    _stateChanged();
}

void GradientButton::setLoading(bool loading) {
    _loading = loading;
    updateGeometry();
    _stateChanged();
}

// The single place where enabled or disabled state is applied. Losing enabled drops focus and
// hover so the look settles to the plain disabled one.
void GradientButton::_stateChanged() {
    const bool enabled = isButtonEnabled();
    setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    if (enabled) {
        setFocusPolicy(Qt::TabFocus);
    } else {
        if (hasFocus())
            clearFocus();
        setFocusPolicy(Qt::NoFocus);
        _hovered = false;
    }
    _updateSpin();
    _animateTo();
}

void GradientButton::_updateSpin() {
    // The spinner timer runs only while loading and visible, which is why show and hide events
    // call this again.
    if (_loading && isVisible())
        _spin->start();
    else
        _spin->stop();
}

void GradientButton::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    _updateSpin();
}

void GradientButton::hideEvent(QHideEvent *event) {
    QWidget::hideEvent(event);
    _updateSpin();
}

void GradientButton::_animateTo() {
    const bool enabled = isButtonEnabled();
    // The animation starts from the current, possibly half-animated values, so changes in the
    // middle of a fade do not jump.
    const double fromOpacity = _opacity, fromShadow = _shadowOpacity, fromBlur = _shadowBlur;
    const double toOpacity = enabled ? 1.0 : disabledOpacity;
    // Hover raises the shadow from 0.25 to 0.45 only on an enabled button, and the blur grows from
    // 14 to 22.
    const double toShadow = _hovered && enabled ? 0.45 : 0.25;
    const double toBlur = _hovered ? 22 : 14;
    _anim->stop();
    // The previous interpolating lambda is removed, so only one set of start and end values drives
    // the shadow.
    disconnect(_anim, &QVariantAnimation::valueChanged, this, nullptr);
    connect(_anim, &QVariantAnimation::valueChanged, this, [=, this](const QVariant &v) {
        const double t = v.toDouble();
        _opacity = fromOpacity + (toOpacity - fromOpacity) * t;
        _shadowOpacity = fromShadow + (toShadow - fromShadow) * t;
        _shadowBlur = fromBlur + (toBlur - fromBlur) * t;
        _shadow->setBlurRadius(_shadowBlur);
        _shadow->setColor(withOpacity(kBrandStart, _shadowOpacity * _opacity));
        update();
    });
    _anim->start();
    update();
}

QSizeF GradientButton::_contentSize() const {
    const QFontMetricsF fm(AppThemeX::text(this).labelLarge.withWeight(600).font());
    double w = fm.horizontalAdvance(_label);
    double h = AppThemeX::text(this).labelLarge.lineHeight();
    // The spinner adds 16 pixels and an 8-pixel gap, an icon 18 and 8; a loading button shows the
    // spinner in place of the icon.
    if (_loading) {
        w += 16 + 8;
        h = qMax(h, 16.0);
    } else if (_icon) {
        w += 18 + 8;
        h = qMax(h, 18.0);
    }
    return {w, h};
}

QSize GradientButton::sizeHint() const {
    const QSizeF c = _contentSize();
    // Padding is 20 × 14 normally and 14 × 10 when compact. A 60-pixel label with an icon and a
    // 20-pixel line gives 126 × 48.
    const double px = _compact ? 14 : 20, py = _compact ? 10 : 14;
    return {int(std::ceil(c.width() + 2 * px)), int(std::ceil(c.height() + 2 * py))};
}

void GradientButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The whole button, text included, is painted at the animated opacity, which dims it when
    // disabled.
    p.setOpacity(_opacity);
    const QRectF box(rect());
    QPainterPath path;
    path.addRoundedRect(box, 12, 12);
    p.fillPath(path, brandGradient(box));
    if (_focused) {
        p.setPen(QPen(withOpacity(Qt::white, 0.9), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(inset(box, 1), 11, 11);
    }
    const QSizeF c = _contentSize();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    double x = (width() - c.width()) / 2;
    const double cy = height() / 2.0;
    // Returns where an element of width w is drawn, mirrored in right-to-left layouts, and
    // advances x in reading order.
    auto place = [&](double w) {
        const double at = rtl ? width() - x - w : x;
        x += w;
        return at;
    };
    if (_loading) {
        const double at = place(16);
        paintSpinner(p, QRectF(at, cy - 8, 16, 16), Qt::white, 2, _spinPhase);
        x += 8;
    } else if (_icon) {
        const double at = place(18);
        MaterialIcons::paint(p, QRectF(at, cy - 9, 18, 18), *_icon, Qt::white, 18);
        x += 8;
    }
    const QFont font = AppThemeX::text(this).labelLarge.withWeight(600).font();
    const double lw = QFontMetricsF(font).horizontalAdvance(_label);
    const double at = place(lw);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QRectF(at, 0, lw + 1, height()), Qt::AlignVCenter | Qt::AlignLeft, _label);
}

void GradientButton::enterEvent(QEnterEvent *event) {
    if (isButtonEnabled()) {
        _hovered = true;
        _animateTo();
    }
    QWidget::enterEvent(event);
}

void GradientButton::leaveEvent(QEvent *event) {
    if (_hovered) {
        _hovered = false;
        _animateTo();
    }
    QWidget::leaveEvent(event);
}

void GradientButton::mousePressEvent(QMouseEvent *event) {
    // Accepting the press makes the release come to this button; nothing changes on the press
    // itself.
    event->accept();
}

void GradientButton::mouseReleaseEvent(QMouseEvent *event) {
    // Fires only on a left-button release inside an enabled button; a release after dragging out
    // does nothing.
    if (event->button() == Qt::LeftButton && isButtonEnabled() && rect().contains(event->position().toPoint())) {
        const WidgetAction action = _onPressed; // may delete this button
        action();
    }
}

void GradientButton::keyPressEvent(QKeyEvent *event) {
    // Activation keys are consumed even when the button is disabled, so they do not reach the
    // parent.
    if (isActivationKey(event)) {
        if (isButtonEnabled()) {
            const WidgetAction action = _onPressed;
            action();
        }
        return;
    }
    QWidget::keyPressEvent(event);
}

void GradientButton::focusInEvent(QFocusEvent *event) {
    // As for the ink widgets: the highlight follows keyboard navigation.
    _focused = isButtonEnabled() &&
               (event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason);
    update();
    QWidget::focusInEvent(event);
}

void GradientButton::focusOutEvent(QFocusEvent *event) {
    _focused = false;
    update();
    QWidget::focusOutEvent(event);
}

QLinearGradient brandGradient(const QRectF &r) {
    // Runs diagonally from the box's top-left to its bottom-right, so its look changes with the
    // box's proportions.
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, kBrandStart);
    g.setColorAt(1, kBrandEnd);
    return g;
}

// ---- toast ----

void setToastHost(QWidget *widget) { widget->setProperty("zarnicToastHost", true); }

// Walks up from context to the nearest widget marked by setToastHost, context included. With no
// marked ancestor the message is silently dropped.
void showToast(QWidget *context, const QString &message, bool error) {
    for (QWidget *w = context; w; w = w->parentWidget()) {
        if (w->property("zarnicToastHost").toBool()) {
            controllerOf(w, true)->show(message, error);
            return;
        }
    }
}

// Looks up an existing controller without creating one, so asking a host that never showed a toast
// returns null.
QWidget *currentToast(QWidget *host) {
    ToastController *c = host ? controllerOf(host, false) : nullptr;
    return c ? c->current() : nullptr;
}

// Mainly changes how long later toasts stay and fade; a toast already shown keeps the display time
// it started with.
void setToastTimings(int displayMs, int fadeMs) {
    gToastDisplayMs = displayMs;
    gToastFadeMs = fadeMs;
}

// ---- painting helpers ----

void blurImage(QImage &image, double sigma) {
    if (sigma <= 0 || image.isNull())
        return;
    // The box passes average the four bytes of each 32-bit pixel, which needs premultiplied alpha
    // for colour and transparency to blend correctly.
    if (image.format() != QImage::Format_ARGB32_Premultiplied)
        image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    // Each of the three radii blurs rows, then columns; three box blurs in a row approximate a
    // Gaussian of the given sigma.
    for (int r : boxesForGauss(sigma)) {
        boxPass(image, r, true);
        boxPass(image, r, false);
    }
}

void paintBoxShadow(QPainter &painter, const QRectF &box, double radius, const QColor &color, QPointF offset,
                    double blurRadius, double spread) {
    if (color.alpha() == 0)
        return;
    // Blur radius as in CSS and Flutter: sigma = radius × 0.57735 + 0.5.
    const double sigma = blurRadius > 0 ? blurRadius * 0.57735 + 0.5 : 0;
    // Three sigmas plus the spread leaves room for the blurred fringe. With blur 8 and spread 0,
    // pad = ceil(15.36) = 16 pixels on each side.
    const int pad = int(std::ceil(sigma * 3 + spread));
    const QRectF grown = box.adjusted(-spread, -spread, spread, spread);
    QImage img(grown.size().toSize() + QSize(2 * pad, 2 * pad), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter ip(&img);
        ip.setRenderHint(QPainter::Antialiasing);
        ip.setPen(Qt::NoPen);
        ip.setBrush(color);
        // Spread grows both the box and its corner radius, so the shadow keeps the shape of the
        // box.
        ip.drawRoundedRect(QRectF(pad, pad, grown.width(), grown.height()), radius + spread, radius + spread);
    }
    blurImage(img, sigma);
    // The image is drawn back where the grown box lies, moved by the offset and by the padding
    // added around it.
    painter.drawImage(grown.topLeft() + offset - QPointF(pad, pad), img);
}

void paintSpinner(QPainter &painter, const QRectF &rect, const QColor &color, double strokeWidth, double phase) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(color, strokeWidth, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    // The arc turns and breathes between a short and a long sweep.
    const double start = -phase * 360.0 * 16;
    // The sweep follows a cosine from 60° at phase 0 to 270° at phase 0.5 and back; at phase 0.25
    // it is 60 + 105 = 165°.
    const double sweep = (60 + 210 * (0.5 - 0.5 * std::cos(phase * 2 * M_PI))) * 16;
    // The rectangle is inset by half the stroke, so the round caps stay inside rect.
    painter.drawArc(inset(rect, strokeWidth / 2), int(start), int(sweep));
    painter.restore();
}

Qt::Alignment startSide(const QWidget *widget) {
    // AlignAbsolute keeps Qt from mirroring left and right again in right-to-left layouts, so the
    // returned side is the leading one.
    return Qt::AlignAbsolute | (widget->isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
}

void popUpUnder(QMenu *menu, QWidget *button) {
    constexpr int gap = 4;
    // The size Qt gives the menu when it pops up: its hint, after the actions it holds now.
    menu->ensurePolished();
    const int width = menu->sizeHint().width();
    // In right-to-left layouts the menu's right edge lines up with the button's right edge;
    // otherwise the left edges line up.
    const int x = menu->isRightToLeft() ? button->width() - width : 0;
    // The menu opens 4 pixels below the button's bottom edge.
    menu->popup(button->mapToGlobal(QPoint(x, button->height() + gap)));
}
