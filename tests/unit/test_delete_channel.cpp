/*
 * Tests the delete channel end to end: each case registers it on a BinaryMessenger with a
 * FakePortableDevices, sends method calls through a bare Client and checks the replies together
 * with the fake's counters and thread records. Client::call spins the event loop until the reply
 * lands, while Client::start hands back a slot that fills later, so a test can keep a call pending
 * while the fake holds its device list. ParseDeleteRequests is also checked on its own, outside
 * the channel. The hold and release calls on the fake let the cases pin down the order of calls,
 * off-main-thread work and shutdown.
 */
#include "fake_portable_devices.h"
#include "host/delete_channel.h"

#include <QTest>
#include <QThread>

using namespace std::chrono_literals;

// Needed so EncodableValue can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(EncodableValue)

namespace {

// The application's end of the channel, without the service on top.
struct Client {
    BinaryMessenger messenger;
    // Declared after messenger so that the messenger is built first and its address is valid when
    // the channel is constructed.
    MethodChannel channel{&messenger, deleteChannelName};

    // Sends the call and answers where its response will land.
    std::shared_ptr<std::optional<MethodResponse>> start(const std::string &method,
                                                         const EncodableValue &arguments = {},
                                                         std::chrono::milliseconds timeout = 10s) {
        // Held by shared_ptr and captured by value, so the callback can still write the reply
        // after start has returned.
        auto response = std::make_shared<std::optional<MethodResponse>>();
        channel.invokeMethod(
            method, arguments, [response](MethodResponse r) { *response = std::move(r); }, timeout);
        return response;
    }

    // Waits up to 15000 ms, longer than the 10 s channel timeout, so a channel time-out normally
    // arrives as a response; the local timedOut result covers only the case where nothing arrives
    // at all.
    MethodResponse call(const std::string &method, const EncodableValue &arguments = {}) {
        std::optional<MethodResponse> response;
        channel.invokeMethod(
            method, arguments, [&](MethodResponse r) { response = std::move(r); }, 10s);
        if (!QTest::qWaitFor([&] { return response.has_value(); }, 15000))
            return MethodResponse{.kind = MethodResponse::Kind::timedOut};
        return *response;
    }
};

// A request for the phone whose UDID is udid.
EncodableValue files(EncodableList entries, const char *udid = "phone") {
    // The default udid "phone" matches the device id that iphone() adds.
    return EncodableMap{{"udid", udid}, {"files", std::move(entries)}};
}
EncodableValue file(EncodableValue name, EncodableValue month) {
    return EncodableMap{{"name", std::move(name)}, {"month", std::move(month)}};
}

// Builds one Apple device with one storage and a folder named "202401__"; month receives the
// folder id returned by addFolder, so tests can add files into that folder.
std::shared_ptr<FakePortableDevices> iphone(QString &month) {
    auto fake = std::make_shared<FakePortableDevices>();
    fake->addDevice("phone", "Apple iPhone", "Apple Inc.");
    month = fake->addFolder("phone", fake->addStorage("phone", "Internal Storage"), "202401__");
    return fake;
}

// Returns an empty list when the reply is not a list; non-string elements become a marker, so a
// wrong type shows up in the QCOMPARE output.
QStringList names(const MethodResponse &response) {
    QStringList out;
    if (const auto *list = response.value.getIf<EncodableList>())
        for (const EncodableValue &v : *list)
            out << v.toQString().value_or(QStringLiteral("<not a string>"));
    return out;
}

} // namespace

class TestDeleteChannel : public QObject {
    Q_OBJECT
private slots:
    // Expected rows are "name|month". Only a map whose "files" key holds a list yields anything,
    // so a bare list or another key gives none.
    void parseRequests_data() {
        QTest::addColumn<EncodableValue>("arguments");
        QTest::addColumn<QStringList>("parsed"); // name|month
        QTest::newRow("no arguments") << EncodableValue() << QStringList();
        QTest::newRow("a list") << EncodableValue(EncodableList{file("A", "202401")}) << QStringList();
        QTest::newRow("another key") << EncodableValue(EncodableMap{{"file", EncodableList{file("A", "")}}})
                                     << QStringList();
        QTest::newRow("files not a list") << EncodableValue(EncodableMap{{"files", "A"}}) << QStringList();
        // Per the expected row: non-map entries, empty, numeric or missing names are dropped; a
        // numeric or missing month becomes empty; names are upper-cased; the same name with
        // different months stays as two requests.
        QTest::newRow("mixed elements")
            << files({"A.JPG", 7, file("img_0001.heic", "202401"), file("", "202401"), file(5, "202401"),
                      EncodableMap{{"month", "202401"}}, file("b.mov", 202401),
                      EncodableMap{{"name", "c.png"}}, file("img_0001.HEIC", "")})
            << QStringList({"IMG_0001.HEIC|202401", "B.MOV|", "C.PNG|", "IMG_0001.HEIC|"});
        // Only the Latin extension changes case; the rest of the name passes through as it is.
        QTest::newRow("utf-8 names") << files({file(QStringLiteral("عکس_۱.jpg"), "202401")})
                                     << QStringList({QStringLiteral("عکس_۱.JPG|202401")});
    }
    void parseRequests() {
        QFETCH(EncodableValue, arguments);
        QFETCH(QStringList, parsed);
        QStringList got;
        for (const DeleteRequest &r : ParseDeleteRequests(MethodCall{"deleteFiles", arguments}))
            got << r.name + u'|' + r.month;
        QCOMPARE(got, parsed);
    }

