/*
 * Shows the albums of the loaded photo database as cards in up to three titled sections, or an
 * empty state that offers to load a backup when no database is loaded. `AlbumsScreen::_refresh`
 * reads the device provider's database, items, library version and thumbnails and hands them to
 * `AlbumGrid::setSource`. `setSource` uses the static helpers `indexItems`, `coverFor` and
 * `sectionsOf` to build one entry per album with its cover and section. `_layout` turns the
 * viewport width into rectangles for the headings and cards. `_place` creates `AlbumCard`s only
 * for the entries near the visible band, deletes the rest and tells `ThumbMemo` which cover paths
 * are still wanted. Device, theme and language changes are combined into one deferred refresh.
 */
#include "ui/screens/albums_screen.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "ui/screens/backup_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/media_tile.h"

#include <QAbstractScrollArea>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace albums_screen_detail {

namespace {

// How a card looks by its album's kind.
struct KindLook {
    // The icon used for the placeholder picture and for the badge.
    Icon icon;
    QColor colour;
    // A translation key for the kinds that have a fixed name.
    std::optional<const char *> nameKey; // none: the album's own title
};

// Hidden, favourites and recently deleted albums get fixed translated names. Smart, user and
// folder albums keep their own titles, and user and folder albums share the default icon and
// colour. Only the recently-deleted colour comes from the theme, which is why a widget context is
// needed.
KindLook lookOf(AlbumKind kind, const QWidget *context) {
    switch (kind) {
    case AlbumKind::hidden: return {Icon::visibilityOff, QColor(0xF59E0B), "albums.hidden_album"};
    case AlbumKind::favorites: return {Icon::favorite, QColor(0xF43F5E), "albums.favorites"};
    case AlbumKind::recentlyDeleted: return {Icon::deleteBin, AppThemeX::tokens(context).muted, "albums.recently_deleted"};
    case AlbumKind::smart: return {Icon::autoAwesome, QColor(0x0EA5E9), std::nullopt};
    case AlbumKind::user:
    case AlbumKind::folder: break;
    }
    return {Icon::collectionsBookmark, QColor(0x5B5BF6), std::nullopt};
}

QString albumName(const Album &album, const QWidget *context) {
    const KindLook look = lookOf(album.kind, context);
    // A title from the phone's library may be of any length; the card elides it.
    return look.nameKey ? ::tr(QString::fromLatin1(*look.nameKey)) : Fmt::excerpt(album.title);
}

// 1-pixel line in the border token.
class Divider : public QWidget {
public:
    // The fixed height makes the widget exactly one line tall in the column layout.
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), AppThemeX::tokens(this).border);
    }
};

// The hover animation lasts 160 ms; a fully hovered card rises 3 pixels; the corner radius is
// shared by the card, its clip, its ink and its shadow.
constexpr int kHoverMs = 160;
constexpr double kLift = 3;
constexpr double kRadius = 18;

} // namespace

