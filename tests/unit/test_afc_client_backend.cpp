#include "file_backend_support.h"
#include "services/afc_client_backend.h"
#include "services/ifuse_backend.h"

#include <QCoroTimer>
#include <QTest>

#include <algorithm>

using namespace std::chrono_literals;

namespace {

QString names(const QList<AfcEntry> &entries) {
    QStringList out;
    for (const AfcEntry &e : entries)
        out << e.name + (e.isDir ? "/" : "");
    return out.join(',');
}

// Largest number of afcclient runs of the device that overlapped in time.
int maxOverlap(const QString &spansFile) {
    QList<std::pair<qint64, int>> events;
    for (const QString &line : QString::fromUtf8(readFile(spansFile)).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ');
        events.append({f[0].toLongLong(), +1});
        events.append({f[1].toLongLong(), -1});
    }
    std::sort(events.begin(), events.end()); // an end sorts before a start at the same millisecond
    int now = 0, most = 0;
    for (const auto &[t, d] : events)
        most = std::max(most, now += d);
    return most;
}

QCoro::Task<bool> getLater(AfcClientBackend *backend, QString remote, QString local, AfcOwner owner) {
    co_return co_await backend->get(remote, local, owner);
}

} // namespace

class TestAfcClientBackend : public QObject {
    Q_OBJECT
private slots:
    void normalisesPaths() {
        QCOMPARE(AfcBackend::norm("DCIM\\100APPLE\\IMG_0001.JPG"), QString("/DCIM/100APPLE/IMG_0001.JPG"));
        QCOMPARE(AfcBackend::norm("/DCIM/100APPLE"), QString("/DCIM/100APPLE"));
    }

    void parsesShortListing() {
        const auto entries = AfcClientBackend::_parseShort(
            "total 3\r\n.\n..\n100APPLE\r\n\r\nDCIM\nPhotoData\nThumbnails\n  IMG_0001.JPG  \nafc: note\nUsage x\n",
            "/DCIM");
        QCOMPARE(names(entries), QString("100APPLE/,DCIM/,PhotoData/,Thumbnails,IMG_0001.JPG"));
        QCOMPARE(entries[4].path, QString("/DCIM/IMG_0001.JPG"));
        QCOMPARE(AfcClientBackend::_parseShort("IMG.JPG\n", "/")[0].path, QString("/IMG.JPG"));
        QCOMPARE(entries[4].size, 0);
        QVERIFY(!entries[4].modified);
    }

    void parsesLongListing_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("names");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("modified");

