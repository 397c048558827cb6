/*
 * Qt tests that take a fake phone from "paired" to an opened library and check the result. Each
 * test builds a Session from the fake phone binary and puts media, a Photos database or knobs on
 * the phone before bringUp or init. It then calls openLibrary or refreshLibrary through sync,
 * which yields each call's result. Then it reads the device's stage, the stages it recorded, the
 * backend, thumbnails, items, photoDb and dbState. Several tests also plant files in workDir() to
 * check how a cached Photos.sqlite set is used, rejected or removed.
 */
#include "core/utils/memory_trim.h"
#include "library_support.h"
#include "services/photos_db_parser.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

#include <sys/stat.h>

using namespace library;

namespace {
// The paths of *device->items after addCameraRoll must equal this list in this order: descending
// path order, so 102APPLE comes before 101APPLE before 100APPLE, and IMG_0002.MOV comes before
// IMG_0002.HEIC.
const QStringList kRollPaths{"/DCIM/102APPLE/IMG_0004.JPG", "/DCIM/101APPLE/IMG_0101.MP4",
                             "/DCIM/100APPLE/IMG_0003.JPG", "/DCIM/100APPLE/IMG_0002.MOV",
                             "/DCIM/100APPLE/IMG_0002.HEIC", "/DCIM/100APPLE/IMG_0001.MOV",
                             "/DCIM/100APPLE/IMG_0001.HEIC"};

// Turns recorded stages into names, so failures print readable strings and first() or contains()
// can compare against text.
QStringList stageNames(const QList<ConnectionStage> &list) {
    QStringList out;
    for (ConnectionStage s : list)
        out << stageName(s);
    return out;
}
} // namespace

class TestLibraryOpening : public QObject {
    Q_OBJECT
private slots:
    // One row per file tool name given to toolsWith, so the opening is checked with each backend.
    void opensToReady_data() {
        QTest::addColumn<QString>("tool");
        QTest::newRow("afcclient") << "afcclient";
        QTest::newRow("ifuse") << "ifuse";
    }
    // Clearing s.stages after bringUp leaves only the stages raised by openLibrary; the saved
    // version must be exceeded once it finishes.
    void opensToReady() {
        QFETCH(QString, tool);
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        bringUp(s, toolsWith(tool));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        const int version = s.device->libraryVersion;
        s.stages.clear();

        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(stageNames(s.stages).first(), QString("loadingLibrary"));
        QVERIFY(stageNames(s.stages).contains("ready"));
        QVERIFY(!s.device->busy);
        QVERIFY(s.device->backend);
        QVERIFY(s.device->thumbnails);
        // Transfers must use the same backend object as the device, not a second one.
        QVERIFY(s.device->transfers.backend == s.device->backend);
        QVERIFY(s.device->libraryVersion > version);
        QCOMPARE(paths(*s.device->items), kRollPaths);

        // A HEIC and a MOV with the same stem in one folder make a live photo, and the MOV becomes
        // its companion; the MP4 in 101APPLE has no HEIC partner and stays a plain video.
        const MediaItemPtr live = itemAt(*s.device, "/DCIM/100APPLE/IMG_0002.HEIC");
        QCOMPARE(toString(live->type), toString(MediaType::livePhoto));
        QCOMPARE(live->liveVideoPath, std::optional<QString>("/DCIM/100APPLE/IMG_0002.MOV"));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0002.MOV")->isLiveCompanion);
        QCOMPARE(toString(itemAt(*s.device, "/DCIM/100APPLE/IMG_0003.JPG")->type), toString(MediaType::photo));
        QCOMPARE(toString(itemAt(*s.device, "/DCIM/101APPLE/IMG_0101.MP4")->type), toString(MediaType::video));
        QVERIFY(!itemAt(*s.device, "/DCIM/101APPLE/IMG_0101.MP4")->isLiveCompanion);

        // Background database work must finish first, so that the quiet period below is not broken
        // by it.
        QVERIFY(waitDbAtRest(*s.device));
        // The library let go of is given back to the system once the program is quiet.
        QTest::qWait(int(MemoryTrim::quiet.count()) + 200);
        // The count is taken after the quiet wait, so only a trim that follows the disconnect's
        // release can raise it, within five quiet periods.
        const int trims = MemoryTrim::trimsDone();
        sync(s.device->disconnect());
        QTRY_VERIFY_WITH_TIMEOUT(MemoryTrim::trimsDone() > trims, int(MemoryTrim::quiet.count()) * 5);
    }

