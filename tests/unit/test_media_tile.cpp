#include "core/theme/app_theme.h"
#include "core/utils/app_paths.h"
#include "folder_backend.h"
#include "services/thumbnail_service.h"
#include "share_fs.h"
#include "test_support.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QWidget>

#include <algorithm>
#include <cstdio>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int tileSize = 100;
constexpr int columns = 4;

// A small painted grid as the gallery draws it: only the visible rows, each tile through the memo.
class TileView : public QWidget {
public:
    TileView(std::shared_ptr<ThumbnailService> service, MediaList items)
        : service(std::move(service)), items(std::move(items)) {
        resize(columns * tileSize, 2 * tileSize);
        connect(&ThumbMemo::instance(), &ThumbMemo::thumbReady, this, [this] { update(); });
    }
    std::shared_ptr<ThumbnailService> service;
    MediaList items;
    int firstRow = 0;
    QHash<QString, ThumbLook> looks; // what the last paint showed

    void scrollToRow(int row) {
        firstRow = row;
        QSet<QString> visible;
        for (int i = firstRow * columns; i < qMin(int(items.size()), (firstRow + 2) * columns); ++i)
            visible.insert(items[i]->path());
        ThumbMemo::instance().setWanted(this, visible);
        repaint();
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        looks.clear();
        for (int i = firstRow * columns; i < qMin(int(items.size()), (firstRow + 2) * columns); ++i) {
            const int row = i / columns - firstRow, col = i % columns;
            const ThumbLook look = MediaThumb::look(service, items[i], this);
            looks.insert(items[i]->path(), look);
            MediaTile::paint(p, QRectF(col * tileSize, row * tileSize, tileSize, tileSize), *items[i], {},
                             look);
        }
    }
};

struct World {
    TestHome home;
    QTemporaryDir media;
    std::shared_ptr<FolderBackend> backend = std::make_shared<FolderBackend>(media.path());
    std::shared_ptr<ThumbnailService> service =
        ThumbnailService::create("00008110-000A1B2C3D4E5F60", nullptr, backend);

    // A photo whose phone thumbnail is a 640 x 480 JPEG (or the given bytes).
    MediaItemPtr addPhoto(int n, const QByteArray &thumbBytes = {}) {
        const QString path = QStringLiteral("/DCIM/100APPLE/IMG_%1.JPG").arg(n, 4, 10, QLatin1Char('0'));
        QByteArray bytes = thumbBytes;
        if (bytes.isEmpty()) {
            QImage image(640, 480, QImage::Format_RGB32);
            image.fill(QColor(30 + n % 200, 90, 160));
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "JPEG");
        }
        writeFile(media.path() + "/PhotoData/Thumbnails/V2" + path + "/5005.JPG", bytes);
        writeFile(media.path() + path, "original");
        return std::make_shared<MediaItem>(path, QFileInfo(path).fileName(), 8, std::nullopt,
                                           MediaType::photo);
    }
    int fetchesOf(const MediaItemPtr &item) const {
        return int(backend->fetched.filter("/PhotoData/Thumbnails/V2" + item->path() + "/").size());
    }
};

QCoro::Task<QList<std::optional<QString>>> thumbsTogether(std::shared_ptr<ThumbnailService> service,
                                                          MediaItemPtr item, int times) {
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (int i = 0; i < times; ++i)
        tasks.push_back(ThumbMemo::instance().thumb(service, item));
    QList<std::optional<QString>> results;
    for (auto &task : tasks)
        results.append(co_await task);
    co_return results;
}

MediaItemPtr makeItem(const QString &name, MediaType type) {
    return std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, 1, std::nullopt, type);
}

QImage render(const MediaItem &item, const MediaTileState &state, const ThumbLook &look = {}) {
    QImage image(120, 120, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    MediaTile::paint(p, QRectF(0, 0, 120, 120), item, state, look);
    return image;
}

const char *const kStuckDecodeMode = "--quit-while-a-decode-is-stuck";

// The child: a thumbnail's decode is stuck on a file that never answers, and the program quits.
int quitWhileADecodeIsStuck(int argc, char **argv) {
    QApplication app(argc, argv);
    AppPaths::applyNames();
    AppTheme::install(AppTheme::light(QLocale(QLocale::English)));
    {
        World world;
        world.service->deviceThumbsOk = true;
        const MediaItemPtr item = world.addPhoto(1);
        ThumbMemo &memo = ThumbMemo::instance();
        memo.request(world.service, item, nullptr);
        if (!QTest::qWaitFor([&] { return memo.request(world.service, item, nullptr).completed; }, 20000))
            return 2;
        const std::optional<QString> file = memo.request(world.service, item, nullptr).file;
        if (!file || !QFile::remove(*file) || ::mkfifo(QFile::encodeName(*file).constData(), 0600) != 0)
            return 3;
        memo.image(item->path(), *file, nullptr);
        if (!QTest::qWaitFor([&] { return memo.decodesMade() == 1; }, 20000))
            return 4;
        QTest::qWait(200); // the decode's thread is in the file's open by now
        std::puts("held");
        std::fflush(stdout);
    }
    return 0;
}

} // namespace

