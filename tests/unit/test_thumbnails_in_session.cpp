// Thumbnails as the gallery asks for them through the tile memo, over a device session on the fake phone: a
// pulled cable leaves no tile blank for good, tiles that need no converter never wait behind converters that
// hang, and quitting stops the converters.
#include "canned_tools.h"
#include "folder_backend.h"
#include "library_support.h"
#include "services/thumbnail_service.h"
#include "ui/widgets/media_tile.h"

#include <QBuffer>
#include <QDirIterator>
#include <QImage>
#include <QElapsedTimer>
#include <QTest>

using namespace library;
using namespace std::chrono_literals;

namespace {

QByteArray smallJpeg(const QColor &colour) {
    QImage image(48, 32, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The markers under the thumbnail cache of every device.
QStringList markers() {
    QStringList found;
    QDirIterator it(AppPaths::cacheDir(), {"*.miss", "*.orig"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QFileInfo(it.next()).fileName();
    return found;
}

std::vector<QCoro::Task<std::optional<QString>>> memoThumbs(const std::shared_ptr<ThumbnailService> &service,
                                                            const MediaList &items) {
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (const MediaItemPtr &item : items)
        tasks.push_back(ThumbMemo::instance().thumb(service, item));
    return tasks;
}

bool allReady(const std::vector<QCoro::Task<std::optional<QString>>> &tasks) {
    return std::all_of(tasks.begin(), tasks.end(), [](const auto &t) { return t.isReady(); });
}

// A converter in the session's tool folder that never ends: the canned helper under ImageMagick's name.
QString hangingConverter(const QString &toolDir) {
    const QString converter = toolDir + "/convert-im6.q16";
    QFile::link(helperPath("canned"), converter);
    writeFile(converter + ".sleep", "3600000");
    return converter;
}

QStringList liveConverters(const FakePhone &phone) {
    return phone.liveTools().filter("convert-im6.q16");
}

} // namespace

class TestThumbnailsInSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { AppPaths::applyNames(); }
    void cleanup() { ThumbMemo::instance().clear(); }

    // The cable is pulled while the tiles load, before the poll's next tick: the downloads that start then
    // fail at once ("No device found"), and leave no marker. Once the phone is back and its library open
    // again, every tile fills in.
    void tilesFillInWhenThePhoneReturns() {
        Session s(fakephoneBinary());
        QMap<QString, QByteArray> files;
        for (int i = 1; i <= 6; ++i) {
            const QString path = QString("/DCIM/100APPLE/IMG_000%1.JPG").arg(i);
            files.insert(path, smallJpeg(QColor::fromHsv(i * 50, 200, 200)));
            s.phone.addMedia(kUdid, path, files.value(path));
        }
        bringUp(s, toolsWith("afcclient"));
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));
        s.device->thumbnails->deviceThumbsOk = false; // a phone without its own thumbnails

        s.phone.setKnob(kUdid, "afc_get_slow", "1500");
        auto first = memoThumbs(s.device->thumbnails, *s.device->items);
        const QString get = "afcclient -u " + kUdid + " -- get /DCIM/";
        QVERIFY(QTest::qWaitFor([&] { return s.runs(get) >= 1; }, 20000));
        s.phone.setAttached({});
        QVERIFY(QTest::qWaitFor([&] { return allReady(first); }, 30000));
        int blank = 0;
        for (auto &task : first)
            blank += sync(task) ? 0 : 1;
        QVERIFY2(blank > 0, "every download finished before the cable was pulled");
        QCOMPARE(stageName(s.device->stage), QString("ready")); // the poll has not noticed yet
        QCOMPARE(markers().filter(".miss"), QStringList());

        sync(s.device->_poll());
        QCOMPARE(stageName(s.device->stage), QString("noDevice"));
        s.phone.clearKnob(kUdid, "afc_get_slow");
        s.phone.setAttached({kUdid});
        sync(s.device->_poll());
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));
        s.device->thumbnails->deviceThumbsOk = false;

