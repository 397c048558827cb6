/*
 * Checks DeviceService, which runs the phone command-line tools through a ProcessRunner and turns
 * their output into device lists, pairing states, device facts and the state of the mobile-device
 * driver. A Rig builds a BinaryLocator over one tool folder, a ProcessRunner from it and a
 * DeviceService from that. Tools come either from CannedTools, which replays set output and
 * records each run's arguments, or from a FakePhone that models attached phones and logs full
 * command lines. The static helpers _classify, _parseKv, _serviceState and _muxAddress are fed
 * made-up input directly. The last test uses the installed tool suite and is skipped when it is
 * absent.
 */
#include "canned_tools.h"
#include "services/device_service.h"
#include "test_support.h"

#include <QFileInfo>
#include <QLocalServer>
#include <QTcpServer>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// 25 characters with its dash, a length the listing accepts.
const QString kUdid = "00008030-001A2C3E0E38802E";

// Members are built in declaration order, and each is made from the one declared before it, so
// reordering them would hand on an object not yet constructed.
struct Rig {
    BinaryLocator locator;
    ProcessRunner runner;
    DeviceService devices;
    // The context defaults to isolatedContext(); daemonStateHere and realToolsWithoutPhone pass an
    // edited copy to set PATH and USBMUXD_SOCKET_ADDRESS.
    explicit Rig(const std::optional<QString> &toolDir, LocatorContext context = isolatedContext())
        : locator(toolDir, std::move(context)), runner(locator), devices(runner) {}
};

// Stands in for one service query: it records the name asked and answers the canned output for it.
// QMap::value gives an empty optional for a name not in the map, so such a name throws
// ProcessStartException and acts as a query that could not start.
QCoro::Task<ProcessOutput> cannedServiceQuery(QMap<QString, std::optional<ProcessOutput>> answers,
                                              QStringList *asked, QString name) {
    asked->append(name);
    const std::optional<ProcessOutput> answer = answers.value(name);
    if (!answer)
        throw ProcessStartException("sc", "cannot start");
    co_return *answer;
}

// The two names _serviceState asks for, in this order; the rows show the second is asked only when
// the first reports the service missing or fails without state words.
const QString kServiceA = "Apple Mobile Device Service";
const QString kServiceB = "AppleMobileDeviceService";
// Output of a query for a service that is not installed; the rows pair it with exit code 1060.
const QString kNotInstalled = "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n"
                              "The specified service does not exist as an installed service.\r\n";

// Builds a query answer whose STATE line ends with the given text, e.g. "4  RUNNING"; exitCode
// defaults to 0.
ProcessOutput scState(const QString &state, int exitCode = 0) {
    return {
        exitCode,
        "SERVICE_NAME: Apple Mobile Device Service\r\n        TYPE               : 10  WIN32_OWN_PROCESS\r\n"
        "        STATE              : " +
            state + "\r\n",
        {}};
}

} // namespace

using Answers = QMap<QString, std::optional<ProcessOutput>>;
using KeyMap = QMap<QString, QString>;
// Lets MuxAddress be a QTest data column.
Q_DECLARE_METATYPE(DeviceService::MuxAddress)

class TestDeviceService : public QObject {
    Q_OBJECT
private slots:
    // ---- listing ----

    void listDevicesKeepsOnlyIdLines_data() {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("err");
        QTest::addColumn<QStringList>("expected");
        const QByteArray id40 = "0123456789abcdef0123456789ABCDEF01234567";
        // A line is kept only when, trimmed, it is an id on its own; each row below changes one
        // thing about that.
        QTest::newRow("two ids") << 0 << QByteArray(kUdid.toUtf8() + "\n" + id40 + "\n") << QByteArray()
                                 << QStringList{kUdid, QString(id40)};
        QTest::newRow("blanks trimmed")
            << 0 << QByteArray("  " + kUdid.toUtf8() + " \t\n") << QByteArray() << QStringList{kUdid};
        // Carriage returns are trimmed with the blanks and empty lines are skipped; the last id is
        // followed only by a \r.
        QTest::newRow("crlf and empty lines")
            << 0 << QByteArray("\r\n\r\n" + kUdid.toUtf8() + "\r\n" + id40 + "\r") << QByteArray()
            << QStringList{kUdid, QString(id40)};
        // A line with anything after the id is dropped whole, not cut back to the id.
        QTest::newRow("trailing word") << 0 << QByteArray(kUdid.toUtf8() + " (USB)\n" + id40 + "\n")
                                       << QByteArray() << QStringList{QString(id40)};
        // 24 characters is rejected and 25 kept.
        QTest::newRow("24 and 25 chars")
            << 0 << QByteArray("0123456789abcdef01234567\n0123456789abcdef012345678\n") << QByteArray()
            << QStringList{"0123456789abcdef012345678"};
        // 40 characters passes in other rows and 41 fails, so the length must match rather than
        // merely reach a minimum.
        QTest::newRow("41 chars") << 0 << QByteArray(id40 + "8\n") << QByteArray() << QStringList{};
        // One character outside hex, the final G, rejects the line.
        QTest::newRow("not hex") << 0 << QByteArray("00008030-001A2C3E0E38802G\n") << QByteArray()
                                 << QStringList{};
        QTest::newRow("exit 1, nothing") << 1 << QByteArray() << QByteArray() << QStringList{};
        QTest::newRow("exit 1, blanks only") << 1 << QByteArray(" \n\t\n") << QByteArray() << QStringList{};
        // A nonzero exit does not discard ids: the lines are read whatever the exit code.
        QTest::newRow("exit 1 with an id")
            << 1 << QByteArray(kUdid.toUtf8() + "\n") << QByteArray() << QStringList{kUdid};
        // A failed listing with only an error on stderr gives an empty list, not an exception.
        QTest::newRow("no usbmuxd") << 255 << QByteArray()
                                    << QByteArray("ERROR: Unable to retrieve device list!\n")
                                    << QStringList{};
        QTest::newRow("stderr is not read")
            << 0 << QByteArray() << QByteArray(kUdid.toUtf8() + "\n") << QStringList{};
    }

