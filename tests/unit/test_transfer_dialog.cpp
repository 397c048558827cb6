/*
 * Tests the dialog that sets up a copy of phone media to a folder on the computer. Each test
 * builds a Rig, which provides the page, app, settings, platform and fake host. It opens the
 * dialog with showTransferDialog, runs that task against a shared Running state and picks the open
 * TransferDialog out of the page. It then drives the dialog's buttons, toggles and destination
 * box, and the platform's nextFolder answers Browse. Results are read from the dialog, the stored
 * settings, the device's transfer queue, the host's delete calls and the files in a temporary
 * folder.
 */
#include "core/utils/fmt.h"
#include "dialog_support.h"
#include "drawn_text.h"
#include "held_call.h"
#include "ui/folder_picker.h"
#include "ui/screens/transfer_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/dialog_parts.h"
#include "ui/widgets/controls.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <limits>

using namespace dialogs;

namespace {

// Every item sits under /DCIM/100APPLE/, so the rows differ only in name, type and size; the
// fourth constructor argument is left empty.
MediaItemPtr item(const QString &name, MediaType type, qint64 size) {
    return std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, size, std::nullopt, type);
}

// Lists only plain files directly in dir, so folders never count. The QDir::Name order is
// case-sensitive: "IMG_0001 (2).JPG" sorts before "IMG_0001.JPG" because a space comes before a
// dot.
QStringList filesIn(const QString &dir) {
    QStringList out;
    for (const QFileInfo &i : QDir(dir).entryInfoList(QDir::Files, QDir::Name))
        out << i.fileName();
    return out;
}

} // namespace

class TestTransferDialog : public QObject {
    Q_OBJECT
private slots:
    // Runs once before the first test, so every Rig below finds the UI already set up.
    void initTestCase() { setUpUi(); }

    // English counts read "1 photo" and "2 photos".
    void summary_data() {
        // Each row gives the items and the exact text of the summary line; counts and sizes are
        // joined with " · ".
        QTest::addColumn<MediaList>("items");
        QTest::addColumn<QString>("expected");
        // A live photo counts as a photo: 1024 + 1024 = 2048 bytes, which is shown as "2.0 KB".
        QTest::newRow("photos only") << MediaList{item("a.JPG", MediaType::photo, 1024),
                                                  item("b.HEIC", MediaType::livePhoto, 1024)}
                                     << "2 photos · 2.0 KB";
        // The sizes are 0 and 1536 bytes, so 1536 / 1024 gives "1.5 KB"; a zero-sized item still
        // counts.
        QTest::newRow("photos and videos")
            << MediaList{item("a.JPG", MediaType::photo, 0), item("b.MOV", MediaType::video, 1536)}
            << "1 photo · 1 video · 1.5 KB";
        // When the total is 0 bytes the size part is left off entirely.
        QTest::newRow("videos") << MediaList{item("a.MOV", MediaType::video, 0),
                                             item("b.MOV", MediaType::video, 0)}
                                << "2 videos";
        QTest::newRow("no size") << MediaList{item("a.JPG", MediaType::photo, 0)} << "1 photo";
        // An item of type other adds no count, so with no size the summary is an empty string.
        QTest::newRow("others without size") << MediaList{item("a.AAE", MediaType::other, 0)} << "";
        // A live photo is copied with its paired video, which counts in the size.
        const MediaItemPtr live = item("IMG_0001.HEIC", MediaType::livePhoto, 4773655);
        live->liveVideoPath = "/DCIM/100APPLE/IMG_0001.MOV";
        live->liveVideoSize = 682415;
        // The total is 4773655 + 682415 = 5456070 bytes; divided by 1048576 that is 5.20, shown as
        // "5.2 MB".
        QTest::newRow("live photo and its video") << MediaList{live} << "1 photo · 5.2 MB";
        const qint64 most = std::numeric_limits<qint64>::max();
        // Two items of the largest qint64 would wrap if added plainly. The expected text is the
        // size of one of them, so the total must stop at that value.
        QTest::newRow("sizes beyond any count")
            << MediaList{item("a.JPG", MediaType::photo, most), item("b.JPG", MediaType::photo, most)}
            << "2 photos · " + Fmt::bytes(most, false);
    }
    void summary() {
        QFETCH(MediaList, items);
        QFETCH(QString, expected);
        Rig rig;
        QCOMPARE(TransferDialog::summary(items, false), expected);
    }

