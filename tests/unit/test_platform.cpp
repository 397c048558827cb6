/*
 * Checks the fixed rules that Platform::windows() and Platform::posix() report: executable suffix,
 * path separator, system names, runtime libraries, install folders, path joining and the PATH key.
 * Install folders and the PATH key are read from an Environment passed in, so each row sets its
 * own variables.
 */
#include "core/utils/platform.h"

#include <QTest>

class TestPlatform : public QObject {
    Q_OBJECT
private slots:
    void windowsRules() {
        const Platform w = Platform::windows();
        QCOMPARE(w.executableSuffix(), QString(".exe"));
        QCOMPARE(w.pathListSeparator(), QChar(';'));
        QCOMPARE(w.osWord(), QString("windows"));
        QCOMPARE(w.systemName(), QString("Windows"));
        QCOMPARE(w.runtimeLibraries(),
                 QStringList({"libimobiledevice-1.0.dll", "libimobiledevice-glue-1.0.dll", "libplist-2.0.dll",
                              "libusbmuxd-2.0.dll", "libssl-3-x64.dll", "libcrypto-3-x64.dll"}));
    }

    void windowsInstallDirs_data() {
        QTest::addColumn<Environment>("env");
        QTest::addColumn<QStringList>("dirs");
        QTest::newRow("both set") << Environment{{"ProgramFiles", "D:\\Apps"}, {"LOCALAPPDATA", "C:\\Users\\a\\L"}}
                                  << QStringList{"D:\\Apps\\libimobiledevice", "C:\\Users\\a\\L\\libimobiledevice"};
        // With neither variable set, the folders fall back to "C:\Program Files\libimobiledevice"
        // and a bare relative "libimobiledevice".
        QTest::newRow("neither set") << Environment{}
                                     << QStringList{"C:\\Program Files\\libimobiledevice", "libimobiledevice"};
    }
    void windowsInstallDirs() {
        QFETCH(Environment, env);
        QFETCH(QStringList, dirs);
        QCOMPARE(Platform::windows().installDirs(env), dirs);
    }

    void posixRules() {
        const Platform p = Platform::posix();
        QCOMPARE(p.executableSuffix(), QString());
        QCOMPARE(p.pathListSeparator(), QChar(':'));
        QCOMPARE(p.osWord(), QString("linux"));
        QCOMPARE(p.systemName(), QString("Linux"));
        QCOMPARE(p.runtimeLibraries().size(), 6);
        // An empty environment still yields "/usr/bin".
        QVERIFY(p.installDirs({}).contains("/usr/bin"));
        // The trailing slash of "/a/" is not doubled: "/a/" with "b" and "c" gives "/a/b/c".
        QCOMPARE(p.join("/a/", {"b", "c"}), QString("/a/b/c"));
#ifndef Q_OS_WIN
        // Guarded so it runs only on builds that are not for Windows, where current() must be the
        // posix kind.
        QCOMPARE(Platform::current().kind(), Platform::Kind::posix);
#endif
    }

    void pathKey_data() {
        QTest::addColumn<Environment>("env");
        QTest::addColumn<QString>("key");
        // The key comes back exactly as the environment spells it ("Path"). When no spelling is
        // present, it falls back to "PATH".
        QTest::newRow("windows spelling") << Environment{{"Path", "x"}, {"TEMP", "t"}} << QString("Path");
        QTest::newRow("upper") << Environment{{"PATH", "x"}} << QString("PATH");
        QTest::newRow("absent") << Environment{{"HOME", "/h"}} << QString("PATH");
    }
    void pathKey() {
        QFETCH(Environment, env);
        QFETCH(QString, key);
        QCOMPARE(Platform::windows().pathKey(env), key);
    }
};

QTEST_GUILESS_MAIN(TestPlatform)
#include "test_platform.moc"
