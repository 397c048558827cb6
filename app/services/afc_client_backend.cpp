#include "services/afc_client_backend.h"

#include "core/utils/worker.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>
#ifdef Q_OS_UNIX
#include <sys/statvfs.h>
#else
#include <QStorageInfo>
#endif

namespace {

const QString kTool = QStringLiteral("afcclient");

bool skipLine(const QString &line) {
    static const QRegularExpression pattern(QStringLiteral("^(total\\s|afc:|error|ERROR|Usage|Listing)"));
    return pattern.match(line).hasMatch();
}

QStringList splitLines(const QString &output) {
    static const QRegularExpression breaks(QStringLiteral("[\\r\\n]+"));
    return output.split(breaks);
}

QString joinPath(const QString &folder, const QString &name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

std::optional<qint64> sizeCandidate(const QString &token) {
    bool ok = false;
    const qint64 value = token.toLongLong(&ok, 10);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

// The month of strftime's "%h" under the C locale, 1 to 12, or 0.
int monthOf(QStringView abbreviation) {
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (abbreviation == QLatin1String(months[i]))
            return i + 1;
    }
    return 0;
}

// One line of afcclient's own long listing: mode, links, owner, group, size, "%d %h %Y %H:%M:%S", then the
// name up to the end of the line, spaces and all.
std::optional<AfcEntry> toolLine(const QString &line, const QString &folder) {
    static const QRegularExpression pattern(QStringLiteral(
        "^\\s*(\\S{10})\\s+(\\d+)\\s+\\S+\\s+\\S+\\s+(\\d+)\\s+(\\d{1,2}) ([A-Z][a-z]{2}) (\\d{4}) "
        "(\\d{2}):(\\d{2}):(\\d{2}) (.+)$"));
    const QRegularExpressionMatch m = pattern.match(line);
    if (!m.hasMatch())
        return std::nullopt;
    AfcEntry entry;
    entry.name = m.captured(10);
    entry.path = joinPath(folder, entry.name);
    entry.isDir = m.capturedView(1).startsWith(u'd');
    entry.size = m.capturedView(3).toLongLong();
    const QDate date(m.capturedView(6).toInt(), monthOf(m.capturedView(5)), m.capturedView(4).toInt());
    const QTime time(m.capturedView(7).toInt(), m.capturedView(8).toInt(), m.capturedView(9).toInt());
    if (date.isValid() && time.isValid())
        entry.modified = QDateTime(date, time);
    return entry;
}

// A line in the ISO-dated form ("MODE LINKS OWNER SIZE yyyy-MM-dd HH:mm:ss NAME"), or a bare
// "TYPE SIZE NAME". Fewer than two words: none, and the whole output is not a long listing.
std::optional<AfcEntry> isoLine(const QString &line, const QString &folder) {
    static const QRegularExpression word(QStringLiteral("\\S+"));
    static const QRegularExpression datePattern(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}"));
    static const QRegularExpression timePattern(QStringLiteral("^[0-9]{2}:[0-9]{2}"));
    QStringList tokens;
    QList<qsizetype> ends;
    for (auto it = word.globalMatch(line); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        tokens << m.captured();
        ends << m.capturedEnd();
    }
    const qsizetype n = tokens.size();
    if (n < 2)
        return std::nullopt;

    AfcEntry entry;
    const QString &first = tokens.first();
    entry.isDir = first.startsWith(u'd') || first == u"S_IFDIR" || first.toUpper().contains(u"DIR");

    qsizetype dateAt = -1;
    for (qsizetype i = 1; i <= n - 2; ++i) {
        if (datePattern.match(tokens[i]).hasMatch()) {
            dateAt = i;
            break;
        }
    }
    if (dateAt < 0) {
        // No date to end the fields at: the name is the last word and the size the largest number.
        entry.name = tokens.last();
        for (qsizetype i = 1; i <= n - 2; ++i) {
            if (const auto c = sizeCandidate(tokens[i]); c && *c > entry.size)
                entry.size = *c;
        }
    } else {
        QString text = tokens[dateAt];
        qsizetype last = dateAt;
        if (dateAt + 1 < n - 1 && timePattern.match(tokens[dateAt + 1]).hasMatch()) {
            text += u'T' + tokens[dateAt + 1];
            last = dateAt + 1;
        }
        const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
        if (parsed.isValid())
            entry.modified = parsed;
        // The size is the last number before the date (0 for an empty file); the name is all after the time.
        for (qsizetype i = 1; i < dateAt; ++i) {
            if (const auto c = sizeCandidate(tokens[i]))
                entry.size = *c;
        }
        entry.name = line.mid(ends[last] + 1);
    }
    entry.path = joinPath(folder, entry.name);
    return entry;
}

// Whether the file system of path has less room left than bytes: the destination is full.
bool lacksRoomFor(const QString &path, qint64 bytes) {
#ifdef Q_OS_UNIX
    struct statvfs fs {};
    if (::statvfs(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), &fs) != 0)
        return false;
    return qint64(fs.f_bavail) * qint64(fs.f_frsize) < bytes;
#else
    return QStorageInfo(QFileInfo(path).absolutePath()).bytesAvailable() < bytes;
#endif
}

// What an answer to "ls -l" says.
struct LongAnswer {
    bool lacksLongListing = false;
    bool failed = false;
    std::optional<QList<AfcEntry>> entries;
};

// Thrown into the operations that were still waiting for a permit when the backend was closed.
class BackendClosed : public MessageException {
public:
    BackendClosed()
        : MessageException(QStringLiteral("The afcclient backend of this device was closed"),
                           Reason(QStringLiteral("failure.backend_closed"))) {}
};

} // namespace

