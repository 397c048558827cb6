/*
 * Paints photo and video tiles for a gallery grid and keeps the shared state behind them.
 * MediaTile::paint draws the selection frame, the thumbnail through MediaThumb, a shade, the badge
 * row and the selection mark, taking most small images from a pixmap cache keyed by look, size and
 * pixel ratio. MediaThumb::look asks the process-wide ThumbMemo, which queues thumbnail requests
 * to a ThumbnailService, decodes the resulting files on a worker pool and emits thumbReady when a
 * tile should repaint. Views report the paths in view or nearby through setWanted, and the memo
 * drops queued work that nobody wants any more. MediaTileAnimations eases selection and mark
 * changes per path across frames, and MediaTileClicks tells single taps from double taps with a
 * timer.
 */
#include "ui/widgets/media_tile.h"

#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/bounded_pool.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "core/utils/memory_trim.h"
#include "core/utils/signal_wait.h"
#include "services/thumbnail_service.h"
#include "ui/widgets/common.h"

#include <QBuffer>
#include <QEasingCurve>
#include <QFontMetricsF>
#include <QFutureWatcher>
#include <QGuiApplication>
#include <QImageReader>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStyleHints>

#include <cmath>

namespace {

// Maps progress x onto an ease-out Bézier curve with control points (0.58, 1) and (1, 1). Inputs
// at or below 0 give 0 and at or above 1 give 1, so callers may pass elapsed time over duration
// without clamping it first. The curve is built once, on the first call.
double easeOut(double x) {
    static const QEasingCurve curve = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    return x <= 0 ? 0 : x >= 1 ? 1 : curve.valueForProgress(x);
}

// Linear blend where t = 0 gives a and t = 1 gives b; for example, lerp(10, 4, 0.5) is 7.
double lerp(double a, double b, double t) { return a + (b - a) * t; }

// Small images that every tile draws again and again (badges, the mark, the play disc, the shade), made once
// per look, size and device pixel ratio.
QCache<QString, QPixmap> &paintCache() {
    // The budget is 16 MiB, measured in the costs given at insert (width × height × 4 bytes).
    // Beyond it, QCache evicts the least recently used entries.
    static QCache<QString, QPixmap> cache(16 * 1024 * 1024);
    return cache;
}

// Copies a cached image as it is: with antialiasing or smooth scaling on, the raster engine resamples even a
// plain copy, some twenty to a hundred times slower.
void blit(QPainter &painter, QPointF at, const QPixmap &pixmap) {
    // The hints are saved so that the caller's painter state comes back unchanged after the copy.
    const QPainter::RenderHints hints = painter.renderHints();
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // The position is snapped to the device pixel grid so that the image lands on whole device
    // pixels. At dpr 1.5, x = 10.3 becomes round(15.45) / 1.5 = 10.
    painter.drawPixmap(QPointF(std::round(at.x() * dpr) / dpr, std::round(at.y() * dpr) / dpr), pixmap);
    painter.setRenderHints(hints);
}

// Thumbnails scaled and cut to their tiles, for the tiles in view and some scrolled past.
QCache<QString, QPixmap> &coverCache() {
    // The budget is sized by bytesFor for largest tiles at 4 bytes per pixel, scaled by the pixel
    // ratio, so it grows with screen area and ratio.
    static QCache<QString, QPixmap> cache(
        TileCache::bytesFor(qsizetype(TileCache::largestTile) * TileCache::largestTile * 4, true));
    return cache;
}

// Returns the cached image for this key, size and ratio, or draws it once with draw onto a
// transparent pixmap and caches it. The full key appends size and ratio, as in "playdisc@44x44@2",
// so each ratio gets its own entry. The pixel size is rounded up with a minimum of 1: a 0.4 × 0
// request still yields a 1 × 1 pixmap.
template <typename Draw> QPixmap cachedPixmap(const QString &key, QSizeF size, qreal dpr, Draw draw) {
    const QString fullKey = key + QLatin1Char('@') + QString::number(size.width()) + QLatin1Char('x') +
                            QString::number(size.height()) + QLatin1Char('@') + QString::number(dpr);
    if (const QPixmap *hit = paintCache().object(fullKey))
        return *hit;
    const QSize px(qMax(1, int(std::ceil(size.width() * dpr))), qMax(1, int(std::ceil(size.height() * dpr))));
    QPixmap pixmap(px);
    pixmap.setDevicePixelRatio(dpr);
    pixmap.fill(Qt::transparent);
    {
        // This painter ends with the block, so drawing is finished before the pixmap is copied
        // into the cache and returned.
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        draw(p);
    }
    // The cache owns the heap copy, with its byte size as the cost. The local pixmap is returned
    // rather than the cached pointer, so the caller still gets a valid image if insert evicts or
    // rejects the entry.
    paintCache().insert(fullKey, new QPixmap(pixmap), qsizetype(px.width()) * px.height() * 4);
    return pixmap;
}

// Builds a badge font through TextStyle, in the theme's family, at the given size, weight and
// letter spacing.
QFont badgeFont(double size, int weight, double letterSpacing = 0) {
    TextStyle style;
    style.family = AppThemeX::theme().fontFamily;
    style.size = size;
    style.weight = weight;
    style.letterSpacing = letterSpacing;
    return style.font();
}

// One part of the badge row: an icon, a text, or a tag, with the gap before it.
struct BadgePart {
    // Chooses how size() measures the part and how badgeRun paints it.
    enum Kind { icon, text, tag } kind;
    Icon glyph = Icon::playArrow;
    double iconSize = 0;
    QString label;
    QFont font;
    double gapBefore = 0;

