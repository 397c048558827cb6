/*
 * Shows the library provider's visible items in a grid it paints itself, with a toolbar of filters
 * and actions above it, a backup banner, empty states and a floating selection bar. GalleryLayout
 * splits a sorted item list into month sections and computes where each heading and tile lies.
 * GalleryGrid copies tiles at rest from cached composed images, tells the thumbnail memo which
 * paths it wants, and composes nearby tiles between frames. Large lists get their sections on a
 * worker, and a request number throws away builds that a newer list has outdated. GalleryScreen
 * merges change notifications into one queued refresh and turns keys and taps into selection
 * changes or dialogs.
 */
#include "ui/screens/gallery_screen.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "core/utils/signal_wait.h"
#include "core/utils/worker.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/transfer_service.h"
#include "ui/screens/backup_dialog.h"
#include "ui/screens/delete_dialog.h"
#include "ui/screens/preview_dialog.h"
#include "ui/screens/shortcuts_dialog.h"
#include "ui/screens/transfer_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/date_range_dialog.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QSlider>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

namespace {

// Interval of the single-shot frame timer, about sixty frames a second; it is restarted only while
// something on screen moves.
constexpr int frameMs = 16;
// Gap between the selection bar and the bottom of the body; the larger gap is used while the
// transfers provider reports a banner job.
constexpr int barGap = 20;
constexpr int barGapOverTransferBar = 96;
constexpr int barAnimationMs = 200;
// Width of the toolbar's content below which the actions move under the filters; _applyWidth
// compares it with the width minus the 56 pixels of side margins.
constexpr int narrowToolbar = 620;

// Control or Meta counts, so both modifier keys act alike for multi-select and select-all.
bool controlHeld(Qt::KeyboardModifiers m) { return m & (Qt::ControlModifier | Qt::MetaModifier); }

// The creation date when present, otherwise the modification date; both may be absent, and such
// items end up under the unknown-date heading.
std::optional<QDateTime> itemDate(const MediaItem &item) { return item.created ? item.created : item.modified(); }

// Year and month of a day as one number, in the Jalali calendar under Persian, else the Gregorian one.
int monthIndex(QDate day, bool fa) {
    if (!fa)
        return day.year() * 12 + day.month() - 1;
    // The list holds the Jalali year, month and day in that order. Example on the Gregorian path:
    // 15 March 2024 gives 2024 * 12 + 3 - 1 = 24290, and April gives 24291; only equality between
    // neighbours is ever used.
    const QList<int> jalali = Fmt::toJalali(day.year(), day.month(), day.day());
    return jalali[0] * 12 + jalali[1] - 1;
}

// Applies the given style in the theme's muted colour and sets the text in the same call.
void setMuted(QLabel *label, const TextStyle &style, const QString &text, const QWidget *context) {
    style.withColor(AppThemeX::tokens(context).muted).applyTo(label, text);
}

// Checkable so the chip can show an active filter; its checked state is set from the library in
// refresh, not kept from the click.
QPushButton *chipButton(QWidget *parent) {
    auto *b = new QPushButton(parent);
    b->setCheckable(true);
    AppTheme::setButtonKind(b, ButtonKind::chip);
    return b;
}

} // namespace

// The dialogs that the gallery opens; none is awaited but the date range, whose answer it applies.
namespace GalleryDialogs {
namespace {

// The returned task is discarded: the dialog runs by itself and the gallery goes on without
// waiting for it.
void openBackup(QWidget *context, const AppContext &app) { showBackupDialog(context, app); }
void openDelete(QWidget *context, const AppContext &app, MediaList items) {
    showDeleteDialog(context, app, std::move(items));
}
void openTransfer(QWidget *context, const AppContext &app, MediaList items) {
    showTransferDialog(context, app, std::move(items));
}
void openPreview(QWidget *context, const AppContext &app, MediaItemPtr item, MediaList items) {
    showPreviewDialog(context, app, std::move(item), std::move(items));
}
void openShortcuts(QWidget *context) { showShortcutsDialog(context); }

// The range dialog opens with the library's current bounds. Context is a guarded pointer because
// the gallery may be destroyed while the dialog is open; the answer is applied only if it still
// exists.
QCoro::Task<> pickDateRange(QPointer<QWidget> context, LibraryProvider *library) {
    const std::optional<DateRange> range = co_await showDateRangeDialog(context.data(), library->from, library->to);
    // Dismissed, or the gallery is gone: nothing changes.
    if (!context || !range)
        co_return;
    library->setDateRange(range->from, range->to);
}

// The returned task is not kept; pickDateRange applies the chosen range when the dialog closes.
void openDateRange(QWidget *context, const AppContext &app) { pickDateRange(context, app.library); }

} // namespace
} // namespace GalleryDialogs

// ---- GalleryLayout ----

QList<GallerySection> GalleryLayout::buildSections(const MediaList &items, SortMode sort, bool fa) {
    // The dates are gathered first so monthRuns works on plain values, the same input the worker
    // path hands it.
    std::vector<std::optional<QDateTime>> dates;
    dates.reserve(std::size_t(items.size()));
    for (const MediaItemPtr &item : items)
        dates.push_back(itemDate(*item));
    return titled(monthRuns(dates, sort, fa), fa);
}

QList<GalleryLayout::Run> GalleryLayout::monthRuns(const std::vector<std::optional<QDateTime>> &dates, SortMode sort,
                                                   bool fa) {
    // Name and size sorts have no date order, so the whole list is one run without a heading;
    // titled then gives it an empty title and setGeometry reserves no heading space.
    if (sort != SortMode::newest && sort != SortMode::oldest)
        return {Run{std::nullopt, 0, int(dates.size()), false}};
    QList<Run> runs;
    // Items come sorted by the same date, so a month is one run: compare the year and month only, in the
    // calendar of the headings, so that one heading never stands over two runs.
    std::optional<int> previous;
    // Forces a run at index 0 even when the first item has no date, since its empty month would
    // otherwise equal the empty previous and the count would go to a run that does not exist.
    bool started = false;
    QDate lastDay;
    int lastMonth = 0;
    for (int i = 0; i < int(dates.size()); ++i) {
        const std::optional<QDateTime> &date = dates[std::size_t(i)];
        std::optional<int> month;
        if (date && date->isValid()) {
            const QDate day = Fmt::localDate(*date);
            // Neighbours mostly share their day; the Jalali conversion runs once per day.
            if (day != lastDay) {
                lastDay = day;
                lastMonth = monthIndex(day, fa);
            }
            month = lastMonth;
        }
        if (!started || month != previous) {
            // The run keeps its first item's date only when it is dated, so titled labels an
            // undated run as unknown. Example, newest first: 5 March, 1 March, 28 February, none,
            // none give the runs (March, 0, 2), (February, 2, 1) and (unknown, 3, 2).
            runs.append({month ? date : std::optional<QDateTime>(), i, 0, true});
            previous = month;
            started = true;
        }
        ++runs.last().count;
    }
    return runs;
}

// A run without a heading gets an empty title, and an empty title is what setGeometry and
// headingsIn read as no heading.
QList<GallerySection> GalleryLayout::titled(const QList<Run> &runs, bool fa) {
    QList<GallerySection> sections;
    sections.reserve(runs.size());
    for (const Run &run : runs) {
        QString title;
        if (run.heading)
            title = run.date ? Fmt::monthYear(*run.date, fa) : ::tr(QStringLiteral("gallery.date_unknown"));
        sections.append({title, run.first, run.count});
    }
    return sections;
}

// The item count is the furthest end of any section, which needs no order among sections. Before
// any layout has run the tile extent is 0, so 160 is used as the first guess.
void GalleryLayout::setSections(QList<GallerySection> sections) {
    _sections = std::move(sections);
    _itemCount = 0;
    for (const GallerySection &s : _sections)
        _itemCount = std::max(_itemCount, s.first + s.count);
    setGeometry(_width, _tile > 0 ? _tile : 160);
}

// Columns are the row width divided by tile extent plus spacing, rounded up, and the tile then
// shares the row exactly. Example with a spacing of 8: a 1000-pixel row and an extent of 160 give
// ceil(1000 / 168) = 6 columns and tiles of (1000 - 40) / 6 = 160 pixels. Each section's heading
// band and grid are then stacked downwards from topGap.
void GalleryLayout::setGeometry(double viewWidth, double tileExtent) {
    _width = viewWidth;
    const double row = std::max(1.0, viewWidth - 2 * inset);
    _columns = std::max(1, int(std::ceil(row / (std::max(1.0, tileExtent) + spacing))));
    _tile = (row - spacing * (_columns - 1)) / _columns;
    _placed.clear();
    _placed.reserve(_sections.size());
    double y = topGap;
    for (const GallerySection &s : _sections) {
        Placed p;
        p.headingTop = y;
        if (!s.title.isEmpty())
            y += headingHeight;
        p.gridTop = y;
        // Rounded up, so a partial last row still takes a full row; a section with no items has 0
        // rows and adds no height.
        p.rows = (s.count + _columns - 1) / _columns;
        if (p.rows > 0)
            y += p.rows * _tile + (p.rows - 1) * spacing;
        _placed.append(p);
    }
    _height = y + bottomGap;
}

// Sections are ordered by their first index, so upper_bound finds the first section starting after
// index and the one before it holds the index; -1 means index lies before the first section.
int GalleryLayout::_sectionOf(int index) const {
    auto it = std::upper_bound(_sections.begin(), _sections.end(), index,
                               [](int i, const GallerySection &s) { return i < s.first; });
    return int(it - _sections.begin()) - 1;
}

QRectF GalleryLayout::itemRect(int index) const {
    const int s = _sectionOf(index);
    // Past the section's count means past the last item, and the empty rect tells callers nothing
    // is there.
    if (s < 0 || index >= _sections[s].first + _sections[s].count)
        return {};
    const int k = index - _sections[s].first;
    const int row = k / _columns, col = k % _columns;
    // Content coordinates, left to right; GalleryGrid mirrors them for right-to-left layouts. The
    // same pitch steps both columns and rows.
    return {inset + col * _rowPitch(), _placed[s].gridTop + row * _rowPitch(), _tile, _tile};
}

QRectF GalleryLayout::headingRect(int section) const {
    if (section < 0 || section >= _sections.size() || _sections[section].title.isEmpty())
        return {};
    return {0, _placed[section].headingTop, _width, headingHeight};
}

