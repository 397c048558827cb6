#include "screenshot_dialogs.h"

#include "ui/screens/diagnostics_dialog.h"

// One line per dialog, e.g.
//     {"shortcuts", [](QWidget *w, const AppContext &) { showKeyboardShortcutsDialog(w); }},
const std::map<QString, ScreenshotDialog> &screenshotDialogs() {
    static const std::map<QString, ScreenshotDialog> dialogs{
        {"diagnostics", [](QWidget *w, const AppContext &c) { showDiagnosticsDialog(w, *c.device, c.platform); }},
    };
    return dialogs;
}
