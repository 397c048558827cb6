/*
 * Tests IfuseBackend, which reaches a phone's files through an ifuse mount. open mounts the phone
 * under mountDirFor(udid) or reuses a live mount there; list, get, exists, remove and localCopy
 * work on paths beneath the mount; close unmounts with fusermount. PhoneRig provides fake phone
 * tools, a media folder per udid in place of the phone's storage, knobs that change how the fake
 * ifuse behaves, and a record of each tool run. The cases cover path forms, closed and unopened
 * backends, races between open and close, hung unmounts and dead mounts, the thread limit for
 * calls through the mount, paths that leave it, and a photo database that changes while it is
 * copied.
 */
#include "canned_tools.h"
#include "core/utils/worker.h"
#include "file_backend_support.h"
#include "photos_fixture.h"
#include "services/ifuse_backend.h"
#include "services/photos_db_parser.h"

#include <QTest>

#include <QThread>
#include <QTimer>

#include <QThreadPool>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

// fusermount is started by name through the inherited search path, so the fake one must come first there.
struct IfuseRig : PhoneRig {
    // Asks PhoneRig for the fake ifuse; path, a member, keeps the changed PATH for as long as the
    // rig exists.
    IfuseRig()
        : PhoneRig(QStringList{"ifuse"}), path("PATH", phone.toolDir() + ":" + qEnvironmentVariable("PATH")) {
    }
    ScopedEnv path;
    // Depends on the udid alone, so every backend for one phone mounts at the same folder, which
    // reusesALiveMount and closedBackendStaysClosed rely on.
    QString mountDir() const { return IfuseBackend::mountDirFor(udid); }
};

// Drops root's right to pass over file permissions for the whole process while it lives, so that a folder's
// mode takes effect as it would for a user; does nothing for a user.
struct AsUnprivileged {
    // Only the effective id changes while the real id stays 0, which is what lets the destructor
    // switch back to root; qFatal stops the whole run if either switch fails.
    const bool wasRoot = ::geteuid() == 0;
    AsUnprivileged() {
        if (wasRoot && ::seteuid(65534) != 0)
            qFatal("seteuid failed");
    }
    ~AsUnprivileged() {
        if (wasRoot && ::seteuid(0) != 0)
            qFatal("seteuid back failed");
    }
};

} // namespace