    // No device gives false. A device whose manufacturer is empty but whose model names Apple is
    // enough for true.
    void available() {
        Client client;
        auto fake = std::make_shared<FakePortableDevices>();
        RegisterDeleteChannel(client.messenger, fake);
        MethodResponse response = client.call("available");
        QVERIFY(response.kind == MethodResponse::Kind::success);
        QVERIFY(response.value == EncodableValue(false));
        fake->addDevice("phone", "Apple iPad", "");
        QVERIFY(client.call("available").value == EncodableValue(true));
        // Method names are compared exactly.
        QVERIFY(client.call("Available").kind == MethodResponse::Kind::notImplemented);
        QVERIFY(client.call("deletefiles").kind == MethodResponse::Kind::notImplemented);
    }

    // Each row parses to no requests, so the reply is an empty list and the device layer is never
    // reached (no manager created).
    void emptyRequestsAnswerAtOnce_data() {
        QTest::addColumn<EncodableValue>("arguments");
        QTest::newRow("no arguments") << EncodableValue();
        QTest::newRow("another key") << EncodableValue(EncodableMap{{"names", EncodableList{file("A", "")}}});
        QTest::newRow("only nameless") << files({file("", "202401"), EncodableMap{{"month", "202401"}}});
    }
    void emptyRequestsAnswerAtOnce() {
        QFETCH(EncodableValue, arguments);
        Client client;
        QString month;
        auto fake = iphone(month);
        RegisterDeleteChannel(client.messenger, fake);
        const MethodResponse response = client.call("deleteFiles", arguments);
        QVERIFY(response.kind == MethodResponse::Kind::success);
        QVERIFY(response.value == EncodableValue(EncodableList()));
        QCOMPARE(fake->managersCreated(), 0);
    }

    // Names match regardless of case, and the reply gives the device's own spelling. IMG_0002 is
    // found even though its request names month 202402 while it sits in the 202401 folder. The
    // refused file is left out, yet the call still succeeds.
    void deletesOnAWorkerAndRepliesWithTheDeviceSpelling() {
        Client client;
        QString month;
        auto fake = iphone(month);
        fake->addFile("phone", month, "IMG_0001.JPG");
        fake->addFile("phone", month, "Img_0002.Mov");
        const QString refused = fake->addFile("phone", month, "IMG_0003.JPG");
        fake->object("phone", refused).refuseDelete = true;
        RegisterDeleteChannel(client.messenger, fake);
        const MethodResponse response =
            client.call("deleteFiles", files({file("img_0001.jpg", "202401"), file("IMG_0002.MOV", "202402"),
                                              file("IMG_0003.JPG", "202401")}));
        QVERIFY(response.kind == MethodResponse::Kind::success);
        QCOMPARE(names(response), QStringList({"IMG_0001.JPG", "Img_0002.Mov"}));
        // All deletions run on one thread, and that thread is not the test's.
        const std::set<std::thread::id> threads = fake->deletingThreads();
        QCOMPARE(threads.size(), std::size_t(1));
        QVERIFY(*threads.begin() != std::this_thread::get_id());
    }

