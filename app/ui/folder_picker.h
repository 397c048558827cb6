#pragma once

// The folder picker of our own, for desktops that offer no chooser of theirs: a dialog of the window whose
// every file-system call (the listing, the dates, the places, a typed path) runs on the threads of the folder
// it is about, so a share that answers slowly or not at all never holds the window; the picker shows that it
// is still reading, and the user may go elsewhere meanwhile. It reads nothing that another program left
// behind (Qt's own picker keeps its last folders in a file shared by every Qt program), so it only ever shows
// the folders the user went to. Paths, names and dates read left to right, at the leading edge, in both
// languages.

#include "ui/dialog_host.h"
#include "ui/folder_reader.h"

#include <QAbstractTableModel>
#include <QCoroTask>
#include <QIcon>
#include <QString>

#include <atomic>
#include <memory>
#include <optional>

class QDateTime;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QTreeView;
class GradientButton;
class ToolIconButton;

// The folders of the folder shown: name and modification time, in the order the reader gave them.
class FolderListModel : public QAbstractTableModel {
    Q_OBJECT
public:
    enum Column { name = 0, modified = 1 };
    using QAbstractTableModel::QAbstractTableModel;

    void setEntries(std::vector<FolderEntry> entries);
    // Puts in the modification times of the rows from first on.
    void setModified(int first, const QList<QDateTime> &times);
    const FolderEntry &entry(int row) const { return _entries[size_t(row)]; }
    // The headings and dates are drawn again in the language now in use.
    void retranslate();

    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    std::vector<FolderEntry> _entries;
    mutable QIcon _icon; // the folder icon in the theme's colour, made when first drawn
};

class FolderPicker : public AppDialog {
    Q_OBJECT
public:
    // What the list area shows for the folder shown.
    enum class View { reading, slow, listed, empty, unreadable };

    // Opens at startFolder (none: the home folder); a start folder that is not there starts it in the nearest
    // folder above, one that does not answer in the home folder with a note that says why.
    FolderPicker(QWidget *context, QString title, FolderReader reader, QString startFolder);
    ~FolderPicker() override;

    // The folder shown, and what its list area shows.
    QString folder() const { return _folder; }
    View view() const { return _view; }
    // The folder chosen once the picker closed with Choose or Enter; nothing otherwise.
    std::optional<QString> chosenFolder() const { return _chosen; }

    // Shows folder and starts reading it; a reading of the folder shown before is dropped.
    void goTo(const QString &folder);
    // Picks the folder selected in the list, else the folder shown, and closes.
    void choose();
    // Picks the folder whose path is typed in the path box (relative to the folder shown, "~" for home)
    // once it has answered that it is one, and closes; says so under the box when it is not.
    void chooseTyped();

private:
    void _showView(View view);
    void _listed(quint64 generation, FolderListing listing);
    // Everything in the language and theme; the state of the folder shown only.
    void _refresh();
    void _refreshState();
    static QCoro::Task<> _start(QPointer<FolderPicker> self, QString startFolder);
    static QCoro::Task<> _loadPlaces(QPointer<FolderPicker> self);
    static QCoro::Task<> _checkTyped(QPointer<FolderPicker> self, QString path);

    FolderReader _reader;
    QString _title;
    QString _folder;
    View _view = View::reading;
    std::optional<QString> _chosen;
    std::optional<QString> _unreachableStart; // the start folder that did not answer, for the note
    std::vector<FolderPlace> _places;
    quint64 _generation = 0; // of the folder shown; a reading of an earlier one is dropped
    quint64 _typedGeneration = 0;
    std::shared_ptr<std::atomic<bool>> _cancelReading;
    enum class PathMessage { none, notFolder, noAnswer };
    PathMessage _pathMessage = PathMessage::none;
    QString _pathMessageFolder;

    DialogHeader *_header;
    ToolIconButton *_up;
    QLineEdit *_path;
    QLabel *_pathNote;
    QListWidget *_placeList;
    QStackedWidget *_stack;
    QTreeView *_list;
    FolderListModel *_model;
    QLabel *_state;
    QLabel *_note;
    QPushButton *_cancel;
    GradientButton *_choose;
};

// A modification time as the picker's list shows it: year/month/day and the time of day, under Persian in the
// Jalali calendar and Persian digits ("۱۴۰۵/۰۹/۲۵  ۱۴:۵۰").
QString folderPickerDate(const QDateTime &time, bool fa);

// The picker's panel (its height at most), at which its side panel and its columns show their entries.
inline constexpr int folderPickerWidth = 900;
inline constexpr int folderPickerHeight = 560;
inline constexpr int folderPickerSidePanelWidth = 200;
