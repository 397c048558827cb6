/*
 * Checks the tool runner and its helpers by running a scriptable helper program: each test links
 * that helper into a temporary tool folder under one or more names, builds a BinaryLocator over
 * the folder and a ProcessRunner over the locator, and scripts the helper through its argument
 * words (what to print on which stream, how long to sleep, which code to exit with). Coroutine
 * results are awaited with sync, and stream output is gathered with collect. The line splitter,
 * the output excerpt and AsyncSemaphore are checked directly, the semaphore by the order of events
 * that timer-paced coroutines record.
 */
#include "services/process_runner.h"
#include "test_support.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

using namespace std::chrono_literals;

namespace {

// A custom tool folder whose tools are links to the scriptable helper program.
struct ToolFolder {
    // The folder and its links are removed when the ToolFolder is destroyed, so each test keeps it
    // alive while its runner is in use.
    QTemporaryDir dir;
    // Every name becomes a link to the same "proc" helper, so a run of any listed name runs the
    // scripted helper.
    ToolFolder(const QStringList &names = {"proc", "idevicebackup2"}) {
        for (const QString &n : names)
            QFile::link(helperPath("proc"), dir.filePath(n));
    }
};

// Keeps the running process's context but swaps in the given environment, and points the
// executable and working folders at a path that does not exist and clears the install folders, so
// those places hold no tools for the test.
LocatorContext contextWith(const Environment &env) {
    LocatorContext c = LocatorContext::fromProcess();
    c.env = env;
    c.executableDir = "/nonexistent";
    c.workingDir = "/nonexistent";
    c.installDirs = {};
    return c;
}

// Drains a generator into a list. With stopAfter >= 0 it leaves the loop once that many lines are
// in; stopAfter 1 breaks after the first line, which abandons the generator mid-stream.
QCoro::Task<QStringList> collect(QCoro::AsyncGenerator<QString> gen, int stopAfter = -1) {
    QStringList lines;
    QCORO_FOREACH(const QString &line, gen) {
        lines << line;
        if (stopAfter >= 0 && lines.size() >= stopAfter)
            break;
    }
    co_return lines;
}

} // namespace