// The point is in content coordinates with left-to-right x. Points in the gap between tiles, to
// the right of the last column, or in a heading band (which lands on the previous section past its
// last row) give -1.
int GalleryLayout::indexAt(QPointF point) const {
    if (_sections.isEmpty() || point.x() < inset)
        return -1;
    // The last section that starts above the point.
    auto it = std::upper_bound(_placed.begin(), _placed.end(), point.y(),
                               [](double y, const Placed &p) { return y < p.gridTop; });
    const int s = int(it - _placed.begin()) - 1;
    if (s < 0)
        return -1;
    const double dy = point.y() - _placed[s].gridTop;
    const double dx = point.x() - inset;
    const int row = int(dy / _rowPitch()), col = int(dx / _rowPitch());
    // Besides the bounds, a remainder of a tile or more within a pitch means the point is in the
    // spacing between two tiles.
    if (row >= _placed[s].rows || col >= _columns || dy - row * _rowPitch() >= _tile ||
        dx - col * _rowPitch() >= _tile)
        return -1;
    const int k = row * _columns + col;
    // The last row may be partial, so a cell past the section's count is empty.
    return k < _sections[s].count ? _sections[s].first + k : -1;
}

// Returns the first and last item index whose rows overlap the content range [top, bottom). Starts
// at the section whose grid begins at or above top and stops at the first heading at or below
// bottom. When nothing overlaps it returns {0, -1}, so a loop from first to last runs zero times.
std::pair<int, int> GalleryLayout::itemsIn(double top, double bottom) const {
    int first = -1, last = -2;
    auto from = std::upper_bound(_placed.begin(), _placed.end(), top,
                                 [](double y, const Placed &p) { return y < p.gridTop; });
    int s = std::max(0, int(from - _placed.begin()) - 1);
    for (; s < _sections.size(); ++s) {
        const Placed &p = _placed[s];
        if (p.headingTop >= bottom)
            break;
        if (p.rows == 0)
            continue;
        // The pitch includes the spacing after each row, which the last row does not have.
        const double gridBottom = p.gridTop + p.rows * _rowPitch() - spacing;
        if (gridBottom <= top)
            continue;
        const int firstRow = std::clamp(int((top - p.gridTop) / _rowPitch()), 0, p.rows - 1);
        // The ceiling counts a row that is only partly in view. Example with a pitch of 168 and a
        // grid starting at 0: the range 200 to 700 gives first row 1 and last row ceil(700 / 168)
        // - 1 = 4.
        const int lastRow = std::clamp(int(std::ceil((bottom - p.gridTop) / _rowPitch())) - 1, 0, p.rows - 1);
        const int a = _sections[s].first + firstRow * _columns;
        // Capped at the section's last item, since its last row may be partial.
        const int b = std::min(_sections[s].first + _sections[s].count - 1, _sections[s].first + (lastRow + 1) * _columns - 1);
        if (first < 0)
            first = a;
        last = b;
    }
    if (first < 0)
        return {0, -1};
    return {first, last};
}

// A heading counts when its band overlaps [top, bottom); the search starts at the last section
// whose heading begins at or above top.
QList<int> GalleryLayout::headingsIn(double top, double bottom) const {
    QList<int> out;
    auto from = std::upper_bound(_placed.begin(), _placed.end(), top,
                                 [](double y, const Placed &p) { return y < p.headingTop; });
    for (int s = std::max(0, int(from - _placed.begin()) - 1); s < _sections.size(); ++s) {
        if (_placed[s].headingTop >= bottom)
            break;
        if (!_sections[s].title.isEmpty() && _placed[s].headingTop + headingHeight > top)
            out.append(s);
    }
    return out;
}

// ---- GalleryGrid ----

size_t qHash(const GalleryTileKey &key, size_t seed) {
    // Hashes the fields that decide which composed tile image a key selects.
    return qHashMulti(seed, key.path, key.width, key.height, key.flags, key.thumb, key.background);
}

// The click helper works with paths; each callback finds the item again at call time and does
// nothing when that path is no longer in the list.
GalleryGrid::GalleryGrid(LibraryProvider &library, DeviceProvider &device, QWidget *parent)
    : QAbstractScrollArea(parent), _library(library), _device(device),
      _animations(std::make_unique<MediaTileAnimations>()), _clicks(new MediaTileClicks(this)),
      _frameTimer(new QTimer(this)) {
    setObjectName(QStringLiteral("galleryGrid"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // An always-shown bar keeps the viewport width, and with it the column count, from changing
    // when the content grows past or shrinks under the view's height.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    viewport()->setMouseTracking(true);
    // The grid paints its whole area itself, so nothing beneath it is painted first on every scroll step.
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    setFocusPolicy(Qt::NoFocus);
    verticalScrollBar()->setSingleStep(48);
    // Single-shot: paintEvent restarts the timer only while a tile or thumbnail still moves, so an
    // idle grid stops repainting.
    _frameTimer->setSingleShot(true);
    _frameTimer->setInterval(frameMs);
    connect(_frameTimer, &QTimer::timeout, viewport(), qOverload<>(&QWidget::update));
    // A newly ready thumbnail repaints its tile, if in view, and drops its settled entry so the
    // next paint asks the memo again.
    connect(&ThumbMemo::instance(), &ThumbMemo::thumbReady, this, [this](const QString &path) { _repaintPath(path); });
    // Every remembered settled key refers to thumbnails the memo no longer holds, so all of them
    // are forgotten.
    connect(&ThumbMemo::instance(), &ThumbMemo::cleared, this, [this] {
        _settled.clear();
        viewport()->update();
    });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, viewport(), qOverload<>(&QWidget::update));
    _clicks->onTap = [this](const QString &path, Qt::KeyboardModifiers modifiers) {
        if (auto item = _itemForPath(path); item && _onTap)
            _onTap(item, modifiers);
    };
    _clicks->onDoubleTap = [this](const QString &path) {
        if (auto item = _itemForPath(path); item && _onDoubleTap)
            _onDoubleTap(item);
    };
    _clicks->onToggle = [this](const QString &path) {
        if (auto item = _itemForPath(path); item && _onToggle)
            _onToggle(item);
    };
}

// Empties this grid's wanted set in the thumbnail memo before the grid goes away.
GalleryGrid::~GalleryGrid() { ThumbMemo::instance().setWanted(this, {}); }

void GalleryGrid::setActions(TapAction onTap, ItemAction onDoubleTap, ItemAction onToggle) {
    _onTap = std::move(onTap);
    _onDoubleTap = std::move(onDoubleTap);
    _onToggle = std::move(onToggle);
}

// A list is identified by its data pointer, size, sort and language. The same identity means the
// same sections, so only the stored list and perhaps the tile size change. A new identity starts a
// new request: lists above inlineLimit get their sections on a worker, smaller ones are sectioned
// here at once.
void GalleryGrid::setItems(const MediaList &items, double tileExtent) {
    const bool fa = underPersian();
    const int sort = int(_library.sort);
    const bool sameKey =
        items.constData() == _keyData && items.size() == _keySize && sort == _keySort && int(fa) == _keyFa;
    if (!sameKey) {
        _keyData = items.constData();
        _keySize = items.size();
        _keySort = sort;
        _keyFa = fa;
        ++_incomingRequest;
        if (items.size() > inlineLimit) {
            _sectionsOnWorker(items, _library.sort, fa, tileExtent);
            return;
        }
        // The pending worker build is already outdated by the new request number; its list is let
        // go of on the worker.
        if (!_incoming.isEmpty())
            releaseOnWorker(std::move(_incoming));
        _showItems(items, GalleryLayout::buildSections(items, _library.sort, fa), tileExtent);
        return;
    }
    // While a worker build is pending, a list with the same identity replaces the one it will
    // show, so the build ends with the newest list.
    if (!_incoming.isEmpty()) {
        _incoming = items;
        return;
    }
    _items = items;
    // A changed tile size only needs new geometry, not new sections.
    if (tileExtent != _tileExtent) {
        _tileExtent = tileExtent;
        _relayout();
    }
    viewport()->update();
}

void GalleryGrid::_showItems(const MediaList &items, QList<GallerySection> sections, double tileExtent) {
    // The list shown before is let go of where freeing it holds up no one.
    if (_items.size() > inlineLimit)
        releaseOnWorker(std::exchange(_items, items));
    else
        _items = items;
    ++_sectionBuilds;
    _layout.setSections(std::move(sections));
    _tileExtent = tileExtent;
    _relayout();
    viewport()->update();
}

// The request number is taken once and compared after every suspension. The list also goes into
// _incoming, the list the build will show; a list that was already waiting there is replaced and
// freed on the worker.
QCoro::Task<> GalleryGrid::_sectionsOnWorker(MediaList items, SortMode sort, bool fa, double tileExtent) {
    const int request = _incomingRequest;
    if (_incoming.isEmpty())
        _incoming = items;
    else
        releaseOnWorker(std::exchange(_incoming, items));
    const QPointer<GalleryGrid> self(this);
    // The dates are copied here, where the photo-database merge writes them, a slice per turn of the event
    // loop; a merge meanwhile starts the copy again.
    std::vector<std::optional<QDateTime>> dates;
    dates.reserve(std::size_t(items.size()));
    int libraryVersion = _device.libraryVersion;
    // Copies the dates a slice at a time and yields to the event loop between slices. Example with
    // a slice of 4000 and 10000 items: it copies 4000, 4000 and 2000 and yields twice, and the
    // break skips a yield after the last slice. After each yield it stops if the grid is gone or a
    // newer request exists, and it starts again from 0 if the library version changed.
    for (qsizetype at = 0; at < items.size();) {
        const qsizetype end = std::min(items.size(), at + dateSlice);
        for (qsizetype i = at; i < end; ++i)
            dates.push_back(itemDate(*std::as_const(items)[i]));
        at = end;
        if (at == items.size())
            break;
        co_await nextTurn();
        if (!self || request != _incomingRequest) {
            releaseOnWorker(std::move(items));
            co_return;
        }
        if (libraryVersion != _device.libraryVersion) {
            libraryVersion = _device.libraryVersion;
            dates.clear();
            at = 0;
        }
    }
    // Held only while its dates are read (the list to show is _incoming), and let go of where freeing it,
    // were it the last hold, holds up no one.
    releaseOnWorker(std::move(items));
    // The dates move into the job, so the worker owns them; monthRuns is static and touches no
    // grid state.
    auto cut = [dates = std::move(dates), sort, fa] { return GalleryLayout::monthRuns(dates, sort, fa); };
    const QList<GalleryLayout::Run> runs = co_await runOnWorker(std::move(cut));
    // Gone, or a newer list came meanwhile: that one is shown instead.
    if (!self || request != _incomingRequest)
        co_return;
    // _incoming may have been replaced by setItems since the copy began, but only by a list with
    // the same identity, so the runs still fit it.
    const MediaList latest = std::move(_incoming);
    _incoming.clear();
    _showItems(latest, GalleryLayout::titled(runs, fa), tileExtent);
}

void GalleryGrid::scrollToTop() {
    verticalScrollBar()->setValue(0);
}

// The scroll range's maximum is at least 1, and a page step of one view height makes Page Down
// move by a whole screen.
void GalleryGrid::_relayout() {
    _layout.setGeometry(viewport()->width(), _tileExtent);
    // Always scrollable, even when the content is shorter than the view.
    const int height = viewport()->height();
    verticalScrollBar()->setRange(0, std::max(1, int(std::ceil(_layout.contentHeight())) - height));
    verticalScrollBar()->setPageStep(height);
}

// Reflects a content rectangle across the viewport for right-to-left layouts. Example: a viewport
// 1000 wide and a tile at x 20, 160 wide give x = 1000 - 20 - 160 = 820.
QRectF GalleryGrid::_mirror(const QRectF &rect) const {
    if (layoutDirection() != Qt::RightToLeft)
        return rect;
    return {viewport()->width() - rect.x() - rect.width(), rect.y(), rect.width(), rect.height()};
}

QRectF GalleryGrid::tileRect(int index) const {
    // On whole pixels: the tile's cached images are then copied, never resampled.
    const QRectF r = _mirror(_layout.itemRect(index)).translated(0, -verticalScrollBar()->value());
    // Each edge is rounded on its own, so neighbouring tiles meet without gaps and a tile's size
    // can differ from another's by a pixel; the image key includes the size for that reason.
    const double left = std::round(r.left()), top = std::round(r.top());
    return {left, top, std::round(r.right()) - left, std::round(r.bottom()) - top};
}

int GalleryGrid::indexAtViewport(QPointF point) const {
    QPointF content(point.x(), point.y() + verticalScrollBar()->value());
    // Undoes the mirror of _mirror, so the layout always receives left-to-right content
    // coordinates.
    if (layoutDirection() == Qt::RightToLeft)
        content.setX(viewport()->width() - point.x());
    return _layout.indexAt(content);
}

MediaItemPtr GalleryGrid::_itemForPath(const QString &path) const {
    // Clicks and repaints concern tiles in view; look there first.
    const int top = verticalScrollBar()->value();
    const auto [first, last] = _layout.itemsIn(top, top + viewport()->height());
    for (int i = first; i <= last && i < _items.size(); ++i)
        if (_items[i]->path() == path)
            return _items[i];
    // A path not in view is looked for in the whole list; nullptr means the item has left the list
    // since the click or repaint was raised.
    for (const MediaItemPtr &item : _items)
        if (item->path() == path)
            return item;
    return nullptr;
}

void GalleryGrid::_repaintPath(const QString &path) {
    // Forgetting the settled key makes the next paint of this tile ask the memo for its current
    // look.
    _settled.remove(path);
    const int top = verticalScrollBar()->value();
    const auto [first, last] = _layout.itemsIn(top, top + viewport()->height());
    // Only tiles in view are repainted; a path that is not there, or empty, changes nothing on
    // screen.
    for (int i = first; i <= last && i < _items.size(); ++i) {
        if (_items[i]->path() == path) {
            viewport()->update(tileRect(i).toAlignedRect().adjusted(-2, -2, 2, 2));
            return;
        }
    }
}

MediaTileState GalleryGrid::_stateOf(const MediaItem &item, bool rtl, bool fa) const {
    MediaTileState state;
    // Selection, mode and hover come from the library and the grid at paint time; animated
    // progress is added later by the tile animations.
    state.selected = _library.isSelected(item);
    state.selectionMode = _library.selectionMode;
    state.hovered = item.path() == _hovered;
    state.rtl = rtl;
    state.fa = fa;
    return state;
}

// The five state flags are packed as bits: selected 1, selection mode 2, hovered 4, right-to-left
// 8, Persian 16. Example: a selected, hovered tile in a left-to-right layout gives 1 | 4 = 5. The
// thumbnail's cache key is 0 when there is no picture, and the page colour and pixel ratio make a
// theme or screen change produce new images.
GalleryTileKey GalleryGrid::_keyOf(const MediaItem &item, QSize size, const MediaTileState &state, qint64 thumb) const {
    return {item.path(), size.width(), size.height(),
            int(state.selected) | int(state.selectionMode) << 1 | int(state.hovered) << 2 | int(state.rtl) << 3 |
                int(state.fa) << 4,
            thumb, _page.rgba(), viewport()->devicePixelRatioF()};
}

// Returns the cached composed image for a tile at rest, composing and caching it on a miss;
// nullptr while the look animates.
const QPixmap *GalleryGrid::_tileImage(const MediaItemPtr &item, QSize size, const MediaTileState &state,
                                       const ThumbLook &look) {
    // The key holds the thumbnail but not how far it has faded in or where the spinner stands: only a settled
    // look may be kept, or the tile would show a half-faded picture for good once its fade has ended.
    if (look.animating())
        return nullptr;
    const qreal dpr = viewport()->devicePixelRatioF();
    const GalleryTileKey key = _keyOf(*item, size, state, look.pixmap.isNull() ? 0 : look.pixmap.cacheKey());
    if (const QPixmap *hit = _tileImages.object(key))
        return hit;
    // Composed over the page colour, so the image is opaque and the frame copies it without blending.
    QImage composed(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))),
                    QImage::Format_RGB32);
    composed.setDevicePixelRatio(dpr);
    composed.fill(_page);
    {
        QPainter p(&composed);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        MediaTile::paint(p, QRectF(QPointF(0, 0), QSizeF(size)), *item, state, look);
    }
    auto *made = new QPixmap(QPixmap::fromImage(std::move(composed)));
    // The cost is in bytes, 4 a pixel. QCache may delete an object on insert when its cost exceeds
    // the cache's limit, so the result is read back from the cache rather than taken from made.
    _tileImages.insert(key, made, qsizetype(made->width()) * made->height() * 4);
    return _tileImages.object(key);
}

