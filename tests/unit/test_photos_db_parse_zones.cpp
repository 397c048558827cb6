// Capture times read from the library under a zone with daylight-saving changes: the same instants, and the
// same local clock times, as the local conversion gives, on both sides of each change.
#include "core/utils/fmt.h"
#include "photos_fixture.h"
#include "services/photos_db_parser.h"

#include <QTemporaryDir>
#include <QTest>

#include <ctime>

using namespace photos_fixture;

class TestPhotosDbParseZones : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        qputenv("TZ", "Europe/Berlin");
        tzset();
        if (QDateTime(QDate(2021, 3, 28), QTime(2, 30), Qt::LocalTime).isValid())
            QSKIP("this machine's zone data has no spring gap in Berlin");
    }

    void capturesAcrossDaylightSavingChanges() {
        // Around the spring change (01:00 UTC, 2021-03-28) and the autumn change (01:00 UTC, 2021-10-31).
        const QList<QDateTime> instants{
            QDateTime(QDate(2021, 3, 28), QTime(0, 59, 59, 999), Qt::UTC),
            QDateTime(QDate(2021, 3, 28), QTime(1, 0), Qt::UTC),
            QDateTime(QDate(2021, 10, 31), QTime(0, 30), Qt::UTC),
            QDateTime(QDate(2021, 10, 31), QTime(1, 30), Qt::UTC),
            QDateTime(QDate(2021, 12, 31), QTime(23, 30), Qt::UTC), // a new year in local time only
        };
        PhotosDb fixture;
        for (int i = 0; i < instants.size(); ++i)
            fixture.assets.append({.pk = i + 1, .filename = QString("IMG_%1.JPG").arg(i), .created = coreDataSeconds(instants[i])});
        QTemporaryDir dir;
        const PhotoDatabase db = PhotosDbParser::parse(fixture.write(dir.filePath("Photos.sqlite")));
        const QStringList expectedLocal{"2021-03-28T01:59:59.999", "2021-03-28T03:00:00.000",
                                        "2021-10-31T02:30:00.000", "2021-10-31T02:30:00.000",
                                        "2022-01-01T00:30:00.000"};
        for (int i = 0; i < instants.size(); ++i) {
            const AssetMeta *meta = db.assets.find(QString("DCIM/100APPLE/IMG_%1.JPG").arg(i));
            QVERIFY(meta && meta->created);
            const QDateTime local = QDateTime::fromMSecsSinceEpoch(instants[i].toMSecsSinceEpoch(), Qt::LocalTime);
            QCOMPARE(*meta->created, local);
            QCOMPARE(meta->created->toMSecsSinceEpoch(), instants[i].toMSecsSinceEpoch());
            QCOMPARE(meta->created->toLocalTime().toString("yyyy-MM-ddTHH:mm:ss.zzz"), expectedLocal[i]);
            QCOMPARE(meta->created->toLocalTime().isDaylightTime(), local.isDaylightTime());
            QCOMPARE(Fmt::date(*meta->created, false, true), Fmt::date(local, false, true));
            QCOMPARE(Fmt::date(*meta->created, true, true), Fmt::date(local, true, true));
            QCOMPARE(Fmt::monthYear(*meta->created, false), Fmt::monthYear(local, false));
            QCOMPARE(Fmt::localDate(*meta->created), local.date());
        }
        // The two autumn times read 02:30 on the clock but stay an hour apart.
        QCOMPARE(db.assets.find("DCIM/100APPLE/IMG_2.JPG")->created->secsTo(*db.assets.find("DCIM/100APPLE/IMG_3.JPG")->created),
                 3600);
    }
};

QTEST_GUILESS_MAIN(TestPhotosDbParseZones)
#include "test_photos_db_parse_zones.moc"
