#pragma once

// The gallery: the toolbar (title, counts, search, filters, sort, tile size, actions), the banner that offers
// the photo-library database, and the month-sectioned grid of the visible items with the floating selection
// bar, or an empty state. The grid paints only the tiles in view; its layout is a plain object.

#include "app_context.h"
#include "models/media_item.h"
#include "ui/widgets/media_tile.h"

#include <QAbstractScrollArea>
#include <QCoroTask>
#include <QCache>
#include <QColor>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class DeviceProvider;
class EmptyState;
class GradientButton;
class LibraryProvider;
class MediaTileAnimations;
struct MediaTileState;
struct ThumbLook;
class MediaTileClicks;
class QLineEdit;
class QTimer;
class QVariantAnimation;
enum class LibraryScope;
enum class SortMode;
enum class TypeFilter;

// One run of the visible list: the heading (empty for the single section of the name and size sorts) and the
// items first..first+count-1 of the list.
struct GallerySection {
    QString title;
    int first = 0;
    int count = 0;
    bool operator==(const GallerySection &) const = default;
};

// Where every heading and tile of the grid lies, in content coordinates (left to right; the view mirrors).
class GalleryLayout {
public:
    static constexpr double topGap = 14;
    static constexpr double bottomGap = 150;
    static constexpr double inset = 28;
    static constexpr double spacing = 8;
    static constexpr double headingHeight = 14 + 24 + 8;

    // Month sections under the date sorts, one untitled section otherwise. The months are those of the
    // calendar that the headings are written in: Jalali under Persian, Gregorian otherwise.
    static QList<GallerySection> buildSections(const MediaList &items, SortMode sort, bool fa);
    // The same cut from the items' dates alone (capture time, else file time), without titles: the part that
    // grows with the library, pure work for a worker. A run's date is that of its first item.
    struct Run {
        std::optional<QDateTime> date;
        int first = 0;
        int count = 0;
        bool heading = true; // false for the one section of the name and size sorts
    };
    static QList<Run> monthRuns(const std::vector<std::optional<QDateTime>> &dates, SortMode sort, bool fa);
    static QList<GallerySection> titled(const QList<Run> &runs, bool fa);

    void setSections(QList<GallerySection> sections);
    // Lays the tiles out for a view width and a tile extent (the grid size setting).
    void setGeometry(double viewWidth, double tileExtent);

    const QList<GallerySection> &sections() const { return _sections; }
    int columns() const { return _columns; }
    double tileSize() const { return _tile; }
    double contentHeight() const { return _height; }
    int itemCount() const { return _itemCount; }

    QRectF itemRect(int index) const;
    QRectF headingRect(int section) const;
    // The item under a content point, or -1 (gaps, headings and margins hold none).
    int indexAt(QPointF point) const;
    // The items whose rows meet [top, bottom), as first and last index; first > last when none.
    std::pair<int, int> itemsIn(double top, double bottom) const;
    // The sections whose headings meet [top, bottom).
    QList<int> headingsIn(double top, double bottom) const;

private:
    struct Placed {
        double headingTop = 0; // where the heading starts (or the grid, for an untitled section)
        double gridTop = 0;
        int rows = 0;
    };
    int _sectionOf(int index) const;
    double _rowPitch() const { return _tile + spacing; }

    QList<GallerySection> _sections;
    QList<Placed> _placed;
    int _itemCount = 0;
    int _columns = 1;
    double _tile = 0;
    double _width = 0;
    double _height = 0;
};

// What a finished tile image depends on.
struct GalleryTileKey {
    QString path;
    int width = 0;
    int height = 0;
    int flags = 0;
    qint64 thumb = 0;
    QRgb background = 0;
    qreal dpr = 1;
    bool operator==(const GalleryTileKey &) const = default;
};
size_t qHash(const GalleryTileKey &key, size_t seed = 0);

// The scrolling grid: headings and tiles painted from the layout, thumbnails through the memo.
class GalleryGrid : public QAbstractScrollArea {
    Q_OBJECT
public:
    using ItemAction = std::function<void(const MediaItemPtr &)>;
    using TapAction = std::function<void(const MediaItemPtr &, Qt::KeyboardModifiers)>;

    GalleryGrid(LibraryProvider &library, DeviceProvider &device, QWidget *parent = nullptr);
    ~GalleryGrid() override;

    // The visible list and the tile extent; sections are rebuilt only when the list, its length, the sort or
    // the language changed. Those of a big list are cut on a worker; the grid shows the new list once they
    // are done.
    void setItems(const MediaList &items, double tileExtent);
    // Up to this many items are cut into sections at once, on this thread.
    int inlineLimit = 5000;
    // Items whose dates are read per turn of the event loop for sections cut on a worker.
    qsizetype dateSlice = 8192;
    void setActions(TapAction onTap, ItemAction onDoubleTap, ItemAction onToggle);

    const GalleryLayout &layout() const { return _layout; }
    const MediaList &items() const { return _items; }
    int sectionBuilds() const { return _sectionBuilds; }
    // The item's tile in viewport coordinates (mirrored under right-to-left).
    QRectF tileRect(int index) const;
    int indexAtViewport(QPointF point) const;
    MediaTileClicks &clicks() { return *_clicks; }
    void scrollToTop();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    bool viewportEvent(QEvent *event) override;

private:
    void _relayout();
    void _setHovered(const QString &path);
    void _repaintPath(const QString &path);
    MediaItemPtr _itemForPath(const QString &path) const;
    MediaTileState _stateOf(const MediaItem &item, bool rtl, bool fa) const;
    GalleryTileKey _keyOf(const MediaItem &item, QSize size, const MediaTileState &state, qint64 thumb) const;
    const QPixmap *_tileImage(const MediaItemPtr &item, QSize size, const MediaTileState &state,
                              const ThumbLook &look);
    const QPixmap *_headingImage(int section);
    void _updateWanted(int first, int last);
    void _composeAhead();
    QRectF _mirror(const QRectF &rect) const;

