#include "ui/folder_picker.h"

#include "core/utils/fmt.h"
#include "core/utils/localization.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QDateTime>
#include <QEvent>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QSet>
#include <QSplitter>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QToolButton>
#include <QTreeView>

namespace {

// The detail view's date column (QFileSystemModel's order: name, size, type, date).
constexpr int dateColumn = 3;
constexpr int toolButtonSize = 34;

// Cells that hold names, paths or dates: laid out left to right whatever the interface's direction, and under
// a right-to-left view still at its leading (right) edge with the icon there. The date column shows the
// interface's date instead of Qt's, which follows the system's locale rather than the interface language.
class MachineTextDelegate : public QStyledItemDelegate {
public:
    MachineTextDelegate(QSet<int> columns, QObject *parent)
        : QStyledItemDelegate(parent), _columns(std::move(columns)) {}

protected:
    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (index.column() == dateColumn)
            if (const auto *files = qobject_cast<const QFileSystemModel *>(index.model()))
                option->text = folderPickerDate(files->lastModified(index), underPersian());
        if (!_columns.contains(index.column()))
            return;
        if (option->direction == Qt::RightToLeft) {
            option->displayAlignment = Qt::AlignRight | Qt::AlignAbsolute | Qt::AlignVCenter;
            option->decorationPosition = QStyleOptionViewItem::Right;
        }
        option->direction = Qt::LeftToRight;
    }

private:
    const QSet<int> _columns;
};

// Paints the look-in box as Qt's picker does, but with a left-to-right painter: its text is drawn in the
// painter's direction, which is the application's, and a path drawn right to left moves its leading "/" to
// the end.
class LeftToRightComboPaint : public QObject {
public:
    using QObject::QObject;

    bool eventFilter(QObject *watched, QEvent *event) override {
        auto *combo = qobject_cast<QComboBox *>(watched);
        if (!combo || event->type() != QEvent::Paint)
            return false;
        struct Access : QComboBox {
            using QComboBox::initStyleOption;
        };
        const auto initStyleOption = &Access::initStyleOption;
        QStylePainter painter(combo);
        painter.setLayoutDirection(Qt::LeftToRight);
        painter.setPen(combo->palette().color(QPalette::Text));
        QStyleOptionComboBox option;
        (combo->*initStyleOption)(&option);
        option.direction = Qt::LeftToRight;
        const QRect field =
            combo->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, combo);
        option.currentText = option.fontMetrics.elidedText(option.currentText, Qt::ElideMiddle,
                                                           field.width() - option.iconSize.width() - 4);
        painter.drawComplexControl(QStyle::CC_ComboBox, option);
        painter.drawControl(QStyle::CE_ComboBoxLabel, option);
        return true;
    }
};

template <typename T> T *part(QFileDialog *picker, const char *name) {
    return picker->findChild<T *>(QLatin1String(name));
}

QString twoDigits(int n) {
    return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0'));
}

} // namespace

QString folderPickerDate(const QDateTime &time, bool fa) {
    if (!time.isValid())
        return QString();
    const QDateTime local = time.toLocalTime();
    QDate day = local.date();
    int year = day.year(), month = day.month(), dayOfMonth = day.day();
    if (fa) {
        const QList<int> jalali = Fmt::toJalali(year, month, dayOfMonth);
        year = jalali[0];
        month = jalali[1];
        dayOfMonth = jalali[2];
    }
    const QString text = QString::number(year) + u'/' + twoDigits(month) + u'/' + twoDigits(dayOfMonth) +
                         QStringLiteral("  ") + twoDigits(local.time().hour()) + u':' +
                         twoDigits(local.time().minute());
    return Fmt::digits(text, fa);
}

void prepareFolderPicker(QFileDialog *picker) {
    auto *lookIn = part<QComboBox>(picker, "lookInCombo");
    if (!lookIn)
        return; // a native picker
    picker->resize(folderPickerWidth, folderPickerHeight);

    // The row's buttons at the size of their icons, so that the look-in box has the room for a whole path.
    for (const char *name : {"backButton", "forwardButton", "toParentButton", "newFolderButton",
                             "listModeButton", "detailModeButton"})
        if (auto *button = part<QToolButton>(picker, name))
            button->setFixedSize(toolButtonSize, toolButtonSize);
    lookIn->setLayoutDirection(Qt::LeftToRight);
    lookIn->installEventFilter(new LeftToRightComboPaint(lookIn));
    lookIn->setItemDelegate(new MachineTextDelegate({0}, lookIn));
    lookIn->view()->setLayoutDirection(Qt::LeftToRight);
    if (auto *name = part<QLineEdit>(picker, "fileNameEdit"))
        name->setLayoutDirection(Qt::LeftToRight);

    if (auto *side = part<QAbstractItemView>(picker, "sidebar"))
        side->setItemDelegate(new MachineTextDelegate({0}, side));
    if (auto *list = part<QListView>(picker, "listView"))
        list->setItemDelegate(new MachineTextDelegate({0}, list));
    if (auto *details = part<QTreeView>(picker, "treeView")) {
        details->setItemDelegate(new MachineTextDelegate({0, dateColumn}, details));
        // The name takes what the other columns leave; those are as wide as their texts.
        QHeaderView *header = details->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column <= dateColumn; ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    if (auto *splitter = part<QSplitter>(picker, "splitter"); splitter && splitter->count() == 2)
        splitter->setSizes({folderPickerSidePanelWidth, folderPickerWidth - folderPickerSidePanelWidth});
}

bool addFolderPickerNote(QFileDialog *picker, const QString &note) {
    auto *grid = qobject_cast<QGridLayout *>(picker->layout());
    if (!grid || !part<QComboBox>(picker, "lookInCombo"))
        return false;
    auto *label = new QLabel(note, picker);
    label->setObjectName(QStringLiteral("pickerNote"));
    label->setWordWrap(true);
    grid->addWidget(label, grid->rowCount(), 0, 1, grid->columnCount());
    return true;
}
