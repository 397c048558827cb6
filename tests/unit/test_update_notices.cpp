// The notice banner and the mandatory-update dialog over a real UpdateProvider (no request is made): which
// notice shows, in which digits, where the download button goes, and that nothing closes the dialog.
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "providers/update_provider.h"
#include "services/api_client.h"
#include "services/mandatory_update_store.h"
#include "services/preferences_store.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/app_shell.h"
#include "ui/platform_access.h"
#include "ui/screens/screen_registry.h"
#include "ui/widgets/common.h"
#include "ui/widgets/update_notices.h"

#include <QApplication>
#include <QJsonDocument>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QTest>

namespace {

// The last fallback for the download address, used when no stored, latest or configured address is
// known.
const QString kWebsite = QStringLiteral("https://zarnic.example.invalid");

// Records what the screens ask of the desktop.
class RecordingPlatform : public PlatformAccess {
public:
    // Every URL asked for is kept, and openUrl always reports success.
    QList<QUrl> opened;
    bool openUrl(const QUrl &url) override {
        opened << url;
        return true;
    }
    QCoro::Task<FolderOpening> openFolder(QString) override { co_return FolderOpening::failed; }
    void setClipboardText(const QString &) override {}
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *, QString, QString) override { co_return std::nullopt; }
    VideoOutput *videoOutput() const override { return nullptr; }
};

// The provider and store are real, and members are built in declaration order, so prefs, api and
// store exist before update. The window is shown and made active so dialogs have a parent, and so
// key presses reach the focus widget.
struct Rig {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    QNetworkAccessManager nam;
    ApiClient api{&nam, {.baseUrl = "http://127.0.0.1:9/api/v1"}};
    MandatoryUpdateStore store{prefs};
    UpdateProvider update{api, store};
    RecordingPlatform platform;
    QWidget window;

    Rig() {
        // The store reads its state from prefs before the provider is used, so each Rig starts
        // with no required version.
        store.load();
        window.resize(1000, 720);
        window.show();
        // The window is made active so that QApplication::focusWidget() is inside it when a test
        // sends Escape.
        QApplication::setActiveWindow(&window);
        (void)QTest::qWaitForWindowActive(&window);
    }
    // Only update and platform are set; every other slot of the context stays null.
    AppContext context() { return AppContext{.update = &update, .platform = &platform}; }

    void setConfig(const QByteArray &json) {
        // The provider's fields are written directly and changed is emitted by hand, so listening
        // widgets update without any request being made.
        update.config = QJsonDocument::fromJson(json).object();
        emit update.changed();
    }
    void setLatest(bool available, std::optional<QString> version, std::optional<QString> url = std::nullopt) {
        update.updateAvailable = available;
        update.latestVersion = version;
        update.latestUrl = url;
        emit update.changed();
    }
    void require(const QString &min, std::optional<QString> url) {
        // sync waits for the store to keep the required minimum version and address before widgets
        // are told.
        sync(store.setMandatoryUpdate(min, url));
        emit update.changed();
    }
};

} // namespace

