#pragma once

// The shared building blocks of every screen and dialog: a rounded card, a status pill, a screen header, an
// empty-state block, a blurred floating panel, an icon button, a segmented choice, the primary gradient button
// and the toast. Each draws from its parameters and the current theme (AppThemeX) and repaints when the theme
// changes; setters let a screen's refresh() update them in place.

#include "core/theme/material_icons.h"

#include <QColor>
#include <QLinearGradient>
#include <QMargins>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QMenu;
class QScrollArea;
class QVariantAnimation;
class QGraphicsDropShadowEffect;
class QTimer;

using WidgetAction = std::function<void()>;

// A widget that reacts like an ink button when it has a tap action: hover and press highlights, the click
// cursor, keyboard focus by Tab and activation by Enter, keypad Enter or Space. Without an action it is inert.
class InkWidget : public QWidget {
    Q_OBJECT
public:
    void setOnTap(WidgetAction onTap);
    bool isInteractive() const { return bool(_onTap); }

protected:
    explicit InkWidget(QWidget *parent);
    // The hover / press / focus highlight over rect with the given corner radius.
    void paintInk(QPainter &painter, const QRectF &rect, double radius) const;
    bool isHovered() const { return _hovered; }
    virtual void interactivityChanged() {}

    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    WidgetAction _onTap;
    bool _hovered = false;
    bool _pressed = false;
    bool _keyboardFocus = false;
};

// A box with a fill (default: the surface token), a 1-pixel border (default: the border token), rounded
// corners and inner padding around one child. With onTap it is clickable.
class AppCard : public InkWidget {
    Q_OBJECT
public:
    AppCard(QWidget *child, QMargins padding, double radius, std::optional<QColor> color = std::nullopt,
            WidgetAction onTap = {}, std::optional<QColor> borderColor = std::nullopt, QWidget *parent = nullptr);

    QWidget *child() const { return _child; }
    void setColor(std::optional<QColor> color);
    void setBorderColor(std::optional<QColor> color);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QWidget *_child;
    double _radius;
    std::optional<QColor> _color;
    std::optional<QColor> _borderColor;
};

// A stadium-shaped pill: a breathing dot when pulsing, else the icon when given, then the label, all in color
// over color at 14 % with a border at 35 %.
class StatusPill : public QWidget {
    Q_OBJECT
public:
    StatusPill(QString label, QColor color, std::optional<Icon> icon = std::nullopt, bool pulsing = false,
               QWidget *parent = nullptr);

