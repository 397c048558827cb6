/*
 * Checks that PhotosDbParser::parse turns a Photos.sqlite built by the photos_fixture writers into
 * the expected PhotoDatabase. Each test builds rows through PhotosDb, or raw SQL through runSql,
 * writes them into a QTemporaryDir and compares the parsed assets, albums, skipped-row count or
 * thrown message with hand-worked expectations. library() supplies one shared library that every
 * table layout from generations() must parse to the same result. Other tests change one column
 * value, one missing column, one odd file or one concurrent caller at a time, and check that the
 * rest of the library still loads as before. Asynchronous work runs through runOnWorker and is
 * joined with sync, so failures raised on a worker reach the test as the same exception type.
 */
#include "core/utils/worker.h"
#include "photos_fixture.h"
#include "services/photos_db_parser.h"
#include "test_support.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QTest>
#include <QTimeZone>

#include <limits>
#include <sys/stat.h>

using namespace photos_fixture;

namespace {

// Capture instant of asset 1, with 250 ms so that millisecond precision must survive
// coreDataSeconds and the parser's conversion back; kept in UTC so the expectation does not depend
// on the machine's zone.
const QDateTime kShot(QDate(2023, 5, 14), QTime(9, 30, 15, 250), QTimeZone::utc());

// Parsed asset keys take the form "directory/filename". The constants below are the keys the tests
// expect for assets 1, 2, 3, 4 and 7 of library(). Assets 5 and 6 have a null and an empty file
// name, so they get no key.
QString keyOf(const QString &dir, const QString &name) {
    return dir + "/" + name;
}
const QString k1 = keyOf("DCIM/100APPLE", "IMG_0001.HEIC");
const QString k2 = keyOf("DCIM/100APPLE", "IMG_0002.MOV");
const QString k3 = keyOf("DCIM/100APPLE", "IMG_0003.JPG");
const QString k4 = keyOf("DCIM/100APPLE", "IMG_0004.JPG");
const QString k7 = keyOf("DCIM/101APPLE", "IMG_0007.PNG");

// One library, stored in the shape of whichever generation is given.
PhotosDb library(const Shape &shape) {
    // Assets 1 to 4 use the fixture's default folder, which the keys above expect to be
    // DCIM/100APPLE. Asset 1 carries every metadata field, 2 is a hidden video, 3 is trashed and 4
    // is both hidden and trashed. 5 and 6 test file names that yield no asset, and 7 lives in a
    // second folder.
    PhotosDb db(shape);
    db.assets = {
        {.pk = 1,
         .filename = "IMG_0001.HEIC",
         .favorite = 1,
         .created = coreDataSeconds(kShot),
         .width = 4032,
         .height = 3024,
         .latitude = 35.6892,
         .longitude = 51.389,
         .fileSize = 2500000},
        {.pk = 2, .filename = "IMG_0002.MOV", .hidden = 1, .duration = 12.5},
        {.pk = 3, .filename = "IMG_0003.JPG", .trashed = 1},
        {.pk = 4, .filename = "IMG_0004.JPG", .hidden = 1, .trashed = 1},
        {.pk = 5, .filename = QVariant()},
        {.pk = 6, .filename = ""},
        {.pk = 7, .filename = "IMG_0007.PNG", .directory = "DCIM/101APPLE"},
    };
    // Expected outcomes: 11 (blank title), 12 (trashed), 15 (kind 1505), 17 (1500), 18 (3999) and
    // 22 (null title) are dropped. 13 is kept with its title trimmed, even with no members. 14,
    // 16, 19 and 21 become smart albums, and 10 and 20 stay user albums. Members 5, 6 and 99 of
    // Trip resolve to no key and vanish.
    db.albums = {
        {.pk = 10, .title = "Trip", .members = {1, 3, 5, 6, 99}},
        {.pk = 11, .title = "   "},
        {.pk = 12, .title = "Old", .trashed = 1, .members = {1}},
        {.pk = 13, .title = " Empty "},
        {.pk = 14, .title = "Selfies", .kind = 1506, .members = {7}},
        {.pk = 15, .title = "Bursts", .kind = 1505},
        {.pk = 16, .title = "Shared", .kind = 4000, .members = {2}},
        {.pk = 17, .title = "Projects", .kind = 1500, .members = {1}},
        {.pk = 18, .title = "Root", .kind = 3999, .members = {1}},
        {.pk = 19, .title = "Screenshots", .kind = 1508, .members = {1, 7}},
        {.pk = 20, .title = "apple", .members = {2}},
        {.pk = 21, .title = "Videos", .kind = 1509, .members = {2}},
        {.pk = 22, .title = QVariant(), .members = {1}},
    };
    // Pattern-named tables that are not album memberships.
    db.extraJoinTables = {{"Z_40ASSETS", {"Z_40KEYWORDS", "Z_3ASSETS"}}, {"Z_41ASSETS", {"Z_41ALBUMS"}}};
    // If either table were taken as a membership table, album 10 would gain asset 2 (k2). The
    // generations test expects Trip to hold only {k1, k3}.
    db.extraJoinRows = {{"Z_40ASSETS", {{10, 2}}}, {"Z_41ASSETS", {{10}}}};
    return db;
}

// Writes db under dir and returns the written file's path. dir keeps ownership, so the file lives
// as long as the caller's QTemporaryDir.
QString write(const PhotosDb &db, const QTemporaryDir &dir, const QString &name = "Photos.sqlite") {
    return db.write(dir.filePath(name));
}

// The temporary folder is deleted when this returns, so parse must have read everything it needs
// into the returned value by then.
PhotoDatabase parseOf(const PhotosDb &db) {
    QTemporaryDir dir;
    return PhotosDbParser::parse(write(db, dir));
}

// Titles in the order db.albums holds them, so comparisons also check the parser's album ordering.
QStringList titles(const PhotoDatabase &db) {
    QStringList t;
    for (const Album &a : db.albums)
        t << a.title;
    return t;
}

// Linear lookup by album id. It returns nullptr when the parser dropped the album, which the tests
// use to assert skips. The built-in albums carry ids -1, -2 and -3.
const Album *album(const PhotoDatabase &db, int id) {
    for (const Album &a : db.albums) {
        if (a.id == id)
            return &a;
    }
    return nullptr;
}

using KeySet = QSet<QString>;

// One field of an asset as a variant; invalid when absent.
template <typename Optional> QVariant opt(const Optional &v) {
    // Turns an unset optional into an invalid QVariant, so conversions() can expect "none" with
    // the same comparison it uses for present values.
    return v ? QVariant::fromValue(*v) : QVariant();
}

// Reads one AssetMeta member by name. Flags come back as bool variants and optionals go through
// opt(). Any unknown name gives an invalid variant.
QVariant field(const AssetMeta &m, const QString &name) {
    if (name == "hidden")
        return m.hidden;
    if (name == "favorite")
        return m.favorite;
    if (name == "trashed")
        return m.trashed;
    if (name == "created")
        return opt(m.created);
    if (name == "width")
        return opt(m.width);
    if (name == "height")
        return opt(m.height);
    if (name == "duration")
        return opt(m.duration);
    if (name == "latitude")
        return opt(m.latitude);
    if (name == "longitude")
        return opt(m.longitude);
    if (name == "fileSize")
        return opt(m.fileSize);
    return QVariant();
}

} // namespace

