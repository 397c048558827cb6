/*
 * Tests the in-window dialog host and the helpers around it. An AppDialog opens over a Window
 * whose button lies beneath it, and the tests check its placement, focus trapping, the scrim,
 * closing under the dismissible and busy options, awaiting through openDialog, the pausing of
 * window shortcuts, and how the panel sizes and animates. They also cover FlowLayout wrapping and
 * mirroring, isOpenableUrl, and the folder picker through PlatformAccess. Each test builds its own
 * window, and coroutines are awaited with sync().
 */
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "test_support.h"
#include "ui/dialog_host.h"
#include "ui/folder_picker.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"
#include "ui/widgets/flow_layout.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QShortcut>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A window with a button below where the dialogs open.
struct Window {
    // A shown, active top-level window whose "below" button is the target that a click or key must
    // not reach while a dialog is open.
    QWidget w;
    QPushButton *below;
    int belowClicks = 0;
    // The button sits at x 10..130 and y 10..50, so the click at (20, 20) in the first test lands
    // over it, while (5, 5) misses it.
    explicit Window() : below(new QPushButton(QStringLiteral("below"), &w)) {
        w.resize(900, 700);
        below->setGeometry(10, 10, 120, 40);
        QObject::connect(below, &QPushButton::clicked, &w, [this] { ++belowClicks; });
        w.show();
        // Activation lets key clicks and focus changes take effect; the wait's result is ignored
        // because the later checks fail anyway if activation never happens.
        QApplication::setActiveWindow(&w);
        (void)QTest::qWaitForWindowActive(&w);
        // The starting focus that openDialogCompletesWithTheResult expects to get back after the
        // dialog ends.
        below->setFocus();
    }
};

// A dialog with a header, two line edits named field0 and field1 so tests can tell which one holds
// focus, and an OK button that accepts; the caller owns it and deletes it.
AppDialog *dialogWithFields(QWidget *context, DialogOptions options = {}) {
    auto *dialog = new AppDialog(context, options);
    dialog->body()->addWidget(new DialogHeader(Icon::info, QStringLiteral("Title")));
    for (int i = 0; i < 2; ++i) {
        auto *edit = new QLineEdit;
        edit->setObjectName(QStringLiteral("field%1").arg(i));
        dialog->body()->addWidget(edit);
    }
    auto *ok = new QPushButton(QStringLiteral("OK"));
    QObject::connect(ok, &QPushButton::clicked, dialog, &AppDialog::accept);
    dialog->footer()->addWidget(ok);
    return dialog;
}

} // namespace

