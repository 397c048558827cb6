/*
 * Lists folders without holding the window: goTo raises a generation number, sets the previous
 * reading's shared cancel flag, and watches the future the reader returns. _listed drops any
 * answer whose generation is old, fills the model, then asks for the modification times, which
 * arrive in batches through setModified. A timer turns the reading state into the slow state once
 * the reader's timeout passes. The start folder, the places and a typed path go through coroutines
 * that hold a QPointer and check it after each await, since the dialog may be deleted meanwhile.
 * _refresh redraws every text and the place list for the language and theme; _refreshState redraws
 * only the notes, the list area and the up button.
 */
#include "ui/folder_picker.h"

#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "ui/widgets/common.h"

#include <QDateTime>
#include <QDir>
#include <QFutureWatcher>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace {

// The data role under which each place item keeps its path, read back when it is clicked or
// activated.
constexpr int pathRole = Qt::UserRole + 1;
// Glyphs of the icon font that only the picker uses (arrow_upward, home, computer).
constexpr Icon upIcon = Icon(0xE5D8);
constexpr Icon homeIcon = Icon(0xE88A);
constexpr Icon computerIcon = Icon(0xE30A);
// The lists' least height: with the note under them the panel still shows all without scrolling.
constexpr int listHeight = 250;

// Cells that hold names, paths or dates: laid out left to right whatever the interface's direction, and under
// a right-to-left view still at its leading (right) edge with the icon there.
class MachineTextDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    // The base fills the option first, and the right-to-left test must read its direction before
    // the last line overwrites it; otherwise a right-to-left view would lose its right alignment
    // and its right-hand icon.
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (option->direction == Qt::RightToLeft) {
            option->displayAlignment = Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter;
            option->decorationPosition = QStyleOptionViewItem::Right;
        }
        option->direction = Qt::LeftToRight;
    }
};

// Computer, and any value outside the listed kinds, ends at the shared return after the switch.
const char *placeKey(FolderPlace::Kind kind) {
    switch (kind) {
    case FolderPlace::Kind::home:
        return "common.picker_place_home";
    case FolderPlace::Kind::desktop:
        return "common.picker_place_desktop";
    case FolderPlace::Kind::pictures:
        return "common.picker_place_pictures";
    case FolderPlace::Kind::videos:
        return "common.picker_place_videos";
    case FolderPlace::Kind::computer:
        break;
    }
    return "common.picker_place_computer";
}

// Desktop, pictures and videos have no glyph of their own and take the plain folder icon through
// the default.
Icon placeIcon(FolderPlace::Kind kind) {
    switch (kind) {
    case FolderPlace::Kind::home:
        return homeIcon;
    case FolderPlace::Kind::computer:
        return computerIcon;
    default:
        return Icon::folder;
    }
}

} // namespace

// An invalid time gives an empty cell. The time is made local before its parts are taken, so the
// day shown matches the user's clock. The text is the year, '/', month, '/', day, a space, hour,
// ':' and minute, with the last four each through Fmt::twoDigits, and the whole string then passes
// through Fmt::digits with fa.
QString folderPickerDate(const QDateTime &time, bool fa) {
    if (!time.isValid())
        return QString();
    const QDateTime local = time.toLocalTime();
    QDate day = local.date();
    int year = day.year(), month = day.month(), dayOfMonth = day.day();
    if (fa) {
        // The three values are used as year, month and day, in that order, in place of the
        // Gregorian parts.
        const QList<int> jalali = Fmt::toJalali(year, month, dayOfMonth);
        year = jalali[0];
        month = jalali[1];
        dayOfMonth = jalali[2];
    }
    const QString text = QString::number(year) + u'/' + Fmt::twoDigits(month) + u'/' +
                         Fmt::twoDigits(dayOfMonth) + u' ' + Fmt::twoDigits(local.time().hour()) + u':' +
                         Fmt::twoDigits(local.time().minute());
    return Fmt::digits(text, fa);
}

// A reset rather than row inserts, so views drop their selection and every index into the old
// entries.
void FolderListModel::setEntries(std::vector<FolderEntry> entries) {
    beginResetModel();
    _entries = std::move(entries);
    endResetModel();
}

