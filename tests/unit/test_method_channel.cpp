/*
 * Unit tests for MethodChannel over one in-process BinaryMessenger: one channel registers a call
 * handler on a name, and a second channel with the same name invokes it and gathers the answers in
 * a Responses. The tests check that handler and callback run later from the event loop rather than
 * inside invokeMethod, and that only the first answer of a result counts. They also cover how
 * errors, unimplemented methods, missing handlers and a null messenger are reported, that
 * unanswered calls time out, and that unreadable traffic is reported as malformed. The last test
 * checks that an answer given on a worker thread is delivered on the test's own thread.
 */
#include "engine/binary_messenger.h"
#include "engine/method_channel.h"

#include <QTest>
#include <QThread>

#include <thread>

using namespace std::chrono_literals;

namespace {

// Collects the responses of calls made on a channel.
struct Responses {
    // Responses in arrival order; the tests compare its size to count how often the callback
    // fired, so a duplicate answer would show up here.
    std::vector<MethodResponse> got;
    // The thread each response arrived on, at the same index as in got.
    std::vector<QThread *> threads;
    // The returned callback captures this, so the Responses must outlive every call made with it;
    // each test keeps it on the stack past its last wait.
    MethodChannel::ResponseCallback callback() {
        return [this](MethodResponse response) {
            got.push_back(std::move(response));
            threads.push_back(QThread::currentThread());
        };
    }
};

} // namespace

class TestMethodChannel : public QObject {
    Q_OBJECT
private slots:
    // Neither the handler nor the callback may run inside invokeMethod: both checks right after
    // the call expect nothing yet, and QTRY_COMPARE then spins the event loop until the answer
    // arrives.
    void successArrivesOnALaterTurn() {
        BinaryMessenger messenger;
        MethodChannel host(&messenger, "test/echo");
        MethodChannel app(&messenger, "test/echo");
        bool handled = false;
        host.setMethodCallHandler([&](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            handled = true;
            QCOMPARE(call.method, std::string("echo"));
            result->success(call.arguments);
        });
        Responses responses;
        // A nested map with mixed element types, so the echo shows the value survives encoding and
        // decoding unchanged.
        const EncodableValue arguments(EncodableMap{{"files", EncodableList{"a", 2, 3.5}}});
        app.invokeMethod("echo", arguments, responses.callback(), 5s);
        QVERIFY(!handled);
        QVERIFY(responses.got.empty());
        QTRY_COMPARE(responses.got.size(), std::size_t(1));
        QVERIFY(responses.got[0].kind == MethodResponse::Kind::success);
        QVERIFY(responses.got[0].value == arguments);
        // A second answer is ignored.
        QTest::qWait(20);
        QCOMPARE(responses.got.size(), std::size_t(1));
    }

    // Four calls are in flight at once: an error followed by a late success, notImplemented from
    // the handler, a name with no handler, and a channel with no messenger; the last two are also
    // reported as notImplemented.
    void errorNotImplementedAndNoHandler() {
        BinaryMessenger messenger;
        MethodChannel host(&messenger, "test/kinds");
        host.setMethodCallHandler([](const MethodCall &call, std::unique_ptr<MethodResult> result) {
            if (call.method == "fail") {
                result->error("bad", std::string("why"), EncodableMap{{"n", 1}});
                result->success(true); // too late: the first answer counts
            } else {
                result->notImplemented();
            }
        });
        Responses failed, other, none, noMessenger;
        // The invoking channels are temporaries destroyed at the end of each statement, so a
        // pending call must not depend on its MethodChannel staying alive.
        MethodChannel(&messenger, "test/kinds").invokeMethod("fail", {}, failed.callback());
        MethodChannel(&messenger, "test/kinds").invokeMethod("other", {}, other.callback());
        MethodChannel(&messenger, "test/none").invokeMethod("any", {}, none.callback());
        MethodChannel(nullptr, "test/none").invokeMethod("any", {}, noMessenger.callback());
        QTRY_VERIFY(!failed.got.empty() && !other.got.empty() && !none.got.empty() &&
                    !noMessenger.got.empty());
        // Waits past the first deliveries so that an answer from the late success would have time
        // to arrive and be counted.
        QTest::qWait(20);
        QCOMPARE(failed.got.size(), std::size_t(1));
        const MethodResponse &error = failed.got[0];
        QVERIFY(error.kind == MethodResponse::Kind::error);
        QCOMPARE(error.code, std::string("bad"));
        QCOMPARE(error.message, std::optional<std::string>("why"));
        QVERIFY(error.details == EncodableValue(EncodableMap{{"n", 1}}));
        QVERIFY(other.got[0].kind == MethodResponse::Kind::notImplemented);
        QVERIFY(none.got[0].kind == MethodResponse::Kind::notImplemented);
        QVERIFY(noMessenger.got[0].kind == MethodResponse::Kind::notImplemented);
    }

