/*
 * Asks the phone tools about connected phones and reads their text answers: listDevices keeps the
 * id-shaped lines of idevice_id, pairStatus and pair map idevicepair's words to a PairState, and
 * info and backupWillEncrypt parse ideviceinfo's "Key: value" lines. appleDriverState tells
 * whether the mobile-device service runs: on Windows through sc query under two service names,
 * elsewhere by connecting to the usbmuxd address (from USBMUXD_SOCKET_ADDRESS, else the default
 * socket) and, when nothing answers, looking for an executable usbmuxd. Every tool run goes
 * through the shared runner with a time-out from timeouts.
 */
#include "services/device_service.h"

#include "core/utils/fmt.h"
#include "core/utils/signal_wait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QProcess>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTcpSocket>

#include <algorithm>

using namespace Qt::StringLiterals;

// The error case, and any value outside the enum, falls through to the final return.
QString toString(PairState state) {
    switch (state) {
    case PairState::paired: return u"PairState.paired"_s;
    case PairState::trustRequired: return u"PairState.trustRequired"_s;
    case PairState::locked: return u"PairState.locked"_s;
    case PairState::denied: return u"PairState.denied"_s;
    case PairState::notPaired: return u"PairState.notPaired"_s;
    case PairState::error: break;
    }
    return u"PairState.error"_s;
}

QString toString(AppleDriver driver) {
    switch (driver) {
    case AppleDriver::notApplicable: return u"AppleDriver.notApplicable"_s;
    case AppleDriver::missing: return u"AppleDriver.missing"_s;
    case AppleDriver::stopped: return u"AppleDriver.stopped"_s;
    case AppleDriver::running: return u"AppleDriver.running"_s;
    case AppleDriver::unknown: break;
    }
    return u"AppleDriver.unknown"_s;
}

namespace {

const QString kIdeviceId = u"idevice_id"_s;
const QString kIdeviceInfo = u"ideviceinfo"_s;
const QString kIdevicePair = u"idevicepair"_s;

const QRegularExpression &lineBreaks() {
    // Built once; a run of CR and LF characters counts as one break, so "\r\n" does not leave an
    // empty piece between two lines.
    static const QRegularExpression re(u"[\r\n]+"_s);
    return re;
}

std::optional<qint64> wholeNumber(const QMap<QString, QString> &keys, const QString &key) {
    const auto it = keys.constFind(key);
    if (it == keys.constEnd())
        return std::nullopt;
    bool ok = false;
    // A value that is not a base-10 whole number, like a missing key, gives none rather than zero.
    const qint64 n = it->toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(n) : std::nullopt;
}

// Windows only: "sc query <name>" through the command shell, as the shell finds sc, with the inherited
// environment and no time-out; its output is in the system's code page.
[[maybe_unused]] QCoro::Task<ProcessOutput> scQuery(QString name) {
    QProcess process;
    process.setProgram(u"cmd.exe"_s);
    process.setArguments({u"/c"_s, u"sc"_s, u"query"_s, name});
    process.start();
    if (!co_await ProcessWait::started(process))
        throw ProcessStartException(u"sc"_s, process.errorString());
    co_await ProcessWait::finished(process, std::chrono::milliseconds(-1));
    // Each stream gets its own decoder because a QStringDecoder keeps state between calls.
    QStringDecoder outDecoder(QStringDecoder::System), errDecoder(QStringDecoder::System);
    ProcessOutput output{ProcessWait::exitCodeOf(process), outDecoder(process.readAllStandardOutput()),
                         errDecoder(process.readAllStandardError())};
    co_return output;
}

} // namespace

// ---- listing -----------------------------------------------------------------------------------------------

QCoro::Task<QStringList> DeviceService::listDevices() {
    // (Argument lists are built before co_await: g++ 12 cannot keep a braced list alive across it.)
    const QStringList args{u"-l"_s};
    const ProcessOutput output = co_await runner.run(kIdeviceId, args, timeouts.listDevices);
    // A failed run with no output is read as no phones rather than an error; a failed run that
    // printed something still has its lines read.
    if (output.exitCode != 0 && output.stdOut.trimmed().isEmpty())
        co_return QStringList();
    // The whole trimmed line must be 25 to 40 hex digits or hyphens; for example
    // "00008030-001A2B3C4D5E6F70" (8 + 1 + 16 = 25 characters) passes, while a line with any other
    // text does not.
    static const QRegularExpression idPattern(QRegularExpression::anchoredPattern(u"[0-9a-fA-F-]{25,40}"_s));
    QStringList ids;
    for (const QString &piece : output.stdOut.split(lineBreaks())) {
        const QString id = piece.trimmed();
        if (idPattern.match(id).hasMatch())
            ids << id;
    }
    co_return ids;
}