// Writes times to consecutive rows from first and stops at the first row outside the model.
// Example: first 3, three times, five rows: rows 3 and 4 are written, row ends at 5, and
// dataChanged covers rows 3 to 4 of the modified column only. If first is out of range, nothing is
// written and nothing is signalled.
void FolderListModel::setModified(int first, const QList<QDateTime> &times) {
    int row = first;
    for (const QDateTime &time : times) {
        if (row < 0 || row >= rowCount())
            break;
        _entries[size_t(row++)].modified = time;
    }
    if (row > first)
        emit dataChanged(index(first, modified), index(row - 1, modified));
}

void FolderListModel::retranslate() {
    // Clearing the cached icon makes the next data() call build it again in the current theme's
    // colour.
    _icon = QIcon(); // the theme may have changed too
    emit headerDataChanged(Qt::Horizontal, 0, columnCount() - 1);
    // Every cell is signalled, not only the dates, because the date text depends on whether
    // Persian is in use.
    if (!_entries.empty())
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

// A flat table: a valid parent, which would be a row, has no children.
int FolderListModel::rowCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : int(_entries.size());
}

int FolderListModel::columnCount(const QModelIndex &parent) const {
    return parent.isValid() ? 0 : 2;
}

// Rows past the end give an empty value. The name column shows the name, and the other column
// shows the date in Persian form whenever underPersian() says so. Tooltips and the icon appear on
// the name column only, and the icon is built once into the mutable cache.
QVariant FolderListModel::data(const QModelIndex &index, int role) const {
    if (!index.isValid() || index.row() >= rowCount())
        return {};
    const FolderEntry &e = entry(index.row());
    if (role == Qt::DisplayRole)
        return index.column() == name ? e.name : folderPickerDate(e.modified, underPersian());
    if (role == Qt::ToolTipRole && index.column() == name)
        return e.name;
    if (role == Qt::DecorationRole && index.column() == name) {
        if (_icon.isNull())
            _icon = QIcon(MaterialIcons::pixmap(Icon::folder, AppThemeX::colors(nullptr).primary, 18, 2));
        return _icon;
    }
    return {};
}

QVariant FolderListModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return {};
    // Any section other than name takes the modified heading.
    return ::tr(section == name ? "common.picker_name" : "common.picker_modified");
}

