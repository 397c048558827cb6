#include "file_backend_support.h"
#include "folder_backend.h"
#include "services/afc_client_backend.h"
#include "services/async_semaphore.h"
#include "services/media_scanner.h"

#include <QCoroSignal>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTest>

namespace {

QStringList describe(const QList<MediaItemPtr> &items) {
    QStringList out;
    for (const MediaItemPtr &item : items) {
        QString line = item->path() + ' ' + toString(item->type).section('.', 1);
        if (item->liveVideoPath)
            line += " -> " + *item->liveVideoPath;
        if (item->isLiveCompanion)
            line += " (companion)";
        out << line;
    }
    return out;
}

// Camera folders 100APPLE, 101APPLE, ... under root's DCIM, each holding one photo, IMG_<n>.JPG.
void addCameraFolders(const QTemporaryDir &root, int count) {
    for (int i = 0; i < count; ++i) {
        const QString folder = root.filePath(QString("DCIM/%1APPLE").arg(100 + i));
        QDir().mkpath(folder);
        writeFile(folder + QString("/IMG_%1.JPG").arg(i), "x");
    }
}

struct ScanRig : PhoneRig {
    std::shared_ptr<AfcClientBackend> backend = std::make_shared<AfcClientBackend>(runner, udid);
    void add(const QString &path, const QByteArray &content = "x") { phone.addMedia(udid, path, content); }
};

// Listings that take a while, with a count of how many run at once.
struct SlowFolders : FolderBackend {
    using FolderBackend::FolderBackend;
    int running = 0, mostAtOnce = 0, finished = 0;
    QCoro::Task<QList<AfcEntry>> list(QString path) override {
        ++running;
        mostAtOnce = std::max(mostAtOnce, running);
        QTimer wait;
        wait.setSingleShot(true);
        wait.start(15);
        co_await wait;
        auto entries = co_await FolderBackend::list(path);
        --running;
        ++finished;
        co_return entries;
    }
};

// Listings that hold a permit of a shared limit while they run, as afcclient runs hold the runner's, and end
// one at a time when the test lets them: each records, as it ends, how many runs wait for a permit.
class GatedFolders : public QObject, public FolderBackend {
    Q_OBJECT
public:
    GatedFolders(const QString &root, AsyncSemaphore &gate) : FolderBackend(root), gate(gate) {}
    AsyncSemaphore &gate;
    QList<int> waitingAtEnd;
    QStringList started;
    int allowed = 0;
    int ended = 0;

    void letOneEnd() {
        ++allowed;
        emit opened();
    }
    QCoro::Task<QList<AfcEntry>> list(QString path) override {
        auto run = [this, path]() -> QCoro::Task<QList<AfcEntry>> {
            started << path.section('/', -1);
            while (ended >= allowed)
                co_await qCoro(this, &GatedFolders::opened);
            ++ended;
            auto entries = co_await FolderBackend::list(path);
            waitingAtEnd << gate.waiting();
            co_return entries;
        };
        co_return co_await gate.run(run);
    }

signals:
    void opened();
};

// Listings that take a moment, but for one folder's, which waits until the test releases it; with a count of
// how many run at once.
class HeldFolder : public QObject, public FolderBackend {
    Q_OBJECT
public:
    HeldFolder(const QString &root, QString held) : FolderBackend(root), held(std::move(held)) {}
    QString held;
    bool isReleased = false;
    QStringList started;
    int running = 0, mostAtOnce = 0;

    void release() {
        isReleased = true;
        emit released();
    }
    QCoro::Task<QList<AfcEntry>> list(QString path) override {
        started << path.section('/', -1);
        mostAtOnce = std::max(mostAtOnce, ++running);
        if (path.endsWith(held)) {
            while (!isReleased)
                co_await qCoro(this, &HeldFolder::released);
        } else {
            QTimer wait;
            wait.setSingleShot(true);
            wait.start(5);
            co_await wait;
        }
        --running;
        co_return co_await FolderBackend::list(path);
    }

signals:
    void released();
};

} // namespace