    // An icon is iconSize square and a text is its advance by the font height. A tag adds 10
    // across and 4 down for the rounded backing around its label.
    QSizeF size() const {
        switch (kind) {
        case icon:
            return {iconSize, iconSize};
        case text: {
            const QFontMetricsF fm(font);
            return {fm.horizontalAdvance(label), fm.height()};
        }
        case tag: {
            const QFontMetricsF fm(font);
            return {fm.horizontalAdvance(label) + 10, fm.height() + 4};
        }
        }
        return {};
    }
};

// A run of badge parts laid out from the start edge, cached as one image.
QPixmap badgeRun(const QString &key, const QList<BadgePart> &parts, bool rtl, qreal dpr) {
    // The run's width is the sum of every gap and part width, and its height is that of the
    // tallest part. Smaller parts are centred vertically within that height.
    double width = 0, height = 0;
    for (const BadgePart &part : parts) {
        const QSizeF s = part.size();
        width += part.gapBefore + s.width();
        height = qMax(height, s.height());
    }
    // Rounded up to whole units so that the cached image does not cut off the last fraction of a
    // glyph.
    const QSizeF size(std::ceil(width), std::ceil(height));
    // The direction is part of the key because the layout mirrors: in RTL the same parts are
    // placed from the right edge.
    return cachedPixmap(key + (rtl ? QStringLiteral("|rtl") : QStringLiteral("|ltr")), size, dpr,
                        [&](QPainter &p) {
                            double x = 0;
                            for (const BadgePart &part : parts) {
                                const QSizeF s = part.size();
                                x += part.gapBefore;
                                // In RTL the position is measured from the right. In a run 40
                                // wide, a 16-wide icon at x = 0 starts at 40 − 0 − 16 = 24.
                                const double left = rtl ? size.width() - x - s.width() : x;
                                const QRectF r(left, (size.height() - s.height()) / 2, s.width(), s.height());
                                switch (part.kind) {
                                case BadgePart::icon:
                                    MaterialIcons::paint(p, r, part.glyph, Qt::white, part.iconSize);
                                    break;
                                case BadgePart::text:
                                    p.setFont(part.font);
                                    p.setPen(Qt::white);
                                    p.drawText(r, Qt::AlignCenter, part.label);
                                    break;
                                case BadgePart::tag:
                                    p.setPen(Qt::NoPen);
                                    // A 45% black rounded backing is drawn first, and the white
                                    // label goes on top of it.
                                    p.setBrush(QColor(0, 0, 0, qRound(255 * 0.45)));
                                    p.drawRoundedRect(r, 5, 5);
                                    p.setFont(part.font);
                                    p.setPen(Qt::white);
                                    p.drawText(r, Qt::AlignCenter, part.label);
                                    break;
                                }
                                x += s.width();
                            }
                        });
}

// The leading badge of the row: video, live photo or the HEIC tag; null when the item has none.
QPixmap leadingBadge(const MediaItem &item, bool rtl, bool fa, qreal dpr) {
    // The font family is in every key, so a theme with another family does not reuse images drawn
    // in the old font.
    const QString family = AppThemeX::theme().fontFamily;
    if (item.type == MediaType::video) {
        // The label is part of the key, so each distinct duration or extension text gets its own
        // cached run.
        const QString label = MediaTile::videoLabel(item, fa);
        return badgeRun(QStringLiteral("video|") + family + QLatin1Char('|') + label,
                        {{BadgePart::icon, Icon::playArrow, 16},
                         {BadgePart::text, Icon::playArrow, 0, label, badgeFont(11, 600), 2}},
                        rtl, dpr);
    }
    if (item.type == MediaType::livePhoto) {
        // The translated text is in the key, so a change of language draws a new run rather than
        // reusing the old wording.
        const QString label = tr(QStringLiteral("gallery.live"));
        return badgeRun(QStringLiteral("live|") + family + QLatin1Char('|') + label,
                        {{BadgePart::icon, Icon::motionPhotosOn, 14},
                         {BadgePart::text, Icon::playArrow, 0, label, badgeFont(10, 700), 3}},
                        rtl, dpr);
    }
    // This is checked after video and live photo, so an item of either of those types never shows
    // the HEIC tag.
    if (item.isHeic())
        return badgeRun(QStringLiteral("heic|") + family,
                        {{BadgePart::tag, Icon::playArrow, 0, QStringLiteral("HEIC"), badgeFont(9, 700, 0.5)}}, rtl,
                        dpr);
    // A null pixmap tells MediaTile::paint to leave the leading slot empty.
    return {};
}

// The trailing icons: favourite, then hidden, each 4 from what precedes it.
QPixmap trailingBadges(const MediaItem &item, bool rtl, qreal dpr) {
    QList<BadgePart> parts;
    if (item.favorite)
        parts.append({BadgePart::icon, Icon::favorite, 14, {}, {}, 4});
    if (item.hidden)
        parts.append({BadgePart::icon, Icon::visibilityOff, 14, {}, {}, 4});
    if (parts.isEmpty())
        return {};
    // With no gap before the first icon, a hidden-only item is a run 14 wide, and favourite plus
    // hidden is 14 + 4 + 14 = 32 wide.
    parts.first().gapBefore = 0; // the flexible space stands before the first
    // The two flags are all the run depends on here; badgeRun adds the direction to the key and
    // cachedPixmap adds size and ratio.
    return badgeRun(QStringLiteral("trail|") + QString::number(item.favorite) + QString::number(item.hidden), parts,
                    rtl, dpr);
}

// Draws the selection disc with an 8-unit margin on every side for its shadow, so the image is
// markSize + 16 square and callers step back 8 to align it with markRectIn. The selected look is
// keyed by the primary colour, so a new colour draws afresh; the unselected look has a single
// entry.
QPixmap markPixmap(bool selected, const QColor &primary, qreal dpr) {
    constexpr double shadowPad = 8;
    const double size = MediaTile::markSize + 2 * shadowPad;
    return cachedPixmap(QStringLiteral("mark|") + (selected ? primary.name(QColor::HexArgb) : QStringLiteral("off")),
                        QSizeF(size, size), dpr, [&](QPainter &p) {
                            const QRectF disc(shadowPad, shadowPad, MediaTile::markSize, MediaTile::markSize);
                            paintBoxShadow(p, disc, MediaTile::markSize / 2, QColor(0, 0, 0, qRound(255 * 0.25)),
                                           {}, 6);
                            // The ring is inset by half the 1.5 pen width so that the stroke stays
                            // inside the disc.
                            const QRectF ring = disc.adjusted(0.75, 0.75, -0.75, -0.75);
                            if (selected) {
                                p.setPen(QPen(primary, 1.5));
                                p.setBrush(primary);
                                p.drawEllipse(ring);
                                MaterialIcons::paint(p, disc, Icon::check, Qt::white, 15);
                            } else {
                                p.setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.85)), 1.5));
                                p.setBrush(QColor(0, 0, 0, qRound(255 * 0.35)));
                                p.drawEllipse(ring);
                            }
                        });
}

// A 44-unit disc with the same half-pen inset and a 26-unit play icon. MediaTile::paint centres it
// by offsetting 22, half its size.
QPixmap playDiscPixmap(qreal dpr) {
    return cachedPixmap(QStringLiteral("playdisc"), QSizeF(44, 44), dpr, [](QPainter &p) {
        p.setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.8)), 1.5));
        p.setBrush(QColor(0, 0, 0, qRound(255 * 0.45)));
        p.drawEllipse(QRectF(0.75, 0.75, 42.5, 42.5));
        MaterialIcons::paint(p, QRectF(0, 0, 44, 44), Icon::playArrow, Qt::white, 26);
    });
}

// A vertical gradient that is dark at the top (28% when strong, 10% otherwise), clear from 35% to
// 65%, then 45% black at the bottom where the badge row sits. The radius is keyed to one decimal
// and the size by cachedPixmap, so each size the content passes through during a selection
// animation gets its own entry.
QPixmap shadePixmap(QSizeF size, double radius, bool strong, qreal dpr) {
    return cachedPixmap(QStringLiteral("shade|") + QString::number(strong) + QLatin1Char('|') +
                            QString::number(radius, 'f', 1),
                        size, dpr, [&](QPainter &p) {
                            QLinearGradient g(0, 0, 0, size.height());
                            g.setColorAt(0, QColor(0, 0, 0, qRound(255 * (strong ? 0.28 : 0.10))));
                            g.setColorAt(0.35, Qt::transparent);
                            g.setColorAt(0.65, Qt::transparent);
                            g.setColorAt(1, QColor(0, 0, 0, qRound(255 * 0.45)));
                            p.setPen(Qt::NoPen);
                            p.setBrush(g);
                            p.drawRoundedRect(QRectF(QPointF(0, 0), size), radius, radius);
                        });
}