    void setLabel(const QString &label);
    void setColor(const QColor &color);
    void setIcon(std::optional<Icon> icon);
    void setPulsing(bool pulsing);
    QString label() const { return _label; }
    bool isPulsing() const { return _dot != nullptr; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void _layoutDot();
    QRectF _markerRect() const;
    QRectF _labelRect() const;

    QString _label;
    QColor _color;
    std::optional<Icon> _icon;
    QWidget *_dot = nullptr; // the pulse dot, present while pulsing
};

// A screen header: the title (small headline, weight 700) and optional subtitle (medium body, muted) taking
// the free width, then the optional trailing widget.
class SectionHeader : public QWidget {
    Q_OBJECT
public:
    SectionHeader(QString title, std::optional<QString> subtitle = std::nullopt, QWidget *trailing = nullptr,
                  QWidget *parent = nullptr);
    void setTitle(const QString &title);
    void setSubtitle(std::optional<QString> subtitle);
    QWidget *trailing() const { return _trailing; }

private:
    void _restyle();
    QString _title;
    std::optional<QString> _subtitle;
    QLabel *_titleLabel;
    QLabel *_subtitleLabel;
    QWidget *_trailing;
};

// A centred block at most 420 wide: an icon on a tinted disc, the title, an optional subtitle and action.
class EmptyState : public QWidget {
    Q_OBJECT
public:
    EmptyState(Icon icon, QString title, std::optional<QString> subtitle = std::nullopt, QWidget *action = nullptr,
               QWidget *parent = nullptr);
    void setTitle(const QString &title);
    void setSubtitle(std::optional<QString> subtitle);
    QWidget *action() const { return _action; }

private:
    void _restyle();
    QString _title;
    std::optional<QString> _subtitle;
    QLabel *_titleLabel;
    QLabel *_subtitleLabel;
    QWidget *_action;
};

// A floating panel over other content: what lies behind it, blurred (sigma 18), under a translucent surface
// fill, a border and a soft shadow. Put it above the content it floats over; a bar that only holds the panel
// (of its size) may sit between them, and then casts the shadow. What lies behind is captured outside
// painting, at most every backdropIntervalMs, and only repainted when it changed.
class GlassPanel : public QWidget {
    Q_OBJECT
public:
    GlassPanel(QWidget *child, QMargins padding, double radius, QWidget *parent = nullptr);
    QWidget *child() const { return _child; }
    static constexpr double blurSigma = 18;
    static constexpr int backdropIntervalMs = 80;
    // The blurred picture of what lies behind, in the panel's coordinates (its offset); null until captured.
    const QImage &backdrop() const { return _backdrop; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    QImage _captureBackdrop() const;
    void _refreshBackdrop();
    void _restyle();
    void _placeShadow();

    QWidget *_child;
    double _radius;
    QPointer<QGraphicsDropShadowEffect> _shadow;
    QTimer *_backdropTimer;
    QImage _backdrop;
};

// An icon (20) with 8 of padding on a rounded surface (radius 10); a click runs onTap; the tooltip shows after
// the pointer rests 500 ms. Without onTap it is disabled and its icon is in the subtle token.
class ToolIconButton : public InkWidget {
    Q_OBJECT
public:
    ToolIconButton(Icon icon, QString tooltip, WidgetAction onTap = {}, bool active = false,
                   std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);

    static constexpr int tooltipDelayMs = 500;

    void setIcon(Icon icon);
    void setTooltip(const QString &tooltip);
    void setActive(bool active);
    void setColor(std::optional<QColor> color);
    QString tooltip() const { return _tooltip; }
    // The icon's colour by the rules: subtle when inert, else color, else primary when active, else on-surface.
    QColor iconColor() const;

    QSize sizeHint() const override { return {36, 36}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void interactivityChanged() override;

private:
    Icon _icon;
    QString _tooltip;
    bool _active;
    std::optional<QColor> _color;
    QTimer *_tooltipTimer;
};

// One choice of a Segmented.
struct Segment {
    QString label;
    std::optional<Icon> icon;
};

// A row of choices in a rounded box; the selected one sits on a raised pill. A click calls onChanged with the
// choice's index, also when it is already selected. A selected index outside the list highlights none.
class Segmented : public QWidget {
    Q_OBJECT
public:
    Segmented(QList<Segment> segments, int selectedIndex, std::function<void(int)> onChanged,
              QWidget *parent = nullptr);

    void setSegments(QList<Segment> segments);
    void setSelectedIndex(int index);
    int selectedIndex() const { return _selected; }
    int count() const { return int(_segments.size()); }
    // The clickable item of segment i.
    QWidget *item(int i) const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return {qMin(sizeHint().width(), 48), sizeHint().height()}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _rebuild();
    QList<Segment> _segments;
    int _selected;
    std::function<void(int)> _onChanged;
    QScrollArea *_scroll;
    QWidget *_row;
    QList<QWidget *> _items;
};

// A Segmented over values of any type, labelled (and, optionally, iconed) by functions of the value.
template <class T>
Segmented *makeSegmented(const QList<T> &values, const T &selected, std::function<QString(const T &)> label,
                         std::function<std::optional<Icon>(const T &)> icon, std::function<void(const T &)> onChanged,
                         QWidget *parent = nullptr) {
    QList<Segment> segments;
    for (const T &v : values)
        segments.append({label(v), icon ? icon(v) : std::nullopt});
    return new Segmented(
        segments, int(values.indexOf(selected)), [values, onChanged](int i) { onChanged(values.at(i)); }, parent);
}

// The primary action: white label (and icon or spinner) on the brand gradient. Enabled when it has onPressed and
// is not loading; disabled it is faded to 0.55 and inert. Keyboard focus by Tab only while enabled; Enter,
// keypad Enter and Space activate it (key repeats too).
class GradientButton : public QWidget {
    Q_OBJECT
public:
    GradientButton(QString label, std::optional<Icon> icon = std::nullopt, WidgetAction onPressed = {},
                   bool loading = false, bool expand = false, bool compact = false, QWidget *parent = nullptr);

