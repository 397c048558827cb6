// The settings screen on the real widgets: what each row shows, what a click writes, that it survives a
// restart of the state objects, the tool rows, the thumbnail cache and the reset with its confirmation.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/app_paths.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "core/utils/worker.h"
#include "drawn_text.h"
#include "held_call.h"
#include "providers/device_provider.h"
#include "providers/settings_provider.h"
#include "recording_platform.h"
#include "services/preferences_store.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/dialog_host.h"
#include "ui/folder_picker.h"
#include "ui/screens/settings_screen.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

struct Fixture {
    TestHome home;
    QString prefsPath = home.filePath("prefs.json");
    std::unique_ptr<PreferencesStore> prefs = std::make_unique<PreferencesStore>(prefsPath);
    std::unique_ptr<Localization> localization = std::make_unique<Localization>(*prefs, kTranslations);
    std::unique_ptr<SettingsProvider> settings = std::make_unique<SettingsProvider>(*prefs);
    std::unique_ptr<DeviceProvider> device = std::make_unique<DeviceProvider>(*settings, Session::isolatedContext());
    RecordingPlatform platform;
    PlatformAccess *active = &platform; // what the screen is given
    QWidget window;
    std::unique_ptr<SettingsScreen> screen;

    Fixture() {
        window.resize(1100, 900);
        setToastHost(&window);
        window.show();
        build();
    }

    void build() {
        screen = std::make_unique<SettingsScreen>(
            AppContext{settings.get(), device.get(), nullptr, &device->transfers, nullptr, active}, &window);
        screen->setGeometry(window.rect());
        screen->show();
    }

    // The state objects made afresh from the same preferences file, as at the next start.
    void restart() {
        // As the exit does: the last write ends before the program does.
        QVERIFY(sync(prefs->written(std::chrono::seconds(10))));
        screen.reset();
        device.reset();
        settings.reset();
        localization.reset();
        prefs = std::make_unique<PreferencesStore>(prefsPath);
        localization = std::make_unique<Localization>(*prefs, kTranslations);
        settings = std::make_unique<SettingsProvider>(*prefs);
        device = std::make_unique<DeviceProvider>(*settings, Session::isolatedContext());
        build();
    }

    template <class T = QWidget> T *find(const QString &name) const { return screen->findChild<T *>(name); }
    QLabel *label(QWidget *row, const char *name) const { return row->findChild<QLabel *>(name); }
    QString title(QWidget *row) const { return label(row, "rowTitle")->property("plainText").toString(); }
    QString subtitle(QWidget *row) const {
        QLabel *l = label(row, "rowSubtitle");
        return l->isVisible() ? l->property("plainText").toString() : QString();
    }
    void settle() { QTest::qWait(30); }
};

void click(QWidget *w) {
    QVERIFY(w);
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

// The most saturated colour the widget paints (a pill's label and icon).
QColor strongestColour(QWidget *w) {
    const QImage img = w->grab().toImage();
    QColor best;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            if (c.alpha() > 200 && (!best.isValid() || c.hsvSaturation() > best.hsvSaturation()))
                best = c;
        }
    return best;
}

// Whether c is nearer to a than to b in hue.
bool closerTo(const QColor &c, const QColor &a, const QColor &b) {
    auto distance = [](int h1, int h2) {
        const int d = qAbs(h1 - h2) % 360;
        return qMin(d, 360 - d);
    };
    return distance(c.hsvHue(), a.hsvHue()) < distance(c.hsvHue(), b.hsvHue());
}

QString toastText(QWidget *host) {
    QWidget *t = currentToast(host);
    return t ? t->property("message").toString() : QString();
}

} // namespace

class TestSettingsScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
        setToastTimings(3000, 10);
    }

    // Each switch shows its setting, writes it through the settings on a click, and the value is there
    // again after the state objects are made afresh from the same store.
    void switchesWriteAndPersist() {
        struct Case {
            const char *name;
            std::function<bool(const SettingsProvider &)> get;
        };
        const QList<Case> cases = {
            {"showHiddenSwitch", [](const SettingsProvider &s) { return s.showHiddenDefault; }},
            {"videoHwSwitch", [](const SettingsProvider &s) { return s.videoHardwareAcceleration; }},
            {"keepStructureSwitch", [](const SettingsProvider &s) { return s.keepStructure; }},
            {"overwriteSwitch", [](const SettingsProvider &s) { return s.overwriteExisting; }},
            {"deleteAfterSwitch", [](const SettingsProvider &s) { return s.deleteAfterTransfer; }},
        };
        Fixture f;
        // Settings this screen has no control for, away from their defaults: a screen that wrote back
        // everything it holds, or the defaults, would change them.
        sync(f.settings->setConvertHeic(true));
        sync(f.settings->setGridSize(200));
        QList<bool> flipped;
        for (const Case &c : cases) {
            auto *sw = f.find<AppSwitch>(c.name);
            QVERIFY2(sw, c.name);
            const bool before = c.get(*f.settings);
            QCOMPARE(sw->isChecked(), before);
            click(sw);
            QTRY_COMPARE(c.get(*f.settings), !before);
            QTRY_COMPARE(sw->isChecked(), !before);
            flipped << !before;
        }
        f.restart();
        for (int i = 0; i < cases.size(); ++i) {
            QCOMPARE(cases[i].get(*f.settings), flipped[i]);
            QCOMPARE(f.find<AppSwitch>(cases[i].name)->isChecked(), flipped[i]);
        }
        // Settings that this screen has no control for stay as they were.
        QCOMPARE(f.settings->convertHeic, true);
        QCOMPARE(f.settings->gridSize, 200.0);
    }

    void overwriteSubtitleFollowsTheSwitch() {
        Fixture f;
        QWidget *row = f.find<AppSwitch>("overwriteSwitch")->parentWidget();
        QCOMPARE(f.title(row), ::tr("transfer.overwrite"));
        QCOMPARE(f.subtitle(row), ::tr("transfer.overwrite_off_hint"));
        click(f.find<AppSwitch>("overwriteSwitch"));
        QTRY_COMPARE(f.subtitle(row), ::tr("transfer.overwrite_on_hint"));
    }

    // Theme choice and language choice: in place, persisted; the language also records that it was chosen.
    void themeAndLanguage() {
        Fixture f;
        auto *theme = f.find<Segmented>("themeChoice");
        QCOMPARE(theme->count(), 3);
        QCOMPARE(theme->selectedIndex(), 0);
        click(theme->item(2));
        QTRY_VERIFY(f.settings->themeMode == ThemeMode::dark);
        QTRY_COMPARE(theme->selectedIndex(), 2);

        auto *language = f.find<Segmented>("languageChoice");
        QCOMPARE(language->selectedIndex(), 0); // Persian at start
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
        click(language->item(1));
        QTRY_COMPARE(f.localization->languageCode(), QString("en"));
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
        QTRY_COMPARE(f.prefs->getBool("language_chosen"), std::optional<bool>(true));
        // The screen speaks English at once, without being made again.
        QTRY_COMPARE(f.title(f.find<AppSwitch>("videoHwSwitch")->parentWidget()),
                     Localization::loadFile(kTranslations + "/en.json").value("settings.video_hw"));
        QTRY_COMPARE(language->selectedIndex(), 1);

        f.restart();
        QCOMPARE(f.localization->languageCode(), QString("en"));
        QVERIFY(f.settings->themeMode == ThemeMode::dark);
        QCOMPARE(f.find<Segmented>("themeChoice")->selectedIndex(), 2);
        click(f.find<Segmented>("languageChoice")->item(0));
        QTRY_COMPARE(f.localization->languageCode(), QString("fa"));
        QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
        QTRY_COMPARE(f.title(f.find<AppSwitch>("videoHwSwitch")->parentWidget()),
                     Localization::loadFile(kTranslations + "/fa.json").value("settings.video_hw"));
    }

    // The three folder rows: "not set" without a reset button; Browse asks the picker with the row's title and
    // the stored folder; a choice is stored as given and shown with a reset button; a cancel changes nothing;
    // reset removes the folder again.
    void folderRows() {
        struct Case {
            const char *row;
            const char *titleKey;
            std::function<std::optional<QString>(const SettingsProvider &)> get;
        };
        const QList<Case> cases = {
            {"destinationRow", "settings.default_destination", [](const SettingsProvider &s) { return s.destinationDir; }},
            {"backupRow", "settings.backup_dir", [](const SettingsProvider &s) { return s.backupDir; }},
            {"customBinRow", "settings.custom_bin_dir", [](const SettingsProvider &s) { return s.customBinDir; }},
        };
        for (const Case &c : cases) {
            Fixture f;
            QWidget *row = f.find(c.row);
            QVERIFY2(row, c.row);
            auto *reset = row->findChild<ToolIconButton *>("pathReset");
            auto *browse = row->findChild<QPushButton *>("pathBrowse");
            QCOMPARE(f.subtitle(row), ::tr("settings.not_set"));
            QVERIFY(!reset->isVisible());
            QCOMPARE(browse->text(), ::tr("common.browse"));

            const QString chosen = f.home.filePath("Chosen Folder ");
            f.platform.answers << chosen;
            click(browse);
            QTRY_COMPARE(c.get(*f.settings), std::optional<QString>(chosen));
            QCOMPARE(f.platform.picks.size(), 1);
            QCOMPARE(f.platform.picks[0].title, ::tr(c.titleKey));
            QCOMPARE(f.platform.picks[0].startFolder, QString());
            QTRY_COMPARE(f.subtitle(row), chosen);
            QVERIFY(reset->isVisible());
            QCOMPARE(reset->tooltip(), ::tr("settings.reset"));

            // Cancelled: unchanged; the picker started in the stored folder.
            f.platform.answers << std::nullopt;
            click(browse);
            QTRY_COMPARE(f.platform.picks.size(), 2);
            f.settle();
            QCOMPARE(f.platform.picks[1].startFolder, chosen);
            QCOMPARE(c.get(*f.settings), std::optional<QString>(chosen));

            f.restart();
            QCOMPARE(c.get(*f.settings), std::optional<QString>(chosen));
            row = f.find(c.row);
            QCOMPARE(f.subtitle(row), chosen);
            click(row->findChild<ToolIconButton *>("pathReset"));
            QTRY_VERIFY(!c.get(*f.settings).has_value());
            QTRY_COMPARE(f.subtitle(row), ::tr("settings.not_set"));
            QVERIFY(!row->findChild<ToolIconButton *>("pathReset")->isVisible());
            f.restart();
            QVERIFY(!c.get(*f.settings).has_value());
        }
    }

    // A folder and a tool's path sit on the row's start side under its title, as "not set" does, in both
    // languages and across a switch; each reads as one left-to-right run.
    void pathsOnTheStartSide() {
        Fixture f;
        FakePhone phone(fakephoneBinary());
        const QString tools = phone.toolDirWith({"idevice_id"});
        sync(f.settings->setCustomBinDir(tools));
        sync(f.device->refreshTools());
        QWidget *row = f.find("destinationRow");
        QWidget *toolRow = f.find("tool_idevice_id");
        // Where the title and the subtitle of a row are drawn: [left, right] of each.
        struct Line {
            qreal left = 0, right = 0;
            QString text;
            bool rightToLeft = false;
        };
        auto lines = [&](QWidget *r) {
            QList<Line> out;
            for (const char *name : {"rowTitle", "rowSubtitle"}) {
                QLabel *l = f.label(r, name);
                const QRect area(l->mapTo(r, QPoint(0, 0)), l->size());
                Seen seen = seenIn(drawnTexts(r), area);
                out << Line{seen.left, seen.right, seen.text.trimmed(), seen.rightToLeft};
            }
            return out;
        };
        auto check = [&](QWidget *r, const QString &path, bool fa) {
            const QList<Line> l = lines(r);
            const QString where = path + (fa ? " fa" : " en");
            QVERIFY2(!l[0].text.isEmpty(), qPrintable(where));
            QCOMPARE(l[1].text, path);
            QVERIFY2(!l[1].rightToLeft, qPrintable(where));
            if (fa)
                QVERIFY2(qAbs(l[1].right - l[0].right) <= 2,
                         qPrintable(where + QString(": %1 / %2").arg(l[1].right).arg(l[0].right)));
            else
                QVERIFY2(qAbs(l[1].left - l[0].left) <= 2,
                         qPrintable(where + QString(": %1 / %2").arg(l[1].left).arg(l[0].left)));
        };
        // Not set: the placeholder under the title, on the same side.
        {
            const QList<Line> l = lines(row);
            QCOMPARE(l[1].text, ::tr("settings.not_set"));
            QVERIFY(qAbs(l[1].right - l[0].right) <= 2);
        }
        const QString chosen = f.home.filePath("Pictures/Zarnic");
        f.platform.answers << chosen;
        click(row->findChild<QPushButton *>("pathBrowse"));
        QTRY_COMPARE(f.subtitle(row), chosen);
        check(row, chosen, true);
        check(toolRow, tools + "/idevice_id", true);

        click(f.find<Segmented>("languageChoice")->item(1));
        QTRY_COMPARE(
            f.title(row),
            Localization::loadFile(kTranslations + "/en.json").value("settings.default_destination"));
        check(row, chosen, false);
        check(toolRow, tools + "/idevice_id", false);
        click(f.find<Segmented>("languageChoice")->item(0));
        QTRY_COMPARE(
            f.title(row),
            Localization::loadFile(kTranslations + "/fa.json").value("settings.default_destination"));
        check(row, chosen, true);
        QTRY_VERIFY_WITH_TIMEOUT(!f.device->busy && f.device->stage != ConnectionStage::searching, 10000);
    }

    // Tool rows: the source word in the success colour for tools found, "missing" in the danger colour for the
    // others; the refresh button shows a new search's result.
    void toolRows() {
        Fixture f;
        FakePhone phone(fakephoneBinary());
        const QString dir = phone.toolDirWith({"idevice_id", "ideviceinfo"});
        sync(f.settings->setCustomBinDir(dir));
        sync(f.device->refreshTools());
        f.settle();
        const AppTokens &t = AppThemeX::tokens();
        for (const QString &tool : SettingsScreen::toolNames()) {
            QWidget *row = f.find(QStringLiteral("tool_") + tool);
            QVERIFY(row);
            auto *pill = row->findChild<StatusPill *>();
            QCOMPARE(f.title(row), tool);
            const bool found = tool == "idevice_id" || tool == "ideviceinfo";
            QCOMPARE(pill->label(), ::tr(found ? "settings.custom_bin_dir" : "settings.missing"));
            QCOMPARE(f.subtitle(row).isEmpty(), !found);
            if (found)
                QCOMPARE(f.subtitle(row), dir + "/" + tool);
            QCOMPARE(closerTo(strongestColour(pill), t.success, t.danger), found);
        }

        // A tool put in the folder shows after a refresh.
        QFile::link(fakephoneBinary(), dir + "/idevicepair");
        click(f.find("refreshTools"));
        QTRY_COMPARE(f.find("tool_idevicepair")->findChild<StatusPill *>()->label(), ::tr("settings.custom_bin_dir"));
        QCOMPARE(f.subtitle(f.find("tool_idevicepair")), dir + "/idevicepair");
        // The search goes on to look for phones; let it end before the session goes away.
        QTRY_VERIFY_WITH_TIMEOUT(!f.device->busy && f.device->stage != ConnectionStage::searching, 10000);
    }

    // The cache row shows the size of the thumbnail cache; clearing empties it on disk, shows the new size and
    // a toast.
    void thumbnailCache() {
        Fixture f;
        const QString thumbs = AppPaths::cacheDir() + "/thumbs/udid-1";
        const QString full = AppPaths::cacheDir() + "/full/udid-1";
        writeFile(thumbs + "/a.jpg", QByteArray(3000, 'a'));
        writeFile(full + "/b.mov", QByteArray(2048 * 1024, 'b'));
        f.restart();
        QWidget *row = f.find("cacheRow");
        QCOMPARE(f.title(row), ::tr("settings.thumbnail_cache"));
        // The size is measured on a worker and arrives on a later turn of the event loop.
        QVERIFY(!f.screen->cacheSize().has_value());
        QCOMPARE(f.subtitle(row), ::tr("common.loading"));
        QTRY_VERIFY(f.screen->cacheSize().has_value());
        QCOMPARE(*f.screen->cacheSize(), qint64(3000 + 2048 * 1024));
        QCOMPARE(f.subtitle(row), ::tr("settings.cache_size", {{"size", Fmt::bytes(3000 + 2048 * 1024, true)}}));

        auto *clear = f.find<QPushButton>("clearCache");
        QCOMPARE(clear->text(), ::tr("settings.clear_cache"));
        click(clear);
        QTRY_COMPARE(toastText(&f.window), ::tr("settings.cache_cleared"));
        QCOMPARE(*f.screen->cacheSize(), qint64(0));
        QVERIFY(!QFileInfo::exists(thumbs + "/a.jpg"));
        QVERIFY(!QFileInfo::exists(full + "/b.mov"));
        QCOMPARE(f.subtitle(row), ::tr("settings.cache_size", {{"size", Fmt::bytes(0, true)}}));
        QVERIFY(clear->isEnabled());
    }

    // Reset asks first: cancelling or dismissing changes nothing and shows no toast; confirming puts every
    // setting back to its default (the language and its chosen mark stay) and says so.
    void resetWithConfirmation() {
        Fixture f;
        sync(f.settings->setThemeMode(ThemeMode::dark));
        sync(f.settings->setOverwriteExisting(true));
        sync(f.settings->setDestinationDir(QStringLiteral("/somewhere")));
        sync(f.settings->markLanguageChosen());
        f.settle();

        auto openConfirm = [&]() -> AppDialog * {
            click(f.find("resetSettings"));
            AppDialog *dialog = nullptr;
            [&] { QTRY_VERIFY((dialog = f.window.findChild<AppDialog *>("resetConfirmDialog")) && dialog->isVisible()); }();
            return dialog;
        };
        // Cancel.
        AppDialog *dialog = openConfirm();
        QVERIFY(dialog);
        click(dialog->findChild<QPushButton *>("resetCancel"));
        QTRY_VERIFY(!f.window.findChild<AppDialog *>("resetConfirmDialog"));
        // Dismissed with Escape.
        dialog = openConfirm();
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!f.window.findChild<AppDialog *>("resetConfirmDialog"));
        f.settle();
        QVERIFY(f.settings->themeMode == ThemeMode::dark);
        QVERIFY(f.settings->overwriteExisting);
        QVERIFY(toastText(&f.window).isEmpty());

        dialog = openConfirm();
        click(dialog->findChild<QPushButton *>("resetConfirm"));
        QTRY_COMPARE(toastText(&f.window), ::tr("settings.reset_done"));
        QVERIFY(f.settings->themeMode == ThemeMode::system);
        QVERIFY(!f.settings->overwriteExisting);
        QVERIFY(!f.settings->destinationDir);
        QTRY_COMPARE(f.subtitle(f.find("destinationRow")), ::tr("settings.not_set"));
        QTRY_COMPARE(f.find<Segmented>("themeChoice")->selectedIndex(), 0);
        QCOMPARE(f.prefs->getBool("language_chosen"), std::optional<bool>(true));
        QCOMPARE(f.localization->languageCode(), QString("fa"));
    }

    // The screen goes away while its cache reading, a folder picker and the reset confirmation are still
    // open: each ends without touching the screen or the settings.
    void closedWhileWorkIsPending() {
        Fixture f;
        f.screen.reset(); // the first cache reading is still running
        QVERIFY(QTest::qWaitFor([] { return workerCallsRunning() == 0; }));
        QCoreApplication::processEvents();

        f.build();
        f.platform.answers << f.home.filePath("Picked");
        click(f.find("destinationRow")->findChild<QPushButton *>("pathBrowse"));
        QCOMPARE(f.platform.picks.size(), 1);
        f.screen.reset(); // the picker answers on a later turn
        f.settle();
        QCOMPARE(f.settings->destinationDir, std::nullopt);

        f.build();
        sync(f.settings->setThemeMode(ThemeMode::dark));
        click(f.find("resetSettings"));
        AppDialog *dialog = nullptr;
        QTRY_VERIFY((dialog = f.window.findChild<AppDialog *>("resetConfirmDialog")) && dialog->isVisible());
        QPointer<AppDialog> confirm(dialog);
        f.screen.reset();
        QVERIFY(confirm); // it lies over the whole window, not inside the screen
        click(confirm->findChild<QPushButton *>("resetConfirm"));
        QTRY_VERIFY(!f.window.findChild<AppDialog *>("resetConfirmDialog"));
        f.settle();
        QVERIFY(f.settings->themeMode == ThemeMode::dark);
        QVERIFY(toastText(&f.window).isEmpty());
    }

    // Browse over a stored folder whose disk does not answer (a share that went away): the window keeps turning
    // while the folder is asked about, the picker opens in the home folder and says why, and a folder chosen
    // there is stored.
    void browseOverAnUnansweredFolder() {
        Fixture f;
        sync(f.localization->setLanguage("en"));
        // Elsewhere than the home folder, whose list would read the share's time too.
        QTemporaryDir shares;
        const QString share = shares.filePath("share");
        const QString other = f.home.filePath("Pictures");
        QVERIFY(QDir().mkpath(share) && QDir().mkpath(other));
        sync(f.settings->setDestinationDir(share));
        DesktopPlatformAccess desktop(nullptr, nullptr);
        desktop.desktopChooser = false;
        desktop.folderTimeout = std::chrono::milliseconds(1000);
        auto held = std::make_shared<HeldCall>();
        desktop.folderCallHook = [held, share](const QString &path) {
            if (path == share)
                held->hold();
        };
        f.active = &desktop;
        f.screen.reset();
        f.build();
        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(5);
        connect(&ticker, &QTimer::timeout, this, [&ticks] { ++ticks; });
        ticker.start();

        click(f.find("destinationRow")->findChild<QPushButton *>("pathBrowse"));
        QTRY_COMPARE(held->holding(), 1);
        const int before = ticks;
        QTRY_VERIFY(f.window.findChild<FolderPicker *>() && f.window.findChild<FolderPicker *>()->isVisible());
        auto *picker = f.window.findChild<FolderPicker *>();
        QTRY_COMPARE(picker->folder(), QDir(f.home.path()).absolutePath());
        QVERIFY2(ticks - before >= 3, qPrintable(QString::number(ticks - before)));
        auto *note = picker->findChild<QLabel *>("pickerNote");
        QVERIFY(note && note->isVisible());
        QCOMPARE(note->property("plainText").toString(),
                 QStringLiteral("The folder \u2066") + share +
                     QStringLiteral("\u2069 could not be opened: the disk or share that holds it did "
                                    "not answer. Showing your home folder."));
        picker->goTo(other);
        picker->choose();
        QTRY_COMPARE(f.settings->destinationDir.value_or("(none)"), other);
        QCOMPARE(held->holding(), 1);
        held->release();
        QTRY_COMPARE(held->holding(), 0);
        f.screen.reset();
    }
};

QTEST_MAIN(TestSettingsScreen)
#include "test_settings_screen.moc"
