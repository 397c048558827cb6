// A phone switched or unplugged while its photo database loads through a backup: the old load stops, its
// backup tool is stopped, and a load for the new phone never takes the backup service over from it.
#include "core/utils/worker.h"
#include "held_call.h"
#include "library_support.h"
#include "providers/settings_provider.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QTest>

using namespace library;
using namespace photos_fixture;

namespace {
const QString kOther = "00008030-0011223344556677";

void openWithoutDb(Session &s) {
    addCameraRoll(s.phone);
    bringUp(s);
    sync(s.device->openLibrary());
    QVERIFY(waitDbAtRest(*s.device));
}

QString willEncrypt(const Session &s, const QString &udid) {
    return QString::fromUtf8(readFile(s.phone.deviceDir(udid) + "/domains/com.apple.mobile.backup.txt")).trimmed();
}

QString backupDir(Session &s, const QString &udid) {
    return sync(s.settings.resolveBackupDir()) + "/" + udid;
}

// Calls act once, the first time the session notifies while the load stands in phase (with a percentage
// line, for the backup).
struct OnPhase {
    bool done = false;
    OnPhase(DeviceProvider &device, DbPhase phase, std::function<void()> act) {
        QObject::connect(&device, &ChangeNotifier::changed, &device, [this, &device, phase, act] {
            if (done || device.dbState.phase() != phase)
                return;
            if (phase == DbPhase::backingUp && !device.dbState.message().contains('%'))
                return;
            done = true;
            act();
        });
    }
};

bool waitFor(const std::function<bool()> &ready, int timeoutMs) {
    QElapsedTimer t;
    t.start();
    while (!ready() && t.elapsed() < timeoutMs)
        QTest::qWait(10);
    return ready();
}
} // namespace