class TestUpdateNotices : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        // The theme is Persian, and the tests start in Persian, so expected texts use Persian
        // wording and digits until a test switches to English.
        AppTheme::install(AppTheme::light(QLocale("fa")));
    }

    void bannerShowsTheFirstRuleThatApplies_data() {
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("latest");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("text");
        const QString update = QStringLiteral("نسخهٔ ۲.۳.۰ منتشر شده است");
        // The rows set the order of rules: a non-empty maintenance string beats an update; an
        // empty or non-string message counts as none; an update needs both the available flag and
        // a version.
        QTest::newRow("nothing") << QByteArray("{}") << false << "" << int(NoticeBanner::Kind::none) << "";
        QTest::newRow("maintenance") << QByteArray(R"({"maintenance_message": "Down at 22:00 UTC"})") << false
                                     << "" << int(NoticeBanner::Kind::maintenance) << "Down at 22:00 UTC";
        QTest::newRow("maintenance wins over an update")
            << QByteArray(R"({"maintenance_message": "سرویس در حال تعمیر است"})") << true << "2.3.0"
            << int(NoticeBanner::Kind::maintenance) << "سرویس در حال تعمیر است";
        QTest::newRow("empty maintenance is none") << QByteArray(R"({"maintenance_message": ""})") << true
                                                   << "2.3.0" << int(NoticeBanner::Kind::update) << update;
        QTest::newRow("maintenance not a string") << QByteArray(R"({"maintenance_message": 5})") << false << ""
                                                  << int(NoticeBanner::Kind::none) << "";
        QTest::newRow("update") << QByteArray("{}") << true << "2.3.0" << int(NoticeBanner::Kind::update) << update;
        QTest::newRow("available without a version") << QByteArray("{}") << true << "" << int(NoticeBanner::Kind::none)
                                                     << "";
        QTest::newRow("a version not flagged available") << QByteArray("{}") << false << "2.3.0"
                                                         << int(NoticeBanner::Kind::none) << "";
    }
    void bannerShowsTheFirstRuleThatApplies() {
        QFETCH(QByteArray, config);
        QFETCH(bool, available);
        QFETCH(QString, latest);
        QFETCH(int, kind);
        QFETCH(QString, text);
        Rig rig;
        auto *banner = new NoticeBanner(rig.context(), &rig.window);
        banner->resize(800, 40);
        // Every row passes the same download address; it only matters in rows where the update
        // notice shows.
        rig.setLatest(available, latest.isEmpty() ? std::nullopt : std::optional<QString>(latest),
                      "https://vendor.example/get/2.3.0");
        rig.setConfig(config);
        QCOMPARE(int(banner->kind()), kind);
        QCOMPARE(banner->text(), text);
        QCOMPARE(banner->isVisibleTo(&rig.window), kind != int(NoticeBanner::Kind::none));
        QCOMPARE(banner->downloadButton() != nullptr, kind == int(NoticeBanner::Kind::update));
        if (kind == int(NoticeBanner::Kind::maintenance))
            QCOMPARE(banner->color(), AppThemeX::tokens().warning);
        if (kind == int(NoticeBanner::Kind::update)) {
            // The update banner uses this fixed colour, while maintenance uses the theme's warning
            // token.
            QCOMPARE(banner->color(), QColor(0x0E, 0xA5, 0xE9));
            QVERIFY(banner->downloadButton()->isVisibleTo(banner));
            QTest::mouseClick(banner->downloadButton(), Qt::LeftButton);
            QCOMPARE(rig.platform.opened, QList<QUrl>{QUrl("https://vendor.example/get/2.3.0")});
        }
    }

    void bannerFollowsTheProviderAndTheLanguageInPlace() {
        Rig rig;
        auto *banner = new NoticeBanner(rig.context(), &rig.window);
        QVERIFY(!banner->isVisibleTo(&rig.window));
        rig.setLatest(true, "10.0.1");
        QCOMPARE(banner->text(), QString("نسخهٔ ۱۰.۰.۱ منتشر شده است"));
        sync(rig.localization.setLanguage("en"));
        QCOMPARE(banner->text(), QString("Version 10.0.1 is available"));
        QCOMPARE(banner->downloadButton()->property("label").toString(), QString("Download"));
        rig.setConfig(R"({"maintenance_message": "Back soon"})");
        QCOMPARE(banner->text(), QString("Back soon"));
        // In maintenance the download button is taken away, not just hidden, so the pointer is
        // null.
        QVERIFY(banner->downloadButton() == nullptr);
        rig.setConfig("{}");
        rig.setLatest(false, std::nullopt);
        QVERIFY(!banner->isVisibleTo(&rig.window));
    }

    void onlyWebAddressesAreOpened() {
        RecordingPlatform platform;
        // Non-web schemes, an address with no host and an empty string are each refused, so
        // nothing is opened.
        for (const QString &bad : {QString("file:///etc/passwd"), QString("javascript:alert(1)"),
                                   QString("ftp://vendor.example/x"), QString("https://"), QString("")})
            openDownloadAddress(&platform, bad);
        QVERIFY(platform.opened.isEmpty());
        openDownloadAddress(&platform, "https://vendor.example/get");
        // The scheme check ignores case: HTTP counts as well as https, making two opens.
        openDownloadAddress(&platform, "HTTP://vendor.example/get");
        QCOMPARE(platform.opened.size(), 2);
        openDownloadAddress(nullptr, "https://vendor.example/get"); // no desktop: nothing happens
    }

    void dialogShowsBothVersionsInTheLanguagesDigits() {
        Rig rig;
        // No address is stored, and the body must show both the running and the required version.
        rig.require("1.2.0", std::nullopt);
        QPointer<MandatoryUpdateDialog> dialog = new MandatoryUpdateDialog(&rig.window, rig.context());
        dialog->open();
        QVERIFY(dialog->bodyText().contains(QString("۱.۰.۰")));
        QVERIFY(dialog->bodyText().contains(QString("۱.۲.۰")));
        // In Persian, the required version appears only in Persian digits.
        QVERIFY(!dialog->bodyText().contains(QString("1.2.0")));
        QCOMPARE(dialog->findChild<QLabel *>("title")->property("plainText").toString(), ::tr("update.mandatory_title"));

        sync(rig.localization.setLanguage("en"));
        QCOMPARE(dialog->bodyText(),
                 QString("This version (1.0.0) can no longer be used. Install version 1.2.0 or later to go on."));
        QCOMPARE(dialog->exitButton()->property("label").toString(), QString("Exit"));
        QCOMPARE(dialog->downloadButton()->label(), QString("Download"));
        delete dialog;
    }

    void nothingClosesTheDialog() {
        Rig rig;
        rig.require("2.0.0", "https://vendor.example/required");
        int exitCode = -1;
        // The exit handler is replaced so Exit records its code instead of ending the process; it
        // is reset below.
        MandatoryUpdateDialog::setExitHandler([&](int code) { exitCode = code; });
        bool finished = false;
        QPointer<QWidget> context(&rig.window);
        // The lambda coroutine is called at once; done is only set after
        // showMandatoryUpdateDialog's task has finished.
        auto task = [](QWidget *w, AppContext app, bool &done) -> QCoro::Task<> {
            co_await showMandatoryUpdateDialog(w, app);
            done = true;
        }(&rig.window, rig.context(), finished);
        QTRY_COMPARE(openDialogs(&rig.window).size(), 1);
        auto *dialog = qobject_cast<MandatoryUpdateDialog *>(openDialogs(&rig.window).first());
        QVERIFY(dialog);

        // Escape to the focus widget and to the dialog, a click on the scrim, reject() and done()
        // are all tried; none of them may close it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTest::mouseClick(dialog, Qt::LeftButton, {}, QPoint(4, 4)); // on the scrim
        dialog->reject();
        dialog->done(AppDialog::Accepted);
        QTest::qWait(20);
        QVERIFY(dialog->isVisible());
        QVERIFY(!dialog->isFinished());
        QVERIFY(!finished);

        // Download opens the required version's address and leaves the dialog open; so does Exit.
        QTest::mouseClick(dialog->downloadButton(), Qt::LeftButton);
        QCOMPARE(rig.platform.opened, QList<QUrl>{QUrl("https://vendor.example/required")});
        QTest::mouseClick(dialog->exitButton(), Qt::LeftButton);
        QCOMPARE(exitCode, 0);
        QVERIFY(dialog->isVisible());
        MandatoryUpdateDialog::setExitHandler({});

        // Only the window going away ends it.
        delete dialog;
        // Deleting the dialog lets the awaiting coroutine go on, which sets finished.
        QTRY_VERIFY(finished);
    }

    void downloadFollowsTheUpdateAddress_data() {
        QTest::addColumn<QString>("mandatoryUrl");
        QTest::addColumn<QString>("latestUrl");
        QTest::addColumn<QString>("configWindows");
        QTest::addColumn<QString>("expected");
        // The rows fix the order for the dialog's download address: stored mandatory address, then
        // the latest version's, then the configuration's download.windows, then kWebsite.
        QTest::newRow("stored mandatory address first")
            << "https://a.example/m" << "https://a.example/l" << "https://a.example/w" << "https://a.example/m";
        QTest::newRow("then the latest version's") << "" << "https://a.example/l" << "https://a.example/w"
                                                   << "https://a.example/l";
        QTest::newRow("then the configuration's") << "" << "" << "https://a.example/w" << "https://a.example/w";
        QTest::newRow("then the web site") << "" << "" << "" << kWebsite;
    }
    void downloadFollowsTheUpdateAddress() {
        QFETCH(QString, mandatoryUrl);
        QFETCH(QString, latestUrl);
        QFETCH(QString, configWindows);
        QFETCH(QString, expected);
        Rig rig;
        rig.require("3.0.0", mandatoryUrl.isEmpty() ? std::nullopt : std::optional<QString>(mandatoryUrl));
        rig.setLatest(true, "3.0.0", latestUrl.isEmpty() ? std::nullopt : std::optional<QString>(latestUrl));
        if (!configWindows.isEmpty())
            rig.setConfig(QString(R"({"download": {"windows": "%1"}})").arg(configWindows).toUtf8());
        auto *dialog = new MandatoryUpdateDialog(&rig.window, rig.context());
        dialog->open();
        QTest::mouseClick(dialog->downloadButton(), Qt::LeftButton);
        QCOMPARE(rig.platform.opened, QList<QUrl>{QUrl(expected)});
        delete dialog;
    }

    void shellPlacesTheBannerAboveTheContent() {
        Rig rig;
        SettingsProvider settings{rig.prefs};
        DeviceProvider device{settings, Session::isolatedContext()};
        LibraryProvider library{device, settings};
        registerScreens();
        AppShell::setScreenFactory({}); // only the shell's own pages
        // The shell gets the test's update provider and recording platform, so setLatest below
        // drives its banner.
        AppShell shell(AppContext{&settings, &device, &library, &device.transfers, &rig.update, &rig.platform});
        shell.resize(1280, 820);
        shell.show();
        auto *banner = shell.findChild<NoticeBanner *>("noticeBanner");
        QVERIFY(banner);
        QVERIFY(!banner->isVisible());
        rig.setLatest(true, "1.1.0");
        QTRY_VERIFY(banner->isVisible());
        QWidget *content = shell.findChild<QWidget *>("contentArea");
        // The content area starts at or below the banner's bottom edge, once the banner has a
        // height.
        QTRY_VERIFY(banner->height() > 0 && content->mapTo(&shell, QPoint(0, 0)).y() >= banner->height());
        QCOMPARE(banner->mapTo(&shell, QPoint(0, 0)).y(), 0);
        QVERIFY(banner->mapTo(&shell, QPoint(0, 0)).x() < shell.sidebar()->x()); // Persian: the sidebar is right
    }
};

QTEST_MAIN(TestUpdateNotices)
#include "test_update_notices.moc"
