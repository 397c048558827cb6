// Crafted photo-library databases and backup manifests: each read ends within seconds with a clear message or
// the rows it can use, and the test process's memory stays bounded meanwhile.
#include "memory_watch.h"
#include "path_swapper.h"
#include "photos_fixture.h"
#include "services/photos_db_parser.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace photos_fixture;

namespace {

constexpr qint64 kMiB = 1 << 20;

// SQL that fills table with rows whose Z_PK runs from 1 to n.
QString numberedRows(const QString &table, int n) {
    return QStringLiteral("WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < %2) "
                          "INSERT INTO %1 (Z_PK) SELECT i FROM r;")
        .arg(table)
        .arg(n);
}

// What a read of a Photos.sqlite made by sql gave: the parsed database or the failure's message, the time it
// took and how much the process grew meanwhile.
struct Outcome {
    std::optional<PhotoDatabase> db;
    QString message;
    qint64 ms = 0;
    qint64 grew = 0;
};

Outcome parseOf(const QString &sql) {
    QTemporaryDir dir;
    const QString path = dir.filePath("Photos.sqlite");
    runSql(path, sql);
    Outcome outcome;
    MemoryWatch memory;
    QElapsedTimer clock;
    clock.start();
    try {
        outcome.db = PhotosDbParser::parse(path);
    } catch (const PhotosDbException &e) {
        outcome.message = e.message;
    }
    outcome.ms = clock.elapsed();
    outcome.grew = memory.stop();
    return outcome;
}

// Bytes the process has written so far, through every call that writes.
qint64 bytesWritten() {
    QFile io("/proc/self/io");
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    }
    return -1;
}

QString reasonable() {
    return "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY VARCHAR, ZFILENAME VARCHAR, "
           "ZFAVORITE INTEGER);"
           "INSERT INTO ZASSET VALUES (1, 'DCIM/100APPLE', 'IMG_0001.JPG', 1);";
}

} // namespace

