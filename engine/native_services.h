#pragma once

// The native services that the host's plug-ins give the application, by plug-in name. Each is a plain
// interface (no meta-object), so the host and the application library, which each hold their own copy of
// this engine library, share only the virtual tables of the host's objects.

#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

namespace plugins {
inline constexpr const char *videoPlayerLibraries = "media_kit_libs";
inline constexpr const char *videoOutput = "media_kit_video";
inline constexpr const char *screenInfo = "screen_retriever";
inline constexpr const char *sqliteLibrary = "sqlite3_libs";
inline constexpr const char *urlLauncher = "url_launcher";
inline constexpr const char *windowManager = "window_manager";
} // namespace plugins

// Where the video engine looks for libmpv, in order.
class VideoPlayerLibraries {
public:
    virtual ~VideoPlayerLibraries() = default;
    virtual QStringList libmpvCandidates() const = 0;
};

// Makes the surfaces that video frames are drawn into.
class VideoOutput {
public:
    virtual ~VideoOutput() = default;
    // An OpenGL surface child of parent (owned by parent).
    virtual QWidget *createSurface(QWidget *parent) = 0;
};

class ScreenInfo {
public:
    virtual ~ScreenInfo() = default;
    // Of the screen the main window is on.
    virtual double devicePixelRatio() const = 0;
    virtual QRect availableGeometry() const = 0;
};

class SqliteLibrary {
public:
    virtual ~SqliteLibrary() = default;
    virtual QString version() const = 0;
};

class UrlLauncher {
public:
    virtual ~UrlLauncher() = default;
    // Opens url in the desktop's handler (a browser, a file manager); false when none took it.
    virtual bool launch(const QUrl &url) = 0;
};

enum class TitleBarStyle { normal, hidden };

// The main window, in logical pixels.
class WindowManager {
public:
    virtual ~WindowManager() = default;
    virtual bool readyToShow() const = 0;
    virtual void setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible) = 0;
    virtual bool isFullScreen() const = 0;
    virtual void setFullScreen(bool fullScreen) = 0;
    virtual bool isMaximized() const = 0;
    virtual void unmaximize() = 0;
    virtual bool isMinimized() const = 0;
    virtual void restore() = 0;
    virtual QSize size() const = 0;
    virtual void setSize(QSize size) = 0;
    virtual void setPosition(QPoint topLeft) = 0;
    // size is in device pixels at devicePixelRatio.
    virtual void setMinimumSize(QSize size, double devicePixelRatio) = 0;
    virtual void setTitle(const QString &title) = 0;
    virtual QString title() const = 0;
    virtual void show() = 0;
    virtual void focus() = 0;
};
