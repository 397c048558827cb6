#pragma once

#include "engine/engine.h"
#include "engine/engine_project.h"

#include <QDBusConnection>
#include <QDBusVariant>
#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <chrono>
#include <memory>
#include <optional>

// origin and size multiplied by scale, each truncated toward zero.
QRect ScaleForDpi(QPoint origin, QSize size, double scale);

// Keeps a window's title bar in step with the desktop's light or dark preference (the settings portal's
// color-scheme): read at the start, then again on every change the portal announces. The window manager is
// asked through the GTK theme-variant hint where it honours it (X11); elsewhere, or while the preference
// cannot be read, the title bar keeps the system default.
class TitleBarTheme : public QObject {
    Q_OBJECT
public:
    TitleBarTheme(QWidget *window, QDBusConnection bus);
    // The variant last asked for; none while the preference is unknown.
    std::optional<bool> dark() const { return _dark; }

signals:
    void applied();

private slots:
    void _settingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void _read();
    void _apply(const QVariant &colorScheme);

    QPointer<QWidget> _window;
    QDBusConnection _bus;
    std::optional<bool> _dark;
};

// The program's icon in every size a window manager may ask for (16 to 256 pixels, square).
QIcon HostIcon();

// rect moved, and shrunk where it must (never below minimum), so that its frame lies inside area. frame holds
// the frame's extent on each side of rect.
QRect FitIntoArea(QRect rect, QMargins frame, QRect area, QSize minimum);

// The main window: it holds the engine, whose view fills it.
class HostWindow : public QWidget {
public:
    explicit HostWindow(EngineProject project);
    ~HostWindow() override;

    // Creates the window hidden, then the engine and its view in it. False (with error()) when the engine or
    // its view cannot be made.
    bool CreateNativeWindow(const QString &title, QPoint origin, QSize size);
    // Closing the window then lets the application finish its last work (bounded by exitWait) and ends the
    // loop.
    void SetQuitWhenClosed(bool quit) { _quitWhenClosed = quit; }
    std::chrono::milliseconds exitWait = std::chrono::seconds(30);
    QString error() const { return _error; }
    Engine *engine() const { return _engine.get(); }

    // Moves and, where it must, shrinks the window so that it and its frame lie on its screen's free area.
    void KeepOnScreen();

protected:
    void changeEvent(QEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool OnWindowCreated();
    void OnWindowDestroyed();
    void OnFirstFrame();
    void EmbedChildView(QWidget *view);
    void EndApplication();

    EngineProject _project;
    std::unique_ptr<Engine> _engine;
    QString _error;
    TitleBarTheme *_titleBarTheme = nullptr;
    bool _quitWhenClosed = false;
    bool _ending = false;
};
