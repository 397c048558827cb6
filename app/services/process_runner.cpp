/*
 * Runs external tools off the caller's thread and hands their results back to coroutines. run
 * packs the program, arguments, environment, time-out and output limit into a RunJob and posts it
 * to a thread created on first use; there a RunOnThread owns the QProcess, captures both streams,
 * enforces the limits and fulfils two promises: one when the program started or failed to start,
 * one when it ended. The caller steers the running process through ToolProcess, whose shared
 * Control is filled in on that thread under its mutex and emptied when the run ends. stream
 * instead runs the backup tool on the caller's thread, reads its stdout and stderr through pipes
 * of its own, splits them into lines under a stall watchdog, and ends with a line carrying the
 * exit code. killAll and stopHeld reach runs through the tracked lists, and set flags that run and
 * stream check right after a start.
 */
#include "services/process_runner.h"

#include "core/utils/signal_wait.h"
#include "core/utils/worker.h"

#include <QDeadlineTimer>
#include <QFutureWatcher>
#include <QMutex>
#include <QPromise>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QThread>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

// ---- waiting on processes ---------------------------------------------------------------------------------

namespace ProcessWait {

QCoro::Task<bool> started(QProcess &process) {
    // Waits through the Starting state only; a failed start leaves Starting for NotRunning, so the
    // result tells a start from a failure.
    while (process.state() == QProcess::Starting)
        co_await SignalWait(&process, &QProcess::stateChanged);
    co_return process.state() == QProcess::Running;
}

QCoro::Task<bool> finished(QProcess &process, std::chrono::milliseconds timeout) {
    // A negative timeout means no deadline at all, not an already expired one.
    QDeadlineTimer deadline(timeout.count() < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                : QDeadlineTimer(timeout));
    while (process.state() != QProcess::NotRunning) {
        // The time left is recomputed on every turn, because each state change uses up part of the
        // same deadline.
        const auto left = deadline.isForever() ? std::chrono::milliseconds(-1)
                                               : std::chrono::milliseconds(deadline.remainingTime());
        if (!deadline.isForever() && left.count() <= 0)
            co_return false;
        const bool changed = co_await SignalWait(&process, &QProcess::stateChanged, left);
        // A wait that ended without a state change and past the deadline gets one last look, in
        // case the process stopped just as the time ran out.
        if (!changed && !deadline.isForever() && deadline.hasExpired())
            co_return process.state() == QProcess::NotRunning;
    }
    co_return true;
}

int exitCodeOf(const QProcess &process) {
    // A crash is folded into a negative code so that callers see it apart from a normal exit; for
    // example, a crash with exitCode 11 gives -11, and one with 0 gives -1.
    if (process.exitStatus() == QProcess::CrashExit)
        return process.exitCode() > 0 ? -process.exitCode() : -1;
    return process.exitCode();
}

void killAndForget(std::unique_ptr<QProcess> process) {
    if (!process)
        return;
    // From here the QProcess owns itself: it is deleted on the next event-loop turn, or once its
    // finished signal comes after the kill.
    QProcess *p = process.release();
    if (p->state() == QProcess::NotRunning) {
        p->deleteLater();
        return;
    }
    QObject::connect(p, &QProcess::finished, p, &QObject::deleteLater);
    p->kill();
}

QProcessEnvironment toProcessEnvironment(const Environment &env) {
    QProcessEnvironment pe;
    for (auto it = env.cbegin(); it != env.cend(); ++it)
        pe.insert(it.key(), it.value());
    return pe;
}

} // namespace ProcessWait

// ---- line splitter
// -----------------------------------------------------------------------------------------

