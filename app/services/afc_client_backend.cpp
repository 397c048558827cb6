#include "services/afc_client_backend.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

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

// Once connected, afcclient exits with 0 after a failed command and reports it as "Error: ..." on a line of
// its own; a listing with such a line has failed, whatever names it printed.
bool reportsFailure(const ProcessOutput &output) {
    static const QRegularExpression line(QStringLiteral("^\\s*error:"),
                                         QRegularExpression::CaseInsensitiveOption |
                                             QRegularExpression::MultilineOption);
    return line.match(output.stdOut).hasMatch() || line.match(output.stdErr).hasMatch();
}

// exists/remove/get: the tool's answer counts only when it ran to the end and mentioned no error.
bool succeeded(const ProcessOutput &output) {
    return output.exitCode == 0 && !output.combined().toLower().contains(QLatin1String("error"));
}

std::optional<qint64> sizeCandidate(const QString &token) {
    bool ok = false;
    const qint64 value = token.toLongLong(&ok, 10);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

AfcClientBackend::AfcClientBackend(ProcessRunner &runner, QString udid) : runner(runner), udid(std::move(udid)) {}

QCoro::Task<ProcessOutput> AfcClientBackend::_run(QStringList args, std::chrono::milliseconds timeout,
                                                  bool throwOnError, OnProcess onProcess) {
    args.prepend(udid);
    args.prepend(QStringLiteral("-u"));
    co_return co_await runner.semaphore.run([&] {
        return runner.run(kTool, args, timeout, {.onProcess = onProcess, .throwOnError = throwOnError});
    });
}

QCoro::Task<> AfcClientBackend::open() {
    const QStringList args{QString("devinfo")};
    co_await _run(args, openTimeout, true);
}

QCoro::Task<QList<AfcEntry>> AfcClientBackend::list(QString path) {
    const QString p = norm(path);
    if (longListing != false) {
        const QStringList args{QString("ls"), QString("-l"), p};
        const ProcessOutput out = co_await _run(args, listTimeout);
        if (out.exitCode == 0 && !reportsFailure(out)) {
            if (auto entries = _parseLong(out.stdOut, p)) {
                // An overlapping listing may have given up meanwhile; false is final.
                if (longListing != false)
                    longListing = true;
                co_return *entries;
            }
        }
        longListing = false;
    }
    const QStringList shortArgs{QString("ls"), p};
    const ProcessOutput out = co_await _run(shortArgs, listTimeout, true);
    if (reportsFailure(out))
        throw ToolFailedException(kTool, out);
    co_return _parseShort(out.stdOut, p);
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
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    static const QRegularExpression datePattern(QStringLiteral("^[0-9]{4}-[0-9]{2}-[0-9]{2}"));
    static const QRegularExpression timePattern(QStringLiteral("^[0-9]{2}:[0-9]{2}"));

    QList<AfcEntry> entries;
    bool understood = false;
    for (const QString &raw : splitLines(output)) {
        QString line = raw;
        while (!line.isEmpty() && line.back().isSpace())
            line.chop(1);
        if (line.isEmpty())
            continue;
        const QString trimmed = line.trimmed();
        if (skipLine(trimmed))
            continue;
        const QStringList tokens = trimmed.split(spaces, Qt::SkipEmptyParts);
        const qsizetype n = tokens.size();
        if (n < 2)
            return std::nullopt;
        understood = true;

        const QString name = tokens.last();
        if (name == u"." || name == u"..")
            continue;
        const QString first = tokens.first();
        const bool isDir = first.startsWith(u'd') || first == u"S_IFDIR" || first.toUpper().contains(u"DIR");

        qsizetype dateAt = -1;
        for (qsizetype i = 1; i <= n - 2; ++i) {
            if (datePattern.match(tokens[i]).hasMatch()) {
                dateAt = i;
                break;
            }
        }
        std::optional<QDateTime> modified;
        if (dateAt >= 0) {
            QString text = tokens[dateAt];
            if (dateAt + 1 < n - 1 && timePattern.match(tokens[dateAt + 1]).hasMatch())
                text += u'T' + tokens[dateAt + 1];
            const QDateTime parsed = QDateTime::fromString(text, Qt::ISODate);
            if (parsed.isValid())
                modified = parsed;
        }

        auto largest = [&](bool passDate) {
            std::optional<qint64> best;
            for (qsizetype i = 1; i <= n - 2; ++i) {
                if (passDate && dateAt >= 0 && (i == dateAt || i == dateAt + 1))
                    continue;
                if (const auto c = sizeCandidate(tokens[i]); c && (!best || *c > *best))
                    best = c;
            }
            return best;
        };
        std::optional<qint64> size;
        if (dateAt >= 0) {
            for (qsizetype i = 1; i <= dateAt - 1; ++i) {
                if (const auto c = sizeCandidate(tokens[i]))
                    size = c;
            }
        } else {
            size = largest(false);
        }
        if (!size || *size == 0)
            size = largest(true);

        entries.append({joinPath(folder, name), name, isDir, size.value_or(0), modified});
    }
    if (!entries.isEmpty() || understood || output.trimmed().isEmpty())
        return entries;
    return std::nullopt;
}

QCoro::Task<bool> AfcClientBackend::get(QString remote, QString local, AfcOwner owner) {
    QDir().mkpath(QFileInfo(local).absolutePath());
    const quint64 id = ++_nextId;
    struct Unregister {
        AfcClientBackend *self;
        quint64 id;
        ~Unregister() { self->_unregister(id); }
    } unregister{this, id};

    const QStringList args{QString("get"), norm(remote), local};
    const ProcessOutput out = co_await _run(
        args, getTimeout, false,
        [this, id, owner](QProcess *process) { _active.push_back({id, process, owner}); });
    // A fetch that reported an error left at best a truncated copy, even when the tool exited with 0.
    if (succeeded(out) && QFileInfo(local).isFile() && QFileInfo(local).size() >= 1)
        co_return true;
    if (QFileInfo::exists(local))
        QFile::remove(local);
    co_return false;
}

void AfcClientBackend::_unregister(quint64 id) {
    std::erase_if(_active, [id](const ActiveDownload &d) { return d.id == id; });
}

void AfcClientBackend::abortActive(AfcOwner owner) {
    std::vector<ActiveDownload> matching;
    std::copy_if(_active.begin(), _active.end(), std::back_inserter(matching),
                 [owner](const ActiveDownload &d) { return d.owner == owner; });
    for (const ActiveDownload &d : matching) {
        if (d.process && d.process->state() != QProcess::NotRunning)
            d.process->kill();
        _unregister(d.id);
    }
}

QCoro::Task<bool> AfcClientBackend::exists(QString path) {
    const QStringList args{QString("info"), norm(path)};
    const ProcessOutput out = co_await _run(args, infoTimeout);
    co_return succeeded(out);
}

QCoro::Task<bool> AfcClientBackend::remove(QString path) {
    const QString p = norm(path);
    const QStringList args{QString("rm"), p};
    const ProcessOutput out = co_await _run(args, removeTimeout);
    if (succeeded(out))
        co_return true;
    // Gone counts as removed, but only when the phone itself answered that the file is not there: a tool run
    // that failed (the device left, a time-out) tells nothing about the file.
    const QStringList infoArgs{QString("info"), p};
    const ProcessOutput info = co_await _run(infoArgs, infoTimeout);
    co_return info.exitCode == 0 && info.combined().toLower().contains(QLatin1String("error"));
}