// Renders a section heading across the whole viewport width, title first and item count after it,
// reversed for right-to-left. The key holds every input that changes the picture, so a width,
// theme, language or count change gives a new image.
const QPixmap *GalleryGrid::_headingImage(int section) {
    const GallerySection &s = _layout.sections()[section];
    const bool fa = underPersian();
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const QColor onSurface = AppThemeX::colors(this).onSurface;
    const QColor muted = AppThemeX::tokens(this).muted;
    const QColor page = AppThemeX::theme(this).scaffoldBackground;
    const qreal dpr = viewport()->devicePixelRatioF();
    const QSize size(std::max(1, viewport()->width()), 24);
    const QString key = s.title + QLatin1Char('|') + QString::number(s.count) + QLatin1Char('|') +
                        QString::number(size.width()) + QLatin1Char('|') + QString::number(onSurface.rgba()) +
                        QString::number(page.rgba()) + QLatin1Char(fa ? 'f' : 'e') + QLatin1Char(rtl ? 'r' : 'l') +
                        QString::number(dpr);
    if (const QPixmap *hit = _headingImages.object(key))
        return hit;
    auto *made = new QPixmap(QSize(int(std::ceil(size.width() * dpr)), int(std::ceil(size.height() * dpr))));
    made->setDevicePixelRatio(dpr);
    made->fill(page);
    {
        QPainter p(made);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        const TextTheme &text = AppThemeX::text(this);
        const QFont titleFont = text.titleSmall.withWeight(700).font();
        const double inner = size.width() - 2 * GalleryLayout::inset;
        // The title gets its own text width plus 1, at most the inner width; the count takes what
        // is left after an 8-pixel gap and may be 0 wide.
        const double titleWidth = std::min(inner, QFontMetricsF(titleFont).horizontalAdvance(s.title) + 1);
        QRectF titleRect(GalleryLayout::inset, 0, titleWidth, size.height());
        QRectF countRect(titleRect.right() + 8, 0, std::max(0.0, inner - titleWidth - 8), size.height());
        // Right to left, the title is moved to the right inset and the count ends 8 pixels left of
        // it.
        if (rtl) {
            titleRect.moveRight(size.width() - GalleryLayout::inset);
            countRect.moveRight(titleRect.left() - 8);
        }
        const Qt::Alignment align = Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        p.setFont(titleFont);
        p.setPen(onSurface);
        p.drawText(titleRect, align, s.title);
        p.setFont(text.labelSmall.font());
        p.setPen(muted);
        p.drawText(countRect, align,
                   trCount(QStringLiteral("common.items"), s.count, {{"count", Fmt::number(s.count, fa)}}));
    }
    _headingImages.insert(key, made, qsizetype(made->width()) * made->height() * 4);
    return _headingImages.object(key);
}