QStringList CrLfSplitter::push(const QString &chunk) {
    // After an overflow the splitter stays silent for good; every later chunk is dropped.
    QStringList lines;
    if (_overflowed)
        return lines;
    // Only the new chunk is scanned: the carry holds no break, so a long line costs its length once.
    qsizetype start = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const QChar c = chunk.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        // Each CR or LF ends a piece made of the carried text plus the chunk up to the break; so
        // "\r\n" yields a single line, because the empty piece between the two characters is
        // dropped.
        QString piece = std::exchange(_carry, QString());
        piece += QStringView(chunk).mid(start, i - start);
        // Pieces that are only whitespace are not lines; for example, carry "ab" and chunk "c\n
        // \nd" give ["abc"] and leave "d" carried.
        if (!piece.trimmed().isEmpty())
            lines << std::move(piece);
        start = i + 1;
    }
    _carry += QStringView(chunk).mid(start);
    // Only the text still waiting for its break is measured against _maxLine; once it grows past
    // that, it is released and the overflow is reported through overflowed().
    if (_carry.size() > _maxLine) {
        _overflowed = true;
        _carry.clear();
        _carry.squeeze();
    }
    return lines;
}

QStringList CrLfSplitter::finish() {
    QStringList lines;
    // The unterminated tail counts as a last line only when it holds something other than
    // whitespace; after an overflow it is always empty.
    if (!_carry.trimmed().isEmpty())
        lines << _carry;
    _carry.clear();
    return lines;
}

// ---- runner
// ------------------------------------------------------------------------------------------------

QString ProcessRunner::pathFor(const QString &tool) {
    // Throws rather than returning an empty path, so that no run starts with a program it cannot
    // find.
    const BinaryInfo info = locator.find(tool);
    if (!info.path)
        throw ToolNotFoundException(tool);
    return *info.path;
}

Environment ProcessRunner::environment() {
    Environment env = locator.context().env;
    const Platform &platform = locator.context().platform;
    const QString key = platform.pathKey(env);
    // The locator's extra directories come first, so they are searched before the inherited ones;
    // the empty entry left by a missing path variable is removed before joining with the
    // platform's separator.
    QStringList items = locator.extraPathDirs();
    items << env.value(key);
    items.removeAll(QString());
    env.insert(key, items.join(platform.pathListSeparator()));
    return env;
}

QString ProcessRunner::describeLimit(qsizetype characters) {
    constexpr qsizetype mib = 1024 * 1024;
    // Whole mebibytes are shown as MiB, anything else as KiB rounded down but never below 1:
    // 1048576 gives "1 MiB", 1572864 gives "1536 KiB", 500 gives "1 KiB".
    if (characters >= mib && characters % mib == 0)
        return QStringLiteral("%1 MiB").arg(characters / mib);
    return QStringLiteral("%1 KiB").arg(std::max<qsizetype>(1, characters / 1024));
}

namespace {

// One output stream of a run: decoded as it comes, kept up to a limit.
struct Capture {
    QStringDecoder decoder{QStringDecoder::Utf8};
    QString text;

    // False once the text would pass the limit; it then keeps what fitted.
    bool take(const QByteArray &bytes, qsizetype limit) {
        // The decoder keeps its state between chunks, so a UTF-8 sequence split across two reads
        // still decodes correctly; the limit counts QString characters, not bytes.
        text += decoder(bytes);
        if (text.size() <= limit)
            return true;
        text.truncate(limit);
        return false;
    }
};

// How a run began: empty when its program runs, else why it could not start.
struct RunStart {
    std::optional<QString> failure;
};

struct RunEnd {
    int exitCode = 0;
    QString out;
    QString err;
};

} // namespace

struct ToolProcess::Control {
    // Guards every field: the caller's thread reads and writes them through ToolProcess while the
    // runner's thread fills them in and clears them.
    QMutex mutex;
    // Set on the runner's thread while the process runs.
    QProcess *process = nullptr;
    qint64 pid = 0;
    // Remembers a kill asked for before the process was registered, so that _started can apply it.
    bool killAsked = false;
};

namespace {

// Runs f on the process's own thread, unless the run has ended.
template <typename F> void onProcessThread(ToolProcess::Control &c, F f) {
    const QMutexLocker lock(&c.mutex);
    // A null process means the run has not started yet or has already ended; the call is then
    // dropped. The call is queued because the QProcess lives on the runner's thread.
    if (c.process)
        QMetaObject::invokeMethod(c.process, [p = c.process, f = std::move(f)] { f(*p); }, Qt::QueuedConnection);
}

} // namespace