// One album: its cover (or the kind's gradient and icon), a badge with the kind's icon, the name and the
// member count. The whole card is one button; hovering lifts it and lights its border.
class AlbumCard : public InkWidget {
public:
    // The album is held by reference into the database's album list, so a card must not outlive
    // that database; AlbumGrid::setSource deletes every card before replacing the database.
    AlbumCard(const Album &album, MediaItemPtr cover, std::shared_ptr<ThumbnailService> thumbnails,
              const QObject *client, std::function<void()> onHover, WidgetAction onTap, QWidget *parent)
        : InkWidget(parent), _album(album), _cover(std::move(cover)), _thumbnails(std::move(thumbnails)),
          _client(client), _onHover(std::move(onHover)), _hover(new QVariantAnimation(this)), _spin(new QTimer(this)) {
        setObjectName(QStringLiteral("albumCard"));
        setProperty("albumId", album.id);
        setProperty("coverPath", _cover ? _cover->path() : QString());
        setOnTap(std::move(onTap));
        setFocusPolicy(Qt::TabFocus);
        _hover->setDuration(kHoverMs);
        _hover->setEasingCurve(QEasingCurve::OutCubic);
        // Each animation step stores the progress, repaints the card and calls onHover so that the
        // grid can repaint the shadow it draws on the viewport beneath the card.
        connect(_hover, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            _progress = v.toDouble();
            update();
            if (_onHover)
                _onHover();
        });
        _spin->setInterval(33);
        connect(_spin, &QTimer::timeout, this, [this] {
            // Each 33 ms tick advances the phase by 33/1400, so one cycle lasts 1.4 s (about 42
            // ticks); fmod keeps the phase in [0, 1).
            _phase = std::fmod(_phase + 33.0 / 1400.0, 1.0);
            update();
        });
        retranslate();
    }

    const Album &album() const { return _album; }
    const MediaItemPtr &cover() const { return _cover; }
    double hoverProgress() const { return _progress; }
    bool hovered() const { return isHovered(); }
    QString name() const { return albumName(_album, this); }
    QString countText() const {
        // trCount chooses the plural form from the count, and the digits follow the current
        // language.
        return trCount("albums.count", _album.keys.size(),
                       {{"count", Fmt::number(_album.keys.size(), underPersian())}});
    }

    // Called on creation and after a language change, so that accessibility tools read the current
    // name and count.
    void retranslate() {
        setAccessibleName(name());
        setAccessibleDescription(countText());
        update();
    }

    // The picture's part of the card: all the height the two text lines leave.
    QRectF pictureRect() const { return QRectF(0, 0, width(), height() - _textHeight()); }

protected:
    void enterEvent(QEnterEvent *e) override {
        InkWidget::enterEvent(e);
        // The animation starts from the current progress, so leaving halfway through the rise
        // reverses smoothly instead of jumping.
        _animateTo(1);
    }
    void leaveEvent(QEvent *e) override {
        InkWidget::leaveEvent(e);
        _animateTo(0);
    }

    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const AppTokens &t = AppThemeX::tokens(this);
        const ColorScheme &c = AppThemeX::colors(this);
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath shape;
        shape.addRoundedRect(box, kRadius, kRadius);
        p.fillPath(shape, t.surface);
        p.save();
        // The clip keeps the picture, the badge and the ink inside the rounded corners. It is
        // removed before the border is stroked so that the whole stroke shows.
        p.setClipPath(shape);
        const KindLook look = lookOf(_album.kind, this);
        const QRectF picture = pictureRect();
        bool animating = false;
        if (_cover) {
            const ThumbLook thumb = MediaThumb::look(_thumbnails, _cover, _client);
            MediaThumb::paint(p, picture, *_cover, thumb, _phase);
            // This reports whether the thumbnail wants to keep animating; it decides below whether
            // the spin timer runs.
            animating = thumb.animating();
        } else {
            // With no cover, a diagonal wash of the kind's colour, fading from 35 % to 8 %
            // opacity, is shown with the kind's icon at size 40.
            QLinearGradient g(picture.topLeft(), picture.bottomRight());
            g.setColorAt(0, withOpacity(look.colour, 0.35));
            g.setColorAt(1, withOpacity(look.colour, 0.08));
            p.fillRect(picture, g);
            MaterialIcons::paint(p, picture, look.icon, look.colour, 40);
        }
        // The kind's badge, 10 from the top and the start edge.
        const double badge = 14 + 2 * 6;
        const bool rtl = AppThemeX::isRtl(this);
        const QRectF badgeRect(rtl ? width() - 10 - badge : 10, 10, badge, badge);
        p.setPen(Qt::NoPen);
        p.setBrush(withOpacity(Qt::black, 0.45));
        p.drawRoundedRect(badgeRect, 8, 8);
        MaterialIcons::paint(p, badgeRect, look.icon, Qt::white, 14);

        // Name and count, inset 12, 10, 12, 12.
        const TextTheme &x = AppThemeX::text(this);
        const QFont nameFont = x.bodyMedium.withWeight(700).font();
        const QFont countFont = x.labelSmall.font();
        // The name line starts 10 pixels below the picture and is inset 12 pixels on both sides.
        const QRectF text(12, picture.bottom() + 10, width() - 24, QFontMetricsF(nameFont).height());
        // The side is meant as drawn: a right-to-left painter would flip a relative one back to the left.
        const Qt::Alignment align =
            Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft);
        p.setFont(nameFont);
        p.setPen(c.onSurface);
        // The name is laid out in its own direction, so that a Latin title under Persian keeps its stop and
        // its ellipsis at its end; it still stands on the card's start side.
        const QString shownName = name();
        p.setLayoutDirection(shownName.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        // The name is cut to the text area's width and ends in an ellipsis when it is too long.
        p.drawText(text, align, QFontMetrics(nameFont).elidedText(shownName, Qt::ElideRight, int(text.width())));
        // The painter's direction is set back to the widget's before the count is drawn.
        p.setLayoutDirection(layoutDirection());
        p.setFont(countFont);
        p.setPen(t.muted);
        p.drawText(QRectF(12, text.bottom() + 2, text.width(), QFontMetricsF(countFont).height()), align, countText());
        // The ink is painted while the clip is still active, so it fills only the rounded card.
        paintInk(p, box, kRadius);
        p.restore();

        // Border: the primary colour at 50 % while hovered, else the border token.
        QColor border = t.border;
        const QColor lit = withOpacity(c.primary, 0.5);
        // Each channel is blended linearly from the border token towards the lit colour: at
        // progress 0.5 every channel is halfway between the two.
        border = QColor::fromRgbF(border.redF() + (lit.redF() - border.redF()) * float(_progress),
                                  border.greenF() + (lit.greenF() - border.greenF()) * float(_progress),
                                  border.blueF() + (lit.blueF() - border.blueF()) * float(_progress),
                                  border.alphaF() + (lit.alphaF() - border.alphaF()) * float(_progress));
        p.setPen(QPen(border, 1));
        p.setBrush(Qt::NoBrush);
        p.drawPath(shape);

        // The timer is started or stopped only when its state has to change. A card without a
        // cover, or whose thumbnail has stopped animating, stops it on its next paint.
        if (animating != _spin->isActive()) {
            if (animating)
                _spin->start();
            else
                _spin->stop();
        }
    }

