#pragma once

#include "models/device_info.h"
#include "models/process_output.h"
#include "services/process_runner.h"

#include <QCoroTask>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

enum class PairState { paired, trustRequired, locked, denied, notPaired, error };

QString toString(PairState state);

// The state of the Apple mobile-device service. notApplicable is the device session's value before it asked.
enum class AppleDriver { notApplicable, missing, stopped, running, unknown };

QString toString(AppleDriver driver);

// The answer of one pairing run: its classification (read from the whole output) and the tool's combined
// output as it came, or of a long one its first and last lines.
struct PairResult {
    PairState state = PairState::error;
    QString message;
};

// Time-outs of the device commands; tests shorten them.
struct DeviceTimeouts {
    std::chrono::milliseconds listDevices = std::chrono::seconds(15);
    std::chrono::milliseconds debugListDevices = std::chrono::seconds(25);
    std::chrono::milliseconds pairStatus = std::chrono::seconds(20);
    std::chrono::milliseconds pair = std::chrono::seconds(40);
    std::chrono::milliseconds info = std::chrono::seconds(30);
    std::chrono::milliseconds domainQuery = std::chrono::seconds(20);
};

// Commands about the attached phone itself, each one run of a phone tool whose output becomes a typed answer.
// The commands that run a tool throw ToolNotFoundException when it is missing, unless said otherwise.
class DeviceService {
public:
    explicit DeviceService(ProcessRunner &runner) : runner(runner) {}

    ProcessRunner &runner;
    DeviceTimeouts timeouts;
    // Where the usbmuxd daemon is looked for after the search path; tests replace them.
    QStringList daemonDirs = defaultDaemonDirs();
    // Where the daemon listens unless USBMUXD_SOCKET_ADDRESS says otherwise; tests replace it.
    QString muxSocket = QStringLiteral("/var/run/usbmuxd");
    // How long the daemon may take to accept a connection.
    std::chrono::milliseconds muxConnectTimeout = std::chrono::seconds(3);

    // Ids of the attached devices, in the tool's order.
    QCoro::Task<QStringList> listDevices();
    // The raw listing with debugging on, for the diagnostics text.
    QCoro::Task<ProcessOutput> debugListDevices();
    QCoro::Task<PairResult> pairStatus(QString udid);
    QCoro::Task<PairResult> pair(QString udid);
    // Throws ToolFailedException when the main query fails; storage and battery stay unknown when theirs fail.
    QCoro::Task<DeviceInfo> info(QString udid);
    // Whether the phone encrypts its backups; none when that cannot be told. Never throws.
    QCoro::Task<std::optional<bool>> backupWillEncrypt(QString udid);
    // Windows: the Apple mobile-device service. Here: the usbmuxd daemon, running when it accepts a connection
    // where the phone tools reach it, else stopped when it is installed, else missing. Never throws.
    QCoro::Task<AppleDriver> appleDriverState();

    static PairResult _classify(const ProcessOutput &output);
    // "Key: value" lines of ideviceinfo; later colons belong to the value, a later key replaces an earlier one.
    static QMap<QString, QString> _parseKv(const QString &text);

    // How one "sc query" answer reads: a state, or none to go on with the next service name.
    static std::optional<AppleDriver> _classifyServiceQuery(const QString &out, int exitCode);
    // The service's state from asking query for each service name in turn; a query that throws gives unknown.
    using ServiceQuery = std::function<QCoro::Task<ProcessOutput>(QString name)>;
    static QCoro::Task<AppleDriver> _serviceState(ServiceQuery query);

    static QStringList defaultDaemonDirs();

    // Where the phone tools' library (libusbmuxd 2.0) reaches the daemon: a local socket, or a host and a port.
    struct MuxAddress {
        QString socketPath; // empty for a host and a port
        QString host;
        quint16 port = 0;
        bool operator==(const MuxAddress &) const = default;
    };
    // USBMUXD_SOCKET_ADDRESS read as the library reads it: "UNIX:" and a path, or a host (an IPv6 address in
    // brackets) and a port after the last ":"; anything else, or no variable, gives the default socket.
    static MuxAddress _muxAddress(const std::optional<QString> &variable, const QString &defaultSocket);

private:
    QCoro::Task<PairResult> _pairRun(QString udid, QString command, std::chrono::milliseconds timeout);
    bool _daemonInstalled() const;
    // Whether something accepts a connection at the daemon's address.
    QCoro::Task<bool> _muxAnswers() const;
};