AfcClientBackend::AfcClientBackend(ProcessRunner &runner, QString udid) : runner(runner), udid(std::move(udid)) {}

bool AfcClientBackend::_reportsFailure(const ProcessOutput &output) {
    // Progress of a big download is rewritten with carriage returns, so a line also ends at one.
    for (const QString &line : splitLines(output.stdOut)) {
        if (line.startsWith(QLatin1String("Error:")))
            return true;
    }
    return false;
}

QCoro::Task<ProcessOutput> AfcClientBackend::_run(QStringList args, std::chrono::milliseconds timeout,
                                                  bool throwOnError, OnToolProcess onProcess, bool *phoneGone) {
    args = QStringList{QStringLiteral("-u"), udid, QStringLiteral("--")} + args;
    const quint64 id = ++_nextId;
    struct Forget {
        AfcClientBackend *self;
        quint64 id;
        ~Forget() {
            std::erase_if(self->_running, [this](const ActiveDownload &d) { return d.id == id; });
        }
    } forget{this, id};
    const OnToolProcess track = [this, id, onProcess](const ToolProcess &process) {
        // Closed while the tool was starting: with another phone attached it would wait for this one until
        // its time-out.
        if (_closed) {
            process.kill();
            return;
        }
        _running.push_back({id, process, nullptr});
        if (onProcess)
            onProcess(process);
    };
    auto start = [&]() -> QCoro::Task<ProcessOutput> {
        if (_closed)
            throw BackendClosed();
        return runner.run(kTool, args, timeout, {.onProcess = track, .throwOnError = throwOnError});
    };
    ProcessOutput out = co_await runner.semaphore.run(start);
    // A run that connected saw the phone; one that this program killed or timed out tells nothing.
    bool gone = false;
    if (out.exitCode == 0) {
        _deviceAbsent = false;
    } else if (_reportsNoDevice(out)) {
        gone = true;
        _deviceAbsent = true;
    } else if (_diedBySignalNotSent(out)) {
        gone = !co_await _deviceListed();
        _deviceAbsent = gone;
    }
    if (phoneGone)
        *phoneGone = gone;
    co_return out;
}