private:
    // Must match the painted layout: 10 pixels above the name, the name line, a 2-pixel gap, the
    // count line and 12 pixels below.
    double _textHeight() const {
        const TextTheme &x = AppThemeX::text(this);
        return 10 + QFontMetricsF(x.bodyMedium.withWeight(700).font()).height() + 2 +
               QFontMetricsF(x.labelSmall.font()).height() + 12;
    }

    void _animateTo(double target) {
        // The running animation is stopped so that its start value can be replaced by the current
        // progress.
        _hover->stop();
        _hover->setStartValue(_progress);
        _hover->setEndValue(target);
        _hover->start();
    }

    // The album itself lives in the database; see the constructor.
    const Album &_album;
    MediaItemPtr _cover;
    std::shared_ptr<ThumbnailService> _thumbnails;
    const QObject *_client;
    std::function<void()> _onHover;
    QVariantAnimation *_hover;
    QTimer *_spin;
    double _progress = 0;
    double _phase = 0;
};

// The sections of cards in a scroll view that can always be scrolled: the built-in albums under an empty
// heading, then "My albums", then the smart albums, and 40 pixels below. Cards exist only for the rows in view.
class AlbumGrid : public QAbstractScrollArea {
public:
    // onOpen is called with the tapped album's id.
    AlbumGrid(std::function<void(int)> onOpen, QWidget *parent)
        : QAbstractScrollArea(parent), _onOpen(std::move(onOpen)) {
        setObjectName(QStringLiteral("albumGrid"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // With the bar always shown, the viewport width does not change when the content grows
        // past one screen, so a layout cannot change its own column count.
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        viewport()->setAutoFillBackground(false);
        // A thumbnail that is ready repaints only the cards whose cover has that path.
        connect(&ThumbMemo::instance(), &ThumbMemo::thumbReady, this, [this](const QString &path) {
            for (AlbumCard *card : std::as_const(_cards))
                if (card->cover() && card->cover()->path() == path)
                    card->update();
        });
    }

    // Clears this grid's wanted covers in the shared thumbnail cache.
    ~AlbumGrid() override { ThumbMemo::instance().setWanted(this, {}); }

    // A new database or a new list of items lays the grid out again; the same ones change nothing.
    void setSource(std::shared_ptr<const PhotoDatabase> db, std::shared_ptr<MediaList> items, int libraryVersion,
                   std::shared_ptr<ThumbnailService> thumbnails) {
        // The comparison is by pointer and version, not by content.
        if (db == _db && items == _items && libraryVersion == _libraryVersion && thumbnails == _thumbnails)
            return;
        // The cards and entries point into the old database: they go before it may be freed.
        qDeleteAll(_cards);
        _cards.clear();
        _entries.clear();
        _db = std::move(db);
        _items = std::move(items);
        _libraryVersion = libraryVersion;
        _thumbnails = std::move(thumbnails);
        if (_db) {
            // The index is empty when there are no items, so no album gets a cover.
            const QHash<QString, MediaItemPtr> index = AlbumsScreen::indexItems(_items ? *_items : MediaList{});
            const AlbumsScreen::Sections s = AlbumsScreen::sectionsOf(*_db);
            int section = 0;
            // Entries are appended as sections 0, 1 and 2 in order; _layout relies on each section
            // being one unbroken run.
            for (const QList<const Album *> *list : {&s.builtIn, &s.user, &s.smart}) {
                for (const Album *album : *list)
                    _entries.append({album, AlbumsScreen::coverFor(*album, index), section, {}});
                ++section;
            }
        }
        _layout();
    }

    // The layout is run again because the headings' texts and the fonts may have changed.
    void retranslate() {
        for (AlbumCard *card : std::as_const(_cards))
            card->retranslate();
        _layout();
    }

    // Only the cards currently created are returned, ordered by their album's position in the
    // layout.
    QList<AlbumCard *> cards() const {
        QList<AlbumCard *> out = _cards.values();
        std::sort(out.begin(), out.end(), [this](AlbumCard *a, AlbumCard *b) {
            return _order.value(a->album().id) < _order.value(b->album().id);
        });
        return out;
    }
    // The rectangle of the album's card in the scrolled content, or an empty one.
    QRectF cardRect(int albumId) const {
        for (const Entry &e : _entries)
            if (e.album->id == albumId)
                return e.rect;
        return {};
    }
    QStringList headings() const {
        QStringList out;
        for (const Heading &h : _headings)
            out << h.text;
        return out;
    }
    int contentHeight() const { return _contentHeight; }

protected:
    void resizeEvent(QResizeEvent *e) override {
        QAbstractScrollArea::resizeEvent(e);
        _layout();
    }
    // Scrolling only moves, creates and drops cards; the layout stays the same.
    void scrollContentsBy(int, int) override { _place(); }
    void changeEvent(QEvent *e) override {
        // A change of direction mirrors the columns, so the positions are laid out again.
        if (e->type() == QEvent::LayoutDirectionChange)
            _layout();
        QAbstractScrollArea::changeEvent(e);
    }

    void paintEvent(QPaintEvent *) override {
        QPainter p(viewport());
        p.setRenderHint(QPainter::Antialiasing);
        const int y0 = verticalScrollBar()->value();
        const TextTheme &x = AppThemeX::text(this);
        p.setFont(x.titleSmall.withWeight(700).font());
        p.setPen(AppThemeX::colors(this).onSurface);
        const bool rtl = AppThemeX::isRtl(this);
        for (const Heading &h : _headings)
            p.drawText(h.rect.translated(0, -y0),
                       Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), h.text);
        // The lifted cards' shadows, under the cards.
        const bool dark = AppThemeX::isDark(this);
        // Only lifted cards get a shadow, drawn at their hover progress as opacity. The pixmap
        // includes the shadow margin, so it is placed that far above and to the start of the card.
        for (AlbumCard *card : std::as_const(_cards)) {
            const double v = card->hoverProgress();
            if (v <= 0)
                continue;
            const QPixmap &shadow = _shadowFor(card->size(), dark);
            p.setOpacity(v);
            p.drawPixmap(QPointF(card->x(), card->y()) - QPointF(kShadowMargin, kShadowMargin), shadow);
            p.setOpacity(1);
        }
    }

private:
    struct Entry {
        const Album *album;
        MediaItemPtr cover;
        int section;
        // Set by _layout.
        QRectF rect; // in content coordinates
    };
    struct Heading {
        QString text;
        QRectF rect;
    };
    // The padding around a card inside its shadow pixmap, in pixels.
    static constexpr int kShadowMargin = 40;

    // The usable width is the viewport's width minus 28 on each side, and never less than 1. If it
    // equals exactly 2 × (maxTileWidth + spacing), columnsFor returns 2; one pixel more returns 3.
    void _layout() {
        _headings.clear();
        _order.clear();
        const int width = viewport()->width();
        const int inner = qMax(1, width - 56);
        const int columns = AlbumsScreen::columnsFor(inner);
        const double tile = AlbumsScreen::tileWidthFor(inner);
        const double tileHeight = tile / AlbumsScreen::aspect;
        const bool rtl = AppThemeX::isRtl(this);
        const QFontMetricsF fm(AppThemeX::text(this).titleSmall.withWeight(700).font());
        static const char *titles[] = {nullptr, "albums.user_albums", "albums.smart_albums"};
        double y = 0;
        int i = 0;
        for (int section = 0; section < 3; ++section) {
            int n = 0;
            while (i + n < _entries.size() && _entries[i + n].section == section)
                ++n;
            // An empty section gets no heading and takes no space.
            if (n == 0)
                continue;
            y += 22;
            // The built-in section keeps its inset and one empty line.
            _headings.append({titles[section] ? ::tr(titles[section]) : QString(), QRectF(28, y, inner, fm.height())});
            y += fm.height() + 10;
            for (int k = 0; k < n; ++k) {
                Entry &e = _entries[i + k];
                const int row = k / columns, col = k % columns;
                const double offset = col * (tile + AlbumsScreen::spacing);
                // Under right-to-left, column 0 is at the right edge and further columns move
                // leftwards.
                const double x = rtl ? width - 28 - offset - tile : 28 + offset;
                e.rect = QRectF(x, y + row * (tileHeight + AlbumsScreen::spacing), tile, tileHeight);
                _order.insert(e.album->id, i + k);
            }
            // Rows are rounded up: 5 albums in 2 columns take 3 rows, which gives 3 tile heights
            // plus 2 gaps.
            const int rows = (n + columns - 1) / columns;
            y += rows * tileHeight + (rows - 1) * AlbumsScreen::spacing;
            i += n;
        }
        y += 40;
        _contentHeight = int(std::ceil(y));
        verticalScrollBar()->setPageStep(viewport()->height());
        verticalScrollBar()->setSingleStep(48);
        // The range runs up to the content height minus one viewport, or to 0 when everything
        // fits.
        verticalScrollBar()->setRange(0, qMax(0, _contentHeight - viewport()->height()));
        _place();
        viewport()->update();
    }

    // Makes the cards of the rows in view (and one screen around them), drops the others, and places them.
    void _place() {
        const int y0 = verticalScrollBar()->value();
        // A band that reaches one viewport above and one below the visible one, three heights in
        // all; a card is kept if its rectangle touches the band.
        const QRectF keep(0, y0 - viewport()->height(), viewport()->width(), 3.0 * viewport()->height());
        QSet<int> wanted;
        QSet<QString> covers;
        // The card callbacks hold a weak pointer, so they do nothing if the grid is already gone.
        QPointer<AlbumGrid> self(this);
        for (const Entry &e : std::as_const(_entries)) {
            if (!e.rect.intersects(keep))
                continue;
            wanted.insert(e.album->id);
            if (e.cover)
                covers.insert(e.cover->path());
            AlbumCard *card = _cards.value(e.album->id);
            if (!card) {
                const int id = e.album->id;
                card = new AlbumCard(
                    *e.album, e.cover, _thumbnails, this,
                    [self] {
                        if (self)
                            self->viewport()->update();
                    },
                    [self, id] {
                        if (self && self->_onOpen)
                            self->_onOpen(id);
                    },
                    viewport());
                _cards.insert(id, card);
                card->show();
            }
            // The card moves up by at most kLift as the hover progresses; the lift is applied when
            // the cards are placed.
            const double lift = kLift * card->hoverProgress();
            card->setGeometry(e.rect.translated(0, -y0 - lift).toRect());
        }
        // Cards that are now outside the band are deleted.
        for (auto it = _cards.begin(); it != _cards.end();) {
            if (!wanted.contains(it.key())) {
                delete it.value();
                it = _cards.erase(it);
            } else {
                ++it;
            }
        }
        // Replaces this grid's set of wanted cover paths with those near the view.
        ThumbMemo::instance().setWanted(this, covers);
        viewport()->update();
    }

    // Shadows are cached by size, pixel ratio and darkness. The cache is emptied all at once when
    // it has more than 16 entries.
    const QPixmap &_shadowFor(QSize size, bool dark) {
        const qreal dpr = devicePixelRatioF();
        const QString key = QStringLiteral("%1x%2@%3%4").arg(size.width()).arg(size.height()).arg(dpr).arg(dark);
        if (!_shadows.contains(key)) {
            // The pixmap is the card's size plus 80 pixels in each dimension, in device pixels.
            QPixmap pm((QSizeF(size + QSize(2 * kShadowMargin, 2 * kShadowMargin)) * dpr).toSize());
            pm.setDevicePixelRatio(dpr);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            paintBoxShadow(p, QRectF(QPointF(kShadowMargin, kShadowMargin), QSizeF(size)), kRadius,
                           withOpacity(Qt::black, dark ? 0.5 : 0.12), QPointF(0, 10), 24);
            if (_shadows.size() > 16)
                _shadows.clear();
            _shadows.insert(key, pm);
        }
        return _shadows[key];
    }

    std::function<void(int)> _onOpen;
    std::shared_ptr<const PhotoDatabase> _db;
    std::shared_ptr<MediaList> _items;
    int _libraryVersion = -1;
    std::shared_ptr<ThumbnailService> _thumbnails;
    QList<Entry> _entries;
    QList<Heading> _headings;
    // Maps each album id to its position in the entries, for cards().
    QHash<int, int> _order;
    QHash<int, AlbumCard *> _cards;
    QHash<QString, QPixmap> _shadows;
    int _contentHeight = 0;

    friend class ::AlbumsScreen;
};

} // namespace albums_screen_detail