void ToolProcess::kill() const {
    if (!_control)
        return;
    {
        const QMutexLocker lock(&_control->mutex);
        // The flag is set before the queued kill, so that a kill arriving before _started
        // registers the process still takes effect there.
        _control->killAsked = true;
    }
    onProcessThread(*_control, [](QProcess &p) { p.kill(); });
}

void ToolProcess::write(const QByteArray &bytes) const {
    if (_control)
        onProcessThread(*_control, [bytes](QProcess &p) { p.write(bytes); });
}

void ToolProcess::closeWriteChannel() const {
    if (_control)
        onProcessThread(*_control, [](QProcess &p) { p.closeWriteChannel(); });
}

bool ToolProcess::running() const {
    if (!_control)
        return false;
    const QMutexLocker lock(&_control->mutex);
    // True only between _started and _finished.
    return _control->process != nullptr;
}

qint64 ToolProcess::processId() const {
    if (!_control)
        return 0;
    const QMutexLocker lock(&_control->mutex);
    return _control->pid;
}

namespace {

// What a run hands to the runner's thread, and what it gets back from there.
struct RunJob {
    QString path;
    QStringList args;
    QProcessEnvironment env;
    std::chrono::milliseconds timeout;
    qsizetype limit;
    // Shared with the ToolProcess handed to the caller, so the handle outlives the run and then
    // sees a null process.
    std::shared_ptr<ToolProcess::Control> control = std::make_shared<ToolProcess::Control>();
    // Two separate promises, so that the caller can tell a failed start apart from a tool that ran
    // and failed.
    QPromise<worker_detail::Outcome<RunStart>> started;
    QPromise<worker_detail::Outcome<RunEnd>> ended;
};

// One run on the runner's thread: starts the program, reads both streams as they come, enforces the time-out
// and the output limit, and hands the outcome back. Deletes itself when done.
class RunOnThread : public QObject {
public:
    RunOnThread(std::shared_ptr<RunJob> job, QObject *parent) : QObject(parent), _job(std::move(job)) {
        _process = new QProcess(this);
        _process->setProgram(_job->path);
        _process->setArguments(_job->args);
        _process->setProcessEnvironment(_job->env);
        connect(_process, &QProcess::readyReadStandardOutput, this,
                [this] { _drain(_out, _process->readAllStandardOutput()); });
        connect(_process, &QProcess::readyReadStandardError, this,
                [this] { _drain(_err, _process->readAllStandardError()); });
        connect(_process, &QProcess::started, this, &RunOnThread::_started);
        connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
            // FailedToStart is acted on only before the started signal; later errors end in
            // finished instead.
            if (error == QProcess::FailedToStart && !_running)
                _failedToStart();
        });
        connect(_process, &QProcess::finished, this, [this] { _finished(); });
        _timer.setSingleShot(true);
        connect(&_timer, &QTimer::timeout, this, &RunOnThread::_timedOut);
        _process->start();
    }