QCoro::Task<ProcessOutput> DeviceService::debugListDevices() {
    const QStringList args{u"-d"_s, u"-l"_s};
    // The output is returned raw, with no filtering, unlike listDevices.
    co_return co_await runner.run(kIdeviceId, args, timeouts.debugListDevices);
}

// ---- pairing -----------------------------------------------------------------------------------------------

QCoro::Task<PairResult> DeviceService::pairStatus(QString udid) {
    return _pairRun(std::move(udid), u"validate"_s, timeouts.pairStatus);
}

QCoro::Task<PairResult> DeviceService::pair(QString udid) {
    return _pairRun(std::move(udid), u"pair"_s, timeouts.pair);
}

QCoro::Task<PairResult> DeviceService::_pairRun(QString udid, QString command, std::chrono::milliseconds timeout) {
    // A failed or timed-out run is an answer, not an error: its output tells what the phone said.
    const QStringList args{u"-u"_s, udid, command};
    // The run is made without throwOnError, unlike the main query in info.
    const ProcessOutput output = co_await runner.run(kIdevicePair, args, timeout);
    co_return _classify(output);
}

PairResult DeviceService::_classify(const ProcessOutput &output) {
    const QString message = output.combined();
    // Searched in place: the output may be megabytes long, and a lower-case copy would double it.
    const auto any = [&message](std::initializer_list<const char16_t *> words) {
        for (const char16_t *w : words) {
            if (message.contains(QStringView(w), Qt::CaseInsensitive))
                return true;
        }
        return false;
    };
    PairState state;
    // Checked in order and the first match wins, case-insensitively: "success" counts only with
    // exit code 0, so a failed run saying "success" goes on to the later words. For example, exit
    // code 1 with "Please accept the trust dialog" gives trustRequired. With no known word, a
    // non-zero exit gives error and zero gives paired.
    if (output.exitCode == 0 && any({u"success"}))
        state = PairState::paired;
    else if (any({u"trust dialog", u"pairing dialog", u"response pending"}))
        state = PairState::trustRequired;
    else if (any({u"password protected", u"passcode", u"locked"}))
        state = PairState::locked;
    else if (any({u"denied"}))
        state = PairState::denied;
    else if (any({u"not paired", u"invalid hostid", u"no device found"}))
        state = PairState::notPaired;
    else
        state = output.exitCode != 0 ? PairState::error : PairState::paired;
    // The message keeps only an excerpt of the combined output.
    return {state, outputExcerpt(message)};
}

// ---- device facts ------------------------------------------------------------------------------------------

QMap<QString, QString> DeviceService::_parseKv(const QString &text) {
    // Each line is split at its first colon, so "Time: 12:30" gives key "Time" and value "12:30".
    // Lines without a colon, or starting with one, and keys that are empty or contain a space are
    // skipped; a repeated key keeps its last value.
    QMap<QString, QString> keys;
    for (const QString &line : text.split(lineBreaks())) {
        const qsizetype colon = line.indexOf(u':');
        if (colon <= 0)
            continue;
        const QString key = line.left(colon).trimmed();
        if (key.isEmpty() || key.contains(u' '))
            continue;
        keys.insert(key, line.mid(colon + 1).trimmed());
    }
    return keys;
}

QCoro::Task<DeviceInfo> DeviceService::info(QString udid) {
    const QStringList mainArgs{u"-u"_s, udid};
    // Only this query throws on failure; without a name, type and version, info fails as a whole.
    const ProcessOutput main = co_await runner.run(kIdeviceInfo, mainArgs, timeouts.info, {.throwOnError = true});
    const QMap<QString, QString> keys = _parseKv(main.stdOut);
    DeviceInfo info{
        // These go into labels, and a phone may report them at any length (the name is the user's own).
        .deviceName = Fmt::excerpt(keys.value(u"DeviceName"_s)),
        .productType = Fmt::excerpt(keys.value(u"ProductType"_s)),
        .productVersion = Fmt::excerpt(keys.value(u"ProductVersion"_s)),
    };

    // Storage and battery are extras: whatever goes wrong there leaves them unknown.
    try {
        const QStringList args{u"-u"_s, udid, u"-q"_s, u"com.apple.disk_usage"_s};
        const ProcessOutput disk = co_await runner.run(kIdeviceInfo, args, timeouts.domainQuery);
        const QMap<QString, QString> d = _parseKv(disk.stdOut);
        info.totalDiskCapacity = wholeNumber(d, u"TotalDiskCapacity"_s);
        info.freeDiskSpace = wholeNumber(d, u"TotalDataAvailable"_s);
        // TotalDataAvailable is preferred; AmountDataAvailable is used only when the first is
        // missing or not a whole number.
        if (!info.freeDiskSpace)
            info.freeDiskSpace = wholeNumber(d, u"AmountDataAvailable"_s);
    } catch (...) {
        info.freeDiskSpace.reset();
    }

    try {
        const QStringList args{u"-u"_s, udid, u"-q"_s, u"com.apple.mobile.battery"_s};
        const ProcessOutput battery = co_await runner.run(kIdeviceInfo, args, timeouts.domainQuery);
        const QMap<QString, QString> b = _parseKv(battery.stdOut);
        bool ok = false;
        // A missing or non-numeric BatteryCurrentCapacity leaves the percentage unknown.
        const int percent = b.value(u"BatteryCurrentCapacity"_s).toInt(&ok, 10);
        if (ok)
            info.batteryPercent = percent;
    } catch (...) {
        info.batteryPercent.reset();
    }
    co_return info;
}

