/*
 * Custom controls painted with QPainter in the theme's colours: a switch, a timer-driven spinner,
 * a progress bar, a label elided to its width, a wrapped label that keeps room on its left under
 * right to left, and selectable wrapped text. Colours are read from AppThemeX at paint time, so a
 * theme change only needs a repaint, which several widgets request from the theme notifier.
 * SelectableText keeps a QTextLayout for the current width that paint, hit testing and shownLines
 * share. Any change of text, font, direction or size drops that layout, and the next user rebuilds
 * it.
 */
#include "ui/widgets/controls.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/localization.h"
#include "ui/widgets/common.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>
#include <QTextOption>
#include <QTimer>

#include <algorithm>
#include <cmath>

AppSwitch::AppSwitch(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Colours are fetched in paintEvent, so a theme change only has to trigger a repaint.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { update(); });
}

void AppSwitch::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &c = AppThemeX::colors(this);
    const AppTokens &t = AppThemeX::tokens(this);
    // Inset by one pixel so the 2-pixel pen stays inside the widget: at 52 × 32 the track is 50 ×
    // 30 with radius 15.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double r = track.height() / 2;
    const bool on = isChecked();
    if (!isEnabled())
        p.setOpacity(0.38);
    p.setPen(QPen(on ? c.primary : t.border, 2));
    p.setBrush(on ? c.primary : t.raised);
    p.drawRoundedRect(track, r, r);
    // The thumb sits at the end when on (mirrored right to left); it grows when on, as Material's does.
    const double d = on ? 24 : 16;
    // On flips the side, and right to left flips it again: on under left to right gives the right
    // end; off under right to left gives true != false, also the right end.
    const bool atRight = on != (layoutDirection() == Qt::RightToLeft);
    // The thumb's centre sits one radius in from the track's end, inside its round cap: at 52 ×
    // 32, on and left to right, cx = 51 − 15 = 36.
    const double cx = atRight ? track.right() - r : track.left() + r;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(Qt::white) : c.outline);
    p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
    if (hasFocus()) {
        p.setPen(QPen(withOpacity(c.primary, 0.5), 2));
        p.setBrush(Qt::NoBrush);
        // The focus ring follows the whole widget rect, one pixel outside the track, so its radius
        // grows by one.
        p.drawRoundedRect(QRectF(rect()), r + 1, r + 1);
    }
}

CircularProgress::CircularProgress(double diameter, double strokeWidth, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), _diameter(diameter), _stroke(strokeWidth), _color(color), _timer(new QTimer(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // At 16 ms per tick the phase gains 16/1400 each time and fmod wraps it into [0, 1), so one
    // cycle takes 1400 ms.
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, [this] {
        _phase = std::fmod(_phase + 16.0 / 1400.0, 1.0);
        update();
    });
}

void CircularProgress::setColor(std::optional<QColor> color) {
    _color = color;
    update();
}

QSize CircularProgress::sizeHint() const {
    const int d = int(std::ceil(_diameter));
    return {d, d};
}

void CircularProgress::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // The spinner is never larger than the widget's shorter side: diameter 24 in a 20 × 40 widget
    // gives d = 20, placed at (0, 10).
    const double d = qMin(qMin(width(), height()), int(std::ceil(_diameter)));
    const QRectF r((width() - d) / 2, (height() - d) / 2, d, d);
    paintSpinner(p, r, _color.value_or(AppThemeX::colors(this).primary), _stroke, _phase);
}

void CircularProgress::showEvent(QShowEvent *event) {
    // The timer runs only while the widget is shown, so a hidden spinner costs no repaints.
    _timer->start();
    QWidget::showEvent(event);
}

void CircularProgress::hideEvent(QHideEvent *event) {
    _timer->stop();
    QWidget::hideEvent(event);
}

LinearProgress::LinearProgress(int thickness, QWidget *parent) : QWidget(parent), _thickness(thickness) {
    setFixedHeight(thickness);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QObject::connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { update(); });
}

void LinearProgress::setValue(double value) {
    // NaN and infinities become 0, then the value is held to 0..1 (1.7 gives 1). An unchanged
    // value skips the repaint.
    value = std::clamp(std::isfinite(value) ? value : 0.0, 0.0, 1.0);
    if (value == _value)
        return;
    _value = value;
    update();
}

void LinearProgress::setColor(const QColor &color) {
    if (color == _color)
        return;
    _color = color;
    update();
}

void LinearProgress::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double r = height() / 2.0;
    p.setBrush(AppThemeX::tokens(this).border);
    p.drawRoundedRect(QRectF(rect()), r, r);
    if (_value <= 0)
        return;
    // The bar is at least as wide as it is high, so its rounded ends stay a full circle: height 4,
    // width 200, value 0.01 gives 2, raised to 4.
    const double w = std::max(double(height()), width() * _value);
    QRectF bar(0, 0, w, height());
    if (layoutDirection() == Qt::RightToLeft)
        bar.moveRight(width());
    // A default-constructed (invalid) colour means no colour was set, so the theme's primary is
    // used.
    p.setBrush(_color.isValid() ? _color : AppThemeX::colors(this).primary);
    p.drawRoundedRect(bar, r, r);
}

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) {
    // Ignored lets layouts give it less width than the text needs; the text is elided instead of
    // growing the widget.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

// The smallest useful width is two ellipsis widths, with QLabel's own minimum height.
QSize ElidedLabel::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 2, QLabel::minimumSizeHint().height()}; }

