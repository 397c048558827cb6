#pragma once

// What screens need of the desktop: opening addresses and folders, the clipboard, a folder picker and the video
// surface. Screens reach it only through AppContext::platform, so tests can put a recording stand-in there.

#include <QCoroTask>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QWidget;
class UrlLauncher;
class VideoOutput;

class PlatformAccess {
public:
    virtual ~PlatformAccess() = default;

    // Opens an http, https or mailto address in the desktop's handler; false when the address is of another
    // kind or nothing took it. Never through a shell.
    virtual bool openUrl(const QUrl &url) = 0;
    // Opens a local folder in the file manager; false when it is not a folder or nothing took it.
    virtual bool openFolder(const QString &path) = 0;
    virtual void setClipboardText(const QString &text) = 0;
    // Asks the user for a folder, starting in startFolder; completes with nothing when cancelled. The picker is
    // opened with open() and awaited, never run in a nested loop.
    virtual QCoro::Task<std::optional<QString>> pickFolder(QWidget *context, QString title, QString startFolder) = 0;
    // The host's video output service (OpenGL surfaces for libmpv); null when the host has none.
    virtual VideoOutput *videoOutput() const = 0;
};

// The desktop's own: the host's URL launcher and video output where given, Qt's desktop services otherwise.
std::unique_ptr<PlatformAccess> makeDesktopPlatformAccess(UrlLauncher *launcher, VideoOutput *video);

// Whether url may be handed to the desktop: http or https with a host, or mailto with an address.
bool isOpenableUrl(const QUrl &url);
