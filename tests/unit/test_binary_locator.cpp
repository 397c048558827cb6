/*
 * Tests of the binary locator, each run in a Sandbox of throwaway install, work, support and
 * search-path folders. The tests cover the search order (custom folder, then bundled folders, then
 * the search path), misses that stay cached until invalidate, the copying of bundled tools into
 * the support folder, and runtime libraries missing from a custom folder. Sandbox::context builds
 * the LocatorContext that each BinaryLocator is given.
 */
#include "services/binary_locator.h"
#include "test_support.h"

#include <QFileInfo>
#include <QTest>
#include <QThread>

namespace QTest {
template <> char *toString(const BinaryInfo &i) {
    return qstrdup((i.path.value_or("<none>") + " " + ::toString(i.source)).toUtf8().constData());
}
} // namespace QTest

namespace {

// Adds the owner's execute bits to whatever permissions the new file was given.
void makeTool(const QString &path, const QByteArray &content = "#!/bin/sh\n") {
    writeFile(path, content);
    QFile::setPermissions(path, QFile::permissions(path) | QFile::ExeOwner | QFile::ExeUser);
}

// Every folder path is derived from root, and the constructor creates all four. The QTemporaryDir
// deletes the tree when the Sandbox goes out of scope.
struct Sandbox {
    QTemporaryDir root;
    QString exeDir() const { return root.filePath("install"); }
    QString workDir() const { return root.filePath("work"); }
    QString supportDir() const { return root.filePath("support"); }
    QString pathDir() const { return root.filePath("pathdir"); }

    Sandbox() {
        for (const QString &d : {exeDir(), workDir(), supportDir(), pathDir()})
            QDir().mkpath(d);
    }
    // A null path, the default, puts pathDir on PATH. An empty but non-null string is kept as
    // given, so context("") yields PATH "", with no folder to search.
    LocatorContext context(const QString &path = {}) const {
        LocatorContext c;
        c.executableDir = exeDir();
        c.workingDir = workDir();
        c.appSupportDir = supportDir();
        c.env = {{"PATH", path.isNull() ? pathDir() : path}};
        c.platform = Platform::posix();
        return c;
    }
    QString assetBin() const { return exeDir() + "/data/app_assets/assets/bin/linux"; }
};

} // namespace

class TestBinaryLocator : public QObject {
    Q_OBJECT
private slots:
    void searchOrder() {
        Sandbox s;
        QTemporaryDir custom;
        makeTool(s.pathDir() + "/idevice_id");
        makeTool(s.exeDir() + "/bin/ideviceinfo");
        makeTool(s.pathDir() + "/ideviceinfo");
        makeTool(custom.filePath("idevicepair"));
        makeTool(s.exeDir() + "/bin/idevicepair");

        // An empty custom-folder string acts like having none: idevice_id resolves to the search
        // path.
        BinaryLocator empty(QString(""), s.context());
        QCOMPARE(empty.find("idevice_id"), (BinaryInfo{s.pathDir() + "/idevice_id", BinarySource::system}));

        BinaryLocator locator(custom.path(), s.context());
        QCOMPARE(toString(locator.find("idevicepair").source), toString(BinarySource::custom));
        // ideviceinfo exists both in install/bin and on PATH, and the bundled copy wins.
        // idevicepair exists in the custom folder and in install/bin, and the custom copy wins.
        QCOMPARE(locator.find("ideviceinfo"), (BinaryInfo{s.exeDir() + "/bin/ideviceinfo", BinarySource::bundled}));
        // The custom folder lacks it: falls through to the search path.
        QCOMPARE(toString(locator.find("idevice_id").source), toString(BinarySource::system));
        // A tool found nowhere compares equal to a default BinaryInfo.
        QCOMPARE(locator.find("afcclient"), BinaryInfo{});

        const ToolTable table = locator.findAll();
        QStringList names;
        for (const auto &[name, info] : table.entries)
            names << name;
        // findAll returns its entries in the order of BinaryLocator::tools().
        QCOMPARE(names, BinaryLocator::tools());
        QCOMPARE(toString(table.value("ifuse").source), toString(BinarySource::missing));
        QCOMPARE(toString(table.value("idevicepair").source), toString(BinarySource::custom));
    }

    void missesAreCachedUntilInvalidate() {
        Sandbox s;
        BinaryLocator locator(std::nullopt, s.context());
        QVERIFY(!locator.find("afcclient").found());
        makeTool(s.pathDir() + "/afcclient");
        // The tool was created after the first lookup, but the cached miss still answers until
        // invalidate.
        QVERIFY(!locator.find("afcclient").found());
        locator.invalidate();
        QCOMPARE(toString(locator.find("afcclient").source), toString(BinarySource::system));
    }

