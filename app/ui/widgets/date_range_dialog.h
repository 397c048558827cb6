#pragma once

// The gallery's date filter: an optional first and last day, chosen in the Jalali calendar under Persian
// (Persian digits and month names) and in the Gregorian calendar otherwise, with five presets. The dialog only
// edits the two dates and reports them; the caller applies them.

#include "ui/dialog_host.h"

#include <QCoroTask>
#include <QDateTime>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class GradientButton;

// The range the user chose: the first and the last day (each at the start of its local day, unless the
// caller's own bound was kept); absent means no bound.
struct DateRange {
    std::optional<QDateTime> from;
    std::optional<QDateTime> to;
    bool operator==(const DateRange &) const = default;
};

class DateRangeDialog : public AppDialog {
    Q_OBJECT
public:
    static constexpr int maxWidth = 520;
    // The years a date field offers below this year when its date is not older.
    static constexpr int yearsBack = 25;

    DateRangeDialog(QWidget *context, std::optional<QDateTime> from, std::optional<QDateTime> to);

    // The working pair.
    DateRange range() const { return {_from, _to}; }
    // The calendar, digits and month names: Jalali under Persian.
    static bool jalali();
    // The start of the first day of today's year in the dialog's calendar (1 Farvardin or 1 January).
    static QDateTime yearStart(const QDate &today, bool jalali);
    // The number of days of month m of year y in the Jalali or the Gregorian calendar.
    static int monthLength(int y, int m, bool jalali);
    // The start of day (y, m, d) of that calendar, d first clamped to the month's length.
    static QDateTime makeDate(int y, int m, int d, bool jalali);

    // Sets both dates at once; the dialog stays open.
    void preset(std::optional<QDateTime> from, std::optional<QDateTime> to);
    // What the From and To fields report: a date, or none to clear their own date.
    void setFrom(std::optional<QDateTime> date);
    void setTo(std::optional<QDateTime> date);

private:
    class Field;
    void _refresh();

    std::optional<QDateTime> _from;
    std::optional<QDateTime> _to;
    QDate _today; // read at each build; the presets act on the one that showed them
    DialogHeader *_header;
    QLabel *_calendar;
    QList<QPushButton *> _presets;
    Field *_fromField;
    Field *_toField;
    QPushButton *_clear;
    QPushButton *_cancel;
    GradientButton *_done;
};

// Opens the dialog with the range the caller holds, below context (the toolbar of the chip that opens it)
// where the window has room, so that the toolbar stays in sight. Completes with the working range when the
// user presses Done, and with nothing after Cancel, Escape or a click outside.
QCoro::Task<std::optional<DateRange>> showDateRangeDialog(QWidget *context, std::optional<QDateTime> from,
                                                          std::optional<QDateTime> to);