void GalleryGrid::paintEvent(QPaintEvent *event) {
    QPainter p(viewport());
    const int scroll = verticalScrollBar()->value();
    const QRect dirty = event->rect();
    // The dirty rectangle becomes a content range; QRect's bottom is inclusive, hence the added 1.
    // Example: dirty rows 0 to 599 with a scroll of 1200 give [1200, 1800).
    const double top = scroll + dirty.top(), bottom = scroll + dirty.bottom() + 1;
    _page = AppThemeX::theme(this).scaffoldBackground;
    p.fillRect(dirty, _page);

    for (int s : _layout.headingsIn(top, bottom))
        if (const QPixmap *heading = _headingImage(s))
            p.drawPixmap(QPointF(0, std::round(_layout.headingRect(s).top() + 14 - scroll)), *heading);

    // Tiles at rest are copied from their composed images; tiles that move (a fade, a selection, a spinner)
    // are painted afresh each frame.
    const auto [viewFirst, viewLast] = _layout.itemsIn(scroll, scroll + viewport()->height());
    bool animating = false;
    // Position within a one-second cycle, from 0 up to 0.999, handed to tiles that are painted
    // directly.
    const double phase = (ThumbMemo::instance().nowMs() % 1000) / 1000.0;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const bool fa = underPersian();
    const std::shared_ptr<ThumbnailService> thumbnails = _device.thumbnails;
    // Settled keys belong to the thumbnail service they were read from; when the device offers
    // another service they are all forgotten.
    if (thumbnails.get() != _settledService) {
        _settled.clear();
        _settledService = thumbnails.get();
    }
    for (int i = viewFirst; i <= viewLast && i < _items.size(); ++i) {
        const MediaItemPtr &item = _items[i];
        const QRectF rect = tileRect(i);
        if (!rect.intersects(QRectF(dirty)))
            continue;
        MediaTileState state = _stateOf(*item, rtl, fa);
        _animations->apply(item->path(), state);
        // Still means no selection or mark animation is under way for this tile, judged by
        // comparing animated values with their end values.
        const bool still = state.selectedProgress.value_or(state.selected) == state.selected &&
                           state.markOpacity.value_or(state.markShown()) == (state.markShown() ? 1.0 : 0.0);
        // A tile whose thumbnail has settled and whose image is composed needs nothing of the memo.
        if (still) {
            const auto settled = _settled.constFind(item->path());
            if (settled != _settled.constEnd())
                if (const QPixmap *image = _tileImages.object(_keyOf(*item, rect.size().toSize(), state, *settled))) {
                    p.drawPixmap(rect.topLeft(), *image);
                    continue;
                }
        }
        const ThumbLook look = MediaThumb::look(thumbnails, item, this);
        // Only a settled look is recorded, together with its cache key, which is what lets the
        // fast path above skip the memo next time.
        if (!look.animating())
            _settled.insert(item->path(), look.pixmap.isNull() ? 0 : look.pixmap.cacheKey());
        const bool moving = look.animating() || state.selectedProgress.value_or(state.selected) != state.selected ||
                            state.markOpacity.value_or(state.markShown()) != (state.markShown() ? 1.0 : 0.0);
        animating = animating || look.animating();
        // Moving tiles are painted straight onto the viewport each frame; the hints are cleared
        // afterwards so the image copies that follow are drawn without them.
        if (moving) {
            p.setRenderHint(QPainter::Antialiasing);
            MediaTile::paint(p, rect, *item, state, look, phase);
            p.setRenderHint(QPainter::Antialiasing, false);
            p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        } else if (const QPixmap *image = _tileImage(item, rect.size().toSize(), state, look)) {
            p.drawPixmap(rect.topLeft(), *image);
        }
    }
    // Runs on every paint, but returns early when the range and the list have not changed.
    _updateWanted(viewFirst, viewLast);
    // Either a tile animation or a fading thumbnail asks for another frame; otherwise the timer is
    // left stopped.
    if (_animations->endFrame() || animating)
        _frameTimer->start();
}

// The wanted range is the view plus one view's worth of items on each side. Example: items 30 to
// 59 in view give a page of 30 and a range of 0 to 89, when the list has that many. With an empty
// list the view is 0 to -1 and the range is empty.
void GalleryGrid::_updateWanted(int first, int last) {
    // The view and a page ahead and behind: what the memo may fetch and decode, and what the read-ahead composes.
    const int page = std::max(1, last - first + 1);
    const int from = std::max(0, first - page), to = std::min(int(_items.size()) - 1, last + page);
    if (first == _shownFirst && last == _shownLast && from == _wantedFrom && to == _wantedTo &&
        _items.constData() == _wantedData)
        return;
    _shownFirst = first;
    _shownLast = last;
    _wantedFrom = from;
    _wantedTo = to;
    _wantedData = _items.constData();
    // The tiles in view go first.
    QSet<QString> inView, nearby;
    nearby.reserve(to - from + 1);
    for (int i = from; i <= to; ++i)
        (i >= first && i <= last ? inView : nearby).insert(_items[i]->path());
    ThumbMemo::instance().setWanted(this, inView, nearby);
    if (!_aheadQueued) {
        _aheadQueued = true;
        // Compose-ahead is queued at most once; its flag is cleared when it runs.
        QTimer::singleShot(0, this, [this] { _composeAhead(); });
    }
}

// Steps outwards from the view, one item below and one above per step, up to two rows' worth. It
// stops stepping once six or more images are made; the limit is checked per step, so the last step
// can add one more. It queues itself again only when it composed something, so it ends once
// nothing is left to make.
void GalleryGrid::_composeAhead() {
    // Composes, between frames, the tiles just out of view that have their thumbnails, nearest first, a few
    // at a time; scrolling then only copies images.
    _aheadQueued = false;
    const int scroll = verticalScrollBar()->value();
    const auto [first, last] = _layout.itemsIn(scroll, scroll + viewport()->height());
    if (first > last)
        return;
    const std::shared_ptr<ThumbnailService> thumbnails = _device.thumbnails;
    int composed = 0;
    const int reach = 2 * _layout.columns();
    for (int step = 1; step <= reach && composed < 6; ++step) {
        for (int i : {last + step, first - step}) {
            if (i < 0 || i >= _items.size())
                continue;
            const MediaItemPtr &item = _items[i];
            MediaTileState state = _stateOf(*item, layoutDirection() == Qt::RightToLeft, underPersian());
            const ThumbLook look = MediaThumb::look(thumbnails, item, this);
            // Still fading in: composed once it has settled, when it is painted.
            if (look.animating() || look.pixmap.isNull())
                continue;
            // The size comes from tileRect, with its rounding, so the key matches the one
            // paintEvent will look up.
            const QSize size = tileRect(i).size().toSize();
            if (_tileImages.contains(_keyOf(*item, size, state, look.pixmap.cacheKey())))
                continue;
            if (_tileImage(item, size, state, look))
                ++composed;
        }
    }
    if (composed > 0 && !_aheadQueued) {
        _aheadQueued = true;
        QTimer::singleShot(0, this, [this] { _composeAhead(); });
    }
}

void GalleryGrid::resizeEvent(QResizeEvent *event) {
    QAbstractScrollArea::resizeEvent(event);
    // A new width changes the columns and the tile size, and a new height changes the scroll range
    // and the page step.
    _relayout();
}

// Nothing is scrolled by copying: every tile position follows from the scroll bar's value, so the
// whole viewport is painted again.
void GalleryGrid::scrollContentsBy(int, int) { viewport()->update(); }

bool GalleryGrid::viewportEvent(QEvent *event) {
    // Every tile and heading position mirrors, so the whole viewport is repainted.
    if (event->type() == QEvent::LayoutDirectionChange)
        viewport()->update();
    return QAbstractScrollArea::viewportEvent(event);
}

void GalleryGrid::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mousePressEvent(event);
    const int index = indexAtViewport(event->position());
    // Remembers the pressed item by path; a press between tiles remembers an empty path, which no
    // release can match.
    _pressed = index >= 0 && index < _items.size() ? _items[index]->path() : QString();
}

// A double click is handled as another press; the click helper tells single taps from double ones.
void GalleryGrid::mouseDoubleClickEvent(QMouseEvent *event) { mousePressEvent(event); }

void GalleryGrid::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton)
        return QAbstractScrollArea::mouseReleaseEvent(event);
    const int index = indexAtViewport(event->position());
    const QString pressed = std::exchange(_pressed, QString());
    // Only a release on the same item as the press counts, compared by path, so dragging off the
    // tile cancels the click.
    if (index < 0 || index >= _items.size() || _items[index]->path() != pressed)
        return;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    const bool selected = _library.isSelected(*_items[index]);
    // The mark's hit area depends on whether the tile shows it selected, given here as full or no
    // opacity.
    const bool onMark = MediaTile::hitsMark(tileRect(index), event->position(), rtl, selected ? 1.0 : 0.0);
    _clicks->click(pressed, onMark, event->modifiers());
}

void GalleryGrid::mouseMoveEvent(QMouseEvent *event) {
    const int index = indexAtViewport(event->position());
    // Called on every mouse move; _setHovered returns early when the hovered path did not change.
    _setHovered(index >= 0 && index < _items.size() ? _items[index]->path() : QString());
    QAbstractScrollArea::mouseMoveEvent(event);
}

void GalleryGrid::leaveEvent(QEvent *event) {
    _setHovered(QString());
    QAbstractScrollArea::leaveEvent(event);
}

// Repaints only the tile that lost the hover and the one that gained it, and shows a pointing hand
// over tiles.
void GalleryGrid::_setHovered(const QString &path) {
    if (path == _hovered)
        return;
    const QString old = std::exchange(_hovered, path);
    viewport()->setCursor(path.isEmpty() ? Qt::ArrowCursor : Qt::PointingHandCursor);
    _repaintPath(old);
    _repaintPath(path);
}

// ---- SelectionBar ----

class SelectionBar::Badge : public QWidget {
public:
    // Fixed size policy, so the badge is always as wide as its text plus 20 and as tall as the
    // font plus 8.
    explicit Badge(QWidget *parent) : QWidget(parent) { setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed); }
    void setText(const QString &text) {
        // An unchanged text skips the geometry update, which would otherwise make the bar lay
        // itself out again.
        if (text == _text)
            return;
        _text = text;
        updateGeometry();
        update();
    }
    QString text() const { return _text; }
    QSize sizeHint() const override {
        const QFontMetrics m(_font());
        return {m.horizontalAdvance(_text) + 20, m.height() + 8};
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        // A radius of half the height makes a pill with round ends at any width.
        path.addRoundedRect(QRectF(rect()), height() / 2.0, height() / 2.0);
        p.fillPath(path, brandGradient(QRectF(rect())));
        p.setPen(Qt::white);
        p.setFont(_font());
        p.drawText(rect(), Qt::AlignCenter, _text);
    }

private:
    QFont _font() const {
        QFont f = AppThemeX::text(this).bodyMedium.font();
        f.setWeight(QFont::Weight(800));
        return f;
    }
    QString _text;
};

// The delete and transfer actions capture a guarded pointer and read the library's selection at
// click time, not at construction.
SelectionBar::SelectionBar(AppContext context, QWidget *parent) : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("selectionBar"));
    auto *content = new QWidget;
    _content = content;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _badge = new Badge(content);
    row->addWidget(_badge, 0, Qt::AlignVCenter);
    row->addSpacing(10);
    // Both texts take their natural width and give way with an ellipsis when the bar is narrow. No stretch:
    // that would share their room equally, whatever each needs.
    auto *count = new ElidedLabel(content);
    count->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    count->setObjectName(QStringLiteral("selectionCount"));
    _count = count;
    row->addWidget(count);
    row->addSpacing(6);
    auto *size = new ElidedLabel(content);
    size->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    size->setObjectName(QStringLiteral("selectionSize"));
    _size = size;
    row->addWidget(size);
    row->addSpacing(14);
    QPointer<SelectionBar> self(this);
    // Both dialogs receive the selected items as they are at the moment of the click; a closed
    // screen does nothing.
    _delete = new ToolIconButton(Icon::deleteBin, QString(), [self] {
        if (self)
            GalleryDialogs::openDelete(self, self->_context, self->_context.library->selectedItems());
    });
    row->addWidget(_delete, 0, Qt::AlignVCenter);
    auto *deselect = new QPushButton(content);
    deselect->setObjectName(QStringLiteral("deselectAll"));
    AppTheme::setButtonKind(deselect, ButtonKind::text);
    // Clearing the selection makes the screen's next refresh hide this bar.
    connect(deselect, &QPushButton::clicked, this, [this] { _context.library->clearSelection(); });
    _deselect = deselect;
    row->addWidget(deselect, 0, Qt::AlignVCenter);
    row->addSpacing(6);
    _transfer = new GradientButton(QString(), Icon::download, [self] {
        if (self)
            GalleryDialogs::openTransfer(self, self->_context, self->_context.library->selectedItems());
    }, false, false, true, content);
    _transfer->setObjectName(QStringLiteral("transferSelected"));
    row->addWidget(_transfer, 0, Qt::AlignVCenter);

    auto *panel = new GlassPanel(content, QMargins(18, 12, 18, 12), 18, this);
    _panel = panel;
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(panel);
    refresh();
}