// Builds the rows of the body from top to bottom, then connects theme and language changes to
// _refresh. With no start folder the picker goes home at once. Otherwise it shows the cleaned path
// in the reading state while _start finds the nearest folder that exists.
FolderPicker::FolderPicker(QWidget *context, QString title, FolderReader reader, QString startFolder)
    : AppDialog(context, DialogOptions{.maxWidth = folderPickerWidth, .maxHeight = folderPickerHeight}),
      _reader(std::move(reader)), _title(std::move(title)),
      _header(new DialogHeader(Icon::folderOpen, QString())) {
    setObjectName(QStringLiteral("folderPicker"));
    body()->addWidget(_header);

    auto *pathRow = new QHBoxLayout;
    pathRow->setSpacing(8);
    // Goes to the folder above the one shown; _refreshState disables the button at the root.
    _up = new ToolIconButton(upIcon, QString(), [this] { goTo(folderAbove(_folder)); }, false,
                             std::nullopt, this);
    _up->setObjectName(QStringLiteral("pickerUp"));
    pathRow->addWidget(_up);
    _path = new QLineEdit(this);
    _path->setObjectName(QStringLiteral("pickerPath"));
    _path->setLayoutDirection(Qt::LeftToRight);
    _path->setClearButtonEnabled(false);
    connect(_path, &QLineEdit::returnPressed, this, [this] { chooseTyped(); });
    // textEdited fires only for the user's typing, not for setText in goTo, so only editing clears
    // an old error under the box.
    connect(_path, &QLineEdit::textEdited, this, [this] {
        _pathMessage = PathMessage::none;
        _refreshState();
    });
    pathRow->addWidget(_path, 1);
    body()->addLayout(pathRow);
    _pathNote = new QLabel(this);
    _pathNote->setObjectName(QStringLiteral("pickerPathNote"));
    _pathNote->setWordWrap(true);
    _pathNote->hide();
    body()->addWidget(_pathNote);

    auto *lists = new QHBoxLayout;
    lists->setSpacing(12);
    _placeList = new QListWidget(this);
    _placeList->setObjectName(QStringLiteral("pickerPlaces"));
    _placeList->setFixedWidth(folderPickerSidePanelWidth);
    _placeList->setMinimumHeight(listHeight);
    _placeList->setItemDelegate(new MachineTextDelegate(_placeList));
    // A click goes there, as do Enter and, where the style says so, a double click (once).
    const auto goToPlace = [this](QListWidgetItem *item) {
        const QString place = QDir::cleanPath(item->data(pathRole).toString());
        // After the first goTo the view is reading, so a second signal for the same item does
        // nothing.
        if (place != _folder || _view == View::unreadable)
            goTo(place);
    };
    connect(_placeList, &QListWidget::itemClicked, this, goToPlace);
    connect(_placeList, &QListWidget::itemActivated, this, goToPlace);
    lists->addWidget(_placeList);

    _stack = new QStackedWidget(this);
    _model = new FolderListModel(this);
    _list = new QTreeView(_stack);
    _list->setObjectName(QStringLiteral("pickerList"));
    _list->setModel(_model);
    _list->setRootIsDecorated(false);
    _list->setUniformRowHeights(true);
    _list->setItemsExpandable(false);
    _list->setAllColumnsShowFocus(true);
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
    _list->setSelectionBehavior(QAbstractItemView::SelectRows);
    _list->setItemDelegate(new MachineTextDelegate(_list));
    _list->setMinimumHeight(listHeight);
    QHeaderView *header = _list->header();
    header->setStretchLastSection(false);
    header->setSectionResizeMode(FolderListModel::name, QHeaderView::Stretch);
    header->setSectionResizeMode(FolderListModel::modified, QHeaderView::ResizeToContents);
    header->setSectionsMovable(false);
    // Adds a slash only when the folder shown does not end in one: "/" and "usr" give "/usr",
    // "/home" and "a" give "/home/a".
    connect(_list, &QTreeView::activated, this, [this](const QModelIndex &index) {
        if (index.isValid())
            goTo(_folder + (_folder.endsWith(u'/') ? QString() : QStringLiteral("/")) +
                 _model->entry(index.row()).name);
    });
    _stack->addWidget(_list);
    _state = new QLabel(_stack);
    _state->setObjectName(QStringLiteral("pickerState"));
    _state->setWordWrap(true);
    _state->setAlignment(Qt::AlignCenter);
    _state->setMinimumHeight(listHeight);
    _stack->addWidget(_state);
    lists->addWidget(_stack, 1);
    body()->addLayout(lists, 1);

    _note = new QLabel(this);
    _note->setObjectName(QStringLiteral("pickerNote"));
    _note->setWordWrap(true);
    _note->hide();
    body()->addWidget(_note);

    _cancel = new QPushButton(this);
    _cancel->setObjectName(QStringLiteral("pickerCancel"));
    AppTheme::setButtonKind(_cancel, ButtonKind::text);
    connect(_cancel, &QPushButton::clicked, this, [this] { reject(); });
    // The choose callback and the coroutines get this guard and check it before touching the
    // picker.
    QPointer<FolderPicker> self(this);
    _choose = new GradientButton(QString(), Icon::check, [self] {
        if (self)
            self->choose();
    });
    _choose->setObjectName(QStringLiteral("pickerChoose"));
    footer()->addStretch(1);
    footer()->addWidget(_cancel);
    footer()->addWidget(_choose);

    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });

    // Home and the root are shown until reader.places() answers and _loadPlaces replaces them.
    _places = {{FolderPlace::Kind::home, QDir::homePath()}, {FolderPlace::Kind::computer, QDir::rootPath()}};
    if (startFolder.isEmpty()) {
        goTo(QDir::homePath());
    } else {
        // Shown at once; which folder it is comes from a look off this thread.
        _folder = QDir::cleanPath(startFolder);
        _path->setText(_folder);
        _showView(View::reading);
        _start(self, startFolder);
    }
    _refresh();
    _loadPlaces(self);
}