QCoro::Task<std::optional<bool>> DeviceService::backupWillEncrypt(QString udid) {
    std::optional<bool> answer;
    try {
        const QStringList args{u"-u"_s, udid, u"-q"_s, u"com.apple.mobile.backup"_s, u"-k"_s, u"WillEncrypt"_s};
        const ProcessOutput output = co_await runner.run(kIdeviceInfo, args, timeouts.domainQuery);
        // Accepts a bare "true" or "false", in any letter case, or a "WillEncrypt: …" line;
        // anything else leaves the answer as none.
        QString t = output.stdOut.trimmed().toLower();
        if (t != u"true" && t != u"false")
            t = _parseKv(output.stdOut).value(u"WillEncrypt"_s).toLower();
        if (t == u"true")
            answer = true;
        else if (t == u"false")
            answer = false;
    } catch (...) {
        answer.reset();
    }
    co_return answer;
}

// ---- mobile-device service ---------------------------------------------------------------------------------

std::optional<AppleDriver> DeviceService::_classifyServiceQuery(const QString &out, int exitCode) {
    // 1060: the service is not installed under this name.
    if (out.contains(u"1060") || out.toLower().contains(u"does not exist"))
        return std::nullopt;
    // The not-installed markers are tested first and give none, so the caller tries the next name.
    // RUNNING wins over STOPPED, and START_PENDING counts as stopped. Other text gives none on a
    // non-zero exit and running on exit 0.
    if (out.contains(u"RUNNING"))
        return AppleDriver::running;
    if (out.contains(u"STOPPED") || out.contains(u"START_PENDING"))
        return AppleDriver::stopped;
    if (exitCode != 0)
        return std::nullopt;
    return AppleDriver::running;
}

QCoro::Task<AppleDriver> DeviceService::_serviceState(ServiceQuery query) {
    // Each name is tried in order until one is classified; when neither is, the service counts as
    // missing, and any exception from the query gives unknown.
    static const QStringList names{u"Apple Mobile Device Service"_s, u"AppleMobileDeviceService"_s};
    std::optional<AppleDriver> state;
    try {
        for (const QString &name : names) {
            const ProcessOutput output = co_await query(name);
            state = _classifyServiceQuery(output.stdOut + output.stdErr, output.exitCode);
            if (state)
                break;
        }
        if (!state)
            state = AppleDriver::missing;
    } catch (...) {
        state = AppleDriver::unknown;
    }
    // state is always set by this point, by the loop, the missing branch or the catch.
    co_return *state;
}

QStringList DeviceService::defaultDaemonDirs() {
#ifdef Q_OS_WIN
    return {};
#else
    // These are searched after the entries of the search path.
    return {u"/usr/sbin"_s, u"/sbin"_s, u"/usr/local/sbin"_s, u"/usr/bin"_s, u"/usr/local/bin"_s};
#endif
}

bool DeviceService::_daemonInstalled() const {
    const LocatorContext &context = runner.locator.context();
    QStringList dirs = context.env.value(context.platform.pathKey(context.env))
                           .split(context.platform.pathListSeparator(), Qt::SkipEmptyParts);
    dirs << daemonDirs;
    // The first regular, executable file named exactly usbmuxd, with no platform suffix, counts as
    // installed.
    for (const QString &dir : dirs) {
        const QFileInfo candidate(QDir(dir).filePath(u"usbmuxd"_s));
        if (candidate.isFile() && candidate.isExecutable())
            return true;
    }
    return false;
}