class TestPhotosDbParser : public QObject {
    Q_OBJECT
private slots:
    // One data row per fixture generation, named from its shape, asset table and join table so a
    // failure shows which layout broke. Only the index is carried, and generations() is called
    // again inside the test.
    void generations_data() {
        QTest::addColumn<int>("index");
        const QList<Shape> shapes = photos_fixture::generations();
        for (int i = 0; i < shapes.size(); ++i)
            QTest::newRow(qPrintable(shapes[i].name + " " + shapes[i].assetTable + " " + shapes[i].joinTable))
                << i;
    }
    // Every generation must produce the identical PhotoDatabase from the same logical library, so
    // the assertions below are written once for all layouts.
    void generations() {
        QFETCH(int, index);
        const PhotoDatabase db = parseOf(library(photos_fixture::generations().at(index)));

        // Assets 5 (null name) and 6 (empty name) produce no key, leaving five.
        QCOMPARE(db.assets.keys(), QStringList({k1, k2, k3, k4, k7}));
        const AssetMeta *a1 = db.assets.find(k1);
        QVERIFY(a1);
        // Asset 1 is compared whole. Its duration is expected as 0.0 although its fixture row sets
        // none, while asset 2 below has no file size at all.
        QCOMPARE(*a1, (AssetMeta{.key = k1,
                                 .favorite = true,
                                 .created = kShot,
                                 .width = 4032,
                                 .height = 3024,
                                 .duration = 0.0,
                                 .latitude = 35.6892,
                                 .longitude = 51.389,
                                 .fileSize = 2500000}));
        // Shown in local time, the same wall-clock time as the local conversion of that instant.
        QCOMPARE(a1->created->toLocalTime().toString(Qt::ISODateWithMs), kShot.toLocalTime().toString(Qt::ISODateWithMs));
        QCOMPARE(db.assets.find(k2)->duration, std::optional<double>(12.5));
        QVERIFY(!db.assets.find(k2)->fileSize);
        // Assets 2 and 4 are hidden; asset 4 counts here although it is also trashed.
        QCOMPARE(db.hiddenCount(), 2);

        // Hidden and Favorites come first and Recently Deleted last. Between them, user albums
        // ("apple", "Empty", "Trip", ordered ignoring case) precede the smart ones (Screenshots to
        // Videos).
        QCOMPARE(titles(db), QStringList({"Hidden", "Favorites", "apple", "Empty", "Trip", "Screenshots",
                                          "Selfies", "Shared", "Videos", "Recently Deleted"}));
        // The Hidden album (id -1) holds k2 but not k4: the hidden asset that is also trashed
        // shows up only in Recently Deleted (id -3) below. Favorites is id -2.
        QCOMPARE(album(db, -1)->keys, KeySet({k2}));
        QVERIFY(album(db, -1)->kind == AlbumKind::hidden);
        QCOMPARE(album(db, -2)->keys, KeySet({k1}));
        QCOMPARE(album(db, -3)->keys, KeySet({k3, k4}));
        QVERIFY(album(db, -3)->kind == AlbumKind::recentlyDeleted);
        // Built-in albums never get a cover.
        for (int id : {-1, -2, -3})
            QVERIFY(!album(db, id)->coverKey);

        // Trip's members {1, 3, 5, 6, 99} reduce to {k1, k3}, a trashed asset included, and its
        // cover is expected to be k3.
        const Album *trip = album(db, 10);
        QVERIFY(trip->kind == AlbumKind::user);
        QCOMPARE(trip->keys, KeySet({k1, k3}));
        QCOMPARE(trip->coverKey, std::optional<QString>(k3));
        // " Empty " is trimmed and kept with no keys and no cover, unlike the blank "   " album
        // 11, which is dropped.
        QCOMPARE(album(db, 13)->title, QString("Empty"));
        QVERIFY(album(db, 13)->keys.isEmpty());
        QVERIFY(!album(db, 13)->coverKey);
        // Screenshots (members {1, 7}) is expected to take k7 as its cover.
        QVERIFY(album(db, 19)->kind == AlbumKind::smart);
        QCOMPARE(album(db, 19)->coverKey, std::optional<QString>(k7));
        QVERIFY(album(db, 16)->kind == AlbumKind::smart);
        // A hidden asset (k2) stays a member of an ordinary user album.
        QCOMPARE(album(db, 20)->keys, KeySet({k2}));
        for (int skipped : {11, 12, 15, 17, 18, 22})
            QVERIFY2(!album(db, skipped), qPrintable(QString::number(skipped)));
        // loadedAt is stamped at parse time; the 60-second bound allows for a slow run.
        QVERIFY(db.loadedAt.isValid());
        QVERIFY(db.loadedAt.secsTo(QDateTime::currentDateTime()) < 60);
    }