// Sets the flag that a reading still running elsewhere shares through its shared_ptr, so it can
// stop after the picker is gone.
FolderPicker::~FolderPicker() {
    if (_cancelReading)
        *_cancelReading = true;
}

QCoro::Task<> FolderPicker::_start(QPointer<FolderPicker> self, QString startFolder) {
    // The reader is copied to a local before the await, because self may be deleted while it
    // waits.
    const FolderReader reader = self->_reader;
    const std::optional<QString> folder = co_await reader.nearestFolder(startFolder);
    // Any goTo since construction, such as a place clicked, leaves _generation above zero, so the
    // late start answer is dropped.
    if (!self || self->_generation != 0)
        co_return; // gone, or the user went elsewhere meanwhile
    // No answer means the start folder did not respond: the note names it and the picker opens at
    // home. An empty answer also falls back to home.
    if (!folder)
        self->_unreachableStart = startFolder;
    self->goTo(folder && !folder->isEmpty() ? *folder : QDir::homePath());
}

QCoro::Task<> FolderPicker::_loadPlaces(QPointer<FolderPicker> self) {
    const FolderReader reader = self->_reader;
    std::vector<FolderPlace> places = co_await reader.places();
    if (!self)
        co_return;
    self->_places = std::move(places);
    self->_refresh();
}

void FolderPicker::goTo(const QString &folder) {
    // The order matters: the old reading is cancelled and the generation raised before the new
    // reading starts, so nothing late from the old folder can fill the list.
    ++_generation;
    if (_cancelReading)
        *_cancelReading = true;
    _cancelReading = std::make_shared<std::atomic<bool>>(false);
    _folder = QDir::cleanPath(folder);
    _path->setText(_folder);
    _pathMessage = PathMessage::none;
    _model->setEntries({});
    _showView(View::reading);

    const quint64 generation = _generation;
    auto *watcher = new QFutureWatcher<FolderListing>(this);
    // The watcher belongs to the picker and deletes itself after handing its result to _listed,
    // which checks the generation.
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, generation] {
        watcher->deleteLater();
        _listed(generation, watcher->result());
    });
    watcher->setFuture(_reader.list(_folder, _cancelReading));
    // Acts only if this folder is still shown and still unanswered; a listing that arrived in
    // time, or a move elsewhere, makes the timer do nothing.
    QTimer::singleShot(_reader.timeout(), this, [this, generation] {
        if (generation == _generation && _view == View::reading)
            _showView(View::slow);
    });
}

void FolderPicker::_listed(quint64 generation, FolderListing listing) {
    if (generation != _generation)
        return; // the user went elsewhere meanwhile
    // A failed listing shows unreadable, a listing with no entries shows empty, and anything else
    // shows the list.
    const bool listed = listing.state == FolderListing::State::listed;
    const bool empty = listing.entries.empty();
    // The names are copied before the entries move into the model. Times are asked for in the same
    // order, so result i belongs to row i.
    QStringList names;
    names.reserve(qsizetype(listing.entries.size()));
    for (const FolderEntry &entry : listing.entries)
        names << entry.name;
    _model->setEntries(std::move(listing.entries));
    _showView(!listed ? View::unreadable : empty ? View::empty : View::listed);
    if (names.isEmpty())
        return;
    auto *times = new QFutureWatcher<QDateTime>(this);
    // first and end form a half-open range of results that are ready, written into the model from
    // row first; batches from an older folder are ignored.
    connect(times, &QFutureWatcherBase::resultsReadyAt, this, [this, times, generation](int first, int end) {
        if (generation != _generation)
            return;
        QList<QDateTime> read;
        for (int i = first; i < end; ++i)
            read << times->resultAt(i);
        _model->setModified(first, read);
    });
    connect(times, &QFutureWatcherBase::finished, times, &QObject::deleteLater);
    times->setFuture(_reader.modifiedTimes(_folder, names, _cancelReading));
}

void FolderPicker::_showView(View view) {
    _view = view;
    _refreshState();
}

// A selected row counts only while the list itself is shown; otherwise the folder shown is chosen.
// Example: folder "/home" with "docs" selected gives "/home/docs".
void FolderPicker::choose() {
    const QModelIndexList selected = _list->selectionModel()->selectedRows();
    QString folder = _folder;
    if (_view == View::listed && !selected.isEmpty())
        folder = QDir::cleanPath(_folder + u'/' + _model->entry(selected.first().row()).name);
    _chosen = folder;
    accept();
}

