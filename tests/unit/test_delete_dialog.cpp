/*
 * Tests the delete dialog that showDeleteDialog opens on a Rig's page, checking its note, size
 * line, buttons, failure list, reason text and the final toast. openOn starts the flow with a
 * Running state and then looks up the dialog; the flow keeps running after that, and tests wait on
 * state->done to see it finish. Most cases wait for cameraAvailable to be answered, click confirm,
 * then check either the toast and the remaining library paths or the list of failed items.
 * reasonText is checked directly as a mapping from message words to translated lines.
 */
#include "core/utils/fmt.h"
#include "dialog_support.h"
#include "drawn_text.h"
#include "ui/screens/delete_dialog.h"
#include "ui/widgets/dialog_parts.h"

#include <QFileInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <limits>

using namespace dialogs;
using namespace std::chrono_literals;

namespace {

// The Running state is set done once the dialog's flow finishes; the dialog pointer is whatever
// openDialog found on the page.
struct Opened {
    std::shared_ptr<Running> state = std::make_shared<Running>();
    DeleteDialog *dialog = nullptr;
};

Opened openOn(Rig &rig, const MediaList &items) {
    Opened o;
    // The flow is started first; the dialog is then fetched from the rig's page, while the flow
    // itself is still running.
    runToEnd(showDeleteDialog(rig.page, rig.app, items), o.state);
    o.dialog = rig.openDialog<DeleteDialog>();
    return o;
}

// Prefers the label's "plainText" property when it is set, and falls back to text() otherwise.
QString plain(QLabel *l) {
    const QString p = l->property("plainText").toString();
    return p.isEmpty() ? l->text() : p;
}

} // namespace

class TestDeleteDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { setUpUi(); }

    // Each known word maps to the key "delete.reason." plus the word; any other message maps to
    // delete.reason.other; an empty message means no line at all.
    void reasonLines_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("key");
        QTest::newRow("none") << "" << "";
        for (const char *code : {"no_camera", "not_found", "device_busy", "device_locked", "delete_refused", "timeout",
                                 "catalog_timeout", "device_disconnected", "wpd_unavailable", "unsupported"})
            QTest::newRow(code) << code << QString("delete.reason.") + code;
        QTest::newRow("other") << "Exception: the phone said no" << "delete.reason.other";
    }
    void reasonLines() {
        QFETCH(QString, message);
        QFETCH(QString, key);
        Rig rig;
        // An empty message column stands for no message, which is passed as nullopt.
        const auto reason = DeleteDialog::reasonText(message.isEmpty() ? std::nullopt : std::optional(message));
        if (key.isEmpty()) {
            QVERIFY(!reason);
            QVERIFY(!DeleteDialog::reasonText(std::nullopt));
            return;
        }
        QCOMPARE(reason.value_or(""), ::tr(key, {{"message", message}}));
        QVERIFY(!reason->contains(key)); // a text of the assets, not the key itself
    }

    void emptyListOpensNothing() {
        Rig rig;
        auto state = std::make_shared<Running>();
        runToEnd(showDeleteDialog(rig.page, rig.app, {}), state);
        QVERIFY(state->done);
        QVERIFY(openDialogs(rig.page).isEmpty());
    }

    void everythingDeletedClosesWithAToast() {
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2024, 1));
        rig.media("/DCIM/100APPLE/IMG_0002.JPG", inMonth(2024, 2));
        rig.media("/DCIM/100APPLE/IMG_0003.JPG", inMonth(2024, 2));
        rig.registerHost();
        QVERIFY(rig.open());
        const MediaList items = rig.itemsAt({"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.JPG"});
        Opened o = openOn(rig, items);
        QVERIFY(o.dialog);
        QCOMPARE(o.dialog->panel()->width(), 520); // as wide as it may be in a window of 1000
        // A click beside it does not close it.
        QVERIFY(!o.dialog->panel()->geometry().contains(QPoint(5, 5)));
        QTest::mouseClick(o.dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!o.dialog->isFinished());
        // The note stays hidden until availability is answered, then shows the camera note.
        QVERIFY(o.dialog->noteBox()->isHidden()); // before the answer
        QTRY_COMPARE(o.dialog->cameraAvailable(), std::optional<bool>(true));
        QVERIFY(!o.dialog->noteBox()->isHidden());
        QCOMPARE(o.dialog->noteBox()->text(), ::tr("delete.note_camera"));

        click(o.dialog->confirmButton());
        QTRY_VERIFY(o.state->done);
        QCOMPARE(rig.toast(), ::tr("delete.done", {{"count", "2"}}));
        // Only the item that was not selected remains in the library.
        QCOMPARE(rig.libraryPaths(), QStringList{"/DCIM/100APPLE/IMG_0003.JPG"});
    }

    // The host deletes the live photo but does not find its video, which goes over the file backend: the toast
    // says how many were deleted that way.
    void deletedAsFilesOnlySaysSo() {
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2024, 1));
        rig.media("/DCIM/100APPLE/IMG_0002.HEIC", inMonth(2024, 2));
        // The false argument keeps this video off the host, so the host cannot find it and the
        // file backend deletes it.
        rig.media("/DCIM/100APPLE/IMG_0002.MOV", inMonth(2024, 2), false);
        rig.registerHost();
        QVERIFY(rig.open());
        QVERIFY(rig.item("/DCIM/100APPLE/IMG_0002.HEIC")->liveVideoPath.has_value());
        const MediaList items = rig.itemsAt({"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.HEIC"});
        Opened o = openOn(rig, items);
        QTRY_COMPARE(o.dialog->cameraAvailable(), std::optional<bool>(true));
        click(o.dialog->confirmButton());
        QTRY_VERIFY(o.state->done);
        QCOMPARE(rig.toast(), trCount("delete.done_file_only", 1, {{"count", "1"}}));
        QVERIFY(!QFileInfo::exists(rig.s.phone.mediaDir(kUdid) + "/DCIM/100APPLE/IMG_0002.MOV"));
    }

    // The size is what the delete takes away: a live photo's paired video goes with it. Sizes from the
    // phone's records can be anything; their sum stops at the largest (the sanitizer build traps an
    // overflow).
    void theSizeCountsThePairedVideos_data() {
        QTest::addColumn<bool>("huge");
        QTest::newRow("a live photo and its video") << false;
        QTest::newRow("sizes beyond any sum") << true;
    }
    // The expected size is 4773 + 682 + 45 = 5500. With huge, kMax/2 + kMax would overflow, so the
    // sum is expected to stop at kMax.
    void theSizeCountsThePairedVideos() {
        QFETCH(bool, huge);
        constexpr qint64 kMax = std::numeric_limits<qint64>::max();
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0001.HEIC", inMonth(2024, 1), true, QByteArray(4773, 'p'));
        rig.media("/DCIM/100APPLE/IMG_0001.MOV", inMonth(2024, 1), false, QByteArray(682, 'v'));
        rig.media("/DCIM/100APPLE/IMG_0002.JPG", inMonth(2024, 2), true, QByteArray(45, 'j'));
        rig.registerHost();
        QVERIFY(rig.open());
        const MediaList items = rig.itemsAt({"/DCIM/100APPLE/IMG_0001.HEIC", "/DCIM/100APPLE/IMG_0002.JPG"});
        // The pairing took the video's size from the 682-byte MOV.
        QCOMPARE(items[0]->liveVideoSize, 682);
        if (huge) {
            items[0]->size = kMax / 2;
            items[0]->liveVideoSize = kMax;
        }
        Opened o = openOn(rig, items);
        QVERIFY(o.dialog);
        QCOMPARE(plain(o.dialog->sizeLabel()),
                 ::tr("gallery.total_size", {{"size", Fmt::bytes(huge ? kMax : 4773 + 682 + 45, false)}}));
        QVERIFY(!o.dialog->sizeLabel()->isHidden());
        // Nothing is running yet, so reject closes the dialog and the flow ends.
        o.dialog->reject();
        QTRY_VERIFY(o.state->done);
    }

    // Without a delete channel, availability is false and the note announces file-only deletion;
    // both items fail with the unsupported reason and the button turns into Retry.
    void unsupportedPhoneListsTheItemsAndRetriesOnlyThem() {
        Rig rig; // no delete channel on the host: nothing can be deleted
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2024, 1));
        rig.media("/DCIM/100APPLE/IMG_0002.JPG", inMonth(2024, 2));
        QVERIFY(rig.open());
        const MediaList items = rig.itemsAt({"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.JPG"});
        Opened o = openOn(rig, items);
        QTRY_COMPARE(o.dialog->cameraAvailable(), std::optional<bool>(false));
        QCOMPARE(o.dialog->noteBox()->text(), ::tr("delete.note_file_only"));
        QCOMPARE(o.dialog->confirmButton()->text(), ::tr("delete.confirm"));

        click(o.dialog->confirmButton());
        QTRY_VERIFY(o.dialog->failedItems().has_value());
        QVERIFY(!o.dialog->isRunning());
        QCOMPARE(o.dialog->failedItems()->size(), qsizetype(2));
        QCOMPARE(plain(o.dialog->failedLabel()), ::tr("delete.failed", {{"count", "2"}}));
        QCOMPARE(plain(o.dialog->reasonLabel()), ::tr("delete.reason.unsupported"));
        QCOMPARE(o.dialog->failedNames()->text(), QString("IMG_0001.JPG\nIMG_0002.JPG"));
        QVERIFY(!o.dialog->failedHint()->isHidden());
        QCOMPARE(o.dialog->closeButton()->text(), ::tr("common.close"));
        QCOMPARE(o.dialog->confirmButton()->text(), ::tr("common.retry"));
        QVERIFY(!o.state->done);

        // The host gains its channel; Retry asks for the two failed items only.
        rig.registerHost();
        rig.s.device->ptp.invalidate();
        click(o.dialog->confirmButton());
        QTRY_VERIFY(o.state->done);
        QCOMPARE(rig.toast(), ::tr("delete.done", {{"count", "2"}}));
        // The retry makes one delete call carrying only the two failed items.
        QCOMPARE(rig.host->deleteCalls().size(), std::size_t(1));
        QCOMPARE(rig.host->deleteCalls().front().second.size(), qsizetype(2));
    }

    // The names of the items not deleted stand on the start side, under their heading, in either language
    // (a Latin name under Persian no longer goes to the far end of its box).
    void failedNamesStandBesideTheirHeading_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("persian") << "fa";
        QTest::newRow("english") << "en";
    }
    void failedNamesStandBesideTheirHeading() {
        QFETCH(QString, language);
        Rig rig; // no delete channel: nothing can be deleted
        // The language is set before media and dialog are built, so the labels are laid out in
        // that direction.
        sync(rig.localization.setLanguage(language));
        rig.media("/DCIM/100APPLE/IMG_0039.HEIC", inMonth(2024, 1));
        QVERIFY(rig.open());
        Opened o = openOn(rig, rig.itemsAt({"/DCIM/100APPLE/IMG_0039.HEIC"}));
        QTRY_VERIFY(o.dialog->cameraAvailable().has_value());
        click(o.dialog->confirmButton());
        QTRY_VERIFY(o.dialog->failedItems().has_value());
        // Lets pending layout and paint events run before the drawn text positions are read.
        QCoreApplication::processEvents();
        const bool rtl = language == "fa";
        for (QLabel *label : {o.dialog->failedLabel(), o.dialog->reasonLabel(), o.dialog->failedNames()}) {
            const QList<DrawnText> runs = readerRuns(drawnTexts(label));
            QVERIFY(!runs.isEmpty());
            // left is where the first run starts and right is where the last run ends; a 3-pixel
            // slack allows for margins.
            const qreal left = runs.first().at.x(), right = runs.last().at.x() + runs.last().width;
            const QString at = QString("%1: %2 to %3 of %4")
                                   .arg(label->text().left(20))
                                   .arg(left)
                                   .arg(right)
                                   .arg(label->width());
            // Right-to-left text must reach the label's right edge; left-to-right text must start
            // at its left edge.
            if (rtl)
                QVERIFY2(right >= label->width() - 3, qPrintable(at));
            else
                QVERIFY2(left <= 3, qPrintable(at));
        }
        QCOMPARE(o.dialog->failedNames()->text(), QString("IMG_0039.HEIC"));
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
    }

    void partialFailureAndATimeOut_data() {
        QTest::addColumn<bool>("silent");
        QTest::newRow("some not found") << false;
        QTest::newRow("host never answers") << true;
    }
    // A silent host fails all 12 with the "other" reason carrying the last delete message;
    // otherwise IMG_0001 is deleted and the 11 absent items fail.
    void partialFailureAndATimeOut() {
        QFETCH(bool, silent);
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2024, 1));
        // Not on the host: they cannot be found there.
        for (int i = 2; i <= 12; ++i)
            rig.media(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), inMonth(2024, 2), false);
        if (silent)
            rig.silentHost();
        else
            rig.registerHost();
        // Short timeouts make the silent host time out well within the 10000 ms wait below.
        rig.s.device->ptp.timeouts.available = 300ms;
        rig.s.device->ptp.timeouts.deleteFiles = 400ms;
        QVERIFY(rig.open());
        QStringList paths;
        for (int i = 1; i <= 12; ++i)
            paths << QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0'));
        const MediaList items = rig.itemsAt(paths);
        Opened o = openOn(rig, items);
        QTRY_VERIFY(o.dialog->cameraAvailable().has_value());
        QCOMPARE(*o.dialog->cameraAvailable(), !silent);

        click(o.dialog->confirmButton());
        QVERIFY(o.dialog->isRunning());
        // Busy: neither button works and the dialog refuses to close.
        QVERIFY(!o.dialog->closeButton()->isEnabled());
        QVERIFY(!o.dialog->confirmButton()->isEnabled());
        QVERIFY(!o.dialog->progressBar()->isHidden());
        // Both reject and Escape are ignored while the deletion runs.
        o.dialog->reject();
        QTest::keyClick(o.dialog, Qt::Key_Escape);
        QVERIFY(!o.dialog->isFinished());
        QTRY_VERIFY_WITH_TIMEOUT(!o.dialog->isRunning(), 10000);

        const qsizetype failed = silent ? 12 : 11;
        QCOMPARE(o.dialog->failedItems()->size(), failed);
        QCOMPARE(plain(o.dialog->failedLabel()), ::tr("delete.failed", {{"count", QString::number(failed)}}));
        if (silent)
            QCOMPARE(plain(o.dialog->reasonLabel()),
                     ::tr("delete.reason.other", {{"message", *rig.s.device->lastDeleteMessage}}));
        // Many names: the list scrolls within 110.
        QVERIFY(o.dialog->failedList()->height() <= 110);
        QVERIFY(o.dialog->failedNames()->sizeHint().height() > o.dialog->failedList()->height());
        QVERIFY(o.dialog->closeButton()->isEnabled());
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
        // Closing after failures shows no toast, even when one item was deleted.
        QCOMPARE(rig.toast(), QString());
    }
};

// Needs a full GUI application, since the dialog is made of widgets.
QTEST_MAIN(TestDeleteDialog)
#include "test_delete_dialog.moc"
