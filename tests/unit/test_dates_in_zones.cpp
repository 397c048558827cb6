// Day bounds under a time zone whose clocks skip local midnight (Asia/Tehran switched to daylight-saving
// time at 00:00 on the first days of spring until 2022).
#include "core/utils/fmt.h"
#include "providers/library_provider.h"
#include "session_support.h"

#include <QTest>

#include <ctime>

namespace {

// Every item shares the folder, the third argument and the photo type, so the date filter can tell
// them apart only by capture time.
MediaItemPtr itemAt(const QString &name, const QDateTime &when) {
    return std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, 1, when, MediaType::photo);
}

// Keeps the list's order; the shown columns list items newest first, so the QTEST below checks the
// order of visible() as well as its members.
QStringList names(const MediaList &list) {
    QStringList out;
    for (const auto &i : list)
        out << i->name();
    return out;
}

} // namespace

class TestDatesInZones : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // TZ is set and tzset() called before any local-time conversion, so the C library and
        // Qt::LocalTime use this zone for the rest of the process.
        qputenv("TZ", "Asia/Tehran");
        tzset();
        // The fixture only means something where midnight of 2022-03-22 does not exist.
        if (QDateTime(QDate(2022, 3, 22), QTime(0, 0), Qt::LocalTime).isValid())
            QSKIP("this machine's zone data has no gap at Tehran's midnight of 2022-03-22");
    }

    void jalaliDayStartsInAGap() {
        // The day's local midnight does not exist, so its start must be 01:00, the first valid
        // local time of that date, and it must print with that date rather than slip to the day
        // before.
        const QDateTime start = Fmt::fromJalali(1401, 1, 2);
        QVERIFY(start.isValid());
        QCOMPARE(start.date(), QDate(2022, 3, 22));
        QCOMPARE(start.time(), QTime(1, 0));
        QCOMPARE(Fmt::date(start, false), QString("22 Mar 2022"));
        // Every day of the years around it starts at a valid time on its own date.
        for (int jy = 1399; jy <= 1402; ++jy) {
            for (int jm = 1; jm <= 12; ++jm) {
                for (int jd = 1; jd <= Fmt::jalaliMonthLength(jy, jm); ++jd) {
                    // Converting each start's Gregorian date back must give the same Jalali
                    // triple, so a start pushed onto a neighbouring date fails here.
                    const QDateTime d = Fmt::fromJalali(jy, jm, jd);
                    QVERIFY(d.isValid());
                    QCOMPARE(Fmt::toJalali(d.date().year(), d.date().month(), d.date().day()),
                             QList<int>({jy, jm, jd}));
                }
            }
        }
        // Pins the leap rule over the range: the gaps are four years, except 1403 to 1408, which
        // is five.
        QList<int> leap;
        for (int jy = 1390; jy <= 1416; ++jy) {
            if (Fmt::isJalaliLeap(jy))
                leap << jy;
        }
        QCOMPARE(leap, QList<int>({1391, 1395, 1399, 1403, 1408, 1412, 1416}));
    }

    void dateFilterOverAGap_data() {
        QTest::addColumn<QDate>("from");
        QTest::addColumn<QDate>("to");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("the day that starts in the gap")
            << QDate(2022, 3, 22) << QDate(2022, 3, 22) << QStringList{"MORNING.JPG"};
        QTest::newRow("from that day on") << QDate(2022, 3, 22) << QDate() << QStringList{"NEXT.JPG", "MORNING.JPG"};
        QTest::newRow("up to the day before")
            << QDate() << QDate(2022, 3, 21) << QStringList{"LATE.JPG", "EARLIER.JPG"};
    }
    void dateFilterOverAGap() {
        QFETCH(QDate, from);
        QFETCH(QDate, to);
        TestHome home;
        PreferencesStore prefs(home.filePath("p.json"));
        SettingsProvider settings(prefs);
        DeviceProvider device(settings, Session::isolatedContext());
        LibraryProvider library(device, settings);
        // LATE sits at 23:30 on the day before the gap day, MORNING half an hour after that day's
        // first valid time, and NEXT at 00:30 the day after, so each bound has an item just on
        // either side of it.
        device.items = std::make_shared<MediaList>(MediaList{
            itemAt("EARLIER.JPG", QDateTime(QDate(2022, 3, 20), QTime(12, 0))),
            itemAt("LATE.JPG", QDateTime(QDate(2022, 3, 21), QTime(23, 30))),
            itemAt("MORNING.JPG", QDateTime(QDate(2022, 3, 22), QTime(1, 30))),
            itemAt("NEXT.JPG", QDateTime(QDate(2022, 3, 23), QTime(0, 30))),
        });
        ++device.libraryVersion;
        emit device.changed();

        // Bounds come in at noon, so the provider must widen them to whole days itself: from must
        // stay on its date although that date has no midnight, and to must reach 23:59:59.999. A
        // null date gives no bound.
        const auto bound = [](const QDate &d) {
            return d.isValid() ? std::optional<QDateTime>(QDateTime(d, QTime(12, 0))) : std::nullopt;
        };
        library.setDateRange(bound(from), bound(to));
        if (library.from) {
            QVERIFY(library.from->isValid());
            QCOMPARE(library.from->date(), from);
        }
        if (library.to) {
            QVERIFY(library.to->isValid());
            QCOMPARE(library.to->time(), QTime(23, 59, 59, 999));
        }
        QTEST(names(library.visible()), "shown");
    }
};

QTEST_GUILESS_MAIN(TestDatesInZones)
#include "test_dates_in_zones.moc"
