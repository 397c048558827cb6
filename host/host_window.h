#pragma once

#include "engine/engine.h"
#include "engine/engine_project.h"

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>
#include <QWidget>

#include <memory>

// origin and size multiplied by scale, each truncated toward zero.
QRect ScaleForDpi(QPoint origin, QSize size, double scale);

// Asks the window manager for a dark or light title bar after the desktop's preference, where it honours
// the GTK theme-variant hint (X11); elsewhere the title bar keeps the system default.
void ApplySystemTheme(QWidget *window);

// The main window: it holds the engine, whose view fills it.
class HostWindow : public QWidget {
public:
    explicit HostWindow(EngineProject project);
    ~HostWindow() override;

    // Creates the window hidden, then the engine and its view in it. False (with error()) when the engine or
    // its view cannot be made.
    bool CreateNativeWindow(const QString &title, QPoint origin, QSize size);
    void SetQuitWhenClosed(bool quit) { setAttribute(Qt::WA_QuitOnClose, quit); }
    QString error() const { return _error; }
    Engine *engine() const { return _engine.get(); }

protected:
    void changeEvent(QEvent *event) override;

private:
    bool OnWindowCreated();
    void OnWindowDestroyed();
    void OnFirstFrame();
    void EmbedChildView(QWidget *view);

    EngineProject _project;
    std::unique_ptr<Engine> _engine;
    QString _error;
};