        QTest::newRow("size before date") << "-rw-r--r-- 1 mobile 4096 2024-05-01 10:22:33 IMG_0001.HEIC\n" << true
                                          << "IMG_0001.HEIC" << qint64(4096) << "2024-05-01T10:22:33";
        QTest::newRow("largest without date") << "-rw-r--r-- 7 20480 IMG_0002.JPG" << true << "IMG_0002.JPG"
                                              << qint64(20480) << "";
        QTest::newRow("zero before date") << "-rw 0 2024-05-01 10:22 77 123 IMG.JPG" << true << "IMG.JPG"
                                          << qint64(123) << "2024-05-01T10:22:00";
        QTest::newRow("date without time") << "-rw 1 mobile 55 2024-05-01 IMG.JPG" << true << "IMG.JPG" << qint64(55)
                                           << "2024-05-01T00:00:00";
        QTest::newRow("bad date") << "-rw 1 mobile 55 2024-13-45 IMG.JPG" << true << "IMG.JPG" << qint64(55) << "";
        QTest::newRow("folder") << "drwxr-xr-x 2 mobile 64 2024-05-01 10:22:33 100APPLE\ntotal 8\n" << true
                                << "100APPLE/" << qint64(64) << "2024-05-01T10:22:33";
        QTest::newRow("S_IFDIR") << "S_IFDIR 64 Media" << true << "Media/" << qint64(64) << "";
        QTest::newRow("dots only") << "drwx 2 . \ndrwx 3 ..\n" << true << "" << qint64(0) << "";
        QTest::newRow("blank") << "  \r\n\n" << true << "" << qint64(0) << "";
        QTest::newRow("one token") << "-rw 1 mobile 5 2024-05-01 10:00 A.JPG\nB.JPG\n" << false << "" << qint64(0)
                                   << "";
        QTest::newRow("only skipped") << "total 0\n" << false << "" << qint64(0) << "";
    }

    void parsesLongListing() {
        QFETCH(QString, output);
        QFETCH(bool, accepted);
        QFETCH(QString, names);
        QFETCH(qint64, size);
        QFETCH(QString, modified);
        const auto entries = AfcClientBackend::_parseLong(output, "/DCIM/");
        QCOMPARE(entries.has_value(), accepted);
        if (!entries)
            return;
        QCOMPARE(::names(*entries), names);
        if (entries->isEmpty())
            return;
        const AfcEntry &e = entries->first();
        QCOMPARE(e.path, "/DCIM/" + e.name);
        QCOMPARE(e.size, size);
        QCOMPARE(e.modified ? e.modified->toString(Qt::ISODate) : QString(), modified);
    }

    void listsLongThenGivesUpForGood() {
        PhoneRig rig;
        const QDateTime when(QDate(2024, 3, 4), QTime(5, 6, 7));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.HEIC", "12345", when);
        rig.phone.addMedia(rig.udid, "/DCIM/101APPLE/IMG_0002.JPG", "xy");
        AfcClientBackend backend(rig.runner, rig.udid);
        sync(backend.open());

        const auto top = sync(backend.list("DCIM"));
        QCOMPARE(names(top), QString("100APPLE/,101APPLE/"));
        QCOMPARE(top[0].path, QString("/DCIM/100APPLE"));
        const auto files = sync(backend.list("/DCIM/100APPLE"));
        QCOMPARE(files.size(), 1);
        QCOMPARE(files[0].size, 5);
        QCOMPARE(files[0].modified, std::optional<QDateTime>(when));
        QVERIFY(backend.longListing == true);

        // A missing folder: the long listing fails ("Error:" with exit code 0), so does the short one.
        QVERIFY_THROWS_EXCEPTION(ToolFailedException, sync(backend.list("/DCIM/999MISSING")));
        QVERIFY(backend.longListing == false);
        const int longRuns = int(rig.runsOf("afcclient").filter(" ls -l ").size());
        const auto again = sync(backend.list("/DCIM/101APPLE"));
        QCOMPARE(names(again), QString("IMG_0002.JPG"));
        QCOMPARE(again[0].size, 0); // the short listing knows no sizes
        QCOMPARE(rig.runsOf("afcclient").filter(" ls -l ").size(), longRuns);
    }

    void fallsBackWithoutLongListing() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.HEIC", "1");
        rig.phone.setKnob(rig.udid, "afc_no_long");
        AfcClientBackend backend(rig.runner, rig.udid);
        QCOMPARE(names(sync(backend.list("/DCIM"))), QString("100APPLE/"));
        QCOMPARE(names(sync(backend.list("/DCIM/100APPLE"))), QString("IMG_0001.HEIC"));
        QCOMPARE(rig.runsOf("afcclient").filter(" ls -l ").size(), 1);
        QCOMPARE(rig.runsOf("afcclient"),
                 QStringList({"afcclient -u U1 ls -l /DCIM", "afcclient -u U1 ls /DCIM", "afcclient -u U1 ls /DCIM/100APPLE"}));
    }

    void openFails() {
        PhoneRig rig;
        rig.phone.setAttached({});
        AfcClientBackend backend(rig.runner, rig.udid);
        try {
            sync(backend.open());
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            QCOMPARE(e.output.exitCode, 1);
            QVERIFY(e.text().startsWith("afcclient exited with 1: ERROR: Device U1 not found!"));
        }
        PhoneRig noTool(QStringList{"ifuse"});
        AfcClientBackend missing(noTool.runner, noTool.udid);
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(missing.open()));
    }

    void getsFiles() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "photo-bytes");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/EMPTY.JPG", "");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/CUT.JPG", "0123456789");
        rig.phone.setKnob(rig.udid, "afc_get_cut", "/DCIM/100APPLE/CUT.JPG");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;

        const QString local = out.filePath("a/b/IMG_0001.JPG");
        QVERIFY(sync(backend.get("DCIM\\100APPLE\\IMG_0001.JPG", local)));
        QCOMPARE(readFile(local), QByteArray("photo-bytes"));

        QVERIFY(!sync(backend.get("/DCIM/100APPLE/NOPE.JPG", out.filePath("nope"))));
        QVERIFY(!QFileInfo::exists(out.filePath("nope")));
        // Fetched, but empty: a failure that leaves nothing behind.
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/EMPTY.JPG", out.filePath("empty"))));
        QVERIFY(!QFileInfo::exists(out.filePath("empty")));
        // Cut short: the tool exits with 0 and reports "Error:"; the half copy must not count.
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/CUT.JPG", out.filePath("cut"))));
        QVERIFY(!QFileInfo::exists(out.filePath("cut")));
        QVERIFY(backend.active().empty());
    }

    void existsAndRemoves() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.MOV", "v");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.MOV", "v");
        AfcClientBackend backend(rig.runner, rig.udid);
        QVERIFY(sync(backend.exists("/DCIM/100APPLE/IMG_0001.MOV")));
        QVERIFY(!sync(backend.exists("/DCIM/100APPLE/IMG_0009.MOV")));

        QVERIFY(sync(backend.remove("DCIM/100APPLE/IMG_0001.MOV")));
        QVERIFY(!QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0001.MOV"));
        // The tool reports an error for a file that is already gone: removed all the same.
        QVERIFY(sync(backend.remove("/DCIM/100APPLE/IMG_0001.MOV")));

        rig.phone.setKnob(rig.udid, "afc_rm_fail");
        QVERIFY(!sync(backend.remove("/DCIM/100APPLE/IMG_0002.MOV")));
        rig.phone.clearKnob(rig.udid, "afc_rm_fail");

        // The device leaves: nothing can be said about the file, so it does not count as removed.
        rig.phone.setAttached({});
        QVERIFY(!sync(backend.remove("/DCIM/100APPLE/IMG_0002.MOV")));
        QVERIFY(!sync(backend.exists("/DCIM/100APPLE/IMG_0002.MOV")));
        QVERIFY(QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0002.MOV"));
    }

    void deviceLeavesBetweenCommands() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "abc");
        rig.phone.setKnob(rig.udid, "afc_unplug_after", "2");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        sync(backend.open());
        QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("one"))));
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("two"))));
        QVERIFY(!QFileInfo::exists(out.filePath("two")));
        QVERIFY_THROWS_EXCEPTION(ToolFailedException, sync(backend.list("/DCIM")));
    }

    void abortsOnlyTheOwnersDownloads() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", QByteArray(4000, 'x'));
        rig.phone.setKnob(rig.udid, "afc_get_slow", "1500");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        int ownerA = 0, ownerB = 0;

        backend.abortActive(&ownerA); // nothing running: nothing happens
        auto a = getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath("a"), &ownerA);
        auto b = getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath("b"), &ownerB);
        auto none = getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath("none"), nullptr);
        QTRY_COMPARE(int(backend.active().size()), 3);
        QTRY_VERIFY(QFileInfo(out.filePath("a")).size() > 0); // the download is under way

        QElapsedTimer timer;
        timer.start();
        backend.abortActive(&ownerA);
        QCOMPARE(int(backend.active().size()), 2);
        QVERIFY(!sync(a));
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(!QFileInfo::exists(out.filePath("a")));
        QVERIFY(sync(b));
        QVERIFY(sync(none));
        QCOMPARE(readFile(out.filePath("none")).size(), 4000);
        QVERIFY(backend.active().empty());
    }

    void atMostThreeRunsAtOnce() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "abcdef");
        rig.phone.setKnob(rig.udid, "afc_get_slow", "400");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        std::vector<QCoro::Task<bool>> gets;
        for (int i = 0; i < 5; ++i)
            gets.push_back(getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath(QString::number(i)), nullptr));
        QTRY_COMPARE(int(backend.active().size()), 3);
        QCOMPARE(rig.runner.semaphore.waiting(), 2);
        for (auto &g : gets)
            QVERIFY(sync(g));
        QCOMPARE(maxOverlap(rig.phone.deviceDir(rig.udid) + "/afc_spans"), 3);
        QCOMPARE(rig.runner.semaphore.permits(), 3);
    }

    void createPicksABackend() {
        {
            PhoneRig rig;
            auto backend = sync(AfcBackend::create(rig.runner, rig.udid));
            QVERIFY(dynamic_cast<AfcClientBackend *>(backend.get()));
        }
        {
            PhoneRig rig(QStringList{"ifuse"});
            auto backend = sync(AfcBackend::create(rig.runner, rig.udid));
            QVERIFY(dynamic_cast<IfuseBackend *>(backend.get()));
        }
        {
            PhoneRig rig(QStringList{"idevice_id"});
            QVERIFY(!sync(AfcBackend::create(rig.runner, rig.udid)));
        }
    }
};

QTEST_MAIN(TestAfcClientBackend)
#include "test_afc_client_backend.moc"