    void quotedSearchPathEntryNeverMatches() {
        Sandbox s;
        makeTool(s.pathDir() + "/idevice_id");
        // The quotes stay part of the folder name, so the entry names no existing folder. The
        // empty entries that follow find nothing either.
        BinaryLocator locator(std::nullopt, s.context("\"" + s.pathDir() + "\"::"));
        QVERIFY(!locator.find("idevice_id").found());
    }

    void copyFolderFromTheAssetBundle() {
        Sandbox s;
        makeTool(s.assetBin() + "/idevice_id", "#!/bin/sh\necho one\n");
        writeFile(s.assetBin() + "/README.TxT", "notes");
        writeFile(s.assetBin() + "/.hidden", "x");
        BinaryLocator locator(std::nullopt, s.context());

        // The copy comes first, then the asset folder. Only idevice_id is copied; README.TxT and
        // .hidden are not.
        const QStringList dirs = locator.bundledDirs();
        const QString copy = s.supportDir() + "/bin";
        QCOMPARE(dirs, QStringList({copy, s.assetBin()}));
        QCOMPARE(QDir(copy).entryList(QDir::Files | QDir::Hidden), QStringList({"idevice_id"}));
        QVERIFY(QFileInfo(copy + "/idevice_id").isExecutable());
        QCOMPARE(locator.find("idevice_id"), (BinaryInfo{copy + "/idevice_id", BinarySource::bundled}));
        QCOMPARE(locator.extraPathDirs(), dirs);

        // Same size and a later time: left alone. Another size: copied again.
        writeFile(copy + "/idevice_id", "#!/bin/sh\necho two\n");
        locator.invalidate();
        locator.bundledDirs();
        QCOMPARE(readFile(copy + "/idevice_id"), QByteArray("#!/bin/sh\necho two\n"));
        // The pause gives the asset a later write time than the copy. Its size differs too, so the
        // next bundledDirs call copies it again.
        QThread::msleep(20);
        makeTool(s.assetBin() + "/idevice_id", "#!/bin/sh\necho three and more\n");
        locator.invalidate();
        locator.bundledDirs();
        QCOMPARE(readFile(copy + "/idevice_id"), QByteArray("#!/bin/sh\necho three and more\n"));
    }

    void noProgramFoldersMeansNoCopy() {
        Sandbox s;
        BinaryLocator locator(std::nullopt, s.context());
        // With no asset folder there is nothing to copy, and support/bin is never created.
        QVERIFY(locator.bundledDirs().isEmpty());
        QVERIFY(!QFileInfo::exists(s.supportDir() + "/bin"));
        QTemporaryDir custom;
        locator.customDir = custom.path();
        // The custom folder appears in extraPathDirs only while it exists.
        QCOMPARE(locator.extraPathDirs(), QStringList({custom.path()}));
        locator.customDir = custom.path() + "/gone";
        QVERIFY(locator.extraPathDirs().isEmpty());
    }

    void missingRuntimeLibs() {
        Sandbox s;
        makeTool(s.pathDir() + "/idevice_id");
        BinaryLocator system(std::nullopt, s.context());
        QVERIFY(system.missingRuntimeLibs().isEmpty());

        QTemporaryDir custom;
        makeTool(custom.filePath("idevice_id"));
        // The list has at least six entries. With entries 1 and 4 present, the missing ones are 0,
        // 2, 3 and 5, in list order.
        const QStringList libs = Platform::posix().runtimeLibraries();
        writeFile(custom.filePath(libs[1]), "lib");
        writeFile(custom.filePath(libs[4]), "lib");
        BinaryLocator locator(custom.path(), s.context());
        QCOMPARE(locator.missingRuntimeLibs(), QStringList({libs[0], libs[2], libs[3], libs[5]}));

        // PATH is empty and there is no custom folder: no tool is found, and no library is
        // reported missing.
        BinaryLocator none(std::nullopt, s.context(""));
        QVERIFY(none.missingRuntimeLibs().isEmpty());
        // The posix platform adds no suffix to a tool name.
        QCOMPARE(none.exeName("afcclient"), QString("afcclient"));
        QCOMPARE(toString(BinarySource::bundled), QString("BinarySource.bundled"));
    }
};

QTEST_GUILESS_MAIN(TestBinaryLocator)
#include "test_binary_locator.moc"
