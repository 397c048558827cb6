/*
 * Checks Fmt, which writes numbers, sizes, decimals, percents, durations, times left and dates in
 * English or in Persian with its own digits and signs. Data-driven rows pair an input with the
 * exact expected string. Jalali conversion is checked on fixed days and by a round trip over every
 * day from 1900 to 2099, along with its leap years and month lengths. Excerpts are checked for
 * length and for keeping surrogate pairs whole.
 */
#include "core/utils/fmt.h"

#include <QTest>

using namespace std::chrono_literals;

class TestFmt : public QObject {
    Q_OBJECT
private slots:
    // With fa true, only the ASCII digits become Persian digits; letters and the dot stay as they
    // are.
    void digits() {
        QCOMPARE(Fmt::digits("a1.50", false), QString("a1.50"));
        QCOMPARE(Fmt::digits("a1.50", true), QString("a۱.۵۰"));
        QCOMPARE(Fmt::digits("0123456789", true), QString("۰۱۲۳۴۵۶۷۸۹"));
        // An emoji (a surrogate pair) and Arabic-Indic digits pass through untouched.
        QCOMPARE(Fmt::digits(QString::fromUtf8("😀7٣"), true), QString::fromUtf8("😀۷٣"));
    }

    void number_data() {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<bool>("fa");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << qint64(0) << false << "0";
        QTest::newRow("999") << qint64(999) << false << "999";
        QTest::newRow("1000") << qint64(1000) << false << "1,000";
        QTest::newRow("12345") << qint64(12345) << false << "12,345";
        QTest::newRow("1000000") << qint64(1000000) << false << "1,000,000";
        // Persian grouping uses the separator U+066C that tables() checks, with Persian digits.
        QTest::newRow("fa 1000") << qint64(1000) << true << "۱٬۰۰۰";
        // The minus sign stays ahead of the grouped digits.
        QTest::newRow("negative") << qint64(-1234) << false << "-1,234";
    }
    void number() {
        QFETCH(qint64, n);
        QFETCH(bool, fa);
        QFETCH(QString, text);
        QCOMPARE(Fmt::number(n, fa), text);
    }

    void bytes_data() {
        QTest::addColumn<qint64>("n");
        QTest::addColumn<bool>("fa");
        QTest::addColumn<QString>("text");
        const qint64 tb = qint64(1) << 40;
        QTest::newRow("0") << qint64(0) << false << "0 B";
        // Negative sizes come out as zero bytes.
        QTest::newRow("negative") << qint64(-5) << false << "0 B";
        QTest::newRow("fa 0") << qint64(0) << true << "۰ بایت";
        // Below 1024 the count is whole bytes, with no decimal.
        QTest::newRow("1023") << qint64(1023) << false << "1023 B";
        QTest::newRow("1024") << qint64(1024) << false << "1.0 KB";
        QTest::newRow("1536") << qint64(1536) << false << "1.5 KB";
        // 1280 / 1024 = 1.25, shown as 1.3: a half rounds up.
        QTest::newRow("tie rounds up") << qint64(1280) << false << "1.3 KB";
        // 100 KB, 1024 KB and 2000 TB are shown without a decimal, while 1.0 to 3.0 keep one.
        QTest::newRow("100 KB") << qint64(100 * 1024) << false << "100 KB";
        // One byte short of a MB stays in KB: 1048575 / 1024 ≈ 1023.999, rounded to 1024 rather
        // than moved up a unit.
        QTest::newRow("1048575") << qint64(1048575) << false << "1024 KB";
        QTest::newRow("1048576") << qint64(1048576) << false << "1.0 MB";
        QTest::newRow("GB") << qint64(3) * 1024 * 1024 * 1024 << false << "3.0 GB";
        // TB is the last unit, so 2000 TB is not carried any further.
        QTest::newRow("2000 TB") << 2000 * tb << false << "2000 TB";
        QTest::newRow("fa 1536: the Persian decimal sign") << qint64(1536) << true << "۱٫۵ کیلوبایت";
    }
    void bytes() {
        QFETCH(qint64, n);
        QFETCH(bool, fa);
        QFETCH(QString, text);
        QCOMPARE(Fmt::bytes(n, fa), text);
    }

