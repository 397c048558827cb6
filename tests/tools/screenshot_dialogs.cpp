#include "screenshot_dialogs.h"

#include "core/utils/localization.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/update_provider.h"
#include "services/mandatory_update_store.h"
#include "services/transfer_service.h"
#include "ui/app_shell.h"
#include "ui/platform_access.h"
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

#include <chrono>
#include <thread>

namespace {

// What a copy from the gallery hands the copy engine: the library's items without the live photos' paired
// videos (they go with their photos), in the order they were read.
MediaList cameraRoll(const AppContext &c) {
    MediaList items;
    if (c.device->items)
        for (const MediaItemPtr &item : *c.device->items)
            if (!item->isLiveCompanion)
                items << item;
    return items;
}

// The same two finished jobs in every picture that shows jobs: an older one of five items, three of which are
// gone from the phone (so it shows errors), and a newer one that copied the whole camera roll. Their folders
// are in the run's own home (a fresh temporary folder for every run), so runs side by side never copy into
// each other's folders.
void enqueueJobs(const AppContext &c) {
    const QString folder = QDir::home().filePath(QStringLiteral("jobs"));
    MediaList gone;
    for (int i = 0; i < 3; ++i)
        gone << std::make_shared<MediaItem>(QStringLiteral("/DCIM/100APPLE/IMG_90%1.HEIC").arg(i),
                                            QStringLiteral("IMG_90%1.HEIC").arg(i), 1'500'000, std::nullopt,
                                            MediaType::photo);
    c.transfers->enqueue(cameraRoll(c).mid(0, 2) + gone, TransferOptions{.destination = folder + "/failed"});
    c.transfers->enqueue(cameraRoll(c), TransferOptions{.destination = folder + "/all"});
}

// Whether any item of the library is in album.
bool hasItems(const Album &album, const AppContext &c) {
    if (!c.device->items)
        return false;
    for (const MediaItemPtr &item : *c.device->items)
        if (album.keys.contains(item->dbKey()))
            return true;
    return false;
}

// What the gallery lists (live photos' paired videos left out), in its order.
MediaList galleryItems(const AppContext &context) {
    return context.library->visible();
}

// The preview of the gallery's first item of one of the types, with the gallery's list to page through.
void previewFirst(QWidget *w, const AppContext &c, std::initializer_list<MediaType> types) {
    const MediaList items = galleryItems(c);
    for (const MediaItemPtr &item : items) {
        if (std::find(types.begin(), types.end(), item->type) != types.end()) {
            showPreviewDialog(w, c, item, items);
            return;
        }
    }
}

// The folder picker of our own as Browse opens it, in a folder of the run's own home with a few sub-folders
// whose names mix letters, digits and brackets. unreachable: the start folder does not answer, so the picker
// starts in the home folder and says why; slow: every call on the start folder takes a quarter of a second, so
// its list area still says that it has not answered.
enum class StartFolder { answers, unreachable, slow };

void pickIn(QWidget *w, const AppContext &c, StartFolder start) {
    const QString folder = QDir::home().filePath(QStringLiteral("Pictures/Zarnic"));
    for (const char *name : {"2024 Isfahan trip", "Family (2)", "Videos", "IMG_0001 copy"})
        QDir().mkpath(folder + u'/' + QString::fromLatin1(name));
    auto *desktop = dynamic_cast<DesktopPlatformAccess *>(c.platform);
    if (desktop)
        desktop->desktopChooser = false; // the desktop's own chooser is not ours to show
    if (start == StartFolder::unreachable && desktop) {
        desktop->folderTimeout = std::chrono::milliseconds(300);
        desktop->folderCallHook = [folder](const QString &path) {
            if (path == folder)
                std::this_thread::sleep_for(std::chrono::seconds(30)); // a share that went away
        };
    } else if (start == StartFolder::slow && desktop) {
        desktop->folderTimeout = std::chrono::milliseconds(300);
        desktop->folderCallHook = [folder](const QString &path) {
            if (path == folder || path.startsWith(folder + u'/'))
                std::this_thread::sleep_for(std::chrono::milliseconds(250)); // a share that answers slowly
        };
    }
    c.platform->pickFolder(w, ::tr(QStringLiteral("transfer.destination")), folder);
}

// A required version recorded as an update check records it; the root view then opens the dialog itself.
QCoro::Task<> requireUpdate(AppContext c) {
    co_await c.update->store.setMandatoryUpdate(QStringLiteral("1.4.0"), std::nullopt);
    emit c.update->changed();
}

} // namespace

