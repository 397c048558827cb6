/*
 * Drives AppShell, the main window, through fake device states and real clicks on the sidebar. The
 * tests check which section and screen show, how sidebar entries enable and carry badges, how the
 * language and theme toggles act, and what happens when the device goes away or is switched.
 * Fixture wires the preferences, localization, settings, device and library providers in member
 * order, then builds and shows the shell. Its setStage and setItems write DeviceProvider's fields
 * directly and emit changed(), so the shell reacts as it would to a real update. Many checks use
 * QTRY_ because the shell updates only after event-loop turns or transitions, and the last test
 * runs a real device switch through a Session with a fake phone binary.
 */
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/app_shell.h"
#include "ui/widgets/common.h"

#include "library_support.h"
#include "services/ifuse_backend.h"

#include "core/utils/fmt.h"

#include <QLabel>
#include <QTest>

namespace {

// The name is the text after the last '/', e.g. "/DCIM/A/F.JPG" gives "F.JPG"; with no '/',
// lastIndexOf returns -1 and mid(0) keeps the whole path.
MediaItemPtr item(const QString &path, MediaType type = MediaType::photo) {
    return std::make_shared<MediaItem>(path, path.mid(path.lastIndexOf('/') + 1), 0, std::nullopt, type);
}

// Members are built in declaration order, so each provider receives already-built dependencies;
// shell comes last, so it is destroyed first, before the providers it points to.
struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    LibraryProvider library{device, settings};
    std::unique_ptr<AppShell> shell;

    Fixture() {
        shell = std::make_unique<AppShell>(AppContext{&settings, &device, &library, &device.transfers, nullptr});
        shell->resize(1280, 820);
        shell->show();
    }

    // rescanning marks a reload of a library already open, which fallsBackToTheDevice shows keeps
    // the gallery in place.
    void setStage(ConnectionStage stage, bool rescanning = false) {
        device.stage = stage;
        device.rescanning = rescanning;
        emit device.changed();
    }

    void setItems(const MediaList &items, std::shared_ptr<const PhotoDatabase> db) {
        device.items = std::make_shared<MediaList>(items);
        device.photoDb = std::move(db);
        // libraryVersion is incremented on every call, even when the same list is passed again, as
        // badgesFromCounts does.
        ++device.libraryVersion;
        emit device.changed();
    }

    // Sidebar entries are found by object name, which matches their translation key; badge reads
    // badgeText, where an empty string means no badge.
    QWidget *nav(const QString &key) const { return shell->sidebar()->findChild<QWidget *>(key); }
    QString badge(const QString &key) const { return nav(key)->property("badgeText").toString(); }
};

} // namespace