// Insets the tile by selectedPadding scaled by the selection progress. At progress 0.5, the
// content shrinks by half the padding on each side.
QRectF contentRect(const QRectF &tile, double selected) {
    const double pad = MediaTile::selectedPadding * selected;
    return tile.adjusted(pad, pad, -pad, -pad);
}

// The mark sits markInset below the content top and markInset from the start edge: the left edge
// in LTR, the right edge in RTL.
QRectF markRectIn(const QRectF &content, bool rtl) {
    const double left = rtl ? content.right() - MediaTile::markInset - MediaTile::markSize
                            : content.left() + MediaTile::markInset;
    return {left, content.top() + MediaTile::markInset, MediaTile::markSize, MediaTile::markSize};
}

// A thumbnail file decoded, and whether the file could be read whole: only such a file that did not decode is
// undecodable; one that could not be read (a share that failed a moment) may read later.
struct DecodedThumbnail {
    QImage image;
    // True only after the whole file was read without error. A null image with this flag set means
    // the data would not decode.
    bool readWhole = false;
};

// Reads the file fully into memory and then decodes from a buffer, so read failures are told apart
// from decode failures. If the shown width exceeds width, the reader scales down and keeps the
// aspect ratio: a 4000 × 3000 file for width 400 becomes 400 × 300.
DecodedThumbnail decodeThumbnail(const QString &file, int width) {
    QFile source(file);
    // A failure to open returns readWhole false, so the caller tries again later instead of
    // marking the file undecodable.
    if (!source.open(QIODevice::ReadOnly))
        return {};
    QByteArray bytes = source.readAll();
    // An error during readAll also counts as unread, not undecodable.
    if (source.error() != QFileDevice::NoError)
        return {};
    source.close();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    // Makes the reader apply the file's own orientation, so the image comes out as it is meant to
    // be shown.
    reader.setAutoTransform(true);
    const QSize stored = reader.size();
    if (stored.isValid() && stored.width() > 0 && stored.height() > 0) {
        // The width that counts is the one shown, after the file's own rotation.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        // A stored 3000 × 4000 image turned by 90° is shown 4000 wide. For width 400 the scale is
        // 0.1, and the stored dimensions scale to 300 × 400.
        const int shownWidth = turned ? stored.height() : stored.width();
        if (shownWidth > width) {
            const double scale = double(width) / shownWidth;
            reader.setScaledSize(QSize(qMax(1, qRound(stored.width() * scale)),
                                       qMax(1, qRound(stored.height() * scale))));
        }
    }
    // readWhole is true here even when read() returns a null image; that combination marks the
    // file undecodable.
    return {reader.read(), true};
}

} // namespace

// ---- TileCache ----

qsizetype TileCache::bytesFor(qsizetype bytesPerTile, bool atPixelRatio) {
    // Starts from 1920 × 1080 as a floor, then takes the largest screen by pixel count and the
    // highest device pixel ratio. The two may come from different screens.
    QSize largest(1920, 1080);
    qreal ratio = 1;
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QSize size = screen->size();
        if (qint64(size.width()) * size.height() > qint64(largest.width()) * largest.height())
            largest = size;
        ratio = std::max(ratio, screen->devicePixelRatio());
    }
    // Counts how many largestTile squares cover that screen, rounding up on each side. For a
    // largestTile of 256, 1920 × 1080 needs ceil(7.5) × ceil(4.22) = 8 × 5 = 40 tiles.
    const qsizetype tiles = qsizetype(std::ceil(double(largest.width()) / largestTile)) *
                            qsizetype(std::ceil(double(largest.height()) / largestTile));
    // With atPixelRatio, the bytes are multiplied by the ratio squared, because each side holds
    // ratio times as many pixels. At ratio 2, that is four times the bytes.
    const double scale = atPixelRatio ? ratio * ratio : 1.0;
    return qsizetype(double(screens * tiles * bytesPerTile) * scale);
}

// ---- MediaThumb ----

ThumbLook MediaThumb::look(const std::shared_ptr<ThumbnailService> &thumbnails, const MediaItemPtr &item,
                           const QObject *client) {
    // The default look (no pixmap, not loading) is returned when there is no service or item, or
    // when the request finished without a file. The placeholder then shows the type icon rather
    // than the spinner.
    ThumbLook look;
    if (!thumbnails || !item)
        return look;
    ThumbMemo &memo = ThumbMemo::instance();
    // Two stages: the request yields a thumbnail file path or none, and memo.image then decodes
    // that file into a pixmap.
    const ThumbMemo::Status status = memo.request(thumbnails, item, client);
    if (!status.completed) {
        look.loading = true;
        return look;
    }
    if (!status.file)
        return look;
    const ThumbMemo::Image image = memo.image(item->path(), *status.file, client);
    if (image.loading) {
        look.loading = true;
        return look;
    }
    look.pixmap = image.pixmap;
    // readyAtMs is set only within fadeMs of the decode, so the opacity rises from 0 to 1 along
    // easeOut over that span. Otherwise the opacity keeps its default.
    if (!look.pixmap.isNull() && image.readyAtMs >= 0)
        look.opacity = easeOut(double(memo.nowMs() - image.readyAtMs) / fadeMs);
    return look;
}

// Fills the rounded box with the raised token, then draws at its centre either an 18-unit spinner
// at spinnerPhase while loading, or a 28-unit video or photo icon. Both use the muted colour at
// 60%, and the painter state is saved and restored around them.
void MediaThumb::paintPlaceholder(QPainter &painter, const QRectF &rect, const MediaItem &item, bool loading,
                                  double spinnerPhase, double radius) {
    const AppTokens &tokens = AppThemeX::tokens();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(tokens.raised);
    painter.drawRoundedRect(rect, radius, radius);
    const QColor mark = withOpacity(tokens.muted, 0.6);
    if (loading) {
        paintSpinner(painter, QRectF(rect.center() - QPointF(9, 9), QSizeF(18, 18)), mark, 2, spinnerPhase);
    } else {
        const Icon icon = item.type == MediaType::video ? Icon::videocam : Icon::photo;
        MaterialIcons::paint(painter, QRectF(rect.center() - QPointF(14, 14), QSizeF(28, 28)), icon, mark, 28);
    }
    painter.restore();
}