private:
    void _started() {
        _running = true;
        bool kill = false;
        {
            const QMutexLocker lock(&_job->control->mutex);
            _job->control->process = _process;
            // The process is registered and the kill flag read under one lock, so a kill() call
            // either sees the process or leaves its flag for this check.
            _job->control->pid = _process->processId();
            kill = _job->control->killAsked;
        }
        if (kill)
            _process->kill();
        _job->started.addResult(worker_detail::Outcome<RunStart>{RunStart{}, {}});
        _job->started.finish();
        // A negative time-out means no timer at all.
        if (_job->timeout.count() >= 0)
            _timer.start(_job->timeout);
    }

    void _failedToStart() {
        _job->started.addResult(worker_detail::Outcome<RunStart>{RunStart{_process->errorString()}, {}});
        _job->started.finish();
        // ended is finished with no result; the caller stops at the start failure and never waits
        // for it.
        _job->ended.finish();
        deleteLater();
    }

    // A tool that never stops talking is stopped at the limit instead of filling memory until its time-out.
    void _drain(Capture &capture, const QByteArray &bytes) {
        if (_overflowed)
            return;
        // Once the limit is passed, both streams are ignored from then on and the process is
        // killed; _finished reports the overflow.
        if (!capture.take(bytes, _job->limit)) {
            _overflowed = true;
            _process->kill();
        }
    }

    void _timedOut() {
        // An overflow has already killed the process, and a second time-out would only append its
        // note again.
        if (_timedOutAt || _overflowed)
            return;
        _timedOutAt = true;
        _process->kill();
        _drain(_err, _process->readAllStandardError());
        if (!_overflowed)
            _err.text += QStringLiteral("\nTimed out after %1s")
                             .arg(std::chrono::duration_cast<std::chrono::seconds>(_job->timeout).count());
        // A process that the kill does not end within this time is left to end on its own.
        disconnect(&_timer, nullptr, this, nullptr);
        // The same single-shot timer now acts as a five-second grace period: if no finished signal
        // arrives by then, _finished runs anyway.
        connect(&_timer, &QTimer::timeout, this, [this] { _finished(); });
        _timer.start(std::chrono::seconds(5));
    }

    void _finished() {
        // Both the finished signal and the grace timer can call this; only the first call counts.
        if (_done)
            return;
        _done = true;
        _timer.stop();
        // A timed-out run reports -9 whatever the killed process's own exit status is.
        int exitCode = _timedOutAt ? -9 : ProcessWait::exitCodeOf(*_process);
        _drain(_out, _process->readAllStandardOutput());
        _drain(_err, _process->readAllStandardError());
        {
            const QMutexLocker lock(&_job->control->mutex);
            // From here kill, write and closeWriteChannel on the caller's handle are dropped.
            _job->control->process = nullptr;
        }
        _process->disconnect(this);
        if (_process->state() != QProcess::NotRunning) {
            // A process still running after the grace period is detached from this object, so that
            // deleting this object does not take the process with it; killAndForget deletes it
            // once it ends.
            _process->setParent(nullptr);
            ProcessWait::killAndForget(std::unique_ptr<QProcess>(_process));
        }
        // An overflow also reports -9, with a note naming the limit, for example "Stopped after
        // more than 1 MiB of output".
        if (_overflowed) {
            exitCode = -9;
            _err.text += QStringLiteral("\nStopped after more than %1 of output")
                             .arg(ProcessRunner::describeLimit(_job->limit));
        }
        _job->ended.addResult(
            worker_detail::Outcome<RunEnd>{RunEnd{exitCode, std::move(_out.text), std::move(_err.text)}, {}});
        _job->ended.finish();
        deleteLater();
    }

    std::shared_ptr<RunJob> _job;
    QProcess *_process;
    QTimer _timer;
    Capture _out, _err;
    bool _running = false;
    bool _overflowed = false;
    bool _timedOutAt = false;
    bool _done = false;
};

// The outcome that the runner's thread handed back; an error when the thread went before it could.
template <typename T> QCoro::Task<T> outcomeOf(QFuture<worker_detail::Outcome<T>> future, const QString &path) {
    QFutureWatcher<worker_detail::Outcome<T>> watcher;
    watcher.setFuture(future);
    // Finishing the watcher is the only way out of this loop; a promise destroyed along with the
    // thread also counts as finished.
    while (!watcher.isFinished())
        co_await SignalWait(&watcher, &QFutureWatcherBase::finished);
    // No result means the promise ended without one, as ended does after a failed start or when
    // the thread deleted the run first.
    if (future.resultCount() == 0)
        throw ProcessStartException(path, QStringLiteral("the runner stopped"));
    co_return worker_detail::resultOf(future.takeResult());
}

} // namespace

