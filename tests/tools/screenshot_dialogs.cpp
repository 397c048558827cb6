#include "screenshot_dialogs.h"

#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "services/transfer_service.h"
#include "ui/app_shell.h"
#include "ui/screens/backup_dialog.h"
#include "ui/screens/delete_dialog.h"
#include "ui/screens/diagnostics_dialog.h"
#include "ui/screens/preview_dialog.h"
#include "ui/screens/shortcuts_dialog.h"
#include "ui/screens/transfer_dialog.h"
#include "ui/widgets/date_range_dialog.h"
#include "ui/widgets/update_notices.h"

#include <QDir>
#include <QPushButton>
#include <QTimer>

namespace {

MediaList firstItems(const AppContext &context, int n) {
    MediaList items;
    if (context.device->items)
        items = context.device->items->mid(0, n);
    return items;
}

// A job that failed some of its files, and a long one still running.
void enqueueJobs(const AppContext &c) {
    const QString folder = QDir::temp().filePath(QStringLiteral("zarnic-screenshot-jobs"));
    QDir(folder).removeRecursively();
    MediaList gone;
    for (int i = 0; i < 3; ++i)
        gone << std::make_shared<MediaItem>(QStringLiteral("/DCIM/100APPLE/IMG_90%1.HEIC").arg(i),
                                            QStringLiteral("IMG_90%1.HEIC").arg(i), 1'500'000, std::nullopt,
                                            MediaType::photo);
    c.transfers->enqueue(firstItems(c, 2) + gone, TransferOptions{.destination = folder + "/failed"});
    c.transfers->enqueue(firstItems(c, 400), TransferOptions{.destination = folder + "/all"});
}

} // namespace

// One line per dialog, e.g.
//     {"shortcuts", [](QWidget *w, const AppContext &) { showKeyboardShortcutsDialog(w); }},
const std::map<QString, ScreenshotDialog> &screenshotDialogs() {
    static const std::map<QString, ScreenshotDialog> dialogs{
        {"diagnostics",
         [](QWidget *w, const AppContext &c) { showDiagnosticsDialog(w, *c.device, c.platform); }},
        {"shortcuts", [](QWidget *w, const AppContext &) { showShortcutsDialog(w); }},
        {"daterange",
         [](QWidget *w, const AppContext &) {
             const QDate today = QDate::currentDate();
             showDateRangeDialog(w, QDateTime(today.addDays(-20), QTime(0, 0)), std::nullopt);
         }},
        {"mandatory", [](QWidget *w, const AppContext &context) { showMandatoryUpdateDialog(w, context); }},
        {"transfer", [](QWidget *w, const AppContext &c) { showTransferDialog(w, c, firstItems(c, 6)); }},
        {"delete", [](QWidget *w, const AppContext &c) { showDeleteDialog(w, c, firstItems(c, 3)); }},
        {"backup", [](QWidget *w, const AppContext &c) { showBackupDialog(w, c); }},
        // Not dialogs: copy jobs for the floating bar over a library section, and the same on the transfers
        // screen.
        {"jobs", [](QWidget *, const AppContext &c) { enqueueJobs(c); }},
        {"jobs_list",
         [](QWidget *w, const AppContext &c) {
             enqueueJobs(c);
             if (auto *shell = dynamic_cast<AppShell *>(w->findChild<QWidget *>(QStringLiteral("appShell"))))
                 shell->_go(AppSection::transfers);
             // The failed job's details open once its errors are in.
             QTimer::singleShot(500, w, [w] {
                 for (auto *toggle : w->findChildren<QPushButton *>(QStringLiteral("jobDetailsToggle")))
                     if (toggle->isVisible())
                         toggle->click();
             });
         }},
        {"preview",
         [](QWidget *w, const AppContext &c) {
             const MediaList items = firstItems(c, 40);
             if (!items.isEmpty())
                 showPreviewDialog(w, c, items.first(), items);
         }},
        {"preview_video",
         [](QWidget *w, const AppContext &c) {
             const MediaList items = firstItems(c, 400);
             for (const MediaItemPtr &item : items)
                 if (item->type == MediaType::video) {
                     showPreviewDialog(w, c, item, items);
                     break;
                 }
         }},
        // Not dialogs: a gallery state to look at.
        {"selection",
         [](QWidget *, const AppContext &c) {
             const MediaList visible = c.library->visible();
             c.library->selectionMode = true;
             for (const MediaItemPtr &item : visible.mid(0, 12))
                 c.library->toggle(*item);
         }},
        {"album",
         [](QWidget *w, const AppContext &c) {
             AppShell *shell = nullptr; // no meta-object of its own: found by its type
             for (QWidget *child : w->findChildren<QWidget *>())
                 if (!shell)
                     shell = dynamic_cast<AppShell *>(child);
             if (!shell || !c.device->photoDb)
                 return;
             for (const Album &album : c.device->photoDb->albums)
                 if (album.id > 0) {
                     shell->_openAlbum(album.id);
                     return;
                 }
         }},
    };
    return dialogs;
}