    static constexpr int animationMs = 150;
    static constexpr double disabledOpacity = 0.55;

    void setLabel(const QString &label);
    void setIcon(std::optional<Icon> icon);
    void setOnPressed(WidgetAction onPressed);
    void setLoading(bool loading);
    bool isButtonEnabled() const { return _onPressed && !_loading; }
    bool isHovered() const { return _hovered; }
    bool hasFocusHighlight() const { return _focused; }
    QString label() const { return _label; }
    std::optional<Icon> icon() const { return _icon; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void _stateChanged();
    void _animateTo();
    QSizeF _contentSize() const;

    QString _label;
    std::optional<Icon> _icon;
    WidgetAction _onPressed;
    bool _loading;
    bool _expand;
    bool _compact;
    bool _hovered = false;
    bool _focused = false;
    // The animated look: opacity, shadow opacity and shadow blur.
    double _opacity = 1, _shadowOpacity = 0.25, _shadowBlur = 14;
    QVariantAnimation *_anim;
    // The spinner turns only while it can be seen.
    void _updateSpin();
    QTimer *_spin;
    double _spinPhase = 0;
    QGraphicsDropShadowEffect *_shadow;
};

// Marks widget as the place where toasts show (the shell's page frame); showToast finds the nearest marked
// ancestor of its context, also across a dialog's window.
void setToastHost(QWidget *widget);
// Shows message at the bottom of the host for 3 seconds, with a success icon or, for errors, an error icon.
// A toast already shown leaves at once (fading out) and the new one follows it. Without a host nothing happens.
void showToast(QWidget *context, const QString &message, bool error = false);
// The toast now shown under host, or null (for tests and for the host's own layout).
QWidget *currentToast(QWidget *host);
// How long a toast stays and how long it fades; tests shorten them.
void setToastTimings(int displayMs, int fadeMs);

// Shadows and glows the way the widgets draw them: a rounded box's shadow offset and blurred (blur radius as in
// CSS), grown by spread.
void paintBoxShadow(QPainter &painter, const QRectF &box, double radius, const QColor &color, QPointF offset,
                    double blurRadius, double spread = 0);
// A Gaussian-looking blur of an image in place (three box passes).
void blurImage(QImage &image, double sigma);
// The brand gradient, #5B5BF6 to #0EA5E9 from the top-left to the bottom-right of r.
QLinearGradient brandGradient(const QRectF &r);
// An indeterminate circular progress arc at phase (0..1).
void paintSpinner(QPainter &painter, const QRectF &rect, const QColor &color, double strokeWidth, double phase);

// The start side of widget's layout as an absolute horizontal alignment. A QLabel sides its text by the
// text's own script, so a Latin name, path or tool text under Persian would stand at the far end of its box,
// away from the texts beside it; a label that may show one takes this instead.
Qt::Alignment startSide(const QWidget *widget);

// Pops menu up (never exec) 4 below button, flush with the button's start edge: left under left to right,
// right under right to left. Qt itself puts a menu's left edge at the point it is given in both directions.
void popUpUnder(QMenu *menu, QWidget *button);
