#include "ui/platform_access.h"

#include "core/utils/localization.h"
#include "core/utils/signal_wait.h"
#include "engine/native_services.h"
#include "ui/folder_picker.h"
#include "ui/widgets/common.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>

namespace {

// A path set into a sentence: it keeps reading left to right inside a right-to-left one.
QString isolatedPath(const QString &path) {
    return QChar(0x2066) + path + QChar(0x2069);
}

} // namespace

DesktopPlatformAccess::DesktopPlatformAccess(UrlLauncher *launcher, VideoOutput *video)
    : _launcher(launcher), _video(video) {}

bool DesktopPlatformAccess::openUrl(const QUrl &url) {
    return isOpenableUrl(url) && _launch(url);
}

template <typename F>
QCoro::Task<std::optional<std::invoke_result_t<F>>> DesktopPlatformAccess::_lookAt(QString path, F look) {
    // Kept apart by folder: a look at a folder that never answered waits behind that look only.
    const std::shared_ptr<BoundedPool> threads = _folders.of(QDir::cleanPath(QDir(path).absolutePath()));
    try {
        co_return co_await runOnPoolWithin(*threads, folderTimeout, std::move(look));
    } catch (...) {
        co_return std::nullopt; // no thread to look with: as good as no answer
    }
}

QCoro::Task<FolderOpening> DesktopPlatformAccess::openFolder(QString path) {
    if (path.isEmpty())
        co_return FolderOpening::failed;
    auto look = [path, hook = folderCallHook] {
        if (hook)
            hook(path);
        const QFileInfo info(path);
        return info.isDir() ? info.absoluteFilePath() : QString();
    };
    const std::optional<QString> folder = co_await _lookAt(path, std::move(look));
    if (!folder)
        co_return FolderOpening::noAnswer;
    if (folder->isEmpty())
        co_return FolderOpening::failed;
    co_return _launch(QUrl::fromLocalFile(*folder)) ? FolderOpening::opened : FolderOpening::noOpener;
}

void DesktopPlatformAccess::setClipboardText(const QString &text) {
    if (QClipboard *clipboard = QGuiApplication::clipboard())
        clipboard->setText(text);
}

QCoro::Task<DesktopPlatformAccess::StartFolder> DesktopPlatformAccess::_startFolder(QString path) {
    auto look = [path, hook = folderCallHook, slow = slowFolder] {
        QElapsedTimer took;
        took.start();
        if (hook)
            hook(path);
        // A folder that is gone: the nearest one above it that is there (a destination not yet made).
        QFileInfo info(QDir::cleanPath(QDir(path).absolutePath()));
        QString folder;
        while (!info.isDir()) {
            const QString above = info.absolutePath();
            if (above == info.absoluteFilePath())
                break;
            info.setFile(above);
        }
        if (info.isDir())
            folder = info.absoluteFilePath();
        if (std::chrono::milliseconds(took.elapsed()) > slow)
            return StartFolder{StartFolder::Answer::slow, {}};
        return StartFolder{StartFolder::Answer::folder, folder};
    };
    co_return (co_await _lookAt(path, std::move(look))).value_or(StartFolder{});
}

QCoro::Task<std::optional<QString>> DesktopPlatformAccess::pickFolder(QWidget *context, QString title,
                                                                      QString startFolder) {
    // Qt's picker reads the folder it starts in (and, without one, the last one it showed) on the UI thread,
    // where a disk or share that does not answer would hold the window: it starts only in a folder that has
    // answered here, else in the home folder.
    QPointer<QWidget> owner(context);
    QString start = QDir::homePath();
    std::optional<QString> note;
    if (!startFolder.isEmpty()) {
        const StartFolder answered = co_await _startFolder(startFolder);
        const auto noteOf = [&startFolder](const char *key) {
            return ::tr(QString::fromLatin1(key), {{QStringLiteral("folder"), isolatedPath(startFolder)}});
        };
        switch (answered.answer) {
        case StartFolder::Answer::none:
            note = noteOf("common.picker_folder_unreachable");
            break;
        case StartFolder::Answer::slow:
            note = noteOf("common.picker_folder_slow");
            break;
        case StartFolder::Answer::folder:
            if (!answered.folder.isEmpty())
                start = answered.folder;
            break;
        }
    }
    if (context && !owner)
        co_return std::nullopt; // the screen that asked has gone meanwhile
    auto *picker = new QFileDialog(owner ? owner->window() : nullptr, title, start);
    picker->setFileMode(QFileDialog::Directory);
    picker->setOption(QFileDialog::ShowDirsOnly, true);
    picker->setAcceptMode(QFileDialog::AcceptOpen);
    // Qt's recent places come from earlier runs and are read on the UI thread when its list opens; none of
    // them has answered here.
    picker->setHistory({});
    prepareFolderPicker(picker);
    if (note && !addFolderPickerNote(picker, *note) && owner)
        showToast(owner, *note, true);
    QPointer<QFileDialog> guard(picker);
    SignalWait closed(picker, &QFileDialog::finished);
    picker->open();
    co_await std::move(closed);
    if (!guard)
        co_return std::nullopt;
    std::optional<QString> chosen;
    const QStringList files = guard->selectedFiles();
    if (guard->result() == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
        chosen = QDir::cleanPath(files.first());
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
        return at > 0 && at < address.size() - 1;
    }
    return false;
}
