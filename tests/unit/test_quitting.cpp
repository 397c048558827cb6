// The end of the program: the device session ends for good. Its tools stop, the mount goes, and a backup's
// switched-off encryption is switched on again before the process may end.
#include "held_call.h"
#include "library_support.h"
#include "services/ifuse_backend.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>

#include <atomic>
#include <optional>
#include <thread>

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

// Every file under a folder, hidden ones too, relative to it.
QStringList filesUnder(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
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
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " -i encryption on"), 1);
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
        QCOMPARE(s.runs("idevicebackup2 -u " + kUdid + " -i encryption on"), 1);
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
        // The job runs up to three downloads at once; none starts after the quit.
        const int gets = s.runs("afcclient -u " + kUdid + " -- get");
        QVERIFY2(gets >= 1 && gets <= 3, qPrintable(QString::number(gets)));
        QTest::qWait(300);
        QCOMPARE(s.runs("afcclient -u " + kUdid + " -- get"), gets);
    }

    // Quitting during a copy over the mount: the copy's file call ends before the mount goes, and a
    // mount that another program still holds is detached lazily. Either way no mount is left, and the ifuse
    // daemon ends once nothing holds a file of it any more.
    void quitDuringAnIfuseCopy_data() {
        QTest::addColumn<bool>("heldElsewhere");
        QTest::newRow("the copy's file is closed first") << false;
        QTest::newRow("another program holds a file") << true;
    }
    void quitDuringAnIfuseCopy() {
        QFETCH(bool, heldElsewhere);
        Session s(fakephoneBinary());
        FakeFusermount fusermount(s.phone);
        QVERIFY(openedOverIfuse(s));
        const QString mount = IfuseBackend::mountDirFor(kUdid);
        QVERIFY(QFileInfo(mount).isSymLink());
        QVERIFY2(s.phone.liveTools().filter("/ifuse ").size() == 1,
                 qPrintable(s.phone.liveTools().join('\n')));
        auto *ifuse = dynamic_cast<IfuseBackend *>(s.device->backend.get());
        QVERIFY(ifuse);
        // The copy's first file call keeps a file of the mount open for a while, as a slow read does.
        struct Hold {
            std::atomic<int> calls{0};
            std::atomic<bool> reading{false};
        };
        const auto hold = std::make_shared<Hold>();
        ifuse->fileCallHook = [hold, file = mount + "/DCIM/100APPLE/IMG_0003.JPG"] {
            if (hold->calls.fetch_add(1) != 0)
                return;
            QFile open(file);
            if (!open.open(QIODevice::ReadOnly))
                return;
            hold->reading = true;
            std::this_thread::sleep_for(1500ms);
        };
        std::optional<QFile> other;
        if (heldElsewhere) {
            other.emplace(mount + "/DCIM/100APPLE/IMG_0001.MOV");
            QVERIFY(other->open(QIODevice::ReadOnly));
        }
        const QString destination = s.home.filePath("Pictures");
        const TransferJobPtr job =
            s.device->transfers.enqueue(*s.device->items, TransferOptions{.destination = destination});
        QVERIFY(waitFor([&] { return hold->reading.load(); }));

        sync(s.device->shutdown());
        QVERIFY(!QFileInfo(mount).isSymLink());
        QTRY_VERIFY(job->finishedAt().has_value());
        QCOMPARE(toString(job->status()), toString(TransferStatus::cancelled));
        // The cancel keeps the file in hand from being placed; nothing partial is left behind.
        QVERIFY(job->results().isEmpty());
        QDirIterator left(destination, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        QVERIFY2(!left.hasNext(), qPrintable(left.hasNext() ? left.next() : QString()));
        QCOMPARE(s.runs("fusermount -u -z"), heldElsewhere ? 1 : 0);
        if (heldElsewhere) {
            // Detached, the mount still serves the file that stays open.
            QCOMPARE(other->readAll(), QByteArray("mov-1"));
            QVERIFY(!s.phone.liveTools().isEmpty());
            other->close();
        }
        QTRY_VERIFY2_WITH_TIMEOUT(s.phone.liveTools().isEmpty(), qPrintable(s.phone.liveTools().join('\n')),
                                  10000);
    }

    // Quitting while a copy over the mount takes longer than the stop waits for (a big video from a slow
    // phone, a destination that stalls): the end does not wait for the copy, yet its half-written staging
    // file is gone when the session has ended, and when the copy returns at last nothing of it is placed.
    void quitDuringAnIfuseCopyThatOutlastsTheStop() {
        Session s(fakephoneBinary());
        FakeFusermount fusermount(s.phone);
        QVERIFY(openedOverIfuse(s));
        auto *ifuse = dynamic_cast<IfuseBackend *>(s.device->backend.get());
        QVERIFY(ifuse);
        // The first file's copy writes a part of it, then its next write waits until the test lets it go.
        struct Writes {
            std::atomic<int> calls{0};
            std::atomic<bool> returned{false};
            HeldCall held;
        };
        const auto writes = std::make_shared<Writes>();
        const auto letGo = qScopeGuard([writes] { writes->held.release(); });
        const IfuseBackend::CopyCalls system = IfuseBackend::CopyCalls::system();
        using Call = std::function<ssize_t(size_t length)>;
        const auto partly = [writes](const Call &call, size_t length) -> ssize_t {
            if (writes->calls.load() == 0) {
                const ssize_t n = call(std::max<size_t>(1, length / 2));
                if (n > 0)
                    ++writes->calls;
                return n;
            }
            writes->held.hold();
            writes->returned = true;
            return call(length);
        };
        ifuse->copyCalls.copyRange = [system, partly](int in, int out, size_t length) {
            return partly([&](size_t n) { return system.copyRange(in, out, n); }, length);
        };
        ifuse->copyCalls.write = [system, partly](int fd, const void *data, size_t length) {
            return partly([&](size_t n) { return system.write(fd, data, n); }, length);
        };
        const QString destination = s.home.filePath("Pictures");
        const TransferJobPtr job =
            s.device->transfers.enqueue(*s.device->items, TransferOptions{.destination = destination});
        QVERIFY(waitFor([&] { return writes->held.holding() == 1; }));
        // Files without content need no write: they may be in place already.
        QStringList placed = filesUnder(destination);
        const QStringList staged = placed.filter(QRegularExpression("\\.part$"));
        QVERIFY2(staged.size() == 1 && QFileInfo(QDir(destination).filePath(staged[0])).size() > 0,
                 qPrintable(placed.join(", ")));
        placed.removeAll(staged[0]);

        sync(s.device->shutdown());
        QCOMPARE(writes->held.holding(), 1); // held past the stop's wait: the end went on without it
        QVERIFY(!QFileInfo(IfuseBackend::mountDirFor(kUdid)).isSymLink());
        QVERIFY(job->finishedAt().has_value());
        QCOMPARE(toString(job->status()), toString(TransferStatus::cancelled));
        const qsizetype booked = job->results().size();
        QCOMPARE(booked, placed.size());
        QCOMPARE(filesUnder(destination), placed);

        writes->held.release();
        QTRY_VERIFY(writes->returned.load());
        QTest::qWait(300); // what the returning copy sets off has happened by now
        QCOMPARE(filesUnder(destination), placed);
        QCOMPARE(job->results().size(), booked);
        QTRY_VERIFY2_WITH_TIMEOUT(s.phone.liveTools().isEmpty(), qPrintable(s.phone.liveTools().join('\n')),
                                  10000);
    }
};

QTEST_GUILESS_MAIN(TestQuitting)
#include "test_quitting.moc"
