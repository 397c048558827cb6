/*
 * Tests MediaItem in three slots: values derived from the path, identity by path alone, and field
 * defaults. derivedValues is table-driven, and each row names the expected directory, database
 * key, extension and HEIC flag.
 */
#include "models/media_item.h"

#include <QTest>

class TestMediaItem : public QObject {
    Q_OBJECT
private slots:
    void derivedValues_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("directory");
        QTest::addColumn<QString>("dbKey");
        QTest::addColumn<QString>("extension");
        QTest::addColumn<bool>("heic");
        // Expected values: the directory drops the leading slash, the key is uppercased, and the
        // extension is lowercased with its dot.
        QTest::newRow("camera roll") << "/DCIM/100APPLE/IMG_0001.HEIC" << "IMG_0001.HEIC" << "DCIM/100APPLE"
                                     << "DCIM/100APPLE/IMG_0001.HEIC" << ".heic" << true;
        // A file at the top level has an empty directory, and its key keeps the leading slash.
        QTest::newRow("top of device") << "/IMG.JPG" << "IMG.JPG" << "" << "/IMG.JPG" << ".jpg" << false;
        QTest::newRow("letter case") << "/DCIM/100apple/img_0001.heic" << "img_0001.heic" << "DCIM/100apple"
                                     << "DCIM/100APPLE/IMG_0001.HEIC" << ".heic" << true;
        QTest::newRow("heif") << "/DCIM/A/X.HEIF" << "X.HEIF" << "DCIM/A" << "DCIM/A/X.HEIF" << ".heif" << true;
        // ".heics" is not taken as HEIC, though its key is still uppercased.
        QTest::newRow("heics") << "/DCIM/A/X.heics" << "X.heics" << "DCIM/A" << "DCIM/A/X.HEICS" << ".heics"
                               << false;
        // Only the text after the last dot counts as the extension.
        QTest::newRow("several dots") << "/DCIM/A/IMG.0001.JPG" << "IMG.0001.JPG" << "DCIM/A"
                                      << "DCIM/A/IMG.0001.JPG" << ".jpg" << false;
        QTest::newRow("no dot") << "/DCIM/A/README" << "README" << "DCIM/A" << "DCIM/A/README" << "" << false;
    }
    void derivedValues() {
        QFETCH(QString, path);
        QFETCH(QString, name);
        // Size, date and type are fixed because the derived values come from path and name only.
        const MediaItem item(path, name, 0, std::nullopt, MediaType::photo);
        QTEST(item.directory(), "directory");
        QTEST(item.dbKey(), "dbKey");
        QTEST(item.extension(), "extension");
        QTEST(item.isHeic(), "heic");
    }

    void identityIsThePath() {
        // a and b differ in size, date, type and favourite, yet must compare and hash as equal.
        MediaItem a("/DCIM/A/1.JPG", "1.JPG", 10, std::nullopt, MediaType::photo);
        MediaItem b("/DCIM/A/1.JPG", "1.JPG", 99, QDateTime::currentDateTime(), MediaType::video);
        b.favorite = true;
        QVERIFY(a == b);
        QCOMPARE(qHash(a), qHash(b));
        // The hash equals the path string's hash, so identity rests on the path alone.
        QCOMPARE(qHash(a), qHash(QString("/DCIM/A/1.JPG")));
        QVERIFY(!(a == MediaItem("/DCIM/A/2.JPG", "1.JPG", 10, std::nullopt, MediaType::photo)));
        QSet<MediaItem> set{a};
        QVERIFY(set.contains(b));
    }

    void defaults() {
        const MediaItem item("/DCIM/A/1.MOV", "1.MOV", 0, std::nullopt, MediaType::video);
        // Every optional field starts empty and every flag starts false.
        QVERIFY(!item.created && !item.width && !item.duration && !item.latitude && !item.liveVideoPath);
        QVERIFY(!item.hidden && !item.favorite && !item.trashed && !item.isLiveCompanion);
        QVERIFY(item.albumIds.isEmpty());
        // The enum's string form is qualified by its type name.
        QCOMPARE(toString(MediaType::livePhoto), QString("MediaType.livePhoto"));
    }
};

QTEST_GUILESS_MAIN(TestMediaItem)
#include "test_media_item.moc"
