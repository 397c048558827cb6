// The keyboard-shortcuts reference: its eight rows in both languages, key caps that keep their left-to-right
// order under Persian, and the three ways it closes.
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/screens/shortcuts_dialog.h"
#include "ui/widgets/dialog_parts.h"

#include <QApplication>
#include <QTest>

namespace {

// Members are built in declaration order, so the home exists before the preferences file is placed
// in it, and the store exists before the localization takes it.
struct Rig {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    QWidget window;

    // The dialogs need a shown, active window as their parent, so they get real geometry and a
    // focus target; the Escape case types into the focused widget.
    Rig() {
        window.resize(1000, 800);
        window.show();
        QApplication::setActiveWindow(&window);
        (void)QTest::qWaitForWindowActive(&window);
    }
};

using Rows = QList<QPair<QString, QString>>;

} // namespace

class TestShortcutsDialog : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all tests: the asset root must be set before fonts are registered from it,
    // and the light theme is built for the fa locale.
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
    }

    void rowsInBothLanguages() {
        Rig rig;
        ShortcutsDialog dialog(&rig.window);
        dialog.open();
        const Rows persian{
            {"باز کردن پیش‌نمایش", "کلیک"},
            {"افزودن به انتخاب یا برداشتن از آن", "Ctrl + کلیک"},
            {"انتخاب یک بازه", "⇧ + کلیک"},
            {"انتخاب همه", "Ctrl + A"},
            {"لغو انتخاب", "Esc"},
            {"حذف موارد انتخاب‌شده از گوشی", "Delete"},
            {"مورد قبلی / بعدی در پیش‌نمایش", "← →"},
            {"نمایش یا پنهان کردن اطلاعات", "I"},
        };
        // rows() returns (action, key) pairs in display order; Latin key names and symbols stay as
        // they are, while the actions and the word for click are translated.
        QCOMPARE(dialog.rows(), persian);
        QCOMPARE(dialog.findChild<DialogHeader *>()->title(), QString("میان‌برهای صفحه‌کلید"));

        // Rows read right to left: the action at the right, its key cap at the left, laid out left to right.
        const QList<QWidget *> rows = dialog.findChildren<QWidget *>("shortcutRow");
        // One row widget for each pair above; each row must contain an "action" and a "keyCap"
        // child.
        QCOMPARE(rows.size(), 8);
        for (QWidget *row : rows) {
            QWidget *action = row->findChild<QWidget *>("action");
            QWidget *cap = row->findChild<QWidget *>("keyCap");
            // Under right-to-left, the key cap lies wholly to the left of its action: the cap's
            // right edge is less than the action's left edge.
            QVERIFY(cap->geometry().right() < action->geometry().left());
            // The cap keeps left-to-right order, so text such as "Ctrl + A" is not reversed inside
            // Persian rows.
            QCOMPARE(cap->layoutDirection(), Qt::LeftToRight);
            QCOMPARE(row->layoutDirection(), Qt::RightToLeft);
            // Key caps are machine text.
            QVERIFY(QFontInfo(cap->font()).fixedPitch());
            // QFontInfo compares the fonts actually resolved, not the requested names, so a
            // fallback font would fail here.
            QCOMPARE(QFontInfo(cap->font()).family(), QFontInfo(machineFont(11)).family());
        }

        // sync waits for the switch to finish; the dialog that is already open must retranslate
        // and lay itself out again without being reopened.
        sync(rig.localization.setLanguage("en"));
        QCOMPARE(dialog.rows().at(1), (QPair<QString, QString>("Add to or remove from the selection", "Ctrl + Click")));
        QCOMPARE(dialog.rows().at(2).second, QString("⇧ + Click"));
        // In English the order flips and the cap sits to the right; QTRY allows time for the
        // relayout after the language change.
        for (QWidget *row : dialog.findChildren<QWidget *>("shortcutRow"))
            QTRY_VERIFY(row->findChild<QWidget *>("keyCap")->geometry().left() >
                        row->findChild<QWidget *>("action")->geometry().right());
    }

    void bodyShowsThePanelsSurface() {
        Rig rig;
        AppTheme::install(AppTheme::light(QLocale("fa")));
        ShortcutsDialog dialog(&rig.window);
        dialog.open();
        // A short wait lets the dialog paint before the window is grabbed.
        QTest::qWait(30);
        const QImage shot = rig.window.grab().toImage();
        // The panel's rectangle is mapped into window coordinates so that it can index pixels in
        // the grab of the whole window.
        const QRect panel = QRect(dialog.panel()->mapTo(&rig.window, QPoint(0, 0)), dialog.panel()->size());
        // Inside the scrolling body, between the rows: the surface token, not the window's colour.
        QCOMPARE(shot.pixelColor(panel.center().x(), panel.top() + 8), AppThemeX::tokens().surface);
        QCOMPARE(shot.pixelColor(panel.left() + 8, panel.bottom() - 8), AppThemeX::tokens().surface);
        // The rounded corner shows what lies behind the panel.
        QVERIFY(shot.pixelColor(panel.left() + 1, panel.top() + 1) != AppThemeX::tokens().surface);
    }

    void closesThreeWays_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("close button") << "button";
        QTest::newRow("escape") << "escape";
        QTest::newRow("outside") << "outside";
    }
    void closesThreeWays() {
        QFETCH(QString, how);
        Rig rig;
        bool finished = false;
        // Takes the flag by reference and sets it only after the awaited dialog task finishes.
        auto run = [](QWidget *w, bool &done) -> QCoro::Task<> {
            co_await showShortcutsDialog(w);
            done = true;
        };
        // The task is kept in a local, and the dialog must already be open when the call returns,
        // as the next check requires.
        QCoro::Task<> task = run(&rig.window, finished);
        QCOMPARE(openDialogs(&rig.window).size(), 1);
        auto *dialog = qobject_cast<ShortcutsDialog *>(openDialogs(&rig.window).first());
        QVERIFY(dialog);
        // The panel stays within maxWidth and maxHeight even in a 1000 x 800 window.
        QVERIFY(dialog->panel()->width() <= ShortcutsDialog::maxWidth);
        QVERIFY(dialog->panel()->height() <= ShortcutsDialog::maxHeight);
        // The outside case clicks at (3, 3) of the dialog widget itself, near its corner and away
        // from the panel.
        if (how == "button")
            QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        else if (how == "escape")
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        else
            QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(3, 3));
        // Closing lets the awaited task finish, which sets the flag, and the dialog must then
        // leave the list of open dialogs.
        QTRY_VERIFY(finished);
        QTRY_VERIFY(openDialogs(&rig.window).isEmpty());
    }
};

QTEST_MAIN(TestShortcutsDialog)
#include "test_shortcuts_dialog.moc"
