#pragma once

// How media items are drawn: MediaTile, the selectable square of the gallery grid (badges, hover look, circular
// selection mark); MediaThumb, the thumbnail image of one item, also used by the album cards; and ThumbMemo, the
// one process-wide memo of thumbnail requests by device path.
//
// Tiles are painted by the view that holds them (never one widget per item): the view keeps hover and
// selection by device path, asks MediaThumb::look() for each visible tile, paints it with MediaTile::paint(),
// repaints a tile when ThumbMemo::thumbReady(path) names it and feeds its mouse releases to MediaTileClicks.
// It shows the click cursor over tiles.

#include "models/media_item.h"
#include "services/thumbnail_service.h"

#include <QCache>
#include <QCoroTask>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPixmap>
#include <QRectF>
#include <QSet>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

class QPainter;

// What a view shows of an item's thumbnail right now.
struct ThumbLook {
    QPixmap pixmap;        // the decoded thumbnail; null while there is none
    bool loading = false;  // a request or decode is under way: the placeholder spins
    double opacity = 1;    // below 1 while the image fades in
    bool animating() const { return loading || (!pixmap.isNull() && opacity < 1); }
};

// The images that the tiles keep are held for a few screens of tiles at the grid's largest tile size:
// bytesPerTile for one tile of largestTile pixels, scaled by the screen's pixel ratio squared when the image is
// drawn at it. The screen counted is the largest attached, at least full HD.
namespace TileCache {
inline constexpr int largestTile = 320;
inline constexpr int screens = 4;
qsizetype bytesFor(qsizetype bytesPerTile, bool atPixelRatio);
} // namespace TileCache

class MediaThumb {
public:
    MediaThumb() = delete;

    static constexpr int decodeWidth = 400; // whatever the tile size; the grid's tiles are at most 320
    // What one decoded thumbnail costs at most, as a square of decodeWidth.
    static constexpr qsizetype decodedBytes = qsizetype(decodeWidth) * decodeWidth * 4;
    static constexpr int fadeMs = 220;

    // The look of item's thumbnail, asked of the memo on behalf of client (the view; see ThumbMemo::setWanted).
    // Without thumbnails: the placeholder, not loading.
    static ThumbLook look(const std::shared_ptr<ThumbnailService> &thumbnails, const MediaItemPtr &item,
                          const QObject *client);
    // Paints look into rect: the image scaled to cover it (fading in over the placeholder) or the placeholder.
    // The caller clips to the shape it wants. spinnerPhase (0..1) turns the loading indicator.
    // The box has rounded corners of radius.
    static void paint(QPainter &painter, const QRectF &rect, const MediaItem &item, const ThumbLook &look,
                      double spinnerPhase = 0, double radius = 0);
    // The placeholder alone: the raised fill with a spinner while loading, else the type icon.
    static void paintPlaceholder(QPainter &painter, const QRectF &rect, const MediaItem &item, bool loading,
                                 double spinnerPhase = 0, double radius = 0);
};

// The look of one tile besides its item and thumbnail; the view keeps these by device path.
struct MediaTileState {
    bool selected = false;
    bool selectionMode = false;
    bool hovered = false;
    bool rtl = false; // the mark sits at the start edge and the badge row runs from it
    bool fa = false;  // Persian digits in the video duration
    // The animated progress towards the selected look (0..1) and the mark's opacity (0..1), as
    // MediaTileAnimations gives them; without them the look jumps to its target.
    std::optional<double> selectedProgress;
    std::optional<double> markOpacity;

    bool markShown() const { return selected || selectionMode || hovered; }
};

class MediaTile {
public:
    MediaTile() = delete;

    static constexpr double radius = 14;
    static constexpr double selectedPadding = 6;
    static constexpr double contentRadius = 12;
    static constexpr double selectedContentRadius = 9;
    static constexpr double markSize = 22;
    static constexpr double markInset = 8;
    static constexpr int frameAnimationMs = 140;
    static constexpr int markAnimationMs = 120;

    // Paints the whole tile into rect.
    static void paint(QPainter &painter, const QRectF &rect, const MediaItem &item, const MediaTileState &state,
                      const ThumbLook &thumb, double spinnerPhase = 0);
    // The selection mark's disc within a tile at rect (8 from the top and from the start edge of the content,
    // which the selected frame insets).
    static QRectF markRect(const QRectF &tile, bool rtl, double selectedProgress = 0);
    // Whether a click at pos lands on the mark (its toggle) rather than on the tile.
    static bool hitsMark(const QRectF &tile, QPointF pos, bool rtl, double selectedProgress = 0);
    // The text beside a video's play icon: its duration, or its extension in capitals without the dot.
    static QString videoLabel(const MediaItem &item, bool fa);
    // Drops the cached badge, mark and shade images (the theme changed).
    static void clearCaches();
};