QString ElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void ElidedLabel::setTextFlow(TextFlow flow) {
    if (flow == _flow)
        return;
    _flow = flow;
    update();
}

Qt::LayoutDirection ElidedLabel::paragraphDirection() const {
    switch (_flow) {
    case TextFlow::leftToRight:
        return Qt::LeftToRight;
    case TextFlow::ownScript:
        break;
    }
    // ownScript lets QString::isRightToLeft judge the text's direction; leftToRight returns early
    // whatever the script.
    return text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

void ElidedLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    // The label is drawn here, not by QLabel, so that the elided text and the chosen paragraph
    // direction are used; visualAlignment turns leading and trailing into left and right for the
    // layout direction.
    QTextOption option(QStyle::visualAlignment(layoutDirection(), alignment()));
    option.setTextDirection(paragraphDirection());
    option.setWrapMode(QTextOption::NoWrap);
    p.drawText(QRectF(contentsRect()), shownText(), option);
}

// ---- WrappedLabel ----

WrappedLabel::WrappedLabel(QWidget *parent) : QLabel(parent) {
    setWordWrap(true);
    // Margins are set now and again whenever the font or direction changes, since both the blank's
    // width and the side it matters on depend on them.
    _keepRoom();
}

void WrappedLabel::changeEvent(QEvent *event) {
    QLabel::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange)
        _keepRoom();
}

void WrappedLabel::_keepRoom() {
    // The left margin is one blank's advance, rounded up, under right to left, and zero otherwise.
    const int room =
        isRightToLeft() ? int(std::ceil(QFontMetricsF(font()).horizontalAdvance(QLatin1Char(' ')))) : 0;
    // The margins are set only when they differ, so a repeated call changes nothing.
    if (contentsMargins() != QMargins(room, 0, 0, 0))
        setContentsMargins(room, 0, 0, 0);
}

// ---- SelectableText ----

SelectableText::SelectableText(QWidget *parent) : QWidget(parent) {
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // Height-for-width lets layouts give it the height its wrapped lines need at the width they
    // assign.
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    // A click gives it the keys, so that Ctrl+C copies; every other key passes on.
    setFocusPolicy(Qt::ClickFocus);
    setCursor(Qt::IBeamCursor);
}

SelectableText::~SelectableText() = default;

void SelectableText::setText(const QString &text) {
    if (text == _text)
        return;
    _text = text;
    // The old selection indexes the old text, so it collapses to the start; the cached layout is
    // dropped, and updateGeometry tells layouts the height may change.
    _anchor = _cursor = 0;
    _layout.reset();
    updateGeometry();
    update();
}

QString SelectableText::selectedText() const {
    // Anchor and cursor may be in either order: anchor 5, cursor 2 gives mid(2, 3).
    const int from = std::min(_anchor, _cursor);
    return _text.mid(from, std::abs(_cursor - _anchor));
}

void SelectableText::selectAll() {
    // The anchor goes to the start and the cursor to the end, so a later shift-click extends from
    // the start.
    _select(0, int(_text.size()));
}

void SelectableText::copy() const {
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText());
}

QStringList SelectableText::shownLines() const {
    const QTextLayout &layout = _shown();
    QStringList lines;
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        lines << _text.mid(line.textStart(), line.textLength());
    }
    return lines;
}

// Shared by the cached layout at the widget's width and by the throwaway layouts of
// heightForWidth. Lines are stacked from y = 0, each at its own height.
double SelectableText::_layoutInto(QTextLayout &layout, int width) const {
    layout.setText(_text);
    layout.setFont(font());
    // QTextLayout places lines by visual sides only.
    QTextOption option(QStyle::visualAlignment(layoutDirection(), Qt::AlignLeading | Qt::AlignTop));
    option.setTextDirection(layoutDirection());
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);
    double y = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // A width of 0 or less would be passed on as 1.
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, y));
        y += line.height();
    }
    layout.endLayout();
    // An empty text still takes one line.
    return _text.isEmpty() ? QFontMetricsF(font()).height() : y;
}

const QTextLayout &SelectableText::_shown() const {
    // The layout is rebuilt only when none is cached or the width has changed; the fields are
    // mutable so that const callers can fill the cache.
    if (!_layout || _layoutWidth != width()) {
        _layout = std::make_unique<QTextLayout>();
        _layoutWidth = width();
        _layoutInto(*_layout, _layoutWidth);
    }
    return *_layout;
}

QSize SelectableText::sizeHint() const {
    const QFontMetricsF fm(font());
    // The natural width is the whole text's advance on one line, rounded up, plus one pixel; the
    // height is what that width needs.
    const int natural = int(std::ceil(fm.horizontalAdvance(_text))) + 1;
    return {natural, heightForWidth(natural)};
}

