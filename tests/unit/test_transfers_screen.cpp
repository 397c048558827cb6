/*
 * Drives the transfers screen and the transfer mini bar against a real TransferService whose
 * FolderBackend reads files from a temporary directory named phone and copies them into another
 * temporary directory. Each test builds a Fixture, enqueues jobs, and then reads the widgets
 * through object names and dynamic properties (jobId, plainText, message) to check texts, buttons,
 * card order and text direction. Recording subclasses of PlatformAccess and UrlLauncher capture
 * folder opens and launches so nothing reaches the desktop. Timing comes from the backend's
 * getDelayMs, so a test that must catch a job mid-run sets it before enqueueing. The Fixture's
 * destructor cancels every job and waits for the service to stop pumping.
 */
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "engine/native_services.h"
#include "folder_backend.h"
#include "held_call.h"
#include "services/preferences_store.h"
#include "services/transfer_service.h"
#include "test_support.h"
#include "ui/platform_access.h"
#include "ui/screens/transfers_screen.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/transfer_bar.h"

#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QClipboard>
#include <QDir>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QTimer>

namespace {

// Records each path given to openFolder and always reports it opened; because the coroutine
// returns at once, the path is already recorded when the click returns, so tests compare without
// waiting. The other overrides return false, no folder or null.
class RecordingPlatform : public PlatformAccess {
public:
    QStringList openedFolders;
    bool openUrl(const QUrl &) override { return false; }
    QCoro::Task<FolderOpening> openFolder(QString path) override {
        openedFolders << path;
        co_return FolderOpening::opened;
    }
    void setClipboardText(const QString &) override {}
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *, QString, QString) override {
        co_return std::nullopt;
    }
    VideoOutput *videoOutput() const override { return nullptr; }
};

// Lets DesktopPlatformAccess be driven through a launch that succeeds or fails: every URL is kept
// in launched, and the return value is whatever succeeds holds.
class RecordingLauncher : public UrlLauncher {
public:
    QList<QUrl> launched;
    bool succeeds = true; // false: as a desktop with nothing that opens folders
    bool launch(const QUrl &url) override {
        launched << url;
        return succeeds;
    }
};

// Any status other than queued or running counts as finished, so completed, cancelled and every
// other end state all qualify.
bool finished(const TransferJobPtr &job) {
    return job->status() != TransferStatus::queued && job->status() != TransferStatus::running;
}

// Visible labels' texts under w.
QStringList shownTexts(QWidget *w) {
    // Only labels visible relative to w and with non-empty text are kept; a label's plainText
    // property wins over text() when set, so tests compare the unformatted string.
    QStringList out;
    for (QLabel *l : w->findChildren<QLabel *>())
        if (l->isVisibleTo(w) && !l->text().isEmpty())
            out << (l->property("plainText").toString().isEmpty() ? l->text()
                                                                  : l->property("plainText").toString());
    return out;
}

// The detail line without its isolating marks (U+2066 … U+2069).
QString plain(QString text) {
    // One character range covers all four isolate marks, so an isolated name such as U+2066
    // IMG_0001.JPG U+2069 compares equal to IMG_0001.JPG.
    text.remove(QRegularExpression(QStringLiteral("[\u2066-\u2069]")));
    return text;
}

// The job ids of the cards, in the order shown.
QStringList cardJobs(const TransfersScreen &screen) {
    // Order follows screen.cards(), which the tests expect newest first.
    QStringList out;
    for (QWidget *card : screen.cards())
        out << card->property("jobId").toString();
    return out;
}

QWidget *barButton(const TransferMiniBar &bar, const char *name) {
    return bar.findChild<QWidget *>(name);
}

// Which of the bar's buttons are shown.
QStringList barButtons(const TransferMiniBar &bar) {
    QStringList out;
    // The names are visited in a fixed order, so the result can be compared with a literal list
    // such as {"barOpenFolder", "barDismiss"}.
    for (const char *name : {"barCancel", "barOpenFolder", "barDismiss"})
        if (barButton(bar, name)->isVisibleTo(&bar))
            out << QString::fromLatin1(name);
    return out;
}

QPushButton *cardAction(QWidget *card) {
    // The first QPushButton under a card is taken as its action button, the one that reads Cancel
    // while running and Open folder once finished.
    return card->findChildren<QPushButton *>().first();
}

