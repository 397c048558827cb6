#pragma once

// What the update service has learnt, shown to the user: NoticeBanner, the one-line strip above the shell's
// content (the vendor's maintenance message, else an available update), and MandatoryUpdateDialog, which
// blocks the program while the installed version is below the required one and leaves two ways out: leaving
// the program or downloading the required version. Both follow UpdateProvider and the language in place.

#include "app_context.h"
#include "ui/dialog_host.h"

#include <QCoroTask>
#include <QColor>
#include <QPointer>
#include <QWidget>

#include <functional>

class QLabel;
class GradientButton;

// Opens address in the system's browser when it is an http or https address; anything else is ignored, and so
// is an address that nothing takes.
void openDownloadAddress(PlatformAccess *platform, const QString &address);

class NoticeBanner : public QWidget {
    Q_OBJECT
public:
    enum class Kind { none, maintenance, update };

    explicit NoticeBanner(AppContext context, QWidget *parent = nullptr);

    Kind kind() const { return _kind; }
    QString text() const { return _text; }
    // The banner colour: the warning token for maintenance, #0EA5E9 for an update.
    QColor color() const;
    // The "update.download" button; null while the banner shows no update.
    QWidget *downloadButton() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    class Line;
    void _refresh();

    AppContext _context;
    Kind _kind = Kind::none;
    QString _text;
    Line *_line;
    QWidget *_button;
};

class MandatoryUpdateDialog : public AppDialog {
    Q_OBJECT
public:
    // Where Exit goes: QCoreApplication::exit with the code by default (the host then ends the process).
    using ExitHandler = std::function<void(int code)>;
    static void setExitHandler(ExitHandler handler);

    MandatoryUpdateDialog(QWidget *context, AppContext app);

    QString bodyText() const;
    QWidget *exitButton() const { return _exit; }
    GradientButton *downloadButton() const { return _download; }

private:
    void _refresh();

    AppContext _app;
    QWidget *_tile;
    QLabel *_title;
    QLabel *_body;
    QWidget *_exit;
    GradientButton *_download;
};

// Opens the mandatory-update dialog over context; it refuses Escape, a click outside and every other way of
// closing, so the task completes only when the dialog is destroyed with its window.
QCoro::Task<> showMandatoryUpdateDialog(QWidget *context, AppContext app);
