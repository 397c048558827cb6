#include "core/utils/bounded_pool.h"
#include "dialog_support.h"
#include "held_call.h"
#include "library_support.h"
#include "loop_watch.h"
#include "stall_watch.h"
#include "ui/folder_picker.h"
#include "ui/screens/backup_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog_parts.h"

#include <QAbstractTextDocumentLayout>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>

#include <sys/stat.h>

using namespace dialogs;
using View = BackupDialog::View;

namespace {

QString plain(QLabel *l) {
    const QString p = l->property("plainText").toString();
    return p.isEmpty() ? l->text() : p;
}

DbLoadState stateOf(DbPhase phase, std::optional<double> percent = std::nullopt) {
    DbLoadState s;
    DbLoadState::Changes c;
    c.phase = phase;
    if (percent)
        c.percent = *percent;
    return s.copyWith(c);
}

// A phone whose library database cannot be copied directly (the copy breaks off), so only a backup reads it.
void phoneWithoutDirectRead(Rig &rig) {
    library::addCameraRoll(rig.s.phone, kUdid);
    library::putDbOnPhone(rig.s.phone, library::cameraRollDb(), kUdid);
    rig.s.phone.setKnob(kUdid, "afc_get_cut", "/PhotoData/Photos.sqlite\n");
    rig.s.phone.setKnob(kUdid, "backup_slow", "1");
}

void encryptBackups(Rig &rig, const QByteArray &password) {
    rig.s.phone.setDomain(kUdid, "com.apple.mobile.backup", {{"WillEncrypt", "true"}});
    writeFile(rig.s.phone.deviceDir(kUdid) + "/backup_password", password);
}

QString willEncrypt(Rig &rig) {
    return QString::fromUtf8(readFile(rig.s.phone.deviceDir(kUdid) + "/domains/com.apple.mobile.backup.txt")).trimmed();
}

struct Opened {
    std::shared_ptr<Running> state = std::make_shared<Running>();
    BackupDialog *dialog = nullptr;
};

Opened openOn(Rig &rig) {
    Opened o;
    runToEnd(showBackupDialog(rig.page, rig.app), o.state);
    o.dialog = rig.openDialog<BackupDialog>();
    return o;
}

// The dialog over the encrypted backups of a phone that cannot be read directly, once a start has it ask
// for the password; no dialog when it never got there.
Opened openAtPassword(Rig &rig, const QByteArray &password) {
    phoneWithoutDirectRead(rig);
    encryptBackups(rig, password);
    if (!rig.open())
        return {};
    Opened o = openOn(rig);
    if (!o.dialog || !QTest::qWaitFor([&] { return o.dialog->backupRoot().has_value(); }))
        return {};
    click(o.dialog->startButton());
    if (!QTest::qWaitFor([&] { return o.dialog->view() == View::password; }, 20000))
        o.dialog = nullptr;
    return o;
}

// The longest the event loop may stand still while a tool floods its output: a 9 s freeze stands out, and a
// loaded machine running a sanitizer build stays well under it.
constexpr qint64 kFloodPauseMs = 3000;

// Every text the dialog shows, for checks that the password never appears.
QString everythingShown(BackupDialog *d) {
    QStringList texts;
    for (QLabel *l : d->findChildren<QLabel *>())
        texts << plain(l);
    for (QPlainTextEdit *e : d->findChildren<QPlainTextEdit *>())
        texts << e->toPlainText();
    for (SelectableText *t : d->findChildren<SelectableText *>())
        texts << t->text();
    return texts.join('\n');
}

} // namespace

class TestBackupDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { setUpUi(); }

    void phaseTexts() {
        Rig rig;
        QCOMPARE(BackupDialog::phaseText(stateOf(DbPhase::backingUp, 0.456), false),
                 ::tr("backup.receiving", {{"percent", "46%"}}));
        // The language's own digits and percent sign, written once.
        QCOMPARE(BackupDialog::phaseText(stateOf(DbPhase::backingUp, 0.456), true),
                 ::tr("backup.receiving", {{"percent", QString::fromUtf8("\u06f4\u06f6\u066a")}}));
        QCOMPARE(BackupDialog::phaseText(stateOf(DbPhase::backingUp, 0.0), false), ::tr("backup.starting"));
        QCOMPARE(BackupDialog::phaseText(stateOf(DbPhase::backingUp), false), ::tr("backup.starting"));
        QCOMPARE(BackupDialog::phaseText(stateOf(DbPhase::readingDevice), false), ::tr("backup.reading_device"));
        QCOMPARE(BackupDialog::phaseText(stateOf(DbPhase::parsing), false), ::tr("backup.parsing"));
        for (DbPhase p : {DbPhase::checking, DbPhase::disablingEncryption, DbPhase::restoringEncryption})
            QCOMPARE(BackupDialog::phaseText(stateOf(p), false), ::tr("backup.preparing"));
    }

    // The done view's summary: every count in its own form for one or for others.
    void finishedTexts_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("assets");
        QTest::addColumn<int>("albums");
        QTest::addColumn<int>("hidden");
        QTest::addColumn<QString>("text");
        QTest::newRow("one hidden") << "en" << 40 << 5 << 1 << "Loaded 40 items, 5 albums and 1 hidden item.";
        QTest::newRow("one album") << "en" << 2 << 1 << 3 << "Loaded 2 items, 1 album and 3 hidden items.";
        QTest::newRow("one item") << "en" << 1 << 0 << 0 << "Loaded 1 item, 0 albums and 0 hidden items.";
        QTest::newRow("thousands") << "en" << 12034 << 21 << 11 << "Loaded 12,034 items, 21 albums and 11 hidden items.";
        QTest::newRow("fa") << "fa" << 40 << 1 << 1
                            << QString::fromUtf8("۴۰ مورد، ۱ آلبوم و ۱ مورد پنهان بارگذاری شد.");
        QTest::newRow("fa many") << "fa" << 2 << 5 << 0
                                 << QString::fromUtf8("۲ مورد، ۵ آلبوم و ۰ مورد پنهان بارگذاری شد.");
    }
    void finishedTexts() {
        QFETCH(QString, language);
        QFETCH(int, assets);
        QFETCH(int, albums);
        QFETCH(int, hidden);
        QFETCH(QString, text);
        Rig rig;
        sync(rig.localization.setLanguage(language));
        QCOMPARE(BackupDialog::finishedText(assets, albums, hidden, language == "fa"), text);
    }

    // The failed view's detail: the load's error words in the language, any other text as it is.
    // The failed view's body: a word's translation, a tool's text as it came, and for a failed backup the
    // tool's own lines that tell why, in their order (its last line when none does).
    void failureTexts_data() {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("log");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("shown"); // when neither the key's text nor the error itself
        const QStringList toolLog{"Receiving files",
                                  "[=====] 40% Finished",
                                  "ErrorCode 105: Insufficient free disk space on drive to perform backup",
                                  "Received 3 files from device.",
                                  "Backup Failed (Error Code 105).",
                                  "exit 1"};
        QTest::newRow("wrong password") << "wrong_password" << toolLog << "backup.wrong_password"
                                        << "";
        QTest::newRow("encrypted manifest")
            << "manifest_encrypted" << QStringList() << "backup.manifest_encrypted"
            << "";
        QTest::newRow("backup failed, the tool said why")
            << "backup_failed" << toolLog << ""
            << "ErrorCode 105: Insufficient free disk space on drive to perform backup\n"
               "Backup Failed (Error Code 105).";
        QTest::newRow("backup failed, the tool said nothing")
            << "backup_failed" << QStringList{"Receiving files", "exit 3"} << ""
            << "exit 3";
        QTest::newRow("backup failed, no log") << "backup_failed" << QStringList() << "backup.failed"
                                               << "";
        QTest::newRow("tool output") << "ERROR: Could not connect to lockdownd (-21)" << toolLog << ""
                                     << "";
    }
    void failureTexts() {
        QFETCH(QString, error);
        QFETCH(QStringList, log);
        QFETCH(QString, key);
        QFETCH(QString, shown);
        Rig rig;
        DbLoadState::Changes failed;
        failed.phase = DbPhase::failed;
        failed.error = error;
        failed.log = log;
        const DbLoadState state = DbLoadState().copyWith(failed);
        QCOMPARE(BackupDialog::failureText(state), !shown.isEmpty() ? shown
                                                   : key.isEmpty()  ? error
                                                                    : ::tr(key));
        QVERIFY(!BackupDialog::failureText(state).isEmpty());
        DbLoadState::Changes cancelled;
        cancelled.phase = DbPhase::cancelled;
        cancelled.error = error;
        QCOMPARE(BackupDialog::failureText(DbLoadState().copyWith(cancelled)), QString());
    }

    // Opened while the direct read that opening the library started still runs: the dialog follows it with
    // its cancel at once; that read ending without a result brings the introduction, and Start then goes
    // straight to the backup.
    void opensOverTheAutomaticDirectRead() {
        Rig rig;
        library::addCameraRoll(rig.s.phone, kUdid);
        QDir().mkpath(rig.s.phone.mediaDir(kUdid) + "/PhotoData");
        writeFile(rig.s.phone.mediaDir(kUdid) + "/PhotoData/Photos.sqlite", "not a database");
        rig.s.phone.setKnob(kUdid, "afc_get_slow", "1500");
        rig.s.phone.setKnob(kUdid, "backup_slow", "400");
        QVERIFY(rig.init());
        sync(rig.s.device->openLibrary());
        QTRY_VERIFY(rig.s.device->dbState.phase() == DbPhase::readingDevice);

        Opened o = openOn(rig);
        QVERIFY(o.dialog->started());
        QTRY_COMPARE(o.dialog->view(), View::progress);
        QCOMPARE(plain(o.dialog->phaseLabel()), ::tr("backup.reading_device"));
        QVERIFY(o.dialog->cancelLoadButton()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::introduction, 20000);
        QVERIFY(o.dialog->directReadDone());
        QVERIFY(!rig.s.device->dbState.log().isEmpty()); // why the read gave nothing stays readable

        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        const qsizetype afcRuns = rig.s.phone.log().filter("afcclient").size();
        click(o.dialog->startButton());
        QTRY_VERIFY_WITH_TIMEOUT(rig.s.device->dbState.phase() == DbPhase::backingUp, 20000);
        QCOMPARE(rig.s.phone.log().filter("afcclient").size(), afcRuns); // no second direct read
        QTRY_VERIFY(o.dialog->cancelLoadButton()->isVisible());
        click(o.dialog->cancelLoadButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::failed, 20000);
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
    }

    // Cancel while the direct read runs: the failed view titled cancelled, without a detail.
    void cancelDuringTheDeviceRead() {
        Rig rig;
        library::addCameraRoll(rig.s.phone, kUdid);
        library::putDbOnPhone(rig.s.phone, library::cameraRollDb(), kUdid);
        QVERIFY(rig.open());
        rig.s.phone.setKnob(kUdid, "afc_get_slow", "3000");
        Opened o = openOn(rig);
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        click(o.dialog->startButton());
        QVERIFY(rig.s.device->dbState.phase() == DbPhase::readingDevice);
        QTRY_VERIFY(o.dialog->cancelLoadButton()->isVisible());
        QCOMPARE(plain(o.dialog->phaseLabel()), ::tr("backup.reading_device"));
        click(o.dialog->cancelLoadButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::failed, 20000);
        QVERIFY(rig.s.device->dbState.phase() == DbPhase::cancelled);
        QTRY_COMPARE(o.dialog->header()->title(), ::tr("backup.cancelled"));
        QVERIFY(o.dialog->detailLabel()->isHidden());
        QCOMPARE(rig.s.phone.log().filter("idevicebackup2").size(), 0);
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
    }

    void backupWithoutEncryption() {
        Rig rig;
        phoneWithoutDirectRead(rig);
        QVERIFY(rig.open());
        QVERIFY(!rig.s.device->dbState.log().isEmpty()); // the opening's direct read failed
        Opened o = openOn(rig);
        QVERIFY(o.dialog);
        QCOMPARE(o.dialog->panel()->width(), 600); // as wide as it may be in a window of 1000
        // A click beside it does not close it.
        QVERIFY(!o.dialog->panel()->geometry().contains(QPoint(5, 5)));
        QTest::mouseClick(o.dialog, Qt::LeftButton, {}, QPoint(5, 5));
        QVERIFY(!o.dialog->isFinished());
        QCOMPARE(o.dialog->view(), View::introduction);
        QTRY_VERIFY(rig.s.device->dbState.log().isEmpty()); // a previous log is not shown
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        QCOMPARE(o.dialog->locationBox()->text(), *o.dialog->backupRoot());
        QVERIFY(!o.dialog->hasExisting());
        QVERIFY(o.dialog->existingBox()->isHidden());
        QCOMPARE(o.dialog->startButton()->label(), ::tr("backup.run"));

        rig.s.phone.setKnob(kUdid, "backup_slow", "100"); // long enough to try closing it meanwhile
        click(o.dialog->startButton());
        QVERIFY(rig.s.device->dbState.busy()); // the direct read starts at once
        QTRY_COMPARE(o.dialog->view(), View::progress);
        // While the load runs the dialog refuses to close.
        QTRY_VERIFY(o.dialog->isBusy());
        o.dialog->reject();
        QVERIFY(!o.dialog->isFinished());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::done, 30000);
        QCOMPARE(rig.s.phone.log().filter(QRegularExpression("^idevicebackup2 .*backup")).size(), 1);
        const auto db = rig.s.device->photoDb;
        QVERIFY(db);
        // The widgets follow the state at the next turn of the event loop.
        QCOMPARE(db->assets.size(), 8);
        QCOMPARE(db->hiddenCount(), 1);
        // The built-in albums are not counted; each count takes its own form.
        QTRY_COMPARE(plain(o.dialog->finishedLabel()), QString("Loaded 8 items, 1 album and 1 hidden item."));
        // The log box opens with the lines in their order, the newest last.
        QVERIFY(!o.dialog->logLines()->isVisible());
        click(o.dialog->logToggle());
        QTRY_VERIFY(o.dialog->logOpen());
        QVERIFY(o.dialog->logLines()->isVisibleTo(o.dialog));
        QCOMPARE(o.dialog->logLines()->toPlainText().split('\n').last(),
                 rig.s.device->dbState.shownLog().last());
        // The log is machine text, in the machine font at 11 (the theme's style sheet does not take it back).
        const QFontInfo logFont(o.dialog->logLines()->font());
        QVERIFY(logFont.fixedPitch());
        QCOMPARE(logFont.family(), QFontInfo(machineFont(11)).family());
        QCOMPARE(logFont.pixelSize(), 11);
        click(o.dialog->doneButton());
        QTRY_VERIFY(o.state->done);
    }

    void encryptedBackupWithAWrongThenTheRightPassword() {
        Rig rig;
        Opened o = openAtPassword(rig, "secret-pw");
        QVERIFY(o.dialog);
        QVERIFY(o.dialog->directReadDone());
        QLineEdit *field = o.dialog->passwordField();
        QCOMPARE(field->echoMode(), QLineEdit::Password);
        QTRY_VERIFY(field->hasFocus());
        QVERIFY(o.dialog->keepEncryption());

        QTest::keyClicks(field, "wrong-pw");
        QTest::keyClick(field, Qt::Key_Return);
        QTest::keyClick(field, Qt::Key_Return); // a second Enter starts nothing more
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::failed, 20000);
        QCOMPARE(rig.s.device->dbState.error(), std::optional<QString>("wrong_password"));
        QTRY_COMPARE(o.dialog->detailLabel()->text(), ::tr("backup.wrong_password"));
        QCOMPARE(rig.s.phone.log().filter(" encryption off").size(), 1);
        QVERIFY(field->text().isEmpty()); // not kept after the attempt
        click(o.dialog->logToggle());
        QVERIFY(!everythingShown(o.dialog).contains("wrong-pw"));

        // Retry goes back to the introduction; Start then goes straight to the backup route.
        click(o.dialog->retryButton());
        QTRY_COMPARE(o.dialog->view(), View::introduction);
        const qsizetype afcRuns = rig.s.phone.log().filter("afcclient").size();
        click(o.dialog->startButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::password, 20000);
        QCOMPARE(rig.s.phone.log().filter("afcclient").size(), afcRuns); // no second direct read
        QTRY_VERIFY(field->hasFocus());
        QTest::keyClicks(field, "secret-pw");
        click(o.dialog->runWithPasswordButton());
        QVERIFY(o.dialog->passwordBusy());
        QVERIFY(!field->isEnabled());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::done, 30000);
        QVERIFY(!o.dialog->passwordBusy());
        // Encryption is back on afterwards, and the password shows nowhere.
        QCOMPARE(willEncrypt(rig), QString("WillEncrypt: true"));
        QVERIFY(!everythingShown(o.dialog).contains("secret-pw"));
        for (const QString &line : rig.s.device->dbState.log())
            QVERIFY2(!line.contains("secret-pw"), qPrintable(line));
        click(o.dialog->doneButton());
        QTRY_VERIFY(o.state->done);
    }

    // The log of the whole load: why the direct read gave nothing stays in it through the password step and
    // the backup, below the newer lines.
    void logKeepsTheWholeLoad() {
        Rig rig;
        Opened o = openAtPassword(rig, "secret-pw");
        QVERIFY(o.dialog);
        QVERIFY(o.dialog->directReadDone());
        QTest::keyClicks(o.dialog->passwordField(), "secret-pw");
        click(o.dialog->runWithPasswordButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::done, 30000);
        click(o.dialog->logToggle());
        QTRY_VERIFY(o.dialog->logLines()->isVisible());
        const QString log = o.dialog->logLines()->toPlainText();
        // The direct read over the cut copy found no readable database.
        const qsizetype direct = log.indexOf("is not readable over AFC");
        QVERIFY2(direct >= 0, qPrintable(log));
        // In the order they came: the backup's lines stand below it.
        QVERIFY2(log.indexOf("Backup Successful") > direct, qPrintable(log));
        QVERIFY(!log.contains("secret-pw"));
        click(o.dialog->doneButton());
        QTRY_VERIFY(o.state->done);
    }

    // The backup tool gives up: the body says why in the tool's words, and the log reads the tool's lines in
    // the order it wrote them, the newest in sight when it opens.
    void failedBackupSaysWhy() {
        Rig rig;
        phoneWithoutDirectRead(rig);
        rig.s.phone.setKnob(kUdid, "backup_fail");
        QVERIFY(rig.open());
        Opened o = openOn(rig);
        QVERIFY(o.dialog);
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        click(o.dialog->startButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::failed, 30000);
        QCOMPARE(o.dialog->header()->title(), ::tr("backup.failed"));
        const QString reason = "ErrorCode 105: Insufficient free disk space on drive to perform backup";
        const QString failed = "Backup Failed (Error Code 105).";
        QCOMPARE(o.dialog->detailLabel()->text(), reason + "\n" + failed);
        QVERIFY(o.dialog->detailLabel()->isVisibleTo(o.dialog));

        click(o.dialog->logToggle());
        QTRY_VERIFY(o.dialog->logLines()->isVisible());
        const QString log = o.dialog->logLines()->toPlainText();
        const qsizetype first = log.indexOf(reason), second = log.indexOf("Received "),
                        third = log.indexOf(failed);
        QVERIFY2(first >= 0 && first < second && second < third, qPrintable(log));
        QScrollBar *bar = o.dialog->logLines()->verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        QTRY_COMPARE(bar->value(), bar->maximum());
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
    }

    void cancelDuringTheBackup() {
        Rig rig;
        phoneWithoutDirectRead(rig);
        rig.s.phone.setKnob(kUdid, "backup_slow", "400");
        QVERIFY(rig.open());
        Opened o = openOn(rig);
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        click(o.dialog->startButton());
        QTRY_VERIFY_WITH_TIMEOUT(rig.s.device->dbState.phase() == DbPhase::backingUp, 20000);
        QTRY_COMPARE(o.dialog->view(), View::progress);
        // The progress view offers the cancel once the backup runs (the widgets follow at the next turn).
        QTRY_VERIFY(o.dialog->cancelLoadButton()->isVisible());
        // Busy: no way of closing but the load's own cancel.
        QVERIFY(o.dialog->isBusy());
        o.dialog->reject();
        QTest::keyClick(o.dialog, Qt::Key_Escape);
        QVERIFY(!o.dialog->isFinished());
        click(o.dialog->cancelLoadButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::failed, 20000);
        QVERIFY(rig.s.device->dbState.phase() == DbPhase::cancelled);
        QTRY_COMPARE(o.dialog->header()->title(), ::tr("backup.cancelled"));
        QVERIFY(o.dialog->detailLabel()->isHidden());
        QVERIFY(!o.dialog->isBusy());
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
    }

    void anExistingBackupIsOfferedForReuse() {
        Rig rig;
        phoneWithoutDirectRead(rig);
        QVERIFY(rig.open());
        const QString root = sync(rig.s.settings.resolveBackupDir());
        QTemporaryDir tmp;
        const QString db = library::cameraRollDb().write(tmp.filePath("Photos.sqlite"));
        photos_fixture::BackupFolder folder(root + "/" + kUdid);
        folder.addFile("CameraRollDomain", "Media/PhotoData/Photos.sqlite", readFile(db));
        folder.writeManifest();

        Opened o = openOn(rig);
        QTRY_VERIFY(o.dialog->hasExisting());
        QVERIFY(o.dialog->useExisting());
        QTRY_VERIFY(!o.dialog->existingBox()->isHidden());
        QVERIFY(o.dialog->useExistingRow()->value());
        QCOMPARE(o.dialog->startButton()->label(), ::tr("backup.reuse"));
        const qsizetype afcRuns = rig.s.phone.log().filter("afcclient").size();
        click(o.dialog->startButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::done, 20000);
        QCOMPARE(rig.s.phone.log().filter("idevicebackup2").size(), 0);
        QCOMPARE(rig.s.phone.log().filter("afcclient").size(), afcRuns); // no direct read first
        click(o.dialog->doneButton());
        QTRY_VERIFY(o.state->done);
    }

    // A backup folder on a share that does not answer: once the bound has passed the location names it and
    // says that it did not answer, Start stays off, and Browse opens the picker at home with its note; the
    // window turns all the while. The answer that comes at last still counts.
    void unansweredBackupFolder() {
        Rig rig;
        library::addCameraRoll(rig.s.phone, kUdid);
        QVERIFY(rig.open());
        QTemporaryDir share;
        sync(rig.s.settings.setBackupDir(share.path()));
        auto held = std::make_shared<HeldCall>();
        rig.s.device->backups.fileCallHook = [held] { held->hold(); };
        DesktopPlatformAccess desktop(nullptr, nullptr);
        desktop.desktopChooser = false;
        desktop.folderTimeout = std::chrono::milliseconds(1000);
        desktop.folderCallHook = [held, folder = share.path()](const QString &path) {
            if (path == folder)
                held->hold();
        };
        rig.app.platform = &desktop;
        LoopWatch loop(std::chrono::milliseconds(5));

        Opened o = openOn(rig);
        QVERIFY(o.dialog);
        QTRY_COMPARE(held->holding(), 1);
        QCOMPARE(o.dialog->locationBox()->text(), ::tr("common.loading"));
        QTRY_COMPARE_WITH_TIMEOUT(o.dialog->rootLook(), BackupDialog::RootLook::noAnswer, 10000);
        QTRY_COMPARE(o.dialog->locationBox()->text(), share.path());
        QVERIFY(o.dialog->locationNote()->isVisible());
        QCOMPARE(o.dialog->locationNote()->text(), ::tr("backup.location_unreachable"));
        QVERIFY(o.dialog->existingBox()->isHidden());
        QVERIFY(!o.dialog->backupRoot());
        QVERIFY(!o.dialog->startButton()->isButtonEnabled());
        click(o.dialog->startButton());
        QCoreApplication::processEvents();
        QCOMPARE(o.dialog->view(), View::introduction);
        QVERIFY(!rig.s.device->dbState.busy());

        click(o.dialog->browseButton());
        QTRY_COMPARE(held->holding(), 2);
        QTRY_VERIFY(rig.window.findChild<FolderPicker *>() &&
                    rig.window.findChild<FolderPicker *>()->isVisible());
        auto *picker = rig.window.findChild<FolderPicker *>();
        QTRY_COMPARE(picker->folder(), QDir::home().absolutePath());
        QVERIFY(picker->findChild<QLabel *>("pickerNote")->isVisible());
        picker->reject();
        QTRY_VERIFY(!rig.window.findChild<FolderPicker *>());
        loop.stop();
        QVERIFY2(loop.longestPauseMs() < 5000, qPrintable(QString::number(loop.longestPauseMs())));

        // The share answers at last: the folder is there, with no backup of this phone.
        held->release();
        QTRY_COMPARE(o.dialog->backupRoot(), std::optional<QString>(share.path()));
        QCOMPARE(o.dialog->rootLook(), BackupDialog::RootLook::answered);
        QTRY_VERIFY(o.dialog->locationNote()->isHidden());
        QCOMPARE(o.dialog->locationBox()->text(), share.path());
        QVERIFY(o.dialog->startButton()->isButtonEnabled());
        QVERIFY(!o.dialog->hasExisting());
        click(o.dialog->cancelButton());
        QTRY_VERIFY(o.state->done);
        rig.s.device->backups.fileCallHook = nullptr;
        rig.app.platform = &rig.platform;
    }

    // Something named Manifest.db in the phone's backup folder that is no regular file (a FIFO): no backup is
    // offered for reuse, the location says what is wrong and Start stays off; once it is gone, choosing the
    // folder again looks at it anew.
    void manifestThatIsNoFile() {
        Rig rig;
        library::addCameraRoll(rig.s.phone, kUdid);
        QVERIFY(rig.open());
        const QString root = sync(rig.s.settings.resolveBackupDir());
        const QString manifest = root + "/" + kUdid + "/Manifest.db";
        QVERIFY(QDir().mkpath(root + "/" + kUdid));
        QVERIFY(::mkfifo(QFile::encodeName(manifest).constData(), 0600) == 0);

        Opened o = openOn(rig);
        QTRY_COMPARE(o.dialog->rootLook(), BackupDialog::RootLook::notAFile);
        QTRY_VERIFY(o.dialog->locationNote()->isVisible());
        QCOMPARE(o.dialog->locationNote()->text(), ::tr("backup.manifest_not_file"));
        QCOMPARE(o.dialog->locationBox()->text(), root);
        QVERIFY(!o.dialog->hasExisting() && !o.dialog->useExisting());
        QVERIFY(o.dialog->existingBox()->isHidden());
        QCOMPARE(o.dialog->startButton()->label(), ::tr("backup.run"));
        QVERIFY(!o.dialog->startButton()->isButtonEnabled());

        QVERIFY(QFile::remove(manifest));
        rig.platform.nextFolder = root;
        click(o.dialog->browseButton());
        QTRY_COMPARE(o.dialog->backupRoot(), std::optional<QString>(root));
        QCOMPARE(rig.platform.pickStarts, QStringList{root});
        QTRY_VERIFY(o.dialog->locationNote()->isHidden());
        QVERIFY(o.dialog->startButton()->isButtonEnabled());
        click(o.dialog->cancelButton());
        QTRY_VERIFY(o.state->done);
    }

    // The backup tool floods its output when it is asked to switch the encryption off: the failed view shows
    // the start of it and the note that it was stopped, in a few lines, and the window answers all the while.
    void floodFromTheBackupTool() {
        Rig rig;
        Opened o = openAtPassword(rig, "secret-pw");
        QVERIFY(o.dialog);
        rig.s.phone.setKnob(kUdid, "idevicebackup2_output", QByteArray(50'000'000, 'x'));
        rig.s.phone.setKnob(kUdid, "idevicebackup2_exit", "255");
        StallWatch loop(std::chrono::milliseconds(20));

        QTest::keyClicks(o.dialog->passwordField(), "secret-pw");
        click(o.dialog->runWithPasswordButton());
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->view() == View::failed, 120000);
        const QString excerpt = QString(160, 'x') + "… [16777056 more characters]\n\n" +
                                "Stopped after more than 16 MiB of output";
        QTRY_COMPARE(o.dialog->detailLabel()->text(), excerpt);
        // The log may hold such a run too (a tool's line is kept up to 1000 characters).
        DbLoadState::Changes longLine;
        longLine.log = rig.s.device->dbState.log() + QStringList{QString(1000, 'x')};
        rig.s.device->dbState = rig.s.device->dbState.copyWith(longLine);
        emit rig.s.device->changed();
        QVERIFY(o.dialog->detailLabel()->heightForWidth(o.dialog->detailLabel()->width()) < 300);
        click(o.dialog->logToggle());
        QTRY_VERIFY(o.dialog->logOpen());
        QCoreApplication::processEvents();
        loop.stop();
        // Laid out whole, the output froze the window for minutes, and a flood of 400 KB once for 9 s; a busy
        // machine running a sanitizer build may still pause it for a moment.
        QVERIFY2(loop.longestStallMs() < kFloodPauseMs, qPrintable(QString::number(loop.longestStallMs())));
        // The unbroken run of "x" is broken inside the card: neither the detail nor the log reaches past it.
        QWidget *card = o.dialog->panel();
        for (QWidget *part : {static_cast<QWidget *>(o.dialog->detailLabel()),
                              static_cast<QWidget *>(o.dialog->logLines())}) {
            const QRect r(part->mapTo(card, QPoint(0, 0)), part->size());
            QVERIFY2(r.left() >= 0 && r.right() < card->width(),
                     qPrintable(QString("%1: %2 to %3 in a card %4 wide")
                                    .arg(part->metaObject()->className())
                                    .arg(r.left())
                                    .arg(r.right())
                                    .arg(card->width())));
        }
        QVERIFY(!o.dialog->logLines()->horizontalScrollBar()->isVisible());
        // And the run itself is broken: every line the detail and the log lay out fits the width it has,
        // and the run takes several of them.
        SelectableText *detail = o.dialog->detailLabel();
        const QFontMetricsF detailMetrics(detail->font());
        int runLines = 0;
        for (const QString &line : detail->shownLines()) {
            QVERIFY2(detailMetrics.horizontalAdvance(line) <= detail->width() + 0.5,
                     qPrintable(QString("%1 wide in %2")
                                    .arg(detailMetrics.horizontalAdvance(line))
                                    .arg(detail->width())));
            runLines += line.startsWith("xxxx") ? 1 : 0;
        }
        QVERIFY2(runLines >= 2, qPrintable(detail->shownLines().join('|')));
        QPlainTextEdit *logBox = o.dialog->logLines();
        const int room = logBox->viewport()->width();
        int longest = 0;
        for (QTextBlock block = logBox->document()->begin(); block.isValid(); block = block.next()) {
            logBox->document()->documentLayout()->blockBoundingRect(block);
            const QTextLayout *layout = block.layout();
            if (block.text().contains(QString(160, 'x')))
                longest = std::max(longest, layout->lineCount());
            for (int i = 0; i < layout->lineCount(); ++i)
                QVERIFY2(
                    layout->lineAt(i).naturalTextWidth() <= room,
                    qPrintable(QString("%1 wide in %2").arg(layout->lineAt(i).naturalTextWidth()).arg(room)));
        }
        QVERIFY2(longest >= 2, qPrintable(QString::number(longest)));
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
    }

    // Making the default backup folder waits on a drive that does not answer (here: every thread for such
    // drives is held, so the call waits its turn): the bound covers that wait as well, and the answer that
    // comes at last still counts.
    void unansweredDefaultFolderIsBounded() {
        Rig rig;
        library::addCameraRoll(rig.s.phone, kUdid);
        QVERIFY(rig.open());
        auto held = std::make_shared<HeldCall>();
        BoundedPool &pool = outsideMediaPool();
        for (int i = 0; i < pool.limit(); ++i)
            startOnPool(pool, [held] { held->hold(); });
        QTRY_COMPARE(held->holding(), pool.limit());

        Opened o = openOn(rig);
        QVERIFY(o.dialog);
        QCOMPARE(o.dialog->rootLook(), BackupDialog::RootLook::pending);
        QTRY_COMPARE_WITH_TIMEOUT(o.dialog->rootLook(), BackupDialog::RootLook::noAnswer, 10000);
        QVERIFY(o.dialog->locationNote()->isVisible());
        QCOMPARE(o.dialog->locationNote()->text(), ::tr("backup.location_unreachable"));
        QVERIFY(!o.dialog->startButton()->isButtonEnabled());

        held->release();
        QTRY_VERIFY_WITH_TIMEOUT(o.dialog->backupRoot().has_value(), 10000);
        QCOMPARE(o.dialog->rootLook(), BackupDialog::RootLook::answered);
        QTRY_VERIFY(o.dialog->locationNote()->isHidden());
        click(o.dialog->cancelButton());
        QTRY_VERIFY(o.state->done);
    }

    // The dialog follows the session's phone as the window does: once the phone leaves, the result read from
    // it goes and the introduction shows; once another phone is selected and connected, the dialog no longer
    // says that no phone is selected.
    void followsTheSessionsPhone() {
        Rig rig;
        const QString other = QStringLiteral("00008120-000B2C3D4E5F6071");
        library::addCameraRoll(rig.s.phone, kUdid);
        library::putDbOnPhone(rig.s.phone, library::cameraRollDb(), kUdid);
        rig.s.phone.addMedia(other, "/DCIM/100APPLE/IMG_0001.JPG", "other");
        QVERIFY(rig.open());
        Opened o = openOn(rig);
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        click(o.dialog->startButton());
        QTRY_COMPARE_WITH_TIMEOUT(o.dialog->view(), View::done, 20000);

        rig.s.phone.setAttached({});
        sync(rig.s.device->_poll());
        QCOMPARE(library::stageName(rig.s.device->stage), QString("noDevice"));
        QTRY_COMPARE(o.dialog->view(), View::introduction);
        QVERIFY(!o.dialog->started());
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        QVERIFY(!o.dialog->hasExisting());
        click(o.dialog->startButton());
        QTRY_VERIFY(!o.dialog->noDeviceLabel()->isHidden());

        rig.s.attachPaired({other});
        sync(rig.s.device->_poll());
        QCOMPARE(rig.s.device->selectedUdid, std::optional<QString>(other));
        QCOMPARE(library::stageName(rig.s.device->stage), QString("paired"));
        QTRY_COMPARE(o.dialog->view(), View::introduction);
        QVERIFY(!o.dialog->noDeviceLabel()->isVisible());
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        QVERIFY(!o.dialog->directReadDone());
        click(o.dialog->cancelButton());
        QTRY_VERIFY(o.state->done);
    }

    void noPhoneSelectedLeavesAWayOut() {
        Rig rig;
        rig.s.phone.setAttached({});
        Opened o = openOn(rig);
        QTRY_VERIFY(o.dialog->backupRoot().has_value());
        click(o.dialog->startButton());
        QTRY_VERIFY(!o.dialog->noDeviceLabel()->isHidden());
        QCOMPARE(o.dialog->view(), View::progress);
        QVERIFY(o.dialog->closeButton()->isVisible());
        click(o.dialog->closeButton());
        QTRY_VERIFY(o.state->done);
    }
};

QTEST_MAIN(TestBackupDialog)
#include "test_backup_dialog.moc"
