/*
 * Takes the device session through its connection stages against a fake phone's tool suite. Each
 * test builds a Session, attaches phones by UDID and sets their pairing answers. It then calls
 * init, _poll, pair or selectDevice and checks the stage reached, the stage notifications gathered
 * in s.stages, and how many times a command line ran, counted by s.runs. Every test calls init
 * before any _poll, since a poll works from the stage init left. The name and names helpers reduce
 * ConnectionStage values to bare stage names so the comparisons read as names.
 */
#include "session_support.h"

#include <QTest>

namespace {
// With both phones attached, A is the one init selects, as twoPhonesAndSwitching checks.
const QString A = "00008110-000A1B2C3D4E5F60";
const QString B = "00008030-0011223344556677";

// toString gives the qualified form, e.g. "ConnectionStage.paired", and mid past the prefix length
// leaves "paired".
QString name(ConnectionStage s) {
    return toString(s).mid(QString("ConnectionStage.").size());
}
QStringList names(const QList<ConnectionStage> &list) {
    QStringList out;
    for (ConnectionStage s : list)
        out << name(s);
    return out;
}
} // namespace

class TestDeviceProvider : public QObject {
    Q_OBJECT
private slots:
    void missingToolsThenCustomFolder() {
        Session s(fakephoneBinary(), std::nullopt);
        // A tool folder holding only two of the tools, so the locator finds some of them but not
        // all.
        const QString partial = s.phone.toolDirWith({"idevice_id", "ideviceinfo"});
        sync(s.settings.setCustomBinDir(partial));
        s.attachPaired({A});
        sync(s.device->init());
        QCOMPARE(name(s.device->stage), QString("toolsMissing"));
        sync(s.device->_poll());
        // While tools are missing the poll lists no phones: idevice_id is never run.
        QCOMPARE(s.runs("idevice_id"), 0);

        // Choosing a folder that holds the tools searches again and moves on by itself.
        sync(s.settings.setCustomBinDir(s.phone.toolDir()));
        // QTRY_COMPARE keeps spinning the event loop because the stage moves after the setting
        // change completes, not inside that sync call.
        QTRY_COMPARE(name(s.device->stage), QString("paired"));
        QCOMPARE(s.device->info->deviceName, QString("Phone 0000"));
        QVERIFY(s.device->toolsReady());
        QVERIFY(s.device->hasFileBackend());
    }

    void trustRequiredRevalidatesFirstAndEveryFifthTick() {
        Session s(fakephoneBinary());
        s.attachPaired({A});
        s.phone.setPairing(A, "trust");
        sync(s.device->init());
        QCOMPARE(name(s.device->stage), QString("trustRequired"));
        // The exact command line the fake phone logs for a pairing check; s.runs counts how often
        // it appears.
        const QString validate = "idevicepair -u " + A + " validate";
        const int before = s.runs(validate);

        sync(s.device->_poll()); // first tick in the stage validates
        QCOMPARE(s.runs(validate), before + 1);
        // Four more ticks in the same stage: none of them validates.
        for (int i = 0; i < 4; ++i)
            sync(s.device->_poll());
        QCOMPARE(s.runs(validate), before + 1);

        s.phone.setPairing(A, "paired"); // the user accepted on the phone
        sync(s.device->_poll());         // the fifth tick after the first
        QCOMPARE(s.runs(validate), before + 2);
        QCOMPARE(name(s.device->stage), QString("paired"));
        QVERIFY(s.device->info.has_value());
    }

