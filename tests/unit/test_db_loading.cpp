/*
 * Tests how the device provider loads the phone's photo database and merges its flags, albums and
 * dates into the library's items. It covers two routes: copying the database and its write-ahead
 * log straight off the phone, or taking it from a backup made with the backup tool. Each test
 * builds a Session over the fake phone program and opens the library through a helper. It then
 * stages files and knobs on the fake phone, drives a load to its end with sync(), and checks
 * dbState's phase, log and error, photoDb, the items and the files left in the work folder.
 * PhaseTrail records the phases a load passes through by listening to changed(), so it is made
 * after setup and before the load. Loads that switch the phone's backup encryption off try to
 * switch it on again afterwards, also after a failure or a cancel, unless the call asks to leave
 * it off.
 */
#include "library_support.h"
#include "providers/settings_provider.h"
#include "share_fs.h"

#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <sqlite3.h>

using namespace library;
using namespace photos_fixture;

namespace {
// This is the exact wording the provider logs when a direct read finds no database on the phone.
// openWithoutDb and directReadWithoutDatabaseFolder compare whole log lines against it.
const QString kNotReadable = "PhotoData is not readable over AFC on this device.";

// A session whose library is open over a phone that has the camera roll but no database yet; the
// background direct read has come to rest.
void openWithoutDb(Session &s) {
    // The camera roll goes on the fake phone before bringUp, so the session sees its files.
    // Opening the library starts the background direct read; with no database placed, that read
    // must come to rest with kNotReadable. A failed check here returns only from this helper, not
    // from the calling test.
    addCameraRoll(s.phone);
    bringUp(s);
    sync(s.device->openLibrary());
    QVERIFY(waitDbAtRest(*s.device));
    QCOMPARE(s.device->dbState.log().last(), kNotReadable);
}

QString willEncrypt(const Session &s) {
    // Reads the fake phone's settings file for the backup domain. The tests compare the trimmed
    // content with a single line such as "WillEncrypt: true".
    return QString::fromUtf8(readFile(s.phone.deviceDir(kUdid) + "/domains/com.apple.mobile.backup.txt")).trimmed();
}

void encryptBackups(Session &s, const QByteArray &password) {
    // Marks the phone as encrypting its backups and stores the password a load must give.
    // wrongPassword passes a different one, and encryptedBackupWithEitherPassword reads this file
    // back to see that the password was kept.
    s.phone.setDomain(kUdid, "com.apple.mobile.backup", {{"WillEncrypt", "true"}});
    writeFile(s.phone.deviceDir(kUdid) + "/backup_password", password);
}

// The hidden and favourite flags of the camera-roll database, as the items carry them.
bool flagsRight(const DeviceProvider &device) {
    // IMG_0001 must be a favourite and not hidden, and IMG_0002 hidden and not a favourite. The
    // null checks come first, so an item that did not load gives false instead of a crash.
    const MediaItemPtr favourite = itemAt(device, "/DCIM/100APPLE/IMG_0001.HEIC");
    const MediaItemPtr hidden = itemAt(device, "/DCIM/100APPLE/IMG_0002.HEIC");
    return favourite && hidden && favourite->favorite && !favourite->hidden && hidden->hidden &&
           !hidden->favorite;
}

// Unplugs the phone and plugs it in again, and opens its library: what the cached set gives.
void replug(Session &s) {
    // With no phone attached, a poll must empty the items. That shows the flags seen after the
    // replug come from reopening the library, not from items left over. Callers then wait with
    // waitDbAtRest for the background read that reopening starts.
    s.phone.setAttached({});
    sync(s.device->_poll());
    QVERIFY(s.device->items->isEmpty());
    s.phone.setAttached({kUdid});
    sync(s.device->_poll());
    QCOMPARE(stageName(s.device->stage), QString("paired"));
    sync(s.device->openLibrary());
}

// A session whose library is open over a phone whose database is in WAL mode, loaded by the direct read; the
// database and the log of the set in place.
void openWithWalDb(Session &s, QByteArray &database, QByteArray &log) {
    addCameraRoll(s.phone);
    // writeWal leaves the rows in the write-ahead log beside the database, so the direct read has
    // two files to copy. The check that the copied log is not empty shows the log was kept as a
    // file of its own.
    const QString onPhone = s.phone.mediaDir(kUdid) + "/PhotoData/Photos.sqlite";
    QDir().mkpath(QFileInfo(onPhone).path());
    cameraRollDb().writeWal(onPhone);
    bringUp(s);
    sync(s.device->openLibrary());
    QVERIFY(waitDbAtRest(*s.device));
    QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
    QVERIFY(flagsRight(*s.device));
    // Copies of the set in place, kept for byte-by-byte checks that a failed refresh left it
    // untouched.
    database = readFile(workDir() + "/Photos.sqlite");
    log = readFile(workDir() + "/Photos.sqlite-wal");
    QVERIFY(!log.isEmpty());
}

// The phases the session passed through, without repeats of the same phase.
struct PhaseTrail {
    QStringList phases;
    // Only changes after construction are seen. A phase is added only when it differs from the
    // last one, so a phase that is left and reached again appears twice, as done does around
    // restoringEncryption.
    PhaseTrail(DeviceProvider &device) {
        QObject::connect(&device, &ChangeNotifier::changed, &device, [this, &device] {
            const QString p = phaseName(device.dbState.phase());
            if (phases.isEmpty() || phases.last() != p)
                phases << p;
        });
    }
};
} // namespace