    // The request names its phone, and the worker deletes there alone; a request naming none deletes nothing.
    void deletesOnTheNamedPhoneOnly() {
        Client client;
        QString month;
        auto fake = iphone(month);
        const QString mine = fake->addFile("phone", month, "IMG_0001.JPG");
        fake->addDevice("other", "Apple iPhone", "Apple Inc.");
        const QString theirs =
            fake->addFile("other", fake->addFolder("other", fake->addStorage("other", "Storage"), "202401__"),
                          "IMG_0001.JPG");
        RegisterDeleteChannel(client.messenger, fake);
        // Without a udid the call fails with phone_unknown instead of choosing a device.
        const MethodResponse nameless = client.call(
            "deleteFiles", EncodableMap{{"files", EncodableList{file("IMG_0001.JPG", "202401")}}});
        QVERIFY(nameless.kind == MethodResponse::Kind::error);
        QCOMPARE(QString::fromStdString(nameless.message.value_or("")), QString("phone_unknown"));
        const MethodResponse response =
            client.call("deleteFiles", files({file("IMG_0001.JPG", "202401")}, "other"));
        QCOMPARE(names(response), QStringList({"IMG_0001.JPG"}));
        // The file with the same name on the other device is deleted; the one on "phone" stays.
        QVERIFY(fake->exists("phone", mine));
        QVERIFY(!fake->exists("other", theirs));
    }

    // setup selects which single fault the test arranges; each row pairs it with the reason word
    // expected.
    void failuresAreReasonWords_data() {
        QTest::addColumn<int>("setup");
        QTest::addColumn<QString>("word");
        QTest::newRow("no Apple device") << 0 << "no_camera";
        QTest::newRow("nothing matches") << 1 << "not_found";
        QTest::newRow("device busy") << 2 << "device_busy";
        QTest::newRow("no device layer") << 3 << "wpd_unavailable";
        QTest::newRow("every delete refused") << 4 << "delete_refused";
        QTest::newRow("the phone cannot be told") << 5 << "phone_unknown";
    }
    void failuresAreReasonWords() {
        QFETCH(int, setup);
        QFETCH(QString, word);
        Client client;
        auto fake = std::make_shared<FakePortableDevices>();
        // Case 0 has only a non-Apple device. Every other case starts from iphone() with one file,
        // and the comparisons against setup leave every flag but one false.
        if (setup == 0) {
            fake->addDevice("camera", "Nikon D750", "Nikon");
        } else {
            QString month;
            fake = iphone(month);
            const QString photo = fake->addFile("phone", month, "IMG_0001.JPG");
            if (setup == 1)
                fake->object("phone", photo).name = fake->object("phone", photo).originalFileName =
                    "OTHER.JPG";
            fake->device("phone").openFails = setup == 2;
            fake->managerFails = setup == 3;
            fake->object("phone", photo).refuseDelete = setup == 4;
            // With both serials cleared, the requested udid cannot be matched to the device.
            if (setup == 5) {
                fake->device("phone").usbSerial.reset();
                fake->device("phone").informationSerial.reset();
            }
        }
        RegisterDeleteChannel(client.messenger, fake);
        const MethodResponse response = client.call("deleteFiles", files({file("IMG_0001.JPG", "202401")}));
        // Every failure shares the code ptp_failed; only the message word differs, and there are
        // no details.
        QVERIFY(response.kind == MethodResponse::Kind::error);
        QCOMPARE(response.code, std::string("ptp_failed"));
        QCOMPARE(QString::fromStdString(response.message.value_or("")), word);
        QVERIFY(response.details.isNull());
    }

    // The main thread only sends the call and takes the answer: while the device list is slow to come,
    // other calls are still answered.
    void availableNeverWaitsOnTheMainThread() {
        Client client;
        auto fake = std::make_shared<FakePortableDevices>();
        fake->addDevice("phone", "Apple iPhone", "Apple Inc.");
        // holdDeviceList blocks device listing until release(); waitUntilHeld(0) reports when a
        // listing is blocked there.
        fake->holdDeviceList();
        RegisterDeleteChannel(client.messenger, fake);
        const auto pending = client.start("available");
        QVERIFY(QTest::qWaitFor([&] { return fake->waitUntilHeld(0); }, 10000));
        // An empty file list answers at once without the device layer, so it can be answered while
        // "available" is blocked.
        const MethodResponse other = client.call("deleteFiles", files({}));
        QVERIFY(other.kind == MethodResponse::Kind::success);
        // A short pause shows the held call is still unanswered and was not resolved early.
        QTest::qWait(50);
        QVERIFY(!pending->has_value());
        fake->release();
        QVERIFY(QTest::qWaitFor([&] { return pending->has_value(); }, 15000));
        QVERIFY((*pending)->kind == MethodResponse::Kind::success);
        QVERIFY((*pending)->value == EncodableValue(true));
        const std::set<std::thread::id> threads = fake->listingThreads();
        QCOMPARE(threads.size(), std::size_t(1));
        QVERIFY(*threads.begin() != std::this_thread::get_id());
    }

