#include "core/utils/errors.h"
#include "core/utils/serial_worker.h"
#include "test_support.h"

#include <QSet>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <numeric>
#include <thread>

using namespace std::chrono_literals;

class TestSerialWorker : public QObject {
    Q_OBJECT
private slots:
    // Calls run one after another on one thread that is not the caller's; each result, or what was thrown,
    // comes back to the caller, which resumes on a later turn of its event loop.
    void runsInOrderOffTheCallersThread() {
        SerialWorker worker;
        QThread *main = QThread::currentThread();
        auto threads = std::make_shared<QList<QThread *>>();
        auto order = std::make_shared<QList<int>>();
        auto inside = std::make_shared<std::atomic<int>>(0);
        auto overlapped = std::make_shared<std::atomic<bool>>(false);
        QList<int> answers;
        bool resumedInline = false;
        auto caller = [&](int n) -> QCoro::Task<> {
            auto call = [=] {
                if (++*inside > 1)
                    *overlapped = true;
                std::this_thread::sleep_for(5ms);
                threads->append(QThread::currentThread());
                order->append(n);
                --*inside;
                return n * 10;
            };
            bool returned = false;
            QTimer::singleShot(0, [&returned] { returned = true; });
            answers << co_await worker.run(call);
            // The singleShot above can only have run if control went back to the event loop.
            if (!returned)
                resumedInline = true;
        };
        auto a = caller(1);
        auto b = caller(2);
        auto c = caller(3);
        QTRY_COMPARE(answers.size(), 3);
        QCOMPARE(*order, QList<int>({1, 2, 3}));
        QCOMPARE(answers, QList<int>({10, 20, 30}));
        QVERIFY(!*overlapped);
        QVERIFY(!threads->contains(main));
        QCOMPARE(threads->count(threads->first()), 3);
        QVERIFY(!resumedInline);

        auto failing = [] {
            throw MessageException("disk gone");
            return 0;
        };
        QString caught;
        auto failingCaller = [&]() -> QCoro::Task<> {
            try {
                co_await worker.run(failing);
            } catch (const MessageException &e) {
                caught = e.message;
            }
        };
        auto f = failingCaller();
        QTRY_COMPARE(caught, QString("disk gone"));
    }

    // A call still held when the worker goes away does not resume its caller afterwards.
    void noCallerResumesAfterTheWorkerIsGone() {
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto done = std::make_shared<std::atomic<bool>>(false);
        bool resumed = false;
        auto worker = std::make_unique<SerialWorker>();
        auto held = [=] {
            while (!*release)
                std::this_thread::sleep_for(2ms);
            *done = true;
        };
        auto caller = [&]() -> QCoro::Task<> {
            co_await worker->run(held);
            resumed = true;
        };
        auto task = caller();
        worker.reset();
        *release = true;
        QTRY_VERIFY(done->load());
        QTest::qWait(100); // a resumption, had one been posted, would have run by now
        QVERIFY(!resumed);
    }

    // Short calls asked for together come back in few turns of the caller's loop, in their order.
    void shortCallsComeBackTogether() {
        SerialWorker worker;
        constexpr int kCalls = 20;
        int turn = 0;
        QTimer turns; // fires once per turn of the loop
        connect(&turns, &QTimer::timeout, this, [&] { ++turn; });
        turns.start(0);
        QList<int> order;
        QSet<int> turnsSeen;
        auto caller = [&](int n) -> QCoro::Task<> {
            auto call = [n] { return n; };
            const int answer = co_await worker.run(call, SerialWorker::Resume::together);
            order << answer;
            turnsSeen.insert(turn);
        };
        std::vector<QCoro::Task<>> callers;
        for (int n = 0; n < kCalls; ++n)
            callers.push_back(caller(n));
        QTRY_COMPARE(order.size(), kCalls);
        QList<int> expected(kCalls);
        std::iota(expected.begin(), expected.end(), 0);
        QCOMPARE(order, expected);
        QVERIFY2(turnsSeen.size() < kCalls / 2, qPrintable(QString::number(turnsSeen.size())));
    }

    // A result is not held for a call that may take long (asked atOnce), nor for longer than a moment behind
    // calls that turn out slow.
    void heldResultsWaitForNoLongCall() {
        SerialWorker worker;
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto longEnded = std::make_shared<std::atomic<bool>>(false);
        auto quick = [] { return 0; };
        auto waitsForTheFirst = [=] {
            for (int i = 0; i < 1000 && !*released; ++i)
                std::this_thread::sleep_for(10ms);
            *longEnded = true;
            return 1;
        };
        bool endedBeforeTheFirstCameBack = true;
        auto first = [&]() -> QCoro::Task<> {
            co_await worker.run(quick, SerialWorker::Resume::together);
            endedBeforeTheFirstCameBack = *longEnded;
            *released = true;
        };
        auto rest = [&](auto call, SerialWorker::Resume resume) -> QCoro::Task<> {
            co_await worker.run(call, resume);
        };
        std::vector<QCoro::Task<>> callers;
        callers.push_back(first());
        callers.push_back(rest(waitsForTheFirst, SerialWorker::Resume::atOnce));
        for (int n = 0; n < 5; ++n)
            callers.push_back(rest(quick, SerialWorker::Resume::together));
        QTRY_VERIFY_WITH_TIMEOUT(longEnded->load(), 20000);
        QVERIFY(!endedBeforeTheFirstCameBack);

        // Behind slow calls asked together, the first result comes back after the next call, not the last.
        auto ended = std::make_shared<std::atomic<int>>(0);
        auto slow = [=] {
            std::this_thread::sleep_for(100ms);
            return ++*ended;
        };
        int endedWhenBack = -1;
        auto firstOfSlow = [&]() -> QCoro::Task<> {
            co_await worker.run(quick, SerialWorker::Resume::together);
            endedWhenBack = *ended;
        };
        callers.push_back(firstOfSlow());
        for (int n = 0; n < 8; ++n)
            callers.push_back(rest(slow, SerialWorker::Resume::together));
        QTRY_VERIFY_WITH_TIMEOUT(endedWhenBack >= 0, 20000);
        QVERIFY2(endedWhenBack < 3, qPrintable(QString::number(endedWhenBack)));
        QTRY_COMPARE_WITH_TIMEOUT(ended->load(), 8, 20000);
    }

