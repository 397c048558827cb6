#pragma once

// What screens need of the desktop: opening addresses and folders, the clipboard, a folder picker and the video
// surface. Screens reach it only through AppContext::platform, so tests can put a recording stand-in there.

#include "core/utils/bounded_pool.h"
#include "ui/folder_reader.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

class QWidget;
class UrlLauncher;
class VideoOutput;

// How asking the file manager to show a folder ended.
enum class FolderOpening {
    opened,
    failed,   // not a folder
    noOpener, // a folder, but nothing on the desktop opens folders
    noAnswer, // the folder did not answer in time (a sleeping disk, a share that went away)
};

class PlatformAccess {
public:
    virtual ~PlatformAccess() = default;

    // Opens an http, https or mailto address in the desktop's handler; false when the address is of another
    // kind or nothing took it. Never through a shell.
    virtual bool openUrl(const QUrl &url) = 0;
    // Opens a local folder in the file manager. The folder is looked at off the UI thread, since it may sit
    // on a disk or share that does not answer.
    virtual QCoro::Task<FolderOpening> openFolder(QString path) = 0;
    virtual void setClipboardText(const QString &text) = 0;
    // Asks the user for a folder, starting in startFolder; completes with nothing when cancelled. The picker
    // is opened with open() and awaited, never run in a nested loop, and makes no file-system call on the UI
    // thread. A start folder that does not answer in time is not used: the picker then starts in the home
    // folder and says so.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QWidget *context, QString title, QString startFolder) = 0;
    // The host's video output service (OpenGL surfaces for libmpv); null when the host has none.
    virtual VideoOutput *videoOutput() const = 0;
};

// The desktop's own: the host's URL launcher and video output where given, Qt's desktop services otherwise;
// the desktop's folder chooser where it offers one, else the folder picker of our own.
class DesktopPlatformAccess : public PlatformAccess {
public:
    DesktopPlatformAccess(UrlLauncher *launcher, VideoOutput *video);

    // How long a folder may take to say whether it is one; a local folder answers in a few milliseconds.
    std::chrono::milliseconds folderTimeout{1500};
    // Runs before each file-system call of a look at a folder or of the picker, with the path it is about, on
    // the thread that makes it. Tests hold it to stand for a folder on a share that does not answer, or slow
    // it for one that answers slowly.
    std::function<void(const QString &path)> folderCallHook;
    // Whether the desktop's own chooser (the freedesktop portal) is asked first, and on which bus (empty: the
    // session bus); the screenshot tool shows the picker of our own.
    bool desktopChooser = true;
    QString desktopChooserBus;
    // How long the desktop's bus may take to say whether it has a chooser.
    std::chrono::milliseconds desktopChooserTimeout{2000};

    bool openUrl(const QUrl &url) override;
    QCoro::Task<FolderOpening> openFolder(QString path) override;
    void setClipboardText(const QString &text) override;
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *context, QString title,
                                                   QString startFolder) override;
    VideoOutput *videoOutput() const override { return _video; }

    // Threads that look at folders now, busy or idle (for tests).
    int folderThreads() const { return _folders->threads(); }

private:
    bool _launch(const QUrl &url);
    FolderReader _reader() const;
    // The folder picker of our own, over context.
    QCoro::Task<std::optional<QString>> _pickHere(QPointer<QWidget> owner, QString title, QString startFolder);

    UrlLauncher *_launcher;
    VideoOutput *_video;
    // A folder that never answers holds a thread of its own for good, never one that a look at another folder
    // waits for, nor one of the shared pool.
    std::shared_ptr<PlacePools> _folders = std::make_shared<PlacePools>();
};

std::unique_ptr<PlatformAccess> makeDesktopPlatformAccess(UrlLauncher *launcher, VideoOutput *video);

// Whether url may be handed to the desktop: http or https with a host, or mailto with an address.
bool isOpenableUrl(const QUrl &url);
