/*
 * A modal dialog that picks an optional from and to day, in the Gregorian calendar or, when the
 * language is "fa", the Jalali one. Preset chips set both ends at once; two Field cards each edit
 * one end through year, month and day drop-downs. A user choice travels Dropdown → Field::_emit →
 * makeDate → setFrom or setTo, which keep from no later than to, then _refresh rewrites every text
 * and feeds the current values back into both fields. Theme and language changes also run
 * _refresh. showDateRangeDialog opens the dialog and returns its range only when it is accepted.
 */
#include "ui/widgets/date_range_dialog.h"

#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "ui/widgets/common.h"
#include "ui/widgets/flow_layout.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

struct YearMonthDay {
    int y = 0, m = 0, d = 0;
};

// A day's year, month and day in the dialog's calendar.
YearMonthDay partsOf(const QDate &date, bool jalali) {
    // Gregorian parts come straight from QDate; otherwise Fmt::toJalali's three values are taken
    // as year, month and day.
    if (!jalali)
        return {date.year(), date.month(), date.day()};
    const QList<int> j = Fmt::toJalali(date.year(), date.month(), date.day());
    return {j[0], j[1], j[2]};
}

// The day's first moment: where the clocks jump at midnight, local midnight does not exist.
QDateTime dayStart(const QDate &day) {
    return day.startOfDay(Qt::LocalTime);
}

// A drop-down of integer values without an underline; each entry shows its label on one line, cut with an
// ellipsis. A current value outside the list shows the first value. Only the user's choice is reported.
class Dropdown : public QComboBox {
public:
    Dropdown(std::function<void(int)> onChanged, QWidget *parent) : QComboBox(parent), _onChanged(std::move(onChanged)) {
        // With Ignored width and room for two characters, the lists share the row by their stretch
        // factors rather than by their longest label.
        setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        setMinimumContentsLength(2);
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // activated fires only for a user's pick, so the setCurrentIndex calls in set are not
        // reported back; the index check guards against stale indexes.
        connect(this, &QComboBox::activated, this, [this](int index) {
            if (index >= 0 && index < _values.size())
                _onChanged(_values[index]);
        });
    }

    void set(const QList<int> &values, int current, const std::function<QString(int)> &label) {
        QStringList labels;
        for (int v : values)
            labels << label(v);
        // Items are rebuilt only when values or labels change, so a refresh with the same lists
        // keeps the current items.
        if (values != _values || labels != _labels) {
            _values = values;
            _labels = labels;
            clear();
            addItems(labels);
        }
        const int at = int(values.indexOf(current));
        // A current value not in the list gives indexOf −1, raised to 0: values 2024 down to 2014
        // with current 2030 shows 2024. An empty list shows nothing.
        setCurrentIndex(values.isEmpty() ? -1 : std::max(0, at));
    }
    QList<int> values() const { return _values; }

private:
    std::function<void(int)> _onChanged;
    QList<int> _values;
    QStringList _labels;
};

} // namespace

// One labelled date editor: the label and the current value (with a clear button when set) above the year,
// month and day lists.
class DateRangeDialog::Field : public AppCard {
public:
    Field(std::function<void(std::optional<QDateTime>)> onChanged, QWidget *parent)
        : AppCard(new QWidget, QMargins(16, 14, 16, 14), 14, std::nullopt, {}, std::nullopt, parent),
          _onChanged(std::move(onChanged)) {
        QWidget *box = child();
        auto *column = new QVBoxLayout(box);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(10);
        auto *top = new QHBoxLayout;
        top->setSpacing(8);
        _label = new QLabel(box);
        _label->setObjectName(QStringLiteral("label"));
        top->addWidget(_label);
        top->addStretch(1);
        _value = new QLabel(box);
        _value->setObjectName(QStringLiteral("value"));
        top->addWidget(_value);
        // The clear button reports no date, so the dialog drops this end of the range.
        _clear = new ToolIconButton(Icon::close, QString(), [this] { _onChanged(std::nullopt); }, false,
                                    std::nullopt, box);
        _clear->setObjectName(QStringLiteral("clear"));
        top->addWidget(_clear);
        column->addLayout(top);

        auto *lists = new QHBoxLayout;
        lists->setSpacing(8);
        // Each list changes only its own part and takes the other two from what the field shows
        // now.
        _year = new Dropdown([this](int y) { _emit(y, _shown.m, _shown.d); }, box);
        _year->setObjectName(QStringLiteral("year"));
        _month = new Dropdown([this](int m) { _emit(_shown.y, m, _shown.d); }, box);
        _month->setObjectName(QStringLiteral("month"));
        _day = new Dropdown([this](int d) { _emit(_shown.y, _shown.m, d); }, box);
        _day->setObjectName(QStringLiteral("day"));
        // The year, month and day lists share the row in the ratio 3 : 4 : 2.
        lists->addWidget(_year, 3);
        lists->addWidget(_month, 4);
        lists->addWidget(_day, 2);
        column->addLayout(lists);
    }