class TestMediaScanner : public QObject {
    Q_OBJECT
private slots:
    void pairsLivePhotosAndOrdersByPath() {
        ScanRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.HEIC", "heic!");
        rig.add("/DCIM/100APPLE/IMG_0001.MOV");
        rig.add("/DCIM/100APPLE/img_0002.heic");
        rig.add("/DCIM/100APPLE/IMG_0002.mov");
        rig.add("/DCIM/100APPLE/IMG_0003.JPG");
        rig.add("/DCIM/100APPLE/IMG_0003.HEIC");
        rig.add("/DCIM/100APPLE/IMG_0003.MOV");
        rig.add("/DCIM/100APPLE/IMG_0004.HEIC");
        rig.add("/DCIM/100APPLE/IMG_0004.MP4");
        rig.add("/DCIM/100APPLE/IMG_0005.HEIC"); // its MOV is in the next folder
        rig.add("/DCIM/101APPLE/IMG_0005.MOV");
        rig.add("/DCIM/101APPLE/NOTES.TXT");
        rig.add("/DCIM/101APPLE/README");
        rig.add("/DCIM/101APPLE/.hidden.jpg");
        rig.add("/DCIM/.trash/IMG_0009.JPG");
        rig.add("/DCIM/101APPLE/IMG_0006.PNG");
        rig.add("/DCIM/101APPLE/img_0006.png"); // same name in another case: the later one wins

        const auto items = sync(MediaScanner(rig.backend).scan());
        QCOMPARE(describe(items), QStringList({
                                      "/DCIM/101APPLE/img_0006.png photo",
                                      "/DCIM/101APPLE/IMG_0005.MOV video",
                                      "/DCIM/100APPLE/img_0002.heic livePhoto -> /DCIM/100APPLE/IMG_0002.mov",
                                      "/DCIM/100APPLE/IMG_0005.HEIC photo",
                                      "/DCIM/100APPLE/IMG_0004.MP4 video",
                                      "/DCIM/100APPLE/IMG_0004.HEIC photo",
                                      "/DCIM/100APPLE/IMG_0003.MOV video (companion)",
                                      "/DCIM/100APPLE/IMG_0003.JPG livePhoto -> /DCIM/100APPLE/IMG_0003.MOV",
                                      "/DCIM/100APPLE/IMG_0003.HEIC livePhoto -> /DCIM/100APPLE/IMG_0003.MOV",
                                      "/DCIM/100APPLE/IMG_0002.mov video (companion)",
                                      "/DCIM/100APPLE/IMG_0001.MOV video (companion)",
                                      "/DCIM/100APPLE/IMG_0001.HEIC livePhoto -> /DCIM/100APPLE/IMG_0001.MOV",
                                  }));
        const MediaItemPtr heic = items.last();
        QCOMPARE(heic->name(), QString("IMG_0001.HEIC"));
        QCOMPARE(heic->size, 5);
        QVERIFY(heic->modified());
        QVERIFY(!heic->created);
    }

    void reportsProgressAndStops() {
        ScanRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG");
        rig.add("/DCIM/100APPLE/IMG_0002.JPG");
        rig.add("/DCIM/101APPLE/IMG_0003.JPG");
        QStringList reports;
        const auto progress = [&](const QString &folder, int count) { reports << folder + ' ' + QString::number(count); };
        QCOMPARE(sync(MediaScanner(rig.backend).scan({}, progress)).size(), 3);
        QCOMPARE(reports, QStringList({"/DCIM 0", "/DCIM 0", "/DCIM/100APPLE 0", "/DCIM/100APPLE 2",
                                       "/DCIM/101APPLE 2", "/DCIM/101APPLE 3"}));

        const qsizetype runs = rig.runsOf("afcclient").size();
        QVERIFY(sync(MediaScanner(rig.backend).scan([] { return true; })).isEmpty());
        QCOMPARE(rig.runsOf("afcclient").size(), runs);

        // Stopped between folders: what was found so far is returned.
        int asked = 0;
        const auto partial = sync(MediaScanner(rig.backend).scan([&] { return ++asked > 2; }));
        QCOMPARE(partial.size(), 2);
    }