void MediaThumb::paint(QPainter &painter, const QRectF &rect, const MediaItem &item, const ThumbLook &look,
                       double spinnerPhase, double radius) {
    // The placeholder is also drawn under a thumbnail that is still fading in, so the image
    // appears over it rather than over an empty box. The spinner shows only while there is no
    // pixmap yet and the request is loading.
    if (look.pixmap.isNull() || look.opacity < 1)
        paintPlaceholder(painter, rect, item, look.pixmap.isNull() && look.loading, spinnerPhase, radius);
    if (look.pixmap.isNull() || look.opacity <= 0)
        return;
    // Cover: scale to fill the box, centred, cut to the rounded box by drawing through a texture brush (an
    // antialiased edge, which a clip path would not give). The result is kept per thumbnail, box size, radius
    // and pixel ratio: a smoothly scaled brush per tile and frame is the costliest part of scrolling.
    const QPixmap &pixmap = look.pixmap;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // pixmap.cacheKey identifies the image data, so a new decode for the same path gets fresh
    // covers. The size goes into the key with two decimals, and the radius and ratio with default
    // formatting.
    const QString key = QString::number(pixmap.cacheKey()) + QLatin1Char('/') + QString::number(rect.width(), 'f', 2) +
                        QLatin1Char('x') + QString::number(rect.height(), 'f', 2) + QLatin1Char('/') +
                        QString::number(radius) + QLatin1Char('@') + QString::number(dpr);
    const QPixmap *cover = coverCache().object(key);
    if (!cover) {
        const QSize px(qMax(1, int(std::ceil(rect.width() * dpr))), qMax(1, int(std::ceil(rect.height() * dpr))));
        auto *made = new QPixmap(px);
        made->setDevicePixelRatio(dpr);
        made->fill(Qt::transparent);
        {
            QPainter p(made);
            // The scale is chosen so the image fills the box. For a 400 × 300 pixmap at ratio 1 in
            // a 100 × 100 box, the scale is max(0.25, 0.333) = 0.333, giving a width of 133 and dx
            // = −16.7, so both sides are cut equally. The brush works in raw pixels, hence the
            // division by the pixmap's ratio and the use of pixmap.width() for the offsets.
            const QSizeF source = QSizeF(pixmap.size()) / pixmap.devicePixelRatio();
            const double scale = qMax(rect.width() / source.width(), rect.height() / source.height()) /
                                 pixmap.devicePixelRatio();
            const double dx = (rect.width() - pixmap.width() * scale) / 2;
            const double dy = (rect.height() - pixmap.height() * scale) / 2;
            QBrush brush(pixmap);
            brush.setTransform(QTransform(scale, 0, 0, scale, dx, dy));
            p.setRenderHint(QPainter::Antialiasing);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.setPen(Qt::NoPen);
            p.setBrush(brush);
            p.drawRoundedRect(QRectF(QPointF(0, 0), rect.size()), radius, radius);
        }
        // The cache takes ownership of made and may delete it at once if its cost exceeds the
        // budget. That is why the pointer is looked up again rather than reused.
        coverCache().insert(key, made, qsizetype(px.width()) * px.height() * 4);
        cover = coverCache().object(key);
        // If the cover did not stay in the cache, the thumbnail is not drawn this frame.
        if (!cover)
            return;
    }
    painter.save();
    // Multiplies into the existing opacity, so a fade applied by the caller still holds.
    painter.setOpacity(painter.opacity() * look.opacity);
    blit(painter, rect.topLeft(), *cover);
    painter.restore();
}

// ---- MediaTile ----

QString MediaTile::videoLabel(const MediaItem &item, bool fa) {
    // A video with a known duration shows it formatted by Fmt::seconds. Otherwise it shows its
    // extension in capitals without the dot, so ".mp4" becomes "MP4".
    if (item.duration)
        return Fmt::seconds(*item.duration, fa);
    QString ext = item.extension();
    if (ext.startsWith(QLatin1Char('.')))
        ext.remove(0, 1);
    return ext.toUpper();
}

QRectF MediaTile::markRect(const QRectF &tile, bool rtl, double selectedProgress) {
    return markRectIn(contentRect(tile, selectedProgress), rtl);
}

// Tests a circle rather than the square. The radius is markSize / 2 + 3, so with a markSize of 24,
// points within 15 of the centre hit, and the square's far corners miss.
bool MediaTile::hitsMark(const QRectF &tile, QPointF pos, bool rtl, double selectedProgress) {
    const QRectF mark = markRect(tile, rtl, selectedProgress);
    const QPointF d = pos - mark.center();
    const double r = markSize / 2 + 3; // a little slack around the small disc
    return d.x() * d.x() + d.y() * d.y() <= r * r;
}

// Clears only the badge, mark, disc and shade images; the covers stay in their own cache.
void MediaTile::clearCaches() { paintCache().clear(); }

void MediaTile::paint(QPainter &painter, const QRectF &rect, const MediaItem &item, const MediaTileState &state,
                      const ThumbLook &thumb, double spinnerPhase) {
    // The selection progress comes from state when it is animated, otherwise 0 or 1 from the
    // selected flag, clamped to [0, 1]. The mark opacity is taken the same way.
    const double t = qBound(0.0, state.selectedProgress.value_or(state.selected ? 1 : 0), 1.0);
    const double markOpacity = qBound(0.0, state.markOpacity.value_or(state.markShown() ? 1 : 0), 1.0);
    const QColor primary = AppThemeX::colors().primary;
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // hot darkens the top of the shade and shows the play disc. It holds while the tile is hovered
    // and throughout selection mode.
    const bool hot = state.hovered || state.selectionMode;

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);

    // The frame: padding and a primary tint while selected.
    if (t > 0) {
        painter.setPen(Qt::NoPen);
        // The tint grows with progress, up to 16% of the primary colour.
        painter.setBrush(withOpacity(primary, 0.16 * t));
        painter.drawRoundedRect(rect, radius, radius);
    }
    const QRectF content = contentRect(rect, t);
    // The content's corner radius blends from contentRadius to selectedContentRadius with the same
    // progress.
    const double cr = lerp(contentRadius, selectedContentRadius, t);

    MediaThumb::paint(painter, content, item, thumb, spinnerPhase, cr);
    // The shade goes over the thumbnail so the white badges and mark drawn next stand against a
    // darker edge.
    blit(painter, content.topLeft(), shadePixmap(content.size(), cr, hot, dpr));

    // The hover outline is drawn only on unselected tiles, at the unselected radius.
    if (state.hovered && !state.selected) {
        painter.setPen(QPen(QColor(255, 255, 255, qRound(255 * 0.35)), 1.5));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(content.adjusted(0.75, 0.75, -0.75, -0.75), contentRadius, contentRadius);
    }

    // The badge row, 8 from the sides and 7 from the bottom, running from the start edge.
    const QPixmap lead = leadingBadge(item, state.rtl, state.fa, dpr);
    const QPixmap trail = trailingBadges(item, state.rtl, dpr);
    const QSizeF leadSize = lead.isNull() ? QSizeF() : lead.deviceIndependentSize();
    const QSizeF trailSize = trail.isNull() ? QSizeF() : trail.deviceIndependentSize();
    // Both runs share one middle line, 7 above the content's bottom. A 16-high lead and a 14-high
    // trail are therefore centred on the same line.
    const double rowHeight = qMax(leadSize.height(), trailSize.height());
    const double rowMid = content.bottom() - 7 - rowHeight / 2;
    const double rowLeft = content.left() + 8, rowRight = content.right() - 8;
    if (!lead.isNull()) {
        // The lead sits at the start edge and the trail at the end edge, so they swap sides in
        // RTL.
        const double x = state.rtl ? rowRight - leadSize.width() : rowLeft;
        blit(painter, QPointF(x, rowMid - leadSize.height() / 2), lead);
    }
    if (!trail.isNull()) {
        const double x = state.rtl ? rowLeft : rowRight - trailSize.width();
        blit(painter, QPointF(x, rowMid - trailSize.height() / 2), trail);
    }

    // 22 is half of the 44-unit disc, so the disc is centred on the content.
    if (item.type == MediaType::video && hot)
        blit(painter, content.center() - QPointF(22, 22), playDiscPixmap(dpr));

    // The selection mark; its look cross-fades with the frame's progress.
    if (markOpacity > 0) {
        const QRectF mark = markRectIn(content, state.rtl);
        // Steps back by markPixmap's 8-unit shadow margin, so the disc inside the image lines up
        // with markRectIn.
        const QPointF at = mark.topLeft() - QPointF(8, 8);
        const double base = painter.opacity();
        painter.setOpacity(base * markOpacity);
        // Cross-fade: the unselected disc shows at full mark opacity while t < 1, and the selected
        // disc is laid over it at opacity t. At t = 0.5, the selected disc is half visible over
        // the unselected one.
        if (t < 1)
            blit(painter, at, markPixmap(false, primary, dpr));
        if (t > 0) {
            painter.setOpacity(base * markOpacity * t);
            blit(painter, at, markPixmap(true, primary, dpr));
        }
        // Restores the opacity before the border, which must not be faded by the mark opacity.
        painter.setOpacity(base);
    }

    if (t > 0) {
        // The border is drawn last, over the thumbnail and badges, with its alpha scaled by t. It
        // is inset by 1 for the 2-wide pen.
        painter.setPen(QPen(withOpacity(primary, t), 2));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(content.adjusted(1, 1, -1, -1), selectedContentRadius, selectedContentRadius);
    }
    painter.restore();
}