// The runner's own thread with its event loop; the runs' objects live on it and go with it.
class ProcessRunner::ToolThread : public QThread {
public:
    ToolThread() {
        setObjectName(QStringLiteral("tool runs"));
        // Runs are created as children of _home, so they live on this thread and can all be found
        // there when the thread goes.
        _home.moveToThread(this);
        start();
    }
    ~ToolThread() override {
        // Deleted on the thread itself: the processes that still run are killed with their objects.
        QMetaObject::invokeMethod(&_home, [this] {
            const QObjectList runs = _home.children();
            qDeleteAll(runs);
            quit();
        });
        wait();
    }
    void post(std::shared_ptr<RunJob> job) {
        // Queued onto the runner's thread, because _home lives there; the run is parented to _home
        // and deletes itself when done.
        QMetaObject::invokeMethod(&_home, [this, job = std::move(job)]() mutable {
            new RunOnThread(std::move(job), &_home);
        });
    }

private:
    QObject _home;
};

ProcessRunner::ProcessRunner(BinaryLocator &locator) : locator(locator) {}

ProcessRunner::~ProcessRunner() = default;

ProcessRunner::ToolThread &ProcessRunner::_thread() {
    // The thread is started only by the first run.
    if (!_toolThread)
        _toolThread = std::make_unique<ToolThread>();
    return *_toolThread;
}

