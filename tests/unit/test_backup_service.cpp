/*
 * Drives BackupService end to end against a fake phone whose tools log each run and take their
 * behaviour from per-device knobs. Each test builds a Rig, scripts the fake tool, and runs a
 * backup through collect, which drains the service's progress stream into a list. The events are
 * then compared as "phase|fraction|message" strings built by show. Besides whole backups, the
 * tests cover failure found in the tool's words or exit code, cancelling with and without a tool
 * that ignores termination, and one backup per phone at a time. They also cover refusal of
 * manifests and content files that are FIFOs or links, encryption switching and how the password
 * reaches each tool version, and device ids that would leave the backup root.
 */
#include "canned_tools.h"
#include "photos_fixture.h"
#include "services/backup_service.h"
#include "services/photos_db_parser.h"
#include "test_support.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QTest>

#include <QTimer>

#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;
using namespace photos_fixture;

namespace {

// The device the Rig attaches and pairs; every knob set by script applies to it.
const QString kUdid = "00008101-000A1B2C3D4E5F60";
// A second phone, paired by the Rig but attached only by tests that list it, so a backup of
// another device can run beside one of kUdid.
const QString kOther = "00008030-0011223344556677";

// The fake phone with one attached device, a runner over its tools and a backup root.
struct Rig {
    // Members are built in declaration order, which this chain needs: the locator finds tools in
    // the phone's tool directory, the runner uses the locator and the service the runner, so
    // reordering them would hand a member one not yet built.
    FakePhone phone{fakephoneBinary()};
    BinaryLocator locator{phone.toolDir()};
    ProcessRunner runner{locator};
    BackupService service{runner};
    QTemporaryDir dir;
    // root is initialised from dir's path, so dir has to stay declared above it; the Backups
    // folder itself is not created here.
    QString root = dir.filePath("Backups");

    // Only kUdid is attached at first; kOther is paired as well, so a test that attaches it needs
    // nothing more.
    Rig() {
        phone.setAttached({kUdid});
        phone.setPairing(kUdid, "paired");
        phone.setPairing(kOther, "paired");
    }
    // Sets the canned output and exit code the fake idevicebackup2 gives for kUdid; the exit code
    // is stored as its decimal text, so 3 becomes "3".
    void script(const QByteArray &output, int exitCode = 0) {
        phone.setKnob(kUdid, "idevicebackup2_output", output);
        phone.setKnob(kUdid, "idevicebackup2_exit", QByteArray::number(exitCode));
    }
    // Runs of the tool, without the one look at its help text.
    QStringList toolRuns() const { return phone.log().filter(QRegularExpression("^idevicebackup2 (?!-h$)")); }
};

using OnEvent = std::function<void(const BackupProgress &)>;

// Runs one backup and drains its progress stream, handing each event to onEvent after storing it,
// so a callback can cancel or start another backup in the middle of the stream; an exception
// thrown by the service reaches the caller of sync, with the events seen so far lost from the
// list.
QCoro::Task<QList<BackupProgress>> collect(BackupService &service, QString udid, QString root,
                                           OnEvent onEvent = {}) {
    QList<BackupProgress> events;
    auto stream = service.backup(udid, root);
    QCORO_FOREACH(const BackupProgress &ev, stream) {
        events << ev;
        if (onEvent)
            onEvent(ev);
    }
    co_return events;
}

// phase|fraction|message, fraction "-" when absent.
QString show(const BackupProgress &ev) {
    // Drops the first 12 characters of the phase's name so rows read as the bare phase word such
    // as "starting"; QString::number prints 0.125 as "0.125" and 1.0 as "1", which is why finished
    // events read "finished|1|".
    return toString(ev.phase).mid(12) + "|" + (ev.fraction ? QString::number(*ev.fraction) : QString("-")) +
           "|" + ev.message;
}

// Keeps event order so whole streams can be compared as one list.
QStringList shown(const QList<BackupProgress> &events) {
    QStringList out;
    for (const BackupProgress &ev : events)
        out << show(ev);
    return out;
}

// Tests use this to prove that a closing phase such as cancelled or failed occurs exactly once.
int count(const QList<BackupProgress> &events, BackupPhase phase) {
    return int(std::count_if(events.cbegin(), events.cend(),
                             [&](const BackupProgress &e) { return e.phase == phase; }));
}

// Gives kUdid a photo library of photos numbered from 1, with four-digit names such as
// IMG_0001.HEIC, each also placed in the phone's media as a DCIM file; photo 1 is hidden and
// photos 1 and 2 form the album "Trip". The database is written with its log into the phone's
// PhotoData folder, so a backup carries Photos.sqlite and its companion files.
void addLibrary(FakePhone &phone, int photos) {
    PhotosDb db(ios16());
    for (int i = 1; i <= photos; ++i) {
        db.assets.append(
            {.pk = i, .filename = QString("IMG_%1.HEIC").arg(i, 4, 10, QChar('0')), .hidden = i == 1});
        phone.addMedia(kUdid, QString("/DCIM/100APPLE/IMG_%1.HEIC").arg(i, 4, 10, QChar('0')), "photo");
    }
    db.albums = {{.pk = 30, .title = "Trip", .members = {1, 2}}};
    db.writeWal(phone.mediaDir(kUdid) + "/PhotoData/Photos.sqlite");
}

} // namespace