    void set(const QString &label, const std::optional<QDateTime> &date, bool jalali) {
        // Kept for _emit, so dates built from later picks use the calendar of the last set.
        _jalali = jalali;
        const AppTokens &t = AppThemeX::tokens(this);
        const TextTheme &text = AppThemeX::text(this);
        text.labelLarge.withWeight(700).withColor(AppThemeX::colors(this).onSurface).applyTo(_label, label);
        if (date)
            text.labelLarge.withWeight(600).withColor(AppThemeX::colors(this).primary).applyTo(_value,
                                                                                              Fmt::date(*date, jalali));
        else
            text.labelLarge.withColor(t.muted).applyTo(_value, ::tr("gallery.date_any"));
        _clear->setTooltip(::tr("gallery.clear_filter"));
        _clear->setVisible(date.has_value());

        const YearMonthDay today = partsOf(QDate::currentDate(), jalali);
        const std::optional<YearMonthDay> selected =
            date ? std::optional<YearMonthDay>(partsOf(date->toLocalTime().date(), jalali)) : std::nullopt;
        // With no date the lists show today, so a first pick on any list yields a full date.
        _shown.y = selected ? selected->y : today.y;
        _shown.m = selected ? selected->m : today.m;
        const int length = monthLength(_shown.y, _shown.m, jalali);
        _shown.d = std::clamp(selected ? selected->d : today.d, 1, length);

        QList<int> years;
        // Years run from today's year down, newest first; an older selected year widens the list
        // to include it. A selected year after today's is not listed, so the list shows its first
        // entry.
        const int lowest = std::min(today.y - yearsBack, selected ? selected->y : today.y);
        for (int y = today.y; y >= lowest; --y)
            years << y;
        QList<int> months;
        for (int m = 1; m <= 12; ++m)
            months << m;
        QList<int> days;
        for (int d = 1; d <= length; ++d)
            days << d;
        // Year and day labels pass through Fmt::digits with the calendar flag; month labels come
        // from the calendar's month names, and an index past that list gives an empty label.
        const auto number = [jalali](int v) { return Fmt::digits(QString::number(v), jalali); };
        const QStringList names = jalali ? Fmt::jalaliMonths() : Fmt::monthsFull();
        _year->set(years, _shown.y, number);
        _month->set(months, _shown.m, [&names](int m) { return names.value(m - 1); });
        _day->set(days, _shown.d, number);
    }

private:
    // makeDate clamps the day to the month: showing 31 March and picking April gives _emit(y, 4,
    // 31), which yields 30 April.
    void _emit(int y, int m, int d) { _onChanged(makeDate(y, m, d, _jalali)); }

    std::function<void(std::optional<QDateTime>)> _onChanged;
    bool _jalali = false;
    YearMonthDay _shown;
    QLabel *_label;
    QLabel *_value;
    ToolIconButton *_clear;
    Dropdown *_year;
    Dropdown *_month;
    Dropdown *_day;
};

