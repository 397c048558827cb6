/*
 * Unit tests for SettingsProvider, which loads typed settings from a JSON-backed PreferencesStore,
 * writes each change back and emits ChangeNotifier::changed. The tests build a store on a
 * temporary file and wrap it in a provider. They drive the setters, reset and markLanguageChosen,
 * then check three things: the in-memory fields, the JSON on disk through onDisk, and the number
 * of signals. The last group checks how resolveDestinationDir and resolveBackupDir pick and create
 * default folders, using HOME, USERPROFILE, the working folder and the replaceable downloadsDir
 * hook.
 */
#include "core/utils/app_paths.h"
#include "providers/settings_provider.h"
#include "test_support.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {

// Parses the whole file as one JSON object; unparsable or non-object content gives an empty
// object, so missing-key checks still work on a broken file.
QJsonObject onDisk(const QString &path) {
    return QJsonDocument::fromJson(readFile(path)).object();
}

// Changes the working folder for the lifetime of the object.
class ScopedCwd {
public:
    // The previous folder is captured before switching, so nested or failing tests still get back
    // to where they started.
    explicit ScopedCwd(const QString &dir) : _old(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~ScopedCwd() { QDir::setCurrent(_old); }

private:
    // Absolute working folder at construction time, restored by the destructor.
    QString _old;
};

} // namespace

// Each slot builds its own temporary folder and store, so no state carries over between tests.
class TestSettingsProvider : public QObject {
    Q_OBJECT
private slots:
    void freshStoreGivesDefaults() {
        QTemporaryDir dir;
        PreferencesStore store(dir.filePath("prefs.json"));
        SettingsProvider settings(store);
        // The provider keeps a reference to the store it was given rather than its own copy.
        QVERIFY(&settings.prefs == &store);
        QVERIFY(settings.themeMode == ThemeMode::system);
        QCOMPARE(settings.destinationDir, std::optional<QString>());
        QCOMPARE(settings.backupDir, std::optional<QString>());
        QCOMPARE(settings.customBinDir, std::optional<QString>());
        QCOMPARE(settings.keepStructure, true);
        QCOMPARE(settings.convertHeic, false);
        QCOMPARE(settings.overwriteExisting, false);
        QCOMPARE(settings.deleteAfterTransfer, false);
        QCOMPARE(settings.showHiddenDefault, true);
        QCOMPARE(settings.videoHardwareAcceleration, false);
        QCOMPARE(settings.gridSize, 160.0);
        // Building a provider over a missing file reads defaults without creating the file, so a
        // fresh install stays untouched until something is set.
        QVERIFY(!QFile::exists(dir.filePath("prefs.json"))); // loading writes nothing
    }

