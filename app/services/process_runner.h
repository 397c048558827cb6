#pragma once

#include "core/utils/errors.h"
#include "models/process_output.h"
#include "services/async_semaphore.h"
#include "services/binary_locator.h"

#include <QCoroAsyncGenerator>
#include <QCoroTask>
#include <QPointer>
#include <QProcess>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

class ToolNotFoundException : public ZarnicException {
public:
    explicit ToolNotFoundException(const QString &tool)
        : ZarnicException(
              QStringLiteral("Tool not found: ") + tool,
              Reason(QStringLiteral("failure.tool_not_found")).with(QStringLiteral("tool"), tool)),
          tool(tool) {}
    QString tool;
};

// Its text shows an excerpt of the output, so that a tool that floods its output cannot flood a message; the
// whole output stays in output.
class ToolFailedException : public ZarnicException {
public:
    ToolFailedException(const QString &tool, ProcessOutput output)
        : ZarnicException(tool + QStringLiteral(" exited with ") + QString::number(output.exitCode) +
                              QStringLiteral(": ") + outputExcerpt(output.combined()),
                          Reason(QStringLiteral("failure.tool_exited"))
                              .with(QStringLiteral("tool"), tool)
                              .with(QStringLiteral("code"), QString::number(output.exitCode))
                              .with(QStringLiteral("output"), outputExcerpt(output.combined()))),
          tool(tool), output(std::move(output)) {}
    QString tool;
    ProcessOutput output;
};

// The operating system could not start a program that was found.
class ProcessStartException : public ZarnicException {
public:
    ProcessStartException(const QString &program, const QString &reason)
        : ZarnicException(QStringLiteral("Could not start ") + program + QStringLiteral(": ") + reason,
                          Reason(QStringLiteral("failure.could_not_start"))
                              .with(QStringLiteral("program"), program)
                              .with(QStringLiteral("detail"), reason)),
          program(program) {}
    QString program;
};

// Called once with the started process of a stream, before any output is read; the pointer is valid until
// the stream ends.
using OnProcess = std::function<void(QProcess *)>;

// The process of a run, which lives on the runner's own thread. A handle that may be copied and kept: its
// calls are safe from any thread, are carried out on the process's thread in the order made, and do nothing
// once the run has ended.
class ToolProcess {
public:
    ToolProcess() = default;
    void kill() const;
    void write(const QByteArray &bytes) const;
    void closeWriteChannel() const;
    // Started and not yet ended.
    bool running() const;
    qint64 processId() const;
    explicit operator bool() const { return _control != nullptr; }

    struct Control;

private:
    explicit ToolProcess(std::shared_ptr<Control> control) : _control(std::move(control)) {}
    std::shared_ptr<Control> _control;
    friend class ProcessRunner;
};

// Called once with the started process of a run, on the caller's thread.
using OnToolProcess = std::function<void(const ToolProcess &)>;

struct RunOptions {
    OnToolProcess onProcess;
    bool throwOnError = false;
    // Variables set for this run only, over the runner's environment (a secret the tool reads there).
    Environment extraEnv;
};

// Timings of stream(); tests shorten them.
struct StreamTimings {
    std::chrono::milliseconds stallTimeout = std::chrono::seconds(600);
    std::chrono::milliseconds exitWait = std::chrono::seconds(20);
};

// What one run keeps of a tool's output: this many characters of each stream, and of an unfinished line.
inline constexpr qsizetype kOutputLimit = 16 * 1024 * 1024;

// Splits a stream of text chunks into lines at every CR or LF; blank lines are dropped, others kept as they
// are. Each chunk is scanned once. An unfinished line longer than maxLine is dropped with everything after
// it, and overflowed() tells so.
class CrLfSplitter {
public:
    explicit CrLfSplitter(qsizetype maxLine = kOutputLimit) : _maxLine(maxLine) {}
    QStringList push(const QString &chunk);
    QStringList finish();
    bool overflowed() const { return _overflowed; }

private:
    QString _carry;
    qsizetype _maxLine;
    bool _overflowed = false;
};

// The one layer through which the services start external tools. A run's tool is started, read and waited
// for on a thread of the runner's own, so that a busy caller's thread (painting) does not hold it up; its
// result comes back to the thread that asked.
class ProcessRunner {
public:
    explicit ProcessRunner(BinaryLocator &locator);
    ~ProcessRunner();
    ProcessRunner(const ProcessRunner &) = delete;
    ProcessRunner &operator=(const ProcessRunner &) = delete;

    BinaryLocator &locator;
    // Held by every afcclient run, so at most three run at once; the runner never takes it itself.
    AsyncSemaphore semaphore{kAfcPermits};
    StreamTimings streamTimings;
    // A run whose stdout or stderr grows beyond this many characters is killed and reports -9 with a note; so
    // is a stream whose unfinished line does. Tests lower it.
    qsizetype outputLimit = kOutputLimit;