    // A result held for the calls behind it comes back once it has waited its longest, while the next call
    // still runs: a quick call, then a slow one, with more quick ones queued behind.
    void aHeldResultComesBackWhileTheNextCallRuns() {
        using Clock = std::chrono::steady_clock;
        SerialWorker worker;
        auto go = std::make_shared<std::atomic<bool>>(false);
        auto released = std::make_shared<std::atomic<bool>>(false);
        auto slowEnded = std::make_shared<std::atomic<bool>>(false);
        auto quickEnd = std::make_shared<Clock::time_point>();
        // Starts once every call is queued, so that the worker has calls behind it to hold the result for.
        auto quick = [=] {
            while (!*go)
                std::this_thread::sleep_for(1ms);
            *quickEnd = Clock::now();
            return 0;
        };
        auto slow = [=] {
            for (int i = 0; i < 2000 && !*released; ++i)
                std::this_thread::sleep_for(10ms);
            *slowEnded = true;
            return 1;
        };
        auto other = [] { return 2; };
        std::optional<Clock::duration> late;
        bool slowEndedFirst = true;
        auto first = [&]() -> QCoro::Task<> {
            co_await worker.run(quick, SerialWorker::Resume::together);
            late = Clock::now() - *quickEnd;
            slowEndedFirst = *slowEnded;
            *released = true;
        };
        auto rest = [&](auto call) -> QCoro::Task<> {
            co_await worker.run(call, SerialWorker::Resume::together);
        };
        std::vector<QCoro::Task<>> callers;
        callers.push_back(first());
        callers.push_back(rest(slow));
        for (int n = 0; n < 5; ++n)
            callers.push_back(rest(other));
        *go = true;
        QTRY_VERIFY_WITH_TIMEOUT(slowEnded->load(), 30000);
        QVERIFY(late);
        QVERIFY(!slowEndedFirst);
        // A few milliseconds on a quiet machine; far below the slow call's 20 s on a busy one.
        QVERIFY2(*late < 2s,
                 qPrintable(QString::number(std::chrono::duration<double, std::milli>(*late).count())));
    }

    // A call that does not return is left to its thread: the calls behind it and later ones run on another,
    // and its caller still resumes once it returns.
    void anAbandonedCallLeavesTheOthersFree() {
        SerialWorker worker;
        worker.abandonRunning(); // nothing runs: nothing happens
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto holding = std::make_shared<std::atomic<bool>>(false);
        auto threads = std::make_shared<QList<QThread *>>();
        auto stuck = [=] {
            *holding = true;
            while (!*release)
                std::this_thread::sleep_for(2ms);
            return QThread::currentThread();
        };
        auto unheld = [=] { return QThread::currentThread(); };
        QThread *stuckOn = nullptr;
        QList<QThread *> freeOn;
        auto holdCaller = [&]() -> QCoro::Task<> { stuckOn = co_await worker.run(stuck); };
        auto freeCaller = [&](SerialWorker::Resume resume) -> QCoro::Task<> {
            freeOn << co_await worker.run(unheld, resume);
        };
        std::vector<QCoro::Task<>> callers;
        callers.push_back(holdCaller());
        callers.push_back(freeCaller(SerialWorker::Resume::atOnce)); // queued behind it
        QTRY_VERIFY_WITH_TIMEOUT(holding->load(), 20000);
        worker.abandonRunning();
        QTRY_COMPARE_WITH_TIMEOUT(freeOn.size(), 1, 20000);
        callers.push_back(freeCaller(SerialWorker::Resume::together)); // asked for afterwards
        QTRY_COMPARE_WITH_TIMEOUT(freeOn.size(), 2, 20000);
        QVERIFY(!stuckOn);
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(stuckOn, 20000);
        QCOMPARE(freeOn[0], freeOn[1]);
        QVERIFY(stuckOn != freeOn[0]);
        // The worker goes on as one queue.
        callers.push_back(freeCaller(SerialWorker::Resume::atOnce));
        QTRY_COMPARE_WITH_TIMEOUT(freeOn.size(), 3, 20000);
        QCOMPARE(freeOn[2], freeOn[0]);
    }
};

QTEST_GUILESS_MAIN(TestSerialWorker)
#include "test_serial_worker.moc"