// The horizontal extent of the characters from..to (logical, exclusive) of a laid out line.
std::pair<double, double> extentOf(const QTextLayout &layout, int from, int to) {
    // Only the inner cursor positions from+1 .. to-1 are sampled, so the edges a part shares with
    // its separators are left out; for from 0 and to 5 that is positions 1 to 4. With
    // mixed-direction text the x positions are not monotonic, so min and max are kept from the
    // sentinel start values.
    double lo = 1e9, hi = -1e9;
    for (int i = from + 1; i < to; ++i) {
        const double x = layout.lineAt(0).cursorToX(i);
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    return {lo, hi};
}

// A delete after copying that took away only the first of the items it was given.
QCoro::Task<AfterTransferDelete> deleteOnlyOne(QList<MediaItemPtr> items, std::optional<QString> reason) {
    // With three items this reports one deleted, so the job sees 1 deleted and 2 kept on the
    // phone; an empty list gives 0. The reason is passed through unchanged.
    co_return AfterTransferDelete{.deleted = items.isEmpty() ? 0 : 1, .reason = reason};
}

// Members are built in declaration order, and each depends on the ones above it: prefs on home,
// localization on prefs, backend on phone's path, context on service and platform. In context, the
// fourth slot is the transfer service and the sixth the platform; the others stay null.
struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    QTemporaryDir phone;
    QTemporaryDir dest;
    std::shared_ptr<FolderBackend> backend = std::make_shared<FolderBackend>(phone.path());
    TransferService service;
    RecordingPlatform platform;
    AppContext context{nullptr, nullptr, nullptr, &service, nullptr, &platform};

    Fixture() {
        // sync waits for the language task, so every expected English string is already in force
        // when a test starts.
        sync(localization.setLanguage(QStringLiteral("en")));
        service.backend = backend;
    }
    // A test that stopped early leaves no job running against a freed queue.
    ~Fixture() {
        for (const TransferJobPtr &job : service.jobs())
            job->cancel();
        (void)QTest::qWaitFor([this] { return !service.pumping(); }, 20000);
    }

    // The file is written under /DCIM/100APPLE in the phone directory, and the item's size is the
    // content's byte count, so expected sizes follow the contents: "12345" and "678" give 8 B.
    MediaItemPtr add(const QString &name, const QByteArray &content) {
        const QString path = QStringLiteral("/DCIM/100APPLE/") + name;
        QDir().mkpath(phone.path() + "/DCIM/100APPLE");
        QFile f(phone.path() + path);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        return std::make_shared<MediaItem>(path, name, content.size(), std::nullopt, MediaType::photo);
    }

    TransferJobPtr enqueue(QList<MediaItemPtr> items) {
        // Every job enqueued here copies into dest with default options; tests that need
        // deleteAfter or another destination call service.enqueue themselves.
        return service.enqueue(std::move(items), TransferOptions{.destination = dest.path()});
    }
};

} // namespace

