// The date-range dialog on the real widgets, driven through its lists, chips and buttons, in the Gregorian and
// the Jalali calendar.
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/widgets/common.h"
#include "ui/widgets/date_range_dialog.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

namespace {

using Date = std::optional<QDateTime>;

// Midnight local time on a Gregorian date, e.g. day(2024, 3, 5) for 5 March 2024; the tests use it
// both as a starting value for the dialog and as the value they expect back when a day is chosen.
QDateTime day(int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(0, 0)); }

// Per-test environment: a throwaway home for the preferences file, a Localization that reads
// translations from the source tree, and a visible, active top-level window for the dialog to open
// over. The members must stay in this order, because prefs needs home and localization needs
// prefs.
struct Rig {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    QWidget window;

    explicit Rig(const QString &language) {
        // The language is switched only when it differs from the current one, and the coroutine is
        // waited on with sync. The language also picks the calendar: "fa" gives Jalali lists, as
        // the tests check.
        if (language != localization.languageCode())
            sync(localization.setLanguage(language));
        window.resize(1000, 900);
        window.show();
        // The window is made active so that QTest's mouse clicks and the Escape key reach the
        // dialog's widgets; the result of the wait is ignored.
        QApplication::setActiveWindow(&window);
        (void)QTest::qWaitForWindowActive(&window);
    }
};

// The dialog opened through showDateRangeDialog, and what the task completed with.
struct Opened {
    // Holds the running coroutine. It is declared before finished and result, which are
    // initialised after it, so run must already be suspended on the open dialog by then; a value
    // written before that point would be reset.
    QCoro::Task<> task;
    bool finished = false;
    std::optional<DateRange> result;
    DateRangeDialog *dialog = nullptr;

    // Once run has started, the dialog is open, so it is taken as the last AppDialog open over the
    // window. If nothing opened, dialog stays null, and the tests' QVERIFY(o.dialog) reports that.
    Opened(QWidget *window, Date from, Date to) : task(run(this, window, from, to)) {
        const QList<AppDialog *> open = openDialogs(window);
        if (!open.isEmpty())
            dialog = qobject_cast<DateRangeDialog *>(open.last());
    }
    // result becomes nullopt when the dialog is dismissed and a DateRange when Done is pressed, as
    // the tests check. finished is set after result, so a waiter that sees finished can already
    // read result.
    static QCoro::Task<> run(Opened *self, QWidget *window, Date from, Date to) {
        self->result = co_await showDateRangeDialog(window, from, to);
        self->finished = true;
    }
    // Each date field is a widget named, for example, "fromField" that holds combo boxes named
    // "year", "month" and "day". The lookup goes by object name, so if the dialog renames any of
    // them, these calls return null.
    QComboBox *list(const char *field, const char *which) const {
        return dialog->findChild<QWidget *>(field)->findChild<QComboBox *>(which);
    }
    // The field's shown date, read from the plainText property of its "value" label, for example
    // "1 Mar 2024" or "Any date".
    QString value(const char *field) const {
        return dialog->findChild<QWidget *>(field)->findChild<QLabel *>("value")->property("plainText").toString();
    }
    // Buttons and preset chips are also found by object name: "done", "cancel", "clearAll",
    // "range_all", "range_today", "range_7", "range_30", "range_year".
    QWidget *button(const char *name) const { return dialog->findChild<QWidget *>(name); }
    // Dismisses the dialog and waits for the task, which writes into this object when it ends.
    void closeAndWait() {
        // The null check means a dialog that never opened ends in a failed wait instead of a
        // crash.
        if (dialog)
            dialog->reject();
        // A QVERIFY inside a void helper only returns from the helper when it fails; the calling
        // test goes on running.
        QVERIFY(QTest::qWaitFor([this] { return finished; }));
    }
};

// Picks entry index of a list the way a user does: open its popup and click the entry.
void choose(QComboBox *combo, int index) {
    // The index is checked first; if the check fails, the helper returns before anything is
    // clicked.
    QVERIFY(index >= 0 && index < combo->count());
    combo->showPopup();
    QAbstractItemView *view = combo->view();
    // It waits for the popup to appear, then scrolls the entry into view so its visualRect lies
    // inside the viewport before the click.
    QTRY_VERIFY(view->isVisible());
    const QModelIndex entry = view->model()->index(index, 0);
    view->scrollTo(entry);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, view->visualRect(entry).center());
    // The popup closing confirms that the click landed on an entry and was taken.
    QTRY_VERIFY(!view->isVisible());
}