class TestDbLoading : public QObject {
    Q_OBJECT
private slots:
    void copyWithTellsOmittedFromNone() {
        // A field given a value sets it, a field left out keeps the old value, and dbNone clears
        // an optional one. start has every field set, so each of the three cases can be checked
        // against it.
        const DbLoadState start = DbLoadState().copyWith(
            {.phase = DbPhase::failed, .percent = 0.5, .message = "m", .log = QStringList{"a"}, .error = "e"});
        const DbLoadState kept = start.copyWith({});
        QCOMPARE(kept.percent(), std::optional<double>(0.5));
        QCOMPARE(kept.error(), std::optional<QString>("e"));
        QCOMPARE(kept.message(), QString("m"));
        QCOMPARE(kept.log(), QStringList{"a"});
        QCOMPARE(phaseName(kept.phase()), QString("failed"));

        const DbLoadState cleared = start.copyWith({.percent = dbNone, .error = dbNone});
        QVERIFY(!cleared.percent());
        QVERIFY(!cleared.error());
        QCOMPARE(cleared.message(), QString("m"));

        const DbLoadState whole = start.copyWith({.percent = 1});
        QCOMPARE(whole.percent(), std::optional<double>(1.0));
        // busy() is false for the default state and for needPassword, but true while encryption is
        // being restored.
        QVERIFY(!DbLoadState().busy());
        QVERIFY(DbLoadState().copyWith({.phase = DbPhase::restoringEncryption}).busy());
        QVERIFY(!DbLoadState().copyWith({.phase = DbPhase::needPassword}).busy());
    }