    // An empty list ends the task at once, and no dialog is ever put on the page.
    void emptyListOpensNothing() {
        Rig rig;
        auto state = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, {}), state);
        QVERIFY(state->done);
        QVERIFY(openDialogs(rig.page).isEmpty());
    }

    void copiesIntoTheChosenFolderAndDeletesOnlyWhatWasCopied() {
        Rig rig;
        const QDateTime t1 = inMonth(2023, 3, 4), t2 = inMonth(2024, 7, 8), t3 = inMonth(2024, 7, 9);
        const QString first = rig.media("/DCIM/100APPLE/IMG_0001.JPG", t1);
        // The same name in another folder; the host's layer lists one file per name and month, so only the
        // phone holds this one.
        rig.media("/DCIM/101APPLE/IMG_0001.JPG", t2, false);
        const QString fourth = rig.media("/DCIM/101APPLE/IMG_0004.JPG", t2);
        const QString present = rig.media("/DCIM/101APPLE/IMG_0002.MOV", t3);
        const QString other = rig.media("/DCIM/101APPLE/IMG_0003.JPG", t3);
        // The host is registered before the library opens, so its delete calls can be counted
        // later.
        rig.registerHost();
        QVERIFY(rig.open());
        QTemporaryDir target;
        // Already at the destination: skipped, so it must stay on the phone.
        writeFile(target.filePath("IMG_0002.MOV"), "already here");
        // The current setting is kept so the end of the test can show that the dialog's delete
        // choice was not stored.
        const bool deleteDefault = rig.s.settings.deleteAfterTransfer;
        // An item outside the job is selected, to show that Start clears the whole gallery
        // selection and not only the items it copies.
        rig.library.selectionMode = true;
        rig.library.toggle(*rig.item("/DCIM/101APPLE/IMG_0003.JPG"));
        QCOMPARE(rig.library.selected.size(), qsizetype(1));

        const MediaList items = rig.itemsAt(
            {"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/101APPLE/IMG_0001.JPG", "/DCIM/101APPLE/IMG_0002.MOV",
             "/DCIM/101APPLE/IMG_0004.JPG"});
        auto state = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, items), state);
        auto *dialog = rig.openDialog<TransferDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->panel()->width(), 560); // as wide as it may be in a window of 1000
        // The default destination is resolved off the UI thread, so the test waits for loading to
        // end before reading it.
        QTRY_VERIFY(!dialog->isLoading());
        QVERIFY(dialog->destination().has_value()); // the default, resolved
        QVERIFY(dialog->startButton()->isButtonEnabled());

        // Browse: the chosen folder is shown and becomes the default at once.
        rig.platform.nextFolder = target.path();
        click(dialog->browseButton());
        // The picker answers asynchronously, so the new path is awaited rather than read at once.
        QTRY_COMPARE(dialog->destination().value_or(""), target.path());
        QCOMPARE(dialog->destinationBox()->text(), target.path());
        QTRY_COMPARE(rig.s.settings.destinationDir.value_or(""), target.path());
        QCOMPARE(rig.platform.pickTitles, QStringList{::tr("transfer.destination")});

        // Options: flat folders, delete afterwards (its warning shows).
        QVERIFY(dialog->deleteWarning()->isHidden());
        // Each click on a row's toggle flips that option; two clicks here leave keep-structure off
        // and delete-after on.
        dialog->keepStructureRow()->toggle()->click();
        dialog->deleteAfterRow()->toggle()->click();
        QVERIFY(!dialog->keepStructure());
        QVERIFY(dialog->deleteAfter());
        QVERIFY(!dialog->deleteWarning()->isHidden());
        // Turning delete off and on again checks that the warning follows each state. The option
        // ends switched on.
        dialog->deleteAfterRow()->toggle()->click();
        QVERIFY(dialog->deleteWarning()->isHidden());
        dialog->deleteAfterRow()->toggle()->click();

        click(dialog->startButton());
        QTRY_VERIFY(state->done);
        QCOMPARE(rig.toast(), ::tr("transfer.started"));
        QVERIFY(rig.library.selected.isEmpty()); // the gallery's selection is cleared
        QCOMPARE(rig.s.device->transfers.jobs().size(), qsizetype(1));
        const TransferJobPtr job = rig.s.device->transfers.jobs().first();
        QCOMPARE(job->options.destination, target.path());
        QVERIFY(!job->options.keepStructure);
        QVERIFY(job->options.deleteAfter);
        // The copy runs through the fake phone's tools, so the wait allows up to 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(job->finishedAt().has_value(), 20000);
        QCOMPARE(toString(job->status()), toString(TransferStatus::completed));

        // Unique names in one folder, each with its capture time.
        QCOMPARE(filesIn(target.path()), QStringList({"IMG_0001 (2).JPG", "IMG_0001.JPG", "IMG_0002.MOV", "IMG_0004.JPG"}));
        QCOMPARE(QFileInfo(target.filePath("IMG_0001.JPG")).lastModified(), t1);
        QCOMPARE(QFileInfo(target.filePath("IMG_0001 (2).JPG")).lastModified(), t2);
        QCOMPARE(readFile(target.filePath("IMG_0002.MOV")), QByteArray("already here"));

        // Only copied items were deleted on the phone; the skipped video and the item outside the job stay.
        QCOMPARE(job->deletedCount(), 2);
        QCOMPARE(rig.host->deleteCalls().size(), std::size_t(1));
        QStringList deleted = rig.host->deleteCalls().front().second;
        // Both lists are sorted, because the test does not fix the order of paths within the call.
        deleted.sort();
        QStringList expected{first, fourth};
        expected.sort();
        QCOMPARE(deleted, expected);
        QVERIFY(rig.host->exists("phone", present));
        QVERIFY(rig.host->exists("phone", other));

        // Stored: the three options with the dialog's values; delete-after stays as it was.
        QVERIFY(!rig.s.settings.keepStructure);
        QCOMPARE(rig.s.settings.deleteAfterTransfer, deleteDefault);
    }

    void startNeedsAFolderAndAnOpenLibrary() {
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2023, 3));
        QVERIFY(rig.init()); // paired, library not opened: no file backend
        const MediaList items{item("IMG_0001.JPG", MediaType::photo, 10)};
        auto state = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, items), state);
        auto *dialog = rig.openDialog<TransferDialog>();
        QVERIFY(dialog);
        // The default folder is still being resolved (made on a worker): Start waits for it.
        QVERIFY(dialog->isLoading());
        QCOMPARE(dialog->destinationBox()->text(), ::tr("common.loading"));
        QVERIFY(!dialog->startButton()->isButtonEnabled());
        QTRY_VERIFY(!dialog->isLoading());
        QVERIFY(dialog->destination().has_value());
        QCOMPARE(dialog->destinationBox()->text(), *dialog->destination());
        QVERIFY(!dialog->startButton()->isButtonEnabled()); // no file backend
        // Clicking a disabled Start must neither close the dialog nor queue a job.
        click(dialog->startButton());
        QVERIFY(!dialog->isFinished());
        QVERIFY(rig.s.device->transfers.jobs().isEmpty());
        // Browse answered with nothing changes nothing; Cancel closes.
        const auto before = dialog->destination();
        // With no folder queued, the picker answers with nothing.
        rig.platform.nextFolder.reset();
        click(dialog->browseButton());
        // Nothing is meant to change here, so there is no condition to wait for; a short fixed
        // wait lets any answer arrive.
        QTest::qWait(20);
        QCOMPARE(dialog->destination(), before);
        click(dialog->cancelButton());
        QTRY_VERIFY(state->done);

        // A click beside the dialog closes it too, and starts nothing.
        auto again = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, items), again);
        dialog = rig.openDialog<TransferDialog>();
        QVERIFY(dialog);
        // The point is checked first so the click surely lands outside the panel.
        QVERIFY(!dialog->panel()->geometry().contains(QPoint(5, 5)));
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QTRY_VERIFY(again->done);
        QVERIFY(rig.s.device->transfers.jobs().isEmpty());
    }

    // A destination too long for its box is cut with "…" in both languages: the path is measured in the font
    // it is drawn in, so the end of the box shows the ellipsis, not half a letter. One item is "1 item".
    void longDestinationEndsInAnEllipsis_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("fa") << "fa";
    }
    void longDestinationEndsInAnEllipsis() {
        QFETCH(QString, language);
        Rig rig;
        // The language is switched and the theme for that locale installed before the dialog is
        // built, so the dialog draws in that language's font and direction.
        sync(rig.localization.setLanguage(language));
        AppTheme::install(AppTheme::light(QLocale(language)));
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2023, 3));
        QVERIFY(rig.open());
        auto state = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, rig.itemsAt({"/DCIM/100APPLE/IMG_0001.JPG"})), state);
        auto *dialog = rig.openDialog<TransferDialog>();
        QVERIFY(dialog);
        QCOMPARE(dialog->findChild<DialogHeader *>()->title(),
                 language == "en" ? QString("Copy 1 item to the computer")
                                  : ::tr("transfer.confirm_title", {{"count", "۱"}}));
        QTRY_VERIFY(!dialog->isLoading());
        // A path of 200 'm' letters cannot fit in the box, so its end must be cut.
        const QString path = "/home/user/" + QString(200, QLatin1Char('m'));
        rig.platform.nextFolder = path;
        click(dialog->browseButton());
        QTRY_COMPARE(dialog->destinationBox()->text(), path);

        const QImage shot = dialog->destinationBox()->grab().toImage();
        const QColor fill = AppThemeX::tokens().raised;
        // A pixel counts as ink when its red, green and blue differ from the raised fill colour by
        // more than 150 in sum.
        auto ink = [&](int x, int y) {
            const QColor c = shot.pixelColor(x, y);
            return std::abs(c.red() - fill.red()) + std::abs(c.green() - fill.green()) +
                       std::abs(c.blue() - fill.blue()) >
                   150;
        };
        // Beside the folder icon (on the start side), inside the border: the last column with ink, then the
        // glyph that ends there.
        const bool rtl = language == "fa";
        int right = -1;
        // The scan skips 44 pixels on the start side, where the folder icon sits, and 4 pixels of
        // border on every edge. In Persian the start side is on the right.
        for (int x = rtl ? 4 : 44; x < shot.width() - (rtl ? 44 : 4); ++x)
            for (int y = 4; y < shot.height() - 4; ++y)
                if (ink(x, y))
                    right = x;
        // The rightmost ink lies past the middle, so the text really runs to the far end of the
        // box.
        QVERIFY(right > shot.width() / 2);
        int top = shot.height(), bottom = -1;
        // Only the last six columns with ink are measured, to find the height of the glyph that
        // ends there.
        for (int x = right - 5; x <= right; ++x)
            for (int y = 4; y < shot.height() - 4; ++y)
                if (ink(x, y)) {
                    top = std::min(top, y);
                    bottom = std::max(bottom, y);
                }
        // The dots of "…" are short; a cut "m" stands as tall as its letters.
        QVERIFY2(bottom - top <= 3, qPrintable(QString("ink from %1 to %2").arg(top).arg(bottom)));
        dialog->reject();
        QTRY_VERIFY(state->done);
        // The English theme is put back so later tests do not inherit the Persian one.
        AppTheme::install(AppTheme::light(QLocale("en")));
    }

    // The folder icon and the path stand on the start side, as the settings' paths do; the path itself reads
    // left to right in both languages.
    void pathOnTheStartSide_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("fa") << "fa";
    }
    void pathOnTheStartSide() {
        QFETCH(QString, language);
        Rig rig;
        sync(rig.localization.setLanguage(language));
        AppTheme::install(AppTheme::light(QLocale(language)));
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2023, 3));
        QVERIFY(rig.open());
        auto state = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, rig.itemsAt({"/DCIM/100APPLE/IMG_0001.JPG"})), state);
        auto *dialog = rig.openDialog<TransferDialog>();
        QVERIFY(dialog);
        QTRY_VERIFY(!dialog->isLoading());
        // The path ends in a dot, a neutral character that would move to the other end if the run
        // were laid out right to left.
        const QString path = "/home/user/Pictures/Trip.";
        rig.platform.nextFolder = path;
        click(dialog->browseButton());
        QTRY_COMPARE(dialog->destinationBox()->text(), path);

        PathBox *box = dialog->destinationBox();
        const QList<DrawnText> runs = readerRuns(drawnTexts(box));
        const auto find = [&](const QString &text) {
            return std::find_if(runs.begin(), runs.end(), [&](const DrawnText &r) { return r.text == text; });
        };
        const auto pathRun = find(path);
        QVERIFY2(pathRun != runs.end(), qPrintable(runs.isEmpty() ? QString() : runs.first().text));
        QVERIFY(!pathRun->rightToLeft);
        // The icon is found by the text of its glyph in the icon font.
        const auto icon = find(MaterialIcons::text(Icon::folder));
        QVERIFY(icon != runs.end());
        const double w = box->width();
        if (language == "fa") {
            // In Persian the icon lies within 40 pixels of the right edge. The path ends within 50
            // pixels of that edge and to the left of the icon.
            QVERIFY2(icon->at.x() > w - 40, qPrintable(QString::number(icon->at.x())));
            QVERIFY2(pathRun->at.x() + pathRun->width > w - 50 && pathRun->at.x() + pathRun->width < icon->at.x(),
                     qPrintable(QString::number(pathRun->at.x() + pathRun->width)));
        } else {
            // In English the icon lies within 40 pixels of the left edge, and the path starts
            // after it but before 50 pixels.
            QVERIFY2(icon->at.x() < 40, qPrintable(QString::number(icon->at.x())));
            QVERIFY2(pathRun->at.x() < 50 && pathRun->at.x() > icon->at.x(), qPrintable(QString::number(pathRun->at.x())));
        }
        dialog->reject();
        QTRY_VERIFY(state->done);
        AppTheme::install(AppTheme::light(QLocale("en")));
    }

    void anEmptyDestinationIsRefused() {
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2023, 3));
        QVERIFY(rig.open());
        const MediaList items = rig.itemsAt({"/DCIM/100APPLE/IMG_0001.JPG"});
        auto state = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, items), state);
        auto *dialog = rig.openDialog<TransferDialog>();
        QTRY_VERIFY(!dialog->isLoading());
        // An empty string, not a null one, is what the picker answers here.
        rig.platform.nextFolder = QString("");
        click(dialog->browseButton());
        // value_or("x") tells an empty destination apart from none at all; this test needs it set
        // and empty.
        QTRY_COMPARE(dialog->destination().value_or("x"), QString());
        click(dialog->startButton());
        QCOMPARE(rig.toast(), ::tr("transfer.no_destination"));
        QVERIFY(!dialog->isFinished());
        QVERIFY(rig.s.device->transfers.jobs().isEmpty());
        dialog->reject();
        QTRY_VERIFY(state->done);
    }

    // Browse over a destination whose disk does not answer: the window keeps turning while the folder is asked
    // about, the picker opens in the home folder and says why; cancelled, the destination stays.
    void browseOverAnUnansweredDestination() {
        Rig rig;
        QTemporaryDir share;
        // The stored destination is the share, so the dialog starts with it as its default.
        sync(rig.s.settings.setDestinationDir(share.path()));
        DesktopPlatformAccess desktop(nullptr, nullptr);
        // Turning off the desktop chooser makes Browse open the app's own FolderPicker, which the
        // test finds in the window.
        desktop.desktopChooser = false;
        desktop.folderTimeout = std::chrono::milliseconds(1000);
        auto held = std::make_shared<HeldCall>();
        // Only calls on the share's path are held, so the home folder still answers.
        desktop.folderCallHook = [held, folder = share.path()](const QString &path) {
            if (path == folder)
                held->hold();
        };
        // The rig's platform is swapped for this desktop one, and put back at the end of the test.
        rig.app.platform = &desktop;
        auto state = std::make_shared<Running>();
        runToEnd(showTransferDialog(rig.page, rig.app, {item("IMG_0001.JPG", MediaType::photo, 10)}), state);
        auto *dialog = rig.openDialog<TransferDialog>();
        QVERIFY(dialog);
        QTRY_VERIFY(!dialog->isLoading());
        QCOMPARE(dialog->destination(), std::optional<QString>(share.path()));
        int ticks = 0;
        QTimer ticker;
        // A 5 ms timer counts how many times the event loop turns while the folder call is held.
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start();

        click(dialog->browseButton());
        QTRY_COMPARE(held->holding(), 1);
        const int before = ticks;
        QTRY_VERIFY(rig.window.findChild<FolderPicker *>() && rig.window.findChild<FolderPicker *>()->isVisible());
        auto *picker = rig.window.findChild<FolderPicker *>();
        QTRY_COMPARE(picker->folder(), QDir::home().absolutePath());
        // At least three ticks, about 15 ms, must pass between the hold and the picker showing.
        QVERIFY2(ticks - before >= 3, qPrintable(QString::number(ticks - before)));
        auto *note = picker->findChild<QLabel *>("pickerNote");
        QVERIFY(note && note->isVisible());
        QCOMPARE(note->property("plainText").toString(),
                 QStringLiteral("The folder \u2066") + share.path() +
                     QStringLiteral("\u2069 could not be opened: the disk or share that holds it did "
                                    "not answer. Showing your home folder."));
        picker->reject();
        QTRY_VERIFY(!rig.window.findChild<FolderPicker *>());
        // Cancelling the picker leaves the old destination in place.
        QCOMPARE(dialog->destination(), std::optional<QString>(share.path()));
        click(dialog->cancelButton());
        QTRY_VERIFY(state->done);
        // The held call is let go so its worker can finish before the rig is destroyed.
        held->release();
        QTRY_COMPARE(held->holding(), 0);
        rig.app.platform = &rig.platform;
    }
};

QTEST_MAIN(TestTransferDialog)
#include "test_transfer_dialog.moc"
