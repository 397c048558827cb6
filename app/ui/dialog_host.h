#pragma once

// Dialogs drawn inside the main window: a dimming scrim over the whole window and a framed panel in its middle
// (the theme's dialog frame: surface fill, 1-pixel border, radius 20). Modal, in that the window below takes no
// mouse or keyboard input while one is open, and non-blocking: open() returns at once and finished() tells the
// end. Callers await it with openDialog() and delete the dialog themselves once they have read its values:
//
//     auto *dialog = new DeleteDialog(context, items);
//     QPointer<DeleteDialog> guard(dialog);
//     const int result = co_await openDialog(dialog);
//     if (!guard) co_return {};
//     ... read guard's values ...
//     guard->deleteLater();
//
// (No WA_DeleteOnClose: its deferred delete could run before the awaiting coroutine resumes.)

#include "core/theme/material_icons.h"

#include <QCoroTask>
#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

#include <optional>

class QVBoxLayout;
class QHBoxLayout;
class QScrollArea;
class QLabel;

struct DialogOptions {
    int maxWidth = 560;                // logical pixels
    int maxHeight = 0;                 // 0: the window's height minus 120
    bool dismissOnOutsideClick = true; // a click on the scrim rejects (Escape always rejects unless busy)
    int sizeAnimationMs = 0;           // a change of the content's height animates over this long (top anchored)
    // A part of the window that the panel leaves in sight (the toolbar whose control opened it): the panel
    // stands below it where the window has room for that, else in the middle.
    QPointer<QWidget> clearOf;
};

class AppDialog : public QWidget {
    Q_OBJECT
public:
    enum DialogCode { Rejected = 0, Accepted = 1 };

    // context: any widget of the window that the dialog covers; the dialog becomes a child of that window.
    explicit AppDialog(QWidget *context, DialogOptions options = {});
    ~AppDialog() override;

    // The scrolling content, inside an inset of 24 (a vertical layout; put the DialogHeader first).
    QVBoxLayout *body() const { return _body; }
    // A row below the scrolling content that does not scroll (action buttons); hidden while empty.
    QHBoxLayout *footer() const { return _footer; }
    QWidget *panel() const { return _panel; }
    const DialogOptions &options() const { return _options; }

    // Shows the dialog over its window and moves the focus into it.
    void open();
    // Closes with result and emits finished(result) once; refused while busy.
    void done(int result);
    void accept() { done(Accepted); }
    void reject() { done(Rejected); }
    int result() const { return _result; }
    bool isFinished() const { return _finished; }

    // While busy the dialog refuses every way of closing (Escape, outside click, done); clear it to close.
    void setBusy(bool busy) { _busy = busy; }
    bool isBusy() const { return _busy; }

signals:
    void finished(int result);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool focusNextPrevChild(bool next) override;

private:
    // animate: a change of the content's height (not of the window) moves with the size animation.
    void _fitToWindow(bool animate = false);
    void _placePanel(int height);

    DialogOptions _options;
    QWidget *_panel = nullptr;
    QScrollArea *_scroll = nullptr;
    QVBoxLayout *_body = nullptr;
    QHBoxLayout *_footer = nullptr;
    QWidget *_footerBox = nullptr;
    QPointer<QWidget> _previousFocus;
    QVariantAnimation *_heightAnimation = nullptr;
    int _targetHeight = -1;
    bool _settled = false; // the fits of the opening are done; later changes animate
    int _result = Rejected;
    bool _busy = false;
    bool _finished = false;
};

// Opens dialog (unless it is already open) and completes with its result when it closes; Rejected when it is
// destroyed first. Does not delete it.
QCoro::Task<int> openDialog(QPointer<AppDialog> dialog);

// The open dialogs of the window that holds context, bottom first (tests and the screenshot tool use it).
QList<AppDialog *> openDialogs(QWidget *context);

// The header every dialog starts with: a square tile beside a large bold title. The tile shows the brand
// gradient with a white icon, or, with a tone, that colour at 15 % opacity with the icon in the colour.
class DialogHeader : public QWidget {
    Q_OBJECT
public:
    DialogHeader(Icon icon, const QString &title, QWidget *parent = nullptr);
    void setIcon(Icon icon);
    void setTitle(const QString &title);
    void setTone(std::optional<QColor> tone);
    QString title() const;
    std::optional<QColor> tone() const { return _tone; }

private:
    void _restyle();

    class Tile;
    Tile *_tile;
    QLabel *_label;
    std::optional<QColor> _tone;
};