// The animated parts of the tiles' looks (the frame's selected look, 140 ms; the mark's opacity, 120 ms, both
// ease-out), by device path. Tiles seen for the first time start at their target without animating.
class MediaTileAnimations {
public:
    // Fills state's selectedProgress and markOpacity for path at the current time.
    void apply(const QString &path, MediaTileState &state);
    // Call after each paint: forgets the paths not applied since the previous call and tells whether an
    // animation is still under way (the view then paints again soon).
    bool endFrame();
    // The clock in milliseconds (tests drive it).
    std::function<qint64()> clock;

private:
    struct Track {
        double from = 0, to = 0;
        qint64 start = 0;
        int durationMs = 0;
        double value(qint64 now) const;
        bool done(qint64 now) const { return now - start >= durationMs; }
        void retarget(double target, qint64 now, int durationMs);
    };
    struct Entry {
        Track selected;
        Track mark;
        bool touched = true;
    };
    qint64 _now() const;
    QHash<QString, Entry> _entries;
    bool _frameRunning = false;
};

// Single clicks versus double clicks of tiles: a click on the mark toggles at once; a single click is reported
// only when the double-click interval passed without a second click on that tile, with the keyboard modifiers
// held at the click (Shift may be up by then), and a double click reports only the double click.
class MediaTileClicks : public QObject {
    Q_OBJECT
public:
    explicit MediaTileClicks(QObject *parent = nullptr);

    std::function<void(const QString &path, Qt::KeyboardModifiers modifiers)> onTap;
    std::function<void(const QString &path)> onDoubleTap;
    std::function<void(const QString &path)> onToggle;

    // One left-button click (press and release on the same tile) at the tile of path.
    void click(const QString &path, bool onMark, Qt::KeyboardModifiers modifiers = {});
    // The interval to wait for a second click; the platform's by default.
    void setInterval(int ms) { _timer.setInterval(ms); }
    bool isPending() const { return _timer.isActive(); }

private:
    void _firePending();
    QTimer _timer;
    QString _pending;
    Qt::KeyboardModifiers _pendingModifiers;
};

// The process-wide memo of thumbnail requests by device path: each path is asked of ThumbnailService once
// per service, however often tiles are painted or scrolled back into view; the memo is emptied when another
// service is passed and by clear(). It also holds the decoded images (decoded off the UI thread at 400 pixels
// wide) in a cache bounded in bytes. Views say which paths they show and which lie near (setWanted); queued
// requests and decodes that no view wants any more by their turn are dropped before they reach the service,
// a request whose tile left the view gives up its converter turn, and tiles in view go before those near.
// An answer of nothing that came from a passing failure (a download that failed) is not kept: a tile still
// wanted asks again after a pause that grows with each failure, and one that shows again later asks anew.
class ThumbMemo : public QObject {
    Q_OBJECT
public:
    static ThumbMemo &instance();

    // The item's thumbnail file, or nothing (none could be made, or the request failed). Never dropped.
    QCoro::Task<std::optional<QString>> thumb(std::shared_ptr<ThumbnailService> service, MediaItemPtr item);
    // Empties the memo and the decoded images; the remembered service stays.
    void clear();

    struct Status {
        bool completed = false;
        std::optional<QString> file;
    };
    // Queues the request for item on behalf of client unless the memo holds one, and tells where it stands.
    // A null client's requests are never dropped.
    Status request(const std::shared_ptr<ThumbnailService> &service, const MediaItemPtr &item,
                   const QObject *client);
    // The paths client shows now and those near them that it may show soon (replacing what it said before);
    // queued work that no client wants is dropped.
    void setWanted(const QObject *client, const QSet<QString> &inView, const QSet<QString> &nearby = {});

    struct Image {
        QPixmap pixmap;
        bool loading = false; // queued or being decoded
        qint64 readyAtMs = -1; // when a decode asked for finished (-1: it was there at once)
    };
    // The decoded image of path's completed thumbnail file; queues its decode when absent.
    Image image(const QString &path, const QString &file, const QObject *client);
    // Milliseconds on the memo's clock (the fade-in's time base).
    qint64 nowMs() const { return _clock.elapsed(); }

