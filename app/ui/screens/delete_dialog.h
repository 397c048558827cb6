#pragma once

// The delete dialog: confirms the deletion of items from the phone, runs it through the device session, shows
// its progress, and afterwards closes with a toast or lists what was not deleted, with the reason, for a retry.

#include "app_context.h"
#include "models/media_item.h"
#include "ui/dialog_host.h"

#include <QAbstractButton>
#include <QCoroTask>
#include <QPointer>

#include <optional>

class QLabel;
class QPushButton;
class QScrollArea;
class QTimer;
class ActivityBar;
class NoteBox;

// The filled danger button: white label with an icon, or a white spinner while busy.
class DangerButton : public QAbstractButton {
    Q_OBJECT
public:
    DangerButton(Icon icon, QWidget *parent = nullptr);
    void setBusy(bool busy);
    bool isBusy() const { return _busy; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    Icon _icon;
    bool _busy = false;
    bool _hovered = false;
    QTimer *_spin;
    double _phase = 0;
};

class DeleteDialog : public AppDialog {
    Q_OBJECT
public:
    DeleteDialog(QWidget *context, AppContext app, MediaList items);

    const MediaList &items() const { return _items; }
    bool isRunning() const { return _running; }
    int doneCount() const { return _doneCount; }
    const std::optional<MediaList> &failedItems() const { return _failed; }
    const std::optional<bool> &cameraAvailable() const { return _cameraAvailable; }

    // The reason line for the last delete call's message word, or none.
    static std::optional<QString> reasonText(const std::optional<QString> &message);

    QLabel *sizeLabel() const { return _size; }
    NoteBox *noteBox() const { return _note; }
    ActivityBar *progressBar() const { return _bar; }
    QLabel *progressLabel() const { return _progress; }
    QLabel *failedLabel() const { return _failedTitle; }
    QLabel *reasonLabel() const { return _reason; }
    QLabel *failedNames() const { return _names; }
    QScrollArea *failedList() const { return _namesScroll; }
    NoteBox *failedHint() const { return _hint; }
    QPushButton *closeButton() const { return _close; }
    DangerButton *confirmButton() const { return _confirm; }

private:
    void _refresh();
    MediaList _runList() const { return _failed ? *_failed : _items; }
    static QCoro::Task<> _askAvailable(QPointer<DeleteDialog> self);
    static QCoro::Task<> _run(QPointer<DeleteDialog> self);

    AppContext _app;
    const MediaList _items;
    QPointer<QWidget> _context;
    bool _running = false;
    int _doneCount = 0;
    std::optional<MediaList> _failed;
    std::optional<bool> _cameraAvailable;

    class DialogHeader *_header;
    QLabel *_size;
    QLabel *_warning;
    NoteBox *_note;
    QWidget *_progressBox;
    ActivityBar *_bar;
    QLabel *_progress;
    QWidget *_failedBox;
    QLabel *_failedTitle;
    QLabel *_reason;
    QScrollArea *_namesScroll;
    QLabel *_names;
    NoteBox *_hint;
    QPushButton *_close;
    DangerButton *_confirm;
};

// Opens the delete dialog for items and completes when it closes; an empty list opens nothing.
QCoro::Task<> showDeleteDialog(QWidget *context, AppContext app, MediaList items);