using namespace albums_screen_detail;

// ---- pure parts ----

QHash<QString, MediaItemPtr> AlbumsScreen::indexItems(const MediaList &items) {
    // The key is the item's directory and name in upper case joined by "/". When two items have
    // the same key, the later one replaces the earlier.
    QHash<QString, MediaItemPtr> index;
    for (const MediaItemPtr &item : items)
        index.insert(item->directory().toUpper() + QLatin1Char('/') + item->name().toUpper(), item);
    return index;
}

// The explicit cover key is used if it resolves to an item. Otherwise the keys are sorted and the
// first one that resolves is chosen, so the choice does not depend on the order in which
// album.keys iterates. The result is null if no key resolves.
MediaItemPtr AlbumsScreen::coverFor(const Album &album, const QHash<QString, MediaItemPtr> &index) {
    if (album.coverKey)
        if (MediaItemPtr item = index.value(*album.coverKey))
            return item;
    QStringList keys(album.keys.begin(), album.keys.end());
    std::sort(keys.begin(), keys.end());
    for (const QString &key : keys)
        if (MediaItemPtr item = index.value(key))
            return item;
    return nullptr;
}

// A negative id makes an album built-in whatever its kind. Among the others, only user and smart
// albums are listed. The pointers are valid only while db is alive.
AlbumsScreen::Sections AlbumsScreen::sectionsOf(const PhotoDatabase &db) {
    Sections s;
    for (const Album &album : db.albums) {
        if (album.id < 0)
            s.builtIn << &album;
        else if (album.kind == AlbumKind::user)
            s.user << &album;
        else if (album.kind == AlbumKind::smart)
            s.smart << &album;
    }
    return s;
}

