#include "screenshot_dialogs.h"

// One line per dialog, e.g.
//     {"shortcuts", [](QWidget *w, const AppContext &) { showKeyboardShortcutsDialog(w); }},
const std::map<QString, ScreenshotDialog> &screenshotDialogs() {
    static const std::map<QString, ScreenshotDialog> dialogs{
    };
    return dialogs;
}