    QCoro::Task<ProcessOutput> run(QString tool, QStringList args, std::chrono::milliseconds timeout,
                                   RunOptions options = {});
    // Lines of the backup tool's output, ending with the exit line "__EXIT__:<code>".
    QCoro::AsyncGenerator<QString> stream(QStringList args, OnProcess onProcess = {});
    Environment environment();
    // The tool's full path; throws ToolNotFoundException.
    QString pathFor(const QString &tool);

    // Runs and streams started and not yet returned, afcclient runs still waiting for a permit, and work held
    // by a Hold.
    bool idle() const { return _active == 0 && semaphore.waiting() == 0 && semaphore.permits() == kAfcPermits; }
    // Kills every tool that a run, a stream or a Hold started and that has not ended yet (at the end of the
    // program).
    void killAll();
    // Whether killAll() has run: the program is ending.
    bool ended() const { return _ended; }
    // Kills the processes that work under a Hold watches, and keeps such work from starting more: at the start
    // of the end, since no phone setting waits on them.
    void stopHeld();
    // Whether work under a Hold starts no process any more.
    bool heldStopped() const { return _ended || _heldStopped; }

    // Work that starts a program of its own rather than through run() (the image converters): the runner
    // counts it as busy while the hold lives, and killAll() kills the process it watches.
    class Hold;

    static constexpr const char *exitLinePrefix = "__EXIT__:";
    // "16 MiB", "64 KiB": the limit as the notes name it.
    static QString describeLimit(qsizetype characters);
    static constexpr int kAfcPermits = 3;

private:
    struct ActiveRun {
        int &count;
        explicit ActiveRun(int &count) : count(count) { ++count; }
        ~ActiveRun() { --count; }
        ActiveRun(const ActiveRun &) = delete;
        ActiveRun &operator=(const ActiveRun &) = delete;
    };
    int _active = 0;
    // The processes of the runs under way.
    struct TrackedRun {
        std::vector<ToolProcess> &list;
        ToolProcess process;
        TrackedRun(std::vector<ToolProcess> &list, ToolProcess process) : list(list), process(process) {
            list.push_back(process);
        }
        ~TrackedRun() {
            std::erase_if(list, [this](const ToolProcess &p) { return p._control == process._control; });
        }
        TrackedRun(const TrackedRun &) = delete;
        TrackedRun &operator=(const TrackedRun &) = delete;
    };
    std::vector<ToolProcess> _runs;
    class ToolThread;
    // Started on the first run.
    std::unique_ptr<ToolThread> _toolThread;
    ToolThread &_thread();
    // The started processes of the streams under way.
    struct Tracked {
        std::vector<QPointer<QProcess>> &list;
        QProcess *process;
        Tracked(std::vector<QPointer<QProcess>> &list, QProcess *process) : list(list), process(process) {
            list.emplace_back(process);
        }
        ~Tracked() {
            std::erase_if(list, [this](const QPointer<QProcess> &p) { return !p || p.data() == process; });
        }
        Tracked(const Tracked &) = delete;
        Tracked &operator=(const Tracked &) = delete;
    };
    std::vector<QPointer<QProcess>> _processes;
    // The processes that Holds watch.
    std::vector<QPointer<QProcess>> _held;
    bool _ended = false;
    bool _heldStopped = false;
};

class ProcessRunner::Hold {
public:
    explicit Hold(ProcessRunner &runner) : _runner(runner), _active(runner._active) {}
    ~Hold() { _unwatch(); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;
    // The started process, until it ends or the hold goes.
    void watch(QProcess *process) {
        _unwatch();
        _runner._held.emplace_back(process);
        _watched = process;
    }

private:
    void _unwatch() {
        if (!_watched)
            return;
        std::erase_if(_runner._held, [this](const QPointer<QProcess> &p) { return !p || p.data() == _watched; });
        _watched = nullptr;
    }
    ProcessRunner &_runner;
    const ActiveRun _active;
    QProcess *_watched = nullptr;
};

namespace ProcessWait {
// Completes when the process has left the starting state: true when it runs, false when it failed to start.
QCoro::Task<bool> started(QProcess &process);
// Completes when the process has exited (true) or the time-out passed (false); a negative time-out waits
// forever.
QCoro::Task<bool> finished(QProcess &process, std::chrono::milliseconds timeout);
// The exit code as the tools' callers read it: a process ended by a signal reports minus the signal number.
int exitCodeOf(const QProcess &process);
// Kills a process without blocking; the object deletes itself once the process has been reaped.
void killAndForget(std::unique_ptr<QProcess> process);
QProcessEnvironment toProcessEnvironment(const Environment &env);
} // namespace ProcessWait