// ---- MediaTileAnimations ----

double MediaTileAnimations::Track::value(qint64 now) const {
    // A zero or negative duration jumps straight to the target. Otherwise the progress (now −
    // start) / durationMs passes through easeOut, which clamps it, so the value holds at to once
    // the duration has passed.
    if (durationMs <= 0)
        return to;
    return lerp(from, to, easeOut(double(now - start) / durationMs));
}

void MediaTileAnimations::Track::retarget(double target, qint64 now, int duration) {
    // The same target leaves a running animation untouched. A new target starts from the current
    // value, so a reversal has no jump: a track at 0.7 on its way to 1, retargeted to 0, eases
    // from 0.7 down to 0.
    if (target == to)
        return;
    from = value(now);
    to = target;
    start = now;
    durationMs = duration;
}

qint64 MediaTileAnimations::_now() const {
    // An injected clock wins. Otherwise a process-wide timer, started on first use, gives the
    // milliseconds.
    if (clock)
        return clock();
    static QElapsedTimer timer = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return timer.elapsed();
}

// Called for each painted tile in each frame. A path seen for the first time starts at rest on its
// targets, so tiles scrolling into view do not animate in. It writes the eased values into state
// for MediaTile::paint and flags the frame as running while either track is not done.
void MediaTileAnimations::apply(const QString &path, MediaTileState &state) {
    const qint64 now = _now();
    const double selectedTarget = state.selected ? 1 : 0;
    const double markTarget = state.markShown() ? 1 : 0;
    auto it = _entries.find(path);
    if (it == _entries.end()) {
        Entry entry;
        entry.selected.from = entry.selected.to = selectedTarget;
        entry.mark.from = entry.mark.to = markTarget;
        it = _entries.insert(path, entry);
    }
    // Marks the entry as painted this frame; endFrame drops the entries that were not marked.
    it->touched = true;
    it->selected.retarget(selectedTarget, now, MediaTile::frameAnimationMs);
    it->mark.retarget(markTarget, now, MediaTile::markAnimationMs);
    state.selectedProgress = it->selected.value(now);
    state.markOpacity = it->mark.value(now);
    if (!it->selected.done(now) || !it->mark.done(now))
        _frameRunning = true;
}

// Call once after every tile of a frame has been applied. It removes the entries of paths not
// applied since the last call, clears the marks, and returns whether any animation still runs, so
// the caller can ask for another frame. A path that leaves the view loses its state and starts at
// rest when it returns.
bool MediaTileAnimations::endFrame() {
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (!it->touched) {
            it = _entries.erase(it);
        } else {
            it->touched = false;
            ++it;
        }
    }
    const bool running = _frameRunning;
    _frameRunning = false;
    return running;
}

// ---- MediaTileClicks ----

MediaTileClicks::MediaTileClicks(QObject *parent) : QObject(parent) {
    // A single-shot timer set to the platform's double-click interval: a tap is held that long to
    // see whether a second one follows on the same path.
    _timer.setSingleShot(true);
    _timer.setInterval(QGuiApplication::styleHints()->mouseDoubleClickInterval());
    connect(&_timer, &QTimer::timeout, this, &MediaTileClicks::_firePending);
}

// A click on the mark acts at once: any pending tap fires first so that events keep their order,
// then onToggle runs. A second click on the pending path within the interval becomes onDoubleTap,
// and the first tap is never sent. A click on another path fires the earlier tap immediately and
// starts waiting on the new one.
void MediaTileClicks::click(const QString &path, bool onMark, Qt::KeyboardModifiers modifiers) {
    if (onMark) {
        if (_timer.isActive())
            _firePending();
        if (auto toggle = onToggle) // a copy: the action may delete us
            toggle(path);
        return;
    }
    if (_timer.isActive() && _pending == path) {
        _timer.stop();
        _pending.clear();
        if (auto doubleTap = onDoubleTap)
            doubleTap(path);
        return;
    }
    if (_timer.isActive())
        _firePending();
    _pending = path;
    // The modifiers of the first click are kept; a click that completes a double tap passes none.
    _pendingModifiers = modifiers;
    _timer.start();
}

// The pending path and modifiers are taken out before onTap runs, so a handler that clicks again
// starts from a clean state.
void MediaTileClicks::_firePending() {
    _timer.stop();
    const QString path = std::exchange(_pending, QString());
    const Qt::KeyboardModifiers modifiers = std::exchange(_pendingModifiers, {});
    if (auto tap = onTap)
        tap(path, modifiers);
}

// ---- ThumbMemo ----

ThumbMemo &ThumbMemo::instance() {
    static ThumbMemo *memo = new ThumbMemo; // lives for the whole process
    return *memo;
}

// The image cache budget comes from imageCacheBytes, and _clock starts here. The retry timer is
// single-shot and is re-armed by _scheduleRetries for the earliest due retry.
ThumbMemo::ThumbMemo() : _images(imageCacheBytes()) {
    _clock.start();
    _retryTimer.setSingleShot(true);
    connect(&_retryTimer, &QTimer::timeout, this, &ThumbMemo::_retryDue);
}