        const MediaList items = *s.device->items;
        auto second = memoThumbs(s.device->thumbnails, items);
        QVERIFY(QTest::qWaitFor([&] { return allReady(second); }, 30000));
        for (int i = 0; i < items.size(); ++i) {
            const std::optional<QString> file = sync(second[i]);
            QVERIFY2(file, qPrintable(items[i]->path()));
            QCOMPARE(readFile(*file), files.value(items[i]->path()));
        }
    }

    // The cable is pulled right after the poll's tick, while the tiles load, and put back before the next
    // tick: the session never notices. The tiles whose downloads failed meanwhile fill in by themselves, from
    // the phone's own thumbnails (the failed fetches did not count as a phone without them), without the
    // library being opened again.
    void tilesFillInAfterABlipThePollNeverSaw() {
        Session s(fakephoneBinary());
        QMap<QString, QByteArray> phoneThumbs;
        for (int i = 1; i <= 12; ++i) {
            const QString path = QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0'));
            s.phone.addMedia(kUdid, path, smallJpeg(QColor::fromHsv(i * 25, 200, 200)));
            phoneThumbs.insert(path, smallJpeg(QColor::fromHsv(i * 25, 60, 120)));
            s.phone.addMedia(kUdid, "/PhotoData/Thumbnails/V2" + path + "/5005.JPG", phoneThumbs.value(path));
        }
        bringUp(s, toolsWith("afcclient"));
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));
        const auto service = s.device->thumbnails;
        const MediaList items = *s.device->items;
        QCOMPARE(items.size(), 12);

        QObject grid;
        ThumbMemo &memo = ThumbMemo::instance();
        QSet<QString> inView;
        for (const MediaItemPtr &item : items)
            inView << item->path();
        memo.setWanted(&grid, inView);
        auto status = [&](const MediaItemPtr &item) { return memo.request(service, item, &grid); };
        for (const MediaItemPtr &item : items)
            QVERIFY(!status(item).completed);
        s.phone.setAttached({});
        // Each tile ends once without a file; a slow machine may already be asking some of them again
        // meanwhile, so they need not all be at rest at the same moment.
        QSet<QString> endedEmpty;
        auto allEndedEmpty = [&] {
            for (const MediaItemPtr &item : items) {
                const auto now = status(item);
                if (now.completed && !now.file)
                    endedEmpty << item->path();
            }
            return endedEmpty.size() == items.size();
        };
        QVERIFY(QTest::qWaitFor(allEndedEmpty, 30000));

        s.phone.setAttached({kUdid});
        auto allFilled = [&] {
            return std::all_of(items.begin(), items.end(),
                               [&](const auto &item) { return status(item).file; });
        };
        QVERIFY(QTest::qWaitFor(allFilled, 30000));
        for (const MediaItemPtr &item : items)
            QCOMPARE(readFile(*status(item).file), phoneThumbs.value(item->path()));
        QCOMPARE(s.device->thumbnails, service); // the same opening of the library
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(service->deviceThumbsOk, std::optional<bool>(true));
        QCOMPARE(markers(), QStringList());
        memo.setWanted(&grid, {});
    }

    // Six photos whose converter hangs would take every turn of the memo; the JPEGs and the video whose
    // phone thumbnail is there are made meanwhile. Quitting then stops the converters, and no marker is left.
    void tilesWithoutConverterDoNotWaitBehindHungOnes() {
        TestHome home;
        AppPaths::applyNames();
        CannedTools canned(helperPath("canned"));
        canned.set("convert-im6.q16", {.sleepMs = 3600 * 1000});
        BinaryLocator locator(canned.dir(), isolatedContext());
        ProcessRunner runner(locator);
        QTemporaryDir media;
        auto backend = std::make_shared<FolderBackend>(media.path());
        auto service = ThumbnailService::create(kUdid, &runner, backend);
        service->deviceThumbsOk = true;
        service->toolTimeout = 600s;

        auto add = [&](const QString &path, const QByteArray &content, MediaType type) {
            writeFile(media.path() + path, content);
            return std::make_shared<MediaItem>(path, QFileInfo(path).fileName(), content.size(),
                                               QDateTime::currentDateTime(), type);
        };
        MediaList hung, quick;
        for (int i = 1; i <= ThumbMemo::maxRunning; ++i)
            hung << add(QString("/DCIM/100APPLE/IMG_000%1.HEIC").arg(i), "heic", MediaType::photo);
        quick << add("/DCIM/100APPLE/IMG_0101.MOV", "mov", MediaType::video);
        writeFile(media.path() + "/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0101.MOV/5005.JPG",
                  smallJpeg(Qt::blue));
        quick << add("/DCIM/100APPLE/IMG_0102.JPG", smallJpeg(Qt::red), MediaType::photo);
        quick << add("/DCIM/100APPLE/IMG_0103.JPG", smallJpeg(Qt::green), MediaType::photo);

        QObject grid;
        ThumbMemo &memo = ThumbMemo::instance();
        auto completed = [&](const MediaItemPtr &item) {
            return memo.request(service, item, &grid).completed;
        };
        for (const MediaItemPtr &item : hung + quick)
            completed(item);
        const bool quickDone =
            QTest::qWaitFor([&] { return std::all_of(quick.begin(), quick.end(), completed); }, 20000);
        QVERIFY2(quickDone, qPrintable(QString("pending %1, converter runs %2")
                                           .arg(memo.pending())
                                           .arg(canned.runs("convert-im6.q16").size())));
        for (const MediaItemPtr &item : quick)
            QVERIFY2(memo.request(service, item, &grid).file, qPrintable(item->path()));
        // Three converters hang meanwhile, and no photo of theirs is done.
        QTRY_COMPARE_WITH_TIMEOUT(canned.runs("convert-im6.q16").size(), 3, 20000);
        for (const MediaItemPtr &item : hung)
            QVERIFY(!completed(item));
        QVERIFY(!runner.idle());

        runner.killAll();
        QVERIFY(QTest::qWaitFor([&] { return memo.pending() == 0; }, 20000));
        for (const MediaItemPtr &item : hung) {
            const auto status = memo.request(service, item, &grid);
            QVERIFY(status.completed && !status.file);
        }
        // The three waiting for a turn never started.
        QCOMPARE(canned.runs("convert-im6.q16").size(), 3);
        QCOMPARE(markers().filter(".miss"), QStringList());
        QTRY_VERIFY(runner.idle());
        memo.setWanted(&grid, {});
    }

    // Quitting while converters run and more wait: the running ones are killed, the waiting ones never
    // start, and no marker makes their tiles blank for the next run.
    void hangingConverterIsGoneAfterQuit() {
        Session s(fakephoneBinary());
        for (int i = 1; i <= 4; ++i)
            s.phone.addMedia(kUdid, QString("/DCIM/100APPLE/IMG_000%1.HEIC").arg(i), "heic");
        const QString converter = hangingConverter(s.phone.toolDir());
        bringUp(s);
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));
        const auto service = s.device->thumbnails;
        service->deviceThumbsOk = false;

        std::vector<QCoro::Task<std::optional<QString>>> tiles;
        for (const MediaItemPtr &item : *s.device->items)
            tiles.push_back(service->thumbnail(item));
        QVERIFY(QTest::qWaitFor([&] { return liveConverters(s.phone).size() == 3; }, 20000));

        // Converters hold no phone setting: the end does not wait out its bound for them.
        s.device->timings.shutdownWait = 60s;
        QElapsedTimer quitting;
        quitting.start();
        sync(s.device->shutdown());
        QVERIFY2(quitting.elapsed() < 30000, qPrintable(QString::number(quitting.elapsed())));
        QTRY_VERIFY_WITH_TIMEOUT(liveConverters(s.phone).isEmpty(), 10000);
        QVERIFY(QTest::qWaitFor([&] { return allReady(tiles); }, 10000));
        for (auto &tile : tiles)
            QCOMPARE(sync(tile), std::optional<QString>());
        // Killed at once, a converter may not have written its arguments yet; the fourth never ran.
        QVERIFY(readFile(converter + ".args").count('\n') <= 3);
        QCOMPARE(markers().filter(".miss"), QStringList());
        QVERIFY(s.device->runner.idle());
    }
};

QTEST_MAIN(TestThumbnailsInSession)
#include "test_thumbnails_in_session.moc"
