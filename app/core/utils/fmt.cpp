/*
 * Turns counts, sizes, durations and dates into screen text for English or, under fa, Persian.
 * Each formatter builds the ASCII form with Qt's number functions and passes it through digits()
 * last, which swaps in the Persian digits; withDecimalSign swaps the decimal point before that.
 * The tables are function-local statics, built once on first use and alive for the whole process.
 * Dates under fa go through toJalali, and fromJalali goes the other way; isJalaliLeap is a round
 * trip through both, so jalaliMonthLength relies on the two agreeing.
 */
#include "core/utils/fmt.h"

#include <QDate>
#include <QTime>

#include <ctime>

#include <cmath>

namespace {

// Division rounding down and the non-negative remainder, so the calendar arithmetic holds for any sign.
int floorDiv(int a, int b) {
    // C++ division truncates toward zero, so one is taken off when a remainder exists and the
    // signs differ: floorDiv(-7, 2) is -3 truncated, then -4.
    const int q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// The remainder takes b's sign; for b > 0 it lies in 0 to b-1: floorMod(-7, 2) = -7 - 2 * -4 = 1.
int floorMod(int a, int b) { return a - b * floorDiv(a, b); }

// The English decimal point of a number written by Qt as the language's own decimal sign.
QString withDecimalSign(QString text, bool fa) {
    // Every '.' is replaced, so only a number's text is passed; it runs before digits(), which
    // leaves the new sign alone because it is no ASCII digit.
    if (fa)
        text.replace(u'.', QChar(0x066B));
    return text;
}

// A year divisible by 4 is leap unless it is a century not divisible by 400: 2024 and 2000 are
// leap, 1900 is not.
bool gregorianLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// February is always 28 here; toJalali counts the leap day through its year arithmetic, and
// fromJalali checks gregorianLeap itself.
constexpr int commonMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

} // namespace

// ---- tables ---------------------------------------------------------------------------------------------

const QStringList &Fmt::persianDigits() {
    // The index is the digit's value, which digits() relies on when it looks up c - '0'.
    static const QStringList table{QStringLiteral("۰"), QStringLiteral("۱"), QStringLiteral("۲"), QStringLiteral("۳"),
                                   QStringLiteral("۴"), QStringLiteral("۵"), QStringLiteral("۶"), QStringLiteral("۷"),
                                   QStringLiteral("۸"), QStringLiteral("۹")};
    return table;
}

QString Fmt::thousandsSeparator(bool fa) { return fa ? QStringLiteral("٬") : QStringLiteral(","); }

const QStringList &Fmt::byteUnits(bool fa) {
    // Both lists hold five units, matching the bound of 4 that bytes() puts on its index.
    static const QStringList en{QStringLiteral("B"), QStringLiteral("KB"), QStringLiteral("MB"), QStringLiteral("GB"),
                                QStringLiteral("TB")};
    static const QStringList persian{QStringLiteral("بایت"), QStringLiteral("کیلوبایت"), QStringLiteral("مگابایت"),
                                     QStringLiteral("گیگابایت"), QStringLiteral("ترابایت")};
    return fa ? persian : en;
}

const QStringList &Fmt::monthsShort() {
    static const QStringList table{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    return table;
}

const QStringList &Fmt::monthsFull() {
    static const QStringList table{"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};
    return table;
}

const QStringList &Fmt::jalaliMonths() {
    static const QStringList table{QStringLiteral("فروردین"), QStringLiteral("اردیبهشت"), QStringLiteral("خرداد"),
                                   QStringLiteral("تیر"),     QStringLiteral("مرداد"),    QStringLiteral("شهریور"),
                                   QStringLiteral("مهر"),     QStringLiteral("آبان"),     QStringLiteral("آذر"),
                                   QStringLiteral("دی"),      QStringLiteral("بهمن"),     QStringLiteral("اسفند")};
    return table;
}

// The words carry their own blanks, so eta() joins numbers and words without adding spaces.
QString Fmt::etaHoursWord() { return QStringLiteral(" ساعت "); }
QString Fmt::etaMinutesWord() { return QStringLiteral(" دقیقه "); }
QString Fmt::etaMinutesEndWord() { return QStringLiteral(" دقیقه"); }
QString Fmt::etaSecondsWord() { return QStringLiteral(" ثانیه"); }

// ---- formatting -----------------------------------------------------------------------------------------

QString Fmt::twoDigits(qint64 n) { return QString::number(n).rightJustified(2, u'0'); }

QString Fmt::digits(const QString &text, bool fa) {
    if (!fa)
        return text;
    // Only ASCII digits change; surrogate halves are never digits, so pairs pass through whole.
    const QStringList &table = persianDigits();
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        // The index c - '0' lies in 0 to 9, so at() never leaves the ten-entry table.
        if (c >= u'0' && c <= u'9')
            out += table.at(c.unicode() - u'0');
        else
            out += c;
    }
    return out;
}

QString Fmt::number(qint64 n, bool fa) {
    const bool negative = n < 0;
    // The magnitude as unsigned, so the smallest value does not overflow.
    const quint64 magnitude = negative ? quint64(0) - quint64(n) : quint64(n);
    const QString plain = QString::number(magnitude);
    const QString sep = thousandsSeparator(fa);
    QString out;
    // A separator follows a digit when the digits after it are a positive multiple of three:
    // "1234567" gets one after "1" (six follow) and after "4" (three follow), giving "1,234,567".
    for (qsizetype i = 0; i < plain.size(); ++i) {
        out += plain.at(i);
        const qsizetype following = plain.size() - i - 1;
        if (following > 0 && following % 3 == 0)
            out += sep;
    }
    if (negative)
        out.prepend(u'-');
    // The separator is added before digits(), which changes only ASCII digits and leaves either
    // separator as it is.
    return digits(out, fa);
}

QString Fmt::bytes(qint64 n, bool fa) {
    const QStringList &units = byteUnits(fa);
    if (n < 1)
        return digits(QStringLiteral("0 ") + units.first(), fa);
    // i is the power of 1024 at or below n, capped at 4, so sizes past the largest unit show as
    // thousands of TB.
    int i = int(std::floor(std::log(double(n)) / std::log(1024.0)));
    i = qBound(0, i, 4);
    const double base = std::pow(1024.0, i);
    const double v = double(n) / base;
    // Bytes and values of 100 or more show no decimals; the test uses v before rounding.
    const int decimals = (i == 0 || v >= 100) ? 0 : 1;
    // Round n / 1024^i to the decimals exactly, a tie upward (a double would misplace ties such as 1.25).
    using Wide = unsigned __int128;
    const Wide scale = decimals ? 10 : 1;
    // 128 bits keep n * 20 + 2^40 far from overflow for any qint64.
    const Wide divisor = Wide(1) << (10 * i);
    // Adding the divisor to twice the scaled count, then dividing by twice the divisor, rounds
    // half up: 1280 bytes gives (25600 + 1024) / 2048 = 13, so "1.3 KB"; 1536 gives 31744 / 2048 =
    // 15, so "1.5 KB".
    const Wide scaled = (Wide(n) * scale * 2 + divisor) / (divisor * 2);
    QString text;
    if (decimals == 0) {
        text = QString::number(quint64(scaled));
    } else {
        // scaled / 10 is the whole part and scaled % 10 the one decimal.
        text = withDecimalSign(QString::number(quint64(scaled / 10)) + u'.' + QString::number(quint64(scaled % 10)), fa);
    }
    return digits(text + u' ' + units.at(i), fa);
}

QString Fmt::decimal(double value, int decimals, bool fa) {
    // A negative count of decimals is taken as zero.
    return digits(withDecimalSign(QString::number(value, 'f', qMax(0, decimals)), fa), fa);
}

QString Fmt::percent(double percents, bool fa) {
    // llround takes halves away from zero: 87.5 gives 88. The Persian sign follows the Persian
    // digits.
    const QString whole = QString::number(std::llround(percents));
    return fa ? digits(whole, true) + QChar(0x066A) : whole + u'%';
}

QString Fmt::excerpt(const QString &text, qsizetype maxLength) {
    if (text.size() <= maxLength)
        return text;
    // One unit is left for the ellipsis: a 200-unit text with maxLength 160 keeps 159 units and
    // the ellipsis.
    qsizetype keep = qMax<qsizetype>(0, maxLength - 1);
    // When the last kept unit is a high surrogate its low half would be cut off, so the whole pair
    // goes and 158 units stay.
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    return text.left(keep) + QChar(0x2026);
}

QString Fmt::duration(std::chrono::milliseconds d, bool fa) {
    const qint64 ms = d.count();
    // 3,725,000 ms gives h = 1, totalMinutes = 62, m = 2 and s = 3725 - 3720 = 5, so "01:02:05".
    // Hours have no cap; twoDigits only pads.
    const qint64 h = ms / 3600000;
    const qint64 totalMinutes = ms / 60000;
    const qint64 m = totalMinutes - 60 * h;
    const qint64 s = ms / 1000 - 60 * totalMinutes;
    const QString text = h >= 1 ? twoDigits(h) + u':' + twoDigits(m) + u':' + twoDigits(s)
                                : twoDigits(m) + u':' + twoDigits(s);
    return digits(text, fa);
}

QString Fmt::seconds(double s, bool fa) {
    // 1.2345 s rounds to 1235 ms, which shows as "00:01".
    return duration(std::chrono::milliseconds(std::llround(s * 1000.0)), fa);
}

QString Fmt::eta(std::chrono::milliseconds d, bool fa) {
    const qint64 ms = d.count();
    const qint64 h = ms / 3600000;
    const qint64 totalMinutes = ms / 60000;
    const qint64 m = totalMinutes - 60 * h;
    const qint64 totalSeconds = ms / 1000;
    const qint64 s = totalSeconds - 60 * totalMinutes;
    const auto num = [](qint64 v) { return QString::number(v); };
    // 45,000 ms has no whole minute, so "45s"; 90,000 ms gives "1m 30s"; from one hour on the
    // seconds are dropped.
    if (!fa) {
        if (h >= 1)
            return num(h) + QStringLiteral("h ") + num(m) + u'm';
        if (totalMinutes < 1)
            return num(totalSeconds) + u's';
        return num(totalMinutes) + QStringLiteral("m ") + num(s) + u's';
    }
    QString text;
    if (h >= 1)
        text = num(h) + etaHoursWord() + num(m) + etaMinutesEndWord();
    else if (totalMinutes < 1)
        text = num(totalSeconds) + etaSecondsWord();
    else
        text = num(totalMinutes) + etaMinutesWord() + num(s) + etaSecondsWord();
    return digits(text, true);
}

QString Fmt::date(const std::optional<QDateTime> &dateTime, bool fa, bool withTime) {
    // An invalid date-time has no day to name; it reads as none.
    if (!dateTime || !dateTime->isValid())
        return QString();
    const QDateTime local = dateTime->toLocalTime();
    const QDate day = local.date();
    // The comma keeps the year and the hour apart, as two numbers side by side would not be.
    const QString time = withTime ? (fa ? QStringLiteral("، ") : QStringLiteral(", ")) +
                                        twoDigits(local.time().hour()) + u':' + twoDigits(local.time().minute())
                                  : QString();
    if (fa) {
        // toJalali gives [year, month, day], so the Persian text reads day, month name, year, and
        // digits() then converts the time as well.
        const QList<int> j = toJalali(day.year(), day.month(), day.day());
        return digits(QString::number(j[2]) + u' ' + jalaliMonths().at(j[1] - 1) + u' ' + QString::number(j[0]) +
                          time,
                      true);
    }
    return QString::number(day.day()) + u' ' + monthsShort().at(day.month() - 1) + u' ' + QString::number(day.year()) +
           time;
}

QDate Fmt::localDate(const QDateTime &dateTime) {
    // A local date-time already names its local day, and an invalid one has no instant to convert.
    if (dateTime.timeSpec() == Qt::LocalTime || !dateTime.isValid())
        return dateTime.date();
#ifdef Q_OS_UNIX
    const qint64 ms = dateTime.toMSecsSinceEpoch();
    // Seconds are rounded down for times before 1970 too: -1 ms becomes -1 s, not 0, so the day is
    // right at a midnight.
    const time_t seconds = time_t(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
    tm local{};
    // tm_year counts from 1900 and tm_mon from 0; if localtime_r fails, Qt's conversion below is
    // used.
    if (localtime_r(&seconds, &local))
        return QDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
#endif
    return dateTime.toLocalTime().date();
}

QString Fmt::monthYear(const QDateTime &dateTime, bool fa) {
    if (!dateTime.isValid())
        return QString();
    const QDate day = dateTime.toLocalTime().date();
    if (fa) {
        const QList<int> j = toJalali(day.year(), day.month(), day.day());
        return digits(jalaliMonths().at(j[1] - 1) + u' ' + QString::number(j[0]), true);
    }
    return monthsFull().at(day.month() - 1) + u' ' + QString::number(day.year());
}

// ---- Jalali calendar ------------------------------------------------------------------------------------

QList<int> Fmt::toJalali(int gy, int gm, int gd) {
    int jy = 0, y = 0;
    // After 1600 the count starts from a later base, which keeps the day counts small; the
    // arithmetic holds below it as well.
    if (gy > 1600) {
        jy = 979;
        y = gy - 1600;
    } else {
        y = gy - 621;
    }
    const int y2 = gm > 2 ? y + 1 : y;
    // y2 counts the year's own leap day only after February. Example 20 March 2024: y = 424, y2 =
    // 425, days = 154760 + 107 - 5 + 2 - 80 + 20 = 154804, plus 59 for January and February gives
    // 154863.
    int days = 365 * y + floorDiv(y2 + 3, 4) - floorDiv(y2 + 99, 100) + floorDiv(y2 + 399, 400) - 80 + gd;
    for (int month = 1; month < gm && month <= 12; ++month)
        days += commonMonthDays[month - 1];
    // 12053 days are 33 Jalali years with 8 leap days, 1461 days 4 years with one. Continuing: 12
    // cycles leave 10227 days and jy = 1375; 7 four-year spans leave 0 and jy = 1403.
    jy += 33 * floorDiv(days, 12053);
    days = floorMod(days, 12053);
    jy += 4 * floorDiv(days, 1461);
    days = floorMod(days, 1461);
    if (days > 365) {
        jy += floorDiv(days - 1, 365);
        days = floorMod(days - 1, 365);
    }
    int jm = 0, jd = 0;
    // The first six months have 31 days (186 in all), the rest 30; day 0 is 1 Farvardin 1403.
    if (days < 186) {
        jm = 1 + floorDiv(days, 31);
        jd = 1 + floorMod(days, 31);
    } else {
        jm = 7 + floorDiv(days - 186, 30);
        jd = 1 + floorMod(days - 186, 30);
    }
    return {jy, jm, jd};
}

QDateTime Fmt::fromJalali(int jy, int jm, int jd) {
    int gy = 0, y = 0;
    if (jy > 979) {
        gy = 1600;
        y = jy - 979;
    } else {
        gy = 621;
        y = jy;
    }
    // The inverse count: 1403/1/1 gives y = 424 and days = 154760 + 96 + 7 + 78 + 1 = 154942.
    int days = 365 * y + 8 * floorDiv(y, 33) + floorDiv(floorMod(y, 33) + 3, 4) + 78 + jd +
               (jm < 7 ? 31 * (jm - 1) : 30 * (jm - 7) + 186);
    // 146097 days are 400 Gregorian years: 154942 leaves 8845 with gy = 2000.
    gy += 400 * floorDiv(days, 146097);
    days = floorMod(days, 146097);
    // Only within 400-year spans past the first century; the century years there have no leap day,
    // which the adjustments of one day account for.
    if (days > 36524) {
        days -= 1;
        gy += 100 * floorDiv(days, 36524);
        days = floorMod(days, 36524);
        if (days >= 365)
            days += 1;
    }
    // 8845 days are 6 four-year spans and 79 days, so gy = 2024 and gd = 80; taking away January
    // (31) and February (29) gives 20 March.
    gy += 4 * floorDiv(days, 1461);
    days = floorMod(days, 1461);
    if (days > 365) {
        gy += floorDiv(days - 1, 365);
        days = floorMod(days - 1, 365);
    }
    int gd = days + 1;
    int gm = 1;
    for (; gm < 12; ++gm) {
        const int length = gm == 2 && gregorianLeap(gy) ? 29 : commonMonthDays[gm - 1];
        if (gd <= length)
            break;
        gd -= length;
    }
    // Where the clocks skip midnight, the day starts at its first local time that exists.
    return QDate(gy, gm, gd).startOfDay(Qt::LocalTime);
}

bool Fmt::isJalaliLeap(int jy) {
    // In a common year 30 Esfand does not exist and fromJalali runs on to the next year's first
    // day, so the round trip differs.
    const QDate g = fromJalali(jy, 12, 30).date();
    return toJalali(g.year(), g.month(), g.day()) == QList<int>{jy, 12, 30};
}

int Fmt::jalaliMonthLength(int jy, int jm) {
    // Months 1 to 6 have 31 days and 7 to 11 have 30; only Esfand depends on the year.
    if (jm <= 6)
        return 31;
    if (jm <= 11)
        return 30;
    return isJalaliLeap(jy) ? 30 : 29;
}
