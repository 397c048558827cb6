// The tests' network share itself: what it refuses, fails and holds, so that the tests built on it test
// something.
#include "share_fs.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

// The errno of a rename with flags, or 0 when it went through.
int renameError(const QString &from, const QString &to, unsigned flags) {
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    // errno is read right after the failing call, before anything else can overwrite it.
    return renameat2(AT_FDCWD, a.constData(), AT_FDCWD, b.constData(), flags) == 0 ? 0 : errno;
}

// The errno of reading the whole file, or 0.
int readError(const QString &path) {
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return errno;
    char buf[4096];
    ssize_t n;
    // Reads to the end, so a failure injected on any read shows up and not only one on open. The
    // loop stops at 0 (end) or -1 (error).
    while ((n = read(fd, buf, sizeof buf)) > 0) {
    }
    // errno is saved before close, which could change it.
    const int error = n < 0 ? errno : 0;
    close(fd);
    return error;
}

bool writeFile(const QString &path, const QByteArray &content) {
    // Creates the parent folders first, e.g. "/dir" for "/dir/x.jpg".
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size();
}

QByteArray readFile(const QString &path) {
    QFile f(path);
    // Gives an empty array when the open fails, the same as for an empty file.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestShareFs : public QObject {
    Q_OBJECT
private slots:
    // Runs before each test and skips it with the share's reason when no share can be mounted.
    void init() {
        if (auto why = ShareFs::unavailable())
            QSKIP(qPrintable(*why));
    }

    // The CIFS row lets RENAME_NOREPLACE through (0). The NFS row refuses every rename flag with
    // EINVAL.
    void refusesTheRenamesANetworkShareRefuses_data() {
        QTest::addColumn<bool>("refuseAll");
        QTest::addColumn<int>("noReplaceError");
        QTest::newRow("as CIFS") << false << 0;
        QTest::newRow("as NFS") << true << EINVAL;
    }
    void refusesTheRenamesANetworkShareRefuses() {
        QFETCH(bool, refuseAll);
        QFETCH(int, noReplaceError);
        ShareFs share(SHAREFS_BIN, {.refuseAllRenameFlags = refuseAll});
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        const QString a = share.mountPath() + "/a", b = share.mountPath() + "/b";
        QVERIFY(writeFile(a, "first"));
        QVERIFY(writeFile(b, "second"));

        QCOMPARE(renameError(a, b, RENAME_EXCHANGE), EINVAL);
        // a still holds its content, so the refused exchange changed nothing.
        QCOMPARE(readFile(a), QByteArray("first"));
        QCOMPARE(renameError(a, share.mountPath() + "/c", RENAME_NOREPLACE), noReplaceError);
        // A plain rename replaces, and what is written lands in the folder behind the share.
        QVERIFY(QFile::exists(a) || QFile::exists(share.mountPath() + "/c"));
        // In the CIFS row the NOREPLACE rename moved a to c; in the NFS row a stayed. The next
        // rename starts from whichever exists.
        const QString from = QFile::exists(a) ? a : share.mountPath() + "/c";
        QCOMPARE(renameError(from, b, 0), 0);
        // Reads the backing folder directly, bypassing the mount.
        QCOMPARE(readFile(share.backingPath() + "/b"), QByteArray("first"));
    }

    void failsReadsWithEioOnRequest() {
        ShareFs share(SHAREFS_BIN);
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        QVERIFY(writeFile(share.mountPath() + "/dir/x.jpg", "picture"));
        QVERIFY(writeFile(share.mountPath() + "/dir/y.txt", "text"));

        // The glob matches x.jpg only, with a count of 2. The first two reads of x.jpg give EIO,
        // y.txt is untouched, and the third read of x.jpg succeeds.
        QVERIFY(share.fail("read", "/dir/*.jpg", 2));
        QCOMPARE(readError(share.mountPath() + "/dir/x.jpg"), EIO);
        QCOMPARE(readError(share.mountPath() + "/dir/y.txt"), 0);
        QCOMPARE(readError(share.mountPath() + "/dir/x.jpg"), EIO);
        QCOMPARE(readError(share.mountPath() + "/dir/x.jpg"), 0); // the two failures are used up

        // With no count the failure stays until clearFailures, as the two EIOs in a row show.
        QVERIFY(share.fail("open", "/dir/y.txt"));
        QCOMPARE(readError(share.mountPath() + "/dir/y.txt"), EIO);
        QCOMPARE(readError(share.mountPath() + "/dir/y.txt"), EIO);
        QVERIFY(share.clearFailures());
        QCOMPARE(readError(share.mountPath() + "/dir/y.txt"), 0);
        // "seek" is refused as an operation, so the answer starts with "error".
        QVERIFY(share.command("eio seek /x").startsWith("error"));
    }

    void stopsAnsweringAndAnswersAgain() {
        ShareFs share(SHAREFS_BIN);
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        const QString file = share.mountPath() + "/f";
        QVERIFY(writeFile(file, "data"));

        QVERIFY(share.stop());
        // Atomic because the looker thread writes it while the test thread reads it.
        std::atomic<bool> done{false};
        std::thread looker([&] {
            QFileInfo::exists(file + ".other");
            done = true;
        });
        QTRY_COMPARE(share.waiting(), 1);
        // Still not done after 300 ms shows the call is held and not merely slow.
        QTest::qWait(300);
        QVERIFY(!done);
        QVERIFY(share.go());
        QTRY_VERIFY(done.load());
        looker.join();
        // Release brings the count back to 0, and the file's data is intact.
        QCOMPARE(share.waiting(), 0);
        QCOMPARE(readFile(file), QByteArray("data"));
    }

    // As on NFS, a process that is killed ends although its call waits on the share.
    void killedProcessEndsWhileStopped() {
        ShareFs share(SHAREFS_BIN);
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        QVERIFY(writeFile(share.mountPath() + "/f", "data"));
        QVERIFY(share.stop());
        QProcess looker;
        looker.setStandardInputFile(QProcess::nullDevice());
        looker.start("cat", {share.mountPath() + "/f"});
        QVERIFY(looker.waitForStarted());
        QTRY_COMPARE(share.waiting(), 1);
        // The held call is dropped when the process dies, so waiting falls to 0 with the share
        // still stopped.
        looker.kill();
        QVERIFY(looker.waitForFinished(10000));
        QTRY_COMPARE(share.waiting(), 0);
        QVERIFY(share.go());
    }

    // The share is destroyed at the inner closing brace while the thread's call is held. Unless
    // destruction releases it, done never turns true and join blocks.
    void letsGoOfHeldCallsWhenItEnds() {
        std::atomic<bool> done{false};
        std::thread looker;
        {
            ShareFs share(SHAREFS_BIN);
            QString error;
            QVERIFY2(share.mount(&error), qPrintable(error));
            QVERIFY(share.stop());
            // The path is copied into the lambda because share ends before the thread does.
            looker = std::thread([&, path = share.mountPath() + "/g"] {
                QFileInfo::exists(path);
                done = true;
            });
            QTRY_COMPARE(share.waiting(), 1);
        }
        QTRY_VERIFY(done.load());
        looker.join();
    }
};

// Runs the tests with a non-GUI application object.
QTEST_GUILESS_MAIN(TestShareFs)
#include "test_sharefs.moc"
