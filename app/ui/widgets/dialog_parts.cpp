/*
 * Implements the shared dialog pieces and two helpers: a monospaced font with zero letter spacing,
 * and a Persian check that asks the app's localization first and the system locale only when
 * Localization::current() returns null. NoteBox and OptionRow keep their text, tone and flags in
 * members and rebuild fonts, palettes and pixmaps in _restyle, which the constructor runs once and
 * each theme change runs again. PathBox and ActivityBar repaint from their state instead.
 * ActivityBar animates its indeterminate state from a 16 ms timer that runs only while the bar is
 * visible and has no value.
 */
#include "ui/widgets/dialog_parts.h"

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/localization.h"
#include "ui/widgets/controls.h"

#include <QFontMetricsF>
#include <cmath>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

QFont machineFont(double pixelSize) {
    QFont f(AppFonts::monospaceFamily());
    f.setStyleHint(QFont::Monospace);
    // The rounded size is floored at 1, so a tiny size still gives a valid pixel size: 0.4 rounds
    // to 0 and becomes 1.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    // Set, not left open: a widget's font would otherwise lend it the English letter spacing, so the text
    // would paint wider than it measures.
    f.setLetterSpacing(QFont::AbsoluteSpacing, 0);
    return f;
}

bool interfaceIsPersian() {
    if (const Localization *loc = Localization::current())
        return loc->isPersian();
    return QLocale().language() == QLocale::Persian;
}

// ---- NoteBox ----

NoteBox::NoteBox(Icon icon, QColor tone, QString text, QWidget *parent)
    : QWidget(parent), _icon(icon), _tone(std::move(tone)), _text(std::move(text)) {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 12, 14, 12);
    outer->setSpacing(8);
    auto *row = new QHBoxLayout;
    row->setSpacing(10);
    _iconLabel = new QLabel;
    _iconLabel->setFixedSize(20, 20);
    _label = new WrappedLabel;
    _label->setTextFormat(Qt::PlainText);
    row->addWidget(_iconLabel, 0, Qt::AlignTop);
    row->addWidget(_label, 1);
    outer->addLayout(row);
    _extra = new QWidget;
    auto *extraLayout = new QVBoxLayout(_extra);
    // The 30 px start margin lines the extra rows up with the text: the 20 px icon plus the 10 px
    // row spacing.
    extraLayout->setContentsMargins(30, 0, 0, 0);
    // Starts hidden, so it takes no room or spacing in the outer layout; a caller that adds rows
    // must show it.
    _extra->hide();
    outer->addWidget(_extra);
    _restyle();
    onThemeChange(this, [this] { _restyle(); });
}

void NoteBox::setIcon(Icon icon) {
    _icon = icon;
    _restyle();
}

void NoteBox::setTone(const QColor &tone) {
    _tone = tone;
    _restyle();
}

void NoteBox::setText(const QString &text) {
    _text = text;
    // Only the text changes here; the font and colour set by _restyle stay on the label.
    _label->setText(text);
}

void NoteBox::_restyle() {
    // The icon pixmap is rebuilt at the widget's device pixel ratio, so icon and tone changes both
    // come through here.
    _iconLabel->setPixmap(MaterialIcons::pixmap(_icon, _tone, 20, devicePixelRatioF()));
    const TextStyle style = AppThemeX::text(this).bodyMedium.withColor(AppThemeX::colors(this).onSurface);
    _label->setFont(style.font());
    QPalette pal = _label->palette();
    pal.setColor(QPalette::WindowText, style.color);
    _label->setPalette(pal);
    _label->setText(_text);
    update();
}

void NoteBox::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(withOpacity(_tone, 0.30), 1));
    p.setBrush(withOpacity(_tone, 0.08));
    // Inset by half a pixel so the 1 px border lies on whole pixels and is not clipped at the
    // widget's edges.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
}

// ---- PathBox ----

PathBox::PathBox(QWidget *parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    onThemeChange(this, [this] { update(); });
}

void PathBox::setText(const QString &text) {
    // An unchanged path skips the tooltip update and the repaint.
    if (text == _text)
        return;
    _text = text;
    setToolTip(text);
    update();
}

void PathBox::paintEvent(QPaintEvent *) {
    const AppTokens &t = AppThemeX::tokens(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(t.border, 1));
    p.setBrush(t.raised);
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
    // The icon and the path stand on the start side, as the settings' paths do; the path itself reads left to
    // right in both languages.
    const bool rtl = isRightToLeft();
    const auto onStartSide = [&](const QRectF &r) {
        // Mirrors a left-based rect about the widget's width: with width 300, the icon at x 12..32
        // moves to 268..288.
        return rtl ? QRectF(width() - r.right(), r.y(), r.width(), r.height()) : r;
    };
    const QRectF icon(12, (height() - 20) / 2.0, 20, 20);
    MaterialIcons::paint(p, onStartSide(icon), Icon::folder, AppThemeX::colors(this).primary, 20);
    p.setFont(machineFont(13));
    p.setPen(AppThemeX::colors(this).onSurface);
    // The text starts 10 px after the icon and keeps 12 px free at the far end: icon.right() is
    // 32, so it spans 42 to width() - 12.
    const QRectF textRect = onStartSide(QRectF(icon.right() + 10, 0, width() - icon.right() - 22, height()));
    // Measured with the font the painter draws in.
    const QString shown = QFontMetricsF(p.font()).elidedText(_text, Qt::ElideRight, textRect.width());
    // The painter is forced left to right so the path's characters are not reordered;
    // AlignAbsolute keeps AlignRight on the physical right edge under right to left.
    p.setLayoutDirection(Qt::LeftToRight);
    p.drawText(textRect,
               Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft) | Qt::TextForceLeftToRight,
               shown);
}