bool AfcClientBackend::_diedBySignalNotSent(const ProcessOutput &output) {
    // The program only ever ends a tool with the kill signal (-9): an abort, a close, a time-out.
    return output.exitCode < 0 && output.exitCode != -9;
}

QCoro::Task<bool> AfcClientBackend::_deviceListed() {
    // The tool ends itself with SIGINT when its phone leaves, and the line that says so stays in its buffer
    // over a pipe: the device list tells whether the phone is still there. Without an answer the signal is
    // taken at its word.
    const std::optional<bool> listed = co_await _listedWithin(deviceListTimeout);
    co_return listed.value_or(false);
}

QCoro::Task<bool> AfcClientBackend::stillThere() {
    if (_closed)
        co_return false;
    // Without an answer nothing is known: the phone counts as there.
    const std::optional<bool> listed = co_await _listedWithin(stillThereTimeout);
    if (listed == false)
        _deviceAbsent = true;
    co_return listed.value_or(true);
}

QCoro::Task<std::optional<bool>> AfcClientBackend::_listedWithin(std::chrono::milliseconds timeout) {
    const QStringList args{QStringLiteral("-l")};
    try {
        const ProcessOutput out = co_await runner.run(QStringLiteral("idevice_id"), args, timeout);
        if (out.exitCode != 0)
            co_return std::nullopt;
        for (const QString &line : splitLines(out.stdOut)) {
            if (line.trimmed() == udid)
                co_return true;
        }
        co_return false;
    } catch (const std::exception &) {
    }
    co_return std::nullopt;
}

bool AfcClientBackend::_reportsNoDevice(const ProcessOutput &output) {
    static const QRegularExpression absent(
        QStringLiteral("^(No device found|ERROR: No device found|ERROR: Device .* not found)"));
    for (const QString &text : {output.stdErr, output.stdOut}) {
        for (const QString &line : splitLines(text)) {
            if (absent.match(line).hasMatch())
                return true;
        }
    }
    return false;
}

QCoro::Task<> AfcClientBackend::open() {
    const QStringList args{QString("devinfo")};
    co_await _run(args, openTimeout, true);
}

QCoro::Task<> AfcClientBackend::close() {
    _closed = true;
    const std::vector<ActiveDownload> running = _running;
    for (const ActiveDownload &run : running)
        run.process.kill();
    co_return;
}

QCoro::Task<QList<AfcEntry>> AfcClientBackend::list(QString path) {
    const QString p = norm(path);
    if (longListing != false) {
        const QStringList args{QString("ls"), QString("-l"), p};
        const ProcessOutput out = co_await _run(args, listTimeout);
        // A big folder's answer takes milliseconds to read: off this thread, which meanwhile starts the next
        // runs of a scan.
        auto read = [out, p] {
            LongAnswer answer;
            answer.lacksLongListing = _lacksLongListing(out);
            answer.failed = !answer.lacksLongListing && (out.exitCode != 0 || _reportsFailure(out));
            if (!answer.lacksLongListing && !answer.failed)
                answer.entries = _parseLong(out.stdOut, p);
            return answer;
        };
        LongAnswer answer = co_await runOnWorker(read);
        if (answer.lacksLongListing) {
            longListing = false;
        } else if (answer.failed) {
            // A folder that cannot be read, a time-out, a phone that left: this listing fails, the next one
            // still gets sizes and dates.
            throw ToolFailedException(kTool, out);
        } else if (answer.entries) {
            // An overlapping listing may have given up meanwhile; false is final.
            if (longListing != false)
                longListing = true;
            co_return std::move(*answer.entries);
        } else {
            // An answer that is no long listing (a name with a line break, say): this folder is listed by
            // name. A tool that answers "ls -l" exactly as "ls" ignores the option, and is not asked again.
            const ProcessOutput plain = co_await _listShort(p);
            if (plain.stdOut == out.stdOut)
                longListing = false;
            co_return _parseShort(plain.stdOut, p);
        }
    }
    const ProcessOutput out = co_await _listShort(p);
    co_return _parseShort(out.stdOut, p);
}

