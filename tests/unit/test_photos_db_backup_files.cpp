// Extraction from backups as the backup tool really leaves them (WAL-mode manifests, folders the program may
// not write to) and from backups or phones that hold links or climbing paths.
#include "folder_backend.h"
#include "path_swapper.h"
#include "photos_fixture.h"
#include "services/photos_db_parser.h"
#include "test_support.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace photos_fixture;

namespace {

// Every entry under a folder (links included, not followed) with its size and modification time.
QStringList listing(const QString &dir) {
    QStringList entries;
    // Subdirectories are walked without following links, so a link shows up as an entry but is not
    // entered.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        entries << QDir(dir).relativeFilePath(info.filePath()) + " " + QString::number(info.size()) + " " +
                       QString::number(info.lastModified().toMSecsSinceEpoch()) +
                       (info.isSymLink() ? " link" : "");
    }
    // Sorted so that two listings of an unchanged folder compare equal; comparing before and after
    // extraction shows that no name, size or modification time changed.
    entries.sort();
    return entries;
}

// Names only, hidden ones included, sorted by name; used to check exactly which files a folder
// holds.
QStringList fileNames(const QString &dir) {
    return QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// Makes a folder unwritable for the life of the object. The tests run as root, whom permission bits do not
// stop, so the folder is also made immutable where the file system allows it.
class ReadOnlyFolder {
public:
    explicit ReadOnlyFolder(QString dir) : _dir(std::move(dir)) {
        // Write permission is removed for everyone while read and execute are kept, so files
        // inside stay readable.
        QFile::setPermissions(_dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                        QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther);
        // Records whether chattr succeeded, so that the destructor undoes only what was done and
        // the test only probes for refused writes when the folder truly refuses them.
        immutable = QProcess::execute("chattr", {"+i", _dir}) == 0;
    }
    ~ReadOnlyFolder() {
        if (immutable)
            QProcess::execute("chattr", {"-i", _dir});
        // Gives the owner write permission back so that QTemporaryDir can remove the tree
        // afterwards.
        QFile::setPermissions(_dir, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    bool immutable = false;

private:
    QString _dir;
};

// Bytes 18 and 19 of an SQLite database header are the file format write and read versions, and
// they mark WAL mode.
QByteArray headerVersions(const QString &path) {
    return readFile(path).mid(18, 2);
}

// Runs one extraction to completion and returns the PhotosDbException message, or an empty string
// when extraction succeeded; other exceptions propagate.
QString extractionError(const QString &backupDir, const QString &work) {
    try {
        sync(extractIntoPlace(backupDir, work));
    } catch (const PhotosDbException &e) {
        return e.message;
    }
    return {};
}

// A phone folder seen through a mount: links are not listed (the listing does not follow them), while a copy
// of a link would read what it points to.
class MountLikeBackend : public FolderBackend {
public:
    using FolderBackend::FolderBackend;
    // localPath maps each listed phone path to the backing folder, where the link test is made;
    // entries that are links are removed before returning.
    QCoro::Task<QList<AfcEntry>> list(QString path) override {
        QList<AfcEntry> entries = co_await FolderBackend::list(path);
        entries.removeIf([&](const AfcEntry &e) { return QFileInfo(localPath(e.path)).isSymLink(); });
        co_return entries;
    }
};

} // namespace

class TestPhotosDbBackupFiles : public QObject {
    Q_OBJECT
private slots:
    // The manifest is switched to WAL with runSql and then extracted while the backup folder is
    // read-only. Extraction must still succeed without leaving side files next to Manifest.db and
    // without changing any entry.
    void walManifestInReadOnlyFolder() {
        QTemporaryDir root;
        BackupFolder backup(root.filePath("UDID1"));
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "database");
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite-wal", "log");
        const QString manifest = backup.writeManifest();
        runSql(manifest, "PRAGMA journal_mode=WAL;");
        // As the phone sends it: WAL mode in the header, nothing beside it.
        QCOMPARE(headerVersions(manifest), QByteArray("\x02\x02"));
        QCOMPARE(fileNames(backup.dir).filter("Manifest"), QStringList({"Manifest.db"}));
        const QStringList before = listing(backup.dir);
        const QString work = root.filePath("work");

        QString path;
        {
            // The guard is scoped to the extraction alone, so permissions are restored before the
            // checks and before the temporary folder is cleaned up.
            ReadOnlyFolder guard(backup.dir);
            if (guard.immutable) // the folder really refuses new files, even to root
                QVERIFY(!writeFile(backup.dir + "/probe", "x"));
            path = sync(extractIntoPlace(backup.dir, work));
        }
        // Extraction returns the path of Photos.sqlite in the work folder and copies the log
        // beside it.
        QCOMPARE(path, work + "/Photos.sqlite");
        QCOMPARE(readFile(path), QByteArray("database"));
        QCOMPARE(readFile(work + "/Photos.sqlite-wal"), QByteArray("log"));
        QCOMPARE(listing(backup.dir), before);
        QCOMPARE(fileNames(backup.dir).filter("Manifest"), QStringList({"Manifest.db"}));
    }

    // The message must tell a manifest SQLite cannot open apart from one that is a folder; the
    // noise row writes 4096 filler bytes.
    void manifestErrorsNamedByCause_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("not a database")
            << "noise"
            << "Manifest.db unreadable (encrypted backup?): file is not a database";
        QTest::newRow("not a regular file")
            << "folder"
            << "The backup's Manifest.db is not a regular file; it is not read";
    }
    void manifestErrorsNamedByCause() {
        QFETCH(QString, kind);
        QTemporaryDir root;
        const QString dir = root.filePath("UDID1");
        if (kind == "noise")
            writeFile(dir + "/Manifest.db", QByteArray(4096, '\x5a'));
        else
            QDir().mkpath(dir + "/Manifest.db");
        // QTEST compares the result with the row's message column.
        QTEST(extractionError(dir, root.filePath("work")), "message");
    }

    void linksInTheBackupAreRefused_data() {
        QTest::addColumn<bool>("linkFolder");
        QTest::newRow("content file is a link") << false;
        QTest::newRow("content folder is a link") << true;
    }
    // Either the content file for Photos.sqlite is itself a link to an outside file, or the
    // first-level folder named by the first two characters of its id is a link to an outside
    // folder. Both give the same message, and nothing is written to work.
    void linksInTheBackupAreRefused() {
        QFETCH(bool, linkFolder);
        QTemporaryDir root;
        const QString outside = root.filePath("outside");
        writeFile(outside + "/secret", "outside the backup");
        BackupFolder backup(root.filePath("UDID1"));
        const QString id = BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite");
        backup.addRow(id, "CameraRollDomain", "Media/PhotoData/Photos.sqlite");
        backup.writeManifest();
        if (linkFolder) {
            // The outside file is renamed to the id, so the linked folder holds a file at exactly
            // the content path.
            QFile::rename(outside + "/secret", outside + "/" + id);
            QVERIFY(QFile::link(outside, backup.dir + "/" + id.left(2)));
        } else {
            QDir().mkpath(backup.dir + "/" + id.left(2));
            QVERIFY(QFile::link(outside + "/secret", backup.contentPath(id)));
        }
        const QString work = root.filePath("work");
        QCOMPARE(extractionError(backup.dir, work),
                 QString("The backup's copy of Media/PhotoData/Photos.sqlite is a symbolic link; it is not read"));
        QVERIFY(fileNames(work).isEmpty());
    }

    void linkedManifestIsRefused_data() {
        QTest::addColumn<bool>("dangling");
        QTest::newRow("link to a manifest elsewhere") << false;
        QTest::newRow("link to nothing") << true;
    }
    // Manifest.db is a link, either to a valid manifest elsewhere whose rows match files in this
    // backup or to a path that does not exist; both are refused.
    void linkedManifestIsRefused() {
        QFETCH(bool, dangling);
        QTemporaryDir root;
        // A manifest elsewhere whose rows name files that do lie in this backup.
        BackupFolder elsewhere(root.filePath("elsewhere"));
        elsewhere.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "database");
        const QString manifest = elsewhere.writeManifest();
        BackupFolder backup(root.filePath("UDID1"));
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "database");
        QVERIFY(QFile::link(dangling ? root.filePath("nothing") : manifest, backup.dir + "/Manifest.db"));
        const QString work = root.filePath("work");
        // A copy already in work must survive a refused extraction unchanged.
        writeFile(work + "/Photos.sqlite", "the cached copy");
        QCOMPARE(extractionError(backup.dir, work),
                 QString("The backup's Manifest.db is a symbolic link; it is not read"));
        QCOMPARE(readFile(work + "/Photos.sqlite"), QByteArray("the cached copy"));
    }

    // Backups often live behind a link: a linked home folder, a backup root on another disk, a device folder
    // moved elsewhere. Links above the manifest are followed; the manifest and the content files themselves
    // still may not be links.
    void backupBehindLinkedFolders_data() {
        QTest::addColumn<QString>("linked");   // the folder of the path reached through a link
        QTest::addColumn<QString>("inBackup"); // what the backup itself holds
        QTest::addColumn<QString>("message");  // the error, or empty when the backup loads
        // Nine rows: each of three linked positions combined with a plain backup, a linked
        // manifest and a linked content file.
        for (const QString linked : {"home", "root", "device"}) {
            QTest::addRow("linked %s", qPrintable(linked)) << linked << "plain"
                                                           << "";
            QTest::addRow("linked %s, linked manifest", qPrintable(linked))
                << linked << "linked manifest"
                << "The backup's Manifest.db is a symbolic link; it is not read";
            QTest::addRow("linked %s, linked content", qPrintable(linked))
                << linked << "linked content"
                << "The backup's copy of Media/PhotoData/Photos.sqlite is a symbolic link; it is not read";
        }
    }
    void backupBehindLinkedFolders() {
        QFETCH(QString, linked);
        QFETCH(QString, inBackup);
        QFETCH(QString, message);
        QTemporaryDir top;
        // The real places: top/disk/home/Backups/UDID1.
        const QString realHome = top.filePath("disk/home");
        const QString realDevice = realHome + "/Backups/UDID1";
        // A Photos database fixture with one hidden and one favourite asset in one album, written
        // once and used as the content bytes of the backup's database.
        PhotosDb db(ios16());
        db.assets = {{.pk = 1, .filename = "IMG_0001.HEIC", .hidden = 1},
                     {.pk = 2, .filename = "IMG_0002.JPG", .favorite = 1}};
        db.albums = {{.pk = 9, .title = "Trip", .members = {1, 2}}};
        const QByteArray database = readFile(db.write(top.filePath("source/Photos.sqlite")));
        BackupFolder backup(realDevice);
        const QString id = BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite");
        // The linked-content case adds only the manifest row; the bytes go outside and the content
        // path is a link to them.
        if (inBackup == "linked content") {
            backup.addRow(id, "CameraRollDomain", "Media/PhotoData/Photos.sqlite");
            writeFile(top.filePath("outside/" + id), database);
            QDir().mkpath(realDevice + "/" + id.left(2));
            QVERIFY(QFile::link(top.filePath("outside/" + id), backup.contentPath(id)));
        } else {
            backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", database);
        }
        const QString manifest = backup.writeManifest();
        // writeManifest creates the manifest in its usual place first; it is then moved outside
        // and replaced by a link to it.
        if (inBackup == "linked manifest") {
            QVERIFY(QDir().mkpath(top.filePath("outside")));
            QVERIFY(QFile::rename(manifest, top.filePath("outside/Manifest.db")));
            QVERIFY(QFile::link(top.filePath("outside/Manifest.db"), manifest));
        }

        // The same device folder, reached through one link.
        QString viaLink;
        if (linked == "home") {
            QVERIFY(QFile::link(realHome, top.filePath("home")));
            viaLink = top.filePath("home/Backups/UDID1");
        } else if (linked == "root") {
            QVERIFY(QFile::link(realHome + "/Backups", top.filePath("Backups")));
            viaLink = top.filePath("Backups/UDID1");
        } else {
            QVERIFY(QFile::link(realDevice, top.filePath("UDID1")));
            viaLink = top.filePath("UDID1");
        }
        // Confirms that the link resolves to the manifest before any extraction.
        QVERIFY(QFileInfo(viaLink + "/Manifest.db").exists());

        // Error rows must fail with the same message whether the backup is reached directly or
        // through the link, and the linked work folder must stay empty.
        if (!message.isEmpty()) {
            QCOMPARE(extractionError(realDevice, top.filePath("work-direct")), message);
            QCOMPARE(extractionError(viaLink, top.filePath("work-linked")), message);
            QVERIFY(fileNames(top.filePath("work-linked")).isEmpty());
            return;
        }
        // Extraction through the link must give the same parsed assets and albums as direct
        // extraction.
        const PhotoDatabase direct =
            PhotosDbParser::parse(sync(extractIntoPlace(realDevice, top.filePath("work-direct"))));
        const QString path = sync(extractIntoPlace(viaLink, top.filePath("work-linked")));
        QCOMPARE(path, top.filePath("work-linked/Photos.sqlite"));
        const PhotoDatabase throughLink = PhotosDbParser::parse(path);
        QCOMPARE(throughLink.assets.values(), direct.assets.values());
        QCOMPARE(throughLink.albums, direct.albums);
        QCOMPARE(throughLink.assets.keys(),
                 QStringList({"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/100APPLE/IMG_0002.JPG"}));
        QCOMPARE(throughLink.hiddenCount(), 1);
        QCOMPARE(throughLink.albums.size(), 3);
    }

    // The backup tool may leave its files read-only; the work copies are the program's own, and the next
    // load replaces them.
    void workCopiesAreWritable() {
        QTemporaryDir root;
        BackupFolder backup(root.filePath("UDID1"));
        const QFileDevice::Permissions readOnly =
            QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther;
        // Each database file is added to the backup with its own name as content and made
        // read-only.
        for (const QString &name : PhotosDbParser::databaseFileNames())
            QFile::setPermissions(
                backup.addFile("CameraRollDomain", "Media/PhotoData/" + name, name.toUtf8()), readOnly);
        backup.writeManifest();
        const QString work = root.filePath("work");
        // The second load runs over the copies left by the first and must replace them with the
        // same content.
        for (int load = 0; load < 2; ++load) {
            QCOMPARE(sync(extractIntoPlace(backup.dir, work)), work + "/Photos.sqlite");
            // Photos.set is in work as well, though the backup holds no file by that name.
            QCOMPARE(fileNames(work),
                     QStringList({"Photos.set", "Photos.sqlite", "Photos.sqlite-shm", "Photos.sqlite-wal"}));
            for (const QString &name : PhotosDbParser::databaseFileNames()) {
                QVERIFY2(QFileInfo(work + "/" + name).permissions() & QFileDevice::WriteOwner,
                         qPrintable(name));
                QCOMPARE(readFile(work + "/" + name), name.toUtf8());
            }
        }
        // The backup's own content file keeps its read-only mode; only the work copies become
        // writable.
        QCOMPARE(QFileInfo(backup.contentPath(
                               BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite")))
                         .permissions() &
                     QFileDevice::WriteOwner,
                 QFileDevice::Permissions());
    }

    // Manifest paths that begin like the database path but climb with .., extend the name or sit
    // in another folder; none of them may be copied, whatever name they would resolve to.
    void climbingPathsNameNoOtherFile_data() {
        QTest::addColumn<QString>("relativePath");
        QTest::newRow("climbs to another name") << "Media/PhotoData/Photos.sqlite/../../x";
        QTest::newRow("climbs back to a database name") << "Media/PhotoData/Photos.sqlite/../Photos.sqlite-shm";
        QTest::newRow("a longer name") << "Media/PhotoData/Photos.sqlite.aside";
        QTest::newRow("another folder") << "Media/PhotoData/Photos.sqlite-x/Photos.sqlite-wal";
    }
    void climbingPathsNameNoOtherFile() {
        QFETCH(QString, relativePath);
        QTemporaryDir root;
        BackupFolder backup(root.filePath("UDID1"));
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "database");
        backup.addFile("CameraRollDomain", relativePath, "hostile");
        backup.writeManifest();
        const QString work = root.filePath("work");
        QCOMPARE(sync(extractIntoPlace(backup.dir, work)), work + "/Photos.sqlite");
        // Only the real database and Photos.set are in work, and the hostile content replaced
        // nothing.
        QCOMPARE(fileNames(work), QStringList({"Photos.set", "Photos.sqlite"}));
        QCOMPARE(readFile(work + "/Photos.sqlite"), QByteArray("database"));
    }

    void linksOnThePhoneAreRefused_data() {
        QTest::addColumn<QString>("linked");
        QTest::newRow("the database") << "Photos.sqlite";
        QTest::newRow("its log") << "Photos.sqlite-wal";
        QTest::newRow("its shared memory") << "Photos.sqlite-shm";
    }
    // The phone's PhotoData folder holds the database files, with one of them a link to a file in
    // home. Because the mount-like backend hides links from its listing, extraction must refuse
    // the file by its own check, before fetching anything.
    void linksOnThePhoneAreRefused() {
        QFETCH(QString, linked);
        QTemporaryDir media, home;
        writeFile(home.filePath("secret"), "a file of this computer");
        QDir().mkpath(media.filePath("PhotoData"));
        for (const QString &name : PhotosDbParser::databaseFileNames()) {
            if (name == linked)
                QVERIFY(QFile::link(home.filePath("secret"), media.filePath("PhotoData/" + name)));
            else
                writeFile(media.filePath("PhotoData/" + name), name.toUtf8());
        }
        auto backend = std::make_shared<MountLikeBackend>(media.path());
        const QString work = home.filePath("work");
        try {
            sync(extractIntoPlace(backend, work, nullptr));
            QFAIL("expected PhotosDbException");
        } catch (const PhotosDbException &e) {
            QCOMPARE(e.message, "/PhotoData/" + linked + " is a link or not a plain file; it is not copied");
        }
        // Nothing may have been fetched from the backend before the refusal.
        QVERIFY(backend->fetched.isEmpty());
        // Whatever the work folder holds, none of it may be the content of the home file.
        for (const QString &name : fileNames(work))
            QVERIFY(readFile(work + "/" + name) != "a file of this computer");
    }

    // A content file that another program swaps for a link to a file outside the backup, or for a FIFO,
    // between the checks and the copy: every extraction ends at once, and none copies what lies outside.
    void swappedContentIsNeverCopied() {
        QTemporaryDir root;
        const QString outside = root.filePath("outside");
        writeFile(outside, "outside the backup");
        BackupFolder backup(root.filePath("UDID1"));
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "the database");
        backup.writeManifest();
        const QString content =
            backup.contentPath(BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite"));
        const QString regular = root.filePath("regular");
        writeFile(regular, "the database");
        // The swapper runs until stop(), so every exit from the loop below calls stop first,
        // including the one before QFAIL.
        PathSwapper swapper(content, regular, outside, root.filePath("next"));
        int copied = 0, refused = 0;
        QElapsedTimer clock;
        clock.start();
        // Extractions repeat for three seconds while the content path keeps changing.
        while (clock.elapsed() < 3000) {
            const QString work = root.filePath("work");
            auto extraction = extractIntoPlace(backup.dir, work);
            // Each extraction is given ten seconds; one still pending after that means it blocked
            // on whatever had been swapped in.
            if (!QTest::qWaitFor([&] { return extraction.isReady(); }, 10000)) {
                swapper.stop();
                QFAIL("an extraction waits on the swapped-in file");
            }
            try {
                sync(extraction);
                // A successful extraction must hold exactly the database bytes, never those of the
                // outside file.
                QCOMPARE(readFile(work + "/Photos.sqlite"), QByteArray("the database"));
                ++copied;
            } catch (const PhotosDbException &e) {
                // A refusal must name the content file of the database.
                QVERIFY2(e.message.startsWith("The backup's copy of Media/PhotoData/Photos.sqlite is "),
                         qPrintable(e.message));
                ++refused;
            }
        }
        swapper.stop();
        // Both outcomes must occur at least once, so the swaps really did race the checks.
        QVERIFY2(copied > 0 && refused > 0,
                 qPrintable(QString("%1 copied, %2 refused").arg(copied).arg(refused)));
    }
};

QTEST_GUILESS_MAIN(TestPhotosDbBackupFiles)
#include "test_photos_db_backup_files.moc"
