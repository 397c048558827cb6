// The gallery at 100,000 items.
// 1. Scrolling: the grid offscreen at 1280 × 820 with the default tile size and its thumbnails already decoded
//    in the memo, scrolled one step per frame; the paint time per frame (median and 95th percentile) against a
//    bare widget that draws the same number of same-size pixmaps into the same rectangles. Aim: median ≤ 1.5,
//    95th percentile ≤ 2.
// 2. Laying the visible list out into month sections against sorting the same items by date. Aim: ≤ 1.
#include "bench_support.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_paths.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "services/thumbnail_service.h"
#include "ui/screens/gallery_screen.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QRandomGenerator>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

constexpr int kItems = 100000;
constexpr int kFrames = 300;
// Pixels scrolled per frame; 300 frames × 40 px = 12000 px in all.
constexpr int kStep = 40;
constexpr int kWarmItems = 3000;

MediaList buildLibrary() {
    // The fixed seed gives the same dates and sizes on every run.
    QRandomGenerator rng(7);
    const QDateTime start(QDate(2019, 1, 1), QTime(0, 0));
    MediaList items;
    items.reserve(kItems);
    for (int n = 0; n < kItems; ++n) {
        const QString name = QStringLiteral("IMG_%1.JPG").arg(n, 6, 10, QChar('0'));
        const QDateTime when = start.addSecs(qint64(rng.bounded(6 * 365 * 24 * 3600)));
        // Folders take 1000 items each (100 + n/1000), so items 0–999 go under 100APPLE. Names are
        // zero-padded to six digits, so item 42 is IMG_000042.JPG.
        auto item = std::make_shared<MediaItem>(QStringLiteral("/DCIM/%1APPLE/").arg(100 + n / 1000) + name, name,
                                                qint64(rng.bounded(5000000)), when, MediaType::photo);
        item->created = when;
        items.append(item);
    }
    return items;
}

// v is taken by value and sorted, and the index is p·(n−1) rounded to nearest. For example, with
// 300 values and p = 0.95, 0.95·299 + 0.5 = 284.55, so the result is element 284. The list needs
// at least one value.
double percentile(QList<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min<qsizetype>(v.size() - 1, qsizetype(p * (v.size() - 1) + 0.5))];
}

// The reference: pixmaps of the tiles' size at the tiles' places, nothing else.
class BareView : public QWidget {
public:
    QList<QRectF> rects;
    QPixmap pixmap;

protected:
    // Each pixmap is drawn unscaled at its rectangle's top-left corner.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        for (const QRectF &r : rects)
            p.drawPixmap(r.topLeft(), pixmap);
    }
};

} // namespace

