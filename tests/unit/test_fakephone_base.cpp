// The fake phone's base tools answer as the real tools do, straight from the state folder.
#include "test_support.h"

#include <QProcess>
#include <QTest>

namespace {
// kOne and kTwo are the two ids listed in this order when the row says attached. answers() gives
// kOne an info file and a backup-domain key, and gives kTwo a passcode pairing, so a row's answer
// depends on which id it names.
const QString kOne = "00008030-001A2C3E0E38802E";
const QString kTwo = "0123456789abcdef0123456789abcdef01234567";
} // namespace

class TestFakePhoneBase : public QObject {
    Q_OBJECT
private slots:
    // Each row fixes whether both ids are attached, the tool and its arguments, and the exact exit
    // code, standard output and standard error. Output is compared as whole strings, so a missing
    // or extra final newline fails the row.
    void answers_data() {
        QTest::addColumn<bool>("attached");
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // The expected info ends in a newline that the info file written in answers() does not
        // have, so the tool supplies it.
        const QString info = "DeviceName: One: a\nProductType: iPhone15,2\n";
        QTest::newRow("list") << true << "idevice_id" << QStringList{"-l"} << 0 << kOne + "\n" + kTwo + "\n"
                              << "";
        QTest::newRow("debug list") << true << "idevice_id" << QStringList{"-d", "-l"} << 0
                                    << kOne + "\n" + kTwo + "\n"
                                    << "";
        QTest::newRow("list, none") << false << "idevice_id" << QStringList{"-l"} << 0 << ""
                                    << "";
        QTest::newRow("info") << true << "ideviceinfo" << QStringList{"-u", kOne} << 0 << info << "";
        // With no -u, the tool answers for the first attached id, kOne.
        QTest::newRow("info, first device") << true << "ideviceinfo" << QStringList{} << 0 << info << "";
        QTest::newRow("info key") << true << "ideviceinfo" << QStringList{"-u", kOne, "-k", "DeviceName"} << 0
                                  << "One: a\n"
                                  << "";
        // The --udid= form names the device as -u does; -q picks a domain and -k a key inside it,
        // so only the value "true" is printed.
        QTest::newRow("domain key") << true << "ideviceinfo"
                                    << QStringList{"--udid=" + kOne, "-q", "com.apple.mobile.backup", "-k",
                                                   "WillEncrypt"}
                                    << 0 << "true\n"
                                    << "";
        // A domain or key with no data set is no error: exit 0 and both streams empty.
        QTest::newRow("absent domain")
            << true << "ideviceinfo" << QStringList{"-u", kOne, "-q", "com.apple.disk_usage"} << 0 << ""
            << "";
        QTest::newRow("absent key") << true << "ideviceinfo" << QStringList{"-u", kOne, "-k", "Nope"} << 0
                                    << ""
                                    << "";
        // An id that is not attached gives exit 255 with the error on standard output, not on
        // standard error.
        QTest::newRow("info, not attached")
            << true << "ideviceinfo" << QStringList{"-u", "X"} << 255 << "ERROR: Device X not found!\n"
            << "";
        QTest::newRow("info, none attached")
            << false << "ideviceinfo" << QStringList{} << 255 << "ERROR: No device found!\n"
            << "";
        // kTwo's passcode pairing makes ideviceinfo fail with 255, this time with its message on
        // standard error.
        QTest::newRow("info, locked") << true << "ideviceinfo" << QStringList{"-u", kTwo} << 255 << ""
                                      << "ERROR: Could not connect to lockdownd: Password protected (-17)\n";
        // validate without -u picks kOne, whose pairing has no passcode, and succeeds.
        QTest::newRow("validate, first device") << true << "idevicepair" << QStringList{"validate"} << 0
                                                << "SUCCESS: Validated pairing with device " + kOne + "\n"
                                                << "";
        QTest::newRow("validate, locked")
            << true << "idevicepair" << QStringList{"-u", kTwo, "validate"} << 1
            << "ERROR: Could not validate with device " + kTwo +
                   " because a passcode is set. Please enter the passcode on the "
                   "device and retry.\n"
            << "";
        // idevicepair reports missing devices with exit 1 and no "ERROR:" prefix, unlike
        // ideviceinfo's 255.
        QTest::newRow("pair, not attached") << true << "idevicepair" << QStringList{"-u", "X", "pair"} << 1
                                            << "No device found with udid X.\n"
                                            << "";
        QTest::newRow("pair, none attached")
            << false << "idevicepair" << QStringList{"pair"} << 1 << "No device found.\n"
            << "";
        // A missing or unknown command is refused with exit 1 and the usage line, before any
        // device is looked at.
        QTest::newRow("no command")
            << true << "idevicepair" << QStringList{"-u", kOne} << 1
            << "ERROR: You need to specify a COMMAND!\nUsage: idevicepair [OPTIONS] COMMAND\n"
            << "";
        QTest::newRow("unknown command")
            << true << "idevicepair" << QStringList{"-u", kOne, "unpair"} << 1
            << "ERROR: Invalid command 'unpair' specified\nUsage: idevicepair [OPTIONS] "
               "COMMAND\n"
            << "";
    }

    void answers() {
        QFETCH(bool, attached);
        QFETCH(QString, tool);
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, err);
        // Device data below is written even when nothing is attached, so the "none attached" rows
        // show that attachment is checked before the data is read.
        FakePhone phone(fakephoneBinary());
        if (attached)
            phone.setAttached({kOne, kTwo});
        // Written without a final newline, to show that the tool adds it.
        writeFile(phone.deviceDir(kOne) + "/info.txt",
                  "DeviceName: One: a\nProductType: iPhone15,2"); // no final newline
        phone.setDomain(kOne, "com.apple.mobile.backup", {{"WillEncrypt", "true"}});
        phone.setPairing(kTwo, "passcode");

        QProcess p;
        p.start(phone.toolDir() + "/" + tool, args);
        // A ten-second bound makes a hung tool fail the row rather than stall the run.
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), exitCode);
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), out);
        QCOMPARE(QString::fromUtf8(p.readAllStandardError()), err);
        // The log must hold exactly one entry, the tool name and its arguments joined by single
        // spaces, e.g. "idevicepair -u X pair".
        QCOMPARE(phone.log(), QStringList{(QStringList{tool} + args).join(' ')});
    }
};

QTEST_GUILESS_MAIN(TestFakePhoneBase)
#include "test_fakephone_base.moc"
