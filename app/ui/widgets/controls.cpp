#include "ui/widgets/controls.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "ui/widgets/common.h"

#include <QPainter>
#include <QStyle>
#include <QTextOption>
#include <QTimer>

#include <algorithm>
#include <cmath>

AppSwitch::AppSwitch(QWidget *parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { update(); });
}

void AppSwitch::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const ColorScheme &c = AppThemeX::colors(this);
    const AppTokens &t = AppThemeX::tokens(this);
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
    const bool atRight = on != (layoutDirection() == Qt::RightToLeft);
    const double cx = atRight ? track.right() - r : track.left() + r;
    p.setPen(Qt::NoPen);
    p.setBrush(on ? QColor(Qt::white) : c.outline);
    p.drawEllipse(QPointF(cx, track.center().y()), d / 2, d / 2);
    if (hasFocus()) {
        p.setPen(QPen(withOpacity(c.primary, 0.5), 2));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()), r + 1, r + 1);
    }
}

CircularProgress::CircularProgress(double diameter, double strokeWidth, std::optional<QColor> color, QWidget *parent)
    : QWidget(parent), _diameter(diameter), _stroke(strokeWidth), _color(color), _timer(new QTimer(this)) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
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
    const double d = qMin(qMin(width(), height()), int(std::ceil(_diameter)));
    const QRectF r((width() - d) / 2, (height() - d) / 2, d, d);
    paintSpinner(p, r, _color.value_or(AppThemeX::colors(this).primary), _stroke, _phase);
}

void CircularProgress::showEvent(QShowEvent *event) {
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
    const double w = std::max(double(height()), width() * _value);
    QRectF bar(0, 0, w, height());
    if (layoutDirection() == Qt::RightToLeft)
        bar.moveRight(width());
    p.setBrush(_color.isValid() ? _color : AppThemeX::colors(this).primary);
    p.drawRoundedRect(bar, r, r);
}

ElidedLabel::ElidedLabel(QWidget *parent) : QLabel(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    setTextFormat(Qt::PlainText);
}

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
    case TextFlow::layout:
        return layoutDirection();
    case TextFlow::ownScript:
        break;
    }
    return text().isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight;
}

void ElidedLabel::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setFont(font());
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole()));
    QTextOption option(QStyle::visualAlignment(layoutDirection(), alignment()));
    option.setTextDirection(paragraphDirection());
    option.setWrapMode(QTextOption::NoWrap);
    p.drawText(QRectF(contentsRect()), shownText(), option);
}