QCoro::Task<ProcessOutput> AfcClientBackend::_listShort(QString p) {
    const QStringList args{QString("ls"), p};
    ProcessOutput out = co_await _run(args, listTimeout, true);
    if (_reportsFailure(out))
        throw ToolFailedException(kTool, out);
    co_return out;
}

bool AfcClientBackend::_lacksLongListing(const ProcessOutput &output) {
    // Our folders always start with "/", so an error about "-l" means the tool took the option for a folder.
    static const QRegularExpression optionAsPath(QStringLiteral("^Error: .*(\\s-l:|'-l'|\"-l\")"));
    for (const QString &text : {output.stdOut, output.stdErr}) {
        for (const QString &line : splitLines(text)) {
            if (line.startsWith(QLatin1String("Usage:")) ||
                line.startsWith(QLatin1String("Error: Unknown command")) ||
                optionAsPath.match(line).hasMatch())
                return true;
        }
    }
    return false;
}

QList<AfcEntry> AfcClientBackend::_parseShort(const QString &output, const QString &folder) {
    static const QRegularExpression rollFolder(QStringLiteral("^[0-9]{3}[A-Z]{5}$"));
    QList<AfcEntry> entries;
    for (const QString &raw : splitLines(output)) {
        const QString name = raw.trimmed();
        if (name.isEmpty() || name == u"." || name == u".." || skipLine(name))
            continue;
        const QString upper = name.toUpper();
        const bool isDir = rollFolder.match(upper).hasMatch() || upper == u"DCIM" || upper == u"PHOTODATA";
        entries.append({joinPath(folder, name), name, isDir, 0, std::nullopt});
    }
    return entries;
}

std::optional<QList<AfcEntry>> AfcClientBackend::_parseLong(const QString &output, const QString &folder) {
    QList<AfcEntry> entries;
    bool understood = false;
    for (const QString &raw : splitLines(output)) {
        // Trailing spaces may belong to a name; only a line of nothing but spaces is blank.
        if (raw.trimmed().isEmpty() || skipLine(raw.trimmed()))
            continue;
        std::optional<AfcEntry> entry = toolLine(raw, folder);
        if (!entry)
            entry = isoLine(raw, folder);
        if (!entry)
            return std::nullopt;
        understood = true;
        if (entry->name == u"." || entry->name == u"..")
            continue;
        entries.append(std::move(*entry));
    }
    if (!entries.isEmpty() || understood || output.trimmed().isEmpty())
        return entries;
    return std::nullopt;
}

QCoro::Task<bool> AfcClientBackend::get(QString remote, QString local, AfcOwner owner,
                                        std::optional<qint64> size) {
    co_return co_await _download(std::move(remote), std::move(local), owner, size) == Fetch::fetched;
}

QCoro::Task<AfcBackend::Fetch> AfcClientBackend::fetch(QString remote, QString local, AfcOwner owner,
                                                       std::optional<qint64> size) {
    return _download(std::move(remote), std::move(local), owner, size);
}

QCoro::Task<std::optional<ProcessOutput>> AfcClientBackend::_runGet(QString p, QString local, AfcOwner owner,
                                                                    bool *phoneGone) {
    // The local side may be a sleeping disk or a network share: none of its calls runs on the UI thread.
    auto clearTarget = [local, hook = localCallHook] {
        if (hook)
            hook();
        QDir().mkpath(QFileInfo(local).absolutePath());
        // afcclient refuses to overwrite a file, and a ".part" left by a crash would block the download for
        // good.
        const QFileInfo stale(local);
        return !(stale.exists() || stale.isSymLink()) || QFile::remove(local);
    };
    // Known from the start, so that an abort before the tool runs keeps it from running.
    const quint64 id = ++_nextId;
    _starting.push_back({id, {}, owner});
    struct Unregister {
        AfcClientBackend *self;
        quint64 id;
        ~Unregister() { self->_unregister(id); }
    } unregister{this, id};
    const auto aborted = [this, id] {
        return std::none_of(_starting.begin(), _starting.end(),
                            [id](const ActiveDownload &d) { return d.id == id; });
    };
    if (!co_await runOnPool(_localCalls, clearTarget) || aborted())
        co_return std::nullopt;
    const QStringList args{QString("get"), p, local};
    try {
        const OnToolProcess track = [this, id, owner, aborted](const ToolProcess &process) {
            // Aborted while it waited for a permit.
            if (aborted()) {
                process.kill();
                return;
            }
            std::erase_if(_starting, [id](const ActiveDownload &d) { return d.id == id; });
            _active.push_back({id, process, owner});
        };
        co_return co_await _run(args, getTimeout, false, track, phoneGone);
    } catch (const BackendClosed &) {
        co_return std::nullopt;
    }
}

