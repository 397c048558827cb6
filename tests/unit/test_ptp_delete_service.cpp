/*
 * Tests a delete service that sends file deletions and availability questions over a method
 * channel to a host and turns the replies into results. Two hosts are used. One is the real delete
 * channel, registered over a FakePortableDevices whose devices and counters the test inspects. The
 * other is SilentHost, which records every call and answers only when the test tells it to. The
 * cases cover caching of the availability answer, how requests are dropped or kept before sending,
 * how host errors become messages, time-outs, running calls one at a time, the catalog status, and
 * how a capture month is derived from an item's dates.
 */
#include "fake_portable_devices.h"
#include "host/delete_channel.h"
#include "services/ptp_delete_service.h"
#include "test_support.h"

#include <QTest>

using namespace std::chrono_literals;

namespace {

// The fake is shared, so the registered channel and the test see the same devices and counters.
// `month` receives what addFolder returns for the "202401__" folder, so tests can add files into
// it.
std::shared_ptr<FakePortableDevices> iphone(QString &month) {
    auto fake = std::make_shared<FakePortableDevices>();
    fake->addDevice("phone", "Apple iPhone", "Apple Inc.");
    month = fake->addFolder("phone", fake->addStorage("phone", "Internal Storage"), "202401__");
    return fake;
}

// QSet order is unspecified, so results are sorted before they are compared with a list literal.
QStringList sorted(const QSet<QString> &set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list;
}

// A host that takes every call and answers only when told.
struct SilentHost {
    // A message that does not decode is stored as a default MethodCall, so calls[i] still lines up
    // with replies[i].
    std::vector<MethodCall> calls;
    // Replies are held so a test can answer late, out of order, or never.
    std::vector<BinaryMessenger::Reply> replies;
    explicit SilentHost(BinaryMessenger &messenger) {
        messenger.setMessageHandler(
            deleteChannelName, [this](QByteArray message, BinaryMessenger::Reply reply) {
                calls.push_back(StandardMethodCodec::decodeMethodCall(message).value_or(MethodCall{}));
                replies.push_back(std::move(reply));
            });
    }
    // at() throws if no call has arrived at index i yet; the value is sent as a success envelope.
    void answer(std::size_t i, const EncodableValue &value) {
        replies.at(i)(StandardMethodCodec::encodeSuccessEnvelope(value));
    }
};

// Reads the names back from a recorded call with ParseDeleteRequests, to check which targets were
// sent.
QStringList requestedNames(const MethodCall &call) {
    QStringList out;
    for (const DeleteRequest &r : ParseDeleteRequests(call))
        out << r.name;
    return out;
}

} // namespace

class TestPtpDeleteService : public QObject {
    Q_OBJECT
private slots:
    // The second available() is served from the cache, so managersCreated stays at 1. invalidate()
    // drops the cached answer, so the third call asks the host again and the count becomes 2.
    void availabilityIsCachedUntilInvalidated() {
        BinaryMessenger messenger;
        QString month;
        auto fake = iphone(month);
        RegisterDeleteChannel(messenger, fake);
        PtpDeleteService service(&messenger);
        QVERIFY(sync(service.available()));
        QVERIFY(sync(service.available()));
        QCOMPARE(fake->managersCreated(), 1);
        service.invalidate();
        QVERIFY(sync(service.available()));
        QCOMPARE(fake->managersCreated(), 2);
    }

    // A false answer is not cached: once a device exists, the next call returns true without
    // invalidate().
    void negativeAvailabilityIsAskedAgain() {
        BinaryMessenger messenger;
        auto fake = std::make_shared<FakePortableDevices>();
        RegisterDeleteChannel(messenger, fake);
        PtpDeleteService service(&messenger);
        QVERIFY(!sync(service.available()));
        fake->addDevice("pad", "iPad", "");
        QVERIFY(sync(service.available()));
    }

    // The five targets are an exact name, a case variant of it, an empty name, a name with no
    // month that sits in the 100APPLE folder in another case, and a missing file. The result
    // reports the names in request spelling. There is a single delete call carrying the ids a and
    // b.
    void deletesEndToEnd() {
        BinaryMessenger messenger;
        QString month;
        auto fake = iphone(month);
        const QString a = fake->addFile("phone", month, "IMG_0001.JPG");
        const QString b = fake->addFile(
            "phone", fake->addFolder("phone", fake->device("phone").children["DEVICE"][0], "100APPLE"),
            "img_0002.mov");
        RegisterDeleteChannel(messenger, fake);
        PtpDeleteService service(&messenger);
        const PtpDeleteResult result = sync(service.deleteTargets("phone", {{"IMG_0001.JPG", "202401"},
                                                                            {"img_0001.jpg", "202401"},
                                                                            {"", "202401"},
                                                                            {"IMG_0002.MOV", ""},
                                                                            {"IMG_0404.JPG", "202401"}}));
        QCOMPARE(sorted(result.deleted), QStringList({"IMG_0001.JPG", "IMG_0002.MOV"}));
        QVERIFY(!result.message);
        QCOMPARE(fake->deleteCalls().size(), std::size_t(1));
        QCOMPARE(fake->deleteCalls()[0].second, QStringList({a, b}));
    }

