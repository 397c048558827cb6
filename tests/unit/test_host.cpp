/*
 * Tests the host program: turning raw command-line arguments into UTF-8, scaling window geometry
 * for the screen's scale factor, HostWindow start-up over an application library, and how the
 * program ends. The window cases copy the test entry module named by TEST_ENTRY_MODULE into
 * data/app.so of a TestHome folder. The process cases also copy the program named by
 * ZARNIC_HOST_BIN beside that folder and run it, with environment variables that steer the entry
 * module's exit work.
 */
#include "engine/native_services.h"
#include "host/entry_arguments.h"
#include "host/host_window.h"
#include "test_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QTimer>

class TestHost : public QObject {
    Q_OBJECT
private slots:
    // Any malformed UTF-8 turns the whole argument into an empty string, not a partly converted
    // one: ab, a lone 0x80 and cd together give an empty result.
    void argumentConversion_data() {
        QTest::addColumn<QByteArray>("argument");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("ascii") << QByteArray("--verbose") << QByteArray("--verbose");
        QTest::newRow("persian") << QByteArray("عکس‌ها") << QByteArray("عکس‌ها");
        QTest::newRow("empty") << QByteArray("") << QByteArray("");
        // Split into two literals because \x80cd in one literal would be read as a single hex
        // escape.
        QTest::newRow("lone continuation byte") << QByteArray("ab\x80"
                                                              "cd")
                                                << QByteArray("");
        QTest::newRow("truncated sequence") << QByteArray("x\xD8") << QByteArray("");
        // These three bytes encode a surrogate code point, which UTF-8 forbids, so they count as
        // malformed.
        QTest::newRow("encoded surrogate") << QByteArray("\xED\xA0\x80") << QByteArray("");
    }
    void argumentConversion() {
        QFETCH(QByteArray, argument);
        QFETCH(QByteArray, expected);
        QCOMPARE(QByteArray::fromStdString(ArgumentToUtf8(argument.constData())), expected);
    }

    // argv[0], the program path, is skipped. The malformed second argument becomes an empty string
    // in place, so the later ones keep their positions, and a null argument converts to an empty
    // string.
    void argumentsAfterTheProgramPath() {
        const char *argv[] = {"/usr/bin/zarnic", "a", "b\xFF", "c", nullptr};
        const auto args = ReadEntryArguments(4, argv);
        QCOMPARE(args, (std::vector<std::string>{"a", "", "c"}));
        QVERIFY(ArgumentToUtf8(nullptr).empty());
        QVERIFY(ReadEntryArguments(1, argv).empty());
    }

    // Position and size are both multiplied by the scale. At 125 % the 12.5 for x and y becomes
    // 12, so the fraction is dropped, while 1280 and 820 give exactly 1600 and 1025.
    void scaleForDpi_data() {
        QTest::addColumn<double>("scale");
        QTest::addColumn<QRect>("expected");
        QTest::newRow("100 %") << 1.0 << QRect(10, 10, 1280, 820);
        QTest::newRow("125 %") << 1.25 << QRect(12, 12, 1600, 1025);
        QTest::newRow("150 %") << 1.5 << QRect(15, 15, 1920, 1230);
    }
    void scaleForDpi() {
        QFETCH(double, scale);
        QFETCH(QRect, expected);
        QCOMPARE(ScaleForDpi(QPoint(10, 10), QSize(1280, 820), scale), expected);
    }

    // A window over a small application library: plug-ins registered before the entry runs, shown on the
    // view's first frame.
    void windowShownOnTheFirstFrame() {
        TestHome home;
        QVERIFY(QDir().mkpath(home.filePath("data")));
        QVERIFY(QFile::copy(TEST_ENTRY_MODULE, home.filePath("data/app.so")));
        EngineProject project = EngineProject::fromDataFolder(home.filePath("data"));
        project.entryArguments = {"x"};
        HostWindow window(project);
        QVERIFY2(window.CreateNativeWindow("Zarnic", QPoint(10, 10), QSize(1280, 820)),
                 qPrintable(window.error()));
        // The window is shown only on the view's first frame, which is why visibility is awaited
        // with QTRY_VERIFY below.
        QVERIFY(!window.isVisible());
        QCOMPARE(window.windowTitle(), QString("Zarnic"));
        Engine *engine = window.engine();
        // Every plug-in's registrar must exist, with its service set, by the time
        // CreateNativeWindow has returned.
        for (const char *name : {plugins::videoPlayerLibraries, plugins::videoOutput, plugins::screenInfo,
                                 plugins::sqliteLibrary, plugins::urlLauncher, plugins::windowManager})
            QVERIFY2(engine->registrar(name) && engine->registrar(name)->service(), name);
        QVERIFY(engine->messenger().hasHandler("zarnic/ptp"));
        QTRY_VERIFY(window.isVisible());
        QCOMPARE(engine->entryResult(), std::optional<int>(7));
        QCOMPARE(engine->view()->parentWidget(), &window);

        // The window manager plug-in drives the host window itself: size and minimum size change
        // at once, taken at scale 1.0 here.
        auto *wm = engine->service<WindowManager>(plugins::windowManager);
        wm->setSize(QSize(1000, 700));
        wm->setMinimumSize(QSize(980, 660), 1.0);
        wm->setTitle("Zarnic");
        QCOMPARE(window.size(), QSize(1000, 700));
        QCOMPARE(window.minimumSize(), QSize(980, 660));
        QVERIFY(window.close());
    }

