#pragma once

// Moves the program from one theme to another, at once or by a short fade between light and dark. During the
// fade only the colours that the screens paint from AppThemeX change, frame by frame; the application's palette,
// font and style sheet (Qt's own controls) are installed once, when the fade ends, because re-polishing every
// widget per frame costs far more than the frame itself.

#include "core/theme/app_theme.h"

#include <QObject>

#include <optional>

class QVariantAnimation;

class ThemeAnimator : public QObject {
public:
    static constexpr int durationMs = 200;

    explicit ThemeAnimator(QObject *parent = nullptr);

    // Makes target the program's theme: installed at once, or, with animate, faded into from the theme shown now
    // (a fade already running continues from where it stands).
    void apply(const ThemeData &target, bool animate);
    bool isRunning() const;

private:
    void _step(double t);

    QVariantAnimation *_animation;
    std::optional<ThemeData> _from;
    std::optional<ThemeData> _to;
};