// One line per dialog, e.g.
//     {"shortcuts", {[](QWidget *w, const AppContext &) { showShortcutsDialog(w); }}},
// with true after the function when it reads the library's items. Besides the dialogs: two states of the
// floating bars (a selection in the gallery, a finished copy job), the copy jobs over a section and on the
// transfers screen, and an album's gallery.
const std::map<QString, ScreenshotDialog> &screenshotDialogs() {
    static const std::map<QString, ScreenshotDialog> dialogs{
        {"diagnostics",
         {[](QWidget *w, const AppContext &c) { showDiagnosticsDialog(w, *c.device, c.platform); }}},
        {"shortcuts", {[](QWidget *w, const AppContext &) { showShortcutsDialog(w); }}},
        {"daterange", {[](QWidget *w, const AppContext &) {
             // From the gallery's toolbar, as its date chip opens it.
             QWidget *toolbar = w->findChild<QWidget *>(QStringLiteral("galleryToolbar"));
             const QDate today = QDate::currentDate();
             showDateRangeDialog(toolbar ? toolbar : w, today.addDays(-20).startOfDay(), std::nullopt);
         }}},
        {"mandatory", {[](QWidget *, const AppContext &c) { requireUpdate(c); }}},
        {"transfer",
         {[](QWidget *w, const AppContext &c) { showTransferDialog(w, c, cameraRoll(c).mid(0, 6)); }, true}},
        {"delete",
         {[](QWidget *w, const AppContext &c) { showDeleteDialog(w, c, cameraRoll(c).mid(0, 3)); }, true}},
        {"backup", {[](QWidget *w, const AppContext &c) { showBackupDialog(w, c); }}},
        {"backup_unreachable", {[](QWidget *w, const AppContext &c) {
             // A backup folder on a share that went away.
             c.device->backups.folderLookBound = std::chrono::milliseconds(300);
             c.device->backups.fileCallHook = [] { std::this_thread::sleep_for(std::chrono::seconds(30)); };
             showBackupDialog(w, c);
         }}},
        {"picker", {[](QWidget *w, const AppContext &c) { pickIn(w, c, StartFolder::answers); }}},
        {"picker_unreachable",
         {[](QWidget *w, const AppContext &c) { pickIn(w, c, StartFolder::unreachable); }}},
        {"picker_slow", {[](QWidget *w, const AppContext &c) { pickIn(w, c, StartFolder::slow); }}},
        // Not dialogs: the copy jobs under the floating bar over a section, and the same jobs on the
        // transfers screen.
        {"jobs", {[](QWidget *, const AppContext &c) { enqueueJobs(c); }, true}},
        {"jobs_list",
         {[](QWidget *w, const AppContext &c) {
              enqueueJobs(c);
              if (auto *shell = dynamic_cast<AppShell *>(w->findChild<QWidget *>(QStringLiteral("appShell"))))
                  shell->_go(AppSection::transfers);
              // The failed job's details open once both jobs have ended (its errors are in then).
              auto *watch = new QTimer(w);
              QObject::connect(watch, &QTimer::timeout, w, [w, watch, transfers = c.transfers] {
                  for (const TransferJobPtr &job : transfers->jobs())
                      if (!job->finishedAt())
                          return;
                  watch->stop();
                  watch->deleteLater();
                  for (auto *toggle : w->findChildren<QPushButton *>(QStringLiteral("jobDetailsToggle")))
                      if (toggle->isVisible())
                          toggle->click();
              });
              watch->start(100);
          },
          true}},
        {"preview",
         {[](QWidget *w, const AppContext &c) {
              previewFirst(w, c, {MediaType::photo, MediaType::livePhoto});
          },
          true}},
        {"preview_video",
         {[](QWidget *w, const AppContext &c) { previewFirst(w, c, {MediaType::video}); }, true}},
        {"selection",
         {[](QWidget *, const AppContext &c) {
              c.library->selectionMode = true;
              for (const MediaItemPtr &item : galleryItems(c).mid(0, 3))
                  c.library->toggle(*item);
          },
          true}},
        {"transfer_bar",
         {[](QWidget *, const AppContext &c) {
              const QString target = QDir::home().filePath(QStringLiteral("Copies"));
              QDir().mkpath(target);
              c.transfers->enqueue(cameraRoll(c).mid(0, 4), TransferOptions{.destination = target});
          },
          true}},
        // Not a dialog: the gallery of the first of the user's albums that holds items of the library.
        {"album",
         {[](QWidget *w, const AppContext &c) {
              AppShell *shell = nullptr; // no meta-object of its own: found by its type
              for (QWidget *child : w->findChildren<QWidget *>())
                  if (!shell)
                      shell = dynamic_cast<AppShell *>(child);
              if (!shell || !c.device->photoDb)
                  return;
              for (const Album &album : c.device->photoDb->albums)
                  if (album.id > 0 && hasItems(album, c)) {
                      shell->_openAlbum(album.id);
                      return;
                  }
          },
          true}},
    };
    return dialogs;
}
