#include "ui/platform_access.h"

#include "core/utils/signal_wait.h"
#include "engine/native_services.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>

namespace {

class DesktopPlatformAccess : public PlatformAccess {
public:
    DesktopPlatformAccess(UrlLauncher *launcher, VideoOutput *video) : _launcher(launcher), _video(video) {}

    bool openUrl(const QUrl &url) override { return isOpenableUrl(url) && _launch(url); }

    bool openFolder(const QString &path) override {
        if (path.isEmpty() || !QFileInfo(path).isDir())
            return false;
        return _launch(QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath()));
    }

    void setClipboardText(const QString &text) override {
        if (QClipboard *clipboard = QGuiApplication::clipboard())
            clipboard->setText(text);
    }

    QCoro::Task<std::optional<QString>> pickFolder(QWidget *context, QString title, QString startFolder) override {
        auto *picker = new QFileDialog(context ? context->window() : nullptr, title, startFolder);
        picker->setFileMode(QFileDialog::Directory);
        picker->setOption(QFileDialog::ShowDirsOnly, true);
        picker->setAcceptMode(QFileDialog::AcceptOpen);
        QPointer<QFileDialog> guard(picker);
        SignalWait closed(picker, &QFileDialog::finished);
        picker->open();
        // The folder's path and the name field are machine text: left to right also under Persian.
        for (const char *name : {"lookInCombo", "fileNameEdit"})
            if (auto *path = picker->findChild<QWidget *>(QLatin1String(name)))
                path->setLayoutDirection(Qt::LeftToRight);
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

    VideoOutput *videoOutput() const override { return _video; }

private:
    bool _launch(const QUrl &url) { return _launcher ? _launcher->launch(url) : QDesktopServices::openUrl(url); }

    UrlLauncher *_launcher;
    VideoOutput *_video;
};

} // namespace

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