bool DateRangeDialog::jalali() {
    const Localization *loc = Localization::current();
    // Jalali only when a localization is active and its language code is "fa"; with none,
    // Gregorian.
    return loc && loc->languageCode() == u"fa";
}

QDateTime DateRangeDialog::yearStart(const QDate &today, bool jalali) {
    if (jalali)
        return Fmt::fromJalali(partsOf(today, true).y, 1, 1);
    return dayStart(QDate(today.year(), 1, 1));
}

int DateRangeDialog::monthLength(int y, int m, bool jalali) {
    // Jalali lengths come from Fmt::jalaliMonthLength; Gregorian ones from QDate's first day of
    // that month.
    return jalali ? Fmt::jalaliMonthLength(y, m) : QDate(y, m, 1).daysInMonth();
}

QDateTime DateRangeDialog::makeDate(int y, int m, int d, bool jalali) {
    // The day is clamped into 1..month length before building, so a day past the month's end lands
    // on its last day.
    const int day = std::clamp(d, 1, monthLength(y, m, jalali));
    return jalali ? Fmt::fromJalali(y, m, day) : dayStart(QDate(y, m, day));
}

DateRangeDialog::DateRangeDialog(QWidget *context, std::optional<QDateTime> from, std::optional<QDateTime> to)
    : AppDialog(context, DialogOptions{.maxWidth = maxWidth, .clearOf = context}), _from(std::move(from)),
      _to(std::move(to)), _header(new DialogHeader(Icon::calendarMonth, QString())) {
    setObjectName(QStringLiteral("dateRangeDialog"));
    auto *head = new QVBoxLayout;
    head->setSpacing(2);
    head->addWidget(_header);
    // The calendar's name sits under the title, past the header's tile.
    auto *under = new QHBoxLayout;
    under->addSpacing(44 + 14);
    _calendar = new QLabel(this);
    _calendar->setObjectName(QStringLiteral("calendar"));
    under->addWidget(_calendar, 1);
    head->addLayout(under);
    body()->addLayout(head);

    auto *chips = new QWidget(this);
    auto *flow = new FlowLayout(chips, 8, 8);
    flow->setContentsMargins(0, 0, 0, 0);
    // Each chip acts on the today of the build that showed it.
    const auto chip = [&](const char *name, std::function<void()> action) {
        auto *button = new QPushButton(chips);
        button->setObjectName(QString::fromLatin1(name));
        AppTheme::setButtonKind(button, ButtonKind::chip);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, std::move(action));
        flow->addWidget(button);
        _presets << button;
    };
    chip("range_all", [this] { preset(std::nullopt, std::nullopt); });
    chip("range_today", [this] { preset(dayStart(_today), dayStart(_today)); });
    // Whole calendar days back, so a daylight-saving change in between does not move the first day.
    chip("range_7", [this] { preset(dayStart(_today.addDays(-6)), dayStart(_today)); });
    chip("range_30", [this] { preset(dayStart(_today.addDays(-29)), dayStart(_today)); });
    chip("range_year", [this] { preset(yearStart(_today, jalali()), dayStart(_today)); });
    body()->addWidget(chips);

    _fromField = new Field([this](std::optional<QDateTime> d) { setFrom(d); }, this);
    _fromField->setObjectName(QStringLiteral("fromField"));
    body()->addWidget(_fromField);
    _toField = new Field([this](std::optional<QDateTime> d) { setTo(d); }, this);
    _toField->setObjectName(QStringLiteral("toField"));
    body()->addWidget(_toField);

    _clear = new QPushButton(this);
    _clear->setObjectName(QStringLiteral("clearAll"));
    AppTheme::setButtonKind(_clear, ButtonKind::text);
    connect(_clear, &QPushButton::clicked, this, [this] { preset(std::nullopt, std::nullopt); });
    _cancel = new QPushButton(this);
    _cancel->setObjectName(QStringLiteral("cancel"));
    AppTheme::setButtonKind(_cancel, ButtonKind::text);
    connect(_cancel, &QPushButton::clicked, this, [this] { reject(); });
    // The accept callback holds a QPointer, so it does nothing if the dialog is already destroyed
    // when it runs.
    QPointer<DateRangeDialog> self(this);
    _done = new GradientButton(QString(), Icon::check, [self] {
        if (self)
            self->accept();
    });
    _done->setObjectName(QStringLiteral("done"));
    footer()->addWidget(_clear);
    footer()->addStretch(1);
    footer()->addWidget(_cancel);
    footer()->addWidget(_done);

    // A theme or language change reruns _refresh, which rewrites all texts and icons and switches
    // calendars when the language changes.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
    _refresh();
}