    // Each row stores one value into one column of a single asset and names the field value the
    // parser must produce; "none" is an absent optional. Worked cases: flags are true for any
    // nonzero number (-3, 0.5) and false for text, blob or null. Integers truncate toward zero
    // (-2.7 gives -2). Sizes are kept up to 2^44 bytes but dropped at 2^45, when negative, or at
    // 1e308.
    void conversions_data() {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("stored");
        QTest::addColumn<QVariant>("expected");
        const QVariant none;
        const QByteArray blob("\x01\x02", 2);
        QTest::newRow("flag int 1") << "hidden" << QVariant(1) << QVariant(true);
        QTest::newRow("flag int -3") << "favorite" << QVariant(-3) << QVariant(true);
        QTest::newRow("flag int 0") << "hidden" << QVariant(0) << QVariant(false);
        QTest::newRow("flag real 0.5") << "trashed" << QVariant(0.5) << QVariant(true);
        QTest::newRow("flag real 0.0") << "hidden" << QVariant(0.0) << QVariant(false);
        // Text that the column's numeric affinity cannot turn into a number stays text.
        QTest::newRow("flag text") << "hidden" << QVariant("yes") << QVariant(false);
        QTest::newRow("flag blob") << "favorite" << QVariant(blob) << QVariant(false);
        QTest::newRow("flag null") << "hidden" << none << QVariant(false);
        QTest::newRow("int from int") << "width" << QVariant(100) << QVariant(100);
        QTest::newRow("int truncates real") << "width" << QVariant(4032.9) << QVariant(4032);
        QTest::newRow("int truncates toward zero") << "height" << QVariant(-2.7) << QVariant(-2);
        QTest::newRow("int from text") << "width" << QVariant("wide") << none;
        QTest::newRow("int null") << "height" << none << none;
        QTest::newRow("int beyond range") << "width" << QVariant(1e300) << none;
        QTest::newRow("size large") << "fileSize" << QVariant(qint64(123456789012))
                                    << QVariant(qint64(123456789012));
        QTest::newRow("size real") << "fileSize" << QVariant(10.9) << QVariant(qint64(10));
        QTest::newRow("size null") << "fileSize" << none << none;
        // A size no real file can have is unknown, so that no sum of sizes overflows.
        QTest::newRow("size negative") << "fileSize" << QVariant(qint64(-1)) << none;
        QTest::newRow("size 1e308") << "fileSize" << QVariant(1e308) << none;
        QTest::newRow("size largest integer") << "fileSize" << QVariant(std::numeric_limits<qint64>::max()) << none;
        QTest::newRow("size beyond any phone") << "fileSize" << QVariant(qint64(1) << 45) << none;
        QTest::newRow("size 16 TiB") << "fileSize" << QVariant(qint64(1) << 44) << QVariant(qint64(1) << 44);
        QTest::newRow("size zero") << "fileSize" << QVariant(0) << QVariant(qint64(0));
        QTest::newRow("size text") << "fileSize" << QVariant("big") << none;
        QTest::newRow("double from int") << "duration" << QVariant(12) << QVariant(12.0);
        QTest::newRow("double real") << "duration" << QVariant(1.5) << QVariant(1.5);
        QTest::newRow("double text") << "duration" << QVariant("long") << none;
        // Coordinates must lie in [-180, 180]: 180 and 0 are kept, 200 and -180.5 are dropped. A
        // stored -180.0 is read as no location.
        QTest::newRow("coord no location") << "latitude" << QVariant(-180.0) << none;
        QTest::newRow("coord zero") << "longitude" << QVariant(0.0) << QVariant(0.0);
        QTest::newRow("coord 200") << "latitude" << QVariant(200.0) << none;
        QTest::newRow("coord -180.5") << "longitude" << QVariant(-180.5) << none;
        QTest::newRow("coord 180") << "longitude" << QVariant(180.0) << QVariant(180.0);
        QTest::newRow("coord int") << "latitude" << QVariant(45) << QVariant(45.0);
        QTest::newRow("coord text") << "latitude" << QVariant("north") << none;
        // Dates count seconds from 2001-01-01 UTC and round to milliseconds: 1.2346 s gives 1235
        // ms, and -0.0004 s rounds to the epoch itself.
        const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
        QTest::newRow("date zero") << "created" << QVariant(0) << QVariant(epoch);
        QTest::newRow("date ms rounded") << "created" << QVariant(1.2346) << QVariant(epoch.addMSecs(1235));
        QTest::newRow("date before epoch") << "created" << QVariant(-0.0004) << QVariant(epoch);
        QTest::newRow("date int") << "created" << QVariant(700000000) << QVariant(epoch.addSecs(700000000));
        QTest::newRow("date text") << "created" << QVariant("2020-01-01") << none;
        QTest::newRow("date out of range") << "created" << QVariant(1e300) << none;
    }
    // cells points at the row's QVariant members so a data row can pick its column by name. The
    // asset key is then DCIM/100APPLE/A.JPG.
    void conversions() {
        QFETCH(QString, field);
        QFETCH(QVariant, stored);
        QFETCH(QVariant, expected);
        AssetRow row{.pk = 1, .filename = "A.JPG"};
        const QMap<QString, QVariant *> cells{{"hidden", &row.hidden},       {"favorite", &row.favorite},
                                              {"trashed", &row.trashed},     {"created", &row.created},
                                              {"width", &row.width},         {"height", &row.height},
                                              {"duration", &row.duration},   {"latitude", &row.latitude},
                                              {"longitude", &row.longitude}, {"fileSize", &row.fileSize}};
        *cells.value(field) = stored;
        PhotosDb fixture;
        fixture.assets = {row};
        const PhotoDatabase db = parseOf(fixture);
        QCOMPARE(db.assets.size(), 1);
        const QVariant got = ::field(*db.assets.find("DCIM/100APPLE/A.JPG"), field);
        // Dates are compared both as instants and as local renderings, so a parsed QDateTime
        // carrying the wrong time spec also fails.
        if (expected.typeId() == QMetaType::QDateTime) {
            QCOMPARE(got.toDateTime(), expected.toDateTime());
            QCOMPARE(got.toDateTime().toLocalTime().toString(Qt::ISODateWithMs),
                     expected.toDateTime().toLocalTime().toString(Qt::ISODateWithMs));
        } else {
            QCOMPARE(got, expected);
        }
    }

