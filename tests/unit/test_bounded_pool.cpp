// Calls on the bounded pool's own threads that are waited for only so long: a call in time hands back its result
// or its exception; one that is held past the bound gives nothing, keeps its thread, and leaves the others free.

#include "core/utils/bounded_pool.h"
#include "held_call.h"
#include "test_support.h"

#include <QTest>

#include <stdexcept>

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
};

QTEST_MAIN(TestBoundedPool)
#include "test_bounded_pool.moc"