// Each slot builds its own Rig, so no state is shared between tests; a slot ending in _data
// supplies the rows for the test of the same name.
class TestBackupService : public QObject {
    Q_OBJECT
private slots:
    // Runs one clean backup of three photos and checks its whole life: no backup before, a
    // non-decreasing progress stream, one tool run, a manifest dated now and unencrypted, an
    // extractable photo database that parses back to the library, and deletion.
    void fullBackupThenExtraction() {
        Rig rig;
        addLibrary(rig.phone, 3);
        // Before any run, neither a backup nor its time is found.
        QVERIFY(!sync(rig.service.existingBackup(rig.root, kUdid)));
        QVERIFY(!sync(rig.service.existingBackupTime(rig.root, kUdid)));

        const QList<BackupProgress> events = sync(collect(rig.service, kUdid, rig.root));
        // The first event carries no fraction and the last is finished at 1; every event between
        // them must carry a fraction.
        QCOMPARE(show(events.first()), QString("starting|-|"));
        QCOMPARE(show(events.last()), QString("finished|1|"));
        QCOMPARE(count(events, BackupPhase::starting), 1);
        QVERIFY(shown(events).contains("preparing|0|Backup will be unencrypted."));
        QVERIFY(shown(events).contains("receiving|0|Receiving files"));
        double last = 0;
        int percentLines = 0;
        // mid(1, size - 2) skips the first and last events, leaving exactly those whose fraction
        // must never go down.
        for (const BackupProgress &ev : events.mid(1, events.size() - 2)) {
            QVERIFY(ev.fraction);
            QVERIFY(*ev.fraction >= last);
            last = *ev.fraction;
            if (ev.message.endsWith('%')) {
                ++percentLines;
                QVERIFY(ev.phase == BackupPhase::receiving);
            }
        }
        QCOMPARE(last, 1.0);
        QCOMPARE(percentLines,
                 7); // 0 % and one line per file: three photos and the database with its companions
        // No tool process stays registered with the service once the stream ends.
        QVERIFY(rig.service.processes().isEmpty());
        // The tool ran once, as a full backup into the root; toolRuns leaves out the look at the
        // help text.
        QCOMPARE(rig.toolRuns(), QStringList({"idevicebackup2 -u " + kUdid + " backup --full " + rig.root}));

        QVERIFY(sync(rig.service.existingBackup(rig.root, kUdid)));
        const auto when = sync(rig.service.existingBackupTime(rig.root, kUdid));
        // The time must be within a minute of now, showing it comes from the fresh backup.
        QVERIFY(when && when->secsTo(QDateTime::currentDateTime()) < 60);
        QVERIFY(!sync(rig.service.isBackupEncrypted(rig.root, kUdid)));

        // The database comes out of the backup with its log, and reads the same as on the phone.
        const QString work = rig.dir.filePath("PhotosDb/" + kUdid);
        // extractIntoPlace returns the database's path; the -shm and -wal companions must sit
        // beside it, since addLibrary wrote the library with its log.
        const QString path = sync(extractIntoPlace(rig.root + "/" + kUdid, work));
        QCOMPARE(QDir(work).entryList(QDir::Files),
                 QStringList({"Photos.set", "Photos.sqlite", "Photos.sqlite-shm", "Photos.sqlite-wal"}));
        const PhotoDatabase db = PhotosDbParser::parse(path);
        QCOMPARE(db.assets.size(), 3);
        // Only photo 1 was marked hidden by addLibrary.
        QCOMPARE(db.hiddenCount(), 1);
        QCOMPARE(db.albums.at(2).title, QString("Trip"));

        // Deleting removes the device's folder but keeps the root; the second delete, of a backup
        // that no longer exists, must not throw.
        sync(rig.service.deleteBackup(rig.root, kUdid));
        QVERIFY(!QFileInfo::exists(rig.root + "/" + kUdid));
        QVERIFY(QFileInfo(rig.root).isDir());
        sync(rig.service.deleteBackup(rig.root, kUdid));
    }

    // Feeds hand-written tool output and checks how each line becomes an event. A percentage sets
    // the fraction: 12.5% gives 0.125, and "done 40 %" with a space gives 0.4. The lower "Sending
    // 3%" leaves it at 0.125, and a line without a number keeps the last fraction. A carriage
    // return ends a line as a newline does. Since the fake tool writes no backup here, the stream
    // ends in failed with "Manifest.db missing".
    void progressLines() {
        Rig rig;
        rig.script("Receiving files\n12.5%\nSending 3%\ndone 40 %\nStarting backup...\n[=====] 100.0%\r");
        const QList<BackupProgress> events = sync(collect(rig.service, kUdid, rig.root));
        QCOMPARE(shown(events), QStringList({"starting|-|", "receiving|0|Receiving files",
                                             "receiving|0.125|12.5%", "receiving|0.125|Sending 3%",
                                             "receiving|0.4|done 40 %", "preparing|0.4|Starting backup...",
                                             "receiving|1|[=====] 100.0%", "failed|-|Manifest.db missing"}));
    }

    // Words that mark failure fail the run even at exit 0, and the message then reports that exit
    // code: a line beginning with error in either case, "Backup Failed", or "Error Code" anywhere
    // in a line. "error" later in a line does not count, so that row fails only because no
    // manifest was written. An exit line whose value is no number reports exit -1.
    void failureWords_data() {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("final");
        QTest::newRow("line starting with error")
            << QByteArray("ok\nerror: lost the link\n") << 0 << "exit 0";
        QTest::newRow("ERROR in capitals") << QByteArray("ERROR: Could not start service\n") << 0 << "exit 0";
        QTest::newRow("backup failed") << QByteArray("Backup Failed (Error Code 105).\n") << 0 << "exit 0";
        QTest::newRow("error code inside")
            << QByteArray("Got Error Code 3 from the device\n") << 0 << "exit 0";
        QTest::newRow("error not at the start")
            << QByteArray("no error here\n") << 0 << "Manifest.db missing";
        QTest::newRow("non-zero exit") << QByteArray("fine\n") << 3 << "exit 3";
        QTest::newRow("exit line that is not a number")
            << QByteArray("__EXIT__:abc\nlater\n") << 0 << "exit -1";
    }
    // Whatever fails the run, exactly one failed event ends the stream and no process stays
    // registered.
    void failureWords() {
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(QString, final);
        Rig rig;
        rig.script(output, exitCode);
        const QList<BackupProgress> events = sync(collect(rig.service, kUdid, rig.root));
        QCOMPARE(show(events.last()), "failed|-|" + final);
        QCOMPARE(count(events, BackupPhase::failed), 1);
        QVERIFY(rig.service.processes().isEmpty());
    }