QSize SelectionBar::sizeHint() const {
    // The row's own layout drops its cached hint as soon as a text changes; the panel's and the bar's keep
    // theirs until the row's change has travelled up to them.
    return _content->sizeHint()
        .grownBy(_panel->layout()->contentsMargins())
        .grownBy(layout()->contentsMargins());
}

QString SelectionBar::countText() const { return static_cast<QLabel *>(_count)->text(); }
QString SelectionBar::sizeText() const { return static_cast<QLabel *>(_size)->text(); }

// Every text, tooltip and colour is set again on each call, so a language or theme switch reaches
// the bar through the screen's refresh. The badge and the count show the same number, written in
// Persian digits under Persian.
void SelectionBar::refresh() {
    const bool fa = underPersian();
    const LibraryProvider &lib = *_context.library;
    const QString n = Fmt::number(lib.selected.size(), fa);
    _badge->setText(n);
    const TextTheme &text = AppThemeX::text(this);
    auto *count = static_cast<QLabel *>(_count);
    text.bodyMedium.withWeight(600).withColor(AppThemeX::colors(this).onSurface)
        .applyTo(count, ::tr(QStringLiteral("common.selected"), {{"count", n}}));
    count->setText(::tr(QStringLiteral("common.selected"), {{"count", n}}));
    auto *size = static_cast<QLabel *>(_size);
    const QString sizeText =
        QStringLiteral("· ") + ::tr(QStringLiteral("gallery.total_size"), {{"size", Fmt::bytes(lib.selectedBytes(), fa)}});
    setMuted(size, text.bodySmall, sizeText, this);
    size->setText(sizeText);
    auto *del = static_cast<ToolIconButton *>(_delete);
    del->setTooltip(::tr(QStringLiteral("delete.confirm")));
    del->setColor(AppThemeX::tokens(this).danger);
    static_cast<QPushButton *>(_deselect)->setText(::tr(QStringLiteral("common.deselect_all")));
    static_cast<GradientButton *>(_transfer)->setLabel(::tr(QStringLiteral("gallery.transfer_selected"), {{"count", n}}));
}

// ---- the toolbar ----

class GalleryScreen::Toolbar : public QWidget {
public:
    // The toolbar's controls write straight to the library or settings; refresh later reads
    // everything back, so each control shows the library's state, not only the last click.
    Toolbar(AppContext context, std::function<void()> onBack, QWidget *parent)
        : QWidget(parent), _context(context) {
        setObjectName(QStringLiteral("galleryToolbar"));
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(28, 22, 28, 14);
        column->setSpacing(14);

        auto *titleRow = new QHBoxLayout;
        titleRow->setSpacing(0);
        _back = new ToolIconButton(Icon::arrowBack, QString(), std::move(onBack), false, std::nullopt, this);
        _back->setObjectName(QStringLiteral("galleryBack"));
        titleRow->addWidget(_back, 0, Qt::AlignVCenter);
        _backGap = new QWidget(this);
        _backGap->setFixedWidth(6);
        titleRow->addWidget(_backGap);
        auto *titles = new QVBoxLayout;
        titles->setSpacing(2);
        _title = new ElidedLabel(this);
        _title->setObjectName(QStringLiteral("galleryTitle"));
        titles->addWidget(_title);
        _showing = new QLabel(this);
        _showing->setObjectName(QStringLiteral("galleryShowing"));
        titles->addWidget(_showing);
        _missing = new QWidget(this);
        auto *missingRow = new QHBoxLayout(_missing);
        missingRow->setContentsMargins(0, 0, 0, 0);
        missingRow->setSpacing(5);
        _missingIcon = new QLabel(_missing);
        _missingText = new QLabel(_missing);
        _missingText->setObjectName(QStringLiteral("galleryMissing"));
        missingRow->addWidget(_missingIcon);
        missingRow->addWidget(_missingText, 1);
        titles->addWidget(_missing);
        titleRow->addLayout(titles, 1);

        _search = new QLineEdit(this);
        _search->setObjectName(QStringLiteral("gallerySearch"));
        _search->setFixedWidth(240);
        _search->setClearButtonEnabled(true);
        _searchIcon = _search->addAction(QIcon(), QLineEdit::LeadingPosition);
        _search->setText(context.library->query);
        // Every keystroke sets the query; refresh leaves the field alone as long as its trimmed
        // text equals the query.
        connect(_search, &QLineEdit::textChanged, this, [this](const QString &text) {
            _context.library->setQuery(text);
        });
        titleRow->addWidget(_search, 0, Qt::AlignVCenter);
        column->addLayout(titleRow);

        _filters = new QWidget(this);
        auto *flow = new FlowLayout(_filters, 8, 8);
        _types = makeSegmented<TypeFilter>(
            {TypeFilter::all, TypeFilter::photos, TypeFilter::videos, TypeFilter::live},
            context.library->typeFilter, [](const TypeFilter &t) { return typeLabel(t); },
            [](const TypeFilter &t) -> std::optional<Icon> { return typeIcon(t); },
            [this](const TypeFilter &t) { _context.library->setTypeFilter(t); }, _filters);
        flow->addWidget(_types);
        _favorites = chipButton(_filters);
        _favorites->setObjectName(QStringLiteral("onlyFavorites"));
        connect(_favorites, &QPushButton::clicked, this, [this](bool on) { _context.library->setOnlyFavorites(on); });
        flow->addWidget(_favorites);
        _hidden = chipButton(_filters);
        _hidden->setObjectName(QStringLiteral("includeHidden"));
        connect(_hidden, &QPushButton::clicked, this, [this](bool on) { _context.library->setShowHidden(on); });
        flow->addWidget(_hidden);

        _dateChip = new QWidget(_filters);
        auto *dateRow = new QHBoxLayout(_dateChip);
        dateRow->setContentsMargins(0, 0, 0, 0);
        dateRow->setSpacing(0);
        _date = chipButton(_dateChip);
        _date->setObjectName(QStringLiteral("dateChip"));
        QPointer<Toolbar> self(this);
        // The click has toggled the checkable chip; its check is reset from the library before the
        // dialog opens. The dialog's answer comes back later through pickDateRange and a library
        // change.
        connect(_date, &QPushButton::clicked, this, [self] {
            if (!self)
                return;
            // The chip shows whether a range is set, not that it was clicked.
            const LibraryProvider &lib = *self->_context.library;
            self->_date->setChecked(lib.from.has_value() || lib.to.has_value());
            self->_openDateRange();
        });
        dateRow->addWidget(_date);
        _dateClear = new ToolIconButton(Icon::close, QString(), [self] {
            if (self)
                self->_context.library->clearDateRange();
        }, false, std::nullopt, _dateChip);
        _dateClear->setObjectName(QStringLiteral("dateClear"));
        dateRow->addWidget(_dateClear);
        flow->addWidget(_dateChip);

        _sort = new QToolButton(_filters);
        _sort->setObjectName(QStringLiteral("sortButton"));
        _sort->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
        AppTheme::setButtonKind(_sort, ButtonKind::chip);
        _sortMenu = new QMenu(_sort);
        _sortMenu->setObjectName(QStringLiteral("sortMenu"));
        // Each action carries its mode as an integer; refresh reads it back to relabel and check
        // the actions.
        for (SortMode mode : {SortMode::newest, SortMode::oldest, SortMode::name, SortMode::size}) {
            QAction *action = _sortMenu->addAction(QString());
            action->setCheckable(true);
            action->setData(int(mode));
            connect(action, &QAction::triggered, this, [this, mode] { _context.library->setSort(mode); });
        }
        // Not the button's own menu: that runs the menu in a nested event loop, in which the screen could be
        // deleted under it.
        connect(_sort, &QToolButton::clicked, this, [this] { _openSortMenu(); });
        flow->addWidget(_sort);

        _actions = new QWidget(this);
        auto *actions = new QHBoxLayout(_actions);
        actions->setContentsMargins(0, 0, 0, 0);
        actions->setSpacing(0);
        auto *sizeBox = new QWidget(_actions);
        sizeBox->setFixedWidth(116);
        auto *sizeRow = new QHBoxLayout(sizeBox);
        sizeRow->setContentsMargins(0, 0, 0, 0);
        sizeRow->setSpacing(2);
        _smallIcon = new QLabel(sizeBox);
        _largeIcon = new QLabel(sizeBox);
        _slider = new QSlider(Qt::Horizontal, sizeBox);
        _slider->setObjectName(QStringLiteral("gridSize"));
        // Ten steps a pixel make the slider run continuously.
        _slider->setRange(100 * sliderScale, TileCache::largestTile * sliderScale);
        // Example: a grid size of 180.5 becomes the slider value 1805, and the value handler
        // divides by 10 again.
        _slider->setValue(int(std::lround(context.settings->gridSize * sliderScale)));
        connect(_slider, &QSlider::valueChanged, this, [this](int value) {
            _context.settings->setGridSize(double(value) / sliderScale);
        });
        sizeRow->addWidget(_smallIcon);
        sizeRow->addWidget(_slider, 1);
        sizeRow->addWidget(_largeIcon);
        actions->addWidget(sizeBox);
        actions->addSpacing(4);
        // Created without actions; refresh gives them one that matches the current state, or none.
        _rescan = new ToolIconButton(Icon::refresh, QString(), {}, false, std::nullopt, _actions);
        _rescan->setObjectName(QStringLiteral("rescan"));
        _selectAll = new ToolIconButton(Icon::selectAll, QString(), {}, false, std::nullopt, _actions);
        _selectAll->setObjectName(QStringLiteral("selectAll"));
        _selectMode = new ToolIconButton(Icon::checkBox, QString(), [self] {
            if (self)
                self->_context.library->setSelectionMode(!self->_context.library->selectionMode);
        }, false, std::nullopt, _actions);
        _selectMode->setObjectName(QStringLiteral("selectMode"));
        _shortcuts = new ToolIconButton(Icon::keyboard, QString(), [self] {
            if (self)
                GalleryDialogs::openShortcuts(self);
        }, false, std::nullopt, _actions);
        _shortcuts->setObjectName(QStringLiteral("shortcuts"));
        _delete = new ToolIconButton(Icon::deleteBin, QString(), {}, false, std::nullopt, _actions);
        _delete->setObjectName(QStringLiteral("deleteSelected"));
        for (QWidget *b : {static_cast<QWidget *>(_rescan), static_cast<QWidget *>(_selectAll),
                           static_cast<QWidget *>(_selectMode), static_cast<QWidget *>(_shortcuts),
                           static_cast<QWidget *>(_delete)})
            actions->addWidget(b);

        // The area layout is not made with a parent; it belongs to the column once added.
        // _applyWidth switches its direction.
        _areaLayout = new QBoxLayout(QBoxLayout::LeftToRight);
        _areaLayout->setSpacing(12);
        _areaLayout->addWidget(_filters, 1);
        _areaLayout->addWidget(_actions, 0, Qt::AlignVCenter);
        column->addLayout(_areaLayout);
    }