class TestTransfersScreen : public QObject {
    Q_OBJECT
private slots:
    // The asset root has to be set before fonts are registered from AppAssets::path, and the light
    // English theme is installed once for every test.
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
    }

    void emptyQueueShowsNothing() {
        Fixture f;
        TransfersScreen screen(f.context);
        TransferMiniBar bar(f.context);
        screen.show();
        QVERIFY(!screen.clearButton()->isVisibleTo(&screen));
        QVERIFY(screen.cards().isEmpty());
        QVERIFY(shownTexts(&screen).contains(QStringLiteral("No transfers yet")));
        // A zero size hint is how the bar collapses when there is no job to follow.
        QCOMPARE(bar.sizeHint(), QSize(0, 0));
        QVERIFY(!bar.job());
    }

    void runningJobCanBeCancelledFromBoth_data() {
        QTest::addColumn<bool>("fromBar");
        QTest::newRow("the screen's cancel") << false;
        QTest::newRow("the bar's stop") << true;
    }
    void runningJobCanBeCancelledFromBoth() {
        QFETCH(bool, fromBar);
        Fixture f;
        // Each get takes 400 ms, which keeps the first download in flight long enough to see the
        // job running and to click cancel during it.
        f.backend->getDelayMs = 400;
        const auto job = f.enqueue({f.add("IMG_0001.JPG", "aaaa"), f.add("IMG_0002.JPG", "bbbb")});
        TransfersScreen screen(f.context);
        TransferMiniBar bar(f.context);
        screen.show();
        bar.show();
        QTRY_VERIFY(job->status() == TransferStatus::running);
        QTRY_COMPARE(bar.job(), job);
        // While following a job, the bar's width hint is its fixed barWidth.
        QCOMPARE(bar.sizeHint().width(), TransferMiniBar::barWidth);
        // Before any byte has moved: only the file name.
        QTRY_COMPARE(plain(bar.detailText()), QStringLiteral("IMG_0001.JPG"));
        QCOMPARE(barButtons(bar), QStringList{"barCancel"});
        QTRY_COMPARE(screen.cards().size(), 1);
        QVERIFY(!screen.clearButton()->isVisibleTo(&screen));
        QPushButton *action = cardAction(screen.cards().first());
        QTRY_COMPARE(action->text(), QStringLiteral("Cancel"));
        auto *current = screen.cards().first()->findChild<ElidedLabel *>("jobCurrent");
        QTRY_COMPARE(current->text(), QStringLiteral("/DCIM/100APPLE/IMG_0001.JPG"));
        QTRY_COMPARE(f.backend->getCalls, 1); // cancelled while the download runs; nothing begins after it

        // The cast is needed because the two operands of the conditional are different pointer
        // types.
        QTest::mouseClick(fromBar ? barButton(bar, "barCancel") : static_cast<QWidget *>(action),
                          Qt::LeftButton);
        // The request is recorded at the click, but the status only changes once the running
        // download returns, hence the wait below.
        QVERIFY(job->cancelRequested());
        QTRY_VERIFY(job->status() == TransferStatus::cancelled);
        QCOMPARE(f.backend->getCalls, 1);
        // Finished, on both: open-folder instead of cancel, no current path; the clear button appears.
        QTRY_COMPARE(action->text(), QStringLiteral("Open folder"));
        QTRY_VERIFY(!current->isVisibleTo(&screen));
        QTRY_VERIFY(screen.clearButton()->isVisibleTo(&screen));
        QTRY_COMPARE(barButtons(bar), (QStringList{"barOpenFolder", "barDismiss"}));
    }

    // A finished job's folder opens from the card and from the bar; the bar's close button lets it go.
    void finishedJobOpensItsFolderFromBoth() {
        Fixture f;
        const auto job = f.enqueue({f.add("IMG_0001.JPG", "aaaa")});
        // The job has finished before either widget exists, so this checks that both pick up an
        // already finished job when built.
        QTRY_VERIFY(finished(job));
        TransfersScreen screen(f.context);
        TransferMiniBar bar(f.context);
        screen.show();
        bar.show();
        QCOMPARE(bar.job(), job);
        QTest::mouseClick(cardAction(screen.cards().first()), Qt::LeftButton);
        QCOMPARE(f.platform.openedFolders, QStringList{f.dest.path()});
        QTest::mouseClick(barButton(bar, "barOpenFolder"), Qt::LeftButton);
        QCOMPARE(f.platform.openedFolders, (QStringList{f.dest.path(), f.dest.path()}));
        // Dismissing is recorded in the service's dismissedBanners; the bar then drops the job
        // while the screen keeps its card.
        QTest::mouseClick(barButton(bar, "barDismiss"), Qt::LeftButton);
        QVERIFY(f.service.dismissedBanners().contains(job->id));
        QTRY_VERIFY(!bar.job());
        QCOMPARE(bar.sizeHint(), QSize(0, 0));
        // The screen still lists the job.
        QCOMPARE(cardJobs(screen), QStringList{job->id});
    }

    // "Open folder" on a destination whose disk does not answer: the window keeps turning while the folder is
    // asked about, the user is told, and nothing is launched; once the folder answers, it opens.
    void unansweredFolderNeverHoldsTheWindow() {
        Fixture f;
        const auto job = f.enqueue({f.add("IMG_0001.JPG", "aaaa")});
        QTRY_VERIFY(finished(job));
        RecordingLauncher launcher;
        // The recording launcher takes the place of the desktop's opener, so a launch is only
        // recorded.
        DesktopPlatformAccess desktop(&launcher, nullptr);
        // With a 1 s timeout the held check gives up well within QTRY's default five-second wait.
        desktop.folderTimeout = std::chrono::milliseconds(1000);
        auto held = std::make_shared<HeldCall>();
        // The hook runs for each folder call; holding only on the destination path blocks the
        // check of that one folder.
        desktop.folderCallHook = [held, folder = f.dest.path()](const QString &path) {
            if (path == folder)
                held->hold();
        };
        AppContext context = f.context;
        context.platform = &desktop;
        QWidget window;
        window.resize(1000, 700);
        // Toasts go to this window, where currentToast can find them and read their message
        // property.
        setToastHost(&window);
        TransfersScreen screen(context, &window);
        screen.setGeometry(window.rect());
        window.show();
        QTRY_COMPARE(screen.cards().size(), 1);
        // A 5 ms timer counts event loop turns: if the held check blocked the loop, ticks would
        // stop rising, so at least 3 ticks between the hold and the toast show the window kept
        // running.
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start();
        const auto toastText = [&window] {
            QWidget *t = currentToast(&window);
            return t ? t->property("message").toString() : QString();
        };

        QTest::mouseClick(cardAction(screen.cards().first()), Qt::LeftButton);
        QTRY_COMPARE(held->holding(), 1);
        const int before = ticks;
        QTRY_COMPARE(toastText(), QStringLiteral("The folder \u2066") + f.dest.path() +
                                      QStringLiteral("\u2069 could not be opened: the disk or share that holds it "
                                                     "did not answer."));
        QVERIFY2(ticks - before >= 3, qPrintable(QString::number(ticks - before)));
        QVERIFY(launcher.launched.isEmpty());

        // After the held call is released and holding drops to 0, a second click checks the folder
        // again, and this time the launcher gets its file URL.
        held->release();
        QTRY_COMPARE(held->holding(), 0);
        QTest::mouseClick(cardAction(screen.cards().first()), Qt::LeftButton);
        QTRY_COMPARE(launcher.launched, QList<QUrl>{QUrl::fromLocalFile(f.dest.path())});
    }

    // "Open folder" where the desktop has nothing that opens folders: the window says so with the folder's
    // path, and puts the path on the clipboard to paste elsewhere. A folder that is gone is said too.
    void folderThatCannotBeOpenedIsSaid() {
        Fixture f;
        const auto job = f.enqueue({f.add("IMG_0001.JPG", "aaaa")});
        QTRY_VERIFY(finished(job));
        RecordingLauncher launcher;
        // A failing launch is the case where the desktop has nothing that opens folders.
        launcher.succeeds = false;
        DesktopPlatformAccess desktop(&launcher, nullptr);
        AppContext context = f.context;
        context.platform = &desktop;
        QWidget window;
        window.resize(1000, 700);
        setToastHost(&window);
        TransfersScreen screen(context, &window);
        screen.setGeometry(window.rect());
        window.show();
        QTRY_COMPARE(screen.cards().size(), 1);
        const auto toastText = [&window] {
            QWidget *t = currentToast(&window);
            return t ? t->property("message").toString() : QString();
        };
        // Clearing first means the later comparison can only pass if the click itself put the path
        // on the clipboard.
        QGuiApplication::clipboard()->clear();

        QTest::mouseClick(cardAction(screen.cards().first()), Qt::LeftButton);
        QTRY_COMPARE(toastText(), QStringLiteral("The folder \u2066") + f.dest.path() +
                                      QStringLiteral("\u2069 could not be opened: this computer has no program that "
                                                     "opens folders. Its path is on the clipboard."));
        QCOMPARE(launcher.launched, QList<QUrl>{QUrl::fromLocalFile(f.dest.path())});
        QCOMPARE(QGuiApplication::clipboard()->text(), f.dest.path());

        const QString gone = f.dest.path();
        // With the destination removed, the second click is reported as gone without another
        // launch, so launched stays at one URL.
        QVERIFY(QDir(gone).removeRecursively());
        QTest::mouseClick(cardAction(screen.cards().first()), Qt::LeftButton);
        QTRY_COMPARE(toastText(), QStringLiteral("The folder \u2066") + gone +
                                      QStringLiteral("\u2069 could not be opened: it is no longer there."));
        QCOMPARE(launcher.launched.size(), 1);
    }

    // A job enqueued while the bar follows another takes its place at once; the older one no longer moves it.
    void newerJobReplacesTheBarsJob() {
        Fixture f;
        // 300 ms per get keeps the older job on its first file while the newer one is enqueued
        // behind it.
        f.backend->getDelayMs = 300;
        const auto older = f.enqueue({f.add("IMG_0001.JPG", "aaaa"), f.add("IMG_0002.JPG", "bbbb")});
        TransferMiniBar bar(f.context);
        bar.show();
        QTRY_COMPARE(plain(bar.detailText()), QStringLiteral("IMG_0001.JPG"));
        const auto newer = f.enqueue({f.add("IMG_0003.JPG", "cc")});
        QTRY_COMPARE(bar.job(), newer);
        auto *status = bar.findChildren<QLabel *>().first();
        // The first QLabel under the bar is taken as its status label.
        QTRY_COMPARE(status->property("plainText").toString(), QStringLiteral("Queued"));
        const QString queuedDetail = bar.detailText();
        // A queued job has moved no bytes yet, so its detail is just 0 B.
        QCOMPARE(plain(queuedDetail), QStringLiteral("0 B"));
        QCOMPARE(barButtons(bar), QStringList{"barCancel"});
        // The older job moves on to its second file; the bar shows none of it.
        QTRY_COMPARE(older->done(), 1);
        // The short wait gives the older job's progress time to reach the bar if it were still
        // listening; the detail must not change.
        QTest::qWait(20);
        QCOMPARE(bar.job(), newer);
        QCOMPARE(bar.detailText(), queuedDetail);
        // The bar's stop now stops the newer job.
        QTest::mouseClick(barButton(bar, "barCancel"), Qt::LeftButton);
        QTRY_VERIFY(newer->status() == TransferStatus::cancelled);
        // The bar's stop reached only the newer job, so the older one runs on to completed.
        QVERIFY(!older->cancelRequested());
        QTRY_VERIFY(finished(older));
        QVERIFY(older->status() == TransferStatus::completed);
    }

    void errorsAreCountedAndListedOnDemand() {
        Fixture f;
        const auto good = f.add("IMG_0001.JPG", "12345");
        const auto bad = f.add("IMG_0002.JPG", "678");
        // Reading a path in failingPaths fails in the backend, so IMG_0002 becomes the job's one
        // error.
        f.backend->failingPaths << bad->path();
        const auto job = f.enqueue({good, bad});
        QTRY_VERIFY(finished(job));
        // The failed file still counts as processed: the card reads 2 of 2 and the bar's size is 5
        // + 3 = 8 B.
        QCOMPARE(job->errorCount(), 1);
        TransfersScreen screen(f.context);
        TransferMiniBar bar(f.context);
        screen.show();
        QWidget *card = screen.cards().value(0);
        QVERIFY(card);
        QVERIFY(shownTexts(card).contains(QStringLiteral("2 of 2")));
        const QStringList pills = [&] {
            QStringList out;
            for (StatusPill *p : card->findChildren<StatusPill *>())
                if (p->isVisibleTo(card))
                    out << p->label();
            return out;
        }();
        // Only the visible pills are kept, in child order: the job's status, then its error count.
        QCOMPARE(pills, (QStringList{QStringLiteral("Completed"), QStringLiteral("1 error")}));
        auto *errors = card->findChild<TransferErrorList *>("jobErrors");
        QVERIFY(!errors->isVisibleTo(card));
        QTest::mouseClick(card->findChild<QPushButton *>("jobDetailsToggle"), Qt::LeftButton);
        QVERIFY(errors->isVisibleTo(card));
        QCOMPARE(errors->lines(), QStringList{QStringLiteral(
                                      "IMG_0002.JPG \u2014 The file could not be read from the phone.")});
        QVERIFY(errors->height() > 0);
        // The bar after the end: processed size, then the error count.
        QCOMPARE(plain(bar.detailText()), QStringLiteral("8 B  \u00B7  1 error"));
    }

    // A delete after copying that left items on the phone: the card's delete line says how many left and how
    // many stayed, and why (the hint where no reason came); the bar's detail counts both after the size.
    void deleteAfterCopyingThatLeftItems_data() {
        // An empty reason row stands for a delete that gave no reason, which is turned into
        // std::nullopt below.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("reason");
        QTest::newRow("a locked phone") << "en"
                                        << "device_locked";
        QTest::newRow("no reason") << "en"
                                   << "";
        QTest::newRow("a locked phone, in Persian") << "fa"
                                                    << "device_locked";
    }
    void deleteAfterCopyingThatLeftItems() {
        QFETCH(QString, language);
        QFETCH(QString, reason);
        // The flag is passed to Fmt, so expected numbers and sizes are formatted as the screen
        // formats them in that language.
        const bool fa = language == "fa";
        Fixture f;
        sync(f.localization.setLanguage(language));
        const std::optional<QString> why = reason.isEmpty() ? std::nullopt : std::optional(reason);
        // The service's delete step is replaced, so the job gets deleteOnlyOne's result of 1
        // deleted out of 3.
        f.service.deleteAfterTransfer = [why](QList<MediaItemPtr> items) {
            return deleteOnlyOne(std::move(items), why);
        };
        const auto job = f.service.enqueue(
            {f.add("IMG_0001.JPG", "1234"), f.add("IMG_0002.JPG", "5678"), f.add("IMG_0003.JPG", "9012")},
            TransferOptions{.destination = f.dest.path(), .deleteAfter = true});
        QTRY_VERIFY(finished(job));
        QCOMPARE(job->deletedCount(), 1);
        QCOMPARE(job->keptOnPhone(), 2);
        // Expected texts come from the same translation keys, so the Persian row needs no
        // hard-coded Persian strings.
        const QString deleted = ::tr("transfer.deleted_count", {{"count", Fmt::number(1, fa)}});
        const QString kept = ::tr("transfer.kept_count", {{"count", Fmt::number(2, fa)}});

        TransfersScreen screen(f.context);
        screen.show();
        QWidget *card = screen.cards().value(0);
        QVERIFY(card);
        // The card's line is deleted · kept — then the reason's text, or the generic hint when no
        // reason came.
        const QString line = deleted + QStringLiteral(" \u00B7 ") + kept + QStringLiteral(" \u2014 ") +
                             (why ? ::tr("delete.reason.device_locked") : ::tr("delete.failed_hint"));
        QVERIFY2(shownTexts(card).contains(line), qPrintable(shownTexts(card).join(" | ")));

        TransferMiniBar bar(f.context);
        bar.show();
        // 12 bytes are the three 4-byte files, all processed before the delete step.
        QCOMPARE(plain(bar.detailText()), plain(Fmt::bytes(12, fa) + QStringLiteral("  \u00B7  ") + deleted +
                                                QStringLiteral("  \u00B7  ") + kept));
    }

    void sizelessJobShowsNoBytesAndFollowsTheCount() {
        Fixture f;
        auto item = f.add("IMG_0003.JPG", "xyz");
        // The item claims size 0 while its file still holds 3 bytes; the card must show no x / y
        // byte text, its progress comes from the item count (1 of 1 gives 1.0), and the bar's
        // detail stays empty.
        item->size = 0;
        const auto job = f.enqueue({item});
        QTRY_VERIFY(finished(job));
        TransfersScreen screen(f.context);
        screen.show();
        QWidget *card = screen.cards().value(0);
        for (const QString &text : shownTexts(card))
            QVERIFY2(!text.contains(QStringLiteral(" / ")), qPrintable(text));
        QCOMPARE(card->findChild<LinearProgress *>()->value(), 1.0);
        TransferMiniBar bar(f.context);
        QCOMPARE(bar.detailText(), QString());
    }

    void dismissingAndClearingKeepTheOthers() {
        Fixture f;
        // Two jobs, one after the other, each finished before the next, so the bar starts on the
        // newer one.
        const auto older = f.enqueue({f.add("IMG_0001.JPG", "a")});
        QTRY_VERIFY(finished(older));
        const auto newer = f.enqueue({f.add("IMG_0002.JPG", "b")});
        QTRY_VERIFY(finished(newer));
        TransferMiniBar bar(f.context);
        bar.show();
        QCOMPARE(bar.job(), newer);
        QTest::mouseClick(barButton(bar, "barDismiss"), Qt::LeftButton);
        // Dismissing the newest brings the bar back to the older job; dismissing that too leaves
        // nothing.
        QTRY_COMPARE(bar.job(), older);
        QTest::mouseClick(barButton(bar, "barDismiss"), Qt::LeftButton);
        QTRY_VERIFY(!bar.job());
        QTRY_COMPARE(bar.sizeHint(), QSize(0, 0));

        // A 5 s get keeps running on its first file and queued waiting behind it while the screen
        // is cleared.
        f.backend->getDelayMs = 5000;
        const auto running = f.enqueue({f.add("IMG_0003.JPG", "c")});
        const auto queued = f.enqueue({f.add("IMG_0004.JPG", "d")});
        TransfersScreen screen(f.context);
        screen.show();
        // Cards are ordered newest first, whether the job is queued, running or finished.
        QTRY_COMPARE(cardJobs(screen), (QStringList{queued->id, running->id, newer->id, older->id}));
        QTRY_VERIFY(running->status() == TransferStatus::running);
        // Clearing takes away the finished jobs' cards only.
        QTest::mouseClick(screen.clearButton(), Qt::LeftButton);
        // The cards that stay keep their order and their jobs' states.
        QTRY_COMPARE(cardJobs(screen), (QStringList{queued->id, running->id}));
        const auto pillOf = [](QWidget *card) { return card->findChildren<StatusPill *>().first()->label(); };
        QCOMPARE(pillOf(screen.cards()[0]), QStringLiteral("Queued"));
        QCOMPARE(pillOf(screen.cards()[1]), QStringLiteral("Copying"));
        QVERIFY(!screen.clearButton()->isVisibleTo(&screen));
        // The bar was dismissed for neither of them: it shows the newest.
        QTRY_COMPARE(bar.job(), queued);
        QTest::mouseClick(cardAction(screen.cards()[0]), Qt::LeftButton);
        QTest::mouseClick(cardAction(screen.cards()[1]), Qt::LeftButton);
        // A queued job is cancelled at once, so no wait is needed here.
        QVERIFY(queued->status() == TransferStatus::cancelled);
        // A running job stops after its current download, which the backend holds for 5 s.
        QTRY_VERIFY_WITH_TIMEOUT(finished(running), 20000);
    }

    // While the details are open, each failure adds its line below the others; a change of theme keeps them.
    void errorListGrowsWhileOpen() {
        Fixture f;
        // Items 1, 3 and 4 fail and item 2 succeeds; 150 ms per file lets the first failure show
        // before the rest arrive.
        f.backend->getDelayMs = 150;
        QList<MediaItemPtr> items;
        for (int i = 1; i <= 4; ++i) {
            items << f.add(QStringLiteral("IMG_000%1.JPG").arg(i), "data");
            if (i != 2)
                f.backend->failingPaths << items.last()->path();
        }
        const auto job = f.enqueue(items);
        TransfersScreen screen(f.context);
        screen.resize(900, 700);
        screen.show();
        QTRY_COMPARE(job->errorCount(), 1);
        QWidget *card = screen.cards().value(0);
        auto *toggle = card->findChild<QPushButton *>("jobDetailsToggle");
        QTRY_VERIFY(toggle->isVisibleTo(card));
        QTest::mouseClick(toggle, Qt::LeftButton);
        auto *errors = card->findChild<TransferErrorList *>("jobErrors");
        QVERIFY(errors->isVisibleTo(card));
        QCOMPARE(errors->lines().size(), 1);
        // The list's height with one line is kept to check that three lines make it more than
        // twice as tall.
        const int oneLine = errors->sizeHint().height();
        QTRY_VERIFY(finished(job));
        QTRY_COMPARE(
            errors->lines(),
            (QStringList{QStringLiteral("IMG_0001.JPG \u2014 The file could not be read from the phone."),
                         QStringLiteral("IMG_0003.JPG \u2014 The file could not be read from the phone."),
                         QStringLiteral("IMG_0004.JPG \u2014 The file could not be read from the phone.")}));
        QTRY_VERIFY(errors->height() > 2 * oneLine);
        // Switching to dark and back rebuilds the styling; the three lines must survive it.
        AppTheme::install(AppTheme::dark(QLocale("en")));
        AppTheme::install(AppTheme::light(QLocale("en")));
        QCOMPARE(errors->lines().size(), 3);
        // Collapsing hides the list; opening it again shows the same lines.
        QTest::mouseClick(toggle, Qt::LeftButton);
        QVERIFY(!errors->isVisibleTo(card));
        QTest::mouseClick(toggle, Qt::LeftButton);
        QCOMPARE(errors->lines().size(), 3);
    }

    // Paths are machine text: laid out left to right in both languages, also when their first letter is
    // Persian.
    void pathsAreLaidOutLeftToRight_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("persian") << "fa";
        QTest::newRow("english") << "en";
    }
    void pathsAreLaidOutLeftToRight() {
        QFETCH(QString, language);
        Fixture f;
        sync(f.localization.setLanguage(language));
        // A 3 s get keeps the running job on its one file, so jobCurrent shows the device path for
        // the whole test.
        f.backend->getDelayMs = 3000;
        // The device folder's name is Persian, so the path's first strong letter is right to left.
        const QString devicePath = QStringLiteral("/عکس‌ها/IMG_0001.JPG");
        QDir().mkpath(f.phone.path() + QStringLiteral("/عکس‌ها"));
        QFile file(f.phone.path() + devicePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("data");
        file.close();
        const auto running = f.enqueue({std::make_shared<MediaItem>(
            devicePath, QStringLiteral("IMG_0001.JPG"), 4, std::nullopt, MediaType::photo)});
        // Held behind the running job, so nothing is ever written there.
        const QString persianFolder = QStringLiteral("/پوشه‌ای که نیست/عکس‌ها");
        const auto queued =
            f.service.enqueue({f.add("IMG_0002.JPG", "b")}, TransferOptions{.destination = persianFolder});
        TransfersScreen screen(f.context);
        screen.show();
        QTRY_COMPARE(cardJobs(screen), (QStringList{queued->id, running->id}));
        // The queued job's card comes first, newest first, and shows the destination; the running
        // one's shows the current path.
        auto *destination = screen.cards()[0]->findChild<ElidedLabel *>("jobDestination");
        auto *current = screen.cards()[1]->findChild<ElidedLabel *>("jobCurrent");
        QCOMPARE(destination->text(), persianFolder);
        QTRY_COMPARE(current->text(), devicePath);
        // Both begin with a Persian letter, which would turn a paragraph of their own script right to left.
        QVERIFY(destination->text().isRightToLeft() && current->text().isRightToLeft());
        // Both labels force a left-to-right paragraph, while the card's own layout direction
        // follows the language, as the next check shows.
        QCOMPARE(destination->paragraphDirection(), Qt::LeftToRight);
        QCOMPARE(current->paragraphDirection(), Qt::LeftToRight);
        QCOMPARE(screen.cards()[0]->layoutDirection(), language == "fa" ? Qt::RightToLeft : Qt::LeftToRight);
        // The queued job cancels at once; the running one only ends after its 3 s download, hence
        // the longer wait.
        queued->cancel();
        QVERIFY(queued->status() == TransferStatus::cancelled);
        running->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(finished(running), 20000);
    }

    // The running detail line reads in the interface's direction: the file name first, each number beside its
    // unit; the panel keeps 16 at its start and 12 at its end.
    void barDetailAndPaddingFollowTheDirection_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("persian") << "fa";
        QTest::newRow("english") << "en";
    }
    void barDetailAndPaddingFollowTheDirection() {
        QFETCH(QString, language);
        const bool rtl = language == "fa";
        Fixture f;
        sync(f.localization.setLanguage(language));
        // Three 40000-byte files at 700 ms per get give the job time to report a rate and a time
        // left on its second file.
        f.backend->getDelayMs = 700;
        const auto job = f.enqueue({f.add("IMG_0038.HEIC", QByteArray(40000, 'x')),
                                    f.add("IMG_0039.HEIC", QByteArray(40000, 'y')),
                                    f.add("IMG_0040.HEIC", QByteArray(40000, 'z'))});
        TransferMiniBar bar(f.context);
        bar.resize(TransferMiniBar::barWidth, 80);
        bar.show();
        // Once the first item is done, the job takes up the second, whose name the detail line
        // should lead with.
        QTRY_COMPARE(job->done(), 1);
        auto *detail = bar.findChild<ElidedLabel *>("transferDetail");
        // The second item's name, once the job has taken it up, with the rate and the time left.
        const QString second = QChar(0x2066) + QStringLiteral("IMG_0039.HEIC") + QChar(0x2069);
        QTRY_VERIFY2(detail->text().startsWith(second) &&
                         plain(detail->text()).count(QStringLiteral("  \u00B7  ")) == 2,
                     qPrintable(detail->text()));

        // Laid out as the label lays it out, each part keeps to its own stretch of the line, in reading
        // order.
        QTextLayout layout(detail->text(), detail->font());
        // The layout uses the label's text, font and paragraph direction, so its cursor positions
        // match the drawn line.
        QTextOption option;
        option.setTextDirection(detail->paragraphDirection());
        layout.setTextOption(option);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QString sep = QStringLiteral("  \u00B7  ");
        QList<std::pair<double, double>> parts;
        // The text is split on the separator; the last part runs to the end, so "A  ·  B  ·  C"
        // gives three parts.
        for (int from = 0; from <= detail->text().size();) {
            int to = int(detail->text().indexOf(sep, from));
            if (to < 0)
                to = int(detail->text().size());
            parts << extentOf(layout, from, to);
            from = to + int(sep.size());
        }
        QCOMPARE(parts.size(), 3);
        for (int i = 0; i + 1 < parts.size(); ++i) {
            const auto [a, b] = std::pair(parts[i], parts[i + 1]);
            // In right-to-left each part must lie wholly to the right of the next (its left edge
            // past the next one's right edge); in left-to-right wholly to the left.
            QVERIFY2(rtl ? a.first > b.second : a.second < b.first,
                     qPrintable(QStringLiteral("part %1 [%2, %3] part %4 [%5, %6]")
                                    .arg(i)
                                    .arg(a.first)
                                    .arg(a.second)
                                    .arg(i + 1)
                                    .arg(b.first)
                                    .arg(b.second)));
        }

        QCOMPARE(detail->paragraphDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);

        auto *panel = bar.findChild<GlassPanel *>();
        QWidget *chip = bar.findChild<QWidget *>("barChip");
        QWidget *stop = barButton(bar, "barCancel");
        // Both rectangles are mapped into the panel's coordinates, so their insets can be measured
        // from the panel's edges.
        const QRect chipRect(chip->mapTo(panel, QPoint(0, 0)), chip->size());
        const QRect stopRect(stop->mapTo(panel, QPoint(0, 0)), stop->size());
        if (rtl) {
            // QRect::right() is left + width - 1, so the inset from the panel's right edge is
            // width - 1 - right.
            QCOMPARE(panel->width() - 1 - chipRect.right(), 16);
            QCOMPARE(stopRect.left(), 12);
        } else {
            QCOMPARE(chipRect.left(), 16);
            QCOMPARE(panel->width() - 1 - stopRect.right(), 12);
        }
        job->cancel();
        QTRY_VERIFY(finished(job));
    }
};

QTEST_MAIN(TestTransfersScreen)
#include "test_transfers_screen.moc"