// Raising _generation makes every running request, decode and timer callback that captured the old
// value drop its result. The counters are zeroed here because those stale tasks no longer
// decrement them. Client wishes in _wanted are kept, and views hear cleared so they can redraw.
void ThumbMemo::clear() {
    ++_generation;
    _memo.clear();
    _queue.clear();
    _running = 0;
    _converting = 0;
    _awaitingConverter.clear();
    _retrying.clear();
    _retryTimer.stop();
    _images.clear();
    _readyAt.clear();
    _undecodable.clear();
    _unreadAt.clear();
    _decodeFiles.clear();
    _decodeQueue.clear();
    _decoding.clear();
    _decodesRunning = 0;
    MemoryTrim::request();
    emit cleared();
}

void ThumbMemo::_adopt(const std::shared_ptr<ThumbnailService> &service) {
    // Identity of the object, not equality: every opening of a library builds a new service.
    const bool same = _hasService && !_service.owner_before(service) && !service.owner_before(_service);
    if (same)
        return;
    // A first service, or one that is a different object, resets all memo state through clear().
    _service = service;
    _hasService = true;
    clear();
}

// A new path gets an entry and is appended to _queue in the order requested. pinned is only ever
// set here, never cleared, so a path once requested without a client or through thumb() survives
// every view change until clear().
ThumbMemo::Entry &ThumbMemo::_ensure(const MediaItemPtr &item, bool pinned) {
    auto it = _memo.find(item->path());
    if (it == _memo.end()) {
        Entry entry;
        entry.item = item;
        it = _memo.insert(item->path(), entry);
        _queue.append(item->path());
    }
    if (pinned)
        it->pinned = true;
    return *it;
}

ThumbMemo::Wanted &ThumbMemo::_client(const QObject *client) {
    auto it = _wanted.find(client);
    if (it == _wanted.end()) {
        it = _wanted.insert(client, {});
        // On destruction, _setWanted with empty sets drops this client's wishes and prunes the
        // queues; its forgotten list is discarded.
        connect(client, &QObject::destroyed, this, [this, client] {
            // Nobody is told: what the others show is theirs, and the one going away shows nothing any more.
            _setWanted(client, {}, {});
            _wanted.remove(client);
        });
    }
    return *it;
}

void ThumbMemo::_want(const QObject *client, const QString &path) {
    if (!client)
        return;
    // Asked for by a client that has not said where it stands: wanted, but not taken to be in view.
    Wanted &wanted = _client(client);
    // A path already in view keeps that rank; otherwise it joins nearby, which _pump and
    // _converterTurn rank below in view.
    if (!wanted.inView.contains(path))
        wanted.nearby.insert(path);
}

void ThumbMemo::_schedulePump() {
    // At most one pump is queued at a time, and it runs after the current event, so every request
    // from one paint pass is collected before choosing what to start.
    if (std::exchange(_pumpScheduled, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _pumpScheduled = false;
            _pump();
        },
        Qt::QueuedConnection);
}

void ThumbMemo::_scheduleDecodes() {
    // As with the pump, decodes are started once per event-loop turn, after a paint has asked for
    // all its images.
    if (std::exchange(_decodesScheduled, true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _decodesScheduled = false;
            _pumpDecodes();
        },
        Qt::QueuedConnection);
}

bool ThumbMemo::_isWanted(const QString &path) const {
    // Wanted means in view or nearby for any client; the check walks every client's sets.
    for (const Wanted &wanted : _wanted)
        if (wanted.inView.contains(path) || wanted.nearby.contains(path))
            return true;
    return false;
}

bool ThumbMemo::_isPinned(const QString &path) const {
    const auto entry = _memo.constFind(path);
    return entry != _memo.constEnd() && entry->pinned;
}

bool ThumbMemo::_isInView(const QString &path) const {
    for (const Wanted &wanted : _wanted)
        if (wanted.inView.contains(path))
            return true;
    return false;
}

ThumbMemo::Status ThumbMemo::request(const std::shared_ptr<ThumbnailService> &service, const MediaItemPtr &item,
                                     const QObject *client) {
    // A call without a service or item reports done with no file. The returned stage is a
    // snapshot, and the caller repaints on thumbReady to see it change.
    if (!service || !item)
        return {true, std::nullopt};
    _adopt(service);
    _want(client, item->path());
    // The entry is pinned only when no client asks, as for requests made outside any view.
    const Entry &entry = _ensure(item, client == nullptr);
    const Status status{entry.stage == Stage::done, entry.file};
    if (entry.stage == Stage::queued)
        _schedulePump(); // after this paint, so that the whole visible range is known
    return status;
}

// For callers that must have the file: the entry is pinned and started at once instead of waiting
// for a pump, then the coroutine waits until the path is done. It returns nullopt if the memo is
// cleared or the entry removed in the meantime.
QCoro::Task<std::optional<QString>> ThumbMemo::thumb(std::shared_ptr<ThumbnailService> service, MediaItemPtr item) {
    if (!service || !item)
        co_return std::nullopt;
    _adopt(service);
    const QString path = item->path();
    const quint64 generation = _generation;
    if (_ensure(item, true).stage == Stage::queued)
        _start(path);
    for (;;) {
        const auto it = _memo.constFind(path);
        if (generation != _generation || it == _memo.constEnd())
            co_return std::nullopt; // emptied meanwhile
        if (it->stage == Stage::done)
            co_return std::optional<QString>(it->file);
        // thumbReady for any path wakes the loop, which then rechecks its own entry.
        co_await SignalWait(this, &ThumbMemo::thumbReady);
    }
}

void ThumbMemo::setWanted(const QObject *client, const QSet<QString> &inView, const QSet<QString> &nearby) {
    // A view may keep what it last showed of a tile whose answer is forgotten, so it is told.
    for (const QString &path : _setWanted(client, inView, nearby))
        emit thumbReady(path);
}