class TestIfuseBackend : public QObject {
    Q_OBJECT
private slots:
    void mountsAndWorksThroughTheMount() {
        IfuseRig rig;
        const QDateTime when(QDate(2023, 7, 8), QTime(9, 10, 11));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg", when);
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.MOV", "mov");
        QDir().mkpath(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/sub");
        QFile::link(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0001.JPG",
                    rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/link.JPG");

        IfuseBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        QCOMPARE(backend.mountDir, std::optional<QString>(rig.mountDir()));
        QCOMPARE(rig.runsOf("ifuse"), QStringList{"ifuse " + rig.mountDir() + " -u U1"});

        // Listing takes a path without a leading slash and returns paths with one. link.JPG, a
        // symbolic link, is left out, which leaves IMG_0001.JPG, IMG_0002.MOV and sub after
        // sorting by name.
        QList<AfcEntry> entries = sync(backend.list("DCIM/100APPLE"));
        std::sort(entries.begin(), entries.end(), [](auto &a, auto &b) { return a.name < b.name; });
        QCOMPARE(entries.size(), 3); // the link is left out
        QCOMPARE(entries[0].path, QString("/DCIM/100APPLE/IMG_0001.JPG"));
        // Four bytes, the length of the content jpeg; the time is the one given to addMedia.
        QCOMPARE(entries[0].size, 4);
        QCOMPARE(entries[0].modified, std::optional<QDateTime>(when));
        QCOMPARE(entries[2].name, QString("sub"));
        QVERIFY(entries[2].isDir);
        // Folders report size 0 and no modified time; a folder that doesn't exist lists as empty
        // rather than failing.
        QCOMPARE(entries[2].size, 0);
        QVERIFY(!entries[2].modified);
        QVERIFY(sync(backend.list("/DCIM/999NONE")).isEmpty());

        QTemporaryDir out;
        // Backslashes are taken as separators, and the missing x folder of the target is created.
        QVERIFY(sync(backend.get("\\DCIM\\100APPLE\\IMG_0001.JPG", out.filePath("x/y.jpg"))));
        QCOMPARE(readFile(out.filePath("x/y.jpg")), QByteArray("jpeg"));
        const QByteArray big(3 * 1024 * 1024 + 7, 'v'); // copied on a worker thread
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/BIG.MOV", big);
        QVERIFY(sync(backend.get("/DCIM/100APPLE/BIG.MOV", out.filePath("big/BIG.MOV"))));
        QCOMPARE(readFile(out.filePath("big/BIG.MOV")), big);
        QFile::remove(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/BIG.MOV");
        // A failed get returns false and creates no target folder, so none/ does not appear.
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/NOPE.JPG", out.filePath("none/n.jpg"))));
        QVERIFY(!QFileInfo::exists(out.filePath("none")));
        // An empty file is a file like any other; the copy engine's one-step copy does the same.
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/EMPTY.JPG", "");
        QVERIFY(sync(backend.get("/DCIM/100APPLE/EMPTY.JPG", out.filePath("empty/E.JPG"))));
        QCOMPARE(QFileInfo(out.filePath("empty/E.JPG")).size(), 0);
        // localCopy hands back a function that copies at once instead of a task; it treats empty
        // and missing files as get does.
        const AfcBackend::LocalCopy copy = backend.localCopy();
        QVERIFY(copy("/DCIM/100APPLE/EMPTY.JPG", out.filePath("empty/F.JPG")));
        QVERIFY(QFileInfo(out.filePath("empty/F.JPG")).isFile());
        QVERIFY(copy("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("local/y.jpg")));
        QCOMPARE(readFile(out.filePath("local/y.jpg")), QByteArray("jpeg"));
        QVERIFY(!copy("/DCIM/100APPLE/NOPE.JPG", out.filePath("local/n.jpg")));
        // A link already at the target (a staging file planted by someone else) is replaced, not written
        // through.
        writeFile(out.filePath("elsewhere.txt"), "keep");
        QVERIFY(QFile::link(out.filePath("elsewhere.txt"), out.filePath("local/z.jpg")));
        QVERIFY(copy("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("local/z.jpg")));
        QVERIFY(!QFileInfo(out.filePath("local/z.jpg")).isSymLink());
        QCOMPARE(readFile(out.filePath("local/z.jpg")), QByteArray("jpeg"));
        QCOMPARE(readFile(out.filePath("elsewhere.txt")), QByteArray("keep"));

        // Extra leading slashes and backslashes are accepted, and remove returns true once the
        // file is absent, even when it was already gone.
        QVERIFY(sync(backend.exists("///DCIM/100APPLE/IMG_0002.MOV")));
        QVERIFY(sync(backend.remove("DCIM\\100APPLE\\IMG_0002.MOV")));
        QVERIFY(!QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0002.MOV"));
        QVERIFY(!sync(backend.exists("/DCIM/100APPLE/IMG_0002.MOV")));
        QVERIFY(sync(backend.remove("/DCIM/100APPLE/IMG_0002.MOV"))); // already gone

        backend.abortActive(&rig); // nothing to stop
        sync(backend.close());
        // After close, the mount folder is left as a plain folder, mountDir is cleared, and
        // fusermount -u was run on it.
        QVERIFY(!QFileInfo(rig.mountDir()).isSymLink());
        QVERIFY(QFileInfo(rig.mountDir()).isDir());
        QVERIFY(!backend.mountDir);
        QVERIFY(backend.closed());
        QVERIFY(rig.runsOf("fusermount").contains("fusermount -u " + rig.mountDir()));
    }

    // A backend of a phone that went away must not work again through the next mount of the same phone.
    void closedBackendStaysClosed() {
        // stale and next share one mount folder. After stale closes, its list and get throw, its
        // exists and remove return false, and none of them reach the file through next's mount.
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        IfuseBackend stale(rig.runner, rig.udid);
        sync(stale.open());
        QVERIFY(!stale.closed());
        sync(stale.close());
        IfuseBackend next(rig.runner, rig.udid);
        sync(next.open());
        QCOMPARE(sync(next.list("/DCIM/100APPLE")).size(), 1);

        QTemporaryDir out;
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(stale.list("/DCIM/100APPLE")));
        QVERIFY_THROWS_EXCEPTION(MessageException,
                                 sync(stale.get("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("a"))));
        QVERIFY(!sync(stale.exists("/DCIM/100APPLE/IMG_0001.JPG")));
        QVERIFY(!sync(stale.remove("/DCIM/100APPLE/IMG_0001.JPG")));
        QVERIFY(QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0001.JPG"));
        // Closing it again unmounts nothing of the live mount.
        const qsizetype unmounts = rig.runsOf("fusermount").size();
        sync(stale.close());
        QCOMPARE(rig.runsOf("fusermount").size(), unmounts);
        QCOMPARE(sync(next.list("/DCIM/100APPLE")).size(), 1);
    }

    // The phone goes away while its mount comes up: the close wins, and the mount made after the close's
    // unmount is taken down again.
    void closeDuringOpenWins() {
        // ifuse_slow slows the fake ifuse so that the close arrives while the mount is still
        // coming up; the open then throws and leaves no mount behind.
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        rig.phone.setKnob(rig.udid, "ifuse_slow", "500");
        IfuseBackend backend(rig.runner, rig.udid);
        auto opening = backend.open();
        // Waits until ifuse has actually started, so the close really overlaps it.
        QTRY_COMPARE_WITH_TIMEOUT(rig.runsOf("ifuse").size(), 1, 10000);
        sync(backend.close());
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(opening));
        QVERIFY(!QFileInfo(rig.mountDir()).isSymLink());
        QVERIFY(!backend.mountDir);
        QVERIFY(!sync(backend.exists("/DCIM/100APPLE/IMG_0001.JPG")));
    }

    // A fusermount that never returns is killed after its time-out, so closing (and with it the end of the
    // device session) completes.
    void hungUnmountIsKilled() {
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        IfuseBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        // The canned fusermount sleeps for an hour and comes first on PATH, ahead of the rig's.
        // With unmountTimeout at 300 ms, close must still finish well within 20 s, having run
        // fusermount once and cleared mountDir.
        CannedTools canned(helperPath("canned"));
        canned.set("fusermount", {.sleepMs = 3600 * 1000});
        ScopedEnv path("PATH", canned.dir() + ":" + qEnvironmentVariable("PATH"));
        backend.unmountTimeout = 300ms;
        auto closing = backend.close();
        QVERIFY(QTest::qWaitFor([&] { return closing.isReady(); }, 20000));
        QCOMPARE(canned.runs("fusermount"), QStringList{"-u " + rig.mountDir()});
        QVERIFY(!backend.mountDir);
    }

    // Calls through a wedged mount hold the backend's own threads, at most mountThreads of them; the shared
    // pool that parsing, tile decoding and cache sizing use stays free.
    void wedgedMountHoldsOnlyItsOwnThreads() {
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        IfuseBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        // Every file call blocks in the hook until released, counting how many calls are inside at
        // once and the most ever seen. The shared pointer keeps this state alive for as long as
        // the backend's threads hold the hook.
        struct Wedge {
            std::mutex lock;
            std::condition_variable changed;
            bool released = false;
            int inside = 0;
            int most = 0;
        };
        auto wedge = std::make_shared<Wedge>();
        backend.fileCallHook = [wedge] {
            std::unique_lock guard(wedge->lock);
            wedge->most = std::max(wedge->most, ++wedge->inside);
            wedge->changed.wait(guard, [&] { return wedge->released; });
            --wedge->inside;
        };
        const auto inside = [wedge] {
            std::lock_guard guard(wedge->lock);
            return wedge->inside;
        };
        // More calls than the shared pool has threads, plus the backend's limit and two more: if
        // the calls ran on the shared pool, they would fill it and the task from runOnWorker could
        // not run.
        const int calls = QThreadPool::globalInstance()->maxThreadCount() + IfuseBackend::mountThreads + 2;
        std::vector<QCoro::Task<bool>> pending;
        for (int i = 0; i < calls; ++i)
            pending.push_back(backend.exists("/DCIM/100APPLE/IMG_0001.JPG"));
        // Exactly mountThreads calls get into the hook; the rest wait for a thread.
        QTRY_COMPARE_WITH_TIMEOUT(inside(), IfuseBackend::mountThreads, 10000);

        auto other = [] { return 7; };
        // Work on the shared pool still finishes while the mount is wedged.
        auto shared = runOnWorker(other);
        QVERIFY(QTest::qWaitFor([&] { return shared.isReady(); }, 10000));
        QCOMPARE(sync(shared), 7);
        QCOMPARE(backend.mountCallThreads(), IfuseBackend::mountThreads);

        {
            // The flag is set under the lock so that no waiter misses it; notify_all then wakes
            // every blocked call, and each of them must succeed.
            std::lock_guard guard(wedge->lock);
            wedge->released = true;
        }
        wedge->changed.notify_all();
        for (auto &call : pending)
            QVERIFY(sync(call));
        std::lock_guard guard(wedge->lock);
        QCOMPARE(wedge->most, IfuseBackend::mountThreads);
    }

    void reusesALiveMount() {
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        IfuseBackend first(rig.runner, rig.udid);
        sync(first.open());
        const qsizetype unmounts = rig.runsOf("fusermount").size();
        // A second backend for the same phone finds the first one's mount alive: ifuse runs only
        // once, and nothing is unmounted.
        IfuseBackend second(rig.runner, rig.udid);
        sync(second.open());
        QCOMPARE(rig.runsOf("ifuse").size(), 1);
        QCOMPARE(rig.runsOf("fusermount").size(), unmounts);
        QCOMPARE(sync(second.list("/DCIM")).size(), 1);
    }

    void remountsADeadMount() {
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        IfuseBackend first(rig.runner, rig.udid);
        sync(first.open());
        const qsizetype unmounts = rig.runsOf("fusermount").size();

        // The old mount's DCIM exists but its listing hangs.
        IfuseBackend backend(rig.runner, rig.udid);
        // The liveness check reads the first entry of the folder it is given. Its first call, on
        // the old mount, sleeps for 3 s; after the 300 ms livenessTimeout, open gives up on that
        // mount, unmounts it and mounts again. The second call, on the new mount, reads at once,
        // so open ends well under 2.5 s with one more fusermount, two ifuse runs and two reads.
        backend.livenessTimeout = 300ms;
        auto calls = std::make_shared<std::atomic<int>>(0);
        // The counter is shared and atomic because the reader runs off this thread, and the
        // sleeping first call goes on after open has returned.
        backend.readFirstEntry = [calls](const QString &folder) {
            if (calls->fetch_add(1) == 0)
                std::this_thread::sleep_for(3s);
            return IfuseBackend::defaultReadFirstEntry(folder);
        };
        QElapsedTimer timer;
        timer.start();
        sync(backend.open());
        QVERIFY(timer.elapsed() < 2500);
        QCOMPARE(rig.runsOf("fusermount").size(), unmounts + 1);
        QCOMPARE(rig.runsOf("ifuse").size(), 2);
        QCOMPARE(calls->load(), 2);
    }

    void openFailures() {
        {
            IfuseRig rig;
            // With ifuse_no_dcim, ifuse exits with 0, yet open throws ToolFailedException with the
            // text shown. A close afterwards does not throw, and neither does a second close when
            // PATH holds no fusermount.
            rig.phone.setKnob(rig.udid, "ifuse_no_dcim");
            IfuseBackend backend(rig.runner, rig.udid);
            try {
                sync(backend.open());
                QFAIL("expected ToolFailedException");
            } catch (const ToolFailedException &e) {
                QCOMPARE(e.tool, QString("ifuse"));
                QCOMPARE(e.text(), QString("ifuse exited with 0: "));
            }
            // close swallows fusermount's complaint that nothing is mounted, and a missing fusermount
            sync(backend.close());
            ScopedEnv noPath("PATH", QString("/nonexistent"));
            sync(backend.close());
        }
        {
            IfuseRig rig;
            // With ifuse_fail, the failure text begins with the exit code and ifuse's own error
            // output.
            rig.phone.setKnob(rig.udid, "ifuse_fail");
            IfuseBackend backend(rig.runner, rig.udid);
            try {
                sync(backend.open());
                QFAIL("expected ToolFailedException");
            } catch (const ToolFailedException &e) {
                QVERIFY(e.text().startsWith("ifuse exited with 1: Failed to start AFC service"));
            }
        }
        {
            // A rig that supplies only afcclient: with no ifuse to run, open throws
            // ToolNotFoundException.
            PhoneRig rig(QStringList{"afcclient"});
            IfuseBackend backend(rig.runner, rig.udid);
            QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(backend.open()));
        }
        {
            PhoneRig rig;
            IfuseBackend unopened(rig.runner, rig.udid);
            sync(unopened.close()); // no mount folder: nothing happens
        }
    }

    // A stalled mount must never hold the UI thread: every call through it runs on a worker.
    void fileCallsStayOffTheUiThread() {
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "small");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.MOV", "small");
        IfuseBackend backend(rig.runner, rig.udid);
        auto onMain = std::make_shared<std::atomic<int>>(0);
        auto calls = std::make_shared<std::atomic<int>>(0);
        QThread *main = QThread::currentThread();
        // Counts every call through the mount and those made on the main thread, and slows each by
        // 150 ms; meanwhile the 10 ms ticker counts turns of the event loop.
        backend.fileCallHook = [=] {
            ++*calls;
            if (QThread::currentThread() == main)
                ++*onMain;
            std::this_thread::sleep_for(150ms); // a mount that answers slowly
        };
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(10);

        sync(backend.open());
        QTemporaryDir out;
        QCOMPARE(sync(backend.list("/DCIM/100APPLE")).size(), 2);
        QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("a.jpg"))));
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/NONE.JPG", out.filePath("n.jpg"))));
        QVERIFY(sync(backend.exists("/DCIM/100APPLE/IMG_0002.MOV")));
        QVERIFY(sync(backend.remove("/DCIM/100APPLE/IMG_0002.MOV")));
        ticker.stop();
        QCOMPARE(onMain->load(), 0);
        QVERIFY(calls->load() >= 7); // the folder, the liveness test, and one per call
        // About a second of slow calls: the event loop kept turning all along.
        QVERIFY2(ticks >= 40, qPrintable(QString::number(ticks)));
        QCOMPARE(readFile(out.filePath("a.jpg")), QByteArray("small"));
    }

    void listingErrorsReachTheCaller() {
        IfuseRig rig;
        QTemporaryDir root;
        // The temporary folder is opened to group and others so that the unprivileged id used
        // below can pass through it to the folders inside.
        QVERIFY(QFile::setPermissions(root.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                       QFile::ReadOther | QFile::ExeOther | QFile::ReadGroup |
                                                       QFile::ExeGroup));
        writeFile(root.filePath("DCIM/100APPLE/IMG_0001.JPG"), "x");
        QDir().mkpath(root.filePath("DCIM/locked"));
        // Names can be read, but not one of them can be looked at.
        ::chmod(QFile::encodeName(root.filePath("DCIM/100APPLE")).constData(), 0444);
        ::chmod(QFile::encodeName(root.filePath("DCIM/locked")).constData(), 0);
        IfuseBackend backend(rig.runner, rig.udid);
        // Set directly instead of opening, so the listing works on this folder without any ifuse
        // run.
        backend.mountDir = root.path();
        {
            AsUnprivileged user;
            // Both folders must fail with Permission denied in the message rather than list as
            // empty or partial; a missing folder still lists as empty.
            for (const QString &folder : QStringList{"/DCIM/100APPLE", "/DCIM/locked"}) {
                try {
                    const auto entries = sync(backend.list(folder));
                    QFAIL(qPrintable(folder + " listed as " + QString::number(entries.size()) + " entries"));
                } catch (const MessageException &e) {
                    QVERIFY2(e.text().contains("Could not list " + folder + ": Permission denied"),
                             qPrintable(e.text()));
                }
            }
            QVERIFY(sync(backend.list("/DCIM/none")).isEmpty());
        }
        ::chmod(QFile::encodeName(root.filePath("DCIM/100APPLE")).constData(), 0755);
        ::chmod(QFile::encodeName(root.filePath("DCIM/locked")).constData(), 0755);
        // With the modes restored, the same listing works again; the restore also lets
        // QTemporaryDir remove the tree.
        QCOMPARE(sync(backend.list("/DCIM/100APPLE")).size(), 1);
    }

    // Before open, every call refuses: list, get and localCopy throw, exists and remove return
    // false, and nothing is written to the output folder.
    void unopenedBackendRefusesWork() {
        IfuseRig rig;
        IfuseBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(backend.list("/DCIM")));
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(backend.get("/DCIM/A.JPG", out.filePath("a"))));
        QVERIFY_THROWS_EXCEPTION(MessageException, backend.localCopy()("/DCIM/A.JPG", out.filePath("a")));
        QVERIFY(!sync(backend.exists("/DCIM")));
        QVERIFY(!sync(backend.remove("/DCIM/A.JPG")));
        QVERIFY(out.isValid() && QDir(out.path()).isEmpty());
    }

    void refusesPathsLeavingTheMount() {
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        IfuseBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        // A file beside the mount folder that a ".." would reach.
        const QString outside = QFileInfo(rig.mountDir()).absolutePath() + "/secret.JPG";
        writeFile(outside, "secret");
        QTemporaryDir out;
        // Paths whose .. would climb out of the mount are refused in every form, the backslash one
        // included, and the file beside the mount stays unread and untouched.
        const QString hostile = "/DCIM/../../secret.JPG";
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(backend.get(hostile, out.filePath("s"))));
        QVERIFY_THROWS_EXCEPTION(MessageException, backend.localCopy()(hostile, out.filePath("s")));
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(backend.list("/DCIM/../..")));
        QVERIFY(!sync(backend.exists("..\\secret.JPG")));
        QVERIFY(!sync(backend.remove(hostile)));
        QCOMPARE(readFile(outside), QByteArray("secret"));
        QVERIFY(!QFileInfo::exists(out.filePath("s")));
        // "." and names merely starting with ".." stay inside and are fine.
        QVERIFY(sync(backend.exists("/./DCIM/100APPLE/IMG_0001.JPG")));
        // ..x is an ordinary name inside DCIM; it doesn't exist, so exists returns false instead
        // of throwing.
        QVERIFY(!sync(backend.exists("/DCIM/..x")));

        // A udid containing .. makes open throw.
        IfuseBackend badId(rig.runner, "../x");
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(badId.open()));
    }

