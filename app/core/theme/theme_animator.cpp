#include "core/theme/theme_animator.h"

#include <QVariantAnimation>

ThemeAnimator::ThemeAnimator(QObject *parent) : QObject(parent), _animation(new QVariantAnimation(this)) {
    _animation->setDuration(durationMs);
    _animation->setStartValue(0.0);
    _animation->setEndValue(1.0);
    connect(_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) { _step(v.toDouble()); });
    connect(_animation, &QVariantAnimation::finished, this, [this] {
        if (_to)
            AppTheme::install(*_to);
        _from.reset();
        _to.reset();
    });
}

void ThemeAnimator::apply(const ThemeData &target, bool animate) {
    _animation->stop();
    if (!animate) {
        _from.reset();
        _to.reset();
        AppTheme::install(target);
        return;
    }
    // Mid-fade, the theme shown now is the blend of the last frame.
    _from = AppThemeX::theme();
    _to = target;
    _animation->start();
}

bool ThemeAnimator::isRunning() const { return _animation->state() == QAbstractAnimation::Running; }

void ThemeAnimator::_step(double t) {
    if (!_from || !_to || t >= 1.0)
        return; // the last frame is the full install when the animation finishes
    AppTheme::setCurrent(AppTheme::lerp(*_from, *_to, t));
}
