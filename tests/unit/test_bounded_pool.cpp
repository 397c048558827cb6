// Calls on the bounded pool's own threads that are waited for only so long: a call in time hands back its
// result or its exception; one that is held past the bound gives nothing, keeps its thread, and leaves the
// others free; calls that never return hold up no call on another place.

#include "core/utils/bounded_pool.h"
#include "held_call.h"
#include "test_support.h"

#include <QFutureWatcher>
#include <QTest>

#include <atomic>
#include <stdexcept>
#include <vector>

class TestBoundedPool : public QObject {
    Q_OBJECT
private slots:
    void callsWithinABound() {
        BoundedPool pool(2);
        const std::chrono::milliseconds bound(1000);
        auto answer = [] { return 42; };
        QCOMPARE(sync(runOnPoolWithin(pool, bound, answer)), std::optional<int>(42));
        auto failing = []() -> int { throw std::runtime_error("no such folder"); };
        bool threw = false;
        try {
            sync(runOnPoolWithin(pool, bound, failing));
        } catch (const std::runtime_error &e) {
            threw = QString::fromUtf8(e.what()) == "no such folder";
        }
        QVERIFY(threw);

        auto held = std::make_shared<HeldCall>();
        auto stuck = [held] {
            held->hold();
            return 1;
        };
        QCOMPARE(sync(runOnPoolWithin(pool, bound, stuck)), std::nullopt);
        QCOMPARE(held->holding(), 1);
        // The other thread still answers.
        QCOMPARE(sync(runOnPoolWithin(pool, bound, answer)), std::optional<int>(42));
        held->release();
        QTRY_COMPARE(held->holding(), 0);
        QVERIFY(pool.threads() <= 2);
    }

    // Calls on outside media that never return (a share that went away, asked again and again) each keep
    // their thread; a call after them still answers at once.
    void stuckOutsideCallsHoldUpNoOther() {
        auto held = std::make_shared<HeldCall>();
        for (int i = 0; i < 8; ++i)
            startOnPool(outsideMediaPool(), [held] { held->hold(); });
        QTRY_COMPARE(held->holding(), 8);
        QCOMPARE(
            sync(runOnPoolWithin(outsideMediaPool(), std::chrono::milliseconds(5000), [] { return 42; })),
            std::optional<int>(42));
        held->release();
        QTRY_COMPARE(held->holding(), 0);
    }

    // Looks kept apart by folder: four folders that never answer, one of them asked three times more, hold
    // one thread each; a look at another folder answers meanwhile. Once they answer, the looks that waited
    // behind the stuck one run too, in their turn.
    void placesAreKeptApart() {
        PlacePools pools;
        auto held = std::make_shared<HeldCall>();
        std::atomic<int> ran = 0;
        const auto stuck = [held, &ran] {
            held->hold();
            ++ran;
        };
        for (const QString place : {"/mnt/a", "/mnt/b", "/mnt/c", "/mnt/d", "/mnt/a", "/mnt/a", "/mnt/a"})
            startOnPool(*pools.of(place), stuck);
        QTRY_COMPARE(held->holding(), 4);
        const std::chrono::milliseconds bound(5000);
        QCOMPARE(sync(runOnPoolWithin(*pools.of("/home/sara"), bound, [] { return 42; })),
                 std::optional<int>(42));
        QCOMPARE(pools.threads(), 5);
        // The same folder: the look waits behind the stuck one and gets no answer in time.
        QCOMPARE(sync(runOnPoolWithin(*pools.of("/mnt/b"), std::chrono::milliseconds(300), [] { return 1; })),
                 std::nullopt);
        QCOMPARE(held->holding(), 4);
        QCOMPARE(pools.threads(), 5);
        held->release();
        QTRY_COMPARE(ran.load(), 7);
        QCOMPARE(held->holding(), 0);
    }

    // The program's worker threads hand back results and exceptions, to a coroutine or to a watcher, and
    // count the calls under way; a call that is held keeps its thread and holds up none of the others.
    void workerThreads() {
        auto answer = [] { return 42; };
        QCOMPARE(sync(runOnWorker(answer)), 42);
        auto failing = []() -> int { throw std::runtime_error("no such folder"); };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, sync(runOnWorker(failing)));

        auto held = std::make_shared<HeldCall>();
        std::vector<QFuture<int>> stuck;
        for (int i = 0; i < 8; ++i)
            stuck.push_back(startOnWorker([held] {
                held->hold();
                return 1;
            }));
        QTRY_COMPARE(held->holding(), 8);
        QVERIFY(workerCallsRunning() >= 8);
        QFutureWatcher<int> watcher;
        watcher.setFuture(startOnWorker(answer));
        QTRY_VERIFY(watcher.isFinished());
        QCOMPARE(watcher.result(), 42);
        QFuture<int> thrown = startOnWorker(failing);
        QTRY_VERIFY(thrown.isFinished());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, thrown.result());
        held->release();
        for (QFuture<int> &f : stuck) {
            QTRY_VERIFY(f.isFinished());
            QCOMPARE(f.result(), 1);
        }
        QTRY_COMPARE(workerCallsRunning(), 0);
    }
};

QTEST_MAIN(TestBoundedPool)
#include "test_bounded_pool.moc"
