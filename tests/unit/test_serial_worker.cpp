#include "core/utils/errors.h"
#include "core/utils/serial_worker.h"
#include "test_support.h"

#include <QTest>
#include <QThread>

#include <atomic>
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
};

QTEST_GUILESS_MAIN(TestSerialWorker)
#include "test_serial_worker.moc"