    QLineEdit *search() const { return _search; }

    // Every label, icon, tooltip and action is set again from the library, device and settings, so
    // one call brings the whole toolbar up to date after any change, a language switch included.
    void refresh() {
        const bool fa = underPersian();
        LibraryProvider &lib = *_context.library;
        const DeviceProvider &device = *_context.device;
        const AppTokens &t = AppThemeX::tokens(this);
        const TextTheme &text = AppThemeX::text(this);
        const QColor onSurface = AppThemeX::colors(this).onSurface;
        const QColor primary = AppThemeX::colors(this).primary;
        const bool album = lib.scope == LibraryScope::album;
        const bool hasDb = bool(device.photoDb);

        _back->setVisible(album);
        _backGap->setVisible(album);
        // The back arrow points the way the layout reads, so it is flipped under a right-to-left
        // language.
        _back->setIcon(AppThemeX::isRtl(this) ? Icon::arrowForward : Icon::arrowBack);
        _back->setTooltip(::tr(QStringLiteral("nav.albums")));
        text.headlineSmall.withWeight(800).withColor(onSurface).applyTo(_title, QString());
        _title->setText(_titleText());
        setMuted(_showing, text.bodySmall,
                 ::tr(QStringLiteral("gallery.showing"), {{"shown", Fmt::number(lib.visible().size(), fa)},
                                                          {"total", Fmt::number(_total(), fa)}}),
                 this);
        // The warning row shows only when the device counts missing files; while it is hidden its
        // texts are left as they were.
        _missing->setVisible(device.missingFileCount > 0);
        if (device.missingFileCount > 0) {
            _missingIcon->setPixmap(MaterialIcons::pixmap(Icon::cloudOff, t.warning, 13, devicePixelRatioF()));
            text.bodySmall.withColor(t.warning).applyTo(
                _missingText, trCount(QStringLiteral("gallery.missing_files"), device.missingFileCount,
                                      {{"count", Fmt::number(device.missingFileCount, fa)}}));
            _missing->setToolTip(::tr(QStringLiteral("gallery.missing_files_hint")));
        }

        _search->setPlaceholderText(::tr(QStringLiteral("gallery.search_hint")));
        _searchIcon->setIcon(MaterialIcons::icon(Icon::search, t.muted, 18));
        // Keeps what the user types (spaces too) unless the query was changed from elsewhere.
        if (_search->text().trimmed() != lib.query) {
            // Blocked so setting the text does not write the query back to the library.
            const QSignalBlocker block(_search);
            _search->setText(lib.query);
            _search->setCursorPosition(int(_search->text().size()));
        }

        // The segments are made anew only for new labels (a language switch), so a choice keeps its focus
        // and its animation.
        QList<Segment> segments;
        QStringList labels;
        for (TypeFilter f : {TypeFilter::all, TypeFilter::photos, TypeFilter::videos, TypeFilter::live}) {
            segments.append({typeLabel(f), typeIcon(f)});
            labels.append(segments.last().label);
        }
        if (labels != _typeLabels) {
            _typeLabels = labels;
            _types->setSegments(segments);
        }
        _types->setSelectedIndex(int(lib.typeFilter));

        // Favourites and hidden items need the photo database; within the favourites or hidden
        // scope the matching chip would repeat the scope, so it is hidden.
        _favorites->setVisible(hasDb && lib.scope != LibraryScope::favorites);
        _favorites->setChecked(lib.onlyFavorites);
        _favorites->setText(::tr(QStringLiteral("gallery.only_favorites")));
        _favorites->setIcon(MaterialIcons::icon(Icon::favorite, lib.onlyFavorites ? primary : t.muted, 16));
        _hidden->setVisible(hasDb && lib.scope != LibraryScope::hidden);
        _hidden->setChecked(lib.showHidden);
        _hidden->setText(::tr(QStringLiteral("gallery.include_hidden")));
        _hidden->setIcon(MaterialIcons::icon(lib.showHidden ? Icon::visibility : Icon::visibilityOff,
                                             lib.showHidden ? primary : t.muted, 16));

        const bool dated = lib.from || lib.to;
        _date->setChecked(dated);
        _date->setText(dated ? dateLabel(lib.from, lib.to, fa) : ::tr(QStringLiteral("gallery.date_filter")));
        _date->setIcon(MaterialIcons::icon(Icon::calendarMonth, dated ? primary : t.muted, 16));
        _dateClear->setVisible(dated);
        _dateClear->setTooltip(::tr(QStringLiteral("gallery.clear_filter")));

        _sort->setToolTip(::tr(QStringLiteral("gallery.sort")));
        _sort->setIcon(MaterialIcons::icon(Icon::sort, t.muted, 16));
        _sort->setText(sortLabel(lib.sort));
        for (QAction *action : _sortMenu->actions()) {
            const auto mode = SortMode(action->data().toInt());
            action->setText(sortLabel(mode));
            action->setChecked(mode == lib.sort);
        }

        _smallIcon->setPixmap(MaterialIcons::pixmap(Icon::photoSizeSelectSmall, t.muted, 16, devicePixelRatioF()));
        _largeIcon->setPixmap(MaterialIcons::pixmap(Icon::photoSizeSelectLarge, t.muted, 18, devicePixelRatioF()));
        const int sliderValue = int(std::lround(_context.settings->gridSize * sliderScale));
        // The slider is left alone while the user drags it; otherwise it follows the setting, with
        // signals blocked so the value is not written back.
        if (!_slider->isSliderDown() && _slider->value() != sliderValue) {
            const QSignalBlocker block(_slider);
            _slider->setValue(sliderValue);
        }

        QPointer<Toolbar> self(this);
        _rescan->setTooltip(::tr(QStringLiteral("gallery.rescan")));
        // An empty action while the device is busy, so no second rescan can start during one.
        _rescan->setOnTap(device.busy ? WidgetAction() : WidgetAction([self] {
            if (self)
                self->_context.device->refreshLibrary();
        }));
        _selectAll->setTooltip(::tr(QStringLiteral("common.select_all")));
        // Without visible items there is nothing to select, so the button gets no action.
        _selectAll->setOnTap(lib.visible().isEmpty() ? WidgetAction() : WidgetAction([self] {
            if (self)
                self->_context.library->selectAllVisible();
        }));
        _selectMode->setTooltip(::tr(QStringLiteral("gallery.select_mode")));
        _selectMode->setActive(lib.selectionMode);
        _shortcuts->setTooltip(::tr(QStringLiteral("shortcuts.title")));
        const bool anySelected = !lib.selected.isEmpty();
        // With a selection the tooltip counts the selected items; without one it asks the user to
        // select first.
        _delete->setTooltip(anySelected ? trCount(QStringLiteral("delete.title"), lib.selected.size(),
                                                  {{"count", Fmt::number(lib.selected.size(), fa)}})
                                        : ::tr(QStringLiteral("delete.select_first")));
        _delete->setColor(anySelected ? std::optional<QColor>(t.danger) : std::nullopt);
        _delete->setOnTap(anySelected ? WidgetAction([self] {
            if (self)
                GalleryDialogs::openDelete(self, self->_context, self->_context.library->selectedItems());
        })
                                      : WidgetAction());
        // A change in the toolbar's contents can change the width it needs, so the wide or narrow
        // arrangement is checked again.
        _applyWidth();
        update();
    }

protected:
    void resizeEvent(QResizeEvent *event) override {
        QWidget::resizeEvent(event);
        _applyWidth();
    }
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() - 1, width(), 1), AppThemeX::tokens(this).border);
    }