    // Names equal except for case are sent once, keeping the first spelling and month, so the
    // 202312 variant is dropped. The reply "img_0001.JPG", 5, null yields only IMG_0001.JPG, in
    // the request's spelling.
    void requestsAreSentOnceInTheirFirstSpelling() {
        BinaryMessenger messenger;
        SilentHost host(messenger);
        PtpDeleteService service(&messenger);
        auto task = service.deleteTargets(
            "phone", {{"IMG_0001.JPG", "202401"}, {"img_0001.jpg", "202312"}, {"b.mov", ""}});
        QTRY_COMPARE(host.calls.size(), std::size_t(1));
        QCOMPARE(host.calls[0].method, std::string("deleteFiles"));
        const EncodableValue expected(
            EncodableMap{{"udid", "phone"},
                         {"files", EncodableList{EncodableMap{{"name", "IMG_0001.JPG"}, {"month", "202401"}},
                                                 EncodableMap{{"name", "b.mov"}, {"month", ""}}}}});
        QVERIFY(host.calls[0].arguments == expected);
        host.answer(0, EncodableList{"img_0001.JPG", 5, EncodableValue()});
        const PtpDeleteResult result = sync(task);
        QCOMPARE(sorted(result.deleted), QStringList({"IMG_0001.JPG"}));
        QVERIFY(!result.message);
    }

    // Targets with empty names, and an empty list, resolve with no deletions and no message, and
    // never reach the host.
    void nothingToSendAsksNobody() {
        BinaryMessenger messenger;
        SilentHost host(messenger);
        PtpDeleteService service(&messenger);
        const PtpDeleteResult result = sync(service.deleteTargets("phone", {{"", "202401"}, {"", ""}}));
        QVERIFY(result.deleted.isEmpty());
        QVERIFY(!result.message);
        QVERIFY(sync(service.deleteTargets("phone", {})).deleted.isEmpty());
        QVERIFY(host.calls.empty());
    }

    // With no device on the fake, the host's reason "no_camera" becomes the message.
    void hostReasonWordBecomesTheMessage() {
        BinaryMessenger messenger;
        auto fake = std::make_shared<FakePortableDevices>();
        RegisterDeleteChannel(messenger, fake);
        PtpDeleteService service(&messenger);
        const PtpDeleteResult result = sync(service.deleteTargets("phone", {{"IMG_0001.JPG", "202401"}}));
        QVERIFY(result.deleted.isEmpty());
        QCOMPARE(result.message, std::optional<QString>("no_camera"));
    }

    // An error that carries only a code gives that code as the message.
    void errorWithoutMessageGivesItsCode() {
        BinaryMessenger messenger;
        MethodChannel(&messenger, deleteChannelName)
            .setMethodCallHandler([](const MethodCall &, std::unique_ptr<MethodResult> result) {
                result->error("device_locked");
            });
        PtpDeleteService service(&messenger);
        QCOMPARE(sync(service.deleteTargets("phone", {{"A.JPG", ""}})).message,
                 std::optional<QString>("device_locked"));
    }

    // With no handler registered, available() is false and a deletion reports "unsupported".
    void withoutAHostEverythingIsUnsupported() {
        BinaryMessenger messenger;
        PtpDeleteService service(&messenger);
        QVERIFY(!sync(service.available()));
        QCOMPARE(sync(service.deleteTargets("phone", {{"A.JPG", ""}})).message,
                 std::optional<QString>("unsupported"));
        // Once missing, the host is not asked again, even when a handler turns up later.
        auto fake = std::make_shared<FakePortableDevices>();
        fake->addDevice("phone", "iPhone", "Apple");
        RegisterDeleteChannel(messenger, fake);
        QVERIFY(!sync(service.available()));
        QCOMPARE(fake->managersCreated(), 0);
        // Even after invalidate() the host stays unasked; managersCreated staying 0 shows the
        // channel was never reached.
        service.invalidate();
        QVERIFY(!sync(service.available()));
    }

    void aHostThatNeverAnswersTimesOut() {
        BinaryMessenger messenger;
        SilentHost host(messenger);
        PtpDeleteService service(&messenger);
        // The short limits keep the test fast: 50 ms for availability and 80 ms for a deletion.
        service.timeouts = {.available = 50ms, .deleteFiles = 80ms};
        QVERIFY(!sync(service.available()));
        QVERIFY(!sync(service.available()));
        QCOMPARE(host.calls.size(), std::size_t(2)); // a time-out is not cached
        const PtpDeleteResult result = sync(service.deleteTargets("phone", {{"A.JPG", "202401"}}));
        QVERIFY(result.deleted.isEmpty());
        // A timed-out deletion gives an empty deleted set and a message that contains "Timed out".
        QVERIFY(result.message && result.message->contains(QLatin1String("Timed out")));
        // The late reply is ignored, and the next call goes through.
        host.answer(2, EncodableList{"A.JPG"});
        auto next = service.deleteTargets("phone", {{"B.JPG", ""}});
        // Calls 0 and 1 were the availability questions and call 2 was the timed-out deletion, so
        // the new request is call 3.
        QTRY_COMPARE(host.calls.size(), std::size_t(4));
        QCOMPARE(requestedNames(host.calls[3]), QStringList({"B.JPG"}));
        host.answer(3, EncodableList{"B.JPG"});
        QCOMPARE(sorted(sync(next).deleted), QStringList({"B.JPG"}));
    }

