/*
 * Tests how the photo library database and its -wal and -shm companions are copied into a
 * per-device work folder, either from a phone through an AFC-style backend or from a backup folder
 * read through its Manifest.db. RecordingBackend wraps FolderBackend so a test can see every
 * download, the owner passed with it, and a download that fails after leaving a partial file. Each
 * test runs extractIntoPlace to completion with sync, then checks the returned path, the files in
 * the work folder, the set record that cachedSet later reads, and that no staging folder beside
 * the work folder survives.
 */
#include "folder_backend.h"
#include "photos_fixture.h"
#include "services/photos_db_parser.h"
#include "test_support.h"

#include <QDirIterator>
#include <QTest>

using namespace photos_fixture;

namespace {

// Records the owner of every download; failing downloads of leakyPaths leave a partial local file behind, as
// a tool killed halfway does.
class RecordingBackend : public FolderBackend {
public:
    using FolderBackend::FolderBackend;
    // One entry per get call, in call order, so fromDevice can check that every download carried
    // the same owner.
    QList<AfcOwner> owners;
    // Remote paths, matched after norm(), whose download writes "partial" to the local file and
    // then reports failure.
    QStringList leakyPaths;

    // Leaky paths never reach the base get, so this override appends to getCalls and fetched
    // itself; that keeps a failed download in the same record as the base downloads.
    QCoro::Task<bool> get(QString remote, QString local, AfcOwner owner = nullptr,
                          std::optional<qint64> = std::nullopt) override {
        owners << owner;
        if (leakyPaths.contains(norm(remote))) {
            ++getCalls;
            fetched << norm(remote);
            // The partial file stays where the caller asked for it; the tests then check that it
            // never reaches the work folder.
            writeFile(local, "partial");
            co_return false;
        }
        co_return co_await FolderBackend::get(remote, local, owner);
    }
};

// name=content of every file in a folder, sorted; the record of the set is looked at on its own.
QStringList folderContents(const QString &dir) {
    QStringList entries;
    // QDir::Name sorts the entries, so expected lists must be written in name order, for example
    // -shm before -wal.
    for (const QFileInfo &info : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name)) {
        if (info.fileName() != PhotosDbParser::setRecordName())
            entries << info.fileName() + "=" + QString::fromUtf8(readFile(info.filePath()));
    }
    return entries;
}

