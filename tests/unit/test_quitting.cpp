// The end of the program: the device session ends for good. Its tools stop, the mount goes, and a backup's
// switched-off encryption is switched on again before the process may end.
#include "library_support.h"
#include "services/ifuse_backend.h"

#include <QElapsedTimer>
#include <QTest>

using namespace library;
using namespace std::chrono_literals;

namespace {

// fusermount is started by name through the inherited search path: the fake one must come first there.
struct FakeFusermount {
    explicit FakeFusermount(const FakePhone &phone)
        : path("PATH", phone.toolDir() + ":" + qEnvironmentVariable("PATH")) {}
    ScopedEnv path;
};

QString willEncrypt(const Session &s) {
    return QString::fromUtf8(readFile(s.phone.deviceDir(kUdid) + "/domains/com.apple.mobile.backup.txt"))
        .trimmed();
}

void encryptBackups(Session &s, const QByteArray &password) {
    s.phone.setDomain(kUdid, "com.apple.mobile.backup", {{"WillEncrypt", "true"}});
    writeFile(s.phone.deviceDir(kUdid) + "/backup_password", password);
}

bool waitFor(const std::function<bool()> &condition, int timeoutMs = 20000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

// The library open over the given backend tool, and a backup with the password under way: the phone's
// encryption is off for it.
bool startEncryptedBackup(Session &s, const QString &tool, QCoro::Task<> &loading) {
    addCameraRoll(s.phone);
    encryptBackups(s, "secret");
    s.phone.setKnob(kUdid, "backup_slow", "400");
    bringUp(s, toolsWith(tool) << "idevicebackup2");
    sync(s.device->openLibrary());
    if (s.device->stage != ConnectionStage::ready || !waitDbAtRest(*s.device))
        return false;
    loading = s.device->loadPhotoDatabase(false, false, QStringLiteral("secret"), true);
    const bool receiving = waitFor([&] {
        return s.device->dbState.phase() == DbPhase::backingUp &&
               s.device->dbState.log().filter("Receiving files").size() == 1;
    });
    if (!receiving || willEncrypt(s) != "WillEncrypt: false")
        qWarning() << phaseName(s.device->dbState.phase()) << s.device->dbState.error().value_or("")
                   << s.device->dbState.log() << willEncrypt(s);
    return receiving && willEncrypt(s) == "WillEncrypt: false";
}

} // namespace

class TestQuitting : public QObject {
    Q_OBJECT
private slots:
    void quitDuringTheEncryptedBackup_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("ignoresTerm");
        QTest::newRow("afcclient") << "afcclient" << false;
        QTest::newRow("ifuse mount") << "ifuse" << false;
        QTest::newRow("backup tool ignores the stop") << "afcclient" << true;
    }
    void quitDuringTheEncryptedBackup() {
        QFETCH(QString, tool);
        QFETCH(bool, ignoresTerm);
        Session s(fakephoneBinary());
        FakeFusermount fusermount(s.phone);
        if (ignoresTerm)
            s.phone.setKnob(kUdid, "backup_ignore_term");
        QCoro::Task<> loading;
        QVERIFY(startEncryptedBackup(s, tool, loading));
        const QString mount = IfuseBackend::mountDirFor(kUdid);
        QCOMPARE(QFileInfo(mount).isSymLink(), tool == "ifuse");
        QVERIFY(!s.phone.liveTools().isEmpty());

        sync(s.device->shutdown());
        QVERIFY(loading.isReady());
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: true"));
        QCOMPARE(readFile(s.phone.deviceDir(kUdid) + "/backup_password"), QByteArray("secret"));
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " encryption on"), 1);
        QVERIFY(!QFileInfo(mount).isSymLink());
        QVERIFY(s.device->runner.idle());
        QVERIFY2(s.phone.liveTools().isEmpty(), qPrintable(s.phone.liveTools().join('\n')));
        // No backup was completed, and nothing starts again.
        const QString root = sync(s.settings.resolveBackupDir());
        QVERIFY(!QFileInfo::exists(root + "/" + kUdid + "/Manifest.db"));
        const int runs = s.phone.log().size();
        sync(s.device->_poll());
        sync(s.device->refreshDevices());
        QCOMPARE(s.phone.log().size(), runs);
    }

    // A tool that hangs at the end is killed once the wait is over: here the phone never answers the switch
    // back on, so the encryption stays off, but no tool is left behind.
    void hangingToolIsKilledAfterTheWait() {
        Session s(fakephoneBinary());
        QCoro::Task<> loading;
        QVERIFY(startEncryptedBackup(s, "afcclient", loading));
        s.phone.setKnob(kUdid, "encryption_slow", "60000");
        s.device->timings.shutdownWait = 1500ms;
        QElapsedTimer clock;
        clock.start();
        sync(s.device->shutdown());
        QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " encryption on"), 1);
        QCOMPARE(willEncrypt(s), QString("WillEncrypt: false"));
        QTRY_VERIFY2(s.phone.liveTools().isEmpty(), qPrintable(s.phone.liveTools().join('\n')));
        QTRY_VERIFY(loading.isReady());
    }

    // A copy under way is cancelled: its running download stops with the backend.
    void quitDuringACopy() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        bringUp(s);
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        s.phone.setKnob(kUdid, "afc_get_slow", "3000");
        const QString destination = s.home.filePath("Pictures");
        const TransferJobPtr job = s.device->transfers.enqueue(
            *s.device->items, TransferOptions{.destination = destination, .deleteAfter = true});
        QVERIFY(waitFor([&] { return s.runs("afcclient -u " + kUdid + " -- get") > 0; }));
        sync(s.device->shutdown());
        QTRY_VERIFY(job->finishedAt().has_value());
        QCOMPARE(toString(job->status()), toString(TransferStatus::cancelled));
        QCOMPARE(job->deletedCount(), 0);
        QVERIFY2(s.phone.liveTools().isEmpty(), qPrintable(s.phone.liveTools().join('\n')));
        QCOMPARE(s.runs("afcclient -u " + kUdid + " -- get"), 1);
    }
};

QTEST_GUILESS_MAIN(TestQuitting)
#include "test_quitting.moc"