class TestAppShell : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
    }

    void sectionsThroughGo() {
        Fixture f;
        // The shell starts on the device section, with the library entries disabled until the
        // stage becomes ready.
        QCOMPARE(toString(f.shell->section()), QString("AppSection.device"));
        QVERIFY(!f.nav("nav.photos")->isEnabled());
        QCOMPARE(f.shell->currentScreen()->property("titleKey").toString(), QString("nav.device"));

        f.setStage(ConnectionStage::ready);
        QTRY_VERIFY(f.nav("nav.photos")->isEnabled());
        f.shell->_go(AppSection::videos);
        QCOMPARE(toString(f.shell->section()), QString("AppSection.videos"));
        QVERIFY(f.library.scope == LibraryScope::videos);
        QWidget *videos = f.shell->currentScreen();

        // Opening an album switches to the photos section with album scope and builds a new screen
        // even though it is the same kind, so its pointer differs from the videos one.
        f.shell->_openAlbum(5);
        QCOMPARE(toString(f.shell->section()), QString("AppSection.photos"));
        QVERIFY(f.library.scope == LibraryScope::album);
        QCOMPARE(f.library.albumId, std::optional<int>(5));
        QWidget *photos = f.shell->currentScreen();
        QVERIFY(photos != videos); // same kind of screen, built afresh

        // Back to the whole library without a new screen.
        f.shell->_go(AppSection::photos);
        QVERIFY(f.library.scope == LibraryScope::all);
        QCOMPARE(f.shell->currentScreen(), photos);

        // Other sections leave the scope alone; the transfer bar's place is empty without a bar.
        f.shell->_go(AppSection::favorites);
        f.shell->_go(AppSection::settings);
        // Settings doesn't touch the scope, so it still holds the favorites scope set by the
        // previous step.
        QVERIFY(f.library.scope == LibraryScope::favorites);
        QCOMPARE(f.shell->currentScreen()->property("titleKey").toString(), QString("nav.settings"));
        QVERIFY(f.shell->transferBar() == nullptr);
        // The old screen leaves once the transition is over.
        QPointer<QWidget> favorites = f.shell->findChild<QWidget *>("screen_favorites");
        // The QPointer turns null once the widget is deleted, so this waits for the old screen's
        // removal after its transition.
        QTRY_VERIFY(favorites.isNull());

        // A tap on an entry goes there.
        QTest::mouseClick(f.nav("nav.about"), Qt::LeftButton);
        QCOMPARE(toString(f.shell->section()), QString("AppSection.about"));
        QVERIFY(f.nav("nav.about")->property("selected").toBool());
    }

    void badgesFromCounts() {
        Fixture f;
        f.setStage(ConnectionStage::ready);
        auto fav = item("/DCIM/A/F.JPG");
        fav->favorite = true;
        auto hid = item("/DCIM/A/H.JPG");
        hid->hidden = true;
        const MediaList items{item("/DCIM/A/1.JPG"), item("/DCIM/A/2.MOV", MediaType::video), fav, hid};

        // Without a photo database: no favourites, hidden or album badges; the hidden entry has the dot.
        f.setItems(items, nullptr);
        QTRY_COMPARE(f.badge("nav.photos"), Fmt::number(f.library.totalCount(), true));
        // Badges come out in Persian digits under this locale, so the single video reads ۱.
        QCOMPARE(f.badge("nav.videos"), QString("۱"));
        QCOMPARE(f.badge("nav.favorites"), QString());
        QCOMPARE(f.badge("nav.hidden"), QString());
        // Without a database the hidden entry shows an attention dot in place of a count.
        QVERIFY(f.nav("nav.hidden")->property("attention").toBool());
        QCOMPARE(f.badge("nav.albums"), QString());
        QCOMPARE(f.badge("nav.transfers"), QString());

        auto db = std::make_shared<PhotoDatabase>();
        db->albums.append(Album{.id = 3, .title = "Trip"});
        db->albums.append(Album{.id = 9, .title = "Cats"});
        db->albums.append(Album{.id = -1, .title = "Hidden"});
        f.setItems(items, db);
        // Only ids 3 and 9 are counted; the album with id -1 is left out, giving ۲.
        QTRY_COMPARE(f.badge("nav.albums"), QString("۲"));
        QCOMPARE(f.badge("nav.favorites"), Fmt::number(f.library.favoriteCount(), true));
        QCOMPARE(f.badge("nav.hidden"), Fmt::number(f.library.hiddenCount(), true));
        QVERIFY(!f.nav("nav.hidden")->property("attention").toBool());

        // An empty library still shows zero; a closed one shows nothing.
        f.setItems({}, db);
        QTRY_COMPARE(f.badge("nav.photos"), QString("۰"));
        f.setStage(ConnectionStage::noDevice);
        // Going back to noDevice clears the photo badge even though items are still set, and
        // disables the library entries.
        QTRY_COMPARE(f.badge("nav.photos"), QString());
        QVERIFY(!f.nav("nav.albums")->isEnabled());
    }

    void fallsBackToTheDevice() {
        Fixture f;
        f.setStage(ConnectionStage::ready);
        QTRY_VERIFY(f.nav("nav.albums")->isEnabled());
        // Album scope is set here so the test can show it survives the device going away.
        f.shell->_openAlbum(4);

        // A rescan of the open library keeps the gallery.
        f.setStage(ConnectionStage::loadingLibrary, true);
        // A fixed wait rather than QTRY, because the point is that the section does not change in
        // that time.
        QTest::qWait(30);
        QCOMPARE(toString(f.shell->section()), QString("AppSection.photos"));
        QVERIFY(f.nav("nav.photos")->isEnabled());

        // The phone goes away: the connect screen, with the scope as it was.
        f.setStage(ConnectionStage::noDevice);
        QTRY_COMPARE(toString(f.shell->section()), QString("AppSection.device"));
        QVERIFY(f.library.scope == LibraryScope::album);

        // Sections outside the library stay.
        f.shell->_go(AppSection::transfers);
        f.setStage(ConnectionStage::searching);
        QTest::qWait(30);
        QCOMPARE(toString(f.shell->section()), QString("AppSection.transfers"));
    }

    void languageToggleMirrorsTheLayout() {
        Fixture f;
        QCOMPARE(f.localization.languageCode(), QString("fa"));
        // Persian is the starting language, so the layout is mirrored and the sidebar sits away
        // from the left edge; the toggle label names the other language.
        QTRY_VERIFY(f.shell->sidebar()->x() > 0); // right-to-left: the sidebar on the right
        QWidget *toggle = f.shell->sidebar()->findChild<QWidget *>("languageToggle");
        QCOMPARE(toggle->property("label").toString(), QString("EN"));
        QTest::mouseClick(toggle, Qt::LeftButton);

        QTRY_COMPARE(f.localization.languageCode(), QString("en"));
        QTRY_COMPARE(f.shell->sidebar()->x(), 0);
        QCOMPARE(f.shell->layoutDirection(), Qt::LeftToRight);
        QTRY_COMPARE(f.shell->sidebar()->findChild<QWidget *>("languageToggle")->property("label").toString(),
                     QString("فا"));
        QCOMPARE(f.nav("nav.device")->accessibleName(), QString("Device"));
        QCOMPARE(f.shell->currentScreen()->findChild<QLabel *>() != nullptr, true);
        // The choice is saved for the next start.
        QTRY_COMPARE(f.prefs.getString("locale"), std::optional<QString>("en"));

        QTest::mouseClick(f.shell->sidebar()->findChild<QWidget *>("languageToggle"), Qt::LeftButton);
        QTRY_COMPARE(f.localization.languageCode(), QString("fa"));
        QTRY_VERIFY(f.shell->sidebar()->x() > 0);
    }

    void themeToggleSetsTheOpposite() {
        Fixture f;
        QWidget *toggle = f.shell->sidebar()->findChild<QWidget *>("themeToggle");
        QCOMPARE(toggle->property("label").toString(), ::tr("settings.theme_dark"));
        // The click only changes settings.themeMode; the test installs the dark theme itself,
        // expects the label to flip, and then restores the light theme for the tests that follow.
        QTest::mouseClick(toggle, Qt::LeftButton);
        QTRY_VERIFY(f.settings.themeMode == ThemeMode::dark);
        AppTheme::install(AppTheme::dark(QLocale("fa")));
        QTRY_COMPARE(f.shell->sidebar()->findChild<QWidget *>("themeToggle")->property("label").toString(),
                     ::tr("settings.theme_light"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
    }

    // While a switch to another phone waits for the old one's unmount, the window shows no phone as
    // connected: the connect screen, and the sidebar card without the old phone's name and facts.
    void switchWaitingForTheUnmountShowsNoPhone() {
        // Identifier of the second fake phone, added next to the default library::kUdid.
        const QString other = "00008120-000B2C3D4E5F6071";
        Session s(fakephoneBinary());
        // Putting the fake phone's tool directory first in PATH makes fusermount calls run its
        // fake.
        ScopedEnv fusermount("PATH", s.phone.toolDir() + ":" + qEnvironmentVariable("PATH"));
        library::addCameraRoll(s.phone);
        library::addCameraRoll(s.phone, other);
        s.attachPaired({library::kUdid, other});
        s.phone.setInfo(library::kUdid, {{"DeviceName", "Sara's iPhone"}, {"ProductType", "iPhone15,2"}});
        s.phone.setInfo(other, {{"DeviceName", "Other iPhone"}, {"ProductType", "iPhone15,2"}});
        // Points the settings at a tool directory holding the fake ifuse, so opening the library
        // mounts through it.
        sync(s.settings.setCustomBinDir(s.phone.toolDirWith(library::toolsWith("ifuse"))));
        // Pairing must have settled before the shell and library are built.
        QTRY_VERIFY(!s.device->busy && s.device->stage == ConnectionStage::paired);
        Localization localization{s.prefs, TEST_SOURCE_DIR "/../assets/translations"};
        LibraryProvider library{*s.device, s.settings};
        AppShell shell(AppContext{&s.settings, s.device.get(), &library, &s.device->transfers, nullptr});
        shell.resize(1280, 820);
        shell.show();
        sync(s.device->openLibrary());
        QVERIFY(library::waitDbAtRest(*s.device));
        shell._go(AppSection::photos);
        QTRY_COMPARE(toString(shell.section()), QString("AppSection.photos"));
        QWidget *name = shell.sidebar()->findChild<QWidget *>("deviceName");
        QWidget *status = shell.sidebar()->findChild<QWidget *>("deviceStatus");
        QVERIFY(name && status);
        QTRY_COMPARE(name->property("plainText").toString(), QString("Sara's iPhone"));

        // The fusermount_slow knob slows the old phone's unmount so the window can be checked
        // while it is still in progress.
        s.phone.setKnob(library::kUdid, "fusermount_slow", "2500");
        // The count of unmount runs taken before the switch lets the wait below see when a new one
        // has started.
        const int unmounts = s.runs("fusermount -u");
        QCoro::Task<> switching = s.device->selectDevice(other);
        QVERIFY(QTest::qWaitFor([&] { return s.runs("fusermount -u") > unmounts; }, 10000));
        QTRY_COMPARE(toString(shell.section()), QString("AppSection.device"));
        QCOMPARE(name->property("plainText").toString(), ::tr("nav.device"));
        QVERIFY(!status->property("plainText").toString().contains("iPhone"));
        QVERIFY(QFileInfo(IfuseBackend::mountDirFor(library::kUdid)).isSymLink()); // still being unmounted

        // Finishing the switch then shows the second phone's name on the sidebar card.
        sync(switching);
        QTRY_COMPARE(name->property("plainText").toString(), QString("Other iPhone"));
    }
};

QTEST_MAIN(TestAppShell)
#include "test_app_shell.moc"
