// The diagnostics dialog over a device session that runs the fake phone's tools.
#include "canned_tools.h"
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "recording_platform.h"
#include "session_support.h"
#include "stall_watch.h"
#include "ui/dialog_host.h"
#include "ui/screens/connect_screen.h"
#include "ui/screens/diagnostics_dialog.h"
#include "ui/widgets/common.h"

#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

namespace {

const QString A = QStringLiteral("00008110-000A1B2C3D4E5F60");

struct Fixture {
    Session s;
    Localization loc{s.prefs, TEST_SOURCE_DIR "/../assets/translations"};
    RecordingPlatform platform;
    QWidget window;
    ConnectScreen *screen;

    explicit Fixture(std::optional<QString> toolDir = std::nullopt)
        : s(fakephoneBinary(), std::move(toolDir)) {
        setToastHost(&window);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ConnectScreen(AppContext{&s.settings, s.device.get(), nullptr, &s.device->transfers, nullptr,
                                              &platform},
                                   {});
        layout->addWidget(screen);
        window.resize(1200, 900);
        window.show();
    }
    DiagnosticsDialog *dialog() const {
        const QList<AppDialog *> open = openDialogs(const_cast<QWidget *>(&window));
        return open.isEmpty() ? nullptr : qobject_cast<DiagnosticsDialog *>(open.last());
    }
    // Opens the dialog the way the user does: the tools card's diagnostics button.
    DiagnosticsDialog *openFromCard() {
        QWidget *button = screen->findChild<QWidget *>("diagnosticsButton");
        QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
        return dialog();
    }
    int listings() const { return s.runs("idevice_id -d -l"); }
};

} // namespace

class TestDiagnosticsDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::dark(QLocale("fa")));
        setToastTimings(400, 10);
    }

    // The spinner first with refresh and copy disabled, then the report; refresh builds it again.
    void spinnerThenReport() {
        Fixture f;
        f.s.attachPaired({A});
        sync(f.s.device->init());
        DiagnosticsDialog *dialog = f.openFromCard();
        QVERIFY(dialog);
        QVERIFY(!dialog->report());
        QVERIFY(dialog->spinner()->isVisibleTo(dialog));
        QVERIFY(!dialog->reportLabel()->isVisibleTo(dialog));
        QVERIFY(!dialog->refreshButton()->isEnabled());
        QVERIFY(!dialog->copyButton()->isEnabled());
        QVERIFY(dialog->closeButton()->isEnabled());

        QTRY_VERIFY(dialog->report());
        QVERIFY(!dialog->spinner()->isVisibleTo(dialog));
        QVERIFY(dialog->reportLabel()->isVisibleTo(dialog));
        QVERIFY(dialog->refreshButton()->isEnabled() && dialog->copyButton()->isEnabled());
        const QString report = *dialog->report();
        QVERIFY(report.startsWith("Zarnic — diagnostics\n"));
        QVERIFY(report.contains("$ idevice_id -d -l\nexit code: 0\n" + A));
        QCOMPARE(dialog->reportLabel()->property("plainText").toString(), report);
        // Shown as it stands: plain text, so the tool lines keep their indentation.
        QCOMPARE(dialog->reportLabel()->textFormat(), Qt::PlainText);
        QCOMPARE(dialog->reportLabel()->text(), report);
        QVERIFY(report.contains("\n  idevice_id: "));
        QVERIFY(dialog->reportLabel()->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(dialog->reportLabel()->font().family(), AppFonts::monospaceFamily());
        // Left to right also under Persian.
        QCOMPARE(dialog->layoutDirection(), Qt::RightToLeft);
        QCOMPARE(dialog->reportLabel()->layoutDirection(), Qt::LeftToRight);
        QCOMPARE(f.listings(), 1);

        // Refresh: spinner again, one more listing, a report again.
        QTest::mouseClick(dialog->refreshButton(), Qt::LeftButton);
        QVERIFY(!dialog->report());
        QVERIFY(dialog->spinner()->isVisibleTo(dialog));
        QVERIFY(!dialog->refreshButton()->isEnabled());
        QTRY_VERIFY(dialog->report());
        QCOMPARE(f.listings(), 2);

        QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        QTRY_VERIFY(!f.dialog());
        QVERIFY(f.platform.clipboard.isEmpty());
    }

    // Copy puts exactly the report on the clipboard, closes the dialog and shows the toast on the screen.
    void copyClosesAndToasts() {
        Fixture f;
        sync(f.s.device->init());
        QPointer<DiagnosticsDialog> dialog = f.openFromCard();
        QTRY_VERIFY(dialog->report());
        const QString report = *dialog->report();
        QTest::mouseClick(dialog->copyButton(), Qt::LeftButton);
        QCOMPARE(f.platform.clipboard, QStringList{report});
        QVERIFY(openDialogs(&f.window).isEmpty() || !openDialogs(&f.window).last()->isVisible());
        QWidget *toast = currentToast(&f.window);
        QVERIFY(toast);
        QCOMPARE(toast->property("message").toString(), ::tr("common.copied"));
        QCOMPARE(toast->property("error").toBool(), false);
        // The dialog is gone once its caller resumed.
        QTRY_VERIFY(dialog.isNull());
    }

    // Closing while the report is still being built: the late report changes nothing and nothing stays.
    void closeWhileBuilding() {
        Fixture f;
        sync(f.s.device->init());
        QPointer<DiagnosticsDialog> dialog = f.openFromCard();
        QVERIFY(dialog && !dialog->report());
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(dialog.isNull());
        // The listing the closed dialog asked for still ends; nothing follows from it.
        QTRY_COMPARE(f.listings(), 1);
        QTest::qWait(100);
        QVERIFY(f.window.findChildren<DiagnosticsDialog *>().isEmpty());
        QVERIFY(openDialogs(&f.window).isEmpty());
        QVERIFY(f.platform.clipboard.isEmpty());
        QVERIFY(!currentToast(&f.window));
    }

    // The listing tool floods its output without a line break: the report keeps the start of it and the note
    // that it was stopped, in a few lines, and the window answers all the while.
    void floodFromTheListingTool() {
        CannedTools canned(helperPath("canned"));
        canned.set("idevice_id", {.out = QByteArray(50'000'000, 'x')});
        Fixture f(canned.dir());
        StallWatch loop(std::chrono::milliseconds(20));
        DiagnosticsDialog *dialog = f.openFromCard();
        QVERIFY(dialog);
        QTRY_VERIFY_WITH_TIMEOUT(dialog->report(), 60000);
        QTRY_VERIFY(dialog->reportArea()->height() > 100);
        loop.stop();
        QCOMPARE(canned.runs("idevice_id"), QStringList{"-d -l"});
        const QString report = *dialog->report();
        QVERIFY2(
            report.contains("$ idevice_id -d -l\nexit code: -9\n" + QString(160, 'x') +
                            "… [16777056 more characters]\n\nStopped after more than 16 MiB of output\n"),
            qPrintable(report.left(2000)));
        QVERIFY(report.size() < 4000);
        QCOMPARE(dialog->reportLabel()->text(), report);
        QVERIFY(dialog->reportArea()->height() <= DiagnosticsDialog::reportMaxHeight);
        // Laid out whole, the output froze the window for minutes, and a flood of 400 KB once for 9 s; a busy
        // machine running a sanitizer build may still pause it for a moment.
        QVERIFY2(loop.longestStallMs() < 3000, qPrintable(QString::number(loop.longestStallMs())));
    }

    // A long report scrolls inside the area, which stays at most 340 high.
    void longReportScrolls() {
        Fixture f;
        QStringList many;
        for (int i = 0; i < 80; ++i)
            many << QString("00008110-%1").arg(i, 16, 10, QChar('0'));
        f.s.phone.setAttached(many);
        sync(f.s.device->init());
        DiagnosticsDialog *dialog = f.openFromCard();
        QTRY_VERIFY(dialog->report());
        QTRY_VERIFY(dialog->reportArea()->height() > 100);
        QVERIFY(dialog->reportArea()->height() <= DiagnosticsDialog::reportMaxHeight);
        auto *scroll = dialog->reportArea()->findChild<QScrollArea *>();
        QVERIFY(scroll->verticalScrollBar()->maximum() > 0);
        QVERIFY(dialog->reportLabel()->height() > dialog->reportArea()->height());
    }

    // The dialog can be dismissed by a click outside it.
    void outsideClickCloses() {
        Fixture f;
        sync(f.s.device->init());
        QPointer<DiagnosticsDialog> dialog = f.openFromCard();
        QTRY_VERIFY(dialog->report());
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(dialog.isNull());
    }
};

QTEST_MAIN(TestDiagnosticsDialog)
#include "test_diagnostics_dialog.moc"
