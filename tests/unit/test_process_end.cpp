// The process always ends: a file call that never returns (a backup folder or a copy destination on a share
// that went away, a FIFO in the program's own folders) does not hold the exit.
#include "core/utils/worker.h"
#include "held_call.h"
#include "library_support.h"
#include "services/afc_client_backend.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <memory>
#include <sys/stat.h>
#include <thread>

using namespace library;
using namespace std::chrono_literals;

namespace {

const char *const kBackupFolderMode = "--quit-while-a-backup-folder-hangs";
const char *const kCopyDestinationMode = "--quit-while-a-copy-destination-hangs";
const char *const kWorkerCallMode = "--quit-while-a-worker-call-hangs";

void say(const QString &line) {
    std::puts(qPrintable(line));
    std::fflush(stdout);
}

// The child: the backup dialog's check looks at a backup folder that never answers, and the program quits.
int quitWhileABackupFolderHangs(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    {
        Session s(fakephoneBinary());
        bringUp(s);
        const auto entered = std::make_shared<std::atomic<bool>>(false);
        s.device->backups.fileCallHook = [entered] {
            *entered = true;
            for (;;)
                std::this_thread::sleep_for(1h);
        };
        s.device->prepareDbLoad(true);
        if (!QTest::qWaitFor([&] { return entered->load(); }, 30000))
            return 2;
        say("held");
        sync(s.device->shutdown());
    }
    return 0;
}

// The child: an afcclient copy has written its file, and the check of that file in the destination never
// returns; the program quits. It names every file left in the destination.
int quitWhileACopyDestinationHangs(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        bringUp(s);
        sync(s.device->openLibrary());
        if (!waitDbAtRest(*s.device))
            return 3;
        auto *afc = dynamic_cast<AfcClientBackend *>(s.device->backend.get());
        if (!afc)
            return 4;
        // Never let go: the share stays away.
        const auto destinationCalls = std::make_shared<HeldCall>();
        const auto calls = std::make_shared<std::atomic<int>>(0);
        afc->localCallHook = [destinationCalls, calls] {
            // The first download's local side is made ready; its check is the second call.
            if (calls->fetch_add(1) >= 1)
                destinationCalls->hold();
        };
        MediaList photo;
        for (const MediaItemPtr &item : *s.device->items) {
            if (item->name() == "IMG_0003.JPG")
                photo << item;
        }
        if (photo.size() != 1)
            return 5;
        const QString destination = s.home.filePath("Pictures");
        s.device->transfers.enqueue(photo, TransferOptions{.destination = destination});
        if (!QTest::qWaitFor([&] { return destinationCalls->holding() == 1; }, 30000))
            return 2;
        say("held");
        sync(s.device->shutdown());
        QDirIterator left(destination, QDir::Files | QDir::Hidden | QDir::System,
                          QDirIterator::Subdirectories);
        while (left.hasNext())
            say("left " + left.next());
    }
    return 0;
}

// The child: a call on the program's worker threads touches a file that never answers (a FIFO with no
// writer, as a cache folder may hold), and the program quits.
int quitWhileAWorkerCallHangs(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString fifo = dir.filePath("Photos.sqlite");
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        return 3;
    const auto entered = std::make_shared<std::atomic<bool>>(false);
    auto read = [fifo, entered] {
        *entered = true;
        QFile file(fifo);
        return file.open(QIODevice::ReadOnly); // waits for a writer that never comes
    };
    auto call = runOnWorker(read);
    if (!QTest::qWaitFor([&] { return entered->load(); }, 30000))
        return 2;
    say("held");
    return 0;
}

struct ChildRun {
    bool ended = false;
    int exitCode = -1;
    QProcess::ExitStatus exitStatus = QProcess::CrashExit;
    QByteArray output;
    QByteArray errors;
    qint64 msAfterHeld = -1; // from the child's "held" to its end
};

ChildRun runChild(const char *mode) {
    ChildRun run;
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The held call's frames are never freed: that is the point, not a leak to report.
    env.insert("ASAN_OPTIONS",
               env.value("ASAN_OPTIONS") + (env.contains("ASAN_OPTIONS") ? ":" : "") + "detect_leaks=0");
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {mode});
    if (!child.waitForStarted())
        return run;
    QDeadlineTimer deadline(90s);
    QElapsedTimer sinceHeld;
    while (!deadline.hasExpired() && child.state() != QProcess::NotRunning) {
        child.waitForReadyRead(100);
        run.output += child.readAllStandardOutput();
        if (!sinceHeld.isValid() && run.output.startsWith("held\n"))
            sinceHeld.start();
    }
    run.ended = child.state() == QProcess::NotRunning;
    if (!run.ended) {
        child.kill();
        child.waitForFinished();
    } else if (sinceHeld.isValid()) {
        run.msAfterHeld = sinceHeld.elapsed();
    }
    run.output += child.readAllStandardOutput();
    run.errors = child.readAllStandardError();
    run.exitCode = child.exitCode();
    run.exitStatus = child.exitStatus();
    return run;
}

} // namespace

class TestProcessEnd : public QObject {
    Q_OBJECT
private slots:
    void heldFileCallDoesNotHoldTheExit() {
        const ChildRun run = runChild(kBackupFolderMode);
        QVERIFY2(run.ended, "the process did not end");
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY2(run.exitCode == 0, run.errors.constData());
        QCOMPARE(run.output.trimmed(), QByteArray("held"));
    }

    void heldWorkerCallDoesNotHoldTheExit() {
        const ChildRun run = runChild(kWorkerCallMode);
        QVERIFY2(run.ended, "the process did not end");
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY2(run.exitCode == 0, run.errors.constData());
        QCOMPARE(run.output.trimmed(), QByteArray("held"));
    }

    // The copy's check in the destination is held for good: the process ends within the shutdown's wait
    // (20 s; the rest is room for a loaded machine), and the staging file the copy wrote is gone.
    void heldCopyDestinationCallDoesNotHoldTheExit() {
        const ChildRun run = runChild(kCopyDestinationMode);
        QVERIFY2(run.ended, "the process did not end");
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY2(run.exitCode == 0, run.errors.constData());
        QCOMPARE(run.output.trimmed(), QByteArray("held"));
        QVERIFY2(run.msAfterHeld >= 0 && run.msAfterHeld < 40000,
                 qPrintable(QString::number(run.msAfterHeld)));
    }
};

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], kBackupFolderMode) == 0)
        return quitWhileABackupFolderHangs(1, argv);
    if (argc > 1 && qstrcmp(argv[1], kCopyDestinationMode) == 0)
        return quitWhileACopyDestinationHangs(1, argv);
    if (argc > 1 && qstrcmp(argv[1], kWorkerCallMode) == 0)
        return quitWhileAWorkerCallHangs(1, argv);
    QCoreApplication app(argc, argv);
    TestProcessEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_process_end.moc"