    // Folders are listed a few ahead of the walk; a stopped walk returns only once its listings ended, since they
    // use the backend it was given.
    void listsAheadAndLeavesNoListingBehind() {
        QTemporaryDir root;
        addCameraFolders(root, 6);
        auto slow = std::make_shared<SlowFolders>(root.path());
        QCOMPARE(sync(MediaScanner(slow).scan()).size(), 6);
        QCOMPARE(slow->mostAtOnce, 1 + MediaScanner::kListingsAhead);

        auto stopped = std::make_shared<SlowFolders>(root.path());
        int asked = 0;
        const auto partial = sync(MediaScanner(stopped).scan([&] { return ++asked > 3; }));
        QCOMPARE(partial.size(), 2);
        QCOMPARE(stopped->running, 0);
        const int finished = stopped->finished;
        QTest::qWait(60);
        QCOMPARE(stopped->finished, finished);
    }

    // With three runs allowed, a run that ends finds the next listing waiting for its permit, until the last
    // ones; a run that the user waits for, asked for meanwhile, goes before the listings that wait.
    void keepsTheRunsBusyAndLetsTheUserFirst() {
        QTemporaryDir root;
        addCameraFolders(root, 12);
        AsyncSemaphore gate(3);
        auto gated = std::make_shared<GatedFolders>(root.path(), gate);
        auto scanning = MediaScanner(gated).scan();
        gated->letOneEnd(); // DCIM
        QTRY_COMPARE(gated->started.size(), 4);
        QTRY_COMPARE(gate.waiting(), MediaScanner::kListingsAhead + 1 - 3);
        auto thumbnail = [&]() -> QCoro::Task<int> {
            gated->started << "thumbnail";
            co_return 0;
        };
        auto user = gate.run(thumbnail);
        for (int i = 0; i < 12; ++i) {
            gated->letOneEnd();
            QTest::qWait(20);
        }
        const auto items = sync(scanning);
        sync(user);
        QCOMPARE(items.size(), 12);
        QCOMPARE(gated->started.indexOf("thumbnail"), 4);
        // Every folder listing that ended while four more were still to start found another waiting.
        QCOMPARE(gated->waitingAtEnd.size(), 13);
        for (int i = 1; i <= 8; ++i)
            QVERIFY2(gated->waitingAtEnd[i] > 0, qPrintable(QString::number(i)));
        // The walk's order is kept.
        QCOMPARE(items.first()->name(), QStringLiteral("IMG_11.JPG"));
        QCOMPARE(items.last()->name(), QStringLiteral("IMG_0.JPG"));
    }

    // A listing that takes long holds up the walk, not the listings behind it: each one that ends starts the
    // next, within the limit, while the walk still waits for the slow one.
    void aSlowListingDoesNotHoldUpTheOthers() {
        QTemporaryDir root;
        addCameraFolders(root, 12);
        auto slow = std::make_shared<HeldFolder>(root.path(), "/DCIM/101APPLE");
        QStringList reports;
        auto scanning =
            MediaScanner(slow).scan({}, [&](const QString &f, int n) { reports << f + ' ' + QString::number(n); });
        QTRY_COMPARE(slow->started.size(), 13);
        QTRY_COMPARE(slow->running, 1);
        QCOMPARE(reports.last(), QStringLiteral("/DCIM/101APPLE 1"));
        slow->release();
        const auto items = sync(scanning);
        QCOMPARE(slow->mostAtOnce, 1 + MediaScanner::kListingsAhead);
        QCOMPARE(items.size(), 12);
        QCOMPARE(items.first()->name(), QStringLiteral("IMG_11.JPG"));
        QCOMPARE(items.last()->name(), QStringLiteral("IMG_0.JPG"));
        QCOMPARE(reports.size(), 2 * 13);
        QCOMPARE(reports.last(), QStringLiteral("/DCIM/111APPLE 12"));
    }

    // Files beside folders sort among the folders' files.
    void ordersFilesBesideFolders() {
        ScanRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG");
        rig.add("/DCIM/200APPLE/IMG_0002.JPG");
        rig.add("/DCIM/150.JPG");
        rig.add("/DCIM/050.JPG");
        QCOMPARE(describe(sync(MediaScanner(rig.backend).scan())),
                 QStringList({"/DCIM/200APPLE/IMG_0002.JPG photo", "/DCIM/150.JPG photo",
                              "/DCIM/100APPLE/IMG_0001.JPG photo", "/DCIM/050.JPG photo"}));
    }