    // Neither handler answers: one keeps its result and the other lets it be destroyed; with a 50
    // ms timeout, each call must be reported as timedOut with text that quotes the method name.
    void timeOutAndLateReply() {
        BinaryMessenger messenger;
        std::unique_ptr<MethodResult> kept;
        MethodChannel(&messenger, "test/slow")
            .setMethodCallHandler(
                [&](const MethodCall &, std::unique_ptr<MethodResult> result) { kept = std::move(result); });
        // A handler that drops its result never answers either.
        MethodChannel(&messenger, "test/drop")
            .setMethodCallHandler([](const MethodCall &, std::unique_ptr<MethodResult>) {});
        Responses responses;
        MethodChannel(&messenger, "test/slow").invokeMethod("wait", {}, responses.callback(), 50ms);
        MethodChannel(&messenger, "test/drop").invokeMethod("wait", {}, responses.callback(), 50ms);
        QTRY_COMPARE(responses.got.size(), std::size_t(2));
        for (const MethodResponse &response : responses.got) {
            QVERIFY(response.kind == MethodResponse::Kind::timedOut);
            QVERIFY(response.text.contains(QLatin1String("\"wait\"")));
        }
        // The kept result answers only after the timeout; the count checked after the wait must
        // stay at two, so the late success is dropped.
        QVERIFY(kept);
        kept->success(true);
        QTest::qWait(30);
        QCOMPARE(responses.got.size(), std::size_t(2));
    }

    // One name gets a raw message handler whose reply the method channel cannot read, and raw
    // bytes that are not a readable call are sent straight through the messenger to a proper
    // method handler.
    void malformedTraffic() {
        BinaryMessenger messenger;
        messenger.setMessageHandler(
            "test/raw", [](QByteArray, BinaryMessenger::Reply reply) { reply(QByteArray::fromHex("02")); });
        bool methodHandlerRan = false;
        MethodChannel(&messenger, "test/calls")
            .setMethodCallHandler([&](const MethodCall &, std::unique_ptr<MethodResult> r) {
                methodHandlerRan = true;
                r->success();
            });
        Responses responses;
        MethodChannel(&messenger, "test/raw").invokeMethod("x", {}, responses.callback());
        std::optional<QByteArray> rawReply;
        messenger.send("test/calls", QByteArray::fromHex("0301000000"),
                       [&](QByteArray reply) { rawReply = reply; });
        QTRY_COMPARE(responses.got.size(), std::size_t(1));
        QVERIFY(responses.got[0].kind == MethodResponse::Kind::malformed);
        QTRY_VERIFY(rawReply.has_value());
        // The unreadable call is answered with an empty reply and never reaches the method
        // handler.
        QVERIFY(rawReply->isEmpty());
        QVERIFY(!methodHandlerRan);
    }

    // The handler hands its result to a std::thread and returns, so success is called off the test
    // thread.
    void answerFromAnotherThreadArrivesOnTheMainThread() {
        BinaryMessenger messenger;
        std::thread worker;
        MethodChannel(&messenger, "test/thread")
            .setMethodCallHandler([&](const MethodCall &, std::unique_ptr<MethodResult> result) {
                // The result is moved into the thread and is destroyed there after answering.
                worker = std::thread([result = std::move(result)] { result->success("done"); });
            });
        Responses responses;
        MethodChannel(&messenger, "test/thread").invokeMethod("go", {}, responses.callback(), 5s);
        QTRY_COMPARE(responses.got.size(), std::size_t(1));
        // Joined before the test returns, since destroying a joinable std::thread calls
        // std::terminate.
        worker.join();
        QVERIFY(responses.got[0].value == EncodableValue("done"));
        // The callback recorded the thread it ran on; it must be the test thread even though
        // success ran on the worker.
        QCOMPARE(responses.threads[0], QThread::currentThread());
    }
};

// Creates a QCoreApplication without a GUI; the event-loop waits in these tests need one.
QTEST_GUILESS_MAIN(TestMethodChannel)
#include "test_method_channel.moc"