    void directReadWithoutDatabaseFolder() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        // After resetDbState() the log holds exactly one kNotReadable line, although openWithoutDb
        // already logged one.
        s.device->resetDbState();
        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), false);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QCOMPARE(s.device->dbState.log(), QStringList{kNotReadable});
        QVERIFY(!s.device->photoDb);
    }

    void directReadLoadsAndMerges() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        // putDbOnPhone returns the database's path on the phone; its size on disk is the byte
        // count the first log line must quote.
        const QString onPhone = putDbOnPhone(s.phone, cameraRollDb());
        s.device->resetDbState();
        // Kept to show that a successful merge raises libraryVersion.
        const int version = s.device->libraryVersion;
        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), true);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        QCOMPARE(s.device->dbState.percent(), std::optional<double>(1.0));
        const QStringList log = s.device->dbState.log();
        // A clean read logs exactly two lines, the copy and the parse. The album count in the
        // second line comes from the parsed database itself.
        QCOMPARE(log.size(), 2);
        QCOMPARE(log[0], QString("Copied Photos.sqlite from the device (%1 bytes)").arg(QFileInfo(onPhone).size()));
        QCOMPARE(log[1], QString("Parsed 8 assets, %1 albums, 1 hidden").arg(s.device->photoDb->albums.size()));
        QVERIFY(s.device->libraryVersion > version);
        QCOMPARE(s.device->missingFileCount, 1);

        // The video of IMG_0001 is an asset of its own: two plain items.
        const MediaItemPtr photo1 = itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC");
        const MediaItemPtr video1 = itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.MOV");
        QCOMPARE(toString(photo1->type), toString(MediaType::photo));
        QVERIFY(!photo1->liveVideoPath);
        QVERIFY(!video1->isLiveCompanion);
        QCOMPARE(video1->duration, std::optional<double>(3.5));
        // IMG_0002's video is not: the pair stays.
        const MediaItemPtr photo2 = itemAt(*s.device, "/DCIM/100APPLE/IMG_0002.HEIC");
        QCOMPARE(toString(photo2->type), toString(MediaType::livePhoto));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0002.MOV")->isLiveCompanion);
        QVERIFY(photo2->hidden);

        QCOMPARE(photo1->created, std::optional<QDateTime>(kShot1));
        QCOMPARE(photo1->width, std::optional<int>(4032));
        QVERIFY(photo1->favorite);
        QCOMPARE(photo1->albumIds, QSet<int>{40});
        // IMG_0004 ends with the database's size of 12345, while IMG_0003 keeps its size of 5 and
        // has no capture time at all.
        const MediaItemPtr empty = itemAt(*s.device, "/DCIM/102APPLE/IMG_0004.JPG");
        QCOMPARE(empty->size, qint64(12345));
        const MediaItemPtr sized = itemAt(*s.device, "/DCIM/100APPLE/IMG_0003.JPG");
        QCOMPARE(sized->size, qint64(5));
        QVERIFY(!sized->created);

        // A second database: flags are replaced, a missing capture time keeps the item's, and values the
        // item already has stay.
        PhotosDb next = cameraRollDb();
        // Asset 0 is IMG_0001: its favourite is cleared, its capture time removed and its width
        // changed, and all albums are dropped. This shows which fields a later database replaces.
        next.assets[0].favorite = 0;
        next.assets[0].created = QVariant();
        next.assets[0].width = 100;
        next.albums.clear();
        putDbOnPhone(s.phone, next);
        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), true);
        QVERIFY(!photo1->favorite);
        QCOMPARE(photo1->created, std::optional<QDateTime>(kShot1));
        QCOMPARE(photo1->width, std::optional<int>(4032));
        // Album membership is replaced like the flags: with no albums in the new database, the set
        // goes empty.
        QVERIFY(photo1->albumIds.isEmpty());
        // There is no reset between the two reads, so the second read's two lines follow the first
        // read's two.
        QCOMPARE(s.device->dbState.log().size(), 4);
    }

    // Rows with a name or folder of an unexpected kind are left out and counted; the rest of the library
    // loads.
    void directReadCountsUnreadableRows() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        PhotosDb db = cameraRollDb();
        // Asset 20 has its file name stored as a blob and asset 21 its folder, instead of text.
        // The summary still counts eight assets and adds the two skipped rows, and IMG_0001's
        // favourite shows that the other rows were merged.
        db.assets.append({.pk = 20, .filename = QByteArray("IMG_0500.JPG"), .favorite = 1});
        db.assets.append({.pk = 21, .filename = "IMG_0501.JPG", .directory = QByteArray("DCIM/100APPLE")});
        putDbOnPhone(s.phone, db);
        s.device->resetDbState();
        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), true);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        QCOMPARE(s.device->dbState.log().last(),
                 QString("Parsed 8 assets, %1 albums, 1 hidden, 2 unreadable rows skipped")
                     .arg(s.device->photoDb->albums.size()));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
    }

    // The copy or the parse of the direct route fails: a log line, back to idle (the dialog goes on with the
    // backup route), nothing merged.
    void directReadFailure_data() {
        // The junk row pins only the prefix, because the SQLite error text follows it. The check
        // below insists on some text after the prefix.
        QTest::addColumn<QString>("onPhone"); // junk, empty database, cut copy
        QTest::addColumn<QString>("logged");
        QTest::newRow("not a database") << "junk" << "Direct read failed: ";
        QTest::newRow("no asset table") << "empty" << "Direct read failed: No asset table found (unsupported iOS version)";
    }
    void directReadFailure() {
        QFETCH(QString, onPhone);
        QFETCH(QString, logged);
        Session s(fakephoneBinary());
        openWithoutDb(s);
        const QString path = putDbOnPhone(s.phone, cameraRollDb());
        // Junk overwrites the copied database with 8192 'j' bytes. Otherwise the file is deleted
        // first, so sqlite3_open creates a new database holding only an unrelated table.
        if (onPhone == "junk") {
            writeFile(path, QByteArray(8192, 'j'));
        } else {
            QFile::remove(path);
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "CREATE TABLE other (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        s.device->resetDbState();
        const int version = s.device->libraryVersion;
        // A failed direct read returns false and goes back to idle with no error set. Its failure
        // text is both the last log line and the message.
        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), false);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QVERIFY(!s.device->dbState.error());
        const QStringList log = s.device->dbState.log();
        QCOMPARE(log.size(), 2);
        QVERIFY(log[0].startsWith("Copied Photos.sqlite from the device ("));
        QVERIFY2(log[1].startsWith(logged) && log[1].size() > QString("Direct read failed: ").size(), qPrintable(log[1]));
        QCOMPARE(s.device->dbState.message(), log[1]);
        QVERIFY(!s.device->photoDb);
        // libraryVersion is unchanged and IMG_0001 is still no favourite: nothing of the failed
        // read was merged.
        QCOMPARE(s.device->libraryVersion, version);
        QVERIFY(!itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
    }

    // The phone's services write to its database while it is copied: a file of the set whose size changed
    // between its download and the size check has the whole set fetched again, a bounded number of times.
    void databaseThatChangesWhileCopied_data() {
        QTest::addColumn<QString>("growing"); // the phone's file that grows after a download
        QTest::addColumn<int>("growths");     // after this many downloads; 0: after every one
        QTest::addColumn<int>("fetches");     // downloads of the database
        // Each row pairs a number of growths with the downloads it costs. One growth costs one
        // extra fetch (2), three cost three (4), and a file that grows after every download stops
        // at 4, the bound of tries.
        QTest::newRow("log grows once") << "/PhotoData/Photos.sqlite-wal" << 1 << 2;
        QTest::newRow("database grows once") << "/PhotoData/Photos.sqlite" << 1 << 2;
        QTest::newRow("log settles on the last try") << "/PhotoData/Photos.sqlite-wal" << 3 << 4;
        QTest::newRow("log never settles") << "/PhotoData/Photos.sqlite-wal" << 0 << 4;
    }
    void databaseThatChangesWhileCopied() {
        QFETCH(QString, growing);
        QFETCH(int, growths);
        QFETCH(int, fetches);
        Session s(fakephoneBinary());
        openWithoutDb(s);
        // As a running phone holds it: the rows are in the log only.
        cameraRollDb().writeWal(s.phone.mediaDir(kUdid) + "/PhotoData/Photos.sqlite");
        // The knob value is the path, followed by a count only when growths is positive; without a
        // count, the fake phone grows the file after every download.
        s.phone.setKnob(kUdid, "afc_grow_after_get",
                        (growing + (growths > 0 ? " " + QString::number(growths) : QString())).toUtf8());
        s.device->resetDbState();
        // Every positive count here is at most three, so the fourth try sees the file settle; 0
        // never does.
        const bool settles = growths > 0;

        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), settles);
        // The trailing space keeps the count to downloads of Photos.sqlite itself.
        // Photos.sqlite-wal has the same command-line prefix and would otherwise be counted too.
        const QString get = "afcclient -u " + kUdid + " -- get /PhotoData/Photos.sqlite ";
        QCOMPARE(s.runs(get), fetches);
        const QStringList log = s.device->dbState.log();
        if (settles) {
            QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
            QCOMPARE(log.last(),
                     QString("Parsed 8 assets, %1 albums, 1 hidden").arg(s.device->photoDb->albums.size()));
            QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
            QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0002.HEIC")->hidden);
            // The copy is the phone's file as it stood at the last size check.
            QCOMPARE(readFile(workDir() + growing.mid(growing.lastIndexOf('/'))),
                     readFile(s.phone.mediaDir(kUdid) + growing));
            return;
        }
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QVERIFY(!s.device->photoDb);
        QVERIFY(!itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        // The phone's file is what changed, not the computer's disk.
        QCOMPARE(log.last(),
                 QString("Direct read failed: /PhotoData/Photos.sqlite-wal kept changing on the phone "
                         "while it was copied (4 tries): the phone is still writing to it. Try "
                         "again in a while."));
        // Giving up leaves no copy of the log behind in the work folder.
        QVERIFY(!QFileInfo::exists(workDir() + "/Photos.sqlite-wal"));
    }

    // A refresh whose log never settles fails, and leaves the last good set as it was: after an unplug and a
    // plug the cached set is read with its log, and the hidden and favourite flags stay right while the
    // refresh keeps failing.
    void failedRefreshKeepsTheLastGoodSet() {
        Session s(fakephoneBinary());
        QByteArray database, log;
        openWithWalDb(s, database, log);
        if (QTest::currentTestFailed())
            return;

        // Without a count the log grows after every download, so this refresh can never settle.
        s.phone.setKnob(kUdid, "afc_grow_after_get", "/PhotoData/Photos.sqlite-wal");
        // Matches only the start of the message; the rest of it carries the number of tries.
        const auto refreshFailed = [&s] {
            return s.device->dbState.log().last().startsWith(
                "Direct read failed: /PhotoData/Photos.sqlite-wal kept changing on the phone");
        };
        QVERIFY(!sync(s.device->loadPhotoDatabaseFromDevice()));
        QVERIFY2(refreshFailed(), qPrintable(s.device->dbState.log().last()));
        // The failed refresh must leave the set from openWithWalDb byte-identical. The work
        // folder's parent must hold nothing but the phone's own folder, so no half-written set is
        // left beside it.
        QCOMPARE(readFile(workDir() + "/Photos.sqlite"), database);
        QCOMPARE(readFile(workDir() + "/Photos.sqlite-wal"), log);
        QCOMPARE(QDir(workDir() + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{kUdid});

        // Right after the replug, before the background refresh has finished, the flags are
        // already right, so they come from the cached set with its log. The refresh then fails
        // again, and the flags stay.
        replug(s);
        QVERIFY(s.device->photoDb);
        QVERIFY(flagsRight(*s.device));
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY2(refreshFailed(), qPrintable(s.device->dbState.log().last()));
        QVERIFY(flagsRight(*s.device));
    }

    // A refresh whose database is no database (random bytes), by either route, is read before it goes in
    // place and fails: the good set stays as it was, and after a re-plug the library has its flags.
    void unreadableRefreshKeepsTheGoodSet_data() {
        QTest::addColumn<QString>("route");
        QTest::newRow("direct") << "direct";
        QTest::newRow("backup") << "backup";
    }
    void unreadableRefreshKeepsTheGoodSet() {
        QFETCH(QString, route);
        Session s(fakephoneBinary());
        QByteArray database, log;
        openWithWalDb(s, database, log);
        if (QTest::currentTestFailed())
            return;
        const QString onPhone = s.phone.mediaDir(kUdid) + "/PhotoData/Photos.sqlite";

        // The seeded generator fills the buffer with 2048 32-bit words, 8192 bytes, the same on
        // every run.
        QByteArray noise(8192, Qt::Uninitialized);
        QRandomGenerator(48).fillRange(reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        if (route == "direct") {
            // The phone's log and shared-memory files are removed, so the copy consists of the
            // noise alone.
            writeFile(onPhone, noise);
            QFile::remove(onPhone + "-wal");
            QFile::remove(onPhone + "-shm");
            QVERIFY(!sync(s.device->loadPhotoDatabaseFromDevice()));
            QCOMPARE(s.device->dbState.log().last(), QString("Direct read failed: file is not a database"));
        } else {
            // The noise goes into a backup folder as the camera roll database. This route reports
            // the SQLite error through error() with the phase failed, while the direct route logs
            // it and returns false.
            const QString root = sync(s.settings.resolveBackupDir());
            BackupFolder folder(root + "/" + kUdid);
            folder.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", noise);
            folder.writeManifest();
            QVERIFY(sync(s.device->prepareDbLoad(true)));
            sync(s.device->loadPhotoDatabase(false, true));
            QCOMPARE(phaseName(s.device->dbState.phase()), QString("failed"));
            QCOMPARE(s.device->dbState.error(), std::optional<QString>("file is not a database"));
        }
        // By either route, the set in place keeps its earlier bytes, cachedSet still calls it
        // usable, and nothing is left beside the phone's folder.
        QCOMPARE(readFile(workDir() + "/Photos.sqlite"), database);
        QCOMPARE(readFile(workDir() + "/Photos.sqlite-wal"), log);
        QCOMPARE(PhotosDbParser::cachedSet(workDir()).found, PhotosDbParser::CachedSet::Found::usable);
        QCOMPARE(QDir(workDir() + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{kUdid});
        QVERIFY(flagsRight(*s.device));

        replug(s);
        QVERIFY(s.device->photoDb);
        QVERIFY(flagsRight(*s.device));
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(flagsRight(*s.device));
    }

    // The program's data folder on a network share that cannot exchange two folders (as NFS and CIFS): the
    // library loads by either route, with its hidden and favourite flags right, a later load replaces the
    // set, and the set in place is whole for the next opening.
    void loadsOnAShareWithoutExchange() {
        // The share refuses every rename flag, so a folder exchange fails on it. ShareHome moves
        // the program's data folder onto the mount, which the workDir check confirms.
        if (const auto why = ShareFs::unavailable())
            QSKIP(qPrintable(*why));
        ShareFs share(SHAREFS_BIN, {.refuseAllRenameFlags = true});
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        Session s(fakephoneBinary());
        const ShareHome home(share);
        QVERIFY(workDir().startsWith(share.mountPath()));
        addCameraRoll(s.phone);
        const QString onPhone = s.phone.mediaDir(kUdid) + "/PhotoData/Photos.sqlite";
        QDir().mkpath(QFileInfo(onPhone).path());
        PhotosDb db = cameraRollDb();
        db.writeWal(onPhone);
        bringUp(s);
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY2(phaseName(s.device->dbState.phase()) == "done",
                 qPrintable(s.device->dbState.log().join('\n')));
        QVERIFY(flagsRight(*s.device));

        // The next load replaces the set in place: IMG_0001 is no favourite any more, and the log is gone.
        db.assets[0].favorite = 0;
        // The log and shared-memory files go, so the phone holds a plain database. The listing
        // includes hidden files, so a temporary file left behind by the replacement would show.
        QFile::remove(onPhone + "-wal");
        QFile::remove(onPhone + "-shm");
        db.write(onPhone);
        QVERIFY(sync(s.device->loadPhotoDatabaseFromDevice()));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        QVERIFY(!itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        QCOMPARE(QDir(workDir()).entryList(QDir::Files | QDir::Hidden),
                 QStringList({"Photos.set", "Photos.sqlite"}));
        QCOMPARE(QDir(workDir() + "/..").entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList{kUdid});

        // The backup route puts its set in place the same way; the next opening reads it.
        QTemporaryDir tmp;
        // The backup folder is on the share too, so the backup route puts its set in place under
        // the same rename limits.
        const QString root = sync(s.settings.resolveBackupDir());
        QVERIFY(root.startsWith(share.mountPath()));
        BackupFolder folder(root + "/" + kUdid);
        folder.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite",
                       readFile(cameraRollDb().write(tmp.filePath("Photos.sqlite"))));
        folder.writeManifest();
        QVERIFY(sync(s.device->prepareDbLoad(true)));
        sync(s.device->loadPhotoDatabase(false, true));
        QVERIFY2(phaseName(s.device->dbState.phase()) == "done",
                 qPrintable(s.device->dbState.error().value_or("")));
        QVERIFY(flagsRight(*s.device));
        QCOMPARE(PhotosDbParser::cachedSet(workDir()).found, PhotosDbParser::CachedSet::Found::usable);
        // From here on every direct read fails, so the flags right after the replug come from the
        // set the backup route left.
        s.phone.setKnob(kUdid, "afc_grow_after_get", "/PhotoData/Photos.sqlite");
        replug(s);
        QVERIFY(s.device->photoDb);
        QVERIFY(flagsRight(*s.device));
        QVERIFY(waitDbAtRest(*s.device));
    }

    void cancelDuringCopy() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        // The knob slows the copy on the phone. The load is started without sync(), so the test
        // can act while it runs, and its phase is already readingDevice when the call returns.
        s.phone.setKnob(kUdid, "afc_get_slow", "5000");
        const QString get = "afcclient -u " + kUdid + " -- get";
        QElapsedTimer clock;
        clock.start();
        QCoro::Task<bool> load = s.device->loadPhotoDatabaseFromDevice();
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("readingDevice"));
        // Waits until the copy tool has started, then a moment more, before cancelling.
        QTRY_VERIFY(s.runs(get) > 0);
        QTest::qWait(50);
        s.device->cancelDbLoad();
        // A cancelled load still returns true, unlike a failed one. Ending within 4000 ms shows
        // that the copy was stopped rather than waited for.
        QCOMPARE(sync(load), true);
        QVERIFY(clock.elapsed() < 4000);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("cancelled"));
        QVERIFY(!s.device->photoDb);
        QVERIFY(!itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
    }

    void cancelDuringParseStillApplies() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        bool cancelled = false;
        // A cancel that arrives once parsing has begun is ignored: the parse finishes, the set is
        // merged, and the phase ends done.
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (!cancelled && s.device->dbState.phase() == DbPhase::parsing) {
                cancelled = true;
                s.device->cancelDbLoad();
            }
        });
        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), true);
        QVERIFY(cancelled);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        QVERIFY(s.device->photoDb);
    }

    void unpluggedDuringParse() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        bool unplugged = false;
        // Unplugging during the parse raises the generation. The finished parse is then dropped,
        // so the new, empty session stays idle with no log and no message, although the call
        // returns true.
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (!unplugged && s.device->dbState.phase() == DbPhase::parsing) {
                unplugged = true;
                s.phone.setAttached({});
                s.device->disconnect();
            }
        });
        const int generation = s.device->generation();
        QCOMPARE(sync(s.device->loadPhotoDatabaseFromDevice()), true);
        QVERIFY(unplugged);
        QVERIFY(s.device->generation() > generation);
        QVERIFY(!s.device->photoDb);
        QVERIFY(s.device->items->isEmpty());
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QVERIFY(s.device->dbState.log().isEmpty());
        QCOMPARE(s.device->dbState.message(), QString());
        // QTRY waits for the stage to reach noDevice, which need not have happened yet when the
        // load returns.
        QTRY_COMPARE(stageName(s.device->stage), QString("noDevice"));
    }

    void prepare_data() {
        QTest::addColumn<QString>("backup"); // none, plain, encrypted
        QTest::addColumn<bool>("phoneEncrypts");
        QTest::addColumn<bool>("useExisting");
        QTest::addColumn<bool>("answer");
        QTest::addColumn<QString>("phase");
        QTest::addColumn<QString>("error");
        // An existing plain backup is taken as it stands, and an encrypted manifest fails with
        // manifest_encrypted. Refusing the existing backup while the phone encrypts asks for a
        // password. With no backup and no encryption, the load can go ahead.
        QTest::newRow("existing plain backup") << "plain" << true << true << true << "idle" << "";
        QTest::newRow("existing encrypted backup") << "encrypted" << false << true << false << "failed"
                                                   << "manifest_encrypted";
        QTest::newRow("backup not wanted, phone encrypts") << "plain" << true << false << false << "needPassword"
                                                           << "";
        QTest::newRow("no backup, phone does not encrypt") << "none" << false << true << true << "idle" << "";
    }
    void prepare() {
        QFETCH(QString, backup);
        QFETCH(bool, phoneEncrypts);
        QFETCH(bool, useExisting);
        Session s(fakephoneBinary());
        openWithoutDb(s);
        s.phone.setDomain(kUdid, "com.apple.mobile.backup", {{"WillEncrypt", phoneEncrypts ? "true" : "false"}});
        const QString root = sync(s.settings.resolveBackupDir());
        if (backup != "none") {
            BackupFolder folder(root + "/" + kUdid);
            // The manifest gets one row for the camera roll's Media folder; the encrypted case
            // then overwrites the manifest with 64 repeated bytes.
            folder.addRow(BackupFolder::fileIdFor("CameraRollDomain", "Media"), "CameraRollDomain", "Media", 2);
            const QString manifest = folder.writeManifest();
            if (backup == "encrypted")
                writeFile(manifest, QByteArray(64, '\x5a'));
        }
        QTEST(sync(s.device->prepareDbLoad(useExisting)), "answer");
        QTEST(phaseName(s.device->dbState.phase()), "phase");
        QTEST(s.device->dbState.error().value_or(QString()), "error");
        // prepareDbLoad only decides: it logs nothing and never starts the backup tool.
        QVERIFY(s.device->dbState.log().isEmpty());
        QCOMPARE(s.runs("idevicebackup2"), 0);
    }

    void existingBackupIsParsed() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        const QString root = sync(s.settings.resolveBackupDir());
        QTemporaryDir tmp;
        const QString db = cameraRollDb().write(tmp.filePath("Photos.sqlite"));
        BackupFolder folder(root + "/" + kUdid);
        folder.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", readFile(db));
        folder.writeManifest();
        // The existing backup is used, so the tool never runs; the database is taken out of the
        // backup and its favourite flag merged.
        QVERIFY(sync(s.device->prepareDbLoad(true)));
        sync(s.device->loadPhotoDatabase(false, true));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        QCOMPARE(s.runs("idevicebackup2"), 0);
        QVERIFY(s.device->photoDb);
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        QVERIFY(s.device->dbState.log().last().startsWith("Parsed 8 assets, "));
        QVERIFY(QFileInfo::exists(root + "/" + kUdid + "/Manifest.db")); // kept
    }

    // Route 2 with a backup whose database cannot be taken out or read: failed with the message.
    void backupRouteExtractionOrParseFails_data() {
        QTest::addColumn<QString>("content"); // none: no database file in the backup
        QTest::addColumn<QString>("error");
        // An empty expected error accepts any message that is not empty, because the SQLite text
        // for junk is not pinned.
        QTest::newRow("no database in the backup") << "none" << "Photos.sqlite not found in backup";
        QTest::newRow("database without assets") << "empty" << "No asset table found (unsupported iOS version)";
        QTest::newRow("not a database") << "junk" << "";
        QTest::newRow("manifest is a link") << "linked"
                                            << "The backup's Manifest.db is a symbolic link; it is not read";
    }
    void backupRouteExtractionOrParseFails() {
        QFETCH(QString, content);
        QFETCH(QString, error);
        Session s(fakephoneBinary());
        openWithoutDb(s);
        const QString root = sync(s.settings.resolveBackupDir());
        BackupFolder folder(root + "/" + kUdid);
        folder.addFile("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", "photo");
        if (content == "empty") {
            QTemporaryDir tmp;
            const QString path = tmp.filePath("Photos.sqlite");
            sqlite3 *db = nullptr;
            QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
            QCOMPARE(sqlite3_exec(db, "CREATE TABLE other (x INTEGER)", nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
            folder.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", readFile(path));
        } else if (content == "junk") {
            folder.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", QByteArray(8192, 'j'));
        } else if (content == "linked") {
            QTemporaryDir tmp;
            folder.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite",
                           readFile(cameraRollDb().write(tmp.filePath("Photos.sqlite"))));
        }
        const QString manifest = folder.writeManifest();
        if (content == "linked") {
            // Manifest.db is a link to a manifest kept elsewhere.
            const QString elsewhere = root + "/elsewhere.db";
            // The manifest moves to elsewhere.db, and Manifest.db becomes a symbolic link to it.
            QVERIFY(QFile::rename(manifest, elsewhere));
            QVERIFY(QFile::link(elsewhere, manifest));
        }
        if (content == "linked") {
            // Already the look at whether the backup is encrypted refuses to read it; the dialog shows that
            // as the load's failure.
            try {
                // prepareDbLoad throws MessageException instead of returning, and failDbLoad
                // records the message as the load's failure. The link itself stays in place, and
                // no backup is started.
                sync(s.device->prepareDbLoad(true));
                QFAIL("expected a refusal");
            } catch (const MessageException &e) {
                QCOMPARE(e.message, error);
                s.device->failDbLoad(e.message);
            }
            QCOMPARE(phaseName(s.device->dbState.phase()), QString("failed"));
            QVERIFY(!s.device->photoDb);
            QCOMPARE(s.runs("idevicebackup2"), 0);
            QVERIFY(QFileInfo(root + "/" + kUdid + "/Manifest.db").isSymLink());
            return;
        }
        QVERIFY(sync(s.device->prepareDbLoad(true)));
        // Made after prepareDbLoad, so the trail starts with the load itself: parsing, then
        // failed, with no backup phases, since the existing backup is used.
        PhaseTrail trail(*s.device);
        sync(s.device->loadPhotoDatabase(true, true));
        QCOMPARE(trail.phases, QStringList({"parsing", "failed"}));
        QVERIFY(s.device->dbState.error());
        if (!error.isEmpty())
            QCOMPARE(*s.device->dbState.error(), error);
        else
            QVERIFY(!s.device->dbState.error()->isEmpty());
        QVERIFY(!s.device->photoDb);
        QCOMPARE(s.runs("idevicebackup2"), 0);
        // A load that failed keeps the backup, even when it was to be deleted afterwards.
        QVERIFY(QFileInfo::exists(root + "/" + kUdid + "/Manifest.db"));
    }

    // Switching encryption back on fails (the phone has gone by then): the line is logged, and the load keeps
    // the phase it ended in.
    void encryptionCannotBeSwitchedBackOn() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        encryptBackups(s, "secret");
        s.phone.setKnob(kUdid, "backup_slow", "1");
        s.device->resetDbState();
        bool unplugged = false;
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (!unplugged && s.device->dbState.phase() == DbPhase::parsing) {
                unplugged = true;
                s.phone.setAttached({}); // gone, but the session has not polled yet
            }
        });
        PhaseTrail trail(*s.device);
        // The session has not polled, so the load goes on to parse and merge; only the later call
        // to switch encryption on meets the missing phone. The phase returns to done with no
        // error, the failure is the last log line, and the phone still reports encryption off.
        sync(s.device->loadPhotoDatabase(false, false, QString("secret")));
        QVERIFY(unplugged);
        QCOMPARE(trail.phases,
                 QStringList({"disablingEncryption", "backingUp", "parsing", "done", "restoringEncryption", "done"}));
        QVERIFY(!s.device->dbState.error());
        QVERIFY(s.device->photoDb);
        const QString last = s.device->dbState.log().last();
        QVERIFY2(last.startsWith("Could not re-enable encryption: ") && last.contains("No device found"),
                 qPrintable(last));
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " -i encryption on"), 1);
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: false"));
    }

    // The user cancels while the backup runs: the tool is stopped, the load ends cancelled after switching the
    // phone's encryption back on, and nothing is merged.
    void cancelDuringBackup() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        encryptBackups(s, "secret");
        s.phone.setKnob(kUdid, "backup_slow", "60");
        s.device->resetDbState();
        bool cancelled = false;
        QElapsedTimer clock;
        // The cancel comes only once the message is a progress line with %, so the backup tool is
        // really running. The clock then measures how long stopping it takes; the 20000 ms bound
        // shows the tool was stopped, not allowed to finish.
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (cancelled || s.device->dbState.phase() != DbPhase::backingUp ||
                !s.device->dbState.message().contains('%'))
                return;
            cancelled = true;
            clock.start();
            s.device->cancelDbLoad();
        });
        PhaseTrail trail(*s.device);
        sync(s.device->loadPhotoDatabase(false, false, QString("secret")));
        QVERIFY(cancelled);
        QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
        // cancelled appears twice: once when the cancel lands, and again after encryption has been
        // restored.
        QCOMPARE(trail.phases, QStringList({"disablingEncryption", "backingUp", "cancelled", "restoringEncryption",
                                            "cancelled"}));
        QVERIFY(!s.device->dbState.error());
        QVERIFY(!s.device->photoDb);
        QVERIFY(!itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: true"));
        QVERIFY(s.device->dbState.log().contains("Backup encryption has been enabled successfully."));
        // A new load may start at once.
        QVERIFY(!s.device->dbState.busy());
    }

    // A cancel while the encryption is being switched off: no backup starts, and the encryption is back on.
    void cancelWhileSwitchingEncryptionOff() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        encryptBackups(s, "secret");
        // The slowed switch gives the cancel time to arrive while encryption is being turned off.
        // The load then turns it back on and never starts a backup.
        s.phone.setKnob(kUdid, "encryption_slow", "300");
        s.device->resetDbState();
        bool cancelled = false;
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (!cancelled && s.device->dbState.phase() == DbPhase::disablingEncryption) {
                cancelled = true;
                s.device->cancelDbLoad();
            }
        });
        PhaseTrail trail(*s.device);
        sync(s.device->loadPhotoDatabase(false, false, QString("secret")));
        QVERIFY(cancelled);
        QCOMPARE(trail.phases,
                 QStringList({"disablingEncryption", "cancelled", "restoringEncryption", "cancelled"}));
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " backup"), 0);
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: true"));
        QVERIFY(!s.device->dbState.busy());
    }

    void wrongPassword() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        encryptBackups(s, "secret");
        // Without an existing backup to use, and with the phone encrypting, prepareDbLoad stops at
        // needPassword and returns false.
        QCOMPARE(sync(s.device->prepareDbLoad(false)), false);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("needPassword"));
        PhaseTrail trail(*s.device);
        sync(s.device->loadPhotoDatabase(false, false, QString("nope")));
        // The wrong password fails the switch-off, so the load ends failed with wrong_password.
        // Encryption was never off, so only one encryption command runs, and no backup or restore
        // follows.
        QCOMPARE(trail.phases, QStringList({"disablingEncryption", "failed"}));
        QCOMPARE(s.device->dbState.error(), std::optional<QString>("wrong_password"));
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " backup"), 0);
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " -i encryption"), 1);
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: true"));
    }

    void backupFailsWithEncryptionOff() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        encryptBackups(s, "secret");
        // backup_fail takes no value. The tool fails after encryption was switched off, and its
        // own error lines are kept in the log next to both encryption messages.
        s.phone.setKnob(kUdid, "backup_slow", "1");
        s.phone.setKnob(kUdid, "backup_fail");
        PhaseTrail trail(*s.device);
        sync(s.device->loadPhotoDatabase(false, false, QString("secret")));
        QCOMPARE(trail.phases,
                 QStringList({"disablingEncryption", "backingUp", "failed", "restoringEncryption", "failed"}));
        QCOMPARE(s.device->dbState.error(), std::optional<QString>("backup_failed"));
        const QStringList log = s.device->dbState.log();
        QVERIFY(log.contains("Backup encryption has been disabled successfully."));
        QVERIFY(log.contains("Backup encryption has been enabled successfully."));
        QVERIFY(log.contains("ErrorCode 105: Insufficient free disk space on drive to perform backup"));
        QVERIFY(log.contains("Backup Failed (Error Code 105)."));
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: true"));
        QVERIFY(!s.device->photoDb);
    }

    // With Debian 12's tool a printable ASCII password goes on the tool's standard input; one with a Persian
    // letter, which that reader would cut, as its argument. Either way the encryption is switched off for the
    // backup and on again with the same password.
    void encryptedBackupWithEitherPassword_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("asArgument");
        QTest::newRow("printable ASCII") << "s3cret pass" << false;
        QTest::newRow("a Persian letter") << QString::fromUtf8("s3cret \u0631\u0645\u0632") << true;
    }
    void encryptedBackupWithEitherPassword() {
        QFETCH(QString, password);
        QFETCH(bool, asArgument);
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        encryptBackups(s, password.toUtf8());
        s.phone.setKnob(kUdid, "backup_slow", "1");
        s.device->resetDbState();
        PhaseTrail trail(*s.device);
        sync(s.device->loadPhotoDatabase(false, false, password));
        QCOMPARE(trail.phases, QStringList({"disablingEncryption", "backingUp", "parsing", "done",
                                            "restoringEncryption", "done"}));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: true"));
        QCOMPARE(readFile(s.phone.deviceDir(kUdid) + "/backup_password"), password.toUtf8());
        // In the standard-input form, both command lines carry only -i; in the argument form, the
        // password ends both command lines.
        const QString base = "idevicebackup2 -u " + kUdid + " ";
        const QStringList expected =
            asArgument ? QStringList{base + "encryption off " + password, base + "encryption on " + password}
                       : QStringList{base + "-i encryption off", base + "-i encryption on"};
        // Only lines mentioning encryption are compared, so exactly these two commands ran, off
        // and then on.
        QCOMPARE(s.phone.log().filter("encryption"), expected);
    }

    void backupWithEncryptionLeftOff() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        encryptBackups(s, "secret");
        s.phone.setKnob(kUdid, "backup_slow", "1");
        s.device->resetDbState();
        PhaseTrail trail(*s.device);
        // A first argument of true asks for the backup to be removed after a good load, which the
        // Manifest.db check confirms. A last argument of false leaves encryption off, so the trail
        // ends at done with no restoringEncryption, and the phone reports WillEncrypt false.
        sync(s.device->loadPhotoDatabase(true, false, QString("secret"), false));
        QCOMPARE(trail.phases, QStringList({"disablingEncryption", "backingUp", "parsing", "done"}));
        QCOMPARE(s.device->dbState.percent(), std::optional<double>(1.0));
        QVERIFY(s.device->photoDb);
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: false"));
        const QString root = sync(s.settings.resolveBackupDir());
        QVERIFY(!QFileInfo::exists(root + "/" + kUdid + "/Manifest.db")); // deleted after loading

        // The progress bar kept one line, the last one, followed by the tool's next line.
        const QStringList log = s.device->dbState.log();
        // Finding the kept line's index lets its neighbours be checked: Receiving files before it,
        // and the Received summary after it.
        const QStringList bars = log.filter("%");
        QCOMPARE(bars.size(), 1);
        QVERIFY(bars[0].endsWith("100%"));
        const qsizetype at = log.indexOf(bars[0]);
        QCOMPARE(log.value(at - 1), QString("Receiving files"));
        QVERIFY(log.value(at + 1).startsWith("Received "));
        QVERIFY(log.last().startsWith("Parsed 8 assets, "));
    }

    void deviceResetDuringBackup_data() {
        QTest::addColumn<bool>("unplug");
        QTest::newRow("other phone chosen") << false;
        QTest::newRow("phone unplugged") << true;
    }
    void deviceResetDuringBackup() {
        QFETCH(bool, unplug);
        // A second paired phone gives the session another device to move to in both rows.
        const QString other = "00008030-0011223344556677";
        Session s(fakephoneBinary());
        openWithoutDb(s);
        s.attachPaired({kUdid, other});
        putDbOnPhone(s.phone, cameraRollDb());
        encryptBackups(s, "secret");
        s.phone.setKnob(kUdid, "backup_slow", "60");
        bool reset = false;
        // The reset waits for a progress line, so it lands while the backup tool runs. Unplugging
        // leaves only the other phone attached, while choosing the other phone switches with both
        // still attached.
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] {
            if (reset || s.device->dbState.phase() != DbPhase::backingUp ||
                !s.device->dbState.message().contains('%'))
                return;
            reset = true;
            if (unplug) {
                s.phone.setAttached({other});
                s.device->disconnect();
            } else {
                s.device->selectDevice(other);
            }
        });
        sync(s.device->loadPhotoDatabase(false, false, QString("secret")));
        QVERIFY(reset);
        // QTRY waits until the provider is no longer busy before the checks that the new session
        // was left alone.
        QTRY_VERIFY(!s.device->busy);
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(other));
        // The load of the old phone left the new session alone.
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QVERIFY(s.device->dbState.log().isEmpty());
        QVERIFY(!s.device->dbState.error());
        QVERIFY(!s.device->photoDb);
        QVERIFY(s.device->items->isEmpty());
        if (!unplug) // still attached: its encryption was switched back on
            QCOMPARE(willEncrypt(s), QString("WillEncrypt: true"));
    }

    void backupLog_data() {
        QTest::addColumn<int>("lines");
        QTest::addColumn<bool>("percent");
        QTest::addColumn<QStringList>("expected");
        // The three percent lines collapse to the last one, 3%, between Started and the tool's
        // summary. The closing Manifest.db missing line follows the tool's output.
        QTest::newRow("percent lines share one") << 3 << true
                                                 << QStringList{"Started", "[== ] 3%", "Received 3 files",
                                                                "Manifest.db missing"};
        QStringList last;
        for (int i = 52; i <= 450; ++i)
            last << QString("line %1").arg(i);
        last << "Manifest.db missing";
        QTest::newRow("450 lines keep the last 400") << 450 << false << last;
    }
    void backupLog() {
        QFETCH(int, lines);
        QFETCH(bool, percent);
        Session s(fakephoneBinary());
        openWithoutDb(s);
        QByteArray output;
        if (percent)
            output += "Started\n";
        for (int i = 1; i <= lines; ++i)
            output += percent ? QString("[== ] %1%\n").arg(i).toUtf8() : QString("line %1\n").arg(i).toUtf8();
        if (percent)
            output += "Received 3 files\n";
        // The knob makes the fake backup tool print exactly this output; the load then fails with
        // backup_failed, and the log is compared whole.
        s.phone.setKnob(kUdid, "idevicebackup2_output", output);
        s.device->resetDbState();
        sync(s.device->loadPhotoDatabase(false, false));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("failed"));
        QCOMPARE(s.device->dbState.error(), std::optional<QString>("backup_failed"));
        QTEST(s.device->dbState.log(), "expected");
    }
};

QTEST_GUILESS_MAIN(TestDbLoading)
#include "test_db_loading.moc"