    void skipsFoldersThatCannotBeListed() {
        ScanRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG");
        rig.add("/DCIM/101APPLE/IMG_0002.JPG");
        rig.phone.setKnob(rig.udid, "afc_ls_fail", "/DCIM/100APPLE");
        QStringList reports;
        const auto items =
            sync(MediaScanner(rig.backend).scan({}, [&](const QString &f, int n) { reports << f + ' ' + QString::number(n); }));
        QCOMPARE(describe(items), QStringList{"/DCIM/101APPLE/IMG_0002.JPG photo"});
        QCOMPARE(reports.filter("100APPLE").size(), 1);

        rig.phone.setKnob(rig.udid, "afc_ls_fail", "/DCIM");
        QVERIFY(sync(MediaScanner(rig.backend).scan()).isEmpty());
        ScanRig empty;
        QVERIFY(sync(MediaScanner(empty.backend).scan()).isEmpty());
    }

    // The phone leaves during the walk: the first listing that fails asks once whether it is still there,
    // and the walk ends as the phone gone, with no listing started after the question.
    void aPhoneThatLeftEndsTheWalk() {
        ScanRig rig;
        for (int i = 0; i < 60; ++i)
            rig.add(QString("/DCIM/%1APPLE/IMG_%2.JPG").arg(100 + i).arg(1000 + i));
        rig.phone.setKnob(rig.udid, "afc_unplug_after", "3");
        bool gone = false;
        try {
            sync(MediaScanner(rig.backend).scan());
        } catch (const DeviceGoneException &) {
            gone = true;
        }
        QVERIFY(gone);
        QCOMPARE(rig.runsOf("idevice_id").size(), 1);
        // DCIM and two folders, then a few rounds of the listings under way when the phone left (each with
        // its short retry, which may start on the runner's thread after the walk ended): far from a run for
        // each of the 60 folders, also once every run has ended.
        qsizetype listings = rig.runsOf("afcclient").size();
        QElapsedTimer quiet, overall;
        quiet.start();
        overall.start();
        while (quiet.elapsed() < 500 && overall.elapsed() < 10000) {
            QTest::qWait(20);
            if (const qsizetype now = rig.runsOf("afcclient").size(); now != listings) {
                listings = now;
                quiet.restart();
            }
        }
        QVERIFY2(listings <= 3 + 4 * (MediaScanner::kListingsAhead + 1),
                 qPrintable(QString::number(listings)));
    }

    void dropsHostileNamesAndListsAFolderOnce() {
        ScanRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG");
        QByteArray listing = "drwxr-xr-x 2 mobile 64 2024-01-01 10:00:00 100APPLE\n"
                             "drwxr-xr-x 2 mobile 64 2024-01-01 10:00:00 100APPLE\n"
                             "drwxr-xr-x 2 mobile 64 2024-01-01 10:00:00 ..\n"
                             "drwxr-xr-x 2 mobile 64 2024-01-01 10:00:00 ../../etc\n"
                             "-rw-r--r-- 1 mobile 10 2024-01-01 10:00:00 ../../../evil.JPG\n"
                             "-rw-r--r-- 1 mobile 10 2024-01-01 10:00:00 a/b.JPG\n"
                             "-rw-r--r-- 1 mobile 10 2024-01-01 10:00:00 ..\\..\\evil.JPG\n"
                             "-rw-r--r-- 1 mobile 10 2024-01-01 10:00:00 nul";
        listing += '\0';
        listing += "x.JPG\n-rw-r--r-- 1 mobile 10 2024-01-01 10:00:00 TOP.JPG\n";
        rig.phone.setKnob(rig.udid, "ls-l/DCIM.txt", listing);
        const auto items = sync(MediaScanner(rig.backend).scan());
        QCOMPARE(describe(items), QStringList({"/DCIM/TOP.JPG photo", "/DCIM/100APPLE/IMG_0001.JPG photo"}));
        QCOMPARE(rig.runsOf("afcclient").filter("/DCIM/100APPLE").size(), 1);
        QCOMPARE(rig.runsOf("afcclient").filter("etc").size(), 0);
    }
};

QTEST_MAIN(TestMediaScanner)
#include "test_media_scanner.moc"