class TestDialogHost : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
    }

    void opensCentredInsideTheWindowAndBlocksWhatIsBelow() {
        Window win;
        // The context is the button, yet the check below shows the dialog parents itself to the
        // top-level window and covers it whole as the scrim.
        auto *dialog = dialogWithFields(win.below, {.maxWidth = 520});
        dialog->open();
        QVERIFY(dialog->isVisible());
        QCOMPARE(dialog->parentWidget(), &win.w);
        QCOMPARE(dialog->geometry(), win.w.rect());
        const QRect panel = dialog->panel()->geometry();
        QCOMPARE(panel.width(), 520);
        // The panel is 520 wide as asked and at most 700 - 120 = 580 high.
        QVERIFY(panel.height() <= win.w.height() - 120);
        QCOMPARE(panel.center().x(), win.w.rect().center().x());
        QCOMPARE(openDialogs(win.below), QList<AppDialog *>{dialog});
        // The first field has the focus, and Tab cycles inside the dialog, never to the window below.
        QCOMPARE(QApplication::focusWidget()->objectName(), QStringLiteral("field0"));
        // Six Tab presses run past the dialog's focusable widgets more than once, and each step
        // must stay off the window's button.
        for (int i = 0; i < 6; ++i) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QVERIFY(QApplication::focusWidget() != win.below);
        }
        // A click where the button below lies lands on the scrim.
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(20, 20));
        // The scrim swallows the click, and the default dismissible dialog finishes as Rejected
        // and leaves the open list.
        QCOMPARE(win.belowClicks, 0);
        QVERIFY(dialog->isFinished());
        QCOMPARE(dialog->result(), int(AppDialog::Rejected));
        QVERIFY(openDialogs(win.below).isEmpty());
        delete dialog;
    }

    // Expected outcomes per row: a busy dialog refuses both ways out, and one that is not
    // dismissible still yields to Escape.
    void closingRules_data() {
        QTest::addColumn<bool>("dismissible");
        QTest::addColumn<bool>("busy");
        QTest::addColumn<bool>("outsideCloses");
        QTest::addColumn<bool>("escapeCloses");
        QTest::newRow("dismissible") << true << false << true << true;
        QTest::newRow("not by outside click") << false << false << false << true;
        QTest::newRow("busy refuses all") << true << true << false << false;
    }

    void closingRules() {
        QFETCH(bool, dismissible);
        QFETCH(bool, busy);
        QFETCH(bool, outsideCloses);
        QFETCH(bool, escapeCloses);
        Window win;
        // Way 0 tries an outside click and way 1 tries Escape, each on a fresh dialog.
        for (int way = 0; way < 2; ++way) {
            auto *dialog = dialogWithFields(&win.w, {.dismissOnOutsideClick = dismissible});
            dialog->setBusy(busy);
            dialog->open();
            if (way == 0)
                QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
            else
                QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QCOMPARE(dialog->isFinished(), way == 0 ? outsideCloses : escapeCloses);
            // Accept while busy is refused, so the dialog is finished afterwards only if the first
            // attempt had already closed it.
            dialog->accept();
            QCOMPARE(dialog->isFinished(), !busy || (way == 0 ? outsideCloses : escapeCloses));
            // With busy cleared, accept always finishes it.
            dialog->setBusy(false);
            dialog->accept();
            QVERIFY(dialog->isFinished());
            delete dialog;
        }
    }

    void openDialogCompletesWithTheResult() {
        Window win;
        auto *dialog = dialogWithFields(&win.w);
        QPointer<AppDialog> guard(dialog);
        // The click is posted so that it runs only once sync has started the event loop that
        // awaits the dialog.
        QTimer::singleShot(0, dialog, [dialog] {
            QTest::mouseClick(dialog->findChild<QPushButton *>(), Qt::LeftButton);
        });
        QCOMPARE(sync(openDialog(guard)), int(AppDialog::Accepted));
        // The guard still points at the dialog after completion, so the caller deletes it.
        QVERIFY(guard);
        // The focus goes back to where it was.
        QCOMPARE(QApplication::focusWidget(), win.below);
        delete dialog;

        // A dialog deleted while it is awaited completes the await as Rejected rather than
        // hanging.
        auto *doomed = dialogWithFields(&win.w);
        QTimer::singleShot(0, doomed, [doomed] { delete doomed; });
        QCOMPARE(sync(openDialog(QPointer<AppDialog>(doomed))), int(AppDialog::Rejected));
    }

    void windowShortcutsWaitWhileADialogIsOpen() {
        Window win;
        int fired = 0;
        // A window shortcut fires while no dialog is open, stays silent while one is, and fires
        // again after reject.
        auto *shortcut = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_A), &win.w);
        connect(shortcut, &QShortcut::activated, &win.w, [&fired] { ++fired; });
        QTest::keyClick(win.below, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(fired, 1);
        auto *dialog = dialogWithFields(&win.w);
        dialog->open();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(fired, 1);
        dialog->reject();
        QTest::keyClick(win.below, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(fired, 2);
        delete dialog;
    }

    void panelFollowsTheWindowAndItsContent() {
        Window win;
        auto *dialog = new AppDialog(&win.w, {.maxWidth = 600});
        auto *box = new QWidget;
        box->setFixedHeight(100);
        dialog->body()->addWidget(box);
        dialog->open();
        const int small = dialog->panel()->height();
        // 100 of content plus at least 48 of panel chrome.
        QVERIFY(small >= 100 + 48);
        box->setFixedHeight(2000);
        QTRY_VERIFY(dialog->panel()->height() > small);
        // Content of 2000 is capped at the window height 700 - 120 = 580; after the resize the
        // width becomes 500 - 48 = 452, narrower than maxWidth.
        QCOMPARE(dialog->panel()->height(), win.w.height() - 120);
        win.w.resize(500, 400);
        QTRY_COMPARE(dialog->geometry(), win.w.rect());
        QCOMPARE(dialog->panel()->width(), 500 - 48);
        delete dialog;
    }

    // With a size animation the panel grows through the heights between, centred all the way; the opening
    // itself does not animate.
    void panelHeightAnimates() {
        Window win;
        auto *dialog = new AppDialog(&win.w, {.maxWidth = 600, .sizeAnimationMs = 200});
        auto *box = new QWidget;
        box->setFixedHeight(100);
        dialog->body()->addWidget(box);
        dialog->open();
        // Lets the opening layout settle; since opening does not animate, the height is exactly
        // 148 at once.
        QCoreApplication::processEvents();
        const int small = dialog->panel()->height();
        QCOMPARE(small, 100 + 48);
        box->setFixedHeight(300);
        QList<int> heights;
        QElapsedTimer clock;
        clock.start();
        // Polls every 10 ms for up to 2 s, recording heights and checking that the panel stays
        // centred within one pixel.
        while (dialog->panel()->height() != 300 + 48 && clock.elapsed() < 2000) {
            QTest::qWait(10);
            heights << dialog->panel()->height();
            const QRect panel = dialog->panel()->geometry();
            QVERIFY(qAbs(panel.center().y() - win.w.rect().center().y()) <= 1);
        }
        QCOMPARE(dialog->panel()->height(), 300 + 48);
        // Taking at least 150 ms of the 200 ms animation, with some height strictly between 148
        // and 348, shows that the height was animated and did not jump.
        QVERIFY(clock.elapsed() >= 150);
        QVERIFY(std::any_of(heights.begin(), heights.end(), [&](int h) { return h > small && h < 300 + 48; }));
        delete dialog;
    }

    void flowLayoutWrapsAndMirrors() {
        QWidget host;
        // The numbers below show 10 between boxes in a row and 6 between rows.
        auto *flow = new FlowLayout(&host, 10, 6);
        QList<QWidget *> boxes;
        for (int i = 0; i < 5; ++i) {
            auto *b = new QWidget;
            b->setFixedSize(100, 30);
            flow->addWidget(b);
            boxes.append(b);
        }
        // Five boxes need 5 * 100 + 4 * 10 = 540, which fits 550 in one row; 320 fits exactly
        // three, giving two rows; 90 is narrower than a box, so each box takes its own row.
        QCOMPARE(flow->heightForWidth(550), 30);
        QCOMPARE(flow->heightForWidth(320), 30 + 6 + 30);
        QCOMPARE(flow->heightForWidth(90), 5 * 30 + 4 * 6);
        flow->setGeometry(QRect(0, 0, 320, 66));
        QCOMPARE(boxes[0]->geometry(), QRect(0, 0, 100, 30));
        QCOMPARE(boxes[2]->geometry(), QRect(220, 0, 100, 30));
        QCOMPARE(boxes[3]->geometry(), QRect(0, 36, 100, 30));
        // Right to left mirrors the x positions, so box 0 moves to 320 - 100 = 220.
        host.setLayoutDirection(Qt::RightToLeft);
        flow->setGeometry(QRect(0, 0, 320, 66));
        QCOMPARE(boxes[0]->geometry(), QRect(220, 0, 100, 30));
        QCOMPARE(boxes[3]->geometry(), QRect(220, 36, 100, 30));
    }

    void openableUrls_data() {
        QTest::addColumn<QString>("url");
        QTest::addColumn<bool>("openable");
        // Only http and https with a host, and mailto with an address, are openable; other schemes
        // and empty targets are not.
        QTest::newRow("https") << "https://example.org/x?y=1" << true;
        QTest::newRow("http") << "http://example.org" << true;
        QTest::newRow("mailto") << "mailto:hello@example.org" << true;
        QTest::newRow("no host") << "https:///path" << false;
        QTest::newRow("file") << "file:///etc/passwd" << false;
        QTest::newRow("javascript") << "javascript:alert(1)" << false;
        QTest::newRow("mailto without address") << "mailto:" << false;
        QTest::newRow("command") << "ms-settings:x" << false;
    }

    void openableUrls() {
        QFETCH(QString, url);
        QFETCH(bool, openable);
        QCOMPARE(isOpenableUrl(QUrl(url)), openable);
    }

    void folderPickerIsAwaitedAndCancellable() {
        Window win;
        DesktopPlatformAccess desktop(nullptr, nullptr);
        // With the desktop chooser off, pickFolder opens the in-window FolderPicker, which the
        // test can drive.
        desktop.desktopChooser = false;
        PlatformAccess *platform = &desktop;
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkdir("chosen"));
        const QString chosen = dir.filePath("chosen");
        // One pass chooses a folder and one cancels; each pass starts a new picking task.
        for (const bool accept : {true, false}) {
            QCoro::Task<std::optional<QString>> picking = platform->pickFolder(&win.w, "Pick", dir.path());
            // It opens at once, as a dialog of the window; its start folder is read on a worker.
            QTRY_VERIFY(win.w.findChild<FolderPicker *>() && win.w.findChild<FolderPicker *>()->isVisible());
            auto *picker = win.w.findChild<FolderPicker *>();
            QCOMPARE(openDialogs(&win.w), QList<AppDialog *>{picker});
            if (accept) {
                // Inside the folder with nothing selected, the folder itself is the choice.
                picker->goTo(chosen);
                picker->choose();
            } else {
                picker->reject();
            }
            // Choosing completes with the folder path, while reject completes with no value.
            const std::optional<QString> result = sync(std::move(picking));
            if (accept)
                QCOMPARE(result.value_or(QString()), chosen);
            else
                QVERIFY(!result);
        }
        // Opening a folder that does not exist reports failed.
        QCOMPARE(sync(platform->openFolder(dir.filePath("missing"))), FolderOpening::failed);
    }
};

QTEST_MAIN(TestDialogHost)
#include "test_dialog_host.moc"
