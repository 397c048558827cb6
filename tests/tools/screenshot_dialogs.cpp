#include "screenshot_dialogs.h"

#include "ui/screens/shortcuts_dialog.h"
#include "ui/widgets/date_range_dialog.h"
#include "ui/widgets/update_notices.h"

// One line per dialog, e.g.
//     {"shortcuts", [](QWidget *w, const AppContext &) { showKeyboardShortcutsDialog(w); }},
const std::map<QString, ScreenshotDialog> &screenshotDialogs() {
    static const std::map<QString, ScreenshotDialog> dialogs{
        {"shortcuts", [](QWidget *w, const AppContext &) { showShortcutsDialog(w); }},
        {"daterange",
         [](QWidget *w, const AppContext &) {
             const QDate today = QDate::currentDate();
             showDateRangeDialog(w, QDateTime(today.addDays(-20), QTime(0, 0)), std::nullopt);
         }},
        {"mandatory", [](QWidget *w, const AppContext &context) { showMandatoryUpdateDialog(w, context); }},
    };
    return dialogs;
}