int main(int argc, char **argv) {
    // Every cache, config and data path goes under this temporary home, which is removed when home
    // goes out of scope. The platform variable must be set before the QApplication below is
    // constructed.
    QTemporaryDir home;
    qputenv("XDG_CACHE_HOME", QDir(home.path()).filePath("cache").toUtf8());
    qputenv("XDG_CONFIG_HOME", QDir(home.path()).filePath("config").toUtf8());
    qputenv("XDG_DATA_HOME", QDir(home.path()).filePath("data").toUtf8());
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppPaths::applyNames();
    AppTheme::install(AppTheme::light(QLocale("en")));

    PreferencesStore prefs(QDir(home.path()).filePath("prefs.json"));
    SettingsProvider settings(prefs);
    DeviceProvider device(settings);
    LibraryProvider library(device, settings);
    // Items are replaced and libraryVersion is bumped in the same step. The wait on
    // library.visible() further down expects the library to pick up these items and order them.
    const MediaList items = buildLibrary();
    device.items = std::make_shared<MediaList>(items);
    ++device.libraryVersion;

    // 2. Sections against a sort by date.
    QList<double> layoutMs, sortMs;
    // There are seven rounds so that the medians taken at the end are steady. Each round copies
    // the items, so every sort starts from the same unsorted order.
    for (int round = 0; round < 7; ++round) {
        MediaList copy = items;
        QElapsedTimer t;
        t.start();
        // This sorts newest first, like SortMode::newest. Dereferencing created works because
        // buildLibrary sets it on every item.
        std::sort(copy.begin(), copy.end(), [](const MediaItemPtr &a, const MediaItemPtr &b) {
            return *a->created > *b->created;
        });
        sortMs << t.nsecsElapsed() / 1e6;
        t.restart();
        // The layout time covers building the sections from the already sorted copy, plus laying
        // them out at width 1032.
        GalleryLayout layout;
        layout.setSections(GalleryLayout::buildSections(copy, SortMode::newest, false));
        layout.setGeometry(1032, 160);
        layoutMs << t.nsecsElapsed() / 1e6;
    }

    // 1. Scrolling, with the first thousands of thumbnails on disk and decoded.
    device.thumbnails = std::make_shared<ThumbnailService>(QStringLiteral("bench"));
    const QString thumbs = QDir(AppPaths::cacheDir()).filePath("thumbs/bench");
    QDir().mkpath(thumbs);
    const QImage sample = sampleThumbnail();
    const QString sampleFile = QDir(home.path()).filePath("sample.jpg");
    // One sample is written as a JPEG at quality 85. The same file serves as every warm thumbnail
    // and as the BareView pixmap.
    sample.save(sampleFile, "JPG", 85);
    // The library orders its items on a worker: the grid is filled with them once they are there.
    QElapsedTimer ordering;
    ordering.start();
    // This polls the event loop every 10 ms for up to 60 s. It ends once all kItems are visible.
    while (library.visible().size() < kItems && ordering.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const MediaList &visible = library.visible();
    if (visible.size() != kItems) {
        std::fprintf(stderr, "the library shows %lld of %d items\n", static_cast<long long>(visible.size()), kItems);
        return 1;
    }
    // Each of the first kWarmItems visible items gets a link to the one sample file, under its own
    // cache key. This puts 3000 thumbnails on disk without writing 3000 files.
    for (int i = 0; i < kWarmItems && i < visible.size(); ++i)
        QFile::link(sampleFile, QDir(thumbs).filePath(ThumbnailService::keyFor(visible[i]->path()) + ".jpg"));
    // qsizetype(4) makes the product 64-bit: 4 × 1024³ = 4294967296, which does not fit in an int.
    ThumbMemo::instance().setImageCacheBytes(qsizetype(4) * 1024 * 1024 * 1024);

    QWidget window;
    window.resize(1032, 820);
    GalleryGrid grid(library, device, &window);
    grid.resize(window.size());
    grid.setItems(visible, settings.gridSize);
    window.show();
    QElapsedTimer exposed;
    exposed.start();
    while (!(window.windowHandle() && window.windowHandle()->isExposed()) && exposed.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QScrollBar *bar = grid.verticalScrollBar();
    // Warm pass: every thumbnail of the range requested, read and decoded.
    for (int pass = 0; pass < 2; ++pass) {
        // The warm loop runs f from 0 to kFrames inclusive, so it scrolls 0 to 12000 px in 40 px
        // steps. That covers every position the timed loop visits. After each repaint it drains
        // pending thumbnail work for up to 5 s, then repaints again so the decoded images are
        // drawn.
        for (int f = 0; f <= kFrames; ++f) {
            bar->setValue(f * kStep);
            grid.viewport()->repaint();
            QElapsedTimer wait;
            wait.start();
            while (ThumbMemo::instance().pending() > 0 && wait.elapsed() < 5000)
                QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            grid.viewport()->repaint();
        }
    }

    BareView bare;
    bare.resize(grid.viewport()->size());
    // The tile size is rounded up, so a fractional tile such as 159.4 px gets a 160 px pixmap that
    // covers it.
    const QSize tile(int(std::ceil(grid.layout().tileSize())), int(std::ceil(grid.layout().tileSize())));
    // KeepAspectRatioByExpanding fills the whole tile. One side may come out longer than the tile.
    bare.pixmap = QPixmap::fromImage(sample.scaled(tile, Qt::KeepAspectRatioByExpanding, Qt::SmoothTransformation));
    bare.show();
    exposed.restart();
    while (!(bare.windowHandle() && bare.windowHandle()->isExposed()) && exposed.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QList<double> gridMs, bareMs;
    qint64 tilesPainted = 0;
    // The timed loop visits 300 positions, 0 to 11960 px. All of them were warmed above.
    for (int f = 0; f < kFrames; ++f) {
        bar->setValue(f * kStep);
        QElapsedTimer t;
        t.start();
        // repaint() paints synchronously, so the elapsed time is the grid's paint alone.
        grid.viewport()->repaint();
        gridMs << t.nsecsElapsed() / 1e6;

        bare.rects.clear();
        // The bare view gets the same tiles the grid has in view, at the grid's own rectangles.
        // Both widgets therefore draw the same number of pixmaps in the same places.
        const auto [first, last] = grid.layout().itemsIn(bar->value(), bar->value() + grid.viewport()->height());
        for (int i = first; i <= last; ++i)
            bare.rects << grid.tileRect(i);
        tilesPainted += bare.rects.size();
        t.restart();
        bare.repaint();
        bareMs << t.nsecsElapsed() / 1e6;
        // This lets queued work run between frames, so it does not fall inside the next timed
        // repaint.
        QCoreApplication::processEvents();
    }

    // A grid that painted no tile measured nothing.
    const double tilesAFrame = double(tilesPainted) / kFrames;
    // A run with too few items in the grid, or under one tile a frame, exits with 1 instead of
    // printing ratios.
    if (grid.items().size() != kItems || tilesAFrame < 1) {
        std::fprintf(stderr, "the grid holds %lld items and painted %.1f tiles a frame: nothing measured\n",
                     static_cast<long long>(grid.items().size()), tilesAFrame);
        return 1;
    }
    const double gMed = percentile(gridMs, 0.5), bMed = percentile(bareMs, 0.5);
    const double gP95 = percentile(gridMs, 0.95), bP95 = percentile(bareMs, 0.95);
    std::printf("load average %s\n", qPrintable(loadAverage()));
    std::printf("scroll %d items, %d frames, %.0f tiles a frame: grid median %.2f ms, p95 %.2f ms; bare median "
                "%.2f ms, p95 %.2f ms\n",
                kItems, kFrames, tilesAFrame, gMed, gP95, bMed, bP95);
    std::printf("scroll ratio: median %.2f (aim <= 1.5), p95 %.2f (aim <= 2)\n", gMed / bMed, gP95 / bP95);
    // The sections median divided by the sort median is the section-layout ratio.
    const double lMed = percentile(layoutMs, 0.5), sMed = percentile(sortMs, 0.5);
    std::printf("sections %d items: layout %.1f ms, sort by date %.1f ms, ratio %.2f (aim <= 1)\n", kItems, lMed,
                sMed, lMed / sMed);
    return 0;
}
