#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

// The formatting of what the screens show, in both interface languages. Every formatting function takes fa,
// true under Persian: Persian digits, Persian unit words and the Jalali calendar. No state.
class Fmt {
public:
    Fmt() = delete;

    // ---- tables ----
    // The Persian digits for 0 to 9 (U+06F0 to U+06F9).
    static const QStringList &persianDigits();
    // "," in English, "٬" (U+066C) in Persian.
    static QString thousandsSeparator(bool fa);
    // Units in order of powers of 1024.
    static const QStringList &byteUnits(bool fa);
    static const QStringList &monthsShort();
    static const QStringList &monthsFull();
    // The Jalali months 1 to 12, at index 0 to 11.
    static const QStringList &jalaliMonths();
    // The Persian words of eta(), with their blanks.
    static QString etaHoursWord();       // " ساعت "
    static QString etaMinutesWord();     // " دقیقه "
    static QString etaMinutesEndWord();  // " دقیقه"
    static QString etaSecondsWord();     // " ثانیه"

    // ---- formatting ----
    // The text with every ASCII digit replaced by its Persian digit under fa.
    static QString digits(const QString &text, bool fa);
    // At least two ASCII digits, 0 to 9 with a leading "0" (hours, minutes, months, days): "07", "12".
    static QString twoDigits(qint64 n);
    // Digits grouped by thousands. A negative count gets a leading "-".
    static QString number(qint64 n, bool fa);
    // A real number with a fixed count of decimals, rounded to the nearest: "33.05460" in English, with the
    // Persian digits and the Persian decimal sign "٫" (U+066B) under fa.
    static QString decimal(double value, int decimals, bool fa);
    // A percentage of whole percents, rounded to the nearest: "87%" in English, "۸۷٪" (U+066A) under fa.
    static QString percent(double percents, bool fa);
    // A size with one unit: "1.5 KB", "1024 KB", "0 B"; its decimal sign is the language's.
    static QString bytes(qint64 n, bool fa);
    // mm:ss below one hour, else hh:mm:ss.
    static QString duration(std::chrono::milliseconds d, bool fa);
    // duration() of that many seconds, rounded to whole milliseconds.
    static QString seconds(double s, bool fa);
    // Remaining time: "3h 5m", "1m 30s", "45s".
    static QString eta(std::chrono::milliseconds d, bool fa);
    // Day, month name and year in local time, optionally the time after the language's comma (", hh:mm" or
    // "، hh:mm"); none or an invalid date-time gives "".
    static QString date(const std::optional<QDateTime> &dateTime, bool fa, bool withTime = false);
    // A text from the phone, its database or a tool cut to at most maxLength characters, the cut marked with
    // an ellipsis, so that no label lays out a text of any length whole; a surrogate pair is never split.
    static QString excerpt(const QString &text, qsizetype maxLength = 160);

    // Full month name and year in local time (gallery month headings); "" for an invalid date-time.
    static QString monthYear(const QDateTime &dateTime, bool fa);

    // The local calendar day of a date-time. Capture times read from the library are UTC; this reads their
    // local day without Qt's per-call look at the system's time zone, so that a list of 100,000 can be
    // grouped by month at once.
    static QDate localDate(const QDateTime &dateTime);

    // ---- Jalali calendar ----
    // [Jalali year, month, day] of a Gregorian day.
    static QList<int> toJalali(int gy, int gm, int gd);
    // The start of a Jalali day in local time (midnight, or the first local time after a gap that swallows
    // midnight). Out-of-range days are not rejected: they run on into the next days.
    static QDateTime fromJalali(int jy, int jm, int jd);
    static bool isJalaliLeap(int jy);
    // 29, 30 or 31.
    static int jalaliMonthLength(int jy, int jm);
};
