#include "services/preferences_store.h"
#include "share_fs.h"
#include "stall_watch.h"
#include "test_support.h"

#include <QTest>

using namespace std::chrono_literals;

class TestPreferencesStore : public QObject {
    Q_OBJECT
private slots:
    void valuesSurviveReopening() {
        QTemporaryDir dir;
        const QString path = dir.filePath("sub/prefs.json");
        {
            PreferencesStore store(path);
            QVERIFY(!store.contains("a"));
            sync(store.setString("a", "x"));
            sync(store.setBool("b", true));
            sync(store.setDouble("c", 1.5));
            sync(store.setInt("d", 42));
            sync(store.setString("gone", "y"));
            sync(store.remove("gone"));
        }
        PreferencesStore store(path);
        QCOMPARE(store.getString("a"), std::optional<QString>("x"));
        QCOMPARE(store.getBool("b"), std::optional<bool>(true));
        QCOMPARE(store.getDouble("c"), std::optional<double>(1.5));
        QCOMPARE(store.getInt("d"), std::optional<qint64>(42));
        QVERIFY(!store.contains("gone"));
        // Another kind than asked for reads as absent.
        QVERIFY(!store.getBool("a"));
        QVERIFY(!store.getString("b"));
        QVERIFY(!store.getInt("c"));
        // No temporary file is left beside it.
        QCOMPARE(QDir(dir.filePath("sub")).entryList(QDir::Files), QStringList({"prefs.json"}));
    }

    void damagedFileReadsAsEmpty() {
        QTemporaryDir dir;
        writeFile(dir.filePath("p.json"), "{ not json");
        PreferencesStore store(dir.filePath("p.json"));
        QVERIFY(!store.contains("a"));
        sync(store.setBool("a", false));
        QCOMPARE(PreferencesStore(dir.filePath("p.json")).getBool("a"), std::optional<bool>(false));
    }

    void failedWriteThrows() {
        QTemporaryDir dir;
        writeFile(dir.filePath("file"), "x");
        PreferencesStore store(dir.filePath("file/p.json")); // its folder cannot be made
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteException, sync(store.setBool("a", true)));
        QCOMPARE(store.getBool("a"), std::optional<bool>(true));
    }

    // On a share that stopped answering, the writes wait on a thread of their own: the caller's loop goes on
    // and the values are there at once. Once the share answers, the writes complete in order and the file
    // holds the last change.
    void writesWaitOffTheCallersThread() {
        if (auto why = ShareFs::unavailable())
            QSKIP(qPrintable(*why));
        ShareFs share(SHAREFS_BIN);
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        const QString path = share.mountPath() + "/config/zarnic/preferences.json";
        PreferencesStore store(path);
        sync(store.setDouble("grid_size", 100));

        QVERIFY(share.stop());
        share.goAfter(3s);
        StallWatch stalls;
        auto first = store.setDouble("grid_size", 120);
        auto second = store.setBool("keep_structure", false);
        auto third = store.setDouble("grid_size", 140);
        QTest::qWait(400);
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < 100, qPrintable(QString::number(stalls.longestStallMs())));
        QVERIFY(share.waiting() >= 1);
        QCOMPARE(store.getDouble("grid_size"), std::optional<double>(140));
        QCOMPARE(store.writesPending(), 3);
        QVERIFY(!first.isReady() && !second.isReady() && !third.isReady());
        // The end of the program waits for them within its bound, and no longer.
        QVERIFY(!sync(store.written(200ms)));

        QVERIFY(share.go());
        QVERIFY(sync(store.written(20s)));
        QVERIFY(first.isReady() && second.isReady() && third.isReady());
        PreferencesStore again(path);
        QCOMPARE(again.getDouble("grid_size"), std::optional<double>(140));
        QCOMPARE(again.getBool("keep_structure"), std::optional<bool>(false));
        QCOMPARE(QDir(QFileInfo(path).absolutePath()).entryList(QDir::Files),
                 QStringList({"preferences.json"}));
    }

    // Many changes in a row (a slider) end with the last one written, however the writes fall together.
    void lastChangeWins() {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        PreferencesStore store(path);
        std::vector<QCoro::Task<>> writes;
        for (int i = 1; i <= 50; ++i)
            writes.push_back(store.setDouble("grid_size", i));
        QVERIFY(sync(store.written(20s)));
        for (auto &write : writes)
            QVERIFY(write.isReady());
        QCOMPARE(PreferencesStore(path).getDouble("grid_size"), std::optional<double>(50));
    }
};

QTEST_GUILESS_MAIN(TestPreferencesStore)
#include "test_preferences_store.moc"
