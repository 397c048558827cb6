// One dark/light toggle with the app shell on screen: the CPU time of the whole fade, every frame painted. Once
// the way a fade must not be done, re-installing the application's palette, font and style sheet on every frame
// (the reference), once through ThemeAnimator. Prints both per toggle and their ratio (aim: well below 0.5).
#include "app_context.h"
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/theme/theme_animator.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "ui/app_shell.h"

#include "bench_support.h"

#include <QApplication>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QVariantAnimation>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

constexpr int kRounds = 8;

// Runs the event loop for the fade and a little after it, so every frame is painted.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// CPU milliseconds per toggle, median of kRounds toggles; toggle(dark) starts a fade towards dark or light.
double measure(const std::function<void(bool)> &toggle) {
    QList<double> costs;
    bool dark = false;
    for (int i = 0; i < kRounds + 1; ++i) {
        dark = !dark;
        const double start = cpuMs();
        toggle(dark);
        runFor(ThemeAnimator::durationMs + 80);
        if (i > 0) // the first round warms caches
            costs << cpuMs() - start;
    }
    return medianOf(costs);
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppAssets::setRoot(QStringLiteral(ZARNIC_SOURCE_DIR "/assets"));
    AppFonts::registerFrom(AppAssets::path(QStringLiteral("fonts")));

    QTemporaryDir home;
    PreferencesStore prefs(home.filePath(QStringLiteral("prefs.json")));
    Localization localization(prefs, AppAssets::path(QStringLiteral("translations")));
    SettingsProvider settings(prefs);
    DeviceProvider device(settings);
    LibraryProvider library(device, settings);
    const QLocale locale = localization.locale();
    AppTheme::install(AppTheme::light(locale));

    AppShell shell(AppContext{&settings, &device, &library, &device.transfers, nullptr, nullptr});
    shell.resize(1280, 820);
    shell.show();
    if (!QTest::qWaitForWindowExposed(&shell))
        return 1;
    runFor(100);

    const ThemeData light = AppTheme::light(locale), darkTheme = AppTheme::dark(locale);
    auto target = [&](bool dark) { return dark ? darkTheme : light; };

    QVariantAnimation reference;
    reference.setDuration(ThemeAnimator::durationMs);
    reference.setStartValue(0.0);
    reference.setEndValue(1.0);
    bool towardsDark = false;
    QObject::connect(&reference, &QVariantAnimation::valueChanged, [&](const QVariant &v) {
        AppTheme::install(AppTheme::lerp(target(!towardsDark), target(towardsDark), v.toDouble()));
    });
    // ZARNIC_BENCH_ONLY=animator skips the reference (for profiling the animator alone).
    const bool onlyAnimator = qgetenv("ZARNIC_BENCH_ONLY") == "animator";
    const double perFrameInstall = onlyAnimator ? 0.0 : measure([&](bool dark) {
        towardsDark = dark;
        reference.start();
    });

    ThemeAnimator animator;
    AppTheme::install(light);
    runFor(50);
    const double animated = measure([&](bool dark) { animator.apply(target(dark), true); });

    // The floor: the same frames with nothing changed but a repaint of the whole window.
    QVariantAnimation repaint;
    repaint.setDuration(ThemeAnimator::durationMs);
    repaint.setStartValue(0.0);
    repaint.setEndValue(1.0);
    QObject::connect(&repaint, &QVariantAnimation::valueChanged, &shell, [&] { shell.update(); });
    const double repaintOnly = measure([&](bool) { repaint.start(); });

    std::printf("theme toggle, CPU per toggle: re-installing per frame %.1f ms, ThemeAnimator %.1f ms, ratio %.2f"
                " (repainting the same frames alone: %.1f ms)\n",
                perFrameInstall, animated, animated / perFrameInstall, repaintOnly);
    return 0;
}
