/*
 * The root window and its gate. ZarnicApp installs a light or dark theme from the settings' theme
 * mode, the system's preference and the current language, and paints its background from whatever
 * theme is current. It holds a RootGate, which holds the shell. The gate watches the update
 * provider. When an update is mandatory and no dialog is up, it defers opening the dialog to after
 * the next frame. It then runs the registered show function as a coroutine and clears its flag
 * when that finishes.
 */
#include "app.h"

#include "core/theme/app_theme.h"
#include "core/theme/system_theme.h"
#include "core/theme/theme_animator.h"
#include "core/utils/change_notifier.h"
#include "core/utils/frame_callbacks.h"
#include "core/utils/localization.h"
#include "providers/settings_provider.h"
#include "providers/update_provider.h"
#include "ui/app_shell.h"

#include <QPainter>
#include <QPointer>
#include <QVBoxLayout>

namespace {

// Shows the shell; while an update is mandatory, keeps the dialog open above it (one at a time).
class RootGate : public QWidget {
public:
    RootGate(AppContext context, QWidget *parent) : QWidget(parent), _context(context) {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new AppShell(context, this));
        // Each change re-checks the update state; the call below does the same check once at
        // construction, so an update that is already mandatory at startup raises the dialog too.
        connect(context.update, &ChangeNotifier::changed, this, [this] { _build(); });
        _build();
    }

private:
    void _build() {
        if (!_context.update->mandatoryUpdate() || _updateDialogShowing)
            return;
        // The flag is set before deferring, so several changed() signals in one frame schedule one
        // callback, not one each.
        _updateDialogShowing = true;
        // The gate may be destroyed before the frame callback runs; the guarded pointer turns the
        // callback into a no-op then.
        QPointer<RootGate> self(this);
        FrameCallbacks::addPostFrameCallback([self] {
            if (self)
                self->_openDialog();
        });
    }

    static QCoro::Task<> _runDialog(QPointer<RootGate> self, MandatoryUpdateDialogShow show) {
        co_await show(self.data(), self->_context);
        // The widget may be gone once the dialog returns. Clearing the flag lets a later change
        // raise the dialog again.
        if (self)
            self->_updateDialogShowing = false;
    }

    void _openDialog() {
        const MandatoryUpdateDialogShow show = mandatoryUpdateDialogShow();
        // With no show function registered, the flag is cleared so that a later change can try
        // again.
        if (!show) {
            _updateDialogShowing = false;
            return;
        }
        _runDialog(QPointer<RootGate>(this), show);
    }

    AppContext _context;
    bool _updateDialogShowing = false;
};

} // namespace

ZarnicApp::ZarnicApp(AppContext context, Localization &localization, QWidget *parent)
    : QWidget(parent), _context(context), _localization(localization), _systemTheme(new SystemTheme(this)),
      _themeAnimator(new ThemeAnimator(this)) {
    setWindowTitle(QStringLiteral("Zarnic"));
    // Nothing is installed yet, so the first theme goes in without a fade.
    _applyTheme(false);
    // Repaints the background on every change of the current theme, including each frame of a
    // fade.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { update(); });
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new RootGate(context, this));
    connect(_context.settings, &ChangeNotifier::changed, this, [this] { _applyTheme(true); });
    connect(_systemTheme, &ChangeNotifier::changed, this, [this] { _applyTheme(true); });
    connect(&_localization, &ChangeNotifier::changed, this, [this] { _applyTheme(false); });
}

void ZarnicApp::_applyTheme(bool animate) {
    const QLocale locale = _localization.locale();
    const bool dark =
        AppTheme::brightnessFor(_context.settings->themeMode, _systemTheme->prefersDark()) == Brightness::dark;
    // Settings and system changes often leave the brightness and the language as they were; then
    // nothing is rebuilt or reinstalled.
    if (_installed && dark == _dark && _language == _localization.languageCode())
        return;
    const bool wasDark = _dark;
    _dark = dark;
    _language = _localization.languageCode();
    const ThemeData target = dark ? AppTheme::dark(locale) : AppTheme::light(locale);
    // Only a change between light and dark fades; a new language (other font) is installed at once.
    _themeAnimator->apply(target, animate && _installed && wasDark != dark);
    _installed = true;
}

void ZarnicApp::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.fillRect(rect(), AppThemeX::theme(this).scaffoldBackground);
}