    // Decimals and percentages in each language's own signs and digits.
    void decimalsAndPercents() {
        // Trailing zeros fill out the places asked for: 33.0546 to 5 places gives 33.05460.
        QCOMPARE(Fmt::decimal(33.0546, 5, false), QString("33.05460"));
        QCOMPARE(Fmt::decimal(33.0546, 5, true), QString("۳۳٫۰۵۴۶۰"));
        // -51.268 to 2 places rounds to 51.27, and an ASCII minus precedes the Persian digits.
        QCOMPARE(Fmt::decimal(-51.268, 2, true), QString("-۵۱٫۲۷"));
        QCOMPARE(Fmt::decimal(2.5, 0, false), QString("3")); // a half rounds away from zero
        QCOMPARE(Fmt::percent(87, false), QString("87%"));
        QCOMPARE(Fmt::percent(87, true), QString("۸۷٪"));
        // Percents round to a whole number: 45.6 gives 46, followed by the Persian percent sign.
        QCOMPARE(Fmt::percent(45.6, true), QString("۴۶٪"));
        QCOMPARE(Fmt::percent(100, true), QString("۱۰۰٪"));
        QCOMPARE(Fmt::percent(0, false), QString("0%"));
    }

    // A text of any length from the phone comes out at most as long as asked, its cut marked.
    void excerpts() {
        // The default length is 160. A text of exactly 160 stays whole, and a longer one becomes
        // 159 characters plus U+2026.
        QCOMPARE(Fmt::excerpt("Sara's iPhone"), QString("Sara's iPhone"));
        const QString exact(160, u'x');
        QCOMPARE(Fmt::excerpt(exact), exact);
        const QString cut = Fmt::excerpt(QString(405'000, u'x'));
        QCOMPARE(cut, QString(159, u'x') + QChar(0x2026));
        // The limit counts the ellipsis: a limit of 4 leaves 3 letters.
        QCOMPARE(Fmt::excerpt("abcdef", 4), QString("abc…"));
        // An emoji is kept whole or left out, never split into a lone half.
        const QString emoji = QString::fromUtf8("ab😀cd");
        // The emoji is two UTF-16 units: ab(2) + emoji(2) + …(1) = 5, so a limit of 4 drops it and
        // a limit of 5 keeps it.
        QCOMPARE(Fmt::excerpt(emoji, 4), QString::fromUtf8("ab…"));
        QCOMPARE(Fmt::excerpt(emoji, 5), QString::fromUtf8("ab😀…"));
    }

    void durations_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<QString>("text");
        QTest::newRow("5 s") << qint64(5000) << "00:05";
        QTest::newRow("3599 s") << qint64(3599000) << "59:59";
        // Hours appear only from 3600 s upward; below that the form is mm:ss.
        QTest::newRow("3600 s") << qint64(3600000) << "01:00:00";
        // 61999 ms is 61 whole seconds; the extra 999 ms are dropped.
        QTest::newRow("fractions drop") << qint64(61999) << "01:01";
        // Hours neither wrap at 24 nor stop at two digits.
        QTest::newRow("100 h") << qint64(100) * 3600000 << "100:00:00";
    }
    void durations() {
        QFETCH(qint64, ms);
        QFETCH(QString, text);
        QCOMPARE(Fmt::duration(std::chrono::milliseconds(ms), false), text);
    }

    void durationForms() {
        QCOMPARE(Fmt::duration(3661s, true), QString("۰۱:۰۱:۰۱"));
        // These fit a rounding to whole milliseconds followed by dropping the fraction of a
        // second. 59999.6 ms rounds to 60000, giving 01:00, and 59999.4 ms rounds to 59999, giving
        // 00:59.
        QCOMPARE(Fmt::seconds(59.9996, false), QString("01:00"));
        QCOMPARE(Fmt::seconds(59.9994, false), QString("00:59"));
        QCOMPARE(Fmt::seconds(5, true), QString("۰۰:۰۵"));
    }

    void eta_data() {
        QTest::addColumn<qint64>("ms");
        QTest::addColumn<bool>("fa");
        QTest::addColumn<QString>("text");
        // In these rows a time left shows at most two units, largest first.
        QTest::newRow("45 s") << qint64(45000) << false << "45s";
        QTest::newRow("90 s") << qint64(90000) << false << "1m 30s";
        QTest::newRow("3 h 5 min") << qint64((3 * 60 + 5) * 60000) << false << "3h 5m";
        QTest::newRow("fa 45 s") << qint64(45000) << true << "۴۵ ثانیه";
        QTest::newRow("fa 90 s") << qint64(90000) << true << "۱ دقیقه ۳۰ ثانیه";
        QTest::newRow("fa 3 h 5 min") << qint64((3 * 60 + 5) * 60000) << true << "۳ ساعت ۵ دقیقه";
    }
    void eta() {
        QFETCH(qint64, ms);
        QFETCH(bool, fa);
        QFETCH(QString, text);
        QCOMPARE(Fmt::eta(std::chrono::milliseconds(ms), fa), text);
    }

    void dates() {
        // This day is Jalali 1403/1/1, per the toJalali rows.
        const QDateTime nowruz(QDate(2024, 3, 20), QTime(9, 5), Qt::LocalTime);
        // An absent or invalid date gives an empty string in either language, with or without the
        // time.
        QCOMPARE(Fmt::date(std::nullopt, false), QString());
        QCOMPARE(Fmt::date(std::nullopt, true, true), QString());
        for (bool fa : {false, true}) {
            QCOMPARE(Fmt::date(QDateTime(), fa, true), QString());
            QCOMPARE(Fmt::monthYear(QDateTime(), fa), QString());
        }
        QCOMPARE(Fmt::date(nowruz, false), QString("20 Mar 2024"));
        QCOMPARE(Fmt::date(nowruz, true), QString("۱ فروردین ۱۴۰۳"));
        // The time follows the language's comma and one blank, never a double space.
        QCOMPARE(Fmt::date(nowruz, false, true), QString("20 Mar 2024, 09:05"));
        // Persian puts its own comma, ، , before the time.
        QCOMPARE(Fmt::date(nowruz, true, true), QString("۱ فروردین ۱۴۰۳، ۰۹:۰۵"));
        QCOMPARE(Fmt::date(QDateTime(QDate(2023, 12, 5), QTime(23, 59), Qt::LocalTime), false, true),
                 QString("5 Dec 2023, 23:59"));
        QCOMPARE(Fmt::monthYear(nowruz, false), QString("March 2024"));
        QCOMPARE(Fmt::monthYear(nowruz, true), QString("فروردین ۱۴۰۳"));
        // One day earlier falls in the last month of the year before.
        QCOMPARE(Fmt::monthYear(QDateTime(QDate(2024, 3, 19), QTime(12, 0), Qt::LocalTime), true),
                 QString("اسفند ۱۴۰۲"));
    }

    void toJalali_data() {
        QTest::addColumn<QDate>("gregorian");
        QTest::addColumn<QList<int>>("jalali");
        // toJalali returns year, month and day in that order.
        QTest::newRow("nowruz 1403") << QDate(2024, 3, 20) << QList<int>{1403, 1, 1};
        QTest::newRow("eve of 1403") << QDate(2024, 3, 19) << QList<int>{1402, 12, 29};
        // 1403 is a leap year, so its last month has a day 30, which falls on 2025-03-20.
        QTest::newRow("leap day 1403") << QDate(2025, 3, 20) << QList<int>{1403, 12, 30};
        QTest::newRow("2000-01-01") << QDate(2000, 1, 1) << QList<int>{1378, 10, 11};
    }
    void toJalali() {
        QFETCH(QDate, gregorian);
        QFETCH(QList<int>, jalali);
        QCOMPARE(Fmt::toJalali(gregorian.year(), gregorian.month(), gregorian.day()), jalali);
    }

    void fromJalali() {
        const QDateTime d = Fmt::fromJalali(1404, 1, 1);
        QCOMPARE(d.date(), QDate(2025, 3, 21));
        // fromJalali gives local midnight of that day.
        QCOMPARE(d.timeSpec(), Qt::LocalTime);
        QCOMPARE(d.time(), QTime(0, 0));
        QCOMPARE(Fmt::fromJalali(1378, 10, 11).date(), QDate(2000, 1, 1));
        // Day 30 of the last month of a common year is the next day.
        QCOMPARE(Fmt::fromJalali(1404, 12, 30).date(), QDate(2026, 3, 21));
        QCOMPARE(Fmt::fromJalali(1405, 1, 1).date(), QDate(2026, 3, 21));
    }

    void everyDayRoundTrips() {
        int days = 0;
        // The range covers 200 years at 365 days, plus the 49 leap days from 1904 to 2096 (1900 is
        // not a leap year), which makes 73049. The count check below proves that the loop saw
        // every day.
        for (QDate d(1900, 1, 1); d <= QDate(2099, 12, 31); d = d.addDays(1), ++days) {
            const QList<int> j = Fmt::toJalali(d.year(), d.month(), d.day());
            // The ISO date in the message names the failing day.
            QVERIFY2(j[1] >= 1 && j[1] <= 12 && j[2] >= 1 && j[2] <= Fmt::jalaliMonthLength(j[0], j[1]),
                     qPrintable(d.toString(Qt::ISODate)));
            if (Fmt::fromJalali(j[0], j[1], j[2]).date() != d)
                QFAIL(qPrintable(d.toString(Qt::ISODate)));
        }
        QCOMPARE(days, 73049);
    }

    void leapYears() {
        QList<int> leap;
        for (int y = 1390; y <= 1416; ++y) {
            if (Fmt::isJalaliLeap(y))
                leap << y;
        }
        // Leap years are four apart, except 1403 to 1408, which are five apart.
        QCOMPARE(leap, (QList<int>{1391, 1395, 1399, 1403, 1408, 1412, 1416}));
    }

    void monthLengths() {
        QCOMPARE(Fmt::jalaliMonthLength(1403, 1), 31);
        QCOMPARE(Fmt::jalaliMonthLength(1403, 6), 31);
        QCOMPARE(Fmt::jalaliMonthLength(1403, 7), 30);
        QCOMPARE(Fmt::jalaliMonthLength(1403, 11), 30);
        QCOMPARE(Fmt::jalaliMonthLength(1403, 12), 30);
        // The last month has 30 days in the leap year 1403 and 29 in the common year 1404.
        QCOMPARE(Fmt::jalaliMonthLength(1404, 12), 29);
    }

    void tables() {
        // The ten digits run from U+06F0 for zero to U+06F9 for nine.
        QCOMPARE(Fmt::persianDigits().size(), 10);
        QCOMPARE(Fmt::persianDigits().first(), QString(QChar(0x06F0)));
        QCOMPARE(Fmt::persianDigits().last(), QString(QChar(0x06F9)));
        QCOMPARE(Fmt::thousandsSeparator(true), QString(QChar(0x066C)));
        QCOMPARE(Fmt::byteUnits(false), (QStringList{"B", "KB", "MB", "GB", "TB"}));
        QCOMPARE(Fmt::byteUnits(true).last(), QString("ترابایت"));
        // Indexes start at zero, so 8 is the ninth month.
        QCOMPARE(Fmt::monthsShort().at(8), QString("Sep"));
        QCOMPARE(Fmt::monthsFull().at(11), QString("December"));
        QCOMPARE(Fmt::jalaliMonths().size(), 12);
        QCOMPARE(Fmt::jalaliMonths().at(11), QString("اسفند"));
    }
};

QTEST_GUILESS_MAIN(TestFmt)
#include "test_fmt.moc"