    // Calls of ThumbnailService::thumbnail made so far (tests and diagnostics).
    int requestsMade() const { return _requestsMade; }
    int decodesMade() const { return _decodesMade; }
    // Requests and decodes queued or under way.
    int pending() const {
        return int(_queue.size() + _decodeQueue.size()) + _running + _converting + _decodesRunning;
    }
    static constexpr int maxRunning = 6;
    static constexpr int maxDecoding = 3;
    // The pause before a wanted path whose request failed in passing is asked again; it doubles with each
    // failure in a row, up to the longest.
    static constexpr int retryDelayMs = 1000;
    static constexpr int longestRetryDelayMs = 30000;
    // Other pauses than these (tests).
    void setRetryDelays(int firstMs, int longestMs) {
        _firstRetryMs = firstMs;
        _longestRetryMs = longestMs;
    }
    // A decode that takes longer than this (its file does not answer) gives its turn to the next one; its
    // tile keeps waiting for it.
    static constexpr int decodeTurnMs = 5000;
    void setDecodeTurnMs(int ms) { _decodeTurnMs = ms; }
    static qsizetype imageCacheBytes() { return TileCache::bytesFor(MediaThumb::decodedBytes, false); }
    void setImageCacheBytes(qsizetype bytes) { _images.setMaxCost(bytes); }

signals:
    // path's thumbnail request completed or its image was decoded: repaint its tile.
    void thumbReady(const QString &path);
    // Every answer and image was dropped: views forget what they showed and ask again.
    void cleared();

private:
    ThumbMemo();
    enum class Stage { queued, running, done };
    struct Entry {
        Stage stage = Stage::queued;
        std::optional<QString> file;
        bool pinned = false;
        MediaItemPtr item;
        int failures = 0;     // passing failures in a row
        qint64 retryAtMs = 0; // when it is asked again, while done after a passing failure
    };
    struct Wanted {
        QSet<QString> inView;
        QSet<QString> nearby;
    };

    void _adopt(const std::shared_ptr<ThumbnailService> &service);
    Entry &_ensure(const MediaItemPtr &item, bool pinned);
    Wanted &_client(const QObject *client);
    void _want(const QObject *client, const QString &path);
    // setWanted without telling anyone; the paths whose answers it forgot.
    QStringList _setWanted(const QObject *client, const QSet<QString> &inView, const QSet<QString> &nearby);
    void _schedulePump();
    void _scheduleDecodes();
    bool _isWanted(const QString &path) const;
    bool _isInView(const QString &path) const;
    bool _isPinned(const QString &path) const;
    void _pump();
    void _start(const QString &path);
    QCoro::Task<> _run(std::shared_ptr<ThumbnailService> service, MediaItemPtr item, quint64 generation);
    ThumbnailService::ConverterTurn::Decision _converterTurn(const QString &path, quint64 generation) const;
    void _retryLater(const QString &path, Entry &entry);
    void _scheduleRetries();
    void _retryDue();
    void _pumpDecodes();
    // turnHeld: whether the decode still holds one of the maxDecoding turns.
    // readWhole: whether the file was read whole (a null image of such a file is undecodable).
    void _decoded(const QString &path, const QImage &image, bool readWhole, quint64 generation,
                  const std::shared_ptr<bool> &turnHeld);

    std::weak_ptr<ThumbnailService> _service;
    bool _hasService = false;
    quint64 _generation = 0;
    QHash<QString, Entry> _memo;
    QList<QString> _queue;
    int _running = 0;
    // Requests waiting for or running an image converter: they hold none of the maxRunning turns, so that tiles
    // that need no converter never wait behind converters that take long (the service bounds the converters).
    int _converting = 0;
    // Paths whose requests wait for a converter's turn.
    QSet<QString> _awaitingConverter;
    // Paths done with nothing after a passing failure, to be asked again.
    QSet<QString> _retrying;
    QTimer _retryTimer;
    bool _pumpScheduled = false;
    bool _decodesScheduled = false;
    QHash<const QObject *, Wanted> _wanted;

    QCache<QString, QPixmap> _images;
    QHash<QString, qint64> _readyAt;
    QSet<QString> _undecodable;
    QHash<QString, qint64> _unreadAt;     // paths whose file could not be read, by when
    QHash<QString, QString> _decodeFiles; // queued decodes: path to file
    QList<QString> _decodeQueue;
    QSet<QString> _decoding;
    int _decodesRunning = 0;

    int _firstRetryMs = retryDelayMs;
    int _longestRetryMs = longestRetryDelayMs;
    int _decodeTurnMs = decodeTurnMs;

    QElapsedTimer _clock;
    int _requestsMade = 0;
    int _decodesMade = 0;
};
