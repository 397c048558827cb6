#include "screenshot_dialogs.h"

#include "providers/device_provider.h"
#include "ui/screens/backup_dialog.h"
#include "ui/screens/delete_dialog.h"
#include "ui/screens/transfer_dialog.h"

namespace {

MediaList firstItems(const AppContext &context, int n) {
    MediaList items;
    if (context.device->items)
        items = context.device->items->mid(0, n);
    return items;
}

} // namespace

// One line per dialog, e.g.
//     {"shortcuts", [](QWidget *w, const AppContext &) { showKeyboardShortcutsDialog(w); }},
const std::map<QString, ScreenshotDialog> &screenshotDialogs() {
    static const std::map<QString, ScreenshotDialog> dialogs{
        {"transfer", [](QWidget *w, const AppContext &c) { showTransferDialog(w, c, firstItems(c, 6)); }},
        {"delete", [](QWidget *w, const AppContext &c) { showDeleteDialog(w, c, firstItems(c, 3)); }},
        {"backup", [](QWidget *w, const AppContext &c) { showBackupDialog(w, c); }},
    };
    return dialogs;
}