    // Rows 1 and 3 meet on one key once the key is upper-cased and backslashes become slashes; the
    // later row (pk 3, width 2, favorite) wins. A null folder is expected to give
    // "DCIM/IMG_9.JPG", and an empty one gives "/TOP.JPG".
    void keysAndRepeatedRows() {
        PhotosDb fixture;
        fixture.assets = {
            {.pk = 1, .filename = "img_0001.heic", .directory = "dcim\\100apple", .width = 1},
            {.pk = 2, .filename = "IMG_9.JPG", .directory = QVariant()},
            {.pk = 3, .filename = "IMG_0001.HEIC", .directory = "DCIM/100APPLE", .favorite = 1, .width = 2},
            {.pk = 4, .filename = "Top.JPG", .directory = ""},
        };
        fixture.albums = {{.pk = 30, .title = "Both", .members = {1, 3}}};
        const PhotoDatabase db = parseOf(fixture);
        QCOMPARE(db.assets.keys(),
                 QStringList({"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/IMG_9.JPG", "/TOP.JPG"}));
        const AssetMeta *later = db.assets.find("DCIM/100APPLE/IMG_0001.HEIC");
        QCOMPARE(later->width, std::optional<int>(2));
        QVERIFY(later->favorite);
        // Both Z_PKs lead to the one key.
        QCOMPARE(album(db, 30)->keys, KeySet({"DCIM/100APPLE/IMG_0001.HEIC"}));
        // Hidden and Favorites are listed even when empty; Recently Deleted is absent because no
        // asset is trashed.
        QCOMPARE(titles(db), QStringList({"Hidden", "Favorites", "Both"}));
    }

    // With only Z_PK and ZFILENAME left, values set in the fixture (hidden = 1, fileSize = 9)
    // cannot be read. The asset must equal a key-only AssetMeta, with its folder expected as
    // "DCIM".
    void optionalColumnsMissing() {
        PhotosDb fixture;
        fixture.omitAssetColumns = {"ZDIRECTORY", "ZHIDDEN", "ZFAVORITE", "ZTRASHEDSTATE", "ZDATECREATED",
                                    "ZWIDTH",     "ZHEIGHT", "ZDURATION", "ZLATITUDE",     "ZLONGITUDE"};
        fixture.omitAlbumColumns = {"ZKIND", "ZTRASHEDSTATE"};
        fixture.attributesHaveFileSize = false;
        fixture.assets = {{.pk = 1, .filename = "IMG_1.JPG", .hidden = 1, .fileSize = 9}};
        // Kind 1505 would drop this album, and trashed would drop it too, but both columns are
        // omitted.
        fixture.albums = {{.pk = 5, .title = "Mine", .kind = 1505, .trashed = 1}};
        const PhotoDatabase db = parseOf(fixture);
        QCOMPARE(db.assets.keys(), QStringList({"DCIM/IMG_1.JPG"}));
        QCOMPARE(*db.assets.find("DCIM/IMG_1.JPG"), AssetMeta{.key = "DCIM/IMG_1.JPG"});
        // Without a kind column every album is a user album; without its trash column none is trashed.
        QCOMPARE(titles(db), QStringList({"Hidden", "Favorites", "Mine"}));
        QVERIFY(album(db, 5)->kind == AlbumKind::user);

        // Without album or attribute tables only built-ins remain. Recently Deleted appears
        // because ZTRASHEDSTATE is still present and set.
        PhotosDb bare;
        bare.withAlbumTable = false;
        bare.withAttributesTable = false;
        bare.assets = {{.pk = 1, .filename = "A.JPG", .trashed = 1, .fileSize = 5}};
        const PhotoDatabase noAlbums = parseOf(bare);
        QCOMPARE(titles(noAlbums), QStringList({"Hidden", "Favorites", "Recently Deleted"}));
        QVERIFY(!noAlbums.assets.find("DCIM/100APPLE/A.JPG")->fileSize);

        // With nothing trashed, Recently Deleted is not listed.
        bare.assets[0].trashed = 0;
        QCOMPARE(titles(parseOf(bare)), QStringList({"Hidden", "Favorites"}));
    }