QCoro::Task<ProcessOutput> ProcessRunner::run(QString tool, QStringList args,
                                              std::chrono::milliseconds timeout, RunOptions options) {
    // Placed first, so the guard also covers the path lookup that may throw.
    const ActiveRun active(_active);
    const QString path = pathFor(tool);
    auto job = std::make_shared<RunJob>();
    job->path = path;
    job->args = std::move(args);
    Environment env = environment();
    // Values from the run's options override the computed environment, including its path
    // variable.
    for (auto it = options.extraEnv.cbegin(); it != options.extraEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    job->env = ProcessWait::toProcessEnvironment(env);
    job->timeout = timeout;
    job->limit = outputLimit;
    // Both futures are taken before job is moved to the thread, which fulfils the promises from
    // there on.
    QFuture<worker_detail::Outcome<RunStart>> started = job->started.future();
    QFuture<worker_detail::Outcome<RunEnd>> ended = job->ended.future();
    job->started.start();
    job->ended.start();
    // The handle shares Control with the job, so the caller can steer the process after job has
    // been handed over.
    const ToolProcess process(job->control);
    _thread().post(std::move(job));

    const RunStart start = co_await outcomeOf(std::move(started), path);
    if (start.failure)
        throw ProcessStartException(path, *start.failure);
    // The run becomes reachable by killAll only after its start has been confirmed; the _ended
    // check below covers a killAll that came in between.
    const TrackedRun tracked(_runs, process);
    // killAll() came while the tool was starting, before it could be seen.
    if (_ended)
        process.kill();
    if (options.onProcess)
        options.onProcess(process);
    RunEnd end = co_await outcomeOf(std::move(ended), path);

    ProcessOutput output{end.exitCode, std::move(end.out), std::move(end.err)};
    if (options.throwOnError && output.exitCode != 0)
        throw ToolFailedException(tool, output);
    co_return output;
}

namespace {
// A copy: a kill may end a run, which takes its process off the list.
void killRunning(std::vector<QPointer<QProcess>> processes) {
    for (const QPointer<QProcess> &process : processes) {
        if (process && process->state() != QProcess::NotRunning)
            process->kill();
    }
}
} // namespace

void ProcessRunner::killAll() {
    // Left set, so any run or stream that starts from now on is killed as soon as its start is
    // seen.
    _ended = true;
    // Iterates over a copy, for the same reason as killRunning.
    for (const ToolProcess &run : std::vector<ToolProcess>(_runs))
        run.kill();
    killRunning(_processes);
    killRunning(_held);
}

void ProcessRunner::stopHeld() {
    // Only set here; whoever reads it is not in this file.
    _heldStopped = true;
    killRunning(_held);
}

// ---- stream ------------------------------------------------------------------------------------------------

namespace {

// One read end of a pipe that the child writes its stdout or stderr into; reports each chunk and the end.
class PipeReader : public QObject {
    Q_OBJECT
public:
    explicit PipeReader(int fd) : _fd(fd), _notifier(fd, QSocketNotifier::Read) {
        connect(&_notifier, &QSocketNotifier::activated, this, &PipeReader::readSome);
    }
    ~PipeReader() override { close(); }

    void close() {
        if (_fd < 0)
            return;
        _notifier.setEnabled(false);
        ::close(_fd);
        _fd = -1;
    }

signals:
    void chunk(const QString &text);
    void ended();

private:
    void readSome() {
        char buffer[16384];
        // The notifier reports the descriptor as readable, so this read returns at once: bytes, 0
        // at end of stream, or an error.
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n > 0) {
            emit chunk(_decoder(QByteArrayView(buffer, n)));
            return;
        }
        // An interrupted read or a spurious wake-up is simply retried on the next notification.
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            return;
        // End of the stream, or an error, which counts as its end.
        close();
        emit ended();
    }

    int _fd;
    QSocketNotifier _notifier;
    QStringDecoder _decoder{QStringDecoder::Utf8};
};

// Runs the backup tool and turns both of its output streams into one queue of lines, with the stall watchdog.
class LineStream : public QObject {
    Q_OBJECT
public:
    LineStream(const StreamTimings &timings, qsizetype lineLimit) : _timings(timings), _lineLimit(lineLimit) {
        _watchdog.setSingleShot(true);
        connect(&_watchdog, &QTimer::timeout, this, &LineStream::stalled);
    }

    ~LineStream() override {
        _watchdog.stop();
        // The pipe readers are closed before the process is killed and handed to killAndForget.
        _readers.clear();
        ProcessWait::killAndForget(std::move(process));
    }

    // Starts the program with its stdout and stderr on pipes of our own, so that the end of each is seen.
    bool start(const QString &path, const QStringList &args, const Environment &env) {
        int outPipe[2], errPipe[2];
        // O_CLOEXEC keeps these descriptors out of any other program started while they are open;
        // dup2 in the child clears the flag on the copies it makes, so only stdout and stderr
        // survive exec.
        if (::pipe2(outPipe, O_CLOEXEC) != 0)
            return false;
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            ::close(outPipe[0]);
            ::close(outPipe[1]);
            return false;
        }
        process = std::make_unique<QProcess>();
        process->setProgram(path);
        process->setArguments(args);
        process->setProcessEnvironment(ProcessWait::toProcessEnvironment(env));
        // Sends QProcess's own streams to the null device so that it creates no pipes of its own;
        // the child modifier then points both descriptors at our pipes.
        process->setStandardOutputFile(QProcess::nullDevice());
        process->setStandardErrorFile(QProcess::nullDevice());
        const int outWrite = outPipe[1], errWrite = errPipe[1];
        process->setChildProcessModifier([outWrite, errWrite] {
            ::dup2(outWrite, STDOUT_FILENO);
            ::dup2(errWrite, STDERR_FILENO);
        });
        process->start();
        ::close(outPipe[1]);
        ::close(errPipe[1]);
        for (int fd : {outPipe[0], errPipe[0]}) {
            auto reader = std::make_unique<PipeReader>(fd);
            // Each stream gets its own splitter, so a partial line on stdout is never joined with
            // text from stderr.
            auto splitter = std::make_shared<CrLfSplitter>(_lineLimit);
            connect(reader.get(), &PipeReader::chunk, this, [this, splitter](const QString &text) {
                forward(splitter->push(text));
                if (splitter->overflowed())
                    overflow();
            });
            connect(reader.get(), &PipeReader::ended, this, [this, splitter] {
                forward(splitter->finish());
                streamEnded();
            });
            _readers.push_back(std::move(reader));
        }
        // Returns false only when the pipes could not be made; a program that fails to start is
        // detected by the caller through ProcessWait::started.
        return true;
    }

    void armWatchdog() { _watchdog.start(_timings.stallTimeout); }

    std::unique_ptr<QProcess> process;
    QStringList lines;
    bool outputDone = false;
    bool watchdogFired = false;
    bool overflowed = false;

signals:
    void progressed();

private:
    void forward(const QStringList &more) {
        if (more.isEmpty() || outputDone)
            return;
        lines << more;
        // Output restarts the watchdog only while it is running: nothing before armWatchdog starts
        // it, and nothing after it stops restarts it.
        if (_watchdog.isActive())
            _watchdog.start(_timings.stallTimeout);
        emit progressed();
    }

    void stalled() {
        watchdogFired = true;
        // The note is added only while output is still expected; forward drops lines after
        // outputDone.
        if (!outputDone)
            lines << QStringLiteral("Timed out after 10m without output");
        if (process)
            process->kill();
        emit progressed();
    }

    // A line that never ends: the tool is stopped, as the watchdog would stop a silent one.
    void overflow() {
        if (overflowed)
            return;
        overflowed = true;
        forward({QStringLiteral("Stopped after more than %1 of output without a line break")
                     .arg(ProcessRunner::describeLimit(_lineLimit))});
        if (process)
            process->kill();
    }

    void streamEnded() {
        // Output is done only when both stdout and stderr have ended.
        if (--_openStreams > 0)
            return;
        outputDone = true;
        _watchdog.stop();
        emit progressed();
    }

    StreamTimings _timings;
    qsizetype _lineLimit;
    QTimer _watchdog;
    int _openStreams = 2;
    std::vector<std::unique_ptr<PipeReader>> _readers;
};

} // namespace