    // Three deletions are queued, but only one is at the host at a time. The 30 ms wait shows that
    // no second call goes out while the first is pending.
    void callsRunOneAfterAnother() {
        BinaryMessenger messenger;
        SilentHost host(messenger);
        PtpDeleteService service(&messenger);
        service.timeouts.deleteFiles = 150ms;
        auto first = service.deleteTargets("phone", {{"A.JPG", ""}});
        auto second = service.deleteTargets("phone", {{"B.JPG", ""}});
        auto third = service.deleteTargets("phone", {{"C.JPG", ""}});
        QTRY_COMPARE(host.calls.size(), std::size_t(1));
        QTest::qWait(30);
        QCOMPARE(host.calls.size(), std::size_t(1));
        host.answer(0, EncodableList{"A.JPG"});
        // B is never answered; after its 150 ms limit it fails with a message, and C is sent as
        // call 2.
        QTRY_COMPARE(host.calls.size(), std::size_t(2));
        // The second is left to time out; the third still follows it.
        QTRY_COMPARE(host.calls.size(), std::size_t(3));
        host.answer(2, EncodableList{"C.JPG"});
        QCOMPARE(requestedNames(host.calls[1]), QStringList({"B.JPG"}));
        QCOMPARE(sorted(sync(first).deleted), QStringList({"A.JPG"}));
        QVERIFY(sync(second).message);
        QCOMPARE(sorted(sync(third).deleted), QStringList({"C.JPG"}));
    }

    // With no host at all, every catalog flag is false.
    void catalogStatusIsAllFalse() {
        BinaryMessenger messenger;
        PtpDeleteService service(&messenger);
        const PtpCatalogStatus status = sync(service.catalogStatus());
        QVERIFY(!status.loading && !status.loaded && !status.timedOut);
    }

    // Asked every two seconds while a deletion runs: the answer comes at once, without the host and without
    // waiting behind the delete call in progress, which goes on undisturbed.
    void catalogStatusDuringADeletion() {
        BinaryMessenger messenger;
        SilentHost host(messenger);
        PtpDeleteService service(&messenger);
        auto deleting = service.deleteTargets("phone", {{"IMG_0001.JPG", "202401"}});
        QTRY_COMPARE(host.calls.size(), std::size_t(1));
        for (int i = 0; i < 3; ++i) {
            auto asked = service.catalogStatus();
            // Ready at once, so the answer does not wait behind the pending deletion.
            QVERIFY(asked.isReady());
            const PtpCatalogStatus status = sync(std::move(asked));
            QVERIFY(!status.loading && !status.loaded && !status.timedOut);
        }
        // Only the deletion reached the host; the status questions did not.
        QCOMPARE(host.calls.size(), std::size_t(1));
        QVERIFY(!deleting.isReady());
        host.answer(0, EncodableList{"IMG_0001.JPG"});
        QCOMPARE(sorted(sync(std::move(deleting)).deleted), QStringList({"IMG_0001.JPG"}));
    }

    // Months are yyyyMM. The capture time wins, so 2024-01-31 23:00 gives 202401 despite a 2023
    // file time. The file time is used only without a capture time, and neither gives an empty
    // string. Year 987 is padded to four digits, giving "0987" + "03" = "098703".
    void captureMonth_data() {
        QTest::addColumn<QDateTime>("created");
        QTest::addColumn<QDateTime>("modified");
        QTest::addColumn<QString>("month");
        const QDateTime none;
        QTest::newRow("capture time first") << QDateTime(QDate(2024, 1, 31), QTime(23, 0))
                                            << QDateTime(QDate(2023, 5, 1), QTime()) << "202401";
        QTest::newRow("else file time") << none << QDateTime(QDate(2023, 11, 2), QTime(8, 0)) << "202311";
        QTest::newRow("neither") << none << none << "";
        QTest::newRow("year padded") << QDateTime(QDate(987, 3, 1), QTime()) << none << "098703";
    }
    // The modified time goes in as the item's optional file time, and created is set only when the
    // row has one.
    void captureMonth() {
        QFETCH(QDateTime, created);
        QFETCH(QDateTime, modified);
        QFETCH(QString, month);
        MediaItem item("/DCIM/100APPLE/IMG_0001.JPG", "IMG_0001.JPG", 1,
                       modified.isValid() ? std::optional<QDateTime>(modified) : std::nullopt,
                       MediaType::photo);
        if (created.isValid())
            item.created = created;
        QCOMPARE(PtpDeleteService::captureMonth(item), month);
    }
};

// No GUI is needed, but the replies and QTRY waits rely on the core event loop this main provides.
QTEST_GUILESS_MAIN(TestPtpDeleteService)
#include "test_ptp_delete_service.moc"