int AlbumsScreen::columnsFor(int width) {
    // Never fewer than one column.
    return qMax(1, int(std::ceil(double(width) / double(maxTileWidth + spacing))));
}

double AlbumsScreen::tileWidthFor(int width) {
    const int columns = columnsFor(width);
    // The columns share the width that the gaps between them leave.
    return (width - spacing * (columns - 1)) / double(columns);
}

// ---- the screen ----

AlbumsScreen::AlbumsScreen(AppContext context, std::function<void(int)> onOpenAlbum, QWidget *parent)
    : QWidget(parent), _context(context), _onOpenAlbum(std::move(onOpenAlbum)) {
    setObjectName(QStringLiteral("albumsScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _loadButton = new QPushButton(this);
    _loadButton->setObjectName(QStringLiteral("albumsLoad"));
    _loadButton->setCursor(Qt::PointingHandCursor);
    AppTheme::setButtonKind(_loadButton, ButtonKind::outlined);
    connect(_loadButton, &QPushButton::clicked, this, [this] { _openBackup(); });
    // The load button becomes the header's action.
    _header = new SectionHeader(QString(), std::nullopt, _loadButton, this);
    auto *headerBox = new QVBoxLayout;
    headerBox->setContentsMargins(28, 22, 28, 14);
    headerBox->addWidget(_header);
    column->addLayout(headerBox);
    _divider = new Divider(this);
    column->addWidget(_divider);

    QPointer<AlbumsScreen> self(this);
    _emptyAction = new GradientButton(QString(), Icon::download, [self] {
        if (self)
            self->_openBackup();
    });
    _emptyAction->setObjectName(QStringLiteral("albumsEmptyLoad"));
    _empty = new EmptyState(Icon::collectionsBookmark, QString(), QString(), _emptyAction, this);
    _empty->setObjectName(QStringLiteral("albumsEmpty"));
    // The empty state and the grid both take the stretch; _refresh shows just one of them.
    column->addWidget(_empty, 1);
    _grid = new AlbumGrid(
        [self](int id) {
            if (self && self->_onOpenAlbum)
                self->_onOpenAlbum(id);
        },
        this);
    column->addWidget(_grid, 1);

    // Device, theme and language changes all go through the same single deferred refresh.
    connect(_context.device, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    // The first refresh runs at once rather than being deferred.
    _refresh();
}

AlbumsScreen::~AlbumsScreen() = default;

void AlbumsScreen::_scheduleRefresh() {
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void AlbumsScreen::_refresh() {
    // Cleared first, so a change during the refresh can queue another one.
    _refreshQueued = false;
    const DeviceProvider &d = *_context.device;
    const bool fa = underPersian();
    const std::shared_ptr<const PhotoDatabase> db = d.photoDb;
    _header->setTitle(::tr("albums.title"));
    // With a database loaded, the subtitle shows when it was loaded; otherwise it shows a general
    // hint.
    _header->setSubtitle(db ? ::tr("albums.loaded_at", {{"time", Fmt::date(db->loadedAt, fa, true)}})
                            : ::tr("albums.subtitle"));
    _loadButton->setText(::tr(db ? "albums.reload" : "albums.load"));
    _loadButton->setIcon(MaterialIcons::icon(Icon::sync, AppThemeX::colors(this).onSurface, 18));
    _divider->update();
    _empty->setVisible(!db);
    _grid->setVisible(bool(db));
    if (!db) {
        _empty->setTitle(::tr("albums.empty"));
        _empty->setSubtitle(::tr("albums.empty_hint"));
        _emptyAction->setLabel(::tr("albums.load"));
    }
    // setSource does nothing when the source is unchanged; retranslate still updates the cards'
    // texts and redoes the layout, so a theme or language change reaches the grid.
    _grid->setSource(db, d.items, d.libraryVersion, d.thumbnails);
    _grid->retranslate();
}

// The backup dialog gets the same context the screen was built with.
void AlbumsScreen::_openBackup() { showBackupDialog(this, _context); }