QCoro::Task<AfcBackend::Fetch> AfcClientBackend::_download(QString remote, QString local, AfcOwner owner,
                                                           std::optional<qint64> size) {
    const QString p = norm(remote);
    bool runFoundPhoneGone = false;
    const std::optional<ProcessOutput> ran = co_await _runGet(p, local, owner, &runFoundPhoneGone);
    if (!ran)
        co_return Fetch::failed;
    const ProcessOutput &out = *ran;
    const GetReport report = _readGetOutput(out);
    if (report == GetReport::disconnected) {
        _deviceAbsent = true;
        runFoundPhoneGone = true;
    }
    // The tool ends a file without checking that its last write reached the disk, and a failed write does
    // not stop it: only the local size tells whether the copy is whole.
    std::optional<qint64> expected = size;
    if (!expected && report == GetReport::fetched) {
        // The size's own run is this download's too: a phone it found gone is gone for the job.
        bool sizeRunFoundPhoneGone = false;
        expected = co_await _remoteSize(p, &sizeRunFoundPhoneGone);
        runFoundPhoneGone = runFoundPhoneGone || sizeRunFoundPhoneGone;
    }
    auto check = [local, p, report, expected, hook = localCallHook] {
        if (hook)
            hook();
        std::optional<MessageException> failure = _checkCopy(local, report, expected);
        // Written whole as far as the tool knows, and not for want of room: the phone's file is what changed.
        const QFileInfo written(local);
        const bool sizeChanged =
            failure && report == GetReport::fetched && expected && written.isFile() &&
            (written.size() > *expected || !lacksRoomFor(local, *expected - written.size()));
        if (sizeChanged && written.size() < *expected)
            failure = _changedWhileRead(p, local, written.size(), *expected);
        if (failure || report != GetReport::fetched || !expected) {
            const QFileInfo copy(local);
            if (copy.exists() || copy.isSymLink())
                QFile::remove(local);
        }
        return std::pair{failure, sizeChanged};
    };
    const auto [failure, sizeChanged] = co_await runOnPool(_localCalls, check);
    if (failure && sizeChanged)
        throw CopySizeMismatch(failure->message, failure->reason());
    if (failure)
        throw *failure;
    if (report == GetReport::fetched && expected.has_value())
        co_return Fetch::fetched;
    co_return runFoundPhoneGone ? Fetch::phoneGone : Fetch::failed;
}

