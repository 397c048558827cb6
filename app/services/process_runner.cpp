#include "services/process_runner.h"

#include "core/utils/signal_wait.h"

#include <QDeadlineTimer>
#include <QSocketNotifier>
#include <QStringDecoder>
#include <QTimer>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

using namespace std::chrono_literals;

// ---- waiting on processes ---------------------------------------------------------------------------------

namespace ProcessWait {

QCoro::Task<bool> started(QProcess &process) {
    while (process.state() == QProcess::Starting)
        co_await SignalWait(&process, &QProcess::stateChanged);
    co_return process.state() == QProcess::Running;
}

QCoro::Task<bool> finished(QProcess &process, std::chrono::milliseconds timeout) {
    QDeadlineTimer deadline(timeout.count() < 0 ? QDeadlineTimer(QDeadlineTimer::Forever)
                                                : QDeadlineTimer(timeout));
    while (process.state() != QProcess::NotRunning) {
        const auto left = deadline.isForever() ? std::chrono::milliseconds(-1)
                                               : std::chrono::milliseconds(deadline.remainingTime());
        if (!deadline.isForever() && left.count() <= 0)
            co_return false;
        const bool changed = co_await SignalWait(&process, &QProcess::stateChanged, left);
        if (!changed && !deadline.isForever() && deadline.hasExpired())
            co_return process.state() == QProcess::NotRunning;
    }
    co_return true;
}

int exitCodeOf(const QProcess &process) {
    if (process.exitStatus() == QProcess::CrashExit)
        return process.exitCode() > 0 ? -process.exitCode() : -1;
    return process.exitCode();
}

void killAndForget(std::unique_ptr<QProcess> process) {
    if (!process)
        return;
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
    QStringList lines;
    if (_overflowed)
        return lines;
    // Only the new chunk is scanned: the carry holds no break, so a long line costs its length once.
    qsizetype start = 0;
    for (qsizetype i = 0; i < chunk.size(); ++i) {
        const QChar c = chunk.at(i);
        if (c != u'\r' && c != u'\n')
            continue;
        QString piece = std::exchange(_carry, QString());
        piece += QStringView(chunk).mid(start, i - start);
        if (!piece.trimmed().isEmpty())
            lines << std::move(piece);
        start = i + 1;
    }
    _carry += QStringView(chunk).mid(start);
    if (_carry.size() > _maxLine) {
        _overflowed = true;
        _carry.clear();
        _carry.squeeze();
    }
    return lines;
}

QStringList CrLfSplitter::finish() {
    QStringList lines;
    if (!_carry.trimmed().isEmpty())
        lines << _carry;
    _carry.clear();
    return lines;
}

// ---- runner
// ------------------------------------------------------------------------------------------------

QString ProcessRunner::pathFor(const QString &tool) {
    const BinaryInfo info = locator.find(tool);
    if (!info.path)
        throw ToolNotFoundException(tool);
    return *info.path;
}

Environment ProcessRunner::environment() {
    Environment env = locator.context().env;
    const Platform &platform = locator.context().platform;
    const QString key = platform.pathKey(env);
    QStringList items = locator.extraPathDirs();
    items << env.value(key);
    items.removeAll(QString());
    env.insert(key, items.join(platform.pathListSeparator()));
    return env;
}

QString ProcessRunner::describeLimit(qsizetype characters) {
    constexpr qsizetype mib = 1024 * 1024;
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
        text += decoder(bytes);
        if (text.size() <= limit)
            return true;
        text.truncate(limit);
        return false;
    }
};

} // namespace