    void loadsStoredValues() {
        QTemporaryDir dir;
        // Note the on-disk keys differ from field names (video_hw_accel for
        // videoHardwareAcceleration), and backup_dir is deliberately an empty string.
        writeFile(dir.filePath("prefs.json"),
                  R"({"theme_mode": "dark", "destination_dir": " /d ", "backup_dir": "",
            "custom_bin_dir": "/tools", "keep_structure": false, "convert_heic": true, "overwrite_existing": true,
            "delete_after_transfer": true, "show_hidden_default": false, "video_hw_accel": true,
            "grid_size": 212.5})");
        PreferencesStore store(dir.filePath("prefs.json"));
        SettingsProvider settings(store);
        QVERIFY(settings.themeMode == ThemeMode::dark);
        // Folder strings load verbatim: surrounding spaces are kept and an empty backup_dir stays
        // "" rather than becoming nullopt.
        QCOMPARE(settings.destinationDir, std::optional<QString>(" /d "));
        QCOMPARE(settings.backupDir, std::optional<QString>(""));
        QCOMPARE(settings.customBinDir, std::optional<QString>("/tools"));
        QCOMPARE(settings.keepStructure, false);
        QCOMPARE(settings.convertHeic, true);
        QCOMPARE(settings.overwriteExisting, true);
        QCOMPARE(settings.deleteAfterTransfer, true);
        QCOMPARE(settings.showHiddenDefault, false);
        QCOMPARE(settings.videoHardwareAcceleration, true);
        QCOMPARE(settings.gridSize, 212.5);
    }

    // Theme names match only in exact lowercase; a different case, an unknown word, a non-string
    // value or a missing key all fall back to system.
    void themeModeLoading_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<ThemeMode>("expected");
        QTest::newRow("light") << QByteArray(R"({"theme_mode": "light"})") << ThemeMode::light;
        QTest::newRow("dark") << QByteArray(R"({"theme_mode": "dark"})") << ThemeMode::dark;
        QTest::newRow("system") << QByteArray(R"({"theme_mode": "system"})") << ThemeMode::system;
        QTest::newRow("other case") << QByteArray(R"({"theme_mode": "Dark"})") << ThemeMode::system;
        QTest::newRow("unknown") << QByteArray(R"({"theme_mode": "blue"})") << ThemeMode::system;
        QTest::newRow("wrong kind") << QByteArray(R"({"theme_mode": true})") << ThemeMode::system;
        QTest::newRow("absent") << QByteArray("{}") << ThemeMode::system;
    }

    void themeModeLoading() {
        QFETCH(QByteArray, stored);
        QFETCH(ThemeMode, expected);
        QTemporaryDir dir;
        writeFile(dir.filePath("prefs.json"), stored);
        PreferencesStore store(dir.filePath("prefs.json"));
        // Compared through themeModeName so both sides are plain strings.
        QCOMPARE(themeModeName(SettingsProvider(store).themeMode), themeModeName(expected));
    }

    void settersWriteThenNotify() {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        PreferencesStore store(path);
        SettingsProvider settings(store);
        // What the file held each time the listeners heard of a change.
        QList<QJsonObject> seen;
        // The listener snapshots the file at the moment of each signal, which proves the store was
        // written before listeners were told, not after.
        connect(&settings, &ChangeNotifier::changed, this, [&] { seen << onDisk(path); });
        auto expectStored = [&](const QString &key, const QJsonValue &value) {
            // Checks only the latest snapshot, so each expectStored must follow the setter it
            // verifies.
            QVERIFY2(!seen.isEmpty() && seen.last().value(key) == value, qPrintable(key));
        };

        sync(settings.setThemeMode(ThemeMode::light));
        QVERIFY(settings.themeMode == ThemeMode::light);
        expectStored("theme_mode", "light");
        sync(settings.setThemeMode(ThemeMode::dark));
        expectStored("theme_mode", "dark");
        sync(settings.setThemeMode(ThemeMode::system));
        expectStored("theme_mode", "system");
        sync(settings.setKeepStructure(false));
        QCOMPARE(settings.keepStructure, false);
        expectStored("keep_structure", false);
        sync(settings.setConvertHeic(true));
        QCOMPARE(settings.convertHeic, true);
        expectStored("convert_heic", true);
        sync(settings.setOverwriteExisting(true));
        QCOMPARE(settings.overwriteExisting, true);
        expectStored("overwrite_existing", true);
        sync(settings.setDeleteAfterTransfer(true));
        QCOMPARE(settings.deleteAfterTransfer, true);
        expectStored("delete_after_transfer", true);
        sync(settings.setShowHiddenDefault(false));
        QCOMPARE(settings.showHiddenDefault, false);
        expectStored("show_hidden_default", false);
        sync(settings.setVideoHardwareAcceleration(true));
        QCOMPARE(settings.videoHardwareAcceleration, true);
        expectStored("video_hw_accel", true);
        sync(settings.setGridSize(96.5));
        QCOMPARE(settings.gridSize, 96.5);
        expectStored("grid_size", 96.5);
        sync(settings.setDestinationDir(" /pics "));
        QCOMPARE(settings.destinationDir, std::optional<QString>(" /pics "));
        expectStored("destination_dir", " /pics ");
        sync(settings.setBackupDir("/backups"));
        expectStored("backup_dir", "/backups");
        sync(settings.setCustomBinDir("/tools"));
        expectStored("custom_bin_dir", "/tools");
        // Three theme changes plus ten other setters give 13, so each setter emits exactly one
        // signal, even the repeated theme changes.
        QCOMPARE(seen.size(), 13);

        // A new provider over the reopened store sees the same values.
        PreferencesStore reopened(path);
        // A second store over the same path shows the values really reached the file, not just the
        // first store's memory.
        SettingsProvider again(reopened);
        QVERIFY(again.themeMode == ThemeMode::system);
        QCOMPARE(again.keepStructure, false);
        QCOMPARE(again.gridSize, 96.5);
        QCOMPARE(again.destinationDir, std::optional<QString>(" /pics "));
        QCOMPARE(again.customBinDir, std::optional<QString>("/tools"));
    }

    void optionalFolders() {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        PreferencesStore store(path);
        SettingsProvider settings(store);
        QSignalSpy spy(&settings, &ChangeNotifier::changed);

        // For destination and backup, an empty string is stored as a real "" value, while nullopt
        // removes the key entirely.
        sync(settings.setDestinationDir(""));
        QCOMPARE(store.getString("destination_dir"), std::optional<QString>(""));
        sync(settings.setDestinationDir(std::nullopt));
        QVERIFY(!store.contains("destination_dir"));
        QCOMPARE(settings.destinationDir, std::optional<QString>());

        sync(settings.setBackupDir(""));
        QCOMPARE(store.getString("backup_dir"), std::optional<QString>(""));
        sync(settings.setBackupDir(std::nullopt));
        QVERIFY(!store.contains("backup_dir"));

        sync(settings.setCustomBinDir("/tools"));
        sync(settings.setCustomBinDir(""));
        // Custom bin dir differs: setting "" removes the key from disk, yet the field keeps "" in
        // memory until the provider is rebuilt.
        QVERIFY(!onDisk(path).contains("custom_bin_dir"));
        QCOMPARE(settings.customBinDir, std::optional<QString>(""));
        // A fresh provider over the same store therefore reads nullopt, not the "" the first
        // provider still holds.
        QCOMPARE(SettingsProvider(store).customBinDir, std::optional<QString>());
        sync(settings.setCustomBinDir("/tools"));
        sync(settings.setCustomBinDir(std::nullopt));
        QVERIFY(!store.contains("custom_bin_dir"));
        QCOMPARE(settings.customBinDir, std::optional<QString>());
        // Eight setter calls above, eight signals: clearing or removing a value still notifies.
        QCOMPARE(spy.count(), 8);
    }

    void failedWriteReachesCallerWithoutNotifying() {
        QTemporaryDir dir;
        writeFile(dir.filePath("file"), "x");
        // A regular file sits where the store's folder would go, so every write fails.
        PreferencesStore store(dir.filePath("file/prefs.json")); // its folder cannot be made
        SettingsProvider settings(store);
        QSignalSpy spy(&settings, &ChangeNotifier::changed);
        // A failed write throws PreferencesWriteException but the field has already taken the new
        // value; callers must not assume the field was rolled back.
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteException, sync(settings.setKeepStructure(false)));
        QCOMPARE(settings.keepStructure, false);
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteException, sync(settings.setThemeMode(ThemeMode::dark)));
        QVERIFY(settings.themeMode == ThemeMode::dark);
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteException, sync(settings.setGridSize(100)));
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteException, sync(settings.setCustomBinDir("")));
        QCOMPARE(settings.customBinDir, std::optional<QString>(""));
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteException, sync(settings.reset()));
        QVERIFY_THROWS_EXCEPTION(PreferencesWriteException, sync(settings.markLanguageChosen()));
        // No signal on any failure, so listeners only ever hear of changes that were saved.
        QCOMPARE(spy.count(), 0);
    }

    // The language-chosen flag is persisted but is not treated as a settings change, so no
    // listener is woken.
    void markLanguageChosenWritesWithoutNotifying() {
        QTemporaryDir dir;
        PreferencesStore store(dir.filePath("prefs.json"));
        SettingsProvider settings(store);
        QSignalSpy spy(&settings, &ChangeNotifier::changed);
        sync(settings.markLanguageChosen());
        QCOMPARE(onDisk(dir.filePath("prefs.json")).value("language_chosen"), QJsonValue(true));
        QCOMPARE(spy.count(), 0);
    }

    void resetRemovesOnlyItsKeys() {
        QTemporaryDir dir;
        const QString path = dir.filePath("prefs.json");
        PreferencesStore store(path);
        SettingsProvider settings(store);
        sync(settings.setThemeMode(ThemeMode::dark));
        sync(settings.setDestinationDir("/d"));
        sync(settings.setBackupDir("/b"));
        sync(settings.setCustomBinDir("/t"));
        sync(settings.setKeepStructure(false));
        sync(settings.setConvertHeic(true));
        sync(settings.setOverwriteExisting(true));
        sync(settings.setDeleteAfterTransfer(true));
        sync(settings.setShowHiddenDefault(false));
        sync(settings.setVideoHardwareAcceleration(true));
        sync(settings.setGridSize(300));
        sync(settings.markLanguageChosen());
        sync(store.setString("locale", "en"));
        // Eleven provider keys plus language_chosen and locale make 13 entries before the reset.
        QCOMPARE(onDisk(path).size(), 13);

        QSignalSpy spy(&settings, &ChangeNotifier::changed);
        // Reset removes the provider's own keys in one write and one signal, leaving
        // language_chosen and foreign keys such as locale untouched.
        sync(settings.reset());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(onDisk(path), (QJsonObject{{"language_chosen", true}, {"locale", "en"}}));
        // Fields return to the same defaults a fresh store gives, e.g. gridSize back to 160.
        QVERIFY(settings.themeMode == ThemeMode::system);
        QCOMPARE(settings.destinationDir, std::optional<QString>());
        QCOMPARE(settings.backupDir, std::optional<QString>());
        QCOMPARE(settings.customBinDir, std::optional<QString>());
        QCOMPARE(settings.keepStructure, true);
        QCOMPARE(settings.convertHeic, false);
        QCOMPARE(settings.overwriteExisting, false);
        QCOMPARE(settings.deleteAfterTransfer, false);
        QCOMPARE(settings.showHiddenDefault, true);
        QCOMPARE(settings.videoHardwareAcceleration, false);
        QCOMPARE(settings.gridSize, 160.0);
    }

    // ---- default folders ----

    void chosenFoldersAreReturnedAsTheyAre() {
        // A chosen folder is returned as stored even when it does not exist; resolving neither
        // creates it nor rewrites the setting.
        TestHome home;
        PreferencesStore store(home.filePath("prefs.json"));
        SettingsProvider settings(store);
        const QString gone = home.filePath("gone/pics");
        sync(settings.setDestinationDir(gone));
        sync(settings.setBackupDir(gone + "2"));
        QCOMPARE(sync(settings.resolveDestinationDir()), gone);
        QCOMPARE(sync(settings.resolveBackupDir()), gone + "2");
        // Resolving leaves the settings as they were, so a second call answers the same.
        QCOMPARE(settings.destinationDir, std::optional<QString>(gone));
        QCOMPARE(sync(settings.resolveDestinationDir()), gone);
        QCOMPARE(sync(settings.resolveBackupDir()), gone + "2");
        // Neither the missing folder nor its parent was created by resolving.
        QVERIFY(!QFileInfo::exists(home.filePath("gone")));
    }

    // Lookup order under the home folder: an existing Pictures gives Pictures/<app>, else
    // downloadsDir gives <downloads>/<app>, else <home>/<app>; with no home at all the app folder
    // is relative to the working folder.
    void defaultDestination_data() {
        QTest::addColumn<QString>("homeVariable"); // HOME, USERPROFILE or none
        QTest::addColumn<bool>("pictures");
        QTest::addColumn<bool>("downloads");
        QTest::addColumn<QString>("expected"); // below the home folder, or relative to the working folder
        QTest::newRow("pictures") << "HOME" << true << true << "Pictures/Zarnic";
        QTest::newRow("downloads") << "HOME" << false << true << "dl/Zarnic";
        QTest::newRow("no downloads folder") << "HOME" << false << false << "Zarnic";
        // USERPROFILE alone counts as a home when HOME is unset.
        QTest::newRow("user profile") << "USERPROFILE" << true << true << "Pictures/Zarnic";
        QTest::newRow("no home at all") << "none" << false << false << "Zarnic";
    }

    void defaultDestination() {
        QFETCH(QString, homeVariable);
        QFETCH(bool, pictures);
        QFETCH(bool, downloads);
        QFETCH(QString, expected);
        QTemporaryDir home, cwd;
        // The working folder is a fresh temporary folder, so the relative result in the "none" row
        // can be created and checked without touching the real one.
        ScopedCwd inCwd(cwd.path());
        // HOME or USERPROFILE points at the temporary home as the row asks; the other gets
        // nullopt, and the "none" row gives nullopt to both.
        ScopedEnv homeEnv("HOME",
                          homeVariable == "HOME" ? std::optional<QString>(home.path()) : std::nullopt);
        ScopedEnv profileEnv("USERPROFILE", homeVariable == "USERPROFILE"
                                                ? std::optional<QString>(home.path())
                                                : std::nullopt);
        if (pictures)
            QDir().mkpath(home.filePath("Pictures"));
        QTemporaryDir prefsDir;
        PreferencesStore store(prefsDir.filePath("prefs.json"));
        SettingsProvider settings(store);
        // downloadsDir is a replaceable function member; the test swaps it to choose whether a
        // downloads folder exists.
        settings.downloadsDir = [&]() -> std::optional<QString> {
            return downloads ? std::optional<QString>(home.filePath("dl")) : std::nullopt;
        };
        sync(settings.setDestinationDir("")); // an empty choice counts as none
        // The chosen folder is created before being returned, as the isDir checks below show.
        const QString dir = sync(settings.resolveDestinationDir());
        if (homeVariable == "none") {
            QCOMPARE(dir, expected); // relative to the working folder
            // The "none" row returns a bare relative name, e.g. "Zarnic", created under the
            // working folder.
            QVERIFY(QFileInfo(cwd.filePath(expected)).isDir());
        } else {
            // Other rows return an absolute path, e.g. <home>/Pictures/Zarnic for the "pictures"
            // row.
            QCOMPARE(dir, home.path() + "/" + expected);
            QVERIFY(QFileInfo(dir).isDir());
        }
    }

    void platformDownloadsFolderIsTheFallback() {
        TestHome home;
        PreferencesStore store(home.filePath("prefs.json"));
        SettingsProvider settings(store);
        // Without an override, downloadsDir falls back to the platform's Downloads folder under
        // the current home.
        QCOMPARE(SettingsProvider::platformDownloadsDir(),
                 std::optional<QString>(home.filePath("Downloads")));
        const QString dir = sync(settings.resolveDestinationDir());
        QCOMPARE(dir, home.filePath("Downloads/Zarnic"));
        QVERIFY(QFileInfo(dir).isDir());
    }

    void folderThatCannotBeMadeReachesTheCaller() {
        TestHome home;
        writeFile(home.filePath("file"), "x");
        PreferencesStore store(home.filePath("prefs.json"));
        SettingsProvider settings(store);
        // The downloads path is a regular file, so the app folder cannot be made beneath it.
        settings.downloadsDir = [&]() -> std::optional<QString> { return home.filePath("file"); };
        // The failure surfaces as a MessageException from the resolve call rather than as a
        // silently wrong path.
        QVERIFY_THROWS_EXCEPTION(MessageException, sync(settings.resolveDestinationDir()));
    }

    // The backup default is a Backups folder inside the app support folder, created on demand.
    void defaultBackupFolder() {
        TestHome home;
        PreferencesStore store(home.filePath("prefs.json"));
        SettingsProvider settings(store);
        const QString expected = AppPaths::supportDir() + "/Backups";
        QVERIFY(expected.startsWith(home.path()));
        QCOMPARE(sync(settings.resolveBackupDir()), expected);
        QVERIFY(QFileInfo(expected).isDir());
        // As with the destination, an empty backup choice is treated as no choice.
        sync(settings.setBackupDir(""));
        QCOMPARE(sync(settings.resolveBackupDir()), expected);
    }
};

// Runs the suite with a non-GUI application object, so no display is needed.
QTEST_GUILESS_MAIN(TestSettingsProvider)
#include "test_settings_provider.moc"