    void failingTool() {
        Rig rig;
        for (int i = 0; i < 4; ++i)
            rig.phone.addMedia(kUdid, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i), "x");
        // With backup_fail set to "0", the fake tool reports failure in words while exiting 0; the
        // failure line arrives in the preparing phase with the fraction at 0.5.
        rig.phone.setKnob(kUdid, "backup_fail", "0");
        QList<BackupProgress> events = sync(collect(rig.service, kUdid, rig.root));
        // The tool's own exit code is 0 here; its words decide.
        QCOMPARE(show(events.last()), QString("failed|-|exit 0"));
        QVERIFY(shown(events).contains("preparing|0.5|Backup Failed (Error Code 105)."));

        // Without a value, the knob makes the tool exit 1, and the failed run leaves no backup
        // behind.
        rig.phone.setKnob(kUdid, "backup_fail");
        events = sync(collect(rig.service, kUdid, rig.root));
        QCOMPARE(show(events.last()), QString("failed|-|exit 1"));
        QVERIFY(!sync(rig.service.existingBackup(rig.root, kUdid)));

        // A device that is not attached.
        rig.phone.setAttached({});
        // With no device attached, the tool's own message comes through as a preparing event at 0
        // and the run fails with exit 255.
        events = sync(collect(rig.service, kUdid, rig.root));
        QCOMPARE(shown(events),
                 QStringList({"starting|-|", "preparing|0|No device found with udid " + kUdid + ".",
                              "failed|-|exit 255"}));
    }

    // Rows choose whether the fake tool ignores termination and whether cancel is asked at the
    // starting event or at the first receiving percentage line.
    void cancelStopsTheTool_data() {
        QTest::addColumn<bool>("ignoresTerminate");
        QTest::addColumn<QString>("when");
        QTest::newRow("while receiving") << false << "receiving";
        QTest::newRow("tool ignores terminate") << true << "receiving";
        QTest::newRow("before the tool is up") << false << "starting";
    }
    void cancelStopsTheTool() {
        QFETCH(bool, ignoresTerminate);
        QFETCH(QString, when);
        Rig rig;
        for (int i = 0; i < 20; ++i)
            rig.phone.addMedia(kUdid, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i), "x");
        // Twenty files under backup_slow make the full run long, so finishing under three seconds
        // shows the cancel cut it short.
        rig.phone.setKnob(kUdid, "backup_slow", "200");
        if (ignoresTerminate)
            rig.phone.setKnob(kUdid, "backup_ignore_term");
        // killDelay bounds how long a tool that ignores terminate keeps running after the cancel;
        // 300 ms keeps that row well under the time bound below.
        rig.service.killDelay = 300ms;
        QElapsedTimer timer;
        timer.start();
        bool asked = false;
        // asked makes the callback cancel only once, on the first matching event.
        const QList<BackupProgress> events =
            sync(collect(rig.service, kUdid, rig.root, [&](const BackupProgress &ev) {
                const bool now = when == "starting"
                                     ? ev.phase == BackupPhase::starting
                                     : ev.phase == BackupPhase::receiving && ev.message.endsWith('%');
                if (now && !asked) {
                    asked = true;
                    rig.service.cancel();
                }
            }));
        // The whole backup would take four seconds.
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        QVERIFY(asked);
        // However early it was asked, a cancelled run ends in exactly one cancelled event and
        // never also in finished or failed.
        QCOMPARE(show(events.last()), QString("cancelled|-|"));
        QCOMPARE(count(events, BackupPhase::cancelled), 1);
        QCOMPARE(count(events, BackupPhase::finished) + count(events, BackupPhase::failed), 0);
        // The cancelled flag stays set after the run until resetCancel clears it.
        QVERIFY(rig.service.cancelled);
        QVERIFY(rig.service.processes().isEmpty());
        QVERIFY(!rig.service.running());
        // A backup cut short is not reported as an existing one.
        QVERIFY(!sync(rig.service.existingBackup(rig.root, kUdid)));
        rig.service.resetCancel();
        QVERIFY(!rig.service.cancelled);
    }

    void cancelWhileTheRootIsMade() {
        Rig rig;
        // collect is started but not awaited, and cancel follows at once, so the cancel lands
        // while the service is still setting up; the stream then holds only cancelled, not even
        // starting, and the tool never runs.
        auto task = collect(rig.service, kUdid, rig.root);
        rig.service.cancel();
        QCOMPARE(shown(sync(task)), QStringList({"cancelled|-|"}));
        QVERIFY(rig.toolRuns().isEmpty());
        // A cancel with nothing running is harmless, and the next backup starts afresh.
        rig.service.cancel();
        // The next run reaches the manifest check instead of ending cancelled, which shows the
        // earlier cancel did not carry over.
        rig.script("Backup Successful.\n");
        QCOMPARE(show(sync(collect(rig.service, kUdid, rig.root)).last()),
                 QString("failed|-|Manifest.db missing"));
    }

    // A cancelled backup still making its root folder keeps its own cancel: the next load's resetCancel does
    // not revive it, and the next backup is not held back by it.
    void cancelOutlivesTheNextReset() {
        Rig rig;
        rig.phone.setAttached({kUdid, kOther});
        rig.phone.addMedia(kOther, "/DCIM/100APPLE/IMG_0001.JPG", "x");
        // first is started and cancelled before it gets past its root folder; resetCancel then
        // clears the service's flag for the next load, yet first must still end cancelled.
        auto first = collect(rig.service, kUdid, rig.root);
        rig.service.cancel();      // the old phone's session ends
        rig.service.resetCancel(); // the new phone's load begins
        auto second = collect(rig.service, kOther, rig.root);
        QCOMPARE(shown(sync(first)), QStringList({"cancelled|-|"}));
        // The backup of kOther runs to the end, and the only tool run is kOther's, so the first
        // backup never reached its tool.
        QCOMPARE(show(sync(second).last()), QString("finished|1|"));
        QCOMPARE(rig.toolRuns(), QStringList({"idevicebackup2 -u " + kOther + " backup --full " + rig.root}));
        QVERIFY(!rig.service.cancelled);
        QVERIFY(!rig.service.running());
    }

    // A backup whose tool is still being stopped does not hold the next one back, and its kill timer ends its
    // own tool only.
    void nextBackupWhileACancelledToolEnds() {
        Rig rig;
        rig.phone.setAttached({kUdid, kOther});
        for (int i = 0; i < 20; ++i)
            rig.phone.addMedia(kUdid, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i), "x");
        rig.phone.addMedia(kOther, "/DCIM/100APPLE/IMG_0001.JPG", "x");
        rig.phone.setKnob(kUdid, "backup_slow", "200");
        // kUdid's tool is slow and ignores termination, and a killDelay of 1500 ms keeps it alive
        // well after the cancel, so the second backup runs while the first tool is still being
        // stopped.
        rig.phone.setKnob(kUdid, "backup_ignore_term");
        rig.service.killDelay = 1500ms;
        std::optional<QCoro::Task<QList<BackupProgress>>> second;
        QList<BackupProgress> secondEvents;
        const QList<BackupProgress> firstEvents =
            sync(collect(rig.service, kUdid, rig.root, [&](const BackupProgress &ev) {
                // The check on second makes the second backup start only once, on the first
                // receiving percentage line.
                if (second || ev.phase != BackupPhase::receiving || !ev.message.endsWith('%'))
                    return;
                rig.service.cancel();
                rig.service.resetCancel();
                // second is started from inside the first stream's callback and kept unawaited;
                // its events are recorded as they come.
                second = collect(rig.service, kOther, rig.root,
                                 [&](const BackupProgress &e) { secondEvents << e; });
            }));
        QVERIFY(second);
        QCOMPARE(show(firstEvents.last()), QString("cancelled|-|"));
        QCOMPARE(count(firstEvents, BackupPhase::cancelled), 1);
        QCOMPARE(show(sync(*second).last()), QString("finished|1|"));
        // The first run's kill timer must not cancel the second: no cancelled event reaches the
        // second stream.
        QCOMPARE(count(secondEvents, BackupPhase::cancelled), 0);
        // Only kOther is left with a backup.
        QVERIFY(!sync(rig.service.existingBackup(rig.root, kUdid)));
        QVERIFY(sync(rig.service.existingBackup(rig.root, kOther)));
        QVERIFY(!rig.service.running());
    }

    // A second backup of the same phone, asked while the cancelled first one's tool is still being stopped,
    // starts its tool only once that one has ended; one that does not end in time refuses the second backup.
    void oneBackupOfAPhoneAtATime_data() {
        QTest::addColumn<int>("waitMs");
        QTest::addColumn<bool>("secondRuns");
        // An earlierRunWait of 20000 ms outlasts the 1500 ms killDelay, so the second backup waits
        // until the first tool is killed; 300 ms ends before that, so the second is refused.
        QTest::newRow("waits for the first tool") << 20000 << true;
        QTest::newRow("first tool outlasts the wait") << 300 << false;
    }
    void oneBackupOfAPhoneAtATime() {
        QFETCH(int, waitMs);
        QFETCH(bool, secondRuns);
        Rig rig;
        for (int i = 0; i < 20; ++i)
            rig.phone.addMedia(kUdid, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i), "x");
        rig.phone.setKnob(kUdid, "backup_slow", "200");
        rig.phone.setKnob(kUdid, "backup_ignore_term");
        rig.service.killDelay = 1500ms;
        rig.service.earlierRunWait = std::chrono::milliseconds(waitMs);
        // Counts the fake phone's live idevicebackup2 processes.
        const auto backupTools = [&] { return rig.phone.liveTools().filter("idevicebackup2").size(); };
        std::optional<QCoro::Task<QList<BackupProgress>>> second;
        // Stays -1 if the second stream never emits starting.
        qsizetype toolsAtSecondStart = -1;
        const QList<BackupProgress> firstEvents =
            sync(collect(rig.service, kUdid, rig.root, [&](const BackupProgress &ev) {
                if (second || ev.phase != BackupPhase::receiving || !ev.message.endsWith('%'))
                    return;
                rig.service.cancel();
                rig.service.resetCancel();
                second = collect(rig.service, kUdid, rig.root, [&](const BackupProgress &e) {
                    if (e.phase == BackupPhase::starting)
                        toolsAtSecondStart = backupTools();
                });
            }));
        QVERIFY(second);
        QCOMPARE(show(firstEvents.last()), QString("cancelled|-|"));
        if (secondRuns) {
            QCOMPARE(show(sync(*second).last()), QString("finished|1|"));
            // At the second run's starting event no backup tool is alive, so the two tools never
            // overlap.
            QCOMPARE(toolsAtSecondStart, 0);
            QVERIFY(sync(rig.service.existingBackup(rig.root, kUdid)));
        } else {
            // The refusal is thrown from the second task rather than sent as an event, and no
            // starting event comes before it.
            try {
                sync(*second);
                QFAIL("expected MessageException");
            } catch (const MessageException &e) {
                QCOMPARE(e.message, QString("The previous backup of this phone has not ended yet; try again "
                                            "once it has"));
            }
            QCOMPARE(toolsAtSecondStart, -1);
        }
        // Two tool runs when the second backup waited, one when it was refused.
        QCOMPARE(rig.toolRuns().size(), secondRuns ? 2 : 1);
        QVERIFY(!rig.service.running());
    }

    // Looking at the backup folder never holds the event loop: a drive that does not answer yet leaves the
    // loop turning. A manifest that is no regular file (a FIFO) is refused with a clear message, never opened
    // in a way that would wait for a writer.
    void folderLooksStayOffTheEventLoop() {
        Rig rig;
        const QString device = rig.root + "/" + kUdid;
        QVERIFY(QDir().mkpath(device));
        // Manifest.db gets only the 16-byte SQLite header, enough for isBackupEncrypted to answer
        // false.
        writeFile(device + "/Manifest.db", QByteArray("SQLite format 3").append('\0'));
        std::atomic<bool> loopTurned = false;
        std::atomic<bool> answeredAfterTurn = false;
        // The hook blocks the thread that makes the file call, for up to 10 s, until the zero
        // timer below has run on the event loop. If that call ran on the event loop's own thread,
        // the timer could not fire, the hook would give up after 10 s, and answeredAfterTurn would
        // stay false.
        rig.service.fileCallHook = [&] {
            QElapsedTimer waited;
            waited.start();
            while (!loopTurned && waited.elapsed() < 10000)
                std::this_thread::sleep_for(5ms);
            answeredAfterTurn = loopTurned.load();
        };
        auto encrypted = rig.service.isBackupEncrypted(rig.root, kUdid);
        // The zero timer can fire only once sync lets the event loop run.
        QTimer::singleShot(0, [&] { loopTurned = true; });
        QVERIFY(!sync(encrypted));
        QVERIFY(answeredAfterTurn);
        // Cleared so the later calls in this test do not wait on the flag.
        rig.service.fileCallHook = nullptr;

        QFile::remove(device + "/Manifest.db");
        // A FIFO replaces the manifest; opening it for reading would block until a writer appears,
        // so the file's type has to be checked before any open.
        QVERIFY(::mkfifo(QFile::encodeName(device + "/Manifest.db").constData(), 0600) == 0);
        // existingBackup still reports a backup for a FIFO manifest; only the readers refuse it.
        QVERIFY(sync(rig.service.existingBackup(rig.root, kUdid)));
        try {
            sync(rig.service.isBackupEncrypted(rig.root, kUdid));
            QFAIL("expected MessageException");
        } catch (const MessageException &e) {
            // The service's message names the full path, while the extractor's below names only
            // Manifest.db.
            QCOMPARE(e.message, device + "/Manifest.db is not a regular file; it is not read");
        }
        try {
            sync(extractIntoPlace(device, rig.dir.filePath("work")));
            QFAIL("expected PhotosDbException");
        } catch (const PhotosDbException &e) {
            QCOMPARE(e.message, QString("The backup's Manifest.db is not a regular file; it is not read"));
        }
    }

    // A content file of the backup that is no regular file is refused as well.
    void contentThatIsNoFile() {
        Rig rig;
        addLibrary(rig.phone, 2);
        QCOMPARE(show(sync(collect(rig.service, kUdid, rig.root)).last()), QString("finished|1|"));
        const QString device = rig.root + "/" + kUdid;
        const QString work = rig.dir.filePath("work");
        // A first extraction succeeds, showing the backup itself is sound before a content file is
        // swapped.
        QVERIFY(QFileInfo::exists(sync(extractIntoPlace(device, work))));
        int replaced = 0;
        QDirIterator it(device, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            // Content files that begin with the SQLite header, other than the manifest, are the
            // photo database's copy; exactly one is expected, and it becomes a FIFO.
            if (readFile(path).startsWith("SQLite format 3") && !path.endsWith("/Manifest.db")) {
                QVERIFY(QFile::remove(path));
                QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
                ++replaced;
            }
        }
        QCOMPARE(replaced, 1);
        try {
            sync(extractIntoPlace(device, work));
            QFAIL("expected PhotosDbException");
        } catch (const PhotosDbException &e) {
            QCOMPARE(e.message, QString("The backup's copy of Media/PhotoData/Photos.sqlite is not a regular "
                                        "file; it is not read"));
        }
    }

    void missingTool() {
        QTemporaryDir empty;
        LocatorContext context = LocatorContext::fromProcess();
        // An empty PATH, nonexistent executable and working directories, and no install
        // directories leave the locator only the empty temporary folder, so idevicebackup2 cannot
        // be found.
        context.env = {{"PATH", ""}};
        context.executableDir = context.workingDir = "/nonexistent";
        context.installDirs = {};
        BinaryLocator locator(empty.path(), context);
        ProcessRunner runner(locator);
        BackupService service(runner);
        QList<BackupProgress> seen;
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException,
                                 sync(collect(service, kUdid, empty.filePath("root"),
                                              [&](const BackupProgress &ev) { seen << ev; })));
        // The starting event is sent before the tool lookup fails, and nothing comes after it.
        QCOMPARE(shown(seen), QStringList({"starting|-|"}));
        // setEncryption needs the same tool and fails the same way.
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(service.setEncryption(kUdid, false, "pw")));
    }

    void encryptionThroughTheTool() {
        Rig rig;
        addLibrary(rig.phone, 2);
        const QString password = "pa55 word";
        // Switching on records WillEncrypt true in the fake phone's backup domain; a second
        // switch-on returns the tool's "already enabled" error as a string rather than throwing.
        QCOMPARE(sync(rig.service.setEncryption(kUdid, true, password)),
                 QString("Backup encryption has been enabled successfully."));
        QVERIFY(readFile(rig.phone.deviceDir(kUdid) + "/domains/com.apple.mobile.backup.txt")
                    .contains("WillEncrypt: true"));
        QCOMPARE(sync(rig.service.setEncryption(kUdid, true, password)),
                 QString("ERROR: Backup encryption is already enabled. Aborting."));

        // An encrypted backup completes, but its manifest cannot be read.
        QCOMPARE(show(sync(collect(rig.service, kUdid, rig.root)).last()), QString("finished|1|"));
        // The encrypted backup's manifest is reported as encrypted, and extraction fails on it
        // with a message naming encryption as the likely cause.
        QVERIFY(sync(rig.service.isBackupEncrypted(rig.root, kUdid)));
        try {
            sync(extractIntoPlace(rig.root + "/" + kUdid, rig.dir.filePath("work")));
            QFAIL("expected PhotosDbException");
        } catch (const PhotosDbException &e) {
            QVERIFY(e.message.startsWith("Manifest.db unreadable (encrypted backup?): "));
        }

        // A wrong password is reduced to the fixed message wrong_password.
        try {
            sync(rig.service.setEncryption(kUdid, false, "wrong one"));
            QFAIL("expected BackupException");
        } catch (const BackupException &e) {
            QCOMPARE(e.message, QString("wrong_password"));
        }
        QCOMPARE(sync(rig.service.setEncryption(kUdid, false, password)),
                 QString("Backup encryption has been disabled successfully."));
        QVERIFY(readFile(rig.phone.deviceDir(kUdid) + "/domains/com.apple.mobile.backup.txt")
                    .contains("WillEncrypt: false"));
        // Switching off when already off throws with the tool's text, which must not echo the
        // password.
        try {
            sync(rig.service.setEncryption(kUdid, false, password));
            QFAIL("expected BackupException");
        } catch (const BackupException &e) {
            QCOMPARE(e.message, QString("ERROR: Backup encryption is not enabled. Aborting."));
            QVERIFY(!e.message.contains(password));
        }
        // 1.3.0 reads the password on its standard input in interactive mode.
        QCOMPARE(rig.toolRuns().at(0), "idevicebackup2 -u " + kUdid + " -i encryption on");
        // Index 4 is the correct switch-off: runs 0 and 1 switched on, 2 was the backup and 3 used
        // the wrong password.
        QCOMPARE(rig.toolRuns().at(4), "idevicebackup2 -u " + kUdid + " -i encryption off");

        QCOMPARE(show(sync(collect(rig.service, kUdid, rig.root)).last()), QString("finished|1|"));
        QVERIFY(!sync(rig.service.isBackupEncrypted(rig.root, kUdid)));

        // backup_encrypted_manifest makes the fake tool write an encrypted-looking manifest though
        // encryption is now off, and the service must still report it as encrypted.
        rig.phone.setKnob(kUdid, "backup_encrypted_manifest");
        QCOMPARE(show(sync(collect(rig.service, kUdid, rig.root)).last()), QString("finished|1|"));
        QVERIFY(sync(rig.service.isBackupEncrypted(rig.root, kUdid)));
    }

    // The password reaches the tool whole and, where the tool allows it, never in its arguments: 1.4 reads it
    // from its environment, 1.3.0 from its standard input, except a password that its reader would change.
    void passwordOutOfTheProcessList_data() {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("way"); // "stdin", "argument" or "environment"
        // Each row names the tool version and one of three ways the password must travel: standard
        // input through -i, the command line, or the environment. For 1.3.0, a password that looks
        // like an option still goes by standard input. A non-ASCII letter, a tab or a
        // 256-character password goes as an argument. 1.4.0 always uses the environment.
        QTest::newRow("1.3.0, ASCII") << "1.3.0"
                                      << "pa55 word"
                                      << "stdin";
        QTest::newRow("1.3.0, ASCII that looks like an option") << "1.3.0"
                                                                << "-i pa55"
                                                                << "stdin";
        QTest::newRow("1.3.0, Persian letter") << "1.3.0" << QString::fromUtf8("pa55 \u0641") << "argument";
        QTest::newRow("1.3.0, tab") << "1.3.0"
                                    << "pa55\tword"
                                    << "argument";
        QTest::newRow("1.3.0, 256 characters") << "1.3.0" << QString(256, u'p') << "argument";
        QTest::newRow("1.4.0") << "1.4.0"
                               << "pa55 word"
                               << "environment";
        QTest::newRow("1.4.0, Persian letter")
            << "1.4.0" << QString::fromUtf8("pa55 \u0641") << "environment";
    }
    void passwordOutOfTheProcessList() {
        QFETCH(QString, version);
        QFETCH(QString, password);
        QFETCH(QString, way);
        Rig rig;
        // The version file in the fake phone's state folder decides which tool version it plays.
        writeFile(rig.phone.stateDir() + "/idevicebackup2_version", version.toUtf8());
        QCOMPARE(sync(rig.service.setEncryption(kUdid, true, password)),
                 QString("Backup encryption has been enabled successfully."));
        // The phone stores the password byte for byte, proving it arrived unchanged whichever way
        // it went.
        QCOMPARE(readFile(rig.phone.deviceDir(kUdid) + "/backup_password"), password.toUtf8());
        try {
            // "wrong one" is plain ASCII, so on 1.3.0 it goes by standard input even in the
            // argument rows, which is why their expected middle run is "-i encryption off".
            sync(rig.service.setEncryption(kUdid, false, "wrong one"));
            QFAIL("expected BackupException");
        } catch (const BackupException &e) {
            QCOMPARE(e.message, QString("wrong_password"));
        }
        QCOMPARE(sync(rig.service.setEncryption(kUdid, false, password)),
                 QString("Backup encryption has been disabled successfully."));
        QVERIFY(readFile(rig.phone.deviceDir(kUdid) + "/domains/com.apple.mobile.backup.txt")
                    .contains("WillEncrypt: false"));

        const QString base = "idevicebackup2 -u " + kUdid + " ";
        QStringList expected;
        // The expected runs follow the order switch on, wrong switch-off, right switch-off.
        if (way == "argument")
            expected = {base + "encryption on " + password, base + "-i encryption off",
                        base + "encryption off " + password};
        else if (way == "stdin")
            expected = {base + "-i encryption on", base + "-i encryption off", base + "-i encryption off"};
        else
            expected = {base + "encryption on", base + "encryption off", base + "encryption off"};
        QCOMPARE(rig.toolRuns(), expected);
        // The help text is read once for the tool.
        QCOMPARE(rig.phone.log().filter(QRegularExpression("^idevicebackup2 -h$")).size(), 1);
        // Apart from the argument rows, no logged run of any tool, help looks included, may
        // contain either password.
        if (way != "argument") {
            for (const QString &run : rig.phone.log())
                QVERIFY2(!run.contains("pa55") && !run.contains("wrong one"), qPrintable(run));
        }
    }

    // A look at the tool's help that failed (the tool did not answer in time) says nothing about the tool: it
    // is asked again before the switch. A password that the tool's prompt cannot read goes as the argument
    // only to a tool that said it reads it no other way; without any answer it is not sent at all, and the
    // next switch asks again, so that a 1.4 tool gets it in its environment after all.
    void failedLookAtTheToolIsAskedAgain_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("secondLook"); // "none", "1.3" or "1.4": what the second look at -h answers
        QTest::addColumn<QString>("way");        // the switch's arguments after the options, or "refused"
        const QString persian = QString::fromUtf8("pa55 \u0641");
        // Rows pair a password with what the second help look answers and with the arguments the
        // switch should use, or refused when no switch runs at all.
        QTest::newRow("no answer, Persian password") << persian << "none"
                                                     << "refused";
        QTest::newRow("1.4 answers the second look") << persian << "1.4"
                                                     << "encryption on";
        QTest::newRow("1.3 answers the second look") << persian << "1.3"
                                                     << "encryption on " + persian;
        // The prompt reads it whole whatever the tool is.
        QTest::newRow("no answer, ASCII password") << "pa55 word"
                                                   << "none"
                                                   << "-i encryption on";
    }
    void failedLookAtTheToolIsAskedAgain() {
        QFETCH(QString, password);
        QFETCH(QString, secondLook);
        QFETCH(QString, way);
        CannedTools tools(helperPath("canned"));
        BinaryLocator locator(tools.dir(), isolatedContext());
        ProcessRunner runner(locator);
        BackupService service(runner);
        // Long enough for the helper to have started and counted its run on a busy machine.
        service.helpTimeout = 2s;
        const QByteArray help13 = "Usage: idevicebackup2 [OPTIONS] CMD [CMDOPTIONS] DIRECTORY\n"
                                  "  encryption on|off [PWD]\tenable or disable backup encryption\n";
        const QByteArray help14 =
            help13 + "  be passed via the environment variable BACKUP_PASSWORD (BACKUP_PASSWORD_NEW for a\n";
        const QByteArray enabled = "Backup encryption has been enabled successfully.\n";
        // Going by the run lists below, the unnumbered entry answers the switch itself, while the
        // numbered ones answer the first and second help looks.
        tools.set("idevicebackup2", {.out = enabled});
        // The first help look sleeps 30 s, far past the 2 s helpTimeout, so it fails and tells
        // nothing about the tool.
        tools.set("idevicebackup2", {.sleepMs = 30000}, 1);
        if (secondLook == "none")
            tools.set("idevicebackup2", {.sleepMs = 30000}, 2);
        else
            tools.set("idevicebackup2", {.out = secondLook == "1.4" ? help14 : help13}, 2);
        const QString base = "-u " + kUdid + " ";
        // When a way is expected, the switch succeeds after two help looks, the first timed out
        // and the second answered, then one switch run with exactly the given arguments.
        if (way != "refused") {
            QCOMPARE(sync(service.setEncryption(kUdid, true, password)), QString(enabled.trimmed()));
            QCOMPARE(tools.runs("idevicebackup2"), QStringList({"-h", "-h", base + way}));
            return;
        }
        // With no answer and a password the prompt cannot take, nothing is sent: the error
        // explains why without naming the password, and only the two help looks ran.
        try {
            sync(service.setEncryption(kUdid, true, password));
            QFAIL("expected BackupException");
        } catch (const BackupException &e) {
            QVERIFY2(e.message.startsWith("Could not tell how idevicebackup2 takes a password"),
                     qPrintable(e.message));
            QVERIFY(!e.message.contains(password));
        }
        QCOMPARE(tools.runs("idevicebackup2"), QStringList({"-h", "-h"}));
        // The next switch asks again; the tool answers now.
        tools.set("idevicebackup2", {.out = help14}, 3);
        QCOMPARE(sync(service.setEncryption(kUdid, true, password)), QString(enabled.trimmed()));
        QCOMPARE(tools.runs("idevicebackup2"), QStringList({"-h", "-h", "-h", base + "encryption on"}));
    }

    // A Manifest.db that is a link is not read where it leads, as the backup's reader does not follow it.
    void linkedManifestIsNotRead() {
        Rig rig;
        QTemporaryDir elsewhere;
        // The link target is a sound, unencrypted manifest, so reading through the link would
        // answer false; the MessageException shows the link is refused before any read.
        BackupFolder(elsewhere.path()).writeManifest();
        QDir().mkpath(rig.root + "/" + kUdid);
        QVERIFY(QFile::link(elsewhere.filePath("Manifest.db"), rig.root + "/" + kUdid + "/Manifest.db"));
        try {
            sync(rig.service.isBackupEncrypted(rig.root, kUdid));
            QFAIL("expected a refusal");
        } catch (const MessageException &e) {
            QCOMPARE(e.message, QString("The backup's Manifest.db is a symbolic link; it is not read"));
        }
    }

    // The fake 1.3.0 tool reads the interactive password as the real one does.
    void interactiveReaderOfTheTool_data() {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("stored"); // the password the phone keeps afterwards
        QTest::addColumn<QString>("stdOut");
        // Each row feeds bytes to the fake tool's password prompt, which asks twice; stored is
        // what the phone keeps afterwards and stdOut the tool's trimmed answer. Non-ASCII bytes
        // are dropped, so "a", two such bytes and "b" read as "ab". A backspace removes the
        // character before it, so "abx\bc" reads as "abc".
        QTest::newRow("on, twice") << QByteArray("abc\nabc\n") << 0 << QByteArray("abc")
                                   << "Backup encryption has been enabled successfully.";
        QTest::newRow("on, CR ends a line") << QByteArray("abc\rabc\r") << 0 << QByteArray("abc")
                                            << "Backup encryption has been enabled successfully.";
        QTest::newRow("on, non-ASCII bytes dropped")
            << QByteArray("a\xd9\x81"
                          "b\nab\n")
            << 0 << QByteArray("ab") << "Backup encryption has been enabled successfully.";
        QTest::newRow("on, backspace") << QByteArray("abx\bc\nabc\n") << 0 << QByteArray("abc")
                                       << "Backup encryption has been enabled successfully.";
        QTest::newRow("on, answers differ")
            << QByteArray("abc\nabd\n") << 255 << QByteArray()
            << "ERROR: passwords don't match\nNo backup password given. Aborting.";
        // With one answer only, or none ended by a line break, the prompt keeps waiting after
        // standard input closes, so only the 8 s limit passed to run below ends it, and nothing is
        // stored.
        QTest::newRow("on, once only: reads on for good") << QByteArray("abc\n") << -9 << QByteArray() << "";
        QTest::newRow("on, no line break: reads on for good")
            << QByteArray("abc") << -9 << QByteArray() << "";
    }
    void interactiveReaderOfTheTool() {
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, stored);
        QFETCH(QString, stdOut);
        Rig rig;
        RunOptions options;
        // The input is written and standard input closed as soon as the process exists, so the
        // tool meets end of input right after the given bytes.
        options.onProcess = [input](const ToolProcess &p) {
            p.write(input);
            p.closeWriteChannel();
        };
        const ProcessOutput out =
            sync(rig.runner.run("idevicebackup2", {"-u", kUdid, "-i", "encryption", "on"}, 8s, options));
        QCOMPARE(out.exitCode, exitCode);
        QCOMPARE(out.stdOut.trimmed(), stdOut);
        // The prompt goes to standard error, leaving standard output for the tool's result.
        QVERIFY(out.stdErr.startsWith("Enter new backup password: "));
        QCOMPARE(readFile(rig.phone.deviceDir(kUdid) + "/backup_password"), stored);
    }

    void encryptionAnswers_data() {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("result");
        QTest::addColumn<QString>("error");
        // result is what setEncryption should return and error the message it should throw; a null
        // error means no throw is expected, while the empty but non-null error of the silent row
        // expects a throw with an empty message. Output is trimmed. "already" with an error is
        // returned at exit 0 but thrown at exit 1, password, incorrect or wrong words become
        // wrong_password, and an error line throws even at exit 0.
        QTest::newRow("plain success") << QByteArray("  done\n") << 0 << "done" << QString();
        QTest::newRow("already and error, exit 0")
            << QByteArray("ERROR: already enabled\n") << 0 << "ERROR: already enabled" << QString();
        QTest::newRow("already and error, exit 1")
            << QByteArray("ERROR: already enabled\n") << 1 << QString() << "ERROR: already enabled";
        QTest::newRow("already, error and password, exit 1")
            << QByteArray("ERROR: already enabled, password kept\n") << 1 << QString() << "wrong_password";
        QTest::newRow("error, exit 0")
            << QByteArray("ErrorCode 1: broken\n") << 0 << QString() << "ErrorCode 1: broken";
        QTest::newRow("incorrect") << QByteArray("ErrorCode 207: incorrect\n") << 255 << QString()
                                   << "wrong_password";
        QTest::newRow("wrong") << QByteArray("Wrong!\n") << 1 << QString() << "wrong_password";
        QTest::newRow("silent failure") << QByteArray() << 2 << QString() << QString("");
    }
    void encryptionAnswers() {
        QFETCH(QByteArray, output);
        QFETCH(int, exitCode);
        QFETCH(QString, result);
        QFETCH(QString, error);
        Rig rig;
        rig.script(output, exitCode);
        // Either branch must match the row: a return where no error is expected, otherwise a
        // BackupException carrying exactly the error.
        try {
            const QString got = sync(rig.service.setEncryption(kUdid, false, "secret"));
            QVERIFY2(error.isNull(), qPrintable("returned " + got));
            QCOMPARE(got, result);
        } catch (const BackupException &e) {
            QVERIFY2(!error.isNull(), qPrintable("raised " + e.message));
            QCOMPARE(e.message, error);
        }
    }

    void backupFolders() {
        Rig rig;
        const QString device = rig.root + "/" + kUdid;
        // With no folder at all, the backup is not counted as encrypted.
        QVERIFY(!sync(rig.service.isBackupEncrypted(rig.root, kUdid)));
        // Ten bytes without the SQLite header still count as a backup, and as an encrypted one.
        writeFile(device + "/Manifest.db", "0123456789");
        QVERIFY(sync(rig.service.existingBackup(rig.root, kUdid)));
        QVERIFY(sync(rig.service.isBackupEncrypted(rig.root, kUdid)));
        // A header that differs only in its version digit also counts as encrypted, so the whole
        // header must match.
        writeFile(device + "/Manifest.db",
                  QByteArray("SQLite format 4").append('\0').append(QByteArray(100, 'x')));
        QVERIFY(sync(rig.service.isBackupEncrypted(rig.root, kUdid)));
        BackupFolder(device).writeManifest();
        // writeManifest makes a real SQLite manifest, which is read as unencrypted.
        QVERIFY(!sync(rig.service.isBackupEncrypted(rig.root, kUdid)));
        const QDateTime stamp(QDate(2024, 3, 1), QTime(12, 0));
        QFile manifest(device + "/Manifest.db");
        QVERIFY(manifest.open(QIODevice::ReadWrite));
        // The backup time is the manifest's modification time, set here to a fixed stamp and read
        // back exactly.
        QVERIFY(manifest.setFileTime(stamp, QFileDevice::FileModificationTime));
        manifest.close();
        QCOMPARE(sync(rig.service.existingBackupTime(rig.root, kUdid)), std::optional<QDateTime>(stamp));

        // A device id that would step out of the root names no backup and deletes nothing.
        writeFile(rig.root + "/Manifest.db", "x");
        // The ids are tried against the device folder used as root, with a Manifest.db placed in
        // rig.root one level up, so ".." would find a backup if it were followed; each query must
        // answer no, and each delete and backup must throw.
        for (const QString &bad :
             {QString(".."), QString("."), QString(""), QString("a/../.."), QString("a\\b")}) {
            QVERIFY(!sync(rig.service.existingBackup(rig.root + "/" + kUdid, bad)));
            QVERIFY(!sync(rig.service.existingBackupTime(rig.root + "/" + kUdid, bad)));
            QVERIFY(!sync(rig.service.isBackupEncrypted(rig.root + "/" + kUdid, bad)));
            QVERIFY_THROWS_EXCEPTION(MessageException,
                                     sync(rig.service.deleteBackup(rig.root + "/" + kUdid, bad)));
            QVERIFY_THROWS_EXCEPTION(MessageException, sync(collect(rig.service, bad, rig.root)));
        }
        // The real backup and the decoy both survive the refused calls; deleting by the real id
        // then removes only the device folder.
        QVERIFY(QFileInfo::exists(device + "/Manifest.db"));
        sync(rig.service.deleteBackup(rig.root, kUdid));
        QVERIFY(!QFileInfo::exists(device));
        QVERIFY(QFileInfo::exists(rig.root + "/Manifest.db"));
    }
};

// Creates a QCoreApplication without a GUI, whose event loop the timers and coroutines in these
// tests need.
QTEST_GUILESS_MAIN(TestBackupService)
#include "test_backup_service.moc"