    // "available" waits while a deletion of the same device layer runs, so it never opens a camera that the
    // deletion holds; the answers come in the order of the calls.
    void callsOfOneLayerRunOneAfterAnother() {
        Client client;
        QString month;
        auto fake = iphone(month);
        const QString photo = fake->addFile("phone", month, "IMG_0001.JPG");
        // The delete is sent first and blocks on the held list; "available" queues behind it.
        fake->holdDeviceList();
        RegisterDeleteChannel(client.messenger, fake);
        QStringList answered;
        client.channel.invokeMethod(
            "deleteFiles", files({file("IMG_0001.JPG", "202401")}),
            [&](MethodResponse r) { answered << "deleteFiles " + names(r).join(','); }, 10s);
        client.channel.invokeMethod(
            "available", {},
            [&](MethodResponse r) {
                answered << QString("available %1").arg(r.value == EncodableValue(true));
            },
            10s);
        QVERIFY(QTest::qWaitFor([&] { return fake->waitUntilHeld(0); }, 10000));
        QTest::qWait(100);
        // After 100 ms only the deletion has created a manager; "available" has not started.
        QCOMPARE(fake->managersCreated(), 1);
        fake->release();
        QTRY_COMPARE_WITH_TIMEOUT(answered.size(), 2, 15000);
        QCOMPARE(answered, QStringList({"deleteFiles IMG_0001.JPG", "available 1"}));
        QVERIFY(!fake->exists("phone", photo));
        // Each call created its own manager, but only the deletion opened the device.
        QCOMPARE(fake->managersCreated(), 2);
        QCOMPARE(fake->devicesOpened(), 1);
    }

    // Shutting the channel down while a deletion runs waits for it and drops its reply: nothing is posted to
    // the window that is gone, and the call is left to its time-out. A call still waiting behind it is
    // dropped unstarted. The channel then answers nothing until it is registered again.
    void shutdownWaitsForTheRunningCallAndDropsTheReplies() {
        Client client;
        QString month;
        auto fake = iphone(month);
        const QString photo = fake->addFile("phone", month, "IMG_0001.JPG");
        fake->holdDeviceList();
        RegisterDeleteChannel(client.messenger, fake);
        // Short timeouts let the dropped replies surface as timedOut well inside the 15000 ms
        // wait.
        const auto deleting = client.start("deleteFiles", files({file("IMG_0001.JPG", "202401")}), 1500ms);
        const auto asking = client.start("available", {}, 1500ms);
        QVERIFY(QTest::qWaitFor([&] { return fake->waitUntilHeld(0); }, 10000));
        // ShutdownDeleteChannel blocks this thread until the running deletion ends, so the release
        // has to come from another thread.
        std::thread releaser([&] {
            std::this_thread::sleep_for(200ms);
            fake->release();
        });
        ShutdownDeleteChannel();
        releaser.join();
        // The deletion ran to the end before the shutdown returned; "available" never started.
        QVERIFY(!fake->exists("phone", photo));
        // One delete call and one manager show that the queued "available" call never ran.
        QCOMPARE(int(fake->deleteCalls().size()), 1);
        QCOMPARE(fake->managersCreated(), 1);
        QVERIFY(QTest::qWaitFor([&] { return deleting->has_value() && asking->has_value(); }, 15000));
        QVERIFY((*deleting)->kind == MethodResponse::Kind::timedOut);
        QVERIFY((*asking)->kind == MethodResponse::Kind::timedOut);
        // After shutdown no handler is left, so calls come back notImplemented.
        QVERIFY(client.call("available").kind == MethodResponse::Kind::notImplemented);

        RegisterDeleteChannel(client.messenger, fake);
        QVERIFY(client.call("available").value == EncodableValue(true));
    }

    // The second registration replaces the first: the first fake never gets a manager, and the
    // answer comes from the second.
    void registeringAgainReplacesTheChannel() {
        Client client;
        auto first = std::make_shared<FakePortableDevices>();
        auto second = std::make_shared<FakePortableDevices>();
        second->addDevice("phone", "iPhone", "Apple Inc.");
        RegisterDeleteChannel(client.messenger, first);
        RegisterDeleteChannel(client.messenger, second);
        QVERIFY(client.call("available").value == EncodableValue(true));
        QCOMPARE(first->managersCreated(), 0);
    }
};

// The channel tests need an event loop but no widgets.
QTEST_GUILESS_MAIN(TestDeleteChannel)
#include "test_delete_channel.moc"