QSize SelectableText::minimumSizeHint() const {
    return {int(std::ceil(QFontMetricsF(font()).averageCharWidth())),
            int(std::ceil(QFontMetricsF(font()).height()))};
}

int SelectableText::heightForWidth(int width) const {
    // A temporary layout is used, so asking about other widths never replaces the cached one.
    QTextLayout layout;
    return int(std::ceil(_layoutInto(layout, width)));
}

int SelectableText::_positionAt(QPointF point) const {
    const QTextLayout &layout = _shown();
    for (int i = 0; i < layout.lineCount(); ++i) {
        const QTextLine line = layout.lineAt(i);
        // The first line whose bottom lies below the point takes it, and a point below all lines
        // falls to the last line, so dragging past the end selects to the end.
        if (point.y() < line.y() + line.height() || i == layout.lineCount() - 1)
            return line.xToCursor(point.x());
    }
    return 0;
}

void SelectableText::_select(int anchor, int cursor) {
    const int size = int(_text.size());
    // Both ends are held to 0..text size, so positions from an old layout cannot index past the
    // text.
    _anchor = std::clamp(anchor, 0, size);
    _cursor = std::clamp(cursor, 0, size);
    update();
}

bool SelectableText::event(QEvent *event) {
    // Copy and select all belong to this text while it has the keys, not to a shortcut of the window.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (key->matches(QKeySequence::Copy) || key->matches(QKeySequence::SelectAll)) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void SelectableText::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    QList<QTextLayout::FormatRange> selections;
    if (hasSelection()) {
        // The highlight uses the inactive palette group when unfocused, as Qt's text widgets do.
        const QPalette::ColorGroup group = hasFocus() ? QPalette::Active : QPalette::Inactive;
        QTextLayout::FormatRange range;
        range.start = std::min(_anchor, _cursor);
        range.length = std::abs(_cursor - _anchor);
        range.format.setBackground(palette().brush(group, QPalette::Highlight));
        range.format.setForeground(palette().brush(group, QPalette::HighlightedText));
        selections << range;
    }
    _shown().draw(&p, QPointF(0, 0), selections);
}

void SelectableText::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    const int at = _positionAt(event->position());
    _dragging = true;
    // With Shift the existing anchor stays and the click moves only the cursor; without it the
    // selection collapses to the click point, ready for a drag.
    _select((event->modifiers() & Qt::ShiftModifier) ? _anchor : at, at);
    event->accept();
}

void SelectableText::mouseMoveEvent(QMouseEvent *event) {
    // Moves count only during a drag begun here with the left button still held.
    if (_dragging && (event->buttons() & Qt::LeftButton))
        _select(_anchor, _positionAt(event->position()));
    event->accept();
}

void SelectableText::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton && _dragging) {
        _dragging = false;
        QClipboard *clipboard = QGuiApplication::clipboard();
        // Where the platform has a primary selection, a finished drag also puts the text there.
        if (hasSelection() && clipboard->supportsSelection())
            clipboard->setText(selectedText(), QClipboard::Selection);
    }
    event->accept();
}

void SelectableText::mouseDoubleClickEvent(QMouseEvent *event) {
    // The value is one unit (a path, a place): a double click takes all of it.
    if (event->button() == Qt::LeftButton)
        selectAll();
    event->accept();
}

void SelectableText::keyPressEvent(QKeyEvent *event) {
    if (event->matches(QKeySequence::Copy)) {
        copy();
        event->accept();
    } else if (event->matches(QKeySequence::SelectAll)) {
        selectAll();
        event->accept();
    } else {
        // Ignored keys propagate to the parent widget.
        event->ignore();
    }
}

void SelectableText::contextMenuEvent(QContextMenuEvent *event) {
    auto *menu = new QMenu(this);
    // The menu deletes itself once closed; popup does not block, so nothing here waits for it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    QAction *copyAction = menu->addAction(::tr(QStringLiteral("common.copy")), this, [this] { copy(); });
    // Copy is offered only with a selection; Select all always is.
    copyAction->setEnabled(hasSelection());
    menu->addAction(::tr(QStringLiteral("common.select_all")), this, [this] { selectAll(); });
    menu->popup(event->globalPos());
    event->accept();
}

void SelectableText::focusOutEvent(QFocusEvent *event) {
    // As Qt's own text controls do: the selection goes with the focus, but not for a menu or another window.
    if (event->reason() != Qt::PopupFocusReason && event->reason() != Qt::ActiveWindowFocusReason)
        _select(_cursor, _cursor);
    QWidget::focusOutEvent(event);
}

void SelectableText::changeEvent(QEvent *event) {
    if (event->type() == QEvent::FontChange || event->type() == QEvent::LayoutDirectionChange) {
        // A new font or direction changes the line breaks and heights, so the cache is dropped and
        // layouts are told to query again.
        _layout.reset();
        updateGeometry();
        update();
    }
    QWidget::changeEvent(event);
}

void SelectableText::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // The next paint or hit test lays out again at the new size.
    _layout.reset();
}