    void pairingAnswers_data() {
        QTest::addColumn<QString>("pairing");
        QTest::addColumn<QString>("stage");
        QTest::newRow("locked") << "passcode"
                                << "locked";
        QTest::newRow("denied") << "denied"
                                << "trustRequired";
        QTest::newRow("not paired") << "notpaired"
                                    << "trustRequired";
        // One pending request: the pairing check made during init is that request, so init already
        // ends paired.
        QTest::newRow("becomes paired on request") << "pending:1"
                                                   << "paired";
        QTest::newRow("error") << "error"
                               << "error";
    }
    void pairingAnswers() {
        QFETCH(QString, pairing);
        Session s(fakephoneBinary());
        s.attachPaired({A});
        s.phone.setPairing(A, pairing);
        sync(s.device->init());
        QTEST(name(s.device->stage), "stage");
        if (s.device->stage == ConnectionStage::error) {
            // The error text carries the tool's message, which for the fake phone's error setting
            // names code -256.
            QVERIFY(s.device->errorText->contains("-256"));
            // The poll leaves the error stage alone while the phone stays.
            const int notified = s.stages.size();
            sync(s.device->_poll());
            QCOMPARE(name(s.device->stage), QString("error"));
            QCOMPARE(s.stages.size(), notified);
        }
    }

    void userPairing() {
        Session s(fakephoneBinary());
        s.attachPaired({A});
        // Two pending requests: init's check uses the first, so pair() is the second and ends
        // paired.
        s.phone.setPairing(A, "pending:2");
        sync(s.device->init()); // the first request is counted by the pairing check
        QCOMPARE(name(s.device->stage), QString("trustRequired"));
        s.stages.clear();
        sync(s.device->pair());
        QCOMPARE(names(s.stages), QStringList({"pairing", "paired"}));

        // Ignored while busy.
        s.device->busy = true;
        s.stages.clear();
        sync(s.device->pair());
        QVERIFY(s.stages.isEmpty());
    }

    void twoPhonesAndSwitching() {
        Session s(fakephoneBinary());
        s.attachPaired({A, B});
        // Names that tell the two phones apart.
        s.phone.setInfo(
            A, {{"DeviceName", "First Phone"}, {"ProductType", "iPhone15,2"}, {"ProductVersion", "17.1"}});
        s.phone.setInfo(
            B, {{"DeviceName", "Second Phone"}, {"ProductType", "iPhone12,1"}, {"ProductVersion", "16.4"}});
        sync(s.device->init());
        QCOMPARE(s.device->udids, QStringList({A, B}));
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(A));
        QCOMPARE(name(s.device->stage), QString("paired"));
        QCOMPARE(s.device->info->deviceName, QString("First Phone"));
        // Recorded so the switch can be checked to raise the generation by exactly one.
        const int generation = s.device->generation();