    // The phone's services write to its database while it is copied through the mount: a log that got
    // shorter while it was read has the set fetched again; one that never holds still fails the load and says
    // so.
    void databaseThatShrinksWhileCopied_data() {
        QTest::addColumn<int>("shrinks"); // copies of the log during which it shrinks; 0: every one
        QTest::addColumn<int>("fetches"); // copies of the database
        // once: the first log copy shrinks, so the set is fetched again and the second try
        // succeeds, copying the database twice. always: every try shrinks, and the database is
        // copied databaseFetches times before the load fails.
        QTest::newRow("once") << 1 << 2;
        QTest::newRow("always") << 0 << PhotosDbParser::databaseFetches;
    }
    void databaseThatShrinksWhileCopied() {
        QFETCH(int, shrinks);
        QFETCH(int, fetches);
        IfuseRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "jpeg");
        rig.phone.addMedia(rig.udid, "/PhotoData/Photos.sqlite", "db");
        rig.phone.addMedia(rig.udid, "/PhotoData/Photos.sqlite-wal", QByteArray(200000, 'w'));
        rig.phone.addMedia(rig.udid, "/PhotoData/Photos.sqlite-shm", "shm");
        // Held in a shared pointer because extractIntoPlace takes the backend that way.
        auto backend = std::make_shared<IfuseBackend>(rig.runner, rig.udid);
        sync(backend->open());
        struct Counts {
            std::atomic<int> databases{0}, logs{0};
            std::atomic<bool> shrinkNext{false};
            std::string log;
        };
        auto counts = std::make_shared<Counts>();
        // The real calls, captured by value so that each override can pass through to them after
        // its counting or shrinking.
        const IfuseBackend::CopyCalls system = IfuseBackend::CopyCalls::system();
        // Counts opens of the database and of the log, remembers the log's path for truncate, and
        // marks the log to shrink on its first read for the first shrinks copies, or for every
        // copy when shrinks is 0.
        backend->copyCalls.openSource = [system, counts, shrinks](const char *file, int flags) {
            const QByteArray name(file);
            if (name.endsWith("/Photos.sqlite"))
                ++counts->databases;
            if (name.endsWith("/Photos.sqlite-wal")) {
                counts->log = file;
                const int copy = ++counts->logs;
                counts->shrinkNext = shrinks == 0 || copy <= shrinks;
            }
            return system.openSource(file, flags);
        };
        // The log's first read finds it cut to half of what it was when it was opened.
        auto shrink = [counts](int in) {
            struct stat st {};
            // exchange(false) clears the mark, so only the first read or copyRange of each copy
            // truncates; the 200000-byte log is cut to half its size at that moment.
            if (counts->shrinkNext.exchange(false) && ::fstat(in, &st) == 0)
                QVERIFY(::truncate(counts->log.c_str(), st.st_size / 2) == 0);
        };
        // Both copy paths are wrapped, since a copy may go through copyRange or through plain
        // reads.
        backend->copyCalls.copyRange = [system, shrink](int in, int out, size_t length) {
            shrink(in);
            return system.copyRange(in, out, length);
        };
        backend->copyCalls.read = [system, shrink](int fd, void *data, size_t length) {
            shrink(fd);
            return system.read(fd, data, length);
        };
        QTemporaryDir home;
        const QString work = home.filePath("work");
        std::optional<QString> loaded;
        QString failure;
        try {
            loaded = sync(photos_fixture::extractIntoPlace(backend, work, nullptr));
        } catch (const PhotosDbException &e) {
            failure = e.message;
        } catch (const std::exception &e) {
            QFAIL(e.what());
        }
        // The number of database copies shows how many times the set was fetched.
        QCOMPARE(counts->databases.load(), fetches);
        if (shrinks > 0) {
            QCOMPARE(loaded, std::optional<QString>(work + "/Photos.sqlite"));
            QCOMPARE(readFile(work + "/Photos.sqlite-wal"),
                     readFile(rig.phone.mediaDir(rig.udid) + "/PhotoData/Photos.sqlite-wal"));
            QCOMPARE(readFile(work + "/Photos.sqlite-shm"), QByteArray("shm"));
        } else {
            QVERIFY(!loaded);
            // The phone's file is what changed, whichever backend copied it.
            QCOMPARE(failure, "/PhotoData/Photos.sqlite-wal kept changing on the phone while it was copied (" +
                                  QString::number(fetches) +
                                  " tries): the phone is still writing to it. Try again in a while.");
            // A load that failed leaves no log in the work folder.
            QVERIFY(!QFileInfo::exists(work + "/Photos.sqlite-wal"));
        }
        sync(backend->close());
    }
};

// QTEST_MAIN runs the cases under an application whose event loop the QTRY and qWaitFor checks
// turn.
QTEST_MAIN(TestIfuseBackend)
#include "test_ifuse_backend.moc"