QCoro::AsyncGenerator<QString> ProcessRunner::stream(QStringList args, OnProcess onProcess) {
    const ActiveRun active(_active);
    const QString tool = QStringLiteral("idevicebackup2");
    const QString path = pathFor(tool);
    // Lives on this coroutine's frame, so a consumer that abandons the stream destroys it, which
    // kills the process.
    LineStream pump(streamTimings, outputLimit);
    if (!pump.start(path, args, environment()))
        throw ProcessStartException(path, QStringLiteral("could not create pipes"));
    // A start failure throws before the process is tracked, so killAll never reaches a process
    // that did not start.
    if (!co_await ProcessWait::started(*pump.process))
        throw ProcessStartException(path, pump.process->errorString());
    const Tracked tracked(_processes, pump.process.get());
    if (_ended)
        pump.process->kill();
    if (onProcess)
        onProcess(pump.process.get());
    // Armed only now, so the stall time-out counts from the confirmed start and not from process
    // creation.
    pump.armWatchdog();

    // Each line resumes its readers on this stack, and theirs on it: a turn of the loop now and then lets it
    // unwind, so that a burst of many lines cannot overflow it.
    constexpr int kLinesATurn = 32;
    int inARow = 0;
    while (true) {
        while (!pump.lines.isEmpty()) {
            QString line = pump.lines.takeFirst();
            co_yield line;
            if (++inARow % kLinesATurn == 0)
                co_await nextTurn();
        }
        // The loop ends only when the queue is empty and both streams have ended, so no queued
        // line is lost.
        if (pump.outputDone)
            break;
        co_await SignalWait(&pump, &LineStream::progressed);
    }

    // Stays -9 when the process does not exit within exitWait and is killed.
    int exitCode = -9;
    if (co_await ProcessWait::finished(*pump.process, streamTimings.exitWait)) {
        exitCode = ProcessWait::exitCodeOf(*pump.process);
    } else {
        pump.process->kill();
    }
    // A watchdog stop or an overflow reports -9 even if the killed process exited with another
    // code.
    if (pump.watchdogFired || pump.overflowed)
        exitCode = -9;
    // The last item is always this line, for example the prefix followed by "0" for a clean exit
    // or "-9" for a stopped one.
    QString exitLine = QString::fromLatin1(exitLinePrefix) + QString::number(exitCode);
    co_yield exitLine;
}

#include "process_runner.moc"