void chooseText(QComboBox *combo, const QString &text) {
    // The search goes by shown text, which uses Persian digits in "fa", so callers pass
    // Fmt::digits text there, as the Esfand row does.
    const int index = combo->findText(text);
    QVERIFY2(index >= 0, qPrintable(text));
    choose(combo, index);
}

// The text a list entry is expected to show for v: Persian digits when fa, Latin digits otherwise.
QString n(int v, bool fa) { return Fmt::digits(QString::number(v), fa); }

} // namespace

// Each test opens the dialog through Opened and drives it with real clicks. It then either presses
// Done and checks the result, or closes the dialog with closeAndWait.
class TestDateRangeDialog : public QObject {
    Q_OBJECT
private slots:
    // Assets, fonts and the light theme are set once, before any dialog is built, so every test
    // sees the same styling.
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
    }

    void opensEmptyOnToday_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("gregorian") << "en";
        QTest::newRow("jalali") << "fa";
    }
    // With no dates, both fields show the any-date text and hide their clear buttons, and every
    // list starts at today in the active calendar.
    void opensEmptyOnToday() {
        QFETCH(QString, language);
        const bool fa = language == "fa";
        Rig rig(language);
        Opened o(&rig.window, std::nullopt, std::nullopt);
        QVERIFY(o.dialog);
        QCOMPARE(o.value("fromField"), ::tr("gallery.date_any"));
        QCOMPARE(o.value("toField"), ::tr("gallery.date_any"));
        QVERIFY(!o.dialog->findChild<QWidget *>("fromField")->findChild<QWidget *>("clear")->isVisibleTo(o.dialog));
        QCOMPARE(o.dialog->findChild<QLabel *>("calendar")->property("plainText").toString(),
                 ::tr(fa ? "gallery.calendar_jalali" : "gallery.calendar_gregorian"));

        const QDate now = QDate::currentDate();
        const QList<int> j = Fmt::toJalali(now.year(), now.month(), now.day());
        // j is computed in both languages but only read for "fa", where y, m and d become the
        // Jalali year, month and day.
        const int y = fa ? j[0] : now.year(), m = fa ? j[1] : now.month(), d = fa ? j[2] : now.day();
        for (const char *field : {"fromField", "toField"}) {
            QComboBox *years = o.list(field, "year");
            // 26 entries: this year first, then counting down to 25 years earlier (y, y-1, …,
            // y-25).
            QCOMPARE(years->count(), 26);
            QCOMPARE(years->itemText(0), n(y, fa));
            QCOMPARE(years->itemText(25), n(y - 25, fa));
            QCOMPARE(years->currentText(), n(y, fa));
            QComboBox *months = o.list(field, "month");
            QCOMPARE(months->count(), 12);
            QCOMPARE(months->itemText(0), fa ? QString("فروردین") : QString("January"));
            QCOMPARE(months->itemText(11), fa ? QString("اسفند") : QString("December"));
            QCOMPARE(months->currentIndex(), m - 1);
            QComboBox *days = o.list(field, "day");
            QCOMPARE(days->count(), DateRangeDialog::monthLength(y, m, fa));
            QCOMPARE(days->currentText(), n(d, fa));
            // The last day entry equals the count, so the list runs from 1 to the month's length.
            QCOMPARE(days->itemText(days->count() - 1), n(days->count(), fa));
        }
        QTest::mouseClick(o.button("done"), Qt::LeftButton);
        QTRY_VERIFY(o.finished);
        // Done with nothing picked gives an engaged optional holding an empty range, which is
        // distinct from the nullopt returned on dismissal.
        QCOMPARE(o.result, std::optional<DateRange>(DateRange{}));
    }

    void dismissingReturnsNothing_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("cancel") << "cancel";
        QTest::newRow("outside") << "outside";
        QTest::newRow("escape") << "escape";
    }
    void dismissingReturnsNothing() {
        QFETCH(QString, how);
        Rig rig("en");
        // The "outside" case clicks at (3, 3) of the dialog itself; the "escape" case sends the
        // key to whichever widget has focus.
        Opened o(&rig.window, day(2024, 3, 1), day(2024, 3, 9));
        // An edit first: it never reaches the caller.
        QTest::mouseClick(o.button("range_all"), Qt::LeftButton);
        QCOMPARE(o.dialog->range(), DateRange{});
        if (how == "cancel")
            QTest::mouseClick(o.button("cancel"), Qt::LeftButton);
        else if (how == "outside")
            QTest::mouseClick(o.dialog, Qt::LeftButton, {}, QPoint(3, 3));
        else
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(o.finished);
        // The result is nullopt even though range_all had already changed the dialog's range.
        QCOMPARE(o.result, std::nullopt);
    }

    void clearAndAllTimeEmptyBothAndStayOpen() {
        Rig rig("en");
        Opened o(&rig.window, day(2024, 3, 1), day(2024, 3, 9));
        QCOMPARE(o.value("fromField"), QString("1 Mar 2024"));
        QCOMPARE(o.value("toField"), QString("9 Mar 2024"));
        QTest::mouseClick(o.button("clearAll"), Qt::LeftButton);
        // Both "clearAll" and the "range_all" chip empty the range without closing the dialog.
        QCOMPARE(o.dialog->range(), DateRange{});
        QCOMPARE(o.value("fromField"), QString("Any date"));
        QVERIFY(o.dialog->isVisible() && !o.finished);

        QTest::mouseClick(o.button("range_today"), Qt::LeftButton);
        // The today chip sets From and To to the same moment, today's midnight.
        QCOMPARE(o.dialog->range(), (DateRange{day(QDate::currentDate().year(), QDate::currentDate().month(),
                                                   QDate::currentDate().day()),
                                               QDateTime(QDate::currentDate(), QTime(0, 0))}));
        QTest::mouseClick(o.button("range_all"), Qt::LeftButton);
        QCOMPARE(o.dialog->range(), DateRange{});
        QVERIFY(o.dialog->isVisible() && !o.finished);

        // One field's own clear button clears only its date.
        QTest::mouseClick(o.button("range_7"), Qt::LeftButton);
        QWidget *clearTo = o.dialog->findChild<QWidget *>("toField")->findChild<QWidget *>("clear");
        // The clear button is visible only while its field holds a date; in opensEmptyOnToday it
        // was hidden.
        QVERIFY(clearTo->isVisible());
        QTest::mouseClick(clearTo, Qt::LeftButton);
        QVERIFY(o.dialog->range().from.has_value());
        QVERIFY(!o.dialog->range().to.has_value());
        QTest::mouseClick(o.button("done"), Qt::LeftButton);
        QTRY_VERIFY(o.finished);
        // range_7 sets From to today minus 6 days, seven days counting today; only To was cleared,
        // so From keeps that value.
        QCOMPARE(o.result->from, QDateTime(QDate::currentDate().addDays(-6), QTime(0, 0)));
        QCOMPARE(o.result->to, std::nullopt);
    }

    // Editing one end so that it passes the other moves the other end to the same moment, so From
    // never comes after To.
    void thePairStaysOrdered() {
        Rig rig("en");
        {
            // To holds 20 March; choosing 5 March in To, with From on 10 March, moves both to 5 March.
            Opened o(&rig.window, day(2024, 3, 10), day(2024, 3, 20));
            chooseText(o.list("toField", "day"), "5");
            QCOMPARE(o.dialog->range(), (DateRange{day(2024, 3, 5), day(2024, 3, 5)}));
            o.closeAndWait();
        }
        {
            // From on 1 March, To on 5 March; choosing 10 March in From moves both to 10 March.
            Opened o(&rig.window, day(2024, 3, 1), day(2024, 3, 5));
            chooseText(o.list("fromField", "day"), "10");
            QCOMPARE(o.dialog->range(), (DateRange{day(2024, 3, 10), day(2024, 3, 10)}));
            o.closeAndWait();
        }
        {
            // A To late on the same day is not before a From at its midnight.
            const QDateTime late(QDate(2024, 3, 10), QTime(23, 59, 59, 999));
            Opened o(&rig.window, day(2024, 3, 2), late);
            chooseText(o.list("fromField", "day"), "10");
            // late is kept, because 10 March at midnight is not after 10 March at 23:59:59.999.
            QCOMPARE(o.dialog->range(), (DateRange{day(2024, 3, 10), late}));
            o.closeAndWait();
        }
    }

    // Cairo's clocks jumped from 00:00 to 01:00 on 26 April 2024: that day starts at 01:00. A From chosen on
    // that day is a real moment, so choosing 20 April in To moves From back with it instead of leaving the
    // start after the end.
    void aDayThatStartsInADaylightSavingGap() {
        // The time zone is switched for this scope. The test is skipped when the machine's zone
        // data has no gap, since then there is nothing to test.
        LocalZone cairo("Africa/Cairo");
        if (QDateTime(QDate(2024, 4, 26), QTime(0, 0), Qt::LocalTime).isValid())
            QSKIP("this machine's zone data has no gap at Cairo's midnight of 2024-04-26");
        const QDateTime gapDay = QDate(2024, 4, 26).startOfDay(Qt::LocalTime);
        QCOMPARE(gapDay.time(), QTime(1, 0));
        for (QDate d(2024, 1, 1); d.year() == 2024; d = d.addDays(1)) {
            // makeDate must give a valid moment on the same date for every day of 2024, including
            // 26 April, when midnight does not exist.
            const QDateTime made = DateRangeDialog::makeDate(d.year(), d.month(), d.day(), false);
            QVERIFY2(made.isValid() && made.date() == d, qPrintable(d.toString(Qt::ISODate)));
        }
        QVERIFY(DateRangeDialog::yearStart(QDate(2024, 4, 26), false).isValid());

        Rig rig("en");
        Opened o(&rig.window, day(2024, 4, 1), day(2024, 4, 30));
        chooseText(o.list("fromField", "day"), "26");
        // From becomes 01:00, the day's real start, instead of an invalid midnight.
        QCOMPARE(o.dialog->range().from, std::optional<QDateTime>(gapDay));
        QCOMPARE(o.value("fromField"), Fmt::date(gapDay, false));
        chooseText(o.list("toField", "day"), "20");
        // 20 April comes before a From of 26 April at 01:00, so From moves to 20 April midnight
        // too.
        QCOMPARE(o.dialog->range(), (DateRange{day(2024, 4, 20), day(2024, 4, 20)}));
        QCOMPARE(o.value("fromField"), Fmt::date(day(2024, 4, 20), false));
        o.closeAndWait();
        // closeAndWait rejects the dialog, so the edits are never returned.
        QCOMPARE(o.result, std::nullopt);
    }

    // Changing the month or year clamps the day to the new month's length. In Gregorian rows: 31
    // Jan 2023 becomes 28 Feb, 31 Jan 2024 becomes 29 Feb, and 29 Feb 2024 becomes 28 Feb 2023. In
    // Jalali rows: day 31 of month 6 becomes day 30 of month 7, and day 30 of month 12 in 1403
    // becomes day 29 in 1404.
    void monthLengthsClampTheDay_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QDateTime>("start");
        QTest::addColumn<QString>("list");
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QDateTime>("expected");
        QTest::newRow("31 January to February") << "en" << day(2023, 1, 31) << "month" << "February"
                                                << day(2023, 2, 28);
        QTest::newRow("31 January to February, leap year") << "en" << day(2024, 1, 31) << "month" << "February"
                                                           << day(2024, 2, 29);
        QTest::newRow("29 February to a common year") << "en" << day(2024, 2, 29) << "year" << "2023"
                                                      << day(2023, 2, 28);
        QTest::newRow("day 31 of Shahrivar to Mehr") << "fa" << Fmt::fromJalali(1402, 6, 31) << "month" << "مهر"
                                                     << Fmt::fromJalali(1402, 7, 30);
        QTest::newRow("30 Esfand of a leap year to a common year")
            << "fa" << Fmt::fromJalali(1403, 12, 30) << "year" << Fmt::digits("1404", true)
            << Fmt::fromJalali(1404, 12, 29);
    }
    void monthLengthsClampTheDay() {
        QFETCH(QString, language);
        QFETCH(QDateTime, start);
        QFETCH(QString, list);
        QFETCH(QString, choice);
        QFETCH(QDateTime, expected);
        Rig rig(language);
        Opened o(&rig.window, start, std::nullopt);
        // The temporary from qPrintable lives until the end of this full expression, which covers
        // the lookup.
        QComboBox *combo = o.list("fromField", qPrintable(list));
        chooseText(combo, choice);
        QCOMPARE(o.dialog->range().from, std::optional<QDateTime>(expected));
        // The day list follows the new month's length.
        const bool fa = language == "fa";
        const Date from = o.dialog->range().from;
        const QDate d = from->date();
        const QList<int> j = Fmt::toJalali(d.year(), d.month(), d.day());
        QCOMPARE(o.list("fromField", "day")->count(),
                 fa ? Fmt::jalaliMonthLength(j[0], j[1]) : d.daysInMonth());
        QCOMPARE(o.value("fromField"), Fmt::date(expected, fa));
        o.closeAndWait();
    }

    // When a field has no date, the first pick takes its other parts from the shown values, which
    // are today's month and year. Only the edited field gets a date.
    void firstChoiceWithoutADateUsesTheShownValues() {
        Rig rig("en");
        Opened o(&rig.window, std::nullopt, std::nullopt);
        const QDate now = QDate::currentDate();
        // Day 1 of today's month and year.
        chooseText(o.list("toField", "day"), "1");
        QCOMPARE(o.dialog->range().to, std::optional<QDateTime>(day(now.year(), now.month(), 1)));
        QVERIFY(!o.dialog->range().from);
        o.closeAndWait();
    }

    void yearListReachesAnOldDate() {
        Rig rig("en");
        const int thisYear = QDate::currentDate().year();
        Opened o(&rig.window, day(thisYear - 40, 6, 15), std::nullopt);
        QComboBox *years = o.list("fromField", "year");
        // A starting date 40 years back extends the From year list to 41 entries, this year down
        // to that one. To has no date, so it keeps the default 26.
        QCOMPARE(years->count(), 41);
        QCOMPARE(years->itemText(0), QString::number(thisYear));
        QCOMPARE(years->itemText(40), QString::number(thisYear - 40));
        QCOMPARE(years->currentText(), QString::number(thisYear - 40));
        QCOMPARE(o.list("toField", "year")->count(), 26);
        o.closeAndWait();
    }

    void presetsInBothCalendars_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("fa") << "fa";
    }
    void presetsInBothCalendars() {
        QFETCH(QString, language);
        const bool fa = language == "fa";
        Rig rig(language);
        Opened o(&rig.window, std::nullopt, std::nullopt);
        const QDate now = QDate::currentDate();
        const QDateTime today(now, QTime(0, 0));
        QTest::mouseClick(o.button("range_year"), Qt::LeftButton);
        const QList<int> j = Fmt::toJalali(now.year(), now.month(), now.day());
        // In "fa", "This year" starts on day 1 of month 1 of the current Jalali year, converted
        // back to Gregorian; otherwise it starts on 1 January.
        const QDateTime start = fa ? Fmt::fromJalali(j[0], 1, 1) : day(now.year(), 1, 1);
        QCOMPARE(o.dialog->range(), (DateRange{start, today}));
        if (fa) {
            const QDate s = start.date();
            QCOMPARE(Fmt::toJalali(s.year(), s.month(), s.day()), (QList<int>{j[0], 1, 1}));
            QVERIFY(o.value("fromField").contains(QString("فروردین")));
        } else {
            QVERIFY(o.value("fromField").startsWith(QString("1 Jan ")));
        }
        QTest::mouseClick(o.button("range_7"), Qt::LeftButton);
        QCOMPARE(o.dialog->range(), (DateRange{QDateTime(now.addDays(-6), QTime(0, 0)), today}));
        // range_30 counts today too, so From is 29 days back: 29 × 86400 = 2,505,600 seconds.
        QTest::mouseClick(o.button("range_30"), Qt::LeftButton);
        QCOMPARE(o.dialog->range(), (DateRange{QDateTime(now.addDays(-29), QTime(0, 0)), today}));
        // Without daylight-saving in between, that is today minus 2,505,600 seconds.
        if (today.offsetFromUtc() == QDateTime(now.addDays(-29), QTime(0, 0)).offsetFromUtc())
            QCOMPARE(o.dialog->range().from, std::optional<QDateTime>(today.addSecs(-2505600)));
        // Persian digits on the lists, and the chip labels in the language.
        QCOMPARE(o.list("fromField", "day")->itemText(0), fa ? QString("۱") : QString("1"));
        // The chip's label is the translation of its key, so it changes with the language.
        QCOMPARE(static_cast<QPushButton *>(o.button("range_7"))->text(), ::tr("gallery.range_7"));
        o.closeAndWait();
    }
};

// QTEST_MAIN rather than the GUI-less form, because the widgets need a QApplication.
QTEST_MAIN(TestDateRangeDialog)
#include "test_date_range_dialog.moc"