// What is left beside a work folder of the folders the sets were fetched into: nothing, once a fetch has
// ended.
QStringList fetchFoldersLeft(const QString &work) {
    // Lists directories in the work folder's parent whose names begin with the work folder's name
    // and a dot. For ".../PhotosDb/UDID1" this matches "UDID1.incoming-a1B2c3" but not
    // "UDID2.incoming-a1B2c3".
    return QDir(QFileInfo(work).absolutePath())
        .entryList({QFileInfo(work).fileName() + ".*"}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Paths relative to dir, including hidden files in subfolders, sorted so that two snapshots of a
// tree compare equal regardless of listing order.
QStringList allFiles(const QString &dir) {
    QStringList files;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

// The address of this constant is a non-null owner that no other code can produce, so an owner
// that was dropped or replaced shows up in the comparison.
const int kToken = 0;
const AfcOwner kOwner = &kToken;

} // namespace

class TestPhotosDbExtraction : public QObject {
    Q_OBJECT
private slots:
    // phone lists the files on the simulated phone; failing and leaky list paths whose download
    // fails, the second leaving a partial file behind. fetched lists every download tried, in
    // order, and work lists what the work folder ends up holding.
    void fromDevice_data() {
        QTest::addColumn<QStringList>("phone");
        QTest::addColumn<QStringList>("failing");
        QTest::addColumn<QStringList>("leaky");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QStringList>("fetched");
        QTest::addColumn<QStringList>("work");
        const QString a = "/PhotoData/Photos.sqlite", b = "/Media/PhotoData/Photos.sqlite";
        // Once a's set arrives, b is never tried. The stale -wal and notes.txt are gone, so the
        // whole folder is replaced by the new set.
        QTest::newRow("first location with companions")
            << QStringList{a, a + "-wal", a + "-shm", b} << QStringList{} << QStringList{} << true
            << QStringList{a, a + "-wal", a + "-shm"}
            << QStringList{"Photos.sqlite=" + a, "Photos.sqlite-shm=" + a + "-shm",
                           "Photos.sqlite-wal=" + a + "-wal"};
        QTest::newRow("only the second location")
            << QStringList{b, b + "-wal", b + "-shm"} << QStringList{} << QStringList{} << true
            << QStringList{b, b + "-wal", b + "-shm"}
            << QStringList{"Photos.sqlite=" + b, "Photos.sqlite-shm=" + b + "-shm",
                           "Photos.sqlite-wal=" + b + "-wal"};
        // When a fails, the next location is tried. b-wal is tried although the phone lacks it,
        // while b-shm is not tried after that, so the set is the bare database.
        QTest::newRow("first fetch fails")
            << QStringList{a, a + "-wal", b} << QStringList{} << QStringList{a} << true
            << QStringList{a, b, b + "-wal"} << QStringList{"Photos.sqlite=" + b};
        // a-shm exists on the phone but is not fetched once the -wal download fails, and the
        // partial -wal is not kept.
        QTest::newRow("no log on the phone, a partial one left locally")
            << QStringList{a, a + "-shm"} << QStringList{} << QStringList{a + "-wal"} << true
            << QStringList{a, a + "-wal"} << QStringList{"Photos.sqlite=" + a};
        // -shm is tried after a -wal that arrived. Its absence on the phone still leaves a usable
        // set of database and log.
        QTest::newRow("shared memory not fetched")
            << QStringList{a, a + "-wal"} << QStringList{} << QStringList{} << true
            << QStringList{a, a + "-wal", a + "-shm"}
            << QStringList{"Photos.sqlite=" + a, "Photos.sqlite-wal=" + a + "-wal"};
        // What a fetch that came to nothing leaves is never put in place of the earlier set.
        QTest::newRow("both fetches fail")
            << QStringList{a, b} << QStringList{a, b} << QStringList{} << false << QStringList{a, b}
            << QStringList{"Photos.sqlite-wal=stale", "notes.txt=stale"};
        // Without a database on the phone the work folder is left as it was.
        QTest::newRow("nothing on the phone")
            << QStringList{"/DCIM/100APPLE/IMG_1.JPG"} << QStringList{} << QStringList{} << false
            << QStringList{} << QStringList{"Photos.sqlite-wal=stale", "notes.txt=stale"};
    }
    void fromDevice() {
        QFETCH(QStringList, phone);
        QFETCH(QStringList, failing);
        QFETCH(QStringList, leaky);
        QFETCH(bool, found);
        QFETCH(QStringList, fetched);
        QFETCH(QStringList, work);
        // media stands for the phone's file system and home for the local side. Both are deleted
        // when the test ends.
        QTemporaryDir media, home;
        for (const QString &path : phone)
            writeFile(media.path() + path, path.toUtf8());
        const QString workDir = home.filePath("PhotosDb/UDID1");
        // These stale files tell a replaced folder apart from a kept one: on success both vanish,
        // and on failure both remain.
        writeFile(workDir + "/Photos.sqlite-wal", "stale");
        writeFile(workDir + "/notes.txt", "stale");
        auto backend = std::make_shared<RecordingBackend>(media.path());
        backend->failingPaths = failing;
        backend->leakyPaths = leaky;

        // sync drives the coroutine to completion, so every download and the move into place have
        // finished before the checks run.
        const std::optional<QString> path = sync(extractIntoPlace(backend, workDir, kOwner));
        QCOMPARE(path.has_value(), found);
        if (found)
            QCOMPARE(*path, workDir + "/Photos.sqlite");
        QCOMPARE(backend->fetched, fetched);
        QCOMPARE(backend->owners, QList<AfcOwner>(fetched.size(), kOwner));
        QCOMPARE(folderContents(workDir), work);
        // Staging folders must be gone both after success and after every failure row.
        QCOMPARE(fetchFoldersLeft(workDir), QStringList());
        // A successful fetch writes a set record, and the next read finds the set whole.
        if (found)
            QCOMPARE(PhotosDbParser::cachedSet(workDir).found, PhotosDbParser::CachedSet::Found::usable);
    }

    // The fixture writes the database with a write-ahead log, so the parse below sees only rows
    // that live in the log if the -wal was fetched and kept beside the database.
    void walCopyFromDeviceParses() {
        QTemporaryDir media, home;
        PhotosDb db(ios16());
        db.assets = {{.pk = 1, .filename = "IMG_0001.HEIC", .hidden = 1},
                     {.pk = 2, .filename = "IMG_0002.JPG"}};
        db.albums = {{.pk = 9, .title = "Trip", .members = {2}}};
        db.writeWal(media.filePath("PhotoData/Photos.sqlite"));
        auto backend = std::make_shared<FolderBackend>(media.path());
        const auto path = sync(extractIntoPlace(backend, home.filePath("work"), nullptr));
        QVERIFY(path);
        // Photos.set is the set record, listed here because allFiles, unlike folderContents, does
        // not skip it.
        QCOMPARE(allFiles(home.filePath("work")),
                 QStringList({"Photos.set", "Photos.sqlite", "Photos.sqlite-shm", "Photos.sqlite-wal"}));
        const PhotoDatabase parsed = PhotosDbParser::parse(*path);
        QCOMPARE(parsed.assets.keys(),
                 QStringList({"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0002.JPG"}));
        // Only asset 1 has hidden set in the fixture.
        QCOMPARE(parsed.hiddenCount(), 1);
        QCOMPARE(parsed.albums.size(), 3);
    }

    void workFolderThatCannotBeMadeFails() {
        QTemporaryDir media, home;
        writeFile(media.filePath("PhotoData/Photos.sqlite"), "db");
        // A regular file named blocker makes "blocker/work" impossible to create, so extraction
        // must fail with a MessageException.
        writeFile(home.filePath("blocker"), "a file where a folder should be");
        auto backend = std::make_shared<FolderBackend>(media.path());
        QVERIFY_THROWS_EXCEPTION(MessageException,
                                 sync(extractIntoPlace(backend, home.filePath("blocker/work"), nullptr)));
        // An empty work folder would name the current folder, which is never emptied.
        BackupFolder(media.path()).writeManifest();
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(extractIntoPlace(media.path(), QString())));
    }

    // The backup holds copies of Photos.sqlite under three domains. The expected result takes the
    // MediaDomain copy, ignores HomeDomain, keeps the CameraRollDomain -shm, and skips the -wal
    // whose row has no content.
    void fromBackup() {
        QTemporaryDir root;
        BackupFolder backup(root.filePath("UDID1"));
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "camera roll copy");
        backup.addFile("MediaDomain", "Media/PhotoData/Photos.sqlite", "media copy");
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite-shm", "shm");
        // Listed, but its content never arrived.
        backup.addRow(BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite-wal"),
                      "CameraRollDomain", "Media/PhotoData/Photos.sqlite-wal");
        backup.addFile("HomeDomain", "Media/PhotoData/Photos.sqlite", "other domain");
        backup.addFile("CameraRollDomain", "Media/DCIM/100APPLE/IMG_0001.HEIC", "photo");
        const QString manifest = backup.writeManifest();
        // Taken before extraction so that any write to the manifest, even one that leaves its size
        // unchanged, is caught.
        const QByteArray manifestBefore = readFile(manifest);
        const QString work = root.filePath("work");
        // This stale log must not sit beside the freshly copied database, because the backup
        // supplied no log.
        writeFile(work + "/Photos.sqlite-wal", "stale");

        const QString path = sync(extractIntoPlace(backup.dir, work));
        QCOMPARE(path, work + "/Photos.sqlite");
        QCOMPARE(folderContents(work), QStringList({"Photos.sqlite=media copy", "Photos.sqlite-shm=shm"}));
        // Read only: the manifest is untouched and gets no journal.
        QCOMPARE(readFile(manifest), manifestBefore);
        // Only Manifest.db matches, so no -journal or -wal file appeared beside it, as it would if
        // the database were opened for writing.
        QCOMPARE(QDir(backup.dir).entryList({"Manifest.db*"}, QDir::Files), QStringList({"Manifest.db"}));
    }

    // Values are QVariant so that rows can store NULL, integer and blob values where the manifest
    // normally has text.
    void hostileManifestRows_data() {
        QTest::addColumn<QVariant>("fileId");
        QTest::addColumn<QVariant>("relativePath");
        QTest::addColumn<QString>("contentAt"); // relative to the device's backup folder; "" for none
        const QString hex40 =
            BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite-wal");
        const QString wal = "Media/PhotoData/Photos.sqlite-wal";
        // "../" plus 37 characters keeps the fileID at 40 characters, so only the climbing, not
        // the length, sets it apart.
        const QString climbing = "../" + QString(37, 'e');
        QTest::newRow("fileID climbs out")
            << QVariant(climbing) << QVariant(wal) << "../../" + QString(37, 'e');
        // contentAt is where a reader that joins the first two characters of the fileID as a
        // folder with the whole fileID would look. For this row that is "ab/ab/" followed by the
        // fileID's remaining 37 characters.
        QTest::newRow("fileID with a slash")
            << QVariant("ab/" + hex40.left(37)) << QVariant(wal) << "ab/ab/" + hex40.left(37);
        QTest::newRow("fileID of 39")
            << QVariant(hex40.left(39)) << QVariant(wal) << hex40.left(2) + "/" + hex40.left(39);
        QTest::newRow("fileID of 41")
            << QVariant(hex40 + "a") << QVariant(wal) << hex40.left(2) + "/" + hex40 + "a";
        QTest::newRow("fileID not hex")
            << QVariant(QString(40, 'g')) << QVariant(wal) << "gg/" + QString(40, 'g');
        QTest::newRow("fileID null") << QVariant() << QVariant(wal) << "";
        QTest::newRow("fileID integer") << QVariant(12345) << QVariant(wal) << "";
        // These rows keep a well-formed fileID but give a relativePath whose last name is "..",
        // ".", empty, full of backslashes, or stored as a blob instead of text. Each must be
        // ignored rather than taken as the -wal.
        QTest::newRow("name is ..") << QVariant(hex40) << QVariant("Media/PhotoData/Photos.sqlite/..")
                                    << hex40.left(2) + "/" + hex40;
        QTest::newRow("name is .") << QVariant(hex40) << QVariant("Media/PhotoData/Photos.sqlite/.")
                                   << hex40.left(2) + "/" + hex40;
        QTest::newRow("name is empty") << QVariant(hex40) << QVariant("Media/PhotoData/Photos.sqlite-wal/")
                                       << hex40.left(2) + "/" + hex40;
        QTest::newRow("name with backslashes")
            << QVariant(hex40) << QVariant("Media/PhotoData/Photos.sqlite\\..\\..\\x")
            << hex40.left(2) + "/" + hex40;
        QTest::newRow("relativePath blob")
            << QVariant(hex40) << QVariant(QByteArray(wal.toUtf8())) << hex40.left(2) + "/" + hex40;
    }
    void hostileManifestRows() {
        QFETCH(QVariant, fileId);
        QFETCH(QVariant, relativePath);
        QFETCH(QString, contentAt);
        QTemporaryDir top;
        const QString deviceDir = top.filePath("backups/root/UDID1");
        BackupFolder backup(deviceDir);
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "database");
        backup.addRow(fileId, "CameraRollDomain", relativePath);
        // Content where a careless reader would look for it.
        if (!contentAt.isEmpty())
            writeFile(QDir::cleanPath(deviceDir + "/" + contentAt), "hostile");
        backup.writeManifest();
        // A snapshot of the whole temporary tree, taken so that any file the extraction creates,
        // moves or removes outside the work folder shows up.
        const QStringList before = allFiles(top.path());
        const QString work = top.filePath("work/UDID1");

        QCOMPARE(sync(extractIntoPlace(deviceDir, work)), work + "/Photos.sqlite");
        QCOMPARE(folderContents(work), QStringList({"Photos.sqlite=database"}));
        QStringList after = allFiles(top.path());
        // The only permitted changes are the copied database and the set record. The hostile
        // content is neither copied in nor removed.
        after.removeAll("work/UDID1/Photos.sqlite");
        after.removeAll("work/UDID1/" + PhotosDbParser::setRecordName());
        QCOMPARE(after, before);
    }

    void backupFailures_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        // The messages must match exactly. An SQLite error is appended after the colon when the
        // manifest cannot be read.
        QTest::newRow("no manifest") << "missing"
                                     << "Manifest.db not found";
        QTest::newRow("encrypted manifest")
            << "encrypted"
            << "Manifest.db unreadable (encrypted backup?): file is not a database";
        QTest::newRow("manifest without Files")
            << "nofiles"
            << "Manifest.db unreadable (encrypted backup?): no such table: Files";
        QTest::newRow("only companions listed") << "companions"
                                                << "Photos.sqlite not found in backup";
        QTest::newRow("database content missing") << "nocontent"
                                                  << "Photos.sqlite not found in backup";
    }
    void backupFailures() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QTemporaryDir root;
        BackupFolder backup(root.filePath("UDID1"));
        QDir().mkpath(backup.dir);
        if (kind == "encrypted") {
            // The bytes follow a fixed formula, so the run is repeatable and the file has no
            // SQLite header. Opening it yields "file is not a database".
            QByteArray noise(8192, '\0');
            for (int i = 0; i < noise.size(); ++i)
                noise[i] = char((i * 131 + 7) % 251);
            writeFile(backup.dir + "/Manifest.db", noise);
        } else if (kind == "nofiles") {
            // A valid SQLite file that has no Files table, so the query fails with "no such
            // table".
            runSql(backup.dir + "/Manifest.db",
                   "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);");
        } else if (kind == "companions") {
            backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite-wal", "wal");
            backup.writeManifest();
        } else if (kind == "nocontent") {
            // A row that names the database but has no content file behind it is reported the same
            // as no row at all.
            backup.addRow(BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite"),
                          "CameraRollDomain", "Media/PhotoData/Photos.sqlite");
            backup.writeManifest();
        }
        const QString work = root.filePath("work");
        // The cached file must survive every failure, so a failed extraction never clears the
        // previous set.
        writeFile(work + "/keep", "cached");
        try {
            sync(extractIntoPlace(backup.dir, work));
            // Reached only if extraction returned without throwing.
            QFAIL("expected PhotosDbException");
        } catch (const PhotosDbException &e) {
            QCOMPARE(e.message, message);
        }
        // A failed extraction leaves the cached set as it was.
        QCOMPARE(readFile(work + "/keep"), QByteArray("cached"));
        QCOMPARE(fetchFoldersLeft(work), QStringList());
    }

    // The next opening reads a cached set only as it was put in place: with the companions it was written
    // with, at the sizes they had. The index beside the log is no part of that, since a reader may make it.
    void cachedSetIsReadOnlyWhole_data() {
        // Each change is a verb and a file name, or a keyword, applied to the work folder after a
        // successful fetch.
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("found"); // PhotosDbParser::CachedSet::Found
        using Found = PhotosDbParser::CachedSet::Found;
        QTest::newRow("as put in place") << "" << int(Found::usable);
        // -shm may be missing, since a reader can rebuild it.
        QTest::newRow("index gone") << "remove Photos.sqlite-shm" << int(Found::usable);
        QTest::newRow("log gone") << "remove Photos.sqlite-wal" << int(Found::unusable);
        QTest::newRow("log of another size") << "grow Photos.sqlite-wal" << int(Found::unusable);
        QTest::newRow("log of the same size, other bytes")
            << "rewrite Photos.sqlite-wal" << int(Found::unusable);
        QTest::newRow("database of the same size, other bytes")
            << "rewrite Photos.sqlite" << int(Found::unusable);
        QTest::newRow("database gone") << "remove Photos.sqlite" << int(Found::unusable);
        QTest::newRow("no record: a set from before") << "remove Photos.set" << int(Found::unusable);
        // The phone has no companions, so the record lists none, and a -wal that appears later
        // makes the set unusable.
        QTest::newRow("a log that the set had not") << "log added" << int(Found::unusable);
        QTest::newRow("nothing cached") << "empty" << int(Found::none);
    }
    void cachedSetIsReadOnlyWhole() {
        QFETCH(QString, change);
        QFETCH(int, found);
        QTemporaryDir media, home;
        const QString a = "/PhotoData/Photos.sqlite";
        writeFile(media.path() + a, "database");
        if (change != "log added") {
            writeFile(media.path() + a + "-wal", "log");
            writeFile(media.path() + a + "-shm", "index");
        }
        const QString work = home.filePath("PhotosDb/UDID1");
        QVERIFY(sync(extractIntoPlace(std::make_shared<FolderBackend>(media.path()), work, nullptr)));
        // "grow Photos.sqlite-wal" splits into verb "grow" and name "Photos.sqlite-wal". The
        // keywords "log added" and "empty" match none of the verbs and fall through to their own
        // branches.
        const QString verb = change.section(' ', 0, 0), name = change.section(' ', 1);
        if (verb == "remove")
            QVERIFY(QFile::remove(work + "/" + name));
        else if (verb == "grow")
            writeFile(work + "/" + name, "a longer log");
        else if (verb == "rewrite")
            writeFile(work + "/" + name, readFile(work + "/" + name).toUpper());
        else if (change == "log added")
            writeFile(work + "/Photos.sqlite-wal", "log");
        else if (change == "empty")
            QVERIFY(QDir(work).removeRecursively() && QDir().mkpath(work));
        const PhotosDbParser::CachedSet cached = PhotosDbParser::cachedSet(work);
        QCOMPARE(int(cached.found), found);
        if (cached.found == PhotosDbParser::CachedSet::Found::usable)
            QCOMPARE(cached.database, work + "/Photos.sqlite");
    }

    // A program that was killed while it fetched leaves its staging folders beside the work folder; the
    // next load removes them, and only them: not another phone's, not a name it does not make, and a link
    // of such a name goes without what it leads to.
    void leftoversOfAnEarlierRunGo() {
        // The suffixes removed here, a1B2c3, Zz9Zz9 and link00, have six letters or digits each.
        // The kept "notmine" has seven, and UDID2's folder belongs to another work folder.
        QTemporaryDir media, home;
        writeFile(media.filePath("PhotoData/Photos.sqlite"), "database");
        const QString work = home.filePath("PhotosDb/UDID1");
        writeFile(work + ".incoming-a1B2c3/Photos.sqlite", "half");
        writeFile(work + ".incoming-Zz9Zz9/Photos.sqlite-wal", "half");
        writeFile(home.filePath("PhotosDb/UDID2.incoming-a1B2c3/Photos.sqlite"), "another phone's");
        writeFile(work + ".incoming-notmine/keep", "kept");
        writeFile(home.filePath("outside/keep"), "kept");
        // A symbolic link named like a staging folder. Removing it must not follow it into
        // outside.
        QVERIFY(QFile::link(home.filePath("outside"), work + ".incoming-link00"));
        QVERIFY(sync(extractIntoPlace(std::make_shared<FolderBackend>(media.path()), work, nullptr)));
        QCOMPARE(
            QDir(home.filePath("PhotosDb")).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
            QStringList({"UDID1", "UDID1.incoming-notmine", "UDID2.incoming-a1B2c3"}));
        // The link's target and its file survive the cleanup.
        QCOMPARE(readFile(home.filePath("outside/keep")), QByteArray("kept"));
        QCOMPARE(readFile(work + "/Photos.sqlite"), QByteArray("database"));
    }
};

// Creates a QCoreApplication without a GUI and runs every private slot, and each _data slot's
// rows, in declaration order.
QTEST_GUILESS_MAIN(TestPhotosDbExtraction)
#include "test_photos_db_extraction.moc"