    // With no file tool offered, opening ends in "error" with the "afc_none" text and builds
    // neither backend nor thumbnails.
    void noFileBackendTool() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        bringUp(s, toolsWith(QString()));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("error"));
        QCOMPARE(s.device->errorText, std::optional<QString>("afc_none"));
        QVERIFY(!s.device->backend);
        QVERIFY(!s.device->thumbnails);
        QVERIFY(!s.device->busy);
        QVERIFY(s.device->items->isEmpty());
    }

    // Pairing in "trust" state stops init at trustRequired; opening then raises no stage and never
    // runs afcclient.
    void unpairedDeviceIsLeftAlone() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        s.attachPaired({kUdid});
        s.phone.setPairing(kUdid, "trust");
        sync(s.device->init());
        QCOMPARE(stageName(s.device->stage), QString("trustRequired"));
        QVERIFY(s.device->selectedUdid);
        s.stages.clear();
        sync(s.device->openLibrary());
        QVERIFY(s.stages.isEmpty());
        QVERIFY(!s.device->backend);
        QCOMPARE(s.runs("afcclient"), 0);
    }

    // The phone is detached after bringUp, so opening fails with an error text other than
    // "afc_none".
    void openingFails() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        bringUp(s);
        s.phone.setAttached({}); // gone before the poll noticed
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("error"));
        QVERIFY(s.device->errorText && !s.device->errorText->isEmpty());
        QVERIFY(s.device->errorText != std::optional<QString>("afc_none"));
        QVERIFY(!s.device->busy);
        QVERIFY(s.device->backend); // kept until the device is reset
    }

    // A DCIM folder with no files still reaches "ready", with an empty item list.
    void emptyCameraRoll() {
        Session s(fakephoneBinary());
        QDir().mkpath(s.phone.mediaDir(kUdid) + "/DCIM");
        bringUp(s);
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(s.device->items->isEmpty());
        QVERIFY(waitDbAtRest(*s.device));
    }

    void openingAgainReusesBackendAndHeldDatabase_data() { opensToReady_data(); }
    // A second open keeps the backend and the held photoDb but builds new thumbnails. It walks
    // again, so a file added since the first open appears and items are new objects. The merge
    // from the held database still marks IMG_0001 as a favourite.
    void openingAgainReusesBackendAndHeldDatabase() {
        QFETCH(QString, tool);
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        bringUp(s, toolsWith(tool));
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        // Kept for identity comparisons after the second open.
        const auto backend = s.device->backend;
        const auto thumbnails = s.device->thumbnails;
        const auto held = s.device->photoDb;
        QVERIFY(held);

        // A cache that would fail to parse shows that it is not read while a database is held.
        writeFile(workDir() + "/Photos.sqlite", "not a database");
        s.phone.addMedia(kUdid, "/DCIM/100APPLE/IMG_0005.JPG", "jpg-5");
        const MediaItemPtr before = itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC");
        const int version = s.device->libraryVersion;
        s.stages.clear();

        sync(s.device->openLibrary());
        QCOMPARE(stageNames(s.stages).first(), QString("loadingLibrary"));
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(s.device->backend == backend);
        QVERIFY(s.device->thumbnails && s.device->thumbnails != thumbnails);
        // pollError stays empty although the junk cache would fail to parse, which shows that the
        // cache was not read.
        QVERIFY(!s.device->pollError);
        QVERIFY(s.device->photoDb == held);
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0005.JPG"));
        const MediaItemPtr after = itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC");
        QVERIFY(after != before); // a new walk
        QVERIFY(after->favorite);
        QCOMPARE(after->created, std::optional<QDateTime>(kShot1));
        // The walk and the merge of the held database each raise the version.
        QVERIFY(s.device->libraryVersion >= version + 2);
        QVERIFY(waitDbAtRest(*s.device));
        sync(s.device->disconnect());
    }

    // refreshLibrary does nothing before a library is open. Once open, it rescans in place,
    // keeping the same thumbnails object, and waits for the database refresh.
    void refreshLibrary() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        bringUp(s);

        // Nothing open yet: nothing happens.
        s.stages.clear();
        sync(s.device->refreshLibrary());
        QVERIFY(s.stages.isEmpty());
        QCOMPARE(s.runs("afcclient"), 0);

        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        const auto thumbnails = s.device->thumbnails;
        s.phone.addMedia(kUdid, "/DCIM/100APPLE/IMG_0006.JPG", "jpg-6");
        // With the database state reset, the refresh copies Photos.sqlite from the phone again,
        // which the first log line checks.
        s.device->resetDbState();
        bool sawRescanning = false;
        // Records whether any change seen during loadingLibrary had the rescanning flag set.
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (s.device->stage == ConnectionStage::loadingLibrary && s.device->rescanning)
                sawRescanning = true;
        });
        s.stages.clear();
        sync(s.device->refreshLibrary());
        QCOMPARE(stageNames(s.stages).mid(0, 1), QStringList{"loadingLibrary"});
        QVERIFY(sawRescanning);
        QVERIFY(!s.device->rescanning);
        QVERIFY(!s.device->busy);
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(s.device->thumbnails == thumbnails);
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0006.JPG"));
        // The database refresh was awaited.
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        QVERIFY(s.device->dbState.log().first().startsWith("Copied Photos.sqlite from the device ("));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
    }

    // Six folders with one JPG each, and a slowed listing, give a walk long enough for progress
    // reports to be spaced and counted.
    void scanProgressIsThrottled() {
        Session s(fakephoneBinary());
        for (int i = 0; i < 6; ++i)
            s.phone.addMedia(kUdid, QString("/DCIM/%1APPLE/IMG_%2.JPG").arg(100 + i).arg(i), "jpg");
        s.phone.setKnob(kUdid, "afc_ls_slow", "60");
        bringUp(s);
        QElapsedTimer clock;
        QList<qint64> progressTimes;
        QList<int> progressCounts;
        qint64 loadingAt = -1;
        // The first change in loadingLibrary marks the start; every later one is a progress report
        // with its time and scanCount.
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (s.device->stage != ConnectionStage::loadingLibrary)
                return;
            if (loadingAt < 0)
                loadingAt = clock.elapsed();
            else
                progressTimes << clock.elapsed();
            progressCounts << s.device->scanCount;
        });
        clock.start();
        sync(s.device->openLibrary());
        const qint64 total = clock.elapsed();
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(s.device->items->size(), 6);
        QVERIFY2(!progressTimes.isEmpty(), "a walk of this length reports progress");
        // Reports are at least 151 ms apart, both from the start and from each other.
        QVERIFY(progressTimes.first() - loadingAt >= 151);
        for (int i = 1; i < progressTimes.size(); ++i)
            QVERIFY(progressTimes[i] - progressTimes[i - 1] >= 151);
        // Spacing of 151 ms bounds the number of reports: for example, a 1000 ms opening allows at
        // most 1000 / 151 + 1 = 7.
        QVERIFY(progressTimes.size() <= total / 151 + 1);
        // The last report comes after the last folder's files, with every item of the walk counted.
        QCOMPARE(s.device->scanCount, 6);
        // scanFolder is left at one of the six folders walked, printed on failure.
        QVERIFY2(QRegularExpression("^/DCIM/10[0-5]APPLE$").match(s.device->scanFolder).hasMatch(),
                 qPrintable(s.device->scanFolder));
        // scanCount never goes down between reports.
        for (int i = 1; i < progressCounts.size(); ++i)
            QVERIFY(progressCounts[i] >= progressCounts[i - 1]);
        QVERIFY(waitDbAtRest(*s.device));
    }

    // Text in place of the cached database and its log, recorded as a set, is read and fails.
    // pollError gets a message and no photoDb is held, but the walk still yields every item.
    void cachedFileThatIsNoDatabase() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        writeFile(workDir() + "/Photos.sqlite", "not a database at all, just text");
        writeFile(workDir() + "/Photos.sqlite-wal", "junk");
        PhotosDbParser::recordSet(workDir());
        bringUp(s);
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(s.device->pollError);
        QVERIFY(!s.device->pollError->isEmpty());
        QVERIFY(!s.device->photoDb);
        QCOMPARE(s.device->items->size(), kRollPaths.size());
        // The folder went with its contents (the direct read may have made it again, empty).
        QCOMPARE(QDir(workDir()).entryList(QDir::Files | QDir::NoDotAndDotDot), QStringList());
        QVERIFY(waitDbAtRest(*s.device));
    }

    // A valid cached database, recorded as a set, is merged into the walked items: flags, capture
    // times and album 40 membership.
    void cachedDatabaseIsApplied() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone); // no database on the phone: the direct read leaves the cache alone
        QDir().mkpath(workDir());
        cameraRollDb().write(workDir() + "/Photos.sqlite");
        PhotosDbParser::recordSet(workDir());
        bringUp(s);
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(!s.device->pollError);
        QVERIFY(s.device->photoDb);

        const MediaItemPtr favourite = itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC");
        QVERIFY(favourite->favorite);
        QCOMPARE(favourite->created, std::optional<QDateTime>(kShot1));
        const MediaItemPtr hidden = itemAt(*s.device, "/DCIM/100APPLE/IMG_0002.HEIC");
        QVERIFY(hidden->hidden);
        QCOMPARE(hidden->created, std::optional<QDateTime>(kShot2));
        const MediaItemPtr trashed = itemAt(*s.device, "/DCIM/101APPLE/IMG_0101.MP4");
        QVERIFY(trashed->trashed);
        QCOMPARE(trashed->albumIds, QSet<int>{40});
        QCOMPARE(favourite->albumIds, QSet<int>{40});
        QVERIFY(hidden->albumIds.isEmpty());
        // IMG_0999 is missing; the missing IMG_0998 is trashed and does not count.
        QCOMPARE(s.device->missingFileCount, 1);

        // With no database on the phone, the log ends by saying PhotoData cannot be read, and the
        // cache file stays in place.
        QVERIFY(waitDbAtRest(*s.device));
        QCOMPARE(s.device->dbState.log().last(), QString("PhotoData is not readable over AFC on this device."));
        QVERIFY(QFileInfo::exists(workDir() + "/Photos.sqlite"));
    }

    // A cached set that is not the one that was written together (a database whose log went, or a set from
    // before the sets were recorded) is not read: read alone, the database shows the favourites and hidden
    // photos in its log as neither. The folder goes, and nothing is said: the refresh writes a whole set.
    void cachedDatabaseWithoutItsLogIsNotRead() {
        // The database is written with its log and recorded as a set; removing the log afterwards
        // breaks that set.
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        QDir().mkpath(workDir());
        cameraRollDb().writeWal(workDir() + "/Photos.sqlite");
        PhotosDbParser::recordSet(workDir());
        QVERIFY(QFile::remove(workDir() + "/Photos.sqlite-wal"));
        bringUp(s);
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(!s.device->photoDb);
        QVERIFY(!s.device->pollError);
        // The favourite flag lives in the removed log, so IMG_0001 is not a favourite.
        QVERIFY(!itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(!QFileInfo::exists(workDir() + "/Photos.sqlite"));
    }

    // A FIFO in place of the cached database (or of its log) is never opened: the library opens at once, and
    // the folder goes.
    void cachedFileThatIsAFifo_data() {
        // Replaces either the database or its log with a FIFO.
        QTest::addColumn<QString>("name");
        QTest::newRow("database") << "Photos.sqlite";
        QTest::newRow("log") << "Photos.sqlite-wal";
    }
    // Opening a FIFO for reading blocks while there is no writer, so an opening that is not ready
    // within 20 s means the FIFO was opened.
    void cachedFileThatIsAFifo() {
        QFETCH(QString, name);
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        QDir().mkpath(workDir());
        cameraRollDb().writeWal(workDir() + "/Photos.sqlite");
        PhotosDbParser::recordSet(workDir());
        QVERIFY(QFile::remove(workDir() + "/" + name));
        // mkfifo returns 0 on success; 0600 gives the owner read and write.
        QCOMPARE(::mkfifo(QFile::encodeName(workDir() + "/" + name).constData(), 0600), 0);
        bringUp(s);
        auto opening = s.device->openLibrary();
        QVERIFY2(QTest::qWaitFor([&] { return opening.isReady(); }, 20000), "the opening waits on the FIFO");
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(!s.device->photoDb);
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(!QFileInfo::exists(workDir() + "/" + name));
    }

    // The cache size counts both the thumbs and full folders without any thumbnails object: 100 +
    // 30 + 20 = 150 bytes; clearing brings it to 0.
    void thumbnailCachesWithoutLibrary() {
        Session s(fakephoneBinary());
        const QDir cache(AppPaths::cacheDir());
        writeFile(cache.filePath("thumbs/AAA/one.jpg"), QByteArray(100, 'x'));
        writeFile(cache.filePath("thumbs/BBB/two.jpg"), QByteArray(30, 'x'));
        writeFile(cache.filePath("full/AAA/three.heic"), QByteArray(20, 'x'));
        QVERIFY(!s.device->thumbnails);
        QCOMPARE(sync(s.device->thumbnailCacheSize()), qint64(150));
        sync(s.device->clearThumbnailCache());
        QCOMPARE(sync(s.device->thumbnailCacheSize()), qint64(0));
    }
};

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestLibraryOpening)
#include "test_library_opening.moc"
