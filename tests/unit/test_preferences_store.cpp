#include "services/preferences_store.h"
#include "test_support.h"

#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestPreferencesStore)
#include "test_preferences_store.moc"