class TestMediaTile : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppPaths::applyNames();
        AppTheme::install(AppTheme::light(QLocale(QLocale::English)));
    }
    void init() { ThumbMemo::instance().clear(); }

    // The images kept for the tiles fill a few screens of tiles at the grid's largest size, whatever the
    // memory: on a full HD screen (the least counted) six by four tiles of 320 pixels, four screens of them.
    void cachesHoldAFewScreensOfTheLargestTiles() {
        QCOMPARE(QGuiApplication::primaryScreen()->size().width() <= 1920, true);
        const qreal ratio = QGuiApplication::primaryScreen()->devicePixelRatio();
        QCOMPARE(TileCache::bytesFor(1000, false), qsizetype(4 * 6 * 4 * 1000));
        QCOMPARE(TileCache::bytesFor(1000, true), qsizetype(4 * 6 * 4 * 1000 * ratio * ratio));
        // The decoded thumbnails: some 60 MB there, not a fixed share of the memory.
        QCOMPARE(ThumbMemo::imageCacheBytes(), qsizetype(4 * 6 * 4) * MediaThumb::decodedBytes);
    }

    void eachThumbnailIsRequestedOnceAcrossRepaintsAndScrolling() {
        World world;
        MediaList items;
        for (int i = 0; i < 24; ++i)
            items << world.addPhoto(i);
        TileView view(world.service, items);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        ThumbMemo &memo = ThumbMemo::instance();
        const int before = memo.requestsMade();
        for (int pass = 0; pass < 3; ++pass) {
            for (int row : {0, 1, 2, 4, 2, 0}) {
                view.scrollToRow(row);
                QTRY_COMPARE(memo.pending(), 0);
                view.repaint();
            }
        }
        view.scrollToRow(0);
        QTRY_COMPARE(memo.pending(), 0);
        view.repaint();
        // Rows 0 to 5 were all shown; each path was asked once.
        QCOMPARE(memo.requestsMade() - before, 24);
        for (const MediaItemPtr &item : items)
            QCOMPARE(world.fetchesOf(item), 1);
        // What is shown is the decoded thumbnail at 400 wide.
        for (int i = 0; i < 8; ++i) {
            const ThumbLook look = view.looks.value(items[i]->path());
            QVERIFY(!look.loading);
            QCOMPARE(look.pixmap.width(), MediaThumb::decodeWidth);
            QCOMPARE(look.pixmap.height(), 300);
        }
    }

    void tilesScrolledAwayBeforeTheirTurnAreNotRequested() {
        World world;
        world.backend->getDelayMs = 150;
        MediaList items;
        for (int i = 0; i < 40; ++i)
            items << world.addPhoto(i);
        TileView view(world.service, items);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        ThumbMemo &memo = ThumbMemo::instance();
        view.scrollToRow(0); // 8 tiles: 6 start, 2 wait
        QTRY_VERIFY(world.backend->getCalls >= ThumbMemo::maxRunning);
        view.scrollToRow(8); // far away: the 2 waiting ones are dropped
        QTRY_COMPARE(memo.pending(), 0);
        for (int i = 0; i < ThumbMemo::maxRunning; ++i)
            QCOMPARE(world.fetchesOf(items[i]), 1);
        QCOMPARE(world.fetchesOf(items[6]), 0);
        QCOMPARE(world.fetchesOf(items[7]), 0);
        for (int i = 8; i < 32; ++i)
            QCOMPARE(world.fetchesOf(items[i]), 0);
        for (int i = 32; i < 40; ++i)
            QCOMPARE(world.fetchesOf(items[i]), 1);
        // Back at the top the dropped ones are asked now, the finished ones not again.
        view.scrollToRow(0);
        QTRY_COMPARE(memo.pending(), 0);
        for (int i = 0; i < 8; ++i)
            QCOMPARE(world.fetchesOf(items[i]), 1);
        // Its decode starts with the next paint.
        QTRY_VERIFY((view.repaint(), !view.looks.value(items[7]->path()).pixmap.isNull()));
    }

    void memoShareskeepsAndEmptiesItsResults() {
        World world;
        const MediaItemPtr item = world.addPhoto(1);
        ThumbMemo &memo = ThumbMemo::instance();
        const int before = memo.requestsMade();
        // Several askers before the thumbnail exists share one request.
        auto together = thumbsTogether(world.service, item, 3);
        const auto files = sync(together);
        QCOMPARE(memo.requestsMade() - before, 1);
        QVERIFY(files[0] && files[0] == files[1] && files[1] == files[2]);
        auto again = memo.thumb(world.service, item);
        QCOMPARE(sync(again), files[0]);
        QCOMPARE(memo.requestsMade() - before, 1);

        // A result of nothing for good stays, and the tile shows the type icon, not the spinner.
        const MediaItemPtr missing = makeItem("IMG_9999.JPG", MediaType::video);
        writeFile(sync(world.service->cacheDir()) + "/" + ThumbnailService::keyFor(missing->path()) + ".miss",
                  {});
        auto none = memo.thumb(world.service, missing);
        QCOMPARE(sync(none), std::nullopt);
        const ThumbLook look = MediaThumb::look(world.service, missing, nullptr);
        QVERIFY(!look.loading);
        QVERIFY(look.pixmap.isNull());
        QCOMPARE(memo.requestsMade() - before, 2);

        // clear() lets the next build ask again.
        memo.clear();
        QVERIFY(MediaThumb::look(world.service, missing, nullptr).loading);
        QTRY_COMPARE(memo.pending(), 0);
        QCOMPARE(memo.requestsMade() - before, 3);

        // A new service (another opening of the library) empties the memo on its first request.
        auto service2 = ThumbnailService::create("00008110-000A1B2C3D4E5F60", nullptr, world.backend);
        auto fromNew = memo.thumb(service2, item);
        QVERIFY(sync(fromNew));
        QCOMPARE(memo.requestsMade() - before, 4);
        auto fromNewAgain = memo.thumb(service2, item);
        sync(fromNewAgain);
        QCOMPARE(memo.requestsMade() - before, 4);

        // Without a service nothing is asked and the placeholder does not spin.
        QVERIFY(!MediaThumb::look(nullptr, item, nullptr).loading);
        QCOMPARE(memo.requestsMade() - before, 4);
    }

    // Downloads that fail in passing (a phone away for a moment) leave no tile blank for good: tiles in view
    // ask again by themselves, after a pause rather than over and over; tiles that left the view meanwhile
    // ask anew when they show again. An answer for good (a marker) is not asked again.
    void passingFailuresAreAskedAgain() {
        World world;
        world.service->deviceThumbsOk = true;
        MediaList items;
        for (int i = 0; i < 12; ++i) {
            items << world.addPhoto(i);
            world.backend->failingPaths << "/PhotoData/Thumbnails/V2" + items[i]->path() + "/5005.JPG"
                                        << items[i]->path();
        }
        const MediaItemPtr marked = items[1];
        writeFile(sync(world.service->cacheDir()) + "/" + ThumbnailService::keyFor(marked->path()) + ".miss",
                  {});
        TileView view(world.service, items);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        ThumbMemo &memo = ThumbMemo::instance();
        auto filled = [&](int from, int to) {
            view.repaint();
            for (int i = from; i < to; ++i)
                if (items[i] != marked && view.looks.value(items[i]->path()).pixmap.isNull())
                    return false;
            return true;
        };

        view.scrollToRow(0); // items 0 to 7
        QTRY_COMPARE(memo.pending(), 0);
        view.repaint();
        for (int i = 0; i < 8; ++i) {
            const ThumbLook look = view.looks.value(items[i]->path());
            QVERIFY(!look.loading && look.pixmap.isNull());
        }
        view.scrollToRow(2); // items 8 to 11; the first eight left the view while blank
        QTRY_COMPARE(memo.pending(), 0);
        QTest::qWait(2500);
        auto downloads = [&](const MediaItemPtr &item) {
            return int(world.backend->fetched.count(item->path()));
        };
        QCOMPARE(downloads(items[0]), 1);
        for (int i = 8; i < 12; ++i) {
            QVERIFY2(downloads(items[i]) >= 2, qPrintable(QString::number(downloads(items[i]))));
            QVERIFY2(downloads(items[i]) <= 4, qPrintable(QString::number(downloads(items[i]))));
        }

        world.backend->failingPaths.clear();
        QTRY_VERIFY_WITH_TIMEOUT(filled(8, 12), 20000);
        const int before = memo.requestsMade();
        view.scrollToRow(0);
        QTRY_VERIFY_WITH_TIMEOUT(filled(0, 8), 20000);
        QCOMPARE(memo.requestsMade() - before, 7); // all but the marked one
        QTRY_COMPARE(memo.pending(), 0);
        const ThumbLook look = view.looks.value(marked->path());
        QVERIFY(!look.loading && look.pixmap.isNull());
        // Nothing is asked again once every answer stands.
        QTest::qWait(1500);
        QCOMPARE(memo.requestsMade() - before, 7);
        memo.setWanted(&view, {});
    }

    // A tile in view whose request keeps failing in passing is asked again after a pause that doubles with
    // each failure, up to the longest, and then at the longest.
    void passingFailuresBackOffToTheLongestPause() {
        World world;
        world.service->deviceThumbsOk = true;
        const MediaItemPtr item = world.addPhoto(1);
        world.backend->failingPaths << "/PhotoData/Thumbnails/V2" + item->path() + "/5005.JPG" << item->path();
        ThumbMemo &memo = ThumbMemo::instance();
        constexpr int first = 50, longest = 300;
        memo.setRetryDelays(first, longest);
        QObject view;
        memo.setWanted(&view, {item->path()});
        QList<qint64> ended; // when each request ended without a file
        connect(&memo, &ThumbMemo::thumbReady, &view, [&](const QString &path) {
            if (path == item->path() && memo.request(world.service, item, &view).completed)
                ended << memo.nowMs();
        });
        memo.request(world.service, item, &view);
        const bool enough = QTest::qWaitFor([&] { return ended.size() >= 9; }, 8000);
        memo.setRetryDelays(ThumbMemo::retryDelayMs, ThumbMemo::longestRetryDelayMs);
        memo.setWanted(&view, {});
        QList<qint64> pauses;
        for (int i = 1; i < ended.size(); ++i)
            pauses << ended[i] - ended[i - 1];
        const QString told = QString("pauses %1").arg([&] {
            QStringList out;
            for (qint64 p : pauses)
                out << QString::number(p);
            return out.join(' ');
        }());
        QVERIFY2(enough, qPrintable(told));
        // Never sooner than the pause of its turn: 50, 100, 200, then 300 ms.
        for (int i = 0; i < pauses.size(); ++i)
            QVERIFY2(pauses[i] >= std::min<qint64>(longest, qint64(first) << i) - 1, qPrintable(told));
        // And at the longest it stays (doubled on, the fifth would be 800 ms); one late timer is let pass.
        QList<qint64> capped = pauses.mid(4, 4);
        std::sort(capped.begin(), capped.end());
        QVERIFY2(capped[1] <= longest + 200, qPrintable(told));
    }

    // Downloads that take a while: a view that scrolled on has the tiles now in view fetched before those it
    // asked for earlier and passed (still near it, so still wanted).
    void tilesInViewStartBeforeThoseAskedEarlier() {
        World world;
        world.service->deviceThumbsOk = true;
        world.backend->getDelayMs = 200;
        MediaList items;
        for (int i = 0; i < 18; ++i)
            items << world.addPhoto(i);
        ThumbMemo &memo = ThumbMemo::instance();
        QObject view;
        QSet<QString> before, now;
        for (int i = 0; i < 12; ++i)
            before << items[i]->path();
        for (int i = 12; i < 18; ++i)
            now << items[i]->path();
        memo.setWanted(&view, before);
        for (int i = 0; i < 12; ++i)
            memo.request(world.service, items[i], &view);
        QTRY_COMPARE(world.backend->getCalls, ThumbMemo::maxRunning); // 0 to 5 run, 6 to 11 wait
        memo.setWanted(&view, now, before);
        for (int i = 12; i < 18; ++i)
            memo.request(world.service, items[i], &view);
        QTRY_COMPARE_WITH_TIMEOUT(memo.pending(), 0, 20000);
        QList<int> order;
        for (const QString &remote : world.backend->fetched)
            for (int i = 0; i < items.size(); ++i)
                if (remote.contains(items[i]->path() + "/"))
                    order << i;
        QCOMPARE(order.size(), 18);
        QList<int> next = order.mid(6, 6), last = order.mid(12);
        std::sort(next.begin(), next.end());
        std::sort(last.begin(), last.end());
        QCOMPARE(next, (QList<int>{12, 13, 14, 15, 16, 17}));
        QCOMPARE(last, (QList<int>{6, 7, 8, 9, 10, 11}));
        memo.setWanted(&view, {});
    }

    // Thumbnail files that never answer (here FIFOs without a writer) hold a decode each, not the others.
    void stuckDecodesHoldUpNoOther() {
        World world;
        world.service->deviceThumbsOk = true;
        MediaList items;
        for (int i = 0; i < 4; ++i)
            items << world.addPhoto(i);
        ThumbMemo &memo = ThumbMemo::instance();
        memo.setDecodeTurnMs(300);
        const int decodesBefore = memo.decodesMade();
        QStringList files;
        for (const MediaItemPtr &item : items) {
            memo.request(world.service, item, nullptr);
            QTRY_VERIFY(memo.request(world.service, item, nullptr).completed);
            files << *memo.request(world.service, item, nullptr).file;
        }
        for (int i = 0; i < ThumbMemo::maxDecoding; ++i) {
            QVERIFY(QFile::remove(files[i]));
            QCOMPARE(::mkfifo(QFile::encodeName(files[i]).constData(), 0600), 0);
            QVERIFY(memo.image(items[i]->path(), files[i], nullptr).loading);
        }
        QVERIFY(memo.image(items.last()->path(), files.last(), nullptr).loading);
        const bool decoded = QTest::qWaitFor(
            [&] { return !memo.image(items.last()->path(), files.last(), nullptr).pixmap.isNull(); }, 10000);
        memo.setDecodeTurnMs(ThumbMemo::decodeTurnMs);
        // Their tiles still wait, and are not queued again meanwhile.
        int stillLoading = 0;
        for (int i = 0; i < ThumbMemo::maxDecoding; ++i)
            stillLoading += memo.image(items[i]->path(), files[i], nullptr).loading ? 1 : 0;
        const int decodes = memo.decodesMade();
        // Their writers come and go: the stuck decodes end, finding nothing to decode.
        for (int i = 0; i < ThumbMemo::maxDecoding; ++i) {
            const int fd = ::open(QFile::encodeName(files[i]).constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        QVERIFY(decoded);
        QCOMPARE(stillLoading, ThumbMemo::maxDecoding);
        QCOMPARE(decodes - decodesBefore, ThumbMemo::maxDecoding + 1);
    }

    // The program ends while a decode is stuck on such a file.
    void stuckDecodeDoesNotHoldTheExit() {
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {kStuckDecodeMode});
        QVERIFY(child.waitForStarted());
        const bool ended = child.waitForFinished(30000);
        if (!ended) {
            child.kill();
            child.waitForFinished();
        }
        QVERIFY2(ended, "the process did not end");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, child.readAllStandardError().constData());
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("held"));
    }

    void undecodableThumbnailShowsThePlaceholder() {
        World world;
        const MediaItemPtr item = world.addPhoto(3, "not an image at all");
        ThumbMemo &memo = ThumbMemo::instance();
        QVERIFY(MediaThumb::look(world.service, item, nullptr).loading);
        QTRY_COMPARE(memo.pending(), 0);
        ThumbLook look = MediaThumb::look(world.service, item, nullptr);
        QTRY_COMPARE(memo.pending(), 0);
        look = MediaThumb::look(world.service, item, nullptr);
        QVERIFY(!look.loading);
        QVERIFY(look.pixmap.isNull());
        const int decodes = memo.decodesMade();
        MediaThumb::look(world.service, item, nullptr);
        QCOMPARE(memo.decodesMade(), decodes); // not tried again
    }

    // A cached thumbnail that could not be read once (its share failed the read) is read again after the
    // pause; only a file read whole that did not decode stays undecodable.
    void readErrorIsNoUndecodableFile() {
        if (auto why = ShareFs::unavailable())
            QSKIP(qPrintable(*why));
        ShareFs share(SHAREFS_BIN);
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        World world;
        ShareHome home(share); // the cache on the share
        const MediaItemPtr item = world.addPhoto(6);
        ThumbMemo &memo = ThumbMemo::instance();
        memo.setRetryDelays(150, 300);
        QVERIFY(MediaThumb::look(world.service, item, nullptr).loading);
        QTRY_COMPARE(memo.pending(), 0);
        QVERIFY(share.fail("read", "*/thumbs/*.jpg", 1));
        MediaThumb::look(world.service, item, nullptr);
        QTRY_COMPARE(memo.pending(), 0);
        const ThumbLook failed = MediaThumb::look(world.service, item, nullptr);
        const int decodes = memo.decodesMade();
        memo.setRetryDelays(ThumbMemo::retryDelayMs, ThumbMemo::longestRetryDelayMs);
        QVERIFY(failed.pixmap.isNull());
        QVERIFY(!failed.loading);
        QVERIFY(QTest::qWaitFor(
            [&] { return !MediaThumb::look(world.service, item, nullptr).pixmap.isNull(); }, 10000));
        QCOMPARE(memo.decodesMade(), decodes + 1);
    }

    void imageFadesInWhenItArrivesLater() {
        World world;
        const MediaItemPtr item = world.addPhoto(4);
        ThumbMemo &memo = ThumbMemo::instance();
        MediaThumb::look(world.service, item, nullptr);
        QTRY_COMPARE(memo.pending(), 0);
        MediaThumb::look(world.service, item, nullptr);
        QTRY_COMPARE(memo.pending(), 0);
        const ThumbLook fresh = MediaThumb::look(world.service, item, nullptr);
        QVERIFY(!fresh.pixmap.isNull());
        QVERIFY(fresh.opacity < 1);
        QVERIFY(fresh.animating());
        QTest::qWait(MediaThumb::fadeMs + 30);
        const ThumbLook settled = MediaThumb::look(world.service, item, nullptr);
        QCOMPARE(settled.opacity, 1.0);
        QVERIFY(!settled.animating());
    }

    void videoLabel_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<double>("duration");
        QTest::addColumn<bool>("fa");
        QTest::addColumn<QString>("expected");
        QTest::newRow("no duration") << "IMG_0001.MOV" << -1.0 << false << "MOV";
        QTest::newRow("mp4, Persian") << "clip.mp4" << -1.0 << true << "MP4";
        QTest::newRow("duration") << "IMG_0002.MOV" << 65.4 << false << "01:05";
        QTest::newRow("duration, Persian")
            << "IMG_0003.MOV" << 5.0 << true << QString::fromUtf8("\u06f0\u06f0:\u06f0\u06f5");
        QTest::newRow("an hour") << "IMG_0004.MOV" << 3725.0 << false << "01:02:05";
    }
    void videoLabel() {
        QFETCH(QString, name);
        QFETCH(double, duration);
        QFETCH(bool, fa);
        QFETCH(QString, expected);
        const MediaItemPtr item = makeItem(name, MediaType::video);
        if (duration >= 0)
            item->duration = duration;
        QCOMPARE(MediaTile::videoLabel(*item, fa), expected);
    }

    void badgesFollowTheItemKind() {
        // A live photo that is HEIC shows the live badge, not the tag: it draws as a live JPEG does.
        const auto liveHeic = makeItem("IMG_1.HEIC", MediaType::livePhoto);
        const auto liveJpeg = makeItem("IMG_1.JPG", MediaType::livePhoto);
        QCOMPARE(render(*liveHeic, {}), render(*liveJpeg, {}));
        // A plain HEIC or HEIF photo shows the tag.
        const auto heic = makeItem("IMG_2.HEIC", MediaType::photo);
        const auto heif = makeItem("IMG_2.heif", MediaType::photo);
        const auto jpeg = makeItem("IMG_2.JPG", MediaType::photo);
        QVERIFY(render(*heic, {}) != render(*jpeg, {}));
        QCOMPARE(render(*heic, {}), render(*heif, {}));
    }

    // The favourite's heart and the hidden item's crossed-out eye, 14 each and 4 apart, stand 8 from the end
    // edge in the bottom row: the end is the right under left to right and the left under right to left.
    void favouriteAndHiddenIcons_data() {
        QTest::addColumn<bool>("favorite");
        QTest::addColumn<bool>("hidden");
        QTest::addColumn<bool>("rtl");
        QTest::addColumn<int>("left");
        QTest::addColumn<int>("right");
        QTest::newRow("neither") << false << false << false << -1 << -1;
        QTest::newRow("favourite") << true << false << false << 98 << 112;
        QTest::newRow("hidden") << false << true << false << 98 << 112;
        QTest::newRow("both") << true << true << false << 80 << 112;
        QTest::newRow("both, right to left") << true << true << true << 8 << 40;
    }
    void favouriteAndHiddenIcons() {
        QFETCH(bool, favorite);
        QFETCH(bool, hidden);
        QFETCH(bool, rtl);
        QFETCH(int, left);
        QFETCH(int, right);
        auto photo = makeItem("IMG_3.JPG", MediaType::photo);
        photo->favorite = favorite;
        photo->hidden = hidden;
        // Over a dark thumbnail the white icons are the only bright pixels of the bottom row.
        QPixmap dark(40, 40);
        dark.fill(QColor(20, 20, 30));
        ThumbLook look;
        look.pixmap = dark;
        MediaTileState state;
        state.rtl = rtl;
        const QImage image = render(*photo, state, look);
        int from = -1, to = -1;
        for (int y = 120 - 7 - 14; y < 120 - 7; ++y)
            for (int x = 0; x < 120; ++x)
                if (image.pixelColor(x, y).lightness() > 160) {
                    from = from < 0 ? x : std::min(from, x);
                    to = std::max(to, x + 1);
                }
        QVERIFY2(qAbs(from - left) <= 2 && qAbs(to - right) <= 2,
                 qPrintable(QStringLiteral("%1..%2").arg(from).arg(to)));
        // Each icon is its own glyph: the heart and the eye differ, and both together hold each of them.
        if (favorite != hidden) {
            auto other = makeItem("IMG_3.JPG", MediaType::photo);
            other->favorite = hidden;
            other->hidden = favorite;
            QVERIFY(render(*other, state, look) != image);
        }
        if (favorite && hidden && !rtl) {
            auto heart = makeItem("IMG_3.JPG", MediaType::photo);
            heart->favorite = true;
            const QImage alone = render(*heart, state, look);
            auto eye = makeItem("IMG_3.JPG", MediaType::photo);
            eye->hidden = true;
            const QImage eyeAlone = render(*eye, state, look);
            // The eye stands last, where either icon alone would stand; the heart 18 before it.
            QCOMPARE(image.copy(98, 99, 14, 14), eyeAlone.copy(98, 99, 14, 14));
            QCOMPARE(image.copy(80, 99, 14, 14), alone.copy(98, 99, 14, 14));
        }
    }

    void markSitsAtTheStartEdgeAndShowsWhenItShould() {
        const auto photo = makeItem("IMG_5.JPG", MediaType::photo);
        const QRectF tile(0, 0, 120, 120);
        QCOMPARE(MediaTile::markRect(tile, false), QRectF(8, 8, 22, 22));
        QCOMPARE(MediaTile::markRect(tile, true), QRectF(90, 8, 22, 22));
        QCOMPARE(MediaTile::markRect(tile, false, 1), QRectF(14, 14, 22, 22));
        QVERIFY(MediaTile::hitsMark(tile, {19, 19}, false));
        QVERIFY(!MediaTile::hitsMark(tile, {101, 19}, false));
        QVERIFY(MediaTile::hitsMark(tile, {101, 19}, true));
        QVERIFY(!MediaTile::hitsMark(tile, {60, 60}, true));

        // The mark's ring is white at 85 %: its top edge pixel is light over a dark thumbnail.
        QPixmap dark(40, 40);
        dark.fill(QColor(20, 20, 30));
        ThumbLook darkLook;
        darkLook.pixmap = dark;
        auto markPixel = [&](const MediaTileState &s, bool rtl) {
            MediaTileState state = s;
            state.rtl = rtl;
            const QImage image = render(*photo, state, darkLook);
            const QRectF mark = MediaTile::markRect(tile, rtl, state.selected ? 1 : 0);
            return image.pixelColor(int(mark.center().x()), int(mark.top()) + 1);
        };
        const QColor idle = markPixel({}, false);
        MediaTileState selectionMode;
        selectionMode.selectionMode = true;
        const QColor shown = markPixel(selectionMode, false);
        QVERIFY2(shown.lightness() > idle.lightness() + 40, "the mark shows in selection mode");
        QVERIFY(markPixel(selectionMode, true).lightness() > idle.lightness() + 40);
        MediaTileState hovered;
        hovered.hovered = true;
        QVERIFY(markPixel(hovered, false).lightness() > idle.lightness() + 40);
        // Selected: the disc in the primary colour.
        MediaTileState selected;
        selected.selected = true;
        const QColor primary = AppThemeX::colors().primary;
        const QImage image = render(*photo, selected);
        const QColor centre =
            image.pixelColor(MediaTile::markRect(tile, false, 1).center().toPoint() + QPoint(-6, 0));
        QVERIFY2(qAbs(centre.hue() - primary.hue()) < 12, qPrintable(centre.name()));
    }

    void selectionModeShowsTheVideoPlayDisc() {
        const auto video = makeItem("IMG_6.MOV", MediaType::video);
        MediaTileState idle;
        MediaTileState selectionMode;
        selectionMode.selectionMode = true;
        const QImage a = render(*video, idle), b = render(*video, selectionMode);
        // The disc's white play glyph sits in the middle.
        QVERIFY(b.pixelColor(60, 60).lightness() > a.pixelColor(60, 60).lightness() + 60);
        const auto photo = makeItem("IMG_6.JPG", MediaType::photo);
        QCOMPARE(render(*photo, selectionMode).pixelColor(60, 60), render(*photo, idle).pixelColor(60, 60));
    }

    void clicksTellSingleFromDouble() {
        MediaTileClicks clicks;
        clicks.setInterval(80);
        QStringList events;
        clicks.onTap = [&](const QString &p, Qt::KeyboardModifiers m) {
            events << "tap " + p + (m & Qt::ShiftModifier ? " shift" : "");
        };
        clicks.onDoubleTap = [&](const QString &p) { events << "double " + p; };
        clicks.onToggle = [&](const QString &p) { events << "toggle " + p; };

        clicks.click("a", false);
        QVERIFY(events.isEmpty());
        QTRY_COMPARE(events, QStringList{"tap a"});
        events.clear();

        clicks.click("a", false);
        clicks.click("a", false);
        QCOMPARE(events, QStringList{"double a"});
        QTest::qWait(150);
        QCOMPARE(events, QStringList{"double a"}); // no single tap afterwards
        events.clear();

        clicks.click("a", true);
        QCOMPARE(events, QStringList{"toggle a"});
        events.clear();

        // A click on another tile reports the first one's tap at once.
        clicks.click("a", false);
        clicks.click("b", false);
        QCOMPARE(events, QStringList{"tap a"});
        QTRY_COMPARE(events, (QStringList{"tap a", "tap b"}));
        events.clear();

        // The tap carries the modifiers held at its click, not those of the moment it is reported.
        clicks.click("a", false, Qt::ShiftModifier);
        QTRY_COMPARE(events, QStringList{"tap a shift"});
    }

    void animationsRunFromWhereTheyStand() {
        MediaTileAnimations anim;
        qint64 now = 1000;
        anim.clock = [&] { return now; };
        MediaTileState s;
        anim.apply("a", s);
        QCOMPARE(*s.selectedProgress, 0.0);
        QCOMPARE(*s.markOpacity, 0.0);

        // A path seen for the first time starts at its target.
        MediaTileState fresh;
        fresh.selected = true;
        anim.apply("b", fresh);
        QCOMPARE(*fresh.selectedProgress, 1.0);
        QCOMPARE(*fresh.markOpacity, 1.0);
        QVERIFY(!anim.endFrame());

        s.selected = true;
        anim.apply("a", s);
        QCOMPARE(*s.selectedProgress, 0.0);
        QVERIFY(anim.endFrame());
        now += 70;
        anim.apply("a", s);
        QVERIFY(*s.selectedProgress > 0.3 && *s.selectedProgress < 1);
        QVERIFY(*s.markOpacity > *s.selectedProgress); // the mark is quicker (120 ms against 140)
        const double mid = *s.selectedProgress;
        QVERIFY(anim.endFrame());
        // Deselected half-way: it returns from where it stands.
        s.selected = false;
        anim.apply("a", s);
        QCOMPARE(*s.selectedProgress, mid);
        anim.endFrame();
        now += 200;
        anim.apply("a", s);
        QCOMPARE(*s.selectedProgress, 0.0);
        QVERIFY(!anim.endFrame());
        // Paths not painted in a frame are forgotten, so they start settled when they come back.
        anim.endFrame();
        MediaTileState back;
        back.selected = true;
        anim.apply("a", back);
        QCOMPARE(*back.selectedProgress, 1.0);
    }
};

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], kStuckDecodeMode) == 0)
        return quitWhileADecodeIsStuck(1, argv);
    QApplication app(argc, argv);
    TestMediaTile test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_media_tile.moc"