    // The real program over a small application library that closes its window: the process ends once the
    // library has finished its exit work, which goes on after the window has gone.
    void closingWaitsForTheExitWork() {
        // The program is copied next to the data folder because it looks for data/app.so there, as
        // the error message in exitsWithOneWithoutTheApplicationLibrary shows.
        TestHome home;
        const QString program = home.filePath("zarnic");
        QVERIFY(QFile::copy(ZARNIC_HOST_BIN, program));
        // Made executable by its owner so that QProcess can start it.
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QVERIFY(QDir().mkpath(home.filePath("data")));
        QVERIFY(QFile::copy(TEST_ENTRY_MODULE, home.filePath("data/app.so")));
        const QString exitLog = home.filePath("exit.log");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // offscreen lets the window come up without a display. ENTRY_CLOSE makes the entry module
        // close its window, and its exit work writes to ENTRY_EXIT_LOG, with ENTRY_EXIT_MS setting
        // how long that work takes.
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("ENTRY_EXIT_LOG", exitLog);
        env.insert("ENTRY_EXIT_MS", "700");
        env.insert("ENTRY_CLOSE", "1");
        process.setProcessEnvironment(env);
        process.start(program, {});
        QVERIFY(process.waitForStarted(20000));
        // Polls until the entry module has logged the start of its exit work; the two log lines
        // must end up in this order, with exit code 0.
        QTRY_VERIFY_WITH_TIMEOUT(readFile(exitLog).startsWith("exit requested\n"), 20000);
        // The window has gone; the process waits for the exit work.
        QCOMPARE(process.state(), QProcess::Running);
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 0);
        QCOMPARE(readFile(exitLog), QByteArray("exit requested\nexit done\n"));
    }

    // Exit work that never ends holds the loop only for the window's wait.
    void exitWorkIsWaitedForAtMostTheWait() {
        TestHome home;
        QVERIFY(QDir().mkpath(home.filePath("data")));
        QVERIFY(QFile::copy(TEST_ENTRY_MODULE, home.filePath("data/app.so")));
        const QString exitLog = home.filePath("exit.log");
        // Set in this process, since here the entry module is loaded by the test itself rather
        // than by a child program; the value never keeps its exit work from finishing.
        ScopedEnv log("ENTRY_EXIT_LOG", exitLog);
        ScopedEnv wait("ENTRY_EXIT_MS", QString("never"));
        HostWindow window(EngineProject::fromDataFolder(home.filePath("data")));
        QVERIFY2(window.CreateNativeWindow("Zarnic", QPoint(10, 10), QSize(1280, 820)),
                 qPrintable(window.error()));
        // With quit-when-closed set, closing the window ends QCoreApplication::exec below, after
        // waiting at most exitWait for the exit work.
        window.SetQuitWhenClosed(true);
        window.exitWait = std::chrono::milliseconds(600);
        QTRY_VERIFY(window.isVisible() && window.engine()->entryResult().has_value());
        QElapsedTimer clock;
        // Queued with a zero delay so that the close runs inside exec; the clock starts just
        // before it, so the elapsed time covers the wait alone.
        QTimer::singleShot(0, &window, [&] {
            clock.start();
            window.close();
        });
        QCoreApplication::exec();
        QVERIFY(!window.isVisible());
        // At least the 600 ms of exitWait passed, and only the first log line was written, so the
        // exit work was given up on rather than finished.
        QVERIFY2(clock.elapsed() >= 600, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(readFile(exitLog), QByteArray("exit requested\n"));
    }

    // The real program in a folder without data/app.so.
    void exitsWithOneWithoutTheApplicationLibrary() {
        TestHome home;
        const QString program = home.filePath("zarnic");
        QVERIFY(QFile::copy(ZARNIC_HOST_BIN, program));
        QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "offscreen");
        process.setProcessEnvironment(env);
        // The extra arguments don't change the outcome: without data/app.so the program exits with
        // code 1 and names the missing path on standard error.
        process.start(program, {"--some", "argument"});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), 1);
        const QString err = QString::fromLocal8Bit(process.readAllStandardError());
        QVERIFY2(err.contains("Zarnic cannot start") && err.contains(home.filePath("data/app.so")),
                 qPrintable(err));
    }
};

// QTEST_MAIN makes a full QApplication, which the widgets in these cases need.
QTEST_MAIN(TestHost)
#include "test_host.moc"