        sync(s.device->selectDevice(B));
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(B));
        QCOMPARE(s.device->info->deviceName, QString("Second Phone"));
        QCOMPARE(s.device->info->productType, QString("iPhone12,1"));
        QCOMPARE(s.device->generation(), generation + 1);
        QCOMPARE(name(s.device->stage), QString("paired"));
    }

    void unplugWhileAnotherStays() {
        Session s(fakephoneBinary());
        s.attachPaired({A, B});
        sync(s.device->init());
        // A leaves and B stays: the poll moves the selection to B and brings it to paired.
        s.phone.setAttached({B});
        s.stages.clear();
        sync(s.device->_poll());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(B));
        // Only the first two notifications are checked, and both are searching.
        QCOMPARE(names(s.stages).mid(0, 2), QStringList({"searching", "searching"}));
        QCOMPARE(name(s.device->stage), QString("paired"));

        // The last phone leaves: reset, noDevice, selection forgotten.
        s.phone.setAttached({});
        sync(s.device->_poll());
        QCOMPARE(name(s.device->stage), QString("noDevice"));
        QVERIFY(!s.device->selectedUdid);
        QVERIFY(!s.device->info);
        QVERIFY(s.device->items->isEmpty());
    }

    // The only phone is unplugged and a phone is plugged in: the poll selects, checks and pairs it by itself.
    void phonePluggedInAgainIsPairedByThePoll_data() {
        QTest::addColumn<QString>("returning");
        QTest::newRow("the same phone") << A;
        QTest::newRow("another phone") << B;
    }
    void phonePluggedInAgainIsPairedByThePoll() {
        QFETCH(QString, returning);
        Session s(fakephoneBinary());
        s.attachPaired({A, B});
        s.phone.setAttached({A});
        sync(s.device->init());
        QCOMPARE(name(s.device->stage), QString("paired"));

        s.phone.setAttached({});
        sync(s.device->_poll());
        QCOMPARE(name(s.device->stage), QString("noDevice"));
        QVERIFY(!s.device->selectedUdid);
        // Ticks without a phone change nothing and tell no one.
        s.stages.clear();
        sync(s.device->_poll());
        QVERIFY(s.stages.isEmpty());

        const QString validate = "idevicepair -u " + returning + " validate";
        const int validated = s.runs(validate);
        s.phone.setAttached({returning});
        sync(s.device->_poll());
        QCOMPARE(names(s.stages), QStringList({"searching", "deviceFound", "paired"}));
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(returning));
        // The returning phone is validated exactly once on that tick.
        QCOMPARE(s.runs(validate), validated + 1);
        QVERIFY(s.device->info);
        // The fake phone's default name is "Phone " and the UDID's first four characters, as
        // "Phone 0000" in missingToolsThenCustomFolder shows.
        QCOMPARE(s.device->info->deviceName, "Phone " + returning.left(4));
    }

    void newPhoneArrivesWhileNothingSelected() {
        Session s(fakephoneBinary());
        sync(s.device->init());
        QCOMPARE(name(s.device->stage), QString("noDevice"));
        s.attachPaired({A});
        sync(s.device->_poll());
        QCOMPARE(name(s.device->stage), QString("paired"));
        // An idle tick with nothing new notifies no one.
        s.stages.clear();
        sync(s.device->_poll());
        QVERIFY(s.stages.isEmpty());
    }

    void pollErrorNotifiesOncePerText() {
        Session s(fakephoneBinary());
        s.attachPaired({A});
        sync(s.device->init());
        // The listing tool disappears after the search: every tick fails the same way.
        QFile::remove(s.phone.toolDir() + "/idevice_id");
        s.stages.clear();
        sync(s.device->_poll());
        sync(s.device->_poll());
        QVERIFY(s.device->pollError.has_value());
        // Two ticks failing with the same text give one notification between them.
        QCOMPARE(s.stages.size(), 1);
        // A poll error leaves the stage at paired.
        QCOMPARE(name(s.device->stage), QString("paired"));
    }

    void diagnosticsWithoutTools() {
        QTemporaryDir empty;
        // An empty temporary folder as the tool folder, so every tool is reported NOT FOUND.
        Session s(fakephoneBinary(), empty.path());
        sync(s.device->init());
        const QString text = sync(s.device->buildDiagnostics());
        const QStringList lines = text.split('\n');
        QCOMPARE(lines[0], QString("Zarnic — diagnostics"));
        QVERIFY(lines[1].startsWith("OS: linux "));
        QCOMPARE(lines[2], QString("Apple Mobile Device Service: ") +
                               toString(s.device->appleDriver).mid(QString("AppleDriver.").size()));
        QCOMPARE(lines[3], QString());
        QCOMPARE(lines[4], QString("Tools:"));
        // One line per tool in BinaryLocator::tools() order; six of them put the blank line at
        // index 11.
        for (int i = 0; i < 6; ++i)
            QCOMPARE(lines[5 + i], "  " + BinaryLocator::tools()[i] + ": NOT FOUND");
        QCOMPARE(lines[11], QString());
        QCOMPARE(lines[12], QString("$ idevice_id -d -l"));
        QCOMPARE(lines[13], QString("failed to run: Tool not found: idevice_id"));
        QVERIFY(text.endsWith('\n'));
    }

    void diagnosticsWithTools() {
        Session s(fakephoneBinary());
        s.attachPaired({A});
        sync(s.device->init());
        const QString text = sync(s.device->buildDiagnostics());
        // A found tool is listed with its full path and, here, the [custom] tag.
        QVERIFY(text.contains("  afcclient: " + s.phone.toolDir() + "/afcclient [custom]\n"));
        // The listing command's output follows its exit code: here the one attached UDID.
        QVERIFY(text.contains("exit code: 0\n" + A + "\n"));
    }
};

QTEST_GUILESS_MAIN(TestDeviceProvider)
#include "test_device_provider.moc"
