// The process always ends: a file call on outside media that never returns (a backup folder on a share that
// went away) does not hold the exit.
#include "library_support.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTest>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

using namespace library;
using namespace std::chrono_literals;

namespace {

const char *const kChildMode = "--quit-while-a-backup-folder-hangs";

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
        std::puts("held");
        std::fflush(stdout);
        sync(s.device->shutdown());
    }
    return 0;
}

} // namespace

class TestProcessEnd : public QObject {
    Q_OBJECT
private slots:
    void heldFileCallDoesNotHoldTheExit() {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The held call's frames are never freed: that is the point, not a leak to report.
        env.insert("ASAN_OPTIONS",
                   env.value("ASAN_OPTIONS") + (env.contains("ASAN_OPTIONS") ? ":" : "") + "detect_leaks=0");
        child.setProcessEnvironment(env);
        child.start(QCoreApplication::applicationFilePath(), {kChildMode});
        QVERIFY(child.waitForStarted());
        const bool ended = child.waitForFinished(90000);
        if (!ended) {
            child.kill();
            child.waitForFinished();
        }
        const QByteArray errors = child.readAllStandardError();
        QVERIFY2(ended, "the process did not end");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QVERIFY2(child.exitCode() == 0, errors.constData());
        QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("held"));
    }
};

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], kChildMode) == 0)
        return quitWhileABackupFolderHangs(1, argv);
    QCoreApplication app(argc, argv);
    TestProcessEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_process_end.moc"