private:
    static constexpr int sliderScale = 10;

    // Each switch returns for every enum value; the return after it covers a value outside the
    // enum.
    static QString typeLabel(TypeFilter f) {
        switch (f) {
        case TypeFilter::all: return ::tr(QStringLiteral("gallery.all"));
        case TypeFilter::photos: return ::tr(QStringLiteral("gallery.photos"));
        case TypeFilter::videos: return ::tr(QStringLiteral("gallery.videos"));
        case TypeFilter::live: return ::tr(QStringLiteral("gallery.live"));
        }
        return {};
    }
    static Icon typeIcon(TypeFilter f) {
        switch (f) {
        case TypeFilter::all: return Icon::gridView;
        case TypeFilter::photos: return Icon::image;
        case TypeFilter::videos: return Icon::videocam;
        case TypeFilter::live: return Icon::motionPhotosOn;
        }
        return Icon::gridView;
    }
    static QString sortLabel(SortMode m) {
        switch (m) {
        case SortMode::newest: return ::tr(QStringLiteral("gallery.sort_newest"));
        case SortMode::oldest: return ::tr(QStringLiteral("gallery.sort_oldest"));
        case SortMode::name: return ::tr(QStringLiteral("gallery.sort_name"));
        case SortMode::size: return ::tr(QStringLiteral("gallery.sort_size"));
        }
        return {};
    }
    // A missing bound shows as an ellipsis. Example: only a start date gives that date, a dash and
    // an ellipsis.
    static QString dateLabel(const std::optional<QDateTime> &from, const std::optional<QDateTime> &to, bool fa) {
        const QString ellipsis = QStringLiteral("…");
        return (from ? Fmt::date(from, fa) : ellipsis) + QStringLiteral(" – ") + (to ? Fmt::date(to, fa) : ellipsis);
    }

    QString _titleText() const {
        const LibraryProvider &lib = *_context.library;
        switch (lib.scope) {
        case LibraryScope::all: return ::tr(QStringLiteral("gallery.title"));
        case LibraryScope::videos: return ::tr(QStringLiteral("nav.videos"));
        case LibraryScope::favorites: return ::tr(QStringLiteral("nav.favorites"));
        case LibraryScope::hidden: return ::tr(QStringLiteral("nav.hidden"));
        // In an album scope the title comes from the current album, or a generic label when the
        // library cannot find it.
        case LibraryScope::album: {
            const std::optional<Album> album = lib.currentAlbum();
            // A title from the phone's library may be of any length; the label elides it.
            return album ? Fmt::excerpt(album->title) : ::tr(QStringLiteral("gallery.album"));
        }
        }
        return {};
    }

    // What "of" counts: the whole library, or in an album the album's own items (its trashed ones only in
    // Recently Deleted, as the grid shows them). Counted again only when the library or the album changes.
    int _total() {
        const LibraryProvider &lib = *_context.library;
        if (lib.scope != LibraryScope::album)
            return lib.totalCount();
        const DeviceProvider &device = *_context.device;
        const AlbumCount key{device.libraryVersion, lib.albumId};
        if (_albumCount && _albumCount->first == key)
            return _albumCount->second;
        // Counts device items in the album's keys, leaving out live companions and, except in
        // Recently Deleted, trashed items; the result is kept with its key until the library
        // version or the album changes.
        int n = 0;
        if (const std::optional<Album> album = lib.currentAlbum()) {
            const bool withTrashed = album->kind == AlbumKind::recentlyDeleted;
            for (const MediaItemPtr &item : std::as_const(*device.items))
                if (!item->isLiveCompanion && (withTrashed || !item->trashed) &&
                    album->keys.contains(item->dbKey()))
                    ++n;
        }
        _albumCount.emplace(key, n);
        return n;
    }

    void _applyWidth() {
        // Narrow: the actions go below the filters, at the end edge.
        const bool narrow = contentsRect().width() - 56 < narrowToolbar;
        const auto direction = narrow ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight;
        // Only a change of arrangement touches the layout, so resizes inside one arrangement cost
        // nothing.
        if (_areaLayout->direction() == direction)
            return;
        _areaLayout->setDirection(direction);
        _areaLayout->setSpacing(narrow ? 10 : 12);
        _areaLayout->setAlignment(_actions, narrow ? (Qt::AlignTrailing | Qt::AlignVCenter) : Qt::AlignVCenter);
    }

    void _openDateRange() { GalleryDialogs::openDateRange(this, _context); }

    // Opened from the click handler through popUpUnder rather than as the button's own menu, for
    // the reason given where the click is connected.
    void _openSortMenu() { popUpUnder(_sortMenu, _sort); }

    using AlbumCount = std::pair<int, std::optional<int>>; // the library's version, the album
    AppContext _context;
    std::optional<std::pair<AlbumCount, int>> _albumCount;
    ToolIconButton *_back;
    QWidget *_backGap;
    ElidedLabel *_title;
    QLabel *_showing;
    QWidget *_missing;
    QLabel *_missingIcon;
    QLabel *_missingText;
    QLineEdit *_search;
    QAction *_searchIcon;
    QWidget *_filters;
    Segmented *_types;
    QStringList _typeLabels;
    QPushButton *_favorites;
    QPushButton *_hidden;
    QWidget *_dateChip;
    QPushButton *_date;
    ToolIconButton *_dateClear;
    QToolButton *_sort;
    QMenu *_sortMenu;
    QWidget *_actions;
    QLabel *_smallIcon;
    QLabel *_largeIcon;
    QSlider *_slider;
    ToolIconButton *_rescan;
    ToolIconButton *_selectAll;
    ToolIconButton *_selectMode;
    ToolIconButton *_shortcuts;
    ToolIconButton *_delete;
    QBoxLayout *_areaLayout;
};

// ---- the banner and the empty states ----

namespace {

class BackupBanner : public QWidget {
public:
    BackupBanner(AppContext context, QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("backupBanner"));
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(28, 14, 28, 0);
        _box = new QWidget(this);
        outer->addWidget(_box);
        auto *row = new QHBoxLayout(_box);
        row->setContentsMargins(16, 12, 16, 12);
        row->setSpacing(12);
        _icon = new QLabel(_box);
        row->addWidget(_icon);
        _text = new QLabel(_box);
        _text->setWordWrap(true);
        row->addWidget(_text, 1);
        _action = new QPushButton(_box);
        _action->setObjectName(QStringLiteral("backupBannerAction"));
        AppTheme::setButtonKind(_action, ButtonKind::outlined);
        connect(_action, &QPushButton::clicked, this, [this, context] { GalleryDialogs::openBackup(this, context); });
        row->addWidget(_action);
        _box->installEventFilter(this);
        refresh();
    }

    void refresh() {
        const AppTokens &t = AppThemeX::tokens(this);
        _icon->setPixmap(MaterialIcons::pixmap(Icon::visibilityOff, t.warning, 20, devicePixelRatioF()));
        AppThemeX::text(this).bodyMedium.withColor(AppThemeX::colors(this).onSurface)
            .applyTo(_text, ::tr(QStringLiteral("gallery.needs_backup")));
        _action->setText(::tr(QStringLiteral("gallery.needs_backup_action")));
        _action->setIcon(MaterialIcons::icon(Icon::download, AppThemeX::colors(this).primary, 18));
        _box->update();
    }

protected:
    // The box is a plain widget, so its tinted rounded background is drawn here when it receives a
    // paint event.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == _box && event->type() == QEvent::Paint) {
            QPainter p(_box);
            p.setRenderHint(QPainter::Antialiasing);
            const QColor warning = AppThemeX::tokens(this).warning;
            QPainterPath path;
            path.addRoundedRect(QRectF(_box->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 14, 14);
            p.fillPath(path, withOpacity(warning, 0.10));
            p.setPen(QPen(withOpacity(warning, 0.35), 1));
            p.drawPath(path);
        }
        // The base implementation returns false, so the box's own paint handling still runs after
        // the background is drawn.
        return QWidget::eventFilter(watched, event);
    }

private:
    QWidget *_box;
    QLabel *_icon;
    QLabel *_text;
    QPushButton *_action;
};

// The kinds double as indices for emptyLook; the screen stores -1 when no empty state is shown.
enum EmptyKind { nothingScanned, needsBackup, nothingMatches, nothingMatchesFiltered };

} // namespace

// ---- GalleryScreen ----

GalleryScreen::GalleryScreen(AppContext context, std::function<void()> onBackToAlbums, QWidget *parent)
    : QWidget(parent), _context(context), _onBackToAlbums(std::move(onBackToAlbums)),
      _barAnimation(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("galleryScreen"));
    setFocusPolicy(Qt::StrongFocus);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    QPointer<GalleryScreen> self(this);
    _toolbar = new Toolbar(context, [self] {
        if (self && self->_onBackToAlbums)
            self->_onBackToAlbums();
    }, this);
    column->addWidget(_toolbar);
    _banner = new BackupBanner(context, this);
    column->addWidget(_banner);
    _body = new QWidget(this);
    // The grid and the empty state share one stack, so only one of them is shown at a time.
    auto *stack = new QStackedLayout(_body);
    stack->setStackingMode(QStackedLayout::StackOne);
    _grid = new GalleryGrid(*context.library, *context.device, _body);
    stack->addWidget(_grid);
    column->addWidget(_body, 1);
    _grid->setActions(
        [self](const MediaItemPtr &item, Qt::KeyboardModifiers modifiers) {
            if (self)
                self->_onTap(item, modifiers);
        },
        [self](const MediaItemPtr &item) {
            if (self)
                self->_openPreview(item);
        },
        [self](const MediaItemPtr &item) {
            if (self)
                self->_onToggle(item);
        });
    // A child of the body but not in its stack, so it floats over the grid and _placeSelectionBar
    // positions it by hand.
    _selectionBar = new SelectionBar(context, _body);
    _selectionBar->hide();
    _selectionBar->installEventFilter(this);
    _body->installEventFilter(this);

    _barAnimation->setDuration(barAnimationMs);
    _barAnimation->setEasingCurve(QEasingCurve::OutCubic);
    // Each animation step moves the bar by setting the offset and placing it again.
    connect(_barAnimation, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
        _barOffset = v.toDouble();
        _placeSelectionBar();
    });

    // Keys typed anywhere in the screen reach the one handler, text fields excepted.
    _toolbar->search()->installEventFilter(this);
    // Every source of change leads to one queued refresh, however many notifications arrive in one
    // turn of the event loop.
    for (ChangeNotifier *n : std::initializer_list<ChangeNotifier *>{context.library, context.device, context.settings,
                                                                     context.transfers, AppThemeX::notifier()})
        connect(n, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    // The first offset is set directly, with no animation, to match whether a transfer banner is
    // already shown.
    _barOffset = context.transfers->bannerJob() ? barGapOverTransferBar : barGap;
    _refresh();
}

GalleryScreen::~GalleryScreen() = default;

QLineEdit *GalleryScreen::searchField() const { return _toolbar->search(); }
QWidget *GalleryScreen::toolbar() const { return _toolbar; }

