/*
 * Lays out items in wrapping rows: _doLayout walks the items in order, starts a new row when the
 * next one would pass the right edge, and either only measures or also places each item.
 * heightForWidth measures and setGeometry applies, so the same wrapping rule decides both. The
 * layout owns its items and deletes them on destruction.
 */
#include "ui/widgets/flow_layout.h"

#include <QStyle>
#include <QWidget>

FlowLayout::FlowLayout(QWidget *parent, int hSpacing, int vSpacing)
    : QLayout(parent), _hSpacing(hSpacing), _vSpacing(vSpacing) {
    setContentsMargins(0, 0, 0, 0);
}

FlowLayout::~FlowLayout() {
    // takeAt removes from the front until it returns null; each layout item is deleted here.
    while (QLayoutItem *item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem *item) { _items.append(item); }
int FlowLayout::count() const { return int(_items.size()); }
// QList::value returns null for an index out of range.
QLayoutItem *FlowLayout::itemAt(int index) const { return _items.value(index); }

QLayoutItem *FlowLayout::takeAt(int index) {
    if (index < 0 || index >= _items.size())
        return nullptr;
    QLayoutItem *item = _items.takeAt(index);
    // Invalidates so the parent recalculates without the taken item.
    invalidate();
    return item;
}

Qt::Orientations FlowLayout::expandingDirections() const { return {}; }
bool FlowLayout::hasHeightForWidth() const { return true; }
int FlowLayout::heightForWidth(int width) const { return _doLayout(QRect(0, 0, width, 0), false); }

QSize FlowLayout::minimumSize() const {
    QSize size;
    // The minimum is the largest single item, as each item can end up on a row of its own.
    for (const QLayoutItem *item : _items)
        size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

QSize FlowLayout::sizeHint() const {
    // One row of everything: what the layout would like given unlimited width.
    int width = 0, height = 0;
    for (const QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        const QSize hint = item->sizeHint();
        // Spacing goes only between items: hints of 40 and 60 with spacing 8 give 108.
        width += (width > 0 ? _hSpacing : 0) + hint.width();
        height = std::max(height, hint.height());
    }
    const QMargins m = contentsMargins();
    return QSize(width + m.left() + m.right(), height + m.top() + m.bottom()).expandedTo(minimumSize());
}

void FlowLayout::setGeometry(const QRect &rect) {
    QLayout::setGeometry(rect);
    _doLayout(rect, true);
}

int FlowLayout::_doLayout(const QRect &rect, bool apply) const {
    const QMargins m = contentsMargins();
    const QRect area = rect.marginsRemoved(m);
    const Qt::LayoutDirection direction = parentWidget() ? parentWidget()->layoutDirection() : Qt::LeftToRight;
    int x = area.x();
    int y = area.y();
    int rowHeight = 0;
    for (QLayoutItem *item : _items) {
        if (item->isEmpty())
            continue;
        // An item wider than the area is narrowed to it, at least 1 px, so it fits on a row of its
        // own.
        const QSize hint = item->sizeHint().boundedTo(QSize(std::max(area.width(), 1), QWIDGETSIZE_MAX));
        // Wrapping needs x past the row's start, so the first item of a row is placed even when it
        // is too wide.
        if (x > area.x() && x + hint.width() > area.x() + area.width()) {
            x = area.x();
            y += rowHeight + _vSpacing;
            rowHeight = 0;
        }
        if (apply)
            item->setGeometry(QStyle::visualRect(direction, area, QRect(QPoint(x, y), hint)));
        x += hint.width() + _hSpacing;
        rowHeight = std::max(rowHeight, hint.height());
    }
    // The height includes both margins: the top is already in y through area, and the bottom is
    // added.
    return y + rowHeight - rect.y() + m.bottom();
}