class TestProcessRunner : public QObject {
    Q_OBJECT
private slots:
    void runCapturesOutputAndExitCode() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        qint64 seen = 0;
        // Script: write "a\n" to stdout, "b" to stderr, exit with 3; onProcess receives the
        // started process, so its id can be checked.
        const ProcessOutput out = sync(runner.run("proc", {"out", "a\n", "err", "b", "exit", "3"}, 10s,
                                                  {.onProcess = [&](const ToolProcess &p) { seen = p.processId(); }}));
        QVERIFY(seen > 0);
        QCOMPARE(out.exitCode, 3);
        QCOMPARE(out.stdOut, QString("a\n"));
        // combined puts a newline between the streams: "a\n" + "\n" + "b" gives "a\n\nb"; an empty
        // output combines to an empty string with no separator.
        QCOMPARE(out.combined(), QString("a\n\nb"));
        QCOMPARE(ProcessOutput{}.combined(), QString());
    }

    // A run's tool is read and waited for off the caller's thread: a tool that writes more than a pipe holds
    // ends while the caller's thread is busy (painting, say), and its output arrives whole.
    void toolsRunWhileTheCallerIsBusy() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        ToolProcess seen;
        // The task is kept rather than synced, so this thread stays free to poll; 4194304 bytes is
        // far more than a pipe holds.
        QCoro::Task<ProcessOutput> running = runner.run(
            "proc", {"flood", "4194304", "exit", "0"}, 60s, {.onProcess = [&](const ToolProcess &p) { seen = p; }});
        QTRY_VERIFY(bool(seen));
        QElapsedTimer busy;
        busy.start();
        // This thread sleeps in msleep and runs no event loop, so the tool ends within the 10 s
        // only if its output is read elsewhere.
        while (seen.running() && busy.elapsed() < 10000)
            QThread::msleep(5);
        QVERIFY2(!seen.running(), "the tool waited for the caller's thread to read its output");
        const ProcessOutput out = sync(std::move(running));
        QCOMPARE(out.exitCode, 0);
        QCOMPARE(out.stdOut.size(), 4194304);
        // A handle kept after the run does nothing.
        seen.kill();
        seen.write("late");
        // The handle still reports the process id after the run has ended.
        QCOMPARE(seen.processId() > 0, true);
    }

    void malformedUtf8IsReplaced() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        // The bytes 0x41 and 0x42 decode to "A" and "B"; the 0xff between them is not valid UTF-8
        // and becomes U+FFFD.
        const ProcessOutput out = sync(runner.run("proc", {"hex", "41ff42"}, 10s));
        QCOMPARE(out.stdOut, QString("A") + QChar(QChar::ReplacementCharacter) + "B");
    }

    void timeoutKillsWithNote() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        QElapsedTimer t;
        t.start();
        // A 1 s limit against a 20 s sleep; the under-5 s check shows the kill came at the limit,
        // not at the tool's own end.
        const ProcessOutput out = sync(runner.run("proc", {"err", "partial", "sleep", "20000"}, 1s));
        QVERIFY(t.elapsed() < 5000);
        // A timed-out run reports -9, and the note is added to stderr on its own line after what
        // the tool had already written.
        QCOMPARE(out.exitCode, -9);
        QCOMPARE(out.stdErr, QString("partial\nTimed out after 1s"));

        try {
            // With throwOnError the same time-out becomes ToolFailedException, whose message is
            // the tool, its code, then the note.
            sync(runner.run("proc", {"sleep", "20000"}, 1s, {.throwOnError = true}));
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            QCOMPARE(e.tool, QString("proc"));
            QCOMPARE(QString::fromUtf8(e.what()), QString("proc exited with -9: Timed out after 1s"));
        }
    }

    void throwOnErrorAndMissingTool() {
        ToolFolder tools;
        // PATH is empty, so "nosuchtool" is found neither in the custom folder nor on the search
        // path.
        BinaryLocator locator(tools.dir.path(), contextWith({{"PATH", ""}}));
        ProcessRunner runner(locator);
        try {
            sync(runner.run("proc", {"out", "x", "exit", "2"}, 10s, {.throwOnError = true}));
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            QCOMPARE(e.output.exitCode, 2);
            // The message gives the exit code, then what the tool printed: "x" here.
            QCOMPARE(e.text(), QString("proc exited with 2: x"));
        }
        // From run the lookup failure surfaces when the task is synced; pathFor throws the same
        // exception directly.
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(runner.run("nosuchtool", {}, 10s)));
        try {
            runner.pathFor("nosuchtool");
            QFAIL("expected ToolNotFoundException");
        } catch (const ToolNotFoundException &e) {
            QCOMPARE(e.text(), QString("Tool not found: nosuchtool"));
        }
    }

    void unstartableProgramFailsAtOnce() {
        QTemporaryDir dir;
        // The lookup still succeeds (the expected exception is ProcessStartException, not
        // ToolNotFoundException); the start fails, and the time check shows the failure comes at
        // once rather than after the 30 s limit.
        writeFile(dir.filePath("broken"), "not a program"); // no executable bit
        BinaryLocator locator(dir.path());
        ProcessRunner runner(locator);
        QElapsedTimer t;
        t.start();
        QVERIFY_THROWS_EXCEPTION(ProcessStartException, sync(runner.run("broken", {}, 30s)));
        QVERIFY(t.elapsed() < 5000);
    }

    void environmentPutsToolFoldersFirst() {
        QTemporaryDir custom;
        {
            // The search variable is spelled "Path": the tool folder is put before the value under
            // that same key, no "PATH" is added, and other variables pass through.
            BinaryLocator locator(custom.path(), contextWith({{"Path", "/usr/bin"}, {"HOME", "/h"}}));
            ProcessRunner runner(locator);
            const Environment env = runner.environment();
            QCOMPARE(env.value("Path"), custom.path() + ":/usr/bin");
            QVERIFY(!env.contains("PATH"));
            QCOMPARE(env.value("HOME"), QString("/h"));
        }
        {
            // With no custom folder and an empty environment, "PATH" is still present, set to an
            // empty string.
            BinaryLocator locator(std::nullopt, contextWith({}));
            ProcessRunner runner(locator);
            const Environment env = runner.environment();
            QVERIFY(env.contains("PATH"));
            QCOMPARE(env.value("PATH"), QString());
        }
        {
            // Empty entries inside the old value stay: it counts as one item.
            BinaryLocator locator(custom.path(), contextWith({{"PATH", "/a::/b"}}));
            ProcessRunner runner(locator);
            // The old value is appended as it stands: custom + ":" + "/a::/b".
            QCOMPARE(runner.environment().value("PATH"), custom.path() + ":/a::/b");
        }
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path(), contextWith({{"PATH", "/usr/bin"}, {"MARK", "m"}}));
        ProcessRunner runner(locator);
        // The helper prints each named variable on its own line, showing that the built
        // environment reaches the tool.
        const ProcessOutput out = sync(runner.run("proc", {"env", "PATH", "env", "MARK"}, 10s));
        QCOMPARE(out.stdOut, tools.dir.path() + ":/usr/bin\nm\n");
    }

    // Each row lists the chunks pushed in order and the lines expected after finish: "\r" ends a
    // line as "\n" does, "\r\n" is one break even when split across chunks, blank lines are
    // dropped while leading spaces in other lines are kept, and finish yields the last piece that
    // had no break.
    void splitter_data() {
        QTest::addColumn<QStringList>("chunks");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("crlf across chunks") << QStringList{"abc\r\nde", "f\r\n"} << QStringList{"abc", "def"};
        QTest::newRow("blanks only") << QStringList{"  \n\r\n \t\n"} << QStringList{};
        QTest::newRow("final piece") << QStringList{"a\nb"} << QStringList{"a", "b"};
        QTest::newRow("leading blanks kept") << QStringList{"  x\n"} << QStringList{"  x"};
        QTest::newRow("progress rewrites")
            << QStringList{"10%\r20%\r", "30%\n"} << QStringList{"10%", "20%", "30%"};
        QTest::newRow("line over many chunks")
            << QStringList{"a", "b", "", "c\nd", "e"} << QStringList{"abc", "de"};
        QTest::newRow("break opens a chunk")
            << QStringList{"abc", "\ndef", "\r"} << QStringList{"abc", "def"};
        QTest::newRow("cr and lf in two chunks") << QStringList{"abc\r", "\nx\n"} << QStringList{"abc", "x"};
    }
    // push returns the lines a chunk completes and finish what is left; both go into one list, so
    // a row is compared as a whole.
    void splitter() {
        QFETCH(QStringList, chunks);
        CrLfSplitter s;
        QStringList lines;
        for (const QString &c : chunks)
            lines << s.push(c);
        lines << s.finish();
        QTEST(lines, "lines");
    }

    // What is kept of an unfinished line is bounded; past the bound the rest of the input is dropped.
    void splitterBoundsTheUnfinishedLine() {
        // Bound of 10 characters. "12345" is kept; "67890\nab" completes "1234567890" at exactly
        // 10 with no overflow and keeps "ab"; "cdefghijk" would make 11, so overflowed is set, and
        // from then on even complete lines are dropped and finish returns nothing.
        CrLfSplitter s(10);
        QCOMPARE(s.push("12345"), QStringList());
        QCOMPARE(s.push("67890\nab"), QStringList({"1234567890"}));
        QVERIFY(!s.overflowed());
        QCOMPARE(s.push("cdefghijk"), QStringList());
        QVERIFY(s.overflowed());
        QCOMPARE(s.push("\nmore\n"), QStringList());
        QCOMPARE(s.finish(), QStringList());
    }

    void runStopsAToolThatNeverStopsTalking() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        // 64 * 1024 = 65536 characters.
        runner.outputLimit = 64 * 1024;
        // Exactly 65536 characters fit, since the bound is passed only by more than that.
        const ProcessOutput fits = sync(runner.run("proc", {"flood", "65536", "err", "e"}, 60s));
        QCOMPARE(fits.exitCode, 0);
        QCOMPARE(fits.stdOut.size(), 65536);
        QCOMPARE(fits.stdErr, QString("e"));

        // A gigabyte would take the tool a while; it is stopped at the bound, long before its time-out.
        const ProcessOutput out = sync(runner.run("proc", {"err", "partial", "flood", "1073741824"}, 600s));
        QCOMPARE(out.exitCode, -9);
        QCOMPARE(out.stdOut.size(), 65536);
        QCOMPARE(out.stdErr, QString("partial\nStopped after more than 64 KiB of output"));
        try {
            sync(runner.run("proc", {"flood", "1073741824"}, 600s, {.throwOnError = true}));
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            // The message carries the start of what the tool printed before it was stopped, never all of it;
            // the whole output stays with the exception.
            QCOMPARE(e.text(), "proc exited with -9: " + QString(160, 'x') + "… [65376 more characters]\n\n" +
                                   "Stopped after more than 64 KiB of output");
            QCOMPARE(e.output.stdOut.size(), 65536);
        }
    }

    void excerpt_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        // Builds "line from" through "line to", joined by newlines with no trailing newline.
        auto numbered = [](int from, int to) {
            QStringList lines;
            for (int i = from; i <= to; ++i)
                lines << "line " + QString::number(i);
            return lines.join('\n');
        };
        QTest::newRow("empty") << "" << "";
        QTest::newRow("short, kept as it is") << "ERROR: x\r\n\n  y " << "ERROR: x\r\n\n  y ";
        QTest::newRow("thirteen lines, all kept") << numbered(1, 13) << numbered(1, 13);
        // Fourteen lines keep the first 6 and the last 6, and a marker counts 14 - 12 = 2, making
        // 13 lines in all.
        QTest::newRow("fourteen lines") << numbered(1, 14)
                                        << numbered(1, 6) + "\n… [2 more lines] …\n" + numbered(9, 14);
        // 1000000 - 12 = 999988 lines are counted.
        QTest::newRow("a million lines") << numbered(1, 1000000)
                                         << numbered(1, 6) + "\n… [999988 more lines] …\n" +
                                                numbered(999995, 1000000);
        // 20 newlines make 21 empty lines: 6 are kept at each end and 21 - 12 = 9 are counted.
        QTest::newRow("empty lines count") << QString(20, '\n')
                                           << QString(6, '\n') + "… [9 more lines] …" + QString(6, '\n');
        QTest::newRow("200 characters fit") << QString(200, 'a') << QString(200, 'a');
        // 201 characters is over 200, so the line is cut to 160 and 201 - 160 = 41 are counted.
        QTest::newRow("one more is cut") << QString(201, 'a') << QString(160, 'a') + "… [41 more characters]";
        QTest::newRow("a flood without a break, then a note")
            << QString(5'000'000, 'x') + "\nTimed out after 30s"
            << QString(160, 'x') + "… [4999840 more characters]\nTimed out after 30s";
        // A letter outside the basic plane is never split at the cut.
        QTest::newRow("surrogate pair at the cut")
            << QString(159, 'a') + QString::fromUcs4(U"\U0001F600") + QString(100, 'b')
            << QString(159, 'a') + "… [102 more characters]";
        // The three parts make 22 lines: each 300-character end line is cut to 160 (140 counted),
        // the first 6 and last 6 lines stay, and 22 - 12 = 10 are counted.
        QTest::newRow("long lines at both ends")
            << QString(300, 'h') + "\n" + numbered(1, 20) + "\n" + QString(300, 't')
            << QString(160, 'h') + "… [140 more characters]\n" + numbered(1, 5) + "\n… [10 more lines] …\n" +
                   numbered(16, 20) + "\n" + QString(160, 't') + "… [140 more characters]";
    }
    // A bounded excerpt: at most 13 lines of at most 200 characters, and an excerpt of an excerpt is itself.
    void excerpt() {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        const QString shown = outputExcerpt(text);
        QCOMPARE(shown, expected);
        // Excerpting the result again returns it unchanged.
        QCOMPARE(outputExcerpt(shown), shown);
        const QStringList lines = shown.split('\n');
        QVERIFY(lines.size() <= 13);
        for (const QString &line : lines)
            QVERIFY(line.size() <= 200);
    }

    // Work with a process of its own, under a hold: the runner is busy while it lasts, and killAll stops its
    // process and tells that the program ends.
    void holdIsStoppedByKillAll() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        // A fresh runner is idle and not ended.
        QVERIFY(runner.idle());
        QVERIFY(!runner.ended());
        QProcess process;
        {
            // The runner is busy for the hold's scope; watch adds an outside QProcess to what
            // killAll stops.
            ProcessRunner::Hold hold(runner);
            QVERIFY(!runner.idle());
            process.start(runner.pathFor("proc"), {"sleep", "60000"});
            QVERIFY(process.waitForStarted());
            hold.watch(&process);
            // killAll marks the runner ended and kills the watched process, which then ends with
            // CrashExit.
            runner.killAll();
            QVERIFY(runner.ended());
            QVERIFY(process.waitForFinished(10000));
            QCOMPARE(process.exitStatus(), QProcess::CrashExit);
        }
        // The runner is idle again once the hold is gone.
        QVERIFY(runner.idle());
        // A process that a hold no longer watches is not the runner's.
        QProcess later;
        later.start(runner.pathFor("proc"), {"sleep", "300"});
        QVERIFY(later.waitForStarted());
        {
            ProcessRunner::Hold hold(runner);
            // This hold ends at once, so the next killAll leaves "later" alone; its 300 ms sleep
            // runs out and it exits normally.
            hold.watch(&later);
        }
        runner.killAll();
        QVERIFY(later.waitForFinished(10000));
        QCOMPARE(later.exitStatus(), QProcess::NormalExit);
    }

    // A tool still starting when the program ends is stopped as it comes up, a run's and a stream's alike.
    void killAllStopsToolsStillStarting() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        QElapsedTimer t;
        t.start();
        // killAll comes right after run is called, before the tool can be up; the run still ends
        // with a non-zero code.
        QCoro::Task<ProcessOutput> running = runner.run("proc", {"sleep", "60000"}, 120s);
        runner.killAll();
        QVERIFY(sync(running).exitCode != 0);

        ProcessRunner streaming(locator);
        // The kill is queued with a zero timer, so it fires from the event loop that sync runs
        // while the stream is starting.
        QTimer::singleShot(0, [&streaming] { streaming.killAll(); });
        const QStringList lines = sync(collect(streaming.stream({"sleep", "60000"})));
        // The stream gives at least one line and does not end with a clean "__EXIT__:0"; the time
        // check over both cases shows neither waited out the 60 s sleep.
        QVERIFY(!lines.isEmpty() && lines.last() != "__EXIT__:0");
        QVERIFY2(t.elapsed() < 10000, qPrintable(QString::number(t.elapsed())));
    }

    void streamStopsALineThatNeverEnds() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        runner.outputLimit = 64 * 1024;
        // The first line comes through; the flood that follows has no break and passes 64 KiB, so
        // the stream gives the note and "__EXIT__:-9" in place of the gigabyte.
        const QStringList lines =
            sync(collect(runner.stream({"out", "Receiving files\n", "flood", "1073741824", "exit", "0"})));
        QCOMPARE(lines, QStringList({"Receiving files",
                                     "Stopped after more than 64 KiB of output without a line break",
                                     "__EXIT__:-9"}));
    }

    void streamForwardsBothStreamsThenExitLine() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        QProcess *handle = nullptr;
        const QStringList lines =
            sync(collect(runner.stream({"out", "Receiving files\n", "cr", "[==  ] 40%", "cr", "[====] 100%",
                                        "err", "warn\n", "exit", "0"},
                                       [&](QProcess *p) { handle = p; })));
        QVERIFY(handle);
        QCOMPARE(lines, QStringList({"Receiving files", "[==  ] 40%", "[====] 100%", "warn", "__EXIT__:0"}));

        const QStringList failed = sync(collect(runner.stream({"out", "x\n", "exit", "7"})));
        QCOMPARE(failed.last(), QString("__EXIT__:7"));
    }

    void streamWatchdogAndDrain() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        // Short timings keep both cases to a few seconds.
        runner.streamTimings = {.stallTimeout = 2s, .exitWait = 1s};
        // Silent for longer than the watchdog: the note, then -9.
        const QStringList stalled = sync(collect(runner.stream({"out", "a\n", "sleep", "20000"})));
        // The 20 s silence passes the 2 s stall limit: after "a" come the note and "__EXIT__:-9".
        QCOMPARE(stalled, QStringList({"a", "Timed out after 10m without output", "__EXIT__:-9"}));

        // Both streams end but the process lives on: no exit code within the wait gives -9.
        runner.streamTimings = {.stallTimeout = 20s, .exitWait = 1s};
        // "close" shuts the helper's output streams before it sleeps; with both streams ended and
        // no exit within the 1 s exitWait, the stream gives "__EXIT__:-9" and no note.
        const QStringList drained = sync(collect(runner.stream({"out", "b\n", "close", "sleep", "20000"})));
        QCOMPARE(drained, QStringList({"b", "__EXIT__:-9"}));
    }

    void streamCancelKillsWithoutExitLine() {
        ToolFolder tools;
        BinaryLocator locator(tools.dir.path());
        ProcessRunner runner(locator);
        qint64 pid = 0;
        // stopAfter 1: leaving after "first" abandons the stream, so no exit line is read.
        const QStringList lines = sync(collect(
            runner.stream({"out", "first\n", "sleep", "20000"}, [&](QProcess *p) { pid = p->processId(); }),
            1));
        QCOMPARE(lines, QStringList({"first"}));
        QVERIFY(pid > 0);
        // Passes once the process is gone or is a zombie ("Z" in its /proc stat), so it was killed
        // rather than left sleeping out its 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(QString("/proc/%1/cmdline").arg(pid)) ||
                                     readFile(QString("/proc/%1/stat").arg(pid)).contains(") Z "),
                                 5000);
    }

    void streamMissingToolFailsThroughTheStream() {
        QTemporaryDir empty;
        BinaryLocator locator(empty.path(), contextWith({{"PATH", ""}}));
        ProcessRunner runner(locator);
        // The lookup failure comes out while the stream is iterated, through collect's sync.
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(collect(runner.stream({}))));
    }

    void semaphoreRunKeepsCapturesIntact() {
        AsyncSemaphore sem(1);
        const QList<QString> words{"alpha", "beta"};
        // The task is a named local: g++ 12 destroys a temporary lambda inside a co_await expression twice.
        auto outer = [&sem, words]() -> QCoro::Task<int> {
            // count captures words by value and reads them after a timer; getting 2 through
            // sem.run shows the captured list is still intact.
            auto count = [words]() -> QCoro::Task<int> {
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(5);
                co_await timer;
                co_return int(words.size());
            };
            co_return co_await sem.run(count);
        };
        QCOMPARE(sync(outer()), 2);
        // The single permit is returned after the run.
        QCOMPARE(sem.permits(), 1);
    }

    void semaphoreOrderAndRelease() {
        AsyncSemaphore sem(3);
        QStringList events;
        QList<QCoro::Task<int>> tasks;
        auto job = [&](QString name, int ms, bool fail) {
            return sem.run([&events, name, ms, fail]() -> QCoro::Task<int> {
                events << "start " + name;
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(ms);
                co_await timer;
                events << "end " + name;
                if (fail)
                    throw std::runtime_error("boom");
                co_return ms;
            });
        };
        // a, b and c take the three permits; d and e wait in the order they asked.
        auto a = job("a", 50, true);
        auto b = job("b", 300, false);
        auto c = job("c", 300, false);
        auto d = job("d", 10, false);
        auto e = job("e", 10, false);
        // Nothing runs synchronously inside acquire.
        QVERIFY(events.isEmpty());
        // a fails at about 50 ms; its exception comes through sync and its permit goes back.
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, sync(a));
        // d takes a's permit at about 50 ms and ends near 60, then e runs and ends near 70, well
        // before b and c end at 300.
        QCOMPARE(sync(e), 10);
        sync(b);
        sync(c);
        sync(d);
        QCOMPARE(events.mid(0, 3), QStringList({"start a", "start b", "start c"}));
        // The failed task freed its permit, and the fourth task started first.
        QCOMPARE(events.indexOf("start d"), events.indexOf("end a") + 1);
        QVERIFY(events.indexOf("start d") < events.indexOf("start e"));
        // All three permits are back after both the failure and the successes.
        QCOMPARE(sem.permits(), 3);
    }

    // What the user waits for goes before background work, which is passed over at most twice in a row; and
    // a freed permit's next holder starts before the caller of the task that freed it goes on.
    void semaphoreServesTheUserFirst() {
        // One permit: "hold" takes it and the six later jobs queue behind it.
        AsyncSemaphore sem(1);
        QStringList events;
        auto job = [&](QString name) {
            return sem.run([&events, name]() -> QCoro::Task<int> {
                events << name;
                QTimer timer;
                timer.setSingleShot(true);
                timer.start(5);
                co_await timer;
                co_return 0;
            });
        };
        std::vector<QCoro::Task<int>> tasks;
        tasks.push_back(job("hold"));
        for (const char *name : {"b1", "b2", "b3"}) {
            // A job asked for while a BackgroundScope exists is queued as background work, though
            // the scope ends right after.
            const AsyncSemaphore::BackgroundScope background;
            tasks.push_back(job(name));
        }
        for (const char *name : {"w1", "w2", "w3"})
            tasks.push_back(job(name));
        QCOMPARE(sem.waiting(), 6);
        for (auto &task : tasks)
            sync(task);
        // Trace: after "hold", user jobs w1 and w2 go first; background has then been passed over
        // twice, so b1 runs; then w3, then b2 and b3 once no user job waits.
        QCOMPARE(events, QStringList({"hold", "w1", "w2", "b1", "w3", "b2", "b3"}));
        QCOMPARE(sem.permits(), 1);
        QCOMPARE(sem.waiting(), 0);

        events.clear();
        // Records "after first" only once the job it awaits has finished.
        auto first = [&]() -> QCoro::Task<> {
            co_await job("first");
            events << "after first";
        };
        auto a = first();
        auto b = job("second");
        sync(a);
        sync(b);
        // When "first" frees the permit, "second" starts before "after first" is recorded.
        QCOMPARE(events, QStringList({"first", "second", "after first"}));
    }

    // Background work holds at most one permit while the user's work waits or runs, whatever the number of
    // permits handed out, and takes the others once nobody has asked for a while.
    void backgroundHoldsOnePermitWhileTheUserWorks() {
        AsyncSemaphore sem(3);
        int background = 0, mostWhileUser = 0, mostAfter = 0;
        bool userDone = false;
        const auto pause = [](int ms) -> QCoro::Task<> {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(ms);
            co_await timer;
        };
        // Each listing is asked for inside a BackgroundScope; its body counts how many background
        // bodies run at once and keeps the peak in mostWhileUser or mostAfter, depending on
        // userDone.
        auto listing = [&]() {
            const AsyncSemaphore::BackgroundScope scope;
            return sem.run([&]() -> QCoro::Task<int> {
                ++background;
                (userDone ? mostAfter : mostWhileUser) =
                    std::max(userDone ? mostAfter : mostWhileUser, background);
                co_await pause(150);
                --background;
                co_return 0;
            });
        };
        auto get = [&]() {
            return sem.run([&]() -> QCoro::Task<int> {
                // Each user job records how many background bodies are running beside it.
                mostWhileUser = std::max(mostWhileUser, background);
                co_await pause(10);
                co_return 0;
            });
        };
        // A copy: one download after another, each asked for once the last has ended.
        auto copy = [&]() -> QCoro::Task<> {
            // Thirty downloads with a 1 ms pause between them, so each time the permit is briefly
            // free with no user job waiting.
            for (int i = 0; i < 30; ++i) {
                co_await get();
                co_await pause(1);
            }
            userDone = true;
        };
        // The copy asks first; the 24 listings then queue behind it.
        QCoro::Task<> copying = copy();
        std::vector<QCoro::Task<int>> listings;
        for (int i = 0; i < 24; ++i)
            listings.push_back(listing());
        sync(copying);
        for (auto &task : listings)
            sync(task);
        // During the copy at most one listing ran at a time; afterwards they reached all three
        // permits.
        QCOMPARE(mostWhileUser, 1);
        QCOMPARE(mostAfter, 3);
        QCOMPARE(sem.permits(), 3);
    }
};

QTEST_GUILESS_MAIN(TestProcessRunner)
#include "test_process_runner.moc"