// Coalesces notifications: the first one queues a refresh and later ones return until it has run.
void GalleryScreen::_scheduleRefresh() {
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void GalleryScreen::_refresh() {
    // Cleared first, so a notification raised during this refresh queues another one.
    _refreshQueued = false;
    const MediaList &visible = _context.library->visible();
    _toolbar->refresh();
    _banner->setVisible(!_context.device->photoDb);
    static_cast<BackupBanner *>(_banner)->refresh();
    _grid->setItems(visible, _context.settings->gridSize);
    // Another search, filter or sort is another list: it is read from its start. A rescan or a deletion
    // changes only the items and keeps the place.
    const ViewInputs inputs = _viewInputs();
    // Not on the first refresh, when nothing was shown before, and not when only the items
    // changed.
    if (_shownInputs && *_shownInputs != inputs)
        _grid->scrollToTop();
    _shownInputs = inputs;
    _refreshEmpty();

    // A selection whose items are not visible does not show the bar.
    const bool anySelected = !_context.library->selected.isEmpty() && !visible.isEmpty();
    _selectionBar->setVisible(anySelected);
    if (anySelected)
        _selectionBar->refresh();
    const double target = _context.transfers->bannerJob() ? barGapOverTransferBar : barGap;
    // A running animation is compared by its end value, so repeated refreshes do not restart it.
    // Example: the bar at 20 heads for 96 when a transfer banner appears; a refresh halfway sees
    // 96 as both current and target and leaves it running.
    const double current = _barAnimation->state() == QAbstractAnimation::Running
                               ? _barAnimation->endValue().toDouble()
                               : _barOffset;
    if (target != current) {
        _barAnimation->stop();
        // Starting from the present offset keeps the motion smooth when the target flips during an
        // animation.
        _barAnimation->setStartValue(_barOffset);
        _barAnimation->setEndValue(target);
        _barAnimation->start();
    }
    _placeSelectionBar();
}

// The inputs that decide which list is shown and in what order; any change among them scrolls the
// grid back to the top.
GalleryScreen::ViewInputs GalleryScreen::_viewInputs() const {
    const LibraryProvider &lib = *_context.library;
    return {.scope = lib.scope,
            .albumId = lib.albumId,
            .typeFilter = lib.typeFilter,
            .sort = lib.sort,
            .onlyFavorites = lib.onlyFavorites,
            .showHidden = lib.showHidden,
            .from = lib.from,
            .to = lib.to,
            .query = lib.query};
}

namespace {

// What an empty state shows; the keys are read again on every refresh, so a language switch reaches it.
struct EmptyLook {
    Icon icon;
    const char *title;
    const char *subtitle = nullptr;
    const char *action = nullptr;
    Icon actionIcon = Icon::download;
};

// The kind without filters to clear has a title only and no action button.
EmptyLook emptyLook(int kind) {
    switch (kind) {
    case nothingScanned:
        return {Icon::photoLibrary, "gallery.empty", "gallery.empty_hint"};
    case needsBackup:
        return {Icon::visibilityOff, "gallery.needs_backup_title", "gallery.needs_backup",
                "gallery.needs_backup_action", Icon::download};
    case nothingMatchesFiltered:
        return {Icon::filterAltOff, "gallery.empty_filter", "gallery.empty_filter_hint",
                "gallery.clear_all_filters", Icon::filterAltOff};
    default:
        return {Icon::filterAltOff, "gallery.empty_filter"};
    }
}

// A null key gives no text, which hides the empty state's subtitle or action label.
std::optional<QString> trOptional(const char *key) {
    return key ? std::optional<QString>(::tr(QString::fromLatin1(key))) : std::nullopt;
}

} // namespace

// Empty states are checked in order: nothing scanned at all, a favourites or hidden scope without
// the photo database, then no match with or without active filters. Example: a scanned library,
// the favourites scope and no database give needsBackup.
void GalleryScreen::_refreshEmpty() {
    LibraryProvider &lib = *_context.library;
    const DeviceProvider &device = *_context.device;
    int kind = -1;
    // While a big library is put in order, no empty state: the grid follows in a moment.
    if (lib.visible().isEmpty() && !lib.pending()) {
        if (!device.items || device.items->isEmpty())
            kind = nothingScanned;
        else if ((lib.scope == LibraryScope::hidden || lib.scope == LibraryScope::favorites) && !device.photoDb)
            kind = needsBackup;
        else
            kind = lib.hasActiveFilters() ? nothingMatchesFiltered : nothingMatches;
    }
    auto *stack = static_cast<QStackedLayout *>(_body->layout());
    // The empty-state widget is rebuilt only when the kind changes; the old one is deleted and its
    // action pointer and cached texts are reset with it.
    if (kind != _emptyKind) {
        _emptyKind = kind;
        delete _empty;
        _empty = nullptr;
        _emptyAction = nullptr;
        _emptyTexts.clear();
        if (kind >= 0) {
            const EmptyLook look = emptyLook(kind);
            QPointer<GalleryScreen> self(this);
            if (kind == needsBackup)
                _emptyAction = new GradientButton(QString(), look.actionIcon, [self] {
                    if (self)
                        GalleryDialogs::openBackup(self, self->_context);
                });
            else if (kind == nothingMatchesFiltered)
                _emptyAction = new GradientButton(QString(), look.actionIcon, [self] {
                    if (self)
                        self->_context.library->clearFilters();
                });
            _empty = new EmptyState(look.icon, QString(), std::nullopt, _emptyAction);
            _empty->setObjectName(QStringLiteral("galleryEmpty"));
            stack->addWidget(_empty);
        }
    }
    _retitleEmpty();
    // With no empty state the grid is shown again.
    stack->setCurrentWidget(_empty ? static_cast<QWidget *>(_empty) : static_cast<QWidget *>(_grid));
}

// Sets the empty state's texts from the keys of the current kind; a language switch changes the
// texts and so passes the comparison below.
void GalleryScreen::_retitleEmpty() {
    if (!_empty)
        return;
    const EmptyLook look = emptyLook(_emptyKind);
    const QString title = ::tr(QString::fromLatin1(look.title));
    const std::optional<QString> subtitle = trOptional(look.subtitle);
    const std::optional<QString> action = trOptional(look.action);
    // Set only when they change: the state refreshes on every notification of the session.
    const QStringList texts{title, subtitle.value_or(QString()), action.value_or(QString())};
    if (texts == _emptyTexts)
        return;
    _emptyTexts = texts;
    _empty->setTitle(title);
    _empty->setSubtitle(subtitle);
    if (_emptyAction)
        _emptyAction->setLabel(action.value_or(QString()));
}

// Width is the bar's hint, at most the window width minus 300 (never under 200) and at most the
// body's width, centred, and raised above the grid. Example: a window 1200 wide, a body 1000 wide
// and a hint of 700 give a bar 700 wide at x 150, 20 above the bottom.
void GalleryScreen::_placeSelectionBar() {
    // A hidden bar is not placed; _refresh places it again after showing it.
    if (!_selectionBar->isVisible())
        return;
    const int maxWidth = std::max(200, window()->width() - 300);
    const QSize hint = _selectionBar->sizeHint();
    const int w = std::min(hint.width(), std::min(maxWidth, _body->width()));
    const int h = hint.height();
    _selectionBar->setGeometry((_body->width() - w) / 2, _body->height() - h - int(std::lround(_barOffset)), w, h);
    _selectionBar->raise();
}

void GalleryScreen::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _placeSelectionBar();
}

bool GalleryScreen::eventFilter(QObject *watched, QEvent *event) {
    // The bar asks for another size through a layout request (a font or a text of it changed).
    if ((watched == _body && event->type() == QEvent::Resize) ||
        (watched == _selectionBar && event->type() == QEvent::LayoutRequest))
        _placeSelectionBar();
    return QWidget::eventFilter(watched, event);
}

void GalleryScreen::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The shell shows a new gallery for each section and album: its keys work from the first moment. A window
    // that comes back from being minimised keeps the focus where the user left it.
    if (!event->spontaneous())
        setFocus(Qt::OtherFocusReason);
}

void GalleryScreen::keyPressEvent(QKeyEvent *event) {
    if (!_handleKey(event))
        QWidget::keyPressEvent(event);
}

// Checked in order: text fields keep their keys, scrolling keys are handled even when repeated,
// and the remaining commands react to the first press only. Returns false for keys it leaves to
// the base handler.
bool GalleryScreen::_handleKey(QKeyEvent *event) {
    // Keys typed into a text field are the field's.
    if (qobject_cast<QLineEdit *>(QApplication::focusWidget()))
        return false;
    // The grid scrolls as any scrolling view does, also while a key is held down.
    if (_scrollByKey(event))
        return true;
    if (event->isAutoRepeat())
        return false;
    LibraryProvider &lib = *_context.library;
    if (event->key() == Qt::Key_Escape) {
        lib.clearSelection();
        event->accept();
        return true;
    }
    if (event->key() == Qt::Key_A && controlHeld(event->modifiers())) {
        lib.selectAllVisible();
        event->accept();
        return true;
    }
    if (event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) {
        // With nothing selected the key is not consumed and goes on to the base handler.
        if (lib.selected.isEmpty())
            return false;
        GalleryDialogs::openDelete(this, _context, lib.selectedItems());
        event->accept();
        return true;
    }
    return false;
}

bool GalleryScreen::_scrollByKey(QKeyEvent *event) {
    // No scrolling over an empty state, nor with Control, Alt or Meta held, so combinations such
    // as Control+A reach the commands; Shift is allowed.
    if (_empty || (event->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)))
        return false;
    QAbstractSlider::SliderAction action = QAbstractSlider::SliderNoAction;
    switch (event->key()) {
    case Qt::Key_Up: action = QAbstractSlider::SliderSingleStepSub; break;
    case Qt::Key_Down: action = QAbstractSlider::SliderSingleStepAdd; break;
    case Qt::Key_PageUp: action = QAbstractSlider::SliderPageStepSub; break;
    case Qt::Key_PageDown: action = QAbstractSlider::SliderPageStepAdd; break;
    case Qt::Key_Home: action = QAbstractSlider::SliderToMinimum; break;
    case Qt::Key_End: action = QAbstractSlider::SliderToMaximum; break;
    default: return false;
    }
    _grid->verticalScrollBar()->triggerAction(action);
    event->accept();
    return true;
}

// Shift with an anchor selects the range from the anchor to the item and keeps the anchor, so
// further Shift-clicks measure from the same item. Control or selection mode toggles the item and
// makes it the anchor. A plain tap makes it the anchor and opens the preview.
void GalleryScreen::_onTap(const MediaItemPtr &item, Qt::KeyboardModifiers modifiers) {
    LibraryProvider &lib = *_context.library;
    if ((modifiers & Qt::ShiftModifier) && _anchor) {
        lib.selectionMode = true;
        lib.selectRange(*_anchor, *item);
        return;
    }
    if (controlHeld(modifiers) || lib.selectionMode) {
        lib.selectionMode = true;
        lib.toggle(*item);
        _anchor = item;
        return;
    }
    _anchor = item;
    _openPreview(item);
}

// A click on the tile's mark always selects or deselects it, entering selection mode if needed.
void GalleryScreen::_onToggle(const MediaItemPtr &item) {
    LibraryProvider &lib = *_context.library;
    lib.selectionMode = true;
    lib.toggle(*item);
    _anchor = item;
}

void GalleryScreen::_openPreview(const MediaItemPtr &item) {
    // The preview receives the whole visible list as it is now, along with the item that was
    // opened.
    GalleryDialogs::openPreview(this, _context, item, _context.library->visible());
}