    void listDevicesKeepsOnlyIdLines() {
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, err);
        QFETCH(QStringList, expected);
        CannedTools tools(helperPath("canned"));
        tools.set("idevice_id", {.out = out, .err = err, .exitCode = exitCode});
        Rig rig(tools.dir());
        QCOMPARE(sync(rig.devices.listDevices()), expected);
        // listDevices runs idevice_id once, with -l alone.
        QCOMPARE(tools.runs("idevice_id"), QStringList{"-l"});
    }

    void listingThroughFakePhone() {
        FakePhone phone(fakephoneBinary());
        Rig rig(phone.toolDir());
        // With nothing attached the fake phone lists nothing.
        QCOMPARE(sync(rig.devices.listDevices()), QStringList{});
        const QString other = "0123456789abcdef0123456789abcdef01234567";
        phone.setAttached({kUdid, other});
        QCOMPARE(sync(rig.devices.listDevices()), (QStringList{kUdid, other}));

        // debugListDevices returns the raw process output rather than a parsed list, and runs with
        // -d added, as the log shows.
        const ProcessOutput raw = sync(rig.devices.debugListDevices());
        QCOMPARE(raw.exitCode, 0);
        QCOMPARE(raw.stdOut, kUdid + "\n" + other + "\n");
        QCOMPARE(phone.log(), (QStringList{"idevice_id -l", "idevice_id -l", "idevice_id -d -l"}));
    }

    // ---- pairing ----

    void classifyOrder_data() {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        QTest::addColumn<PairState>("expected");
        // _classify tries its rules in a fixed order on the combined output, without regard to
        // case: success with exit 0 gives paired; then a trust or pairing dialog gives
        // trustRequired; then passcode, password or locked gives locked; then denied; then not
        // paired, invalid host id or no device found give notPaired. When no rule matches, exit 0
        // is paired and any other exit is an error.
        QTest::newRow("success") << 0 << "SUCCESS: Paired with device X"
                                 << "" << PairState::paired;
        QTest::newRow("success, any case") << 0 << "Pairing: Success"
                                           << "" << PairState::paired;
        QTest::newRow("success needs exit 0") << 1 << "SUCCESS"
                                              << "" << PairState::error;
        QTest::newRow("trust dialog, exit 0") << 0 << "Please accept the TRUST DIALOG"
                                              << "" << PairState::trustRequired;
        QTest::newRow("pairing dialog")
            << 1 << ""
            << "Pairing dialog response pending (-19)" << PairState::trustRequired;
        QTest::newRow("success beats trust") << 0 << "success after the trust dialog"
                                             << "" << PairState::paired;
        QTest::newRow("passcode before denied") << 1 << "passcode set; user denied"
                                                << "" << PairState::locked;
        QTest::newRow("password protected") << 1 << ""
                                            << "Password protected (-17)" << PairState::locked;
        QTest::newRow("locked") << 1 << "the device is Locked"
                                << "" << PairState::locked;
        QTest::newRow("denied") << 1 << "User denied pairing (-18)"
                                << "" << PairState::denied;
        QTest::newRow("denied before not paired") << 1 << "denied; not paired"
                                                  << "" << PairState::denied;
        QTest::newRow("not paired") << 1 << "ERROR: Device X is not paired with this host"
                                    << "" << PairState::notPaired;
        QTest::newRow("invalid hostid") << 1 << "Invalid HostID"
                                        << "" << PairState::notPaired;
        QTest::newRow("no device found") << 1 << "No device found."
                                         << "" << PairState::notPaired;
        QTest::newRow("nothing known, exit 0") << 0 << "hello"
                                               << "" << PairState::paired;
        QTest::newRow("nothing known, exit 1") << 1 << "hello"
                                               << "" << PairState::error;
        // A timed-out run, with exit -9 and a timeout note on stderr, is an error unless its text
        // matches a rule.
        QTest::newRow("timed out") << -9 << ""
                                   << "\nTimed out after 20s" << PairState::error;
        QTest::newRow("timed out at the dialog") << -9 << "accept the trust dialog"
                                                 << "\nTimed out after 20s" << PairState::trustRequired;
    }

    void classifyOrder() {
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QFETCH(PairState, expected);
        const ProcessOutput output{exitCode, out, err};
        const PairResult result = DeviceService::_classify(output);
        QCOMPARE(toString(result.state), toString(expected));
        // Whatever the state, the message is exactly output.combined().
        QCOMPARE(result.message, output.combined());
    }

    void pairingThroughFakePhone_data() {
        QTest::addColumn<QString>("pairing");
        QTest::addColumn<QString>("command");
        QTest::addColumn<PairState>("expected");
        QTest::addColumn<QString>("message");
        const QString trust = "ERROR: Please accept the trust dialog on the screen of device " + kUdid +
                              ", then attempt to pair again.";
        QTest::newRow("paired, validate")
            << "paired"
            << "validate" << PairState::paired << "SUCCESS: Validated pairing with device " + kUdid;
        QTest::newRow("paired, pair")
            << "paired"
            << "pair" << PairState::paired << "SUCCESS: Paired with device " + kUdid;
        QTest::newRow("trust") << "trust"
                               << "validate" << PairState::trustRequired << trust;
        QTest::newRow("passcode")
            << "passcode"
            << "pair" << PairState::locked
            << "ERROR: Could not validate with device " + kUdid +
                   " because a passcode is set. Please enter the passcode on the device and "
                   "retry.";
        // The tool's denial names the trust dialog, and that rule comes first.
        QTest::newRow("denied") << "denied"
                                << "pair" << PairState::trustRequired
                                << "ERROR: Device " + kUdid + " said that the user denied the trust dialog.";
        QTest::newRow("not paired, validate") << "notpaired"
                                              << "validate" << PairState::notPaired
                                              << "ERROR: Device " + kUdid + " is not paired with this host";
        // Asking an unpaired phone to pair brings up the trust dialog, so the answer is
        // trustRequired rather than notPaired.
        QTest::newRow("not paired, pair") << "notpaired"
                                          << "pair" << PairState::trustRequired << trust;
        QTest::newRow("error") << "error"
                               << "validate" << PairState::error
                               << "ERROR: Device " + kUdid + " returned unhandled error code -256";
        // With pairing left empty no phone is attached, and the tool's no-device text classifies
        // as notPaired.
        QTest::newRow("not attached")
            << ""
            << "validate" << PairState::notPaired << "No device found with udid " + kUdid + ".";
    }

    void pairingThroughFakePhone() {
        QFETCH(QString, pairing);
        QFETCH(QString, command);
        QFETCH(PairState, expected);
        QFETCH(QString, message);
        FakePhone phone(fakephoneBinary());
        if (!pairing.isEmpty()) {
            phone.setAttached({kUdid});
            phone.setPairing(kUdid, pairing);
        }
        Rig rig(phone.toolDir());
        const PairResult result =
            sync(command == "pair" ? rig.devices.pair(kUdid) : rig.devices.pairStatus(kUdid));
        QCOMPARE(toString(result.state), toString(expected));
        QCOMPARE(result.message, message);
        // pair and pairStatus each run idevicepair once, with -u, the UDID, and then pair or
        // validate.
        QCOMPARE(phone.log(), QStringList{"idevicepair -u " + kUdid + " " + command});
    }

    void pendingDevicePairsAfterItsRequests() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        phone.setPairing(kUdid, "pending:2");
        Rig rig(phone.toolDir());
        // Validation does not count toward pending:2: only the two pair runs do, the second of
        // them pairs, and pairAttempts confirms two.
        QCOMPARE(toString(sync(rig.devices.pairStatus(kUdid)).state), toString(PairState::trustRequired));
        QCOMPARE(toString(sync(rig.devices.pair(kUdid)).state), toString(PairState::trustRequired));
        QCOMPARE(toString(sync(rig.devices.pair(kUdid)).state), toString(PairState::paired));
        QCOMPARE(toString(sync(rig.devices.pairStatus(kUdid)).state), toString(PairState::paired));
        QCOMPARE(phone.pairAttempts(kUdid), 2);
    }

    void pairingToolThatHangsIsClassified() {
        CannedTools tools(helperPath("canned"));
        Rig rig(tools.dir());
        // Both timeouts are cut to 2 s, so the canned tool's 10 s sleep outlasts them.
        rig.devices.timeouts.pair = 2s;
        rig.devices.timeouts.pairStatus = 2s;
        tools.set("idevicepair", {.sleepMs = 10000});
        // A hang with no output classifies as an error, its message carrying the timeout note.
        PairResult result = sync(rig.devices.pair(kUdid));
        QCOMPARE(toString(result.state), toString(PairState::error));
        QVERIFY2(result.message.contains("Timed out"), qPrintable(result.message));

        tools.set("idevicepair",
                  {.out = "ERROR: Please accept the trust dialog on the screen\n", .sleepMs = 10000});
        // The output still reaches the classifier though the run timed out, so the trust text
        // gives trustRequired.
        result = sync(rig.devices.pairStatus(kUdid));
        QCOMPARE(toString(result.state), toString(PairState::trustRequired));
        QCOMPARE(tools.runs("idevicepair"),
                 (QStringList{"-u " + kUdid + " pair", "-u " + kUdid + " validate"}));
    }

    // ---- device facts ----

    void parseKv_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<KeyMap>("expected");
        using Map = QMap<QString, QString>;
        // _parseKv splits each line at its first colon and trims key and value; lines without a
        // colon, or whose key is empty or holds a space, are dropped.
        QTest::newRow("value with colons") << "DeviceName: Sara: the phone: 2\n"
                                           << Map{{"DeviceName", "Sara: the phone: 2"}};
        QTest::newRow("trimmed") << "  ProductType :  iPhone15,2  \n" << Map{{"ProductType", "iPhone15,2"}};
        QTest::newRow("key with a space") << "Device Name: x\nA: 1\n" << Map{{"A", "1"}};
        QTest::newRow("starts with a colon") << ": x\nA: 1" << Map{{"A", "1"}};
        QTest::newRow("blank key") << "   : x\n" << Map{};
        QTest::newRow("no colon") << "hello\nA: 1\n" << Map{{"A", "1"}};
        QTest::newRow("empty value") << "WillEncrypt:\n" << Map{{"WillEncrypt", ""}};
        QTest::newRow("crlf") << "A: 1\r\nB: 2\r\n\r\nC: 3" << Map{{"A", "1"}, {"B", "2"}, {"C", "3"}};
        // A repeated key keeps the last value.
        QTest::newRow("later key wins") << "A: 1\nA: 2\n" << Map{{"A", "2"}};
        QTest::newRow("empty text") << "" << Map{};
    }

    void parseKv() {
        QFETCH(QString, text);
        QFETCH(KeyMap, expected);
        QCOMPARE(DeviceService::_parseKv(text), expected);
    }

    void infoReadsTheThreeQueries() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        phone.setInfo(kUdid, {{"DeviceName", "Sara's iPhone: work"},
                              {"ProductType", "iPhone15,2"},
                              {"ProductVersion", "17.4.1"},
                              {"UniqueDeviceID", kUdid}});
        phone.setDomain(kUdid, "com.apple.disk_usage",
                        {{"TotalDiskCapacity", "128000000000"},
                         {"TotalDataAvailable", "40000000000"},
                         {"AmountDataAvailable", "1"}});
        phone.setDomain(kUdid, "com.apple.mobile.battery", {{"BatteryCurrentCapacity", "85"}});
        Rig rig(phone.toolDir());
        const DeviceInfo info = sync(rig.devices.info(kUdid));
        QCOMPARE(info.deviceName, QString("Sara's iPhone: work"));
        QCOMPARE(info.productType, QString("iPhone15,2"));
        QCOMPARE(info.productVersion, QString("17.4.1"));
        // Free space comes from TotalDataAvailable when it is a number; the "1" set for
        // AmountDataAvailable is ignored here.
        QCOMPARE(info.totalDiskCapacity, std::optional<qint64>(128000000000));
        QCOMPARE(info.freeDiskSpace, std::optional<qint64>(40000000000));
        QCOMPARE(info.batteryPercent, std::optional<int>(85));
        QCOMPARE(info.modelName(), QString("iPhone 14 Pro"));
        // The main query runs first, then the disk-usage and battery domains, each chosen with -q.
        QCOMPARE(phone.log(), (QStringList{"ideviceinfo -u " + kUdid,
                                           "ideviceinfo -u " + kUdid + " -q com.apple.disk_usage",
                                           "ideviceinfo -u " + kUdid + " -q com.apple.mobile.battery"}));
    }

    // A phone may report its facts at any length: what goes on to the labels is the start of each, its cut
    // marked.
    void infoBoundsWhatThePhoneReports() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        // 405,000 characters beyond the visible start, far past the 160 that are kept.
        const QString name = "Sara's iPhone " + QString(405'000, u'x');
        phone.setInfo(kUdid, {{"DeviceName", name},
                              {"ProductType", "iPhone" + QString(1000, u'9')},
                              {"ProductVersion", "17." + QString(1000, u'1')}});
        Rig rig(phone.toolDir());
        const DeviceInfo info = sync(rig.devices.info(kUdid));
        for (const auto &[reported, kept] : {std::pair{name, info.deviceName},
                                             std::pair{"iPhone" + QString(1000, u'9'), info.productType},
                                             std::pair{"17." + QString(1000, u'1'), info.productVersion}}) {
            // kept is 159 characters of what was reported and then the ellipsis, 160 in all;
            // chopped(1) strips the ellipsis before the prefix check.
            QCOMPARE(kept.size(), 160);
            QVERIFY(kept.endsWith(QChar(0x2026)));
            QVERIFY(reported.startsWith(kept.chopped(1)));
        }
    }

    void infoStorageAndBatteryValues_data() {
        QTest::addColumn<KeyMap>("disk");
        QTest::addColumn<KeyMap>("battery");
        QTest::addColumn<std::optional<qint64>>("total");
        QTest::addColumn<std::optional<qint64>>("free");
        QTest::addColumn<std::optional<int>>("percent");
        using Map = QMap<QString, QString>;
        const std::optional<qint64> none;
        // With no TotalDataAvailable, free space falls back to AmountDataAvailable.
        QTest::newRow("amount when no total available")
            << Map{{"TotalDiskCapacity", "64"}, {"AmountDataAvailable", "12"}}
            << Map{{"BatteryCurrentCapacity", "7"}} << std::optional<qint64>(64) << std::optional<qint64>(12)
            << std::optional<int>(7);
        // A non-numeric TotalDataAvailable falls back the same way, and an absent battery domain
        // leaves the percent empty.
        QTest::newRow("amount when total available is not a number")
            << Map{{"TotalDataAvailable", "lots"}, {"AmountDataAvailable", "12"}} << Map{} << none
            << std::optional<qint64>(12) << std::optional<int>();
        // Values must be whole numbers: "12.5", "x" and "full" each leave their field empty
        // instead of failing the call.
        QTest::newRow("non-numeric values")
            << Map{{"TotalDiskCapacity", "12.5"}, {"TotalDataAvailable", "x"}}
            << Map{{"BatteryCurrentCapacity", "full"}} << none << none << std::optional<int>();
        QTest::newRow("absent domains") << Map{} << Map{} << none << none << std::optional<int>();
    }

    void infoStorageAndBatteryValues() {
        QFETCH(KeyMap, disk);
        QFETCH(KeyMap, battery);
        QFETCH(std::optional<qint64>, total);
        QFETCH(std::optional<qint64>, free);
        QFETCH(std::optional<int>, percent);
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        // Only ProductType is set: deviceName stays empty, and a type missing from the model table
        // is its own model name.
        phone.setInfo(kUdid, {{"ProductType", "iPhone99,1"}});
        // A domain is set only when the row has keys, so an empty map means the phone has no such
        // domain.
        if (!disk.isEmpty())
            phone.setDomain(kUdid, "com.apple.disk_usage", disk);
        if (!battery.isEmpty())
            phone.setDomain(kUdid, "com.apple.mobile.battery", battery);
        Rig rig(phone.toolDir());
        const DeviceInfo info = sync(rig.devices.info(kUdid));
        QCOMPARE(info.deviceName, QString());
        QCOMPARE(info.modelName(), QString("iPhone99,1"));
        QCOMPARE(info.totalDiskCapacity, total);
        QCOMPARE(info.freeDiskSpace, free);
        QCOMPARE(info.batteryPercent, percent);
    }

    void infoRaisesWhenTheMainQueryFails() {
        FakePhone phone(fakephoneBinary());
        Rig rig(phone.toolDir());
        try {
            sync(rig.devices.info(kUdid));
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            // With no phone attached ideviceinfo exits 255, and info throws ToolFailedException
            // carrying the tool name and the full output.
            QCOMPARE(e.tool, QString("ideviceinfo"));
            QCOMPARE(e.output.exitCode, 255);
            QCOMPARE(e.output.combined(), "ERROR: Device " + kUdid + " not found!");
        }
        // A locked phone refuses the session; the text tells the caller why.
        phone.setAttached({kUdid});
        phone.setPairing(kUdid, "passcode");
        try {
            sync(rig.devices.info(kUdid));
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            QCOMPARE(e.output.combined(),
                     QString("ERROR: Could not connect to lockdownd: Password protected (-17)"));
        }
        QCOMPARE(phone.log().size(), 2); // no storage or battery query after a failure
    }

    void infoTimeoutRaises() {
        CannedTools tools(helperPath("canned"));
        tools.set("ideviceinfo", {.out = "DeviceName: x\n", .sleepMs = 10000});
        Rig rig(tools.dir());
        rig.devices.timeouts.info = 300ms;
        try {
            sync(rig.devices.info(kUdid));
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            // The run stopped by the 300 ms timeout throws rather than returning what it printed,
            // and its exit code is -9.
            QCOMPARE(e.output.exitCode, -9);
        }
    }

    void infoSurvivesFailingStorageAndBatteryRuns() {
        CannedTools tools(helperPath("canned"));
        tools.set("ideviceinfo", {.out = "DeviceName: Sara\nProductType: iPhone18,4\nProductVersion: 26.0\n"},
                  1);
        // The two later runs cannot even start.
        tools.vanishAfter("ideviceinfo", 1);
        Rig rig(tools.dir());
        const DeviceInfo info = sync(rig.devices.info(kUdid));
        // The storage and battery runs failing to start leave their fields empty; info still
        // returns the main facts instead of throwing.
        QCOMPARE(info,
                 (DeviceInfo{.deviceName = "Sara", .productType = "iPhone18,4", .productVersion = "26.0"}));
        QCOMPARE(info.modelName(), QString("iPhone Air"));
        QCOMPARE(tools.runs("ideviceinfo").size(), 1);
    }

    void backupWillEncrypt_data() {
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<std::optional<bool>>("expected");
        // The answer is read either as a bare word or from a WillEncrypt line. true and false
        // match in any case after trimming, while any other word, another key, no output or a
        // failed run gives no value.
        QTest::newRow("true, any case, blanks") << 0 << QByteArray("  TRUE \n") << std::optional<bool>(true);
        QTest::newRow("false") << 0 << QByteArray("false\n") << std::optional<bool>(false);
        QTest::newRow("key line false")
            << 0 << QByteArray("WillEncrypt: false\n") << std::optional<bool>(false);
        QTest::newRow("key line True")
            << 0 << QByteArray("Other: 1\r\nWillEncrypt: True\r\n") << std::optional<bool>(true);
        QTest::newRow("other word") << 0 << QByteArray("yes\n") << std::optional<bool>();
        QTest::newRow("other key") << 0 << QByteArray("Encrypt: true\n") << std::optional<bool>();
        QTest::newRow("nothing") << 0 << QByteArray() << std::optional<bool>();
        QTest::newRow("failed") << 255 << QByteArray("ERROR: Device X not found!\n") << std::optional<bool>();
    }

    void backupWillEncrypt() {
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(std::optional<bool>, expected);
        CannedTools tools(helperPath("canned"));
        tools.set("ideviceinfo", {.out = out, .exitCode = exitCode});
        Rig rig(tools.dir());
        QCOMPARE(sync(rig.devices.backupWillEncrypt(kUdid)), expected);
        // One ideviceinfo run asks the backup domain for that single key.
        QCOMPARE(tools.runs("ideviceinfo"),
                 QStringList{"-u " + kUdid + " -q com.apple.mobile.backup -k WillEncrypt"});
    }

    void backupWillEncryptThroughFakePhone() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        Rig rig(phone.toolDir());
        // With no backup domain set, the answer is no value rather than false.
        QCOMPARE(sync(rig.devices.backupWillEncrypt(kUdid)), std::optional<bool>());
        phone.setDomain(kUdid, "com.apple.mobile.backup", {{"WillEncrypt", "true"}});
        QCOMPARE(sync(rig.devices.backupWillEncrypt(kUdid)), std::optional<bool>(true));
        phone.setDomain(kUdid, "com.apple.mobile.backup", {{"WillEncrypt", "false"}});
        QCOMPARE(sync(rig.devices.backupWillEncrypt(kUdid)), std::optional<bool>(false));
    }

    void missingToolsThrowExceptForTheEncryptionFlag() {
        QTemporaryDir empty;
        Rig rig(empty.path());
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(rig.devices.listDevices()));
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(rig.devices.debugListDevices()));
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(rig.devices.pairStatus(kUdid)));
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(rig.devices.pair(kUdid)));
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(rig.devices.info(kUdid)));
        // The encryption flag alone absorbs the missing tool and answers no value.
        QCOMPARE(sync(rig.devices.backupWillEncrypt(kUdid)), std::optional<bool>());
    }

    void deviceInfoNames_data() {
        QTest::addColumn<QString>("deviceName");
        QTest::addColumn<QString>("productType");
        QTest::addColumn<QString>("displayName");
        QTest::addColumn<QString>("modelName");
        // Both empty: each name falls back to "iPhone".
        QTest::newRow("empty") << ""
                               << ""
                               << "iPhone"
                               << "iPhone";
        QTest::newRow("named 14 Pro") << "Sara's iPhone"
                                      << "iPhone15,2"
                                      << "Sara's iPhone"
                                      << "iPhone 14 Pro";
        QTest::newRow("first row") << "a"
                                   << "iPhone10,1"
                                   << "a"
                                   << "iPhone 8";
        QTest::newRow("SE") << "a"
                            << "iPhone12,8"
                            << "a"
                            << "iPhone SE (2nd gen)";
        QTest::newRow("16e") << "a"
                             << "iPhone17,5"
                             << "a"
                             << "iPhone 16e";
        QTest::newRow("last row") << "a"
                                  << "iPhone18,4"
                                  << "a"
                                  << "iPhone Air";
        // A type not in the table is returned unchanged as the model name.
        QTest::newRow("unknown") << "a"
                                 << "iPad13,1"
                                 << "a"
                                 << "iPad13,1";
        // The lookup is case-sensitive: lower-case iphone15,2 is not matched.
        QTest::newRow("case matters") << "a"
                                      << "iphone15,2"
                                      << "a"
                                      << "iphone15,2";
    }

    void deviceInfoNames() {
        QFETCH(QString, deviceName);
        QFETCH(QString, productType);
        QFETCH(QString, displayName);
        QFETCH(QString, modelName);
        const DeviceInfo info{.deviceName = deviceName, .productType = productType};
        QCOMPARE(info.displayName(), displayName);
        QCOMPARE(info.modelName(), modelName);
    }

    // ---- mobile-device service ----

    void serviceQueries_data() {
        QTest::addColumn<Answers>("answers");
        QTest::addColumn<AppleDriver>("expected");
        QTest::addColumn<QStringList>("asked");
        const ProcessOutput missing{1060, kNotInstalled, {}};
        const QStringList both{kServiceA, kServiceB};
        const QStringList first{kServiceA};
        // Both names missing gives missing, after asking both.
        QTest::newRow("1060 for both")
            << Answers{{kServiceA, missing}, {kServiceB, missing}} << AppleDriver::missing << both;
        QTest::newRow("second name running")
            << Answers{{kServiceA, missing}, {kServiceB, scState("4  RUNNING")}} << AppleDriver::running
            << both;
        QTest::newRow("stopped") << Answers{{kServiceA, scState("1  STOPPED")}} << AppleDriver::stopped
                                 << first;
        // A pending start counts as stopped, not running.
        QTest::newRow("start pending")
            << Answers{{kServiceA, scState("2  START_PENDING")}} << AppleDriver::stopped << first;
        // DOES NOT EXIST in any case, on stderr with exit 5, marks the first name missing, so the
        // second is asked.
        QTest::newRow("does not exist, any case")
            << Answers{{kServiceA, ProcessOutput{5, {}, "Service DOES NOT EXIST"}},
                       {kServiceB, scState("1  STOPPED")}}
            << AppleDriver::stopped << both;
        // State words count only in upper case; with none found, exit 0 reads as running.
        QTest::newRow("lower-case words do not count, exit 0")
            << Answers{{kServiceA, scState("1  stopped")}} << AppleDriver::running << first;
        // A failure without state words counts as missing for each name, so both are asked and the
        // result is missing.
        QTest::newRow("failure without words, both")
            << Answers{{kServiceA, ProcessOutput{5, "Access is denied.", {}}},
                       {kServiceB, ProcessOutput{5, "Access is denied.", {}}}}
            << AppleDriver::missing << both;
        // State words count from stderr too, even with a nonzero exit.
        QTest::newRow("words in stderr") << Answers{{kServiceA, ProcessOutput{1, {}, "STATE : 4 RUNNING"}}}
                                         << AppleDriver::running << first;
        // A query that cannot start gives unknown at once, and the second name is never tried.
        QTest::newRow("sc cannot start") << Answers{} << AppleDriver::unknown << first;
        // The second name failing to start also gives unknown.
        QTest::newRow("second cannot start") << Answers{{kServiceA, missing}} << AppleDriver::unknown << both;
    }

    void serviceQueries() {
        QFETCH(Answers, answers);
        QFETCH(AppleDriver, expected);
        QFETCH(QStringList, asked);
        QStringList seen;
        // _serviceState takes the query as a function of the service name, so the test feeds
        // canned answers and records in seen the names asked.
        const AppleDriver state = sync(DeviceService::_serviceState(
            [answers, &seen](QString name) { return cannedServiceQuery(answers, &seen, std::move(name)); }));
        QCOMPARE(toString(state), toString(expected));
        QCOMPARE(seen, asked);
    }

    // Where the phone tools reach the daemon, read from USBMUXD_SOCKET_ADDRESS as libusbmuxd 2.0 reads it.
    void muxAddress_data() {
        using A = DeviceService::MuxAddress;
        QTest::addColumn<std::optional<QString>>("variable");
        QTest::addColumn<A>("expected");
        // Anything unreadable falls back to the socket path passed as _muxAddress's second
        // argument.
        const A fallback{.socketPath = "/var/run/usbmuxd"};
        QTest::newRow("unset") << std::optional<QString>() << fallback;
        QTest::newRow("empty") << std::optional<QString>("") << fallback;
        QTest::newRow("local socket") << std::optional<QString>("UNIX:/tmp/mux") << A{.socketPath = "/tmp/mux"};
        // UNIX: with no path falls back too.
        QTest::newRow("local socket without a path") << std::optional<QString>("UNIX:") << fallback;
        // Only upper-case UNIX: marks a socket path; a lower-case prefix is read as a host name.
        QTest::newRow("lower-case word is a host") << std::optional<QString>("unix:27015")
                                                  << A{.host = "unix", .port = 27015};
        QTest::newRow("host and port") << std::optional<QString>("127.0.0.1:27015")
                                       << A{.host = "127.0.0.1", .port = 27015};
        QTest::newRow("name and port") << std::optional<QString>("muxhost:1") << A{.host = "muxhost", .port = 1};
        // The split is at the last colon, so the host may hold colons; a bracketed host loses its
        // brackets.
        QTest::newRow("last colon splits") << std::optional<QString>("a:b:65535") << A{.host = "a:b", .port = 65535};
        QTest::newRow("v6 in brackets") << std::optional<QString>("[::1]:27015") << A{.host = "::1", .port = 27015};
        // The port may have leading blanks and a plus sign, but it must lie between 1 and 65535
        // with nothing after it, and the host must not be empty.
        QTest::newRow("blank and sign before the port") << std::optional<QString>("h: +80") << A{.host = "h", .port = 80};
        QTest::newRow("no port") << std::optional<QString>("127.0.0.1") << fallback;
        QTest::newRow("empty port") << std::optional<QString>("h:") << fallback;
        QTest::newRow("port 0") << std::optional<QString>("h:0") << fallback;
        QTest::newRow("port too large") << std::optional<QString>("h:65536") << fallback;
        QTest::newRow("negative port") << std::optional<QString>("h:-1") << fallback;
        QTest::newRow("text after the port") << std::optional<QString>("h:80x") << fallback;
        QTest::newRow("no host") << std::optional<QString>(":27015") << fallback;
        QTest::newRow("brackets only") << std::optional<QString>("[]:27015") << fallback;
    }
    void muxAddress() {
        QFETCH(std::optional<QString>, variable);
        QFETCH(DeviceService::MuxAddress, expected);
        const auto got = DeviceService::_muxAddress(variable, "/var/run/usbmuxd");
        QCOMPARE(got.socketPath, expected.socketPath);
        QCOMPARE(got.host, expected.host);
        QCOMPARE(got.port, expected.port);
    }

    // Here the driver is the usbmuxd daemon: running only when it answers where the tools reach it, installed
    // and stopped when nothing answers there, missing when it is not installed either.
    void daemonStateHere() {
        QTemporaryDir onPath, usual, plain, sockets;
        writeFile(plain.filePath("usbmuxd"), "not a program"); // not executable
        LocatorContext context = isolatedContext();
        // With the variable removed, the socket probed is the default, muxSocket below.
        context.env.remove("USBMUXD_SOCKET_ADDRESS");
        // The non-executable file comes first on PATH and does not count as installed: the first
        // check still gives missing.
        context.env.insert("PATH", plain.path() + ":" + onPath.path());
        auto state = [&](const LocatorContext &c) {
            Rig rig(std::nullopt, c);
            // daemonDirs are folders searched for the program besides PATH, and muxSocket is the
            // default socket probed; both point into temporary folders, so nothing on the host
            // affects the result.
            rig.devices.daemonDirs = {usual.path()};
            rig.devices.muxSocket = sockets.filePath("usbmuxd");
            return toString(sync(rig.devices.appleDriverState()));
        };
        QCOMPARE(state(context), QString("AppleDriver.missing"));

        // An executable in a usual folder makes the daemon installed, so with no listener it is
        // stopped.
        QFile::link(helperPath("canned"), usual.filePath("usbmuxd"));
        QCOMPARE(state(context), QString("AppleDriver.stopped"));
        QFile::remove(usual.filePath("usbmuxd"));
        // Found on PATH instead, the same holds.
        QFile::link(helperPath("canned"), onPath.filePath("usbmuxd"));
        QCOMPARE(state(context), QString("AppleDriver.stopped"));
        // A file left where the socket was, and nobody listening: still stopped.
        writeFile(sockets.filePath("usbmuxd"), "");
        QCOMPARE(state(context), QString("AppleDriver.stopped"));
        QFile::remove(sockets.filePath("usbmuxd"));

        // The daemon listens on its socket.
        QLocalServer daemon;
        QVERIFY(daemon.listen(sockets.filePath("usbmuxd")));
        QCOMPARE(state(context), QString("AppleDriver.running"));
        // The variable leads elsewhere, where nothing listens; a variable the library cannot read leads to
        // the default socket.
        LocatorContext elsewhere = context;
        elsewhere.env.insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + sockets.filePath("other"));
        QCOMPARE(state(elsewhere), QString("AppleDriver.stopped"));
        // Port 0 is not a readable address, so the default socket, where the daemon still listens,
        // is probed.
        elsewhere.env.insert("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:0");
        QCOMPARE(state(elsewhere), QString("AppleDriver.running"));
        daemon.close();
        // Closing the daemon's socket turns the state back to stopped.
        QCOMPARE(state(context), QString("AppleDriver.stopped"));

        // On another socket and over TCP, as the variable names them; running also where the program is not
        // installed here.
        QFile::remove(onPath.filePath("usbmuxd"));
        QLocalServer other;
        QVERIFY(other.listen(sockets.filePath("other")));
        elsewhere.env.insert("USBMUXD_SOCKET_ADDRESS", "UNIX:" + sockets.filePath("other"));
        QCOMPARE(state(elsewhere), QString("AppleDriver.running"));
        QTcpServer tcp;
        QVERIFY(tcp.listen(QHostAddress::LocalHost));
        elsewhere.env.insert("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + QString::number(tcp.serverPort()));
        QCOMPARE(state(elsewhere), QString("AppleDriver.running"));
        const quint16 port = tcp.serverPort();
        tcp.close();
        elsewhere.env.insert("USBMUXD_SOCKET_ADDRESS", "127.0.0.1:" + QString::number(port));
        // Once the TCP listener closes, nothing answers and the program is no longer in any
        // searched folder, so the state is missing.
        QCOMPARE(state(elsewhere), QString("AppleDriver.missing"));
    }

    // ---- the real tool suite, with no phone attached ----

    void realToolsWithoutPhone() {
        // The test is skipped unless all three tools are executables in /usr/bin.
        for (const char *tool : {"idevice_id", "idevicepair", "ideviceinfo"}) {
            if (!QFileInfo(QStringLiteral("/usr/bin/") + tool).isExecutable())
                QSKIP("the phone tool suite is not installed");
        }
        LocatorContext context = isolatedContext();
        // PATH holds only /usr/bin, so the locator finds the installed tools there.
        context.env.insert("PATH", "/usr/bin");
        Rig rig(std::nullopt, context);
        QCOMPARE(rig.locator.find("idevice_id").path, std::optional<QString>("/usr/bin/idevice_id"));

        QCOMPARE(sync(rig.devices.listDevices()), QStringList{});
        const ProcessOutput raw = sync(rig.devices.debugListDevices());
        QCOMPARE(raw.stdOut.trimmed(), QString());
        if (raw.exitCode != 0) { // no usbmuxd running
            QCOMPARE(raw.exitCode, 255);
            QCOMPARE(raw.stdErr.trimmed(), QString("ERROR: Unable to retrieve device list!"));
        }

        // With no phone attached, validation reports the no-device text, which classifies as
        // notPaired.
        const PairResult pairing = sync(rig.devices.pairStatus(kUdid));
        QCOMPARE(toString(pairing.state), toString(PairState::notPaired));
        QCOMPARE(pairing.message, "No device found with udid " + kUdid + ".");

        try {
            sync(rig.devices.info(kUdid));
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            QCOMPARE(e.output.exitCode, 255);
            QCOMPARE(e.output.combined(), "ERROR: Device " + kUdid + " not found!");
        }
        // The encryption query fails too, and gives no value.
        QCOMPARE(sync(rig.devices.backupWillEncrypt(kUdid)), std::optional<bool>());
    }
};

QTEST_GUILESS_MAIN(TestDeviceService)
#include "test_device_service.moc"
