/*
 * Gives screens the desktop through one object: addresses and folders go to the host's launcher or
 * to Qt's desktop services, and folder looks and the picker share one set of per-folder pools
 * through a FolderReader built for each call. pickFolder tries the portal chooser first and falls
 * back to the FolderPicker of our own. Across every await it tracks the asking widget with a
 * QPointer, so a screen closed meanwhile gets nothing back.
 */
#include "ui/platform_access.h"

#include "core/utils/localization.h"
#include "engine/native_services.h"
#include "ui/folder_picker.h"
#include "ui/portal_folder_chooser.h"
#include "ui/widgets/common.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>

DesktopPlatformAccess::DesktopPlatformAccess(UrlLauncher *launcher, VideoOutput *video)
    : _launcher(launcher), _video(video) {}

bool DesktopPlatformAccess::openUrl(const QUrl &url) {
    // The filter runs first, so a file: or other address never reaches the launcher.
    return isOpenableUrl(url) && _launch(url);
}

FolderReader DesktopPlatformAccess::_reader() const {
    // Built for each call so the current folderTimeout and folderCallHook apply, while _folders
    // keeps the pools, and any threads held by a folder, across calls.
    return FolderReader(_folders, folderTimeout, folderCallHook);
}

QCoro::Task<FolderOpening> DesktopPlatformAccess::openFolder(QString path) {
    if (path.isEmpty())
        co_return FolderOpening::failed;
    const QString folder = QDir::cleanPath(QDir(path).absolutePath());
    // Nothing back means noAnswer, kept apart from failed so the caller can say the folder is
    // unreachable instead of missing.
    const std::optional<PathKind> kind = co_await _reader().kindOf(folder);
    if (!kind)
        co_return FolderOpening::noAnswer;
    if (*kind != PathKind::folder)
        co_return FolderOpening::failed;
    co_return _launch(QUrl::fromLocalFile(folder)) ? FolderOpening::opened : FolderOpening::noOpener;
}

void DesktopPlatformAccess::setClipboardText(const QString &text) {
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

QCoro::Task<std::optional<QString>> DesktopPlatformAccess::pickFolder(QWidget *context, QString title,
                                                                      QString startFolder) {
    // owner turns null if context is destroyed during an await; "context && !owner" tells that
    // apart from a call made with no context at all.
    QPointer<QWidget> owner(context);
    if (desktopChooser) {
        const std::optional<QDBusConnection> portal =
            co_await findPortalChooser(desktopChooserBus, desktopChooserTimeout);
        if (context && !owner)
            co_return std::nullopt; // the screen that asked has gone meanwhile
        if (portal) {
            // The chooser's process would wait for a folder that does not answer as ours would: it is given
            // only one that has answered here.
            std::optional<QString> start;
            if (!startFolder.isEmpty()) {
                const std::optional<QString> answered = co_await _reader().nearestFolder(startFolder);
                if (context && !owner)
                    co_return std::nullopt;
                // A start folder that did not answer gets a toast and no start; one answered as
                // empty, with no folder anywhere above it, also passes no start.
                if (!answered && owner)
                    showToast(owner, ::tr(QStringLiteral("common.folder_unreachable"),
                                          {{QStringLiteral("folder"), startFolder}}),
                              true);
                if (answered && !answered->isEmpty())
                    start = *answered;
            }
            const PortalAnswer answer = co_await choosePortalFolder(*portal, owner, title, start);
            if (answer.outcome == PortalAnswer::Outcome::chosen)
                co_return QDir::cleanPath(answer.folder);
            if (answer.outcome == PortalAnswer::Outcome::cancelled)
                co_return std::nullopt;
            if (context && !owner)
                co_return std::nullopt; // failed: our own picker stands in, for a screen that is still there
        }
    }
    // Reached with no portal, with desktopChooser off, or after the portal failed while the screen
    // is still there.
    co_return co_await _pickHere(owner, std::move(title), std::move(startFolder));
}

QCoro::Task<std::optional<QString>> DesktopPlatformAccess::_pickHere(QPointer<QWidget> owner, QString title,
                                                                     QString startFolder) {
    if (!owner)
        co_return std::nullopt; // a dialog of ours needs a window to open over
    // guard turns null if the picker is destroyed while it is open, for instance with its owner,
    // and the result is then nothing.
    auto *picker = new FolderPicker(owner, std::move(title), _reader(), std::move(startFolder));
    QPointer<FolderPicker> guard(picker);
    co_await openDialog(picker);
    if (!guard)
        co_return std::nullopt;
    std::optional<QString> chosen;
    if (guard->result() == AppDialog::Accepted && guard->chosenFolder())
        chosen = QDir::cleanPath(*guard->chosenFolder());
    // deleteLater defers freeing until control returns to the event loop.
    guard->deleteLater();
    co_return chosen;
}

bool DesktopPlatformAccess::_launch(const QUrl &url) {
    return _launcher ? _launcher->launch(url) : QDesktopServices::openUrl(url);
}

std::unique_ptr<PlatformAccess> makeDesktopPlatformAccess(UrlLauncher *launcher, VideoOutput *video) {
    return std::make_unique<DesktopPlatformAccess>(launcher, video);
}

bool isOpenableUrl(const QUrl &url) {
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https"))
        return !url.host().isEmpty();
    if (scheme == QLatin1String("mailto")) {
        const QString address = url.path();
        const qsizetype at = address.indexOf(QLatin1Char('@'));
        // "a@b" passes (at 1, size 3); "@b" and "a@" fail, since the at sign needs text on both
        // sides.
        return at > 0 && at < address.size() - 1;
    }
    return false;
}