void FolderPicker::chooseTyped() {
    // Text that is empty after trimming does nothing. pickerPath resolves the typed text against
    // the folder shown.
    const QString typed = _path->text().trimmed();
    if (typed.isEmpty())
        return;
    _checkTyped(QPointer<FolderPicker>(this), pickerPath(typed, _folder));
}

QCoro::Task<> FolderPicker::_checkTyped(QPointer<FolderPicker> self, QString path) {
    // The counter rises before the await, while self is still valid, so only the newest typed path
    // may act; an answer to an earlier one returns.
    const quint64 asked = ++self->_typedGeneration;
    const FolderReader reader = self->_reader;
    const std::optional<PathKind> kind = co_await reader.kindOf(path);
    // Also stops if the dialog has already closed, for example through Cancel while the check was
    // running.
    if (!self || self->isFinished() || asked != self->_typedGeneration)
        co_return;
    // An empty optional compares unequal here. A known kind other than folder gives the not-folder
    // message; no answer gives the unreachable message with the path.
    if (kind == PathKind::folder) {
        self->_chosen = path;
        self->accept();
        co_return;
    }
    self->_pathMessage = kind ? PathMessage::notFolder : PathMessage::noAnswer;
    self->_pathMessageFolder = path;
    self->_refreshState();
}

void FolderPicker::_refresh() {
    // Place icons are drawn at the widget's pixel ratio in the current primary colour, and the
    // list is cleared and rebuilt rather than edited.
    const qreal dpr = devicePixelRatioF();
    _header->setTitle(_title);
    _up->setTooltip(::tr("common.picker_up"));
    _path->setPlaceholderText(::tr("common.picker_path"));
    _path->setAccessibleName(::tr("common.picker_path"));
    _placeList->clear();
    for (const FolderPlace &place : _places) {
        auto *item = new QListWidgetItem(
            QIcon(MaterialIcons::pixmap(placeIcon(place.kind), AppThemeX::colors(this).primary, 18, dpr)),
            ::tr(placeKey(place.kind)), _placeList);
        item->setData(pathRole, place.path);
        item->setToolTip(place.path);
    }
    _model->retranslate();
    _cancel->setText(::tr("common.cancel"));
    _choose->setLabel(::tr("common.picker_choose"));
    _refreshState();
}

void FolderPicker::_refreshState() {
    const TextTheme &text = AppThemeX::text(this);
    const AppTokens &t = AppThemeX::tokens(this);
    // Up is disabled only at the root path.
    _up->setEnabled(_folder != QDir::rootPath());
    if (_pathMessage == PathMessage::none) {
        _pathNote->hide();
    } else {
        const QString message =
            _pathMessage == PathMessage::notFolder
                ? ::tr("common.picker_not_folder")
                : ::tr("common.folder_unreachable", {{QStringLiteral("folder"), _pathMessageFolder}});
        text.bodySmall.withColor(t.danger).applyTo(_pathNote, message);
        _pathNote->show();
    }

    // The listed view leaves the state text empty and brings the list to the front; every other
    // view shows the state label.
    QString state;
    switch (_view) {
    case View::listed:
        break;
    case View::reading:
        state = ::tr("common.picker_reading");
        break;
    case View::slow:
        state = ::tr("common.picker_folder_slow", {{QStringLiteral("folder"), _folder}});
        break;
    case View::empty:
        state = ::tr("common.picker_empty");
        break;
    case View::unreadable:
        state = ::tr("common.picker_unreadable", {{QStringLiteral("folder"), _folder}});
        break;
    }
    text.bodyMedium.withColor(t.muted).applyTo(_state, state);
    _stack->setCurrentWidget(_view == View::listed ? static_cast<QWidget *>(_list) : _state);

    // Once set, the unreachable-start note stays: nothing here hides it again.
    if (_unreachableStart) {
        text.bodyMedium.withColor(t.warning).applyTo(
            _note, ::tr("common.picker_folder_unreachable",
                        {{QStringLiteral("folder"), *_unreachableStart}}));
        _note->show();
    }
}