// ---- OptionRow ----

OptionRow::OptionRow(QString title, std::optional<QString> hint, bool value, bool danger,
                     std::function<void(bool)> onChanged, QWidget *parent)
    : QWidget(parent), _title(std::move(title)), _hint(std::move(hint)), _danger(danger),
      _onChanged(std::move(onChanged)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 6, 0, 6);
    row->setSpacing(12);
    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    _titleLabel = new QLabel;
    _titleLabel->setWordWrap(true);
    _hintLabel = new QLabel;
    _hintLabel->setWordWrap(true);
    texts->addWidget(_titleLabel);
    texts->addWidget(_hintLabel);
    row->addLayout(texts, 1);
    _switch = new AppSwitch;
    _switch->setChecked(value);
    row->addWidget(_switch, 0, Qt::AlignVCenter);
    connect(_switch, &QAbstractButton::toggled, this, [this](bool on) {
        // An empty callback is skipped.
        if (auto changed = _onChanged)
            changed(on);
    });
    _restyle();
    onThemeChange(this, [this] { _restyle(); });
}

void OptionRow::setTitle(const QString &title) {
    _title = title;
    _restyle();
}

void OptionRow::setHint(std::optional<QString> hint) {
    _hint = std::move(hint);
    _restyle();
}

void OptionRow::setValue(bool value) {
    // Signals are blocked so a value set from code does not reach onChanged; only the user's flips
    // do.
    const QSignalBlocker block(_switch);
    _switch->setChecked(value);
}

void OptionRow::setEnabled(bool enabled) { _switch->setEnabled(enabled); }

bool OptionRow::value() const { return _switch->isChecked(); }

void OptionRow::mouseReleaseEvent(QMouseEvent *event) {
    // The whole row toggles, as a list tile with a switch does.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && _switch->isEnabled())
        _switch->toggle();
}

void OptionRow::_restyle() {
    const TextTheme &text = AppThemeX::text(this);
    const ColorScheme &colors = AppThemeX::colors(this);
    const AppTokens &tokens = AppThemeX::tokens(this);
    TextStyle title = text.bodyLarge.withColor(colors.onSurface);
    // A danger row overrides bodyLarge's colour with the danger token and raises the weight to
    // 600.
    if (_danger)
        title = title.withColor(tokens.danger).withWeight(600);
    title.applyTo(_titleLabel, _title);
    // A row without a hint hides the label, so no empty line takes room under the title.
    _hintLabel->setVisible(_hint.has_value());
    if (_hint)
        text.bodySmall.withColor(tokens.muted).withHeight(1.4).applyTo(_hintLabel, *_hint);
}

// ---- ActivityBar ----

ActivityBar::ActivityBar(double height, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), _height(height), _color(std::move(color)), _timer(new QTimer(this)) {
    // The widget height is truncated to whole pixels, while painting uses the unrounded _height.
    setFixedHeight(int(height));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _timer->setInterval(16);
    connect(_timer, &QTimer::timeout, this, [this] {
        // Each 16 ms tick adds 16/1400 to the phase, so one sweep takes 1.4 s; fmod wraps it back
        // to 0.
        _phase = std::fmod(_phase + 16.0 / 1400.0, 1.0);
        update();
    });
    onThemeChange(this, [this] { update(); });
}

void ActivityBar::setValue(std::optional<double> value) {
    // Clamped before comparing, so 1.5 and 1.0 count as the same value.
    if (value)
        value = qBound(0.0, *value, 1.0);
    if (value == _value)
        return;
    _value = value;
    _syncTimer();
    update();
}

void ActivityBar::setColor(std::optional<QColor> color) {
    _color = std::move(color);
    update();
}

// Showing and hiding recheck the timer, so a hidden indeterminate bar stops animating.
void ActivityBar::showEvent(QShowEvent *) { _syncTimer(); }
void ActivityBar::hideEvent(QHideEvent *) { _syncTimer(); }

void ActivityBar::_syncTimer() {
    // The timer runs only while visible and indeterminate; a determinate bar needs no frames.
    const bool run = isVisible() && !_value;
    // The active check avoids restarting a running timer and its interval.
    if (run && !_timer->isActive())
        _timer->start();
    else if (!run)
        _timer->stop();
}

void ActivityBar::paintEvent(QPaintEvent *) {
    // Without a colour of its own, the bar follows the theme's primary colour at each paint.
    const QColor color = _color.value_or(AppThemeX::colors(this).primary);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const double r = _height / 2;
    const QRectF track(0, 0, width(), _height);
    p.setBrush(withOpacity(color, 0.16));
    p.drawRoundedRect(track, r, r);
    p.setBrush(color);
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    if (_value) {
        const double w = track.width() * *_value;
        // A value of 0 gives no fill, leaving only the track.
        if (w > 0)
            p.drawRoundedRect(QRectF(rtl ? track.right() - w : 0, 0, w, _height), r, r);
        return;
    }
    // A segment a third of the width sliding across, clipped to the track.
    const double seg = track.width() / 3;
    // x runs from -seg to the full width as the phase goes from 0 to 1: with width 300, seg is 100
    // and x goes from -100 to 300, so the segment enters and leaves completely.
    const double x = -seg + (track.width() + seg) * _phase;
    QPainterPath clip;
    clip.addRoundedRect(track, r, r);
    // Clipping to the rounded track trims the segment where it hangs past either end.
    p.setClipPath(clip);
    // Under right to left the segment is mirrored, so it slides from right to left.
    p.drawRoundedRect(QRectF(rtl ? track.width() - x - seg : x, 0, seg, _height), r, r);
}