    LibraryProvider &_library;
    DeviceProvider &_device;
    MediaList _items;
    double _tileExtent = 200;
    GalleryLayout _layout;
    // What the sections were built from: the list's data, its length, the sort and the language.
    const void *_keyData = nullptr;
    qsizetype _keySize = -1;
    int _keySort = -1;
    int _keyFa = -1;
    int _sectionBuilds = 0;
    // A big list waits here while a worker cuts it into sections; the grid shows the last one meanwhile.
    MediaList _incoming;
    int _incomingRequest = 0;
    void _showItems(const MediaList &items, QList<GallerySection> sections, double tileExtent);
    QCoro::Task<> _sectionsOnWorker(MediaList items, SortMode sort, bool fa, double tileExtent);
    // Tiles at rest, composed once on the page colour, so that scrolling copies one opaque image per tile.
    QCache<GalleryTileKey, QPixmap> _tileImages{
        TileCache::bytesFor(qsizetype(TileCache::largestTile) * TileCache::largestTile * 4, true)};
    QCache<QString, QPixmap> _headingImages{8 * 1024 * 1024};
    int _wantedFrom = -1, _wantedTo = -1;
    int _shownFirst = -1, _shownLast = -1;
    const void *_wantedData = nullptr;
    bool _aheadQueued = false;
    // Paths whose thumbnail look has settled (no spinner, no fade), with the image's key; a thumbnail that
    // becomes ready unsettles its path.
    QHash<QString, qint64> _settled;
    const void *_settledService = nullptr;
    QColor _page;
    QString _hovered;
    QString _pressed;
    std::unique_ptr<MediaTileAnimations> _animations;
    MediaTileClicks *_clicks;
    QTimer *_frameTimer;
    TapAction _onTap;
    ItemAction _onDoubleTap, _onToggle;
};

// The floating bar over the grid while anything is selected: count, size, delete, deselect all, transfer.
class SelectionBar : public QWidget {
    Q_OBJECT
public:
    SelectionBar(AppContext context, QWidget *parent = nullptr);
    void refresh();
    QString countText() const;
    QString sizeText() const;
    // From the row as it is now, also right after its texts changed (the layouts between them and the bar
    // learn of a change only on later turns of the event loop).
    QSize sizeHint() const override;

private:
    AppContext _context;
    class Badge;
    Badge *_badge;
    QWidget *_content;
    QWidget *_panel;
    QWidget *_count;
    QWidget *_size;
    QWidget *_deselect;
    QWidget *_transfer;
    QWidget *_delete;
};

class GalleryScreen : public QWidget {
    Q_OBJECT
public:
    GalleryScreen(AppContext context, std::function<void()> onBackToAlbums, QWidget *parent = nullptr);
    ~GalleryScreen() override;

    GalleryGrid *grid() const { return _grid; }
    SelectionBar *selectionBar() const { return _selectionBar; }
    QLineEdit *searchField() const;
    QWidget *toolbar() const;
    // The current empty state, or null while the grid shows.
    EmptyState *emptyState() const { return _empty; }
    QWidget *backupBanner() const { return _banner; }
    // The selection bar's bottom gap now (20, or 96 while the transfer bar shows a job), animated.
    double selectionBarOffset() const { return _barOffset; }

    // The click rules, also for tests.
    void _onTap(const MediaItemPtr &item, Qt::KeyboardModifiers modifiers);
    void _onToggle(const MediaItemPtr &item);
    void _openPreview(const MediaItemPtr &item);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void _scheduleRefresh();
    void _refresh();
    void _refreshEmpty();
    void _retitleEmpty();
    void _placeSelectionBar();
    bool _handleKey(QKeyEvent *event);
    // Up and Down by a line, Page Up and Page Down by a page, Home and End to the ends.
    bool _scrollByKey(QKeyEvent *event);

    AppContext _context;
    std::function<void()> _onBackToAlbums;
    class Toolbar;
    Toolbar *_toolbar;
    QWidget *_banner;
    QWidget *_body;
    GalleryGrid *_grid;
    EmptyState *_empty = nullptr;
    GradientButton *_emptyAction = nullptr;
    QStringList _emptyTexts; // what the empty state shows now
    int _emptyKind = -1;
    SelectionBar *_selectionBar;
    QVariantAnimation *_barAnimation;
    double _barOffset = 20;
    MediaItemPtr _anchor;
    bool _refreshQueued = false;
    // What chooses and orders the visible list (not the items themselves): when it changes, the grid starts
    // at the top again.
    struct ViewInputs {
        LibraryScope scope{};
        std::optional<int> albumId;
        TypeFilter typeFilter{};
        SortMode sort{};
        bool onlyFavorites = false;
        bool showHidden = false;
        std::optional<QDateTime> from, to;
        QString query;
        bool operator==(const ViewInputs &) const = default;
    };
    ViewInputs _viewInputs() const;
    std::optional<ViewInputs> _shownInputs;
};
