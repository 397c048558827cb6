/*
 * Host-side implementations of six engine service interfaces. Each has a register function that
 * hands a shared instance to the registrar the engine gives for that plug-in's name, and
 * RegisterPlugins calls all six for one engine and window. The window-bound services hold the
 * window in a QPointer, so once it is destroyed their calls do nothing or return empty or default
 * values. Screen queries follow the window's current screen and fall back to the primary screen.
 */
#include "host/native_plugins.h"

#include "engine/engine.h"
#include "engine/native_services.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QOpenGLWidget>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <sqlite3.h>

namespace {

class HostVideoPlayerLibraries : public VideoPlayerLibraries {
public:
    // A non-empty LIBMPV_LIBRARY_PATH is offered as the only candidate. Otherwise the engine is
    // given the sonames with major version 2 before 1.
    QStringList libmpvCandidates() const override {
        const QString fromEnv = qEnvironmentVariable("LIBMPV_LIBRARY_PATH");
        if (!fromEnv.isEmpty())
            return {fromEnv};
        return {QStringLiteral("libmpv.so.2"), QStringLiteral("libmpv.so.1")};
    }
};

class HostVideoOutput : public VideoOutput {
public:
    // The surface is parented to parent, which owns it and deletes it.
    QWidget *createSurface(QWidget *parent) override { return new QOpenGLWidget(parent); }
};

// Falls back to the primary screen when the window is gone or has no screen, so the result is null
// only when no screen exists.
QScreen *screenOf(const QWidget *window) {
    if (window && window->screen())
        return window->screen();
    return QGuiApplication::primaryScreen();
}

class HostScreenInfo : public ScreenInfo {
public:
    explicit HostScreenInfo(QWidget *window) : _window(window) {}
    // A ratio of 1.0 and an empty rectangle are the answers when there is no screen.
    double devicePixelRatio() const override {
        QScreen *s = screenOf(_window);
        return s ? s->devicePixelRatio() : 1.0;
    }
    QRect availableGeometry() const override {
        QScreen *s = screenOf(_window);
        return s ? s->availableGeometry() : QRect();
    }

private:
    QPointer<QWidget> _window;
};

class HostSqliteLibrary : public SqliteLibrary {
public:
    // The version of the SQLite library linked at run time, not the one the headers declared.
    QString version() const override { return QString::fromLatin1(sqlite3_libversion()); }
};

class HostUrlLauncher : public UrlLauncher {
public:
    // False when the desktop found no handler for the URL or the handler failed to start.
    bool launch(const QUrl &url) override { return QDesktopServices::openUrl(url); }
};

class HostWindowManager : public WindowManager {
public:
    // Ready only while the window still exists.
    explicit HostWindowManager(QWidget *window) : _w(window) {}
    bool readyToShow() const override { return _w != nullptr; }
    // Hidden gives a frameless window. Visible buttons give the title plus system menu, min/max
    // and close. Otherwise only a title is customised. setWindowFlags hides a widget, so a window
    // that was visible is shown again. Flags are compared first so an unchanged style causes no
    // hide and show.
    void setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible) override {
        if (!_w)
            return;
        Qt::WindowFlags flags = Qt::Window;
        if (style == TitleBarStyle::hidden)
            flags |= Qt::FramelessWindowHint;
        else if (windowButtonVisible)
            flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                     Qt::WindowCloseButtonHint;
        else
            flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint;
        if (_w->windowFlags() != flags) {
            const bool shown = _w->isVisible();
            _w->setWindowFlags(flags);
            if (shown)
                _w->show();
        }
    }
    bool isFullScreen() const override { return _w && _w->isFullScreen(); }
    // Only the full-screen bit is toggled, so a maximized or minimized state is kept.
    void setFullScreen(bool fullScreen) override {
        if (_w)
            _w->setWindowState(fullScreen ? (_w->windowState() | Qt::WindowFullScreen)
                                          : (_w->windowState() & ~Qt::WindowFullScreen));
    }
    bool isMaximized() const override { return _w && _w->isMaximized(); }
    // Clears only the maximized bit, leaving full-screen and minimized as they were.
    void unmaximize() override {
        if (_w)
            _w->setWindowState(_w->windowState() & ~Qt::WindowMaximized);
    }
    bool isMinimized() const override { return _w && _w->isMinimized(); }
    void restore() override {
        if (_w)
            _w->setWindowState(_w->windowState() & ~Qt::WindowMinimized);
    }
    QSize size() const override { return _w ? _w->size() : QSize(); }
    void setSize(QSize size) override {
        if (_w)
            _w->resize(size);
    }
    void setPosition(QPoint topLeft) override {
        if (_w)
            _w->move(topLeft);
    }
    // Converts device pixels to logical pixels. For example, 1600x1000 at ratio 2 gives a minimum
    // of 800x500, with fractions truncated. A ratio of zero or less is ignored.
    void setMinimumSize(QSize size, double devicePixelRatio) override {
        if (_w && devicePixelRatio > 0)
            _w->setMinimumSize(int(size.width() / devicePixelRatio), int(size.height() / devicePixelRatio));
    }
    void setTitle(const QString &title) override {
        if (_w)
            _w->setWindowTitle(title);
    }
    QString title() const override { return _w ? _w->windowTitle() : QString(); }
    void show() override {
        if (_w)
            _w->show();
    }
    // Raises the window first, then asks for it to become the active window.
    void focus() override {
        if (!_w)
            return;
        _w->raise();
        _w->activateWindow();
    }

private:
    QPointer<QWidget> _w;
};

} // namespace

void VideoPlayerLibrariesRegister(PluginRegistrar &registrar) {
    registrar.setService(std::make_shared<HostVideoPlayerLibraries>());
}
void VideoOutputRegister(PluginRegistrar &registrar) { registrar.setService(std::make_shared<HostVideoOutput>()); }
void ScreenInfoRegister(PluginRegistrar &registrar, QWidget *window) {
    registrar.setService(std::make_shared<HostScreenInfo>(window));
}
void SqliteLibraryRegister(PluginRegistrar &registrar) {
    registrar.setService(std::make_shared<HostSqliteLibrary>());
}
void UrlLauncherRegister(PluginRegistrar &registrar) { registrar.setService(std::make_shared<HostUrlLauncher>()); }
void WindowManagerRegister(PluginRegistrar &registrar, QWidget *window) {
    registrar.setService(std::make_shared<HostWindowManager>(window));
}

// Both window-bound services get the same window.
void RegisterPlugins(Engine &engine, QWidget *window) {
    VideoPlayerLibrariesRegister(engine.registrarForPlugin(plugins::videoPlayerLibraries));
    VideoOutputRegister(engine.registrarForPlugin(plugins::videoOutput));
    ScreenInfoRegister(engine.registrarForPlugin(plugins::screenInfo), window);
    SqliteLibraryRegister(engine.registrarForPlugin(plugins::sqliteLibrary));
    UrlLauncherRegister(engine.registrarForPlugin(plugins::urlLauncher));
    WindowManagerRegister(engine.registrarForPlugin(plugins::windowManager), window);
}