QCoro::Task<AfcBackend::UnsizedGet> AfcClientBackend::getUnsized(QString remote, QString local) {
    const QString p = norm(remote);
    const std::optional<ProcessOutput> ran = co_await _runGet(p, local, nullptr);
    if (!ran)
        co_return UnsizedGet::unknown;
    const ProcessOutput &out = *ran;
    const GetReport report = _readGetOutput(out);
    if (report == GetReport::disconnected)
        _deviceAbsent = true;
    // Connected, with the tool's "Error: ..." about the phone's file (not the local one): none to give.
    const bool refused = report == GetReport::failed && out.exitCode == 0 &&
                         !out.stdOut.contains(QLatin1String("local file"));
    enum class Local { whole, full, broken };
    auto check = [local, report, hook = localCallHook] {
        if (hook)
            hook();
        const QFileInfo copy(local);
        const bool kept = report == GetReport::fetched && copy.isFile() && copy.size() > 0;
        const Local state = !kept ? Local::broken
                            : lacksRoomFor(local, unsizedRoomBytes) ? Local::full
                                                                     : Local::whole;
        if (state == Local::broken && (copy.exists() || copy.isSymLink()))
            QFile::remove(local);
        return state;
    };
    const Local state = co_await runOnPool(_localCalls, check);
    if (state == Local::whole)
        co_return UnsizedGet::whole;
    if (state == Local::broken)
        co_return refused ? UnsizedGet::refused : UnsizedGet::unknown;
    // A destination that filled up may have lost the copy's last write unreported: only the phone's size tells.
    const std::optional<qint64> expected = co_await _remoteSize(p);
    auto compare = [local, expected] {
        const QFileInfo copy(local);
        const bool whole = expected && copy.isFile() && copy.size() == *expected;
        if (!whole && (copy.exists() || copy.isSymLink()))
            QFile::remove(local);
        return whole;
    };
    co_return co_await runOnPool(_localCalls, compare) ? UnsizedGet::whole : UnsizedGet::unknown;
}

AfcClientBackend::GetReport AfcClientBackend::_readGetOutput(const ProcessOutput &output) {
    // The tool watches its device: once it leaves, it prints this line and the download stops where it was.
    // A download's other lines are progress and errors, so this one is the tool's own.
    const QStringList lines = splitLines(output.stdOut);
    if (lines.contains(QStringLiteral("[disconnected]")))
        return GetReport::disconnected;
    if (output.exitCode != 0)
        return GetReport::failed;
    GetReport report = GetReport::fetched;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("Error: Failed to write to local file")))
            return GetReport::writeFailed;
        if (line.startsWith(QLatin1String("Error:")))
            report = GetReport::failed;
    }
    return report;
}

QCoro::Task<std::optional<qint64>> AfcClientBackend::_remoteSize(QString path, bool *phoneGone) {
    const QStringList args{QString("info"), path};
    ProcessOutput out;
    try {
        out = co_await _run(args, infoTimeout, false, {}, phoneGone);
    } catch (const BackendClosed &) {
        co_return std::nullopt;
    }
    if (out.exitCode != 0 || _reportsFailure(out))
        co_return std::nullopt;
    co_return _parseInfoSize(out.stdOut);
}