class TestDbLoadingRaces : public QObject {
    Q_OBJECT
private slots:
    void switchStopsTheRunningBackup_data() {
        QTest::addColumn<bool>("unplug");
        QTest::newRow("other phone chosen") << false;
        QTest::newRow("phone unplugged") << true;
    }
    void switchStopsTheRunningBackup() {
        QFETCH(bool, unplug);
        Session s(fakephoneBinary());
        openWithoutDb(s);
        s.attachPaired({kUdid, kOther});
        putDbOnPhone(s.phone, cameraRollDb());
        // About ten files at a second each: the whole backup would take ten seconds.
        s.phone.setKnob(kUdid, "backup_slow", "1000");
        QElapsedTimer clock;
        OnPhase reset(*s.device, DbPhase::backingUp, [&] {
            clock.start();
            if (unplug) {
                s.phone.setAttached({kOther});
                s.device->disconnect();
            } else {
                s.device->selectDevice(kOther);
            }
        });
        sync(s.device->loadPhotoDatabase(false, false));
        QVERIFY(reset.done);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!s.device->backups.running());
        QVERIFY(s.device->backups.processes().isEmpty());
        QVERIFY(!QFileInfo::exists(backupDir(s, kUdid) + "/Manifest.db"));
        QTRY_VERIFY(!s.device->busy);
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QVERIFY(s.device->dbState.log().isEmpty());
        QVERIFY(!s.device->photoDb);
    }

    // The merge of a database is worked out on a worker; a phone unplugged meanwhile gets nothing of it.
    void unplugWhileTheMergeIsWorkedOutWritesNothing() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        putDbOnPhone(s.phone, cameraRollDb());
        // Every worker thread, held twice: first while the parse waits behind them, then while the merge does.
        auto beforeParse = std::make_shared<HeldCall>(), beforeMerge = std::make_shared<HeldCall>();
        const auto holdEveryWorker = [](std::shared_ptr<HeldCall> held) {
            for (int i = 0; i < workerThreadCount; ++i)
                startOnWorker([held] { held->hold(); });
        };
        OnPhase parsing(*s.device, DbPhase::parsing, [&] {
            holdEveryWorker(beforeParse);
            // Queued once the parse is: after it, before the merge.
            QTimer::singleShot(0, [holdEveryWorker, beforeMerge] { holdEveryWorker(beforeMerge); });
        });
        auto load = s.device->loadPhotoDatabaseFromDevice();
        QTRY_VERIFY(parsing.done && beforeParse->holding() == workerThreadCount);
        QTest::qWait(20);
        beforeParse->release();
        QTRY_COMPARE(beforeMerge->holding(), workerThreadCount);
        QTest::qWait(300); // the parse's result has reached the session, and the merge waits
        const MediaList before = *s.device->items;
        QVERIFY(!before.isEmpty());
        s.phone.setAttached({});
        sync(s.device->disconnect());
        beforeMerge->release();
        QVERIFY(sync(load));
        QVERIFY(!s.device->photoDb);
        QVERIFY(s.device->items->isEmpty());
        QCOMPARE(s.device->missingFileCount, 0);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        // The items of the phone that left were not written either.
        for (const MediaItemPtr &item : before)
            QVERIFY2(!item->favorite && !item->hidden && !item->created, qPrintable(item->path()));
    }

    void secondLoadRunsWhileTheFirstBackupEnds() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        s.attachPaired({kUdid, kOther});
        putDbOnPhone(s.phone, cameraRollDb(), kOther);
        s.phone.setKnob(kUdid, "backup_slow", "1000");
        // The old tool ignores the polite request, so it is still running when the next load starts; only
        // the kill timer of the first backup ends it.
        s.phone.setKnob(kUdid, "backup_ignore_term");
        s.device->backups.killDelay = std::chrono::milliseconds(2500);
        OnPhase reset(*s.device, DbPhase::backingUp, [&] { s.device->selectDevice(kOther); });
        QCoro::Task<> first = s.device->loadPhotoDatabase(false, false);
        QVERIFY(waitFor([&] { return reset.done && s.device->selectedUdid == kOther && !s.device->busy; }, 10000));
        QVERIFY(s.device->backups.running());
        QVERIFY(!s.device->backups.processes().isEmpty());

        // The second phone's load is not held back by the backup still ending for the first.
        sync(s.device->loadPhotoDatabase(false, false));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        QCOMPARE(s.runs("idevicebackup2 -u " + kOther + " backup"), 1);
        QVERIFY(QFileInfo::exists(backupDir(s, kOther) + "/Manifest.db"));
        QVERIFY(s.device->photoDb);

        // The first backup is still under the service's control: its kill timer ends the tool.
        QElapsedTimer clock;
        clock.start();
        sync(first);
        QVERIFY2(clock.elapsed() < 6000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!s.device->backups.running());
        QVERIFY(s.device->backups.processes().isEmpty());
        QVERIFY(!QFileInfo::exists(backupDir(s, kUdid) + "/Manifest.db"));
        // The old load left the new session's state alone.
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
    }

    void switchWhileEncryptionIsSwitchedOffMakesNoBackup() {
        Session s(fakephoneBinary());
        openWithoutDb(s);
        s.attachPaired({kUdid, kOther});
        s.phone.setDomain(kUdid, "com.apple.mobile.backup", {{"WillEncrypt", "true"}});
        writeFile(s.phone.deviceDir(kUdid) + "/backup_password", "secret");
        s.phone.setKnob(kUdid, "encryption_slow", "1500");
        OnPhase reset(*s.device, DbPhase::disablingEncryption, [&] { s.device->selectDevice(kOther); });
        sync(s.device->loadPhotoDatabase(false, false, QString("secret")));
        QVERIFY(reset.done);
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " backup"), 0);
        QVERIFY(!s.device->backups.running());
        // The phone is still attached: its encryption was switched back on, without a word in the new log.
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " -i encryption"), 2);
        QCOMPARE(willEncrypt(s, kUdid), QString("WillEncrypt: true"));
        QTRY_VERIFY(!s.device->busy);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QVERIFY(s.device->dbState.log().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestDbLoadingRaces)
#include "test_db_loading_races.moc"