    // The join table's column names end in ALBUMS and ASSETS, so the parser takes them as the
    // membership pair. They contain a double quote and SQL text, so the parser must quote them as
    // identifiers when building its query.
    void joinColumnsAreQuotedIdentifiers() {
        PhotosDb fixture;
        fixture.assets = {{.pk = 1, .filename = "A.JPG"}, {.pk = 2, .filename = "B.JPG"}};
        fixture.albums = {{.pk = 8, .title = "Odd"}};
        const QString albumCol = "x\"; DROP TABLE ZASSET; --ALBUMS";
        const QString assetCol = "y\" FROM ZGENERICALBUM; --ASSETS";
        fixture.extraJoinTables = {{"Z_7ASSETS", {albumCol, assetCol}}};
        fixture.extraJoinRows = {{"Z_7ASSETS", {{8, 2}}}};
        QTemporaryDir dir;
        const QString path = write(fixture, dir);
        // Parsing twice checks that the first parse left ZASSET and its two rows in place.
        for (int round = 0; round < 2; ++round) {
            const PhotoDatabase db = PhotosDbParser::parse(path);
            QCOMPARE(album(db, 8)->keys, KeySet({"DCIM/100APPLE/B.JPG"}));
            QCOMPARE(db.assets.size(), 2);
        }
    }