QCoro::Task<ProcessOutput> ProcessRunner::run(QString tool, QStringList args,
                                              std::chrono::milliseconds timeout, RunOptions options) {
    const ActiveRun active(_active);
    const QString path = pathFor(tool);
    const qsizetype limit = outputLimit;
    // The buffers outlive the process object, whose signals write into them.
    Capture out, err;
    bool overflowed = false;
    auto process = std::make_unique<QProcess>();
    process->setProgram(path);
    process->setArguments(args);
    Environment env = environment();
    for (auto it = options.extraEnv.cbegin(); it != options.extraEnv.cend(); ++it)
        env.insert(it.key(), it.value());
    process->setProcessEnvironment(ProcessWait::toProcessEnvironment(env));
    QProcess *p = process.get();
    // A tool that never stops talking is stopped at the limit instead of filling memory until its time-out.
    const auto drain = [&](Capture &capture, QByteArray bytes) {
        if (overflowed)
            return;
        if (!capture.take(bytes, limit)) {
            overflowed = true;
            p->kill();
        }
    };
    QObject::connect(p, &QProcess::readyReadStandardOutput, p,
                     [&] { drain(out, p->readAllStandardOutput()); });
    QObject::connect(p, &QProcess::readyReadStandardError, p, [&] { drain(err, p->readAllStandardError()); });

    process->start();
    if (!co_await ProcessWait::started(*process))
        throw ProcessStartException(path, process->errorString());
    const Tracked tracked(_processes, p);
    // killAll() came while the tool was starting, before it could be seen.
    if (_ended)
        p->kill();
    if (options.onProcess)
        options.onProcess(p);

    int exitCode = 0;
    if (co_await ProcessWait::finished(*process, timeout)) {
        exitCode = ProcessWait::exitCodeOf(*process);
    } else if (!overflowed) {
        process->kill();
        drain(err, p->readAllStandardError());
        if (!overflowed)
            err.text += QStringLiteral("\nTimed out after %1s")
                            .arg(std::chrono::duration_cast<std::chrono::seconds>(timeout).count());
        exitCode = -9;
        co_await ProcessWait::finished(*process, 5s);
    }
    drain(out, p->readAllStandardOutput());
    drain(err, p->readAllStandardError());
    p->disconnect();
    if (process->state() != QProcess::NotRunning)
        ProcessWait::killAndForget(std::move(process));
    if (overflowed) {
        exitCode = -9;
        err.text += QStringLiteral("\nStopped after more than %1 of output").arg(describeLimit(limit));
    }

    ProcessOutput output{exitCode, std::move(out.text), std::move(err.text)};
    if (options.throwOnError && exitCode != 0)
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
    _ended = true;
    killRunning(_processes);
    killRunning(_held);
}

void ProcessRunner::stopHeld() {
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
        const ssize_t n = ::read(_fd, buffer, sizeof buffer);
        if (n > 0) {
            emit chunk(_decoder(QByteArrayView(buffer, n)));
            return;
        }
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
        _readers.clear();
        ProcessWait::killAndForget(std::move(process));
    }

    // Starts the program with its stdout and stderr on pipes of our own, so that the end of each is seen.
    bool start(const QString &path, const QStringList &args, const Environment &env) {
        int outPipe[2], errPipe[2];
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
        if (_watchdog.isActive())
            _watchdog.start(_timings.stallTimeout);
        emit progressed();
    }

    void stalled() {
        watchdogFired = true;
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
    LineStream pump(streamTimings, outputLimit);
    if (!pump.start(path, args, environment()))
        throw ProcessStartException(path, QStringLiteral("could not create pipes"));
    if (!co_await ProcessWait::started(*pump.process))
        throw ProcessStartException(path, pump.process->errorString());
    const Tracked tracked(_processes, pump.process.get());
    if (_ended)
        pump.process->kill();
    if (onProcess)
        onProcess(pump.process.get());
    pump.armWatchdog();

    while (true) {
        while (!pump.lines.isEmpty()) {
            QString line = pump.lines.takeFirst();
            co_yield line;
        }
        if (pump.outputDone)
            break;
        co_await SignalWait(&pump, &LineStream::progressed);
    }

    int exitCode = -9;
    if (co_await ProcessWait::finished(*pump.process, streamTimings.exitWait)) {
        exitCode = ProcessWait::exitCodeOf(*pump.process);
    } else {
        pump.process->kill();
    }
    if (pump.watchdogFired || pump.overflowed)
        exitCode = -9;
    QString exitLine = QString::fromLatin1(exitLinePrefix) + QString::number(exitCode);
    co_yield exitLine;
}

#include "process_runner.moc"