// Replaces the client's sets, with nearby minus in view so that each path has one rank, then
// prunes. Queued entries that are neither wanted nor pinned are removed. Retrying entries nobody
// wants are forgotten and returned for setWanted to announce. Unwanted paths also leave the decode
// queue. A client with no record and empty sets is ignored, so no destroyed hook is made for it.
QStringList ThumbMemo::_setWanted(const QObject *client, const QSet<QString> &inView, const QSet<QString> &nearby) {
    if (!client)
        return {};
    if (!_wanted.contains(client) && inView.isEmpty() && nearby.isEmpty())
        return {};
    Wanted &wanted = _client(client);
    wanted.inView = inView;
    wanted.nearby = nearby;
    wanted.nearby.subtract(inView);
    // Queued work nobody shows any more leaves the queues; a later request asks again.
    for (auto it = _queue.begin(); it != _queue.end();) {
        const auto entry = _memo.constFind(*it);
        // Running entries are no longer in _queue, so this pruning never touches them.
        if (entry != _memo.constEnd() && !entry->pinned && !_isWanted(*it)) {
            _memo.remove(*it);
            it = _queue.erase(it);
        } else {
            ++it;
        }
    }
    // So does a failure in passing: the tile asks again when it shows again.
    QStringList forgotten;
    for (auto it = _retrying.begin(); it != _retrying.end();) {
        if (!_isWanted(*it)) {
            _memo.remove(*it);
            forgotten << *it;
            it = _retrying.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = _decodeQueue.begin(); it != _decodeQueue.end();) {
        const auto entry = _memo.constFind(*it);
        // A path whose entry is gone counts as not pinned and leaves unless some client still
        // wants it.
        if (!(entry != _memo.constEnd() && entry->pinned) && !_isWanted(*it)) {
            _decodeFiles.remove(*it);
            it = _decodeQueue.erase(it);
        } else {
            ++it;
        }
    }
    return forgotten;
}

// First sweeps out entries that are gone, no longer queued, or neither pinned nor wanted. Then it
// starts requests until maxRunning run, each time picking the earliest pinned or in-view path, or
// else the oldest queued one.
void ThumbMemo::_pump() {
    for (auto it = _queue.begin(); it != _queue.end();) {
        const auto entry = _memo.constFind(*it);
        if (entry == _memo.constEnd() || entry->stage != Stage::queued) {
            it = _queue.erase(it);
        } else if (!entry->pinned && !_isWanted(*it)) {
            _memo.remove(*it); // its tile left the view before its turn
            it = _queue.erase(it);
        } else {
            ++it;
        }
    }
    // Tiles in view (and requests someone waits for) first, then those near them, each in the order asked.
    while (_running < maxRunning && !_queue.isEmpty()) {
        const auto first = std::find_if(_queue.cbegin(), _queue.cend(), [this](const QString &path) {
            return _isPinned(path) || _isInView(path);
        });
        // _start takes the path out of _queue and raises _running, which moves the loop toward its
        // end.
        _start(first != _queue.cend() ? *first : _queue.first());
    }
}

// Only a queued entry starts. If the service has gone, the entry completes at once with no file
// and the views are told.
void ThumbMemo::_start(const QString &path) {
    auto it = _memo.find(path);
    if (it == _memo.end() || it->stage != Stage::queued)
        return;
    _queue.removeOne(path);
    it->stage = Stage::running;
    ++_running;
    ++_requestsMade;
    auto service = _service.lock();
    if (!service) {
        it->stage = Stage::done;
        --_running;
        emit thumbReady(path);
        return;
    }
    _run(std::move(service), it->item, _generation); // runs on by itself; the memo lives for the process
}

// Carries one request from its start to its answer. A request that must wait for a converter moves
// from the running count to the converting count, freeing its slot for the next queued path, and
// the service asks decide when its turn comes. Stale generations are discarded before any counter
// changes.
QCoro::Task<> ThumbMemo::_run(std::shared_ptr<ThumbnailService> service, MediaItemPtr item, quint64 generation) {
    const QString path = item->path();
    ThumbnailService::Answer answer;
    bool converting = false;
    bool gaveUp = false;
    // A named object, not lambdas converted inside the co_await: g++ 12 may destroy such a temporary twice.
    ThumbnailService::ConverterTurn turn;
    // Called before the request waits for a converter: its turn goes to the next request.
    turn.waiting = [this, generation, path, &converting] {
        // converting makes this body run at most once per request. After a clear, the counts
        // belong to the new generation and are left alone.
        if (converting || generation != _generation)
            return;
        converting = true;
        --_running;
        ++_converting;
        _awaitingConverter.insert(path);
        _schedulePump();
    };
    // decide takes the path out of _awaitingConverter unless it must wait longer, and records
    // whether the request gave up.
    turn.decide = [this, generation, path, &gaveUp] {
        const auto decision = _converterTurn(path, generation);
        if (decision != ThumbnailService::ConverterTurn::Decision::later && generation == _generation)
            _awaitingConverter.remove(path);
        gaveUp = decision == ThumbnailService::ConverterTurn::Decision::giveUp;
        return decision;
    };
    try {
        answer = co_await service->thumbnailAnswer(item, turn);
    } catch (...) {
        // The backend failed while downloading the original (a copy cut short, say): asked again later.
        answer = {std::nullopt, true};
    }
    if (generation != _generation)
        co_return; // the memo was emptied meanwhile: the result belongs to nobody
    // Decrements whichever count this request was held in when it ended.
    if (converting)
        --_converting;
    else
        --_running;
    _awaitingConverter.remove(path);
    auto it = _memo.find(path);
    if (it != _memo.end()) {
        // A request that gave up with no file is dropped, so a later request for the path starts
        // afresh.
        if (gaveUp && !answer.file) {
            _memo.remove(path); // its tile left the view before its turn
        } else {
            it->stage = Stage::done;
            it->file = answer.file;
            // No file with retry set schedules another attempt. A file, or a final answer without
            // one, resets the failure count.
            if (!answer.file && answer.retry)
                _retryLater(path, *it);
            else
                it->failures = 0;
        }
    }
    emit thumbReady(path);
    // The finished request frees a slot, so the pump may start the next queued path.
    _pump();
}

// Pinned or in-view requests take the converter at once, and unwanted ones give up. A nearby
// request waits while any other pinned or in-view request is waiting for the converter, and takes
// it otherwise.
ThumbnailService::ConverterTurn::Decision ThumbMemo::_converterTurn(const QString &path,
                                                                    quint64 generation) const {
    using Decision = ThumbnailService::ConverterTurn::Decision;
    if (generation != _generation)
        return Decision::giveUp; // emptied meanwhile: nobody waits for the result
    const auto entry = _memo.constFind(path);
    if (entry == _memo.constEnd())
        return Decision::giveUp;
    if (entry->pinned || _isInView(path))
        return Decision::take;
    if (!_isWanted(path))
        return Decision::giveUp; // its tile left the view before its turn
    // Near the view: the tiles in view that wait go first.
    const bool inViewWaits = std::any_of(_awaitingConverter.cbegin(), _awaitingConverter.cend(),
                                         [this, &path](const QString &other) {
                                             return other != path && (_isPinned(other) || _isInView(other));
                                         });
    return inViewWaits ? Decision::later : Decision::take;
}

void ThumbMemo::_retryLater(const QString &path, Entry &entry) {
    ++entry.failures;
    // The pause doubles with each failure from _firstRetryMs and is capped at _longestRetryMs; the
    // shift is limited to 20. With a _firstRetryMs of 1000, failures 1, 2 and 3 wait 1, 2 and 4
    // seconds.
    const qint64 pause =
        std::min<qint64>(_longestRetryMs, qint64(_firstRetryMs) << std::min(entry.failures - 1, 20));
    entry.retryAtMs = nowMs() + pause;
    _retrying.insert(path);
    _scheduleRetries();
}

// Arms the timer for the earliest retryAtMs among retrying entries, clamped to the range 0 to
// _longestRetryMs, and stops it when none remain.
void ThumbMemo::_scheduleRetries() {
    std::optional<qint64> next;
    for (const QString &path : std::as_const(_retrying)) {
        const auto entry = _memo.constFind(path);
        if (entry != _memo.constEnd())
            next = std::min(next.value_or(entry->retryAtMs), entry->retryAtMs);
    }
    if (!next) {
        _retryTimer.stop();
        return;
    }
    _retryTimer.start(int(std::clamp<qint64>(*next - nowMs(), 0, _longestRetryMs)));
}

// Entries that are gone or no longer done leave the retry set. Due entries go back to the queue if
// still wanted and are forgotten otherwise; entries not yet due wait for the re-armed timer. Every
// changed path is announced so its tile redraws.
void ThumbMemo::_retryDue() {
    const qint64 now = nowMs();
    // Asked again or forgotten: either way what the views show of these tiles has changed.
    QStringList changed;
    for (auto it = _retrying.begin(); it != _retrying.end();) {
        const auto entry = _memo.find(*it);
        if (entry == _memo.end() || entry->stage != Stage::done) {
            it = _retrying.erase(it);
        } else if (entry->retryAtMs > now) {
            ++it;
        } else {
            if (_isWanted(*it)) {
                entry->stage = Stage::queued;
                _queue.append(*it);
            } else {
                _memo.remove(*it);
            }
            changed << *it;
            it = _retrying.erase(it);
        }
    }
    _scheduleRetries();
    _schedulePump();
    for (const QString &path : std::as_const(changed))
        emit thumbReady(path);
}

// Checks in order: a cached pixmap, then the undecodable set, then a recent unread failure, then
// queues a decode. A hit carries readyAtMs only within fadeMs of its decode, and the time is
// forgotten afterwards. The result is loading while a decode is queued or running, and a path
// already queued or decoding is not queued again.
ThumbMemo::Image ThumbMemo::image(const QString &path, const QString &file, const QObject *client) {
    Image result;
    _want(client, path);
    if (const QPixmap *hit = _images.object(path)) {
        result.pixmap = *hit;
        const auto ready = _readyAt.constFind(path);
        if (ready != _readyAt.constEnd()) {
            if (nowMs() - *ready < MediaThumb::fadeMs)
                result.readyAtMs = *ready;
            else
                _readyAt.erase(ready);
        }
        return result;
    }
    if (_undecodable.contains(path))
        return result;
    // A file that could not be read is read again after a pause.
    const auto failed = _unreadAt.constFind(path);
    // Within _firstRetryMs of a failed read, the tile gets neither an image nor loading, so it
    // shows the type icon.
    if (failed != _unreadAt.constEnd() && nowMs() - *failed < _firstRetryMs)
        return result;
    result.loading = true;
    if (!_decoding.contains(path) && !_decodeFiles.contains(path)) {
        _decodeFiles.insert(path, file);
        _decodeQueue.append(path);
        _scheduleDecodes();
    }
    return result;
}

// Runs up to maxDecoding decodes at once. Paths whose entry is gone, or that are neither pinned
// nor wanted, are dropped without decoding.
void ThumbMemo::_pumpDecodes() {
    while (_decodesRunning < maxDecoding && !_decodeQueue.isEmpty()) {
        const QString path = _decodeQueue.takeFirst();
        const QString file = _decodeFiles.take(path);
        const auto entry = _memo.constFind(path);
        if (entry == _memo.constEnd())
            continue;
        if (!entry->pinned && !_isWanted(path))
            continue;
        ++_decodesRunning;
        ++_decodesMade;
        _decoding.insert(path);
        const quint64 generation = _generation;
        // The file may be one that never answers (a cache on a share that went away): the decode runs on
        // threads the exit does not wait for, and one that takes too long gives its turn to the next.
        const auto turnHeld = std::make_shared<bool>(true);
        auto decode = [file] { return decodeThumbnail(file, MediaThumb::decodeWidth); };
        using Decoded = worker_detail::Outcome<DecodedThumbnail>;
        QFuture<Decoded> future;
        try {
            // If the pool refuses the job, the path is treated as unread and tried again after the
            // pause.
            future = startOnPool(outsideMediaPool(), std::move(decode));
        } catch (const std::exception &) {
            _decoded(path, {}, false, generation, turnHeld);
            continue;
        }
        auto *watcher = new QFutureWatcher<Decoded>(this);
        connect(watcher, &QFutureWatcher<Decoded>::finished, this, [this, watcher, path, generation, turnHeld] {
            watcher->deleteLater();
            DecodedThumbnail decoded;
            try {
                // An exception from the worker leaves decoded empty with readWhole false, which is
                // handled the same as an unread file.
                decoded = worker_detail::resultOf(watcher->result());
            } catch (const std::exception &) {
            }
            _decoded(path, decoded.image, decoded.readWhole, generation, turnHeld);
        });
        watcher->setFuture(future);
        // After _decodeTurnMs, a slow decode gives up its slot but stays in _decoding, so image()
        // does not queue it again while it runs.
        QTimer::singleShot(_decodeTurnMs, this, [this, generation, turnHeld] {
            if (generation != _generation || !std::exchange(*turnHeld, false))
                return;
            --_decodesRunning; // still decoding: its tile waits, the others go on
            _pumpDecodes();
        });
    }
}

// Results from a stale generation are ignored. Otherwise there are three outcomes. An unread file
// records the time, and its path is announced after _firstRetryMs so image() tries again. An
// undecodable file is not tried again until clear. A decoded image is cached as a pixmap at its
// byte cost and stamped for the fade-in.
void ThumbMemo::_decoded(const QString &path, const QImage &image, bool readWhole, quint64 generation,
                         const std::shared_ptr<bool> &turnHeld) {
    if (generation != _generation)
        return;
    if (std::exchange(*turnHeld, false))
        --_decodesRunning;
    _decoding.remove(path);
    if (image.isNull() && !readWhole) {
        // The tile shows its placeholder and asks again after the pause.
        _unreadAt.insert(path, nowMs());
        QTimer::singleShot(_firstRetryMs, this, [this, path, generation] {
            if (generation == _generation)
                emit thumbReady(path);
        });
    } else if (image.isNull()) {
        _unreadAt.remove(path);
        _undecodable.insert(path);
    } else {
        _unreadAt.remove(path);
        QPixmap pixmap = QPixmap::fromImage(image); // pixmaps only on the UI thread
        // The cost is in bytes: a 400 × 300 pixmap at depth 32 costs 400 × 300 × 4 = 480000, and
        // depths below 8 still count 1 byte per pixel.
        const qsizetype cost = qsizetype(pixmap.width()) * pixmap.height() * qMax(1, pixmap.depth() / 8);
        _images.insert(path, new QPixmap(pixmap), cost);
        _readyAt.insert(path, nowMs());
        // The images it pushed out are given back once the views are still.
        MemoryTrim::request();
    }
    emit thumbReady(path);
    // The slot freed above lets the next queued decode start.
    _pumpDecodes();
}