class TestPhotosDbHostile : public QObject {
    Q_OBJECT
private slots:
    // Every text is bounded before it is copied, and SQLite makes no value far beyond any real one; a
    // query that has cost more than any real file needs is stopped.
    void craftedLibraries_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("message"); // empty: the library loads
        QTest::addColumn<int>("assets");
        QTest::addColumn<int>("skipped");
        QTest::newRow("file names generated at 16 MB a row")
            << "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZFILENAME VARCHAR GENERATED ALWAYS AS "
               "(hex(zeroblob(8388608 + Z_PK % 2))) VIRTUAL);" +
                   numberedRows("ZASSET", 20)
            << "Photos.sqlite holds a value longer than any real one has; it was not read" << 0 << 0;
        QTest::newRow("folders beyond any real one")
            << reasonable() + "CREATE TABLE Z (Z_PK INTEGER PRIMARY KEY);" + numberedRows("Z", 200) +
                   "INSERT INTO ZASSET SELECT Z_PK + 1, printf('%.*c', 5000, 'D'), 'IMG_' || Z_PK || '.JPG', "
                   "1 "
                   "FROM Z;"
            << "" << 1 << 200;
        QTest::newRow("file names beyond any real one")
            << reasonable() + "INSERT INTO ZASSET VALUES (2, 'DCIM', printf('%.*c', 4097, 'n'), 0);"
            << "" << 1 << 1;
        QTest::newRow("album titles beyond any real one")
            << reasonable() +
                   "CREATE TABLE ZGENERICALBUM (Z_PK INTEGER PRIMARY KEY, ZKIND INTEGER, ZTITLE VARCHAR);"
                   "INSERT INTO ZGENERICALBUM VALUES (7, 2, printf('%.*c', 100000, 't')), (8, 2, 'Trip');"
            << "" << 1 << 1;
        // Each row's name is worked out anew (from its Z_PK), for milliseconds.
        QTest::newRow("rows that each cost milliseconds")
            << "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZFILENAME VARCHAR GENERATED ALWAYS AS "
               "(substr(replace(hex(zeroblob(400000 + Z_PK % 2)), '0', '1'), 1, 8) || Z_PK) VIRTUAL);" +
                   numberedRows("ZASSET", 3000)
            << "Photos.sqlite took more work to read than any real one does; reading it was stopped" << 0
            << 0;
    }
    void craftedLibraries() {
        QFETCH(QString, sql);
        QFETCH(QString, message);
        QFETCH(int, assets);
        QFETCH(int, skipped);
        const Outcome outcome = parseOf(sql);
        QCOMPARE(outcome.message, message);
        if (message.isEmpty()) {
            QVERIFY(outcome.db);
            QCOMPARE(outcome.db->assets.size(), assets);
            QCOMPARE(outcome.db->skippedRows, skipped);
            QCOMPARE(outcome.db->assets.keys().constFirst(), QString("DCIM/100APPLE/IMG_0001.JPG"));
        }
        QVERIFY2(outcome.ms < 15000, qPrintable(QString("%1 ms").arg(outcome.ms)));
        QVERIFY2(outcome.grew < 64 * kMiB, qPrintable(QString("grew %1 MiB").arg(outcome.grew / kMiB)));
    }

    // A manifest is read only from a table: a view named Files may yield rows without end or of any size.
    void craftedManifests_data() {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("message");
        const QString notTable = "Files in the backup's Manifest.db is no table; it is not read";
        QTest::newRow("an endless recursive view")
            << "CREATE VIEW Files AS WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r) "
               "SELECT printf('%040x', i) AS fileID, 'CameraRollDomain' AS domain, "
               "'Media/PhotoData/Photos.sqlite' || printf('%.*c', i % 1000, 'x') AS relativePath FROM r;"
            << notTable;
        QTest::newRow("a view of 12 rows of 40 MB")
            << "CREATE VIEW Files AS WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i "
               "< 12) "
               "SELECT printf('%040x', i) AS fileID, 'CameraRollDomain' AS domain, "
               "'Media/PhotoData/Photos.sqlite' || hex(zeroblob(20971520 + i % 2)) AS relativePath FROM r;"
            << notTable;
        QTest::newRow("paths generated at 40 MB a row")
            << "CREATE TABLE Files (Z_PK INTEGER PRIMARY KEY, fileID TEXT, domain TEXT DEFAULT "
               "'CameraRollDomain', relativePath TEXT GENERATED ALWAYS AS ('Media/PhotoData/Photos.sqlite' "
               "|| "
               "hex(zeroblob(20971520 + Z_PK % 2))) VIRTUAL);" +
                   numberedRows("Files", 12)
            << "Manifest.db holds a value longer than any real one has; it was not read";
    }
    void craftedManifests() {
        QFETCH(QString, sql);
        QFETCH(QString, message);
        QTemporaryDir root;
        const QString dir = root.filePath("UDID1");
        QDir().mkpath(dir);
        runSql(dir + "/Manifest.db", sql);
        MemoryWatch memory;
        QElapsedTimer clock;
        clock.start();
        auto extraction = PhotosDbParser::extractFromBackup(dir, root.filePath("work"));
        QVERIFY2(QTest::qWaitFor([&] { return extraction.isReady(); }, 15000), "the extraction goes on");
        QString error;
        try {
            sync(extraction);
        } catch (const PhotosDbException &e) {
            error = e.message;
        }
        QCOMPARE(error, message);
        const qint64 grew = memory.stop();
        QVERIFY2(grew < 64 * kMiB, qPrintable(QString("grew %1 MiB").arg(grew / kMiB)));
    }

    // A manifest that lists the database files many times has each copied once: from the last row whose
    // content is there, as one pass over the rows would leave it.
    void repeatedRowsAreCopiedOnce() {
        QTemporaryDir root;
        const QString dir = root.filePath("UDID1");
        QDir().mkpath(dir);
        const QString id = BackupFolder::fileIdFor("CameraRollDomain", "Media/PhotoData/Photos.sqlite");
        const QString later = BackupFolder::fileIdFor("MediaDomain", "Media/PhotoData/Photos.sqlite");
        const QString missing = BackupFolder::fileIdFor("MediaDomain", "Media/PhotoData/Photos.sqlite-wal");
        const QByteArray content(4 * kMiB, 'd');
        BackupFolder backup(dir);
        writeFile(backup.contentPath(id), content);
        writeFile(backup.contentPath(later), "the later copy");
        QString sql =
            "CREATE TABLE Files (fileID TEXT, domain TEXT, relativePath TEXT, flags INTEGER, file BLOB);";
        for (int i = 0; i < 300; ++i)
            sql += QString(
                       "INSERT INTO Files VALUES ('%1', 'CameraRollDomain', 'Media/PhotoData/Photos.sqlite', "
                       "1, NULL);")
                       .arg(id);
        sql +=
            QString("INSERT INTO Files VALUES ('%1', 'MediaDomain', 'Media/PhotoData/Photos.sqlite-wal', 1, "
                    "NULL);")
                .arg(missing);
        runSql(dir + "/Manifest.db", sql);
        const QString work = root.filePath("work");
        const qint64 before = bytesWritten();
        PhotosDbParser::StagedSet set = sync(PhotosDbParser::extractFromBackup(dir, work));
        const qint64 written = bytesWritten() - before;
        QCOMPARE(readFile(set.database()), content);
        QVERIFY2(written < 3 * content.size(), qPrintable(QString("%1 bytes written").arg(written)));
        sync(PhotosDbParser::dropStaged(set));

        // Rows of other fileIDs for the same file: the one listed last that has its content wins.
        runSql(
            dir + "/Manifest.db",
            QString(
                "INSERT INTO Files VALUES ('%1', 'MediaDomain', 'Media/PhotoData/Photos.sqlite', 1, NULL);"
                "INSERT INTO Files VALUES ('%2', 'MediaDomain', 'Media/PhotoData/Photos.sqlite', 1, NULL);")
                .arg(later, BackupFolder::fileIdFor("HomeDomain", "nothing")));
        set = sync(PhotosDbParser::extractFromBackup(dir, work));
        QCOMPARE(readFile(set.database()), QByteArray("the later copy"));
        QVERIFY(!QFileInfo::exists(set.folder + "/Photos.sqlite-wal"));
        QVERIFY(!QFileInfo::exists(set.folder + "/Manifest.db"));
        sync(PhotosDbParser::dropStaged(set));
    }

    // The manifest is opened once and read from what was opened: swapped for a FIFO or a link by another
    // program while extractions run, every extraction ends at once, refused or with the real manifest's rows.
    void swappedManifestNeverHolds() {
        QTemporaryDir root;
        BackupFolder backup(root.filePath("UDID1"));
        backup.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "the database");
        const QString manifest = backup.writeManifest();
        const QString regular = root.filePath("regular");
        QVERIFY(QFile::copy(manifest, regular));
        BackupFolder elsewhere(root.filePath("elsewhere"));
        elsewhere.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", "elsewhere");
        const QString other = elsewhere.writeManifest();
        PathSwapper swapper(manifest, regular, other, root.filePath("next"));
        int copied = 0, refused = 0;
        QString failure;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 3000 && failure.isEmpty()) {
            auto extraction = PhotosDbParser::extractFromBackup(backup.dir, root.filePath("work"));
            if (!QTest::qWaitFor([&] { return extraction.isReady(); }, 10000)) {
                failure = "an extraction waits on the swapped-in manifest";
                break;
            }
            try {
                const PhotosDbParser::StagedSet set = sync(extraction);
                if (readFile(set.database()) != "the database")
                    failure = "copied " + readFile(set.database());
                sync(PhotosDbParser::dropStaged(set));
                ++copied;
            } catch (const PhotosDbException &e) {
                if (e.message != "The backup's Manifest.db is a symbolic link; it is not read" &&
                    e.message != "The backup's Manifest.db is not a regular file; it is not read")
                    failure = e.message;
                ++refused;
            }
        }
        swapper.stop();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QVERIFY2(copied > 0 && refused > 0,
                 qPrintable(QString("%1 copied, %2 refused").arg(copied).arg(refused)));
    }
};

QTEST_GUILESS_MAIN(TestPhotosDbHostile)
#include "test_photos_db_hostile.moc"