void DateRangeDialog::preset(std::optional<QDateTime> from, std::optional<QDateTime> to) {
    _from = std::move(from);
    _to = std::move(to);
    _refresh();
}

void DateRangeDialog::setFrom(std::optional<QDateTime> date) {
    _from = date;
    // A from later than to pulls to up to it, so the range never inverts: to 3 May, new from 9 May
    // gives both 9 May.
    if (date && _to && *_to < *date)
        _to = date;
    _refresh();
}

void DateRangeDialog::setTo(std::optional<QDateTime> date) {
    _to = date;
    // The mirror of setFrom: a to earlier than from pulls from down to it.
    if (date && _from && *_from > *date)
        _from = date;
    _refresh();
}

void DateRangeDialog::_refresh() {
    // Today is read again on each refresh, so the fields' default year, month and day and the
    // chips follow the date.
    _today = QDate::currentDate();
    const bool fa = jalali();
    const TextTheme &text = AppThemeX::text(this);
    const AppTokens &t = AppThemeX::tokens(this);
    _header->setTitle(::tr("gallery.date_filter"));
    text.bodyMedium.withColor(t.muted).applyTo(_calendar,
                                               ::tr(fa ? "gallery.calendar_jalali" : "gallery.calendar_gregorian"));
    // Indexed by chip position, so this order must match the order the chips are created in the
    // constructor.
    static const char *const presetKeys[] = {"gallery.range_all", "gallery.range_today", "gallery.range_7",
                                             "gallery.range_30", "gallery.range_year"};
    const qreal dpr = devicePixelRatioF();
    for (qsizetype i = 0; i < _presets.size(); ++i) {
        _presets[i]->setText(::tr(QString::fromLatin1(presetKeys[i])));
        _presets[i]->setIcon(QIcon(MaterialIcons::pixmap(Icon::bolt, AppThemeX::colors(this).primary, 14, dpr)));
        _presets[i]->setIconSize(QSize(14, 14));
    }
    // The fields are rebuilt from _from and _to on every refresh, so their lists always reflect
    // any adjustment made by setFrom or setTo.
    _fromField->set(::tr("gallery.date_from"), _from, fa);
    _toField->set(::tr("gallery.date_to"), _to, fa);
    _clear->setText(::tr("gallery.clear_filter"));
    _clear->setIcon(QIcon(MaterialIcons::pixmap(Icon::clear, AppThemeX::colors(this).primary, 18, dpr)));
    _cancel->setText(::tr("common.cancel"));
    _done->setLabel(::tr("common.done"));
}

QCoro::Task<std::optional<DateRange>> showDateRangeDialog(QWidget *context, std::optional<QDateTime> from,
                                                          std::optional<QDateTime> to) {
    // Without a context no dialog is made and the result is no range.
    if (!context)
        co_return std::nullopt;
    QPointer<DateRangeDialog> dialog = new DateRangeDialog(context, std::move(from), std::move(to));
    const int result = co_await openDialog(QPointer<AppDialog>(dialog.data()));
    // The dialog may be destroyed while the await is pending; the QPointer then reads null and the
    // result is no range.
    if (!dialog)
        co_return std::nullopt;
    std::optional<DateRange> chosen;
    // The range is read only on Accepted; cancel or close give no range, and the dialog is freed
    // later in either case.
    if (result == AppDialog::Accepted)
        chosen = dialog->range();
    dialog->deleteLater();
    co_return chosen;
}
