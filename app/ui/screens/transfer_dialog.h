#pragma once

// The transfer dialog: confirms a list of items, lets the user check the destination folder and the job's
// options, and hands the copy job to the queue.

#include "app_context.h"
#include "models/media_item.h"
#include "ui/dialog_host.h"

#include <QCoroTask>
#include <QPointer>

#include <optional>

class QLabel;
class QPushButton;
class GradientButton;
class NoteBox;
class OptionRow;
class PathBox;

class TransferDialog : public AppDialog {
    Q_OBJECT
public:
    TransferDialog(QWidget *context, AppContext app, MediaList items);

    const MediaList &items() const { return _items; }
    const std::optional<QString> &destination() const { return _destination; }
    bool keepStructure() const { return _keepStructure; }
    bool convertHeic() const { return _convertHeic; }
    bool overwrite() const { return _overwrite; }
    bool deleteAfter() const { return _deleteAfter; }
    bool isLoading() const { return _loading; }
    bool canStart() const;

    // The parts that tests look at and click.
    QLabel *subtitleLabel() const { return _subtitle; }
    PathBox *destinationBox() const { return _path; }
    QPushButton *browseButton() const { return _browse; }
    OptionRow *keepStructureRow() const { return _keepRow; }
    OptionRow *overwriteRow() const { return _overwriteRow; }
    OptionRow *deleteAfterRow() const { return _deleteRow; }
    NoteBox *deleteWarning() const { return _warning; }
    QPushButton *cancelButton() const { return _cancel; }
    GradientButton *startButton() const { return _start; }

    // The subtitle's parts: photos (live photos too), videos and the total size, each only when above 0.
    static QString summary(const MediaList &items, bool fa);

private:
    void _refresh();
    void _pick();
    void _startJob();
    static QCoro::Task<> _resolve(QPointer<TransferDialog> self);
    static QCoro::Task<> _runPick(QPointer<TransferDialog> self);

    AppContext _app;
    const MediaList _items;
    QPointer<QWidget> _context;
    std::optional<QString> _destination;
    bool _keepStructure;
    bool _convertHeic;
    bool _overwrite;
    bool _deleteAfter;
    bool _loading = true;
    bool _picked = false; // the user chose a folder; the default resolved later must not replace it

    class DialogHeader *_header;
    QLabel *_subtitle;
    QLabel *_destinationLabel;
    PathBox *_path;
    QPushButton *_browse;
    OptionRow *_keepRow;
    OptionRow *_overwriteRow;
    OptionRow *_deleteRow;
    NoteBox *_warning;
    QPushButton *_cancel;
    GradientButton *_start;
};

// Opens the transfer dialog for items and completes when it closes; an empty list opens nothing.
QCoro::Task<> showTransferDialog(QWidget *context, AppContext app, MediaList items);