    // The "no such column" messages come through unchanged from SQLite; the asset query's "a."
    // prefix is part of the expected text.
    void badFiles_data() {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("message");
        QTest::newRow("not sqlite") << "text"
                                    << "file is not a database";
        QTest::newRow("unrelated tables") << "unrelated"
                                          << "No asset table found (unsupported iOS version)";
        QTest::newRow("asset table without file names") << "nofilename"
                                                        << "no such column: a.ZFILENAME";
        QTest::newRow("album table without titles") << "notitle"
                                                    << "no such column: ZTITLE";
        QTest::newRow("attributes without asset column") << "noattrasset"
                                                         << "no such column: ZASSET";
        // For the truncated file any non-empty message is accepted.
        QTest::newRow("truncated") << "truncated" << QString();
    }
    void badFiles() {
        QFETCH(QString, kind);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString path = dir.filePath("Photos.sqlite");
        const auto run = [&](const QString &sql) { runSql(path, sql); };
        if (kind == "text") {
            writeFile(path,
                      QByteArray("this is not a database, only some text that is long enough").repeated(20));
        } else if (kind == "unrelated") {
            run("CREATE TABLE ZMOMENT (Z_PK INTEGER PRIMARY KEY);");
        } else if (kind == "nofilename") {
            run("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZDIRECTORY VARCHAR);");
        } else if (kind == "notitle") {
            run("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZFILENAME VARCHAR);"
                "CREATE TABLE ZGENERICALBUM (Z_PK INTEGER PRIMARY KEY, ZKIND INTEGER);");
        } else if (kind == "noattrasset") {
            run("CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, ZFILENAME VARCHAR);"
                "CREATE TABLE ZADDITIONALASSETATTRIBUTES (Z_PK INTEGER PRIMARY KEY, ZORIGINALFILESIZE "
                "INTEGER);"
                "INSERT INTO ZASSET VALUES (1, 'A.JPG');");
        } else if (kind == "truncated") {
            // 1900 extra assets are added before the file is cut to a third of its length; the
            // parse must throw rather than return a partial library.
            PhotosDb big = library(ios14());
            for (int i = 100; i < 2000; ++i)
                big.assets.append({.pk = i, .filename = QString("IMG_%1.JPG").arg(i)});
            big.write(path);
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.resize(f.size() / 3));
        }
        try {
            PhotosDbParser::parse(path);
            QFAIL("expected PhotosDbException");
        } catch (const PhotosDbException &e) {
            if (!message.isEmpty())
                QCOMPARE(e.message, message);
            QVERIFY(!e.message.isEmpty());
        }
    }

    // A folder at the database path makes opening fail. That failure must surface as
    // SqliteException and must not be rewrapped as PhotosDbException; the order of the catches
    // checks which type arrives.
    void openFailuresPassUnchanged() {
        QTemporaryDir dir;
        QDir().mkpath(dir.filePath("Photos.sqlite"));
        try {
            PhotosDbParser::parse(dir.filePath("Photos.sqlite"));
            QFAIL("expected SqliteException");
        } catch (const PhotosDbException &) {
            QFAIL("an open failure is not a PhotosDbException");
        } catch (const SqliteException &e) {
            QVERIFY(!e.message.isEmpty());
        }
    }

    // Reading leaves every file as it was and adds none: a missing file is not created, a log is not folded
    // into the database, and a database in WAL mode without its log gets none beside it.
    void readingWritesNothing_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("missing file") << "missing";
        QTest::newRow("missing folder") << "folder";
        QTest::newRow("database with its log") << "wal";
        QTest::newRow("WAL database without its log") << "mainOnly";
        QTest::newRow("rollback journal database") << "plain";
        QTest::newRow("read-only database") << "readOnly";
    }
    // Before and after parsing, every entry under the temporary folder is listed with a SHA-1 of
    // its content. Any file that is created, removed or changed alters the sorted list.
    void readingWritesNothing() {
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path =
            kind == "folder" ? dir.filePath("gone/Photos.sqlite") : dir.filePath("Photos.sqlite");
        const PhotosDb fixture = library(ios16());
        // "mainOnly" starts as a WAL database and then loses its -wal and -shm files, so its main
        // file holds only the schema and parses to zero assets.
        if (kind == "wal" || kind == "mainOnly")
            fixture.writeWal(path);
        else if (kind == "plain" || kind == "readOnly")
            write(fixture, dir);
        if (kind == "mainOnly") {
            QFile::remove(path + "-wal");
            QFile::remove(path + "-shm");
        }
        // With write permission removed, SQLite cannot write here, and the parse must still
        // succeed.
        if (kind == "readOnly")
            QFile::setPermissions(path,
                                  QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        // The -shm is SQLite's shared index of the log, which any reader may rebuild; only its presence
        // counts.
        const auto snapshot = [&] {
            QStringList files;
            QDirIterator it(dir.path(), QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString file = it.next();
                // The content of a -shm file is ignored; only its name counts in the snapshot.
                const QByteArray content = file.endsWith("-shm") ? QByteArray() : readFile(file);
                files << QDir(dir.path()).relativeFilePath(file) + " " +
                             QCryptographicHash::hash(content, QCryptographicHash::Sha1).toHex();
            }
            files.sort();
            return files;
        };
        const QStringList before = snapshot();

        // A missing file or folder must raise the parser's own message and must not make SQLite
        // create an empty database at the path.
        if (kind == "missing" || kind == "folder") {
            try {
                PhotosDbParser::parse(path);
                QFAIL("expected PhotosDbException");
            } catch (const PhotosDbException &e) {
                QCOMPARE(e.message, "Database file not found: " + path);
            }
        } else {
            const PhotoDatabase db = PhotosDbParser::parse(path);
            QCOMPARE(db.assets.size(), kind == "mainOnly" ? 0 : 5);
        }
        QCOMPARE(snapshot(), before);
    }

    // A value of another kind than its column holds reads as absent for that row alone. A row that then has
    // no file name, folder, album id or title is left out and counted; the rest of the library loads.
    void oddValues_data() {
        QTest::addColumn<QString>("column");
        QTest::addColumn<QVariant>("value");
        QTest::addColumn<QString>("outcome"); // "skipped", or the field that reads as absent
        const QByteArray blob("\x00\xff", 2);
        QTest::newRow("file name blob") << "ZFILENAME" << QVariant(blob) << "skipped";
        QTest::newRow("directory blob") << "ZDIRECTORY" << QVariant(blob) << "skipped";
        // An integer stored in the VARCHAR ZDIRECTORY column becomes the text '7' through the
        // column's affinity, so the asset is kept under the key "7/IMG_0002.JPG".
        QTest::newRow("directory text that is a number") << "ZDIRECTORY" << QVariant(7) << "kept";
        QTest::newRow("hidden blob") << "ZHIDDEN" << QVariant(blob) << "hidden";
        QTest::newRow("favorite text") << "ZFAVORITE" << QVariant("yes") << "favorite";
        QTest::newRow("trashed blob") << "ZTRASHEDSTATE" << QVariant(blob) << "trashed";
        QTest::newRow("date blob") << "ZDATECREATED" << QVariant(blob) << "created";
        QTest::newRow("width text") << "ZWIDTH" << QVariant("wide") << "width";
        QTest::newRow("height blob") << "ZHEIGHT" << QVariant(blob) << "height";
        QTest::newRow("duration blob") << "ZDURATION" << QVariant(blob) << "duration";
        QTest::newRow("latitude text") << "ZLATITUDE" << QVariant("north") << "latitude";
        QTest::newRow("longitude blob") << "ZLONGITUDE" << QVariant(blob) << "longitude";
        QTest::newRow("size blob") << "ZORIGINALFILESIZE" << QVariant(blob) << "fileSize";
        QTest::newRow("size text") << "ZORIGINALFILESIZE" << QVariant("big") << "fileSize";
        QTest::newRow("album title blob") << "ZTITLE" << QVariant(blob) << "skipped";
        QTest::newRow("album kind text") << "ZKIND" << QVariant("smart") << "kind";
        QTest::newRow("album trashed blob")
            << "ZGENERICALBUM.ZTRASHEDSTATE" << QVariant(blob) << "albumTrashed";
    }
    // Asset 2 has every field set, so a field reading as absent is visible; assets 1 and 3 and
    // album 31 act as controls that must load unchanged.
    void oddValues() {
        QFETCH(QString, column);
        QFETCH(QVariant, value);
        QFETCH(QString, outcome);
        PhotosDb fixture;
        AssetRow odd{.pk = 2,
                     .filename = "IMG_0002.JPG",
                     .hidden = 1,
                     .favorite = 1,
                     .trashed = 1,
                     .created = 100.0,
                     .width = 10,
                     .height = 20,
                     .duration = 1.5,
                     .latitude = 10.0,
                     .longitude = 20.0,
                     .fileSize = 99};
        AlbumRow album{.pk = 30, .title = "Odd", .kind = 2, .members = {1, 2}};
        const QMap<QString, QVariant *> cells{{"ZFILENAME", &odd.filename},
                                              {"ZDIRECTORY", &odd.directory},
                                              {"ZHIDDEN", &odd.hidden},
                                              {"ZFAVORITE", &odd.favorite},
                                              {"ZTRASHEDSTATE", &odd.trashed},
                                              {"ZDATECREATED", &odd.created},
                                              {"ZWIDTH", &odd.width},
                                              {"ZHEIGHT", &odd.height},
                                              {"ZDURATION", &odd.duration},
                                              {"ZLATITUDE", &odd.latitude},
                                              {"ZLONGITUDE", &odd.longitude},
                                              {"ZORIGINALFILESIZE", &odd.fileSize},
                                              {"ZTITLE", &album.title},
                                              {"ZKIND", &album.kind},
                                              {"ZGENERICALBUM.ZTRASHEDSTATE", &album.trashed}};
        *cells.value(column) = value;
        fixture.assets = {{.pk = 1, .filename = "IMG_0001.JPG", .fileSize = 5},
                          odd,
                          {.pk = 3, .filename = "IMG_0003.JPG", .directory = "DCIM/101APPLE"}};
        fixture.albums = {album, {.pk = 31, .title = "Good", .members = {3}}};
        const PhotoDatabase db = parseOf(fixture);

        const QString oddKey = (column == "ZDIRECTORY" ? "7" : "DCIM/100APPLE") + QString("/IMG_0002.JPG");
        // A blob title drops album 30 but leaves asset 2 intact; skippedRows is 1 in either kind
        // of skip.
        const bool assetSkipped = outcome == "skipped" && column != "ZTITLE";
        QCOMPARE(db.skippedRows, outcome == "skipped" ? 1 : 0);
        QCOMPARE(db.assets.size(), assetSkipped ? 2 : 3);
        QCOMPARE(db.assets.find("DCIM/100APPLE/IMG_0001.JPG")->fileSize, std::optional<qint64>(5));
        QVERIFY(db.assets.contains("DCIM/101APPLE/IMG_0003.JPG"));
        QCOMPARE(::album(db, 31)->keys, KeySet({"DCIM/101APPLE/IMG_0003.JPG"}));
        QCOMPARE(::album(db, 30) != nullptr, column != "ZTITLE");
        // With asset 2 skipped, album 30 keeps only asset 1.
        if (assetSkipped) {
            QCOMPARE(::album(db, 30)->keys, KeySet({"DCIM/100APPLE/IMG_0001.JPG"}));
            return;
        }
        const AssetMeta *meta = db.assets.find(oddKey);
        QVERIFY(meta);
        // A flag that reads as absent is false, while every other flag stays true as set. The date
        // is 100 s after the epoch coreDataEpoch() gives.
        const AssetMeta expected{
            .key = oddKey,
            .hidden = outcome != "hidden",
            .favorite = outcome != "favorite",
            .trashed = outcome != "trashed",
            .created = outcome == "created" ? std::nullopt
                                            : std::optional(PhotosDbParser::coreDataEpoch().addSecs(100)),
            .width = outcome == "width" ? std::nullopt : std::optional(10),
            .height = outcome == "height" ? std::nullopt : std::optional(20),
            .duration = outcome == "duration" ? std::nullopt : std::optional(1.5),
            .latitude = outcome == "latitude" ? std::nullopt : std::optional(10.0),
            .longitude = outcome == "longitude" ? std::nullopt : std::optional(20.0),
            .fileSize = outcome == "fileSize" ? std::nullopt : std::optional<qint64>(99)};
        QCOMPARE(*meta, expected);
        if (column == "ZTITLE")
            return;
        // A text kind reads as absent, which makes album 30 a user album, and a blob trash value
        // leaves it untrashed.
        QVERIFY(::album(db, 30)->kind == AlbumKind::user);
        QCOMPARE(::album(db, 30)->keys, KeySet({"DCIM/100APPLE/IMG_0001.JPG", oddKey}));
    }

    // Z_PKs that are no integers, in a table that does not make Z_PK its row id.
    void oddIdsInTablesWithoutRowIds() {
        QTemporaryDir dir;
        const QString path = dir.filePath("Photos.sqlite");
        runSql(path,
               "CREATE TABLE ZASSET (Z_PK, ZFILENAME VARCHAR, ZDIRECTORY VARCHAR);"
               "INSERT INTO ZASSET VALUES (1, 'A.JPG', 'DCIM/100APPLE'), ('x', 'B.JPG', 'DCIM/100APPLE'),"
               " (3.0, 'C.JPG', 'DCIM/100APPLE');"
               "CREATE TABLE ZGENERICALBUM (Z_PK, ZKIND INTEGER, ZTITLE VARCHAR);"
               "INSERT INTO ZGENERICALBUM VALUES (10, 2, 'Trip'), (X'00', 2, 'Blob'), ('y', 2, 'Text');"
               "CREATE TABLE Z_26ASSETS (Z_26ALBUMS INTEGER, Z_3ASSETS INTEGER);"
               "INSERT INTO Z_26ASSETS VALUES (10, 1), (10, 3);");
        const PhotoDatabase db = PhotosDbParser::parse(path);
        QCOMPARE(db.assets.keys(),
                 QStringList({"DCIM/100APPLE/A.JPG", "DCIM/100APPLE/B.JPG", "DCIM/100APPLE/C.JPG"}));
        QCOMPARE(titles(db), QStringList({"Hidden", "Favorites", "Trip"}));
        QCOMPARE(::album(db, 10)->keys, KeySet({"DCIM/100APPLE/A.JPG", "DCIM/100APPLE/C.JPG"}));
        QCOMPARE(db.skippedRows, 2);
    }

    // Sizes come from ZADDITIONALASSETATTRIBUTES whether or not it has its index, and each asset gets what
    // the subquery "the size of the row whose ZASSET is the asset's Z_PK" gives.
    void fileSizes_data() {
        QTest::addColumn<bool>("indexed");
        QTest::newRow("with the index") << true;
        QTest::newRow("without an index") << false;
    }
    // Assets 1 to 8 store pk × 100 bytes, except asset 2 (null) and asset 3 (12.9, read as 12).
    void fileSizes() {
        QFETCH(bool, indexed);
        PhotosDb fixture;
        fixture.attributesIndexed = indexed;
        for (int pk = 1; pk <= 8; ++pk)
            fixture.assets.append(
                {.pk = pk, .filename = QString("IMG_%1.JPG").arg(pk), .fileSize = pk * 100});
        fixture.assets[1].fileSize = QVariant();
        fixture.assets[2].fileSize = 12.9;
        QTemporaryDir dir;
        const QString path = write(fixture, dir);
        // A second row for asset 4 comes after its first; rows out of order; a real key; rows of no asset.
        runSql(path,
               "DELETE FROM ZADDITIONALASSETATTRIBUTES WHERE ZASSET IN (6, 7);"
               "INSERT INTO ZADDITIONALASSETATTRIBUTES (Z_PK, ZASSET, ZORIGINALFILESIZE) VALUES"
               " (100, 4, 1), (101, 7, 700), (102, 6.0, 600), (103, NULL, 5), (104, 'x', 6), (105, 99, 7),"
               " (106, 2, 222);");
        const PhotoDatabase db = PhotosDbParser::parse(path);
        QStringList got;
        for (const AssetMeta &meta : db.assets)
            got << QString("%1=%2")
                       .arg(meta.key.section('/', -1))
                       .arg(meta.fileSize ? QString::number(*meta.fileSize) : "none");
        QCOMPARE(got, QStringList({"IMG_1.JPG=100", "IMG_2.JPG=none", "IMG_3.JPG=12", "IMG_4.JPG=400",
                                   "IMG_5.JPG=500", "IMG_6.JPG=600", "IMG_7.JPG=700", "IMG_8.JPG=800"}));
    }

    // writeWal leaves the rows in the -wal log, so a copy of the main file alone parses to zero
    // assets, while the full set must be read through the log.
    void walDatabaseIsRead() {
        QTemporaryDir dir;
        const PhotosDb fixture = library(ios16());
        const QString path = fixture.writeWal(dir.filePath("Photos.sqlite"));
        // The main file alone holds only the schema.
        QVERIFY(QFile::copy(path, dir.filePath("MainOnly.sqlite")));
        QCOMPARE(PhotosDbParser::parse(dir.filePath("MainOnly.sqlite")).assets.size(), 0);

        const PhotoDatabase db = PhotosDbParser::parse(path);
        QCOMPARE(db.assets.keys(), QStringList({k1, k2, k3, k4, k7}));
        QCOMPARE(album(db, 10)->keys, KeySet({k1, k3}));
        // The ten albums are the ones the generations test lists.
        QCOMPARE(db.albums.size(), 10);
    }

    // Four parses run at once on workers and must match a reference parse made on this thread.
    // Only assets and albums are compared, because loadedAt differs from one parse to the next.
    void parsesOnSeveralWorkersAtOnce() {
        QTemporaryDir dir;
        const QString path = write(library(ios12()), dir);
        const PhotoDatabase reference = PhotosDbParser::parse(path);
        std::vector<QCoro::Task<PhotoDatabase>> tasks;
        for (int i = 0; i < 4; ++i)
            tasks.push_back(runOnWorker([path] { return PhotosDbParser::parse(path); }));
        for (auto &task : tasks) {
            const PhotoDatabase db = sync(task);
            QCOMPARE(db.assets.values(), reference.assets.values());
            QCOMPARE(db.albums, reference.albums);
        }
        // A failure on the worker reaches the awaiting caller as itself.
        const QString bad = dir.filePath("bad.sqlite");
        // 4096 bytes of 'x' are not a database, so the worker's parse throws.
        writeFile(bad, QByteArray(4096, 'x'));
        QVERIFY_THROWS_EXCEPTION(PhotosDbException,
                                 sync(runOnWorker([bad] { return PhotosDbParser::parse(bad); })));
    }

    // A file of the set that is no regular file (a FIFO left in the cache, a link) is refused at once, as an
    // error opening it; a FIFO would hold SQLite's open, and the thread that made it, for good.
    void filesThatAreNoRegularFilesAreRefused_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("kind");
        QTest::newRow("database is a FIFO") << "Photos.sqlite"
                                            << "fifo";
        QTest::newRow("log is a FIFO") << "Photos.sqlite-wal"
                                       << "fifo";
        QTest::newRow("index is a FIFO") << "Photos.sqlite-shm"
                                         << "fifo";
        QTest::newRow("database is a link") << "Photos.sqlite"
                                            << "link";
        QTest::newRow("log is a link") << "Photos.sqlite-wal"
                                       << "link";
    }
    // The named file is moved aside, or was never there (the -shm may not exist), and a FIFO or a
    // link to the moved file takes its place. Parsing on a worker with a 5-second wait keeps a
    // blocking open from hanging the test thread; the refusal names the file and arrives as
    // SqliteException.
    void filesThatAreNoRegularFilesAreRefused() {
        QFETCH(QString, name);
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString path = library(ios16()).writeWal(dir.filePath("Photos.sqlite"));
        const QString file = dir.filePath(name);
        QVERIFY(QFile::rename(file, dir.filePath("elsewhere")) || !QFileInfo::exists(file));
        if (kind == "fifo")
            QCOMPARE(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
        else
            QVERIFY(QFile::link(dir.filePath("elsewhere"), file));
        auto parse = [path] { return PhotosDbParser::parse(path); };
        auto parsed = runOnWorker(parse);
        QVERIFY2(QTest::qWaitFor([&] { return parsed.isReady(); }, 5000), "the parse waits on the file");
        try {
            sync(parsed);
            QFAIL("expected SqliteException");
        } catch (const SqliteException &e) {
            QCOMPARE(e.message, file + (kind == "fifo" ? QString(" is not a regular file; it is not read")
                                                       : QString(" is a symbolic link; it is not read")));
        }
    }
};

// Runs the tests under a QCoreApplication, whose event loop qWaitFor and the worker tasks need.
QTEST_GUILESS_MAIN(TestPhotosDbParser)
#include "test_photos_db_parser.moc"