std::optional<qint64> AfcClientBackend::_parseInfoSize(const QString &output) {
    // JSON ("st_size": 123) by default, "st_size: 123" with --plain.
    static const QRegularExpression pattern(QStringLiteral("^\\s*\"?st_size\"?\\s*:\\s*(\\d{1,18})\\s*,?\\s*$"),
                                            QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = pattern.match(output);
    if (!m.hasMatch())
        return std::nullopt;
    return m.capturedView(1).toLongLong();
}

std::optional<MessageException> AfcClientBackend::_checkCopy(const QString &local, GetReport report,
                                                             std::optional<qint64> expected) {
    if (report == GetReport::failed || report == GetReport::disconnected)
        return std::nullopt;
    const QFileInfo copy(local);
    const qint64 have = copy.isFile() ? copy.size() : 0;
    if (report == GetReport::fetched && expected && copy.isFile() && have == *expected)
        return std::nullopt;
    if (report == GetReport::fetched && !expected)
        return std::nullopt; // the phone's size is unknown: no copy, but no local fault either
    if (expected && have > *expected)
        return MessageException(QStringLiteral("The copy of ") + local +
                                    QStringLiteral(" is longer than the file on the phone (") +
                                    QString::number(have) + QStringLiteral(" of ") +
                                    QString::number(*expected) + QStringLiteral(" bytes)"),
                                Reason(QStringLiteral("failure.copy_longer"))
                                    .with(QStringLiteral("path"), local)
                                    .withCount(QStringLiteral("have"), have)
                                    .withCount(QStringLiteral("expected"), *expected));
    QString reason = report == GetReport::writeFailed ? QStringLiteral("afcclient could not write to it")
                                                      : QStringLiteral("the copy ended early");
    Reason why =
        report == GetReport::writeFailed
            ? Reason(QStringLiteral("failure.tool_could_not_write")).with(QStringLiteral("tool"), kTool)
            : Reason(QStringLiteral("failure.copy_ended_early"));
    if (expected) {
        if (lacksRoomFor(local, *expected - have)) {
            reason = QString::fromLocal8Bit(std::strerror(ENOSPC));
            why = Reason(QStringLiteral("failure.no_room"));
        }
        why = Reason(QStringLiteral("failure.bytes_written"))
                  .withCause(QStringLiteral("cause"), why, reason)
                  .withCount(QStringLiteral("have"), have)
                  .withCount(QStringLiteral("expected"), *expected);
        reason += QStringLiteral(" (") + QString::number(have) + QStringLiteral(" of ") +
                  QString::number(*expected) + QStringLiteral(" bytes written)");
    }
    return MessageException(QStringLiteral("Could not write ") + local + QStringLiteral(": ") + reason,
                            Reason(QStringLiteral("failure.could_not_write"))
                                .with(QStringLiteral("path"), local)
                                .withCause(QStringLiteral("cause"), why, reason));
}

MessageException AfcClientBackend::_changedWhileRead(const QString &remote, const QString &local, qint64 have,
                                                     qint64 expected) {
    // With room on the destination and no word from the tool, a short copy is mostly a file that the phone
    // wrote to meanwhile; a destination that dropped the end without saying so looks the same.
    return MessageException(
        QStringLiteral("The file ") + remote +
            QStringLiteral(" changed on the phone while it was read, or the end of its copy did not reach ") +
            local + QStringLiteral(" (") + QString::number(have) + QStringLiteral(" of ") +
            QString::number(expected) + QStringLiteral(" bytes)"),
        Reason(QStringLiteral("failure.changed_while_read"))
            .with(QStringLiteral("remote"), remote)
            .with(QStringLiteral("path"), local)
            .withCount(QStringLiteral("have"), have)
            .withCount(QStringLiteral("expected"), expected));
}

void AfcClientBackend::_unregister(quint64 id) {
    std::erase_if(_active, [id](const ActiveDownload &d) { return d.id == id; });
    std::erase_if(_starting, [id](const ActiveDownload &d) { return d.id == id; });
}

void AfcClientBackend::abortActive(AfcOwner owner) {
    std::erase_if(_starting, [owner](const ActiveDownload &d) { return d.owner == owner; });
    std::vector<ActiveDownload> matching;
    std::copy_if(_active.begin(), _active.end(), std::back_inserter(matching),
                 [owner](const ActiveDownload &d) { return d.owner == owner; });
    for (const ActiveDownload &d : matching) {
        d.process.kill();
        _unregister(d.id);
    }
}

QCoro::Task<bool> AfcClientBackend::exists(QString path) {
    const QStringList args{QString("info"), norm(path)};
    try {
        const ProcessOutput out = co_await _run(args, infoTimeout);
        co_return out.exitCode == 0 && !_reportsFailure(out);
    } catch (const BackendClosed &) {
        co_return false;
    }
}

QCoro::Task<bool> AfcClientBackend::remove(QString path) {
    const QString p = norm(path);
    const QStringList args{QString("rm"), p};
    try {
        const ProcessOutput out = co_await _run(args, removeTimeout);
        if (out.exitCode == 0 && !_reportsFailure(out))
            co_return true;
        // Gone counts as removed, but only when the phone itself answered that the file is not there: a tool
        // run that failed (the device left, a time-out) tells nothing about the file.
        const QStringList infoArgs{QString("info"), p};
        const ProcessOutput info = co_await _run(infoArgs, infoTimeout);
        co_return info.exitCode == 0 && _reportsFailure(info);
    } catch (const BackendClosed &) {
        co_return false;
    }
}