namespace {

// libusbmuxd reads the port with strtol and takes it only when nothing follows the digits and it is 1 to 65535.
quint16 muxPort(QStringView text) {
    qsizetype i = 0;
    // Skips leading spaces and the characters tab through carriage return.
    while (i < text.size() && (text.at(i) == u' ' || (text.at(i) >= u'\t' && text.at(i) <= u'\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-'))
        negative = text.at(i++) == u'-';
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        // Trailing text, or a digit outside ASCII (which isDigit would accept), makes the whole
        // port invalid.
        if (!text.at(i).isDigit() || text.at(i).unicode() > 0x7f)
            return 0;
        // The value is capped at 2^20, so a long run of digits cannot overflow and is still
        // rejected as above 65535.
        value = std::min<qint64>(value * 10 + (text.at(i).unicode() - u'0'), 1 << 20);
    }
    // For example "27015" gives 27015, while "", "0", "-5", "70000" and "80x" all give 0.
    return !negative && value > 0 && value < 65536 ? quint16(value) : 0;
}

// Completes with whether the socket reached the connected state within the time-out.
template <class Socket, class State>
QCoro::Task<bool> connectedWithin(Socket &socket, State connectedState, State unconnectedState,
                                  std::chrono::milliseconds timeout) {
    const QDeadlineTimer deadline(timeout);
    while (socket.state() != connectedState) {
        // Gives up as soon as the socket falls back to unconnected (the connection failed) or the
        // deadline passes.
        if (socket.state() == unconnectedState || deadline.hasExpired())
            co_return false;
        // Waits for the next state change for at most the remaining time, but never less than 1
        // ms.
        co_await SignalWait(&socket, &Socket::stateChanged,
                            std::chrono::milliseconds(std::max<qint64>(1, deadline.remainingTime())));
    }
    co_return true;
}

} // namespace

DeviceService::MuxAddress DeviceService::_muxAddress(const std::optional<QString> &variable,
                                                     const QString &defaultSocket) {
    const MuxAddress fallback{.socketPath = defaultSocket};
    if (!variable)
        return fallback;
    const QString &v = *variable;
    // "UNIX:" followed by a path uses that socket path; "UNIX:" alone falls back to the default
    // socket.
    if (v.startsWith(u"UNIX:"_s))
        return v.size() > 5 ? MuxAddress{.socketPath = v.mid(5)} : fallback;
    // Split at the last colon, so an IPv6 host keeps its colons: "[::1]:27015" gives host "::1"
    // and port 27015.
    const qsizetype colon = v.lastIndexOf(u':');
    if (colon < 0)
        return fallback;
    const quint16 port = muxPort(QStringView(v).mid(colon + 1));
    // A bad port or an empty host falls back to the default socket rather than failing.
    if (port == 0)
        return fallback;
    QString host = v.left(colon);
    if (host.startsWith(u'[')) {
        host.remove(0, 1);
        const qsizetype bracket = host.lastIndexOf(u']');
        if (bracket >= 0)
            host.truncate(bracket);
    }
    if (host.isEmpty())
        return fallback;
    return MuxAddress{.host = host, .port = port};
}

QCoro::Task<bool> DeviceService::_muxAnswers() const {
    const Environment &env = runner.locator.context().env;
    const auto variable = env.contains(u"USBMUXD_SOCKET_ADDRESS"_s)
                              ? std::optional<QString>(env.value(u"USBMUXD_SOCKET_ADDRESS"_s))
                              : std::nullopt;
    // A variable that is set but empty has no colon, so it also falls back to the default socket.
    const MuxAddress address = _muxAddress(variable, muxSocket);
    // (Each await stands on its own statement: g++ 12 miscompiles some awaits inside conditions and returns.)
    bool answers = false;
    // A non-empty socket path means a local socket; otherwise host and port are used over TCP.
    if (!address.socketPath.isEmpty()) {
        QLocalSocket local;
        local.connectToServer(address.socketPath);
        answers = co_await connectedWithin(local, QLocalSocket::ConnectedState, QLocalSocket::UnconnectedState,
                                           muxConnectTimeout);
    } else {
        QTcpSocket tcp;
        tcp.connectToHost(address.host, address.port);
        answers = co_await connectedWithin(tcp, QAbstractSocket::ConnectedState, QAbstractSocket::UnconnectedState,
                                           muxConnectTimeout);
    }
    co_return answers;
}

QCoro::Task<AppleDriver> DeviceService::appleDriverState() {
#ifdef Q_OS_WIN
    // The process-running sc query is passed in as the query to _serviceState.
    co_return co_await _serviceState(&scQuery);
#else
    // Installed is not running: the daemon may have stopped, or never started for want of a phone.
    const bool answers = co_await _muxAnswers();
    // A daemon that answers counts as running whether or not its file is found.
    if (answers)
        co_return AppleDriver::running;
    co_return _daemonInstalled() ? AppleDriver::stopped : AppleDriver::missing;
#endif
}
