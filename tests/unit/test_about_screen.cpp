// The about screen on real widgets: texts by language, copying and the links it opens.
#include "build_config.h"
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "recording_platform.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/screens/about_screen.h"
#include "ui/widgets/common.h"

#include <QDate>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>

namespace {

QString shown(const QWidget *w) { return w ? w->property("plainText").toString() : QStringLiteral("<none>"); }

// Builds one AboutScreen inside a shown window, with its own home folder, preferences file and
// localization for the given language.
struct Fixture {
    TestHome home;
    // Members are constructed in declaration order, so home must stay above prefs, and prefs above
    // loc, since each is built from the one before.
    PreferencesStore prefs{home.filePath("p.json")};
    Localization loc{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    RecordingPlatform platform;
    QWidget window;
    // Not deleted here: the layout reparents it to window, which deletes it along with the
    // fixture.
    AboutScreen *screen;

    explicit Fixture(const QString &language) {
        // Changes the language only when the stored one differs, and waits for the change to
        // finish before the screen is built.
        if (loc.languageCode() != language)
            sync(loc.setLanguage(language));
        // Toasts raised by the screen go to this window, which is where currentToast(&f.window)
        // looks for them.
        setToastHost(&window);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        // Only the platform is set, so clipboard writes and opened links land in the recording
        // platform, where the tests read them.
        screen = new AboutScreen(AppContext{.platform = &platform});
        layout->addWidget(screen);
        window.resize(1100, 1400);
        window.show();
    }
    // Searches the screen's whole child tree by object name and returns nullptr when nothing
    // matches; T defaults to QWidget.
    template <class T = QWidget> T *find(const QString &n) const { return screen->findChild<T *>(n); }
    // Finds a button by name inside a row and clicks its centre, as a user would.
    void click(const QString &row, const QString &button) {
        QWidget *w = find(row)->findChild<QWidget *>(button);
        QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
    }
};

} // namespace

class TestAboutScreen : public QObject {
    Q_OBJECT
private slots:
    // Runs once before all slots; the asset root must be set first because the font folder is
    // resolved from it.
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
        setToastTimings(300, 10);
    }

    // Persian digits for the version and the year; the addresses stay left to right; the names by script.
    void textsByLanguage() {
        const QString year = QString::number(QDate::currentDate().year());
        {
            Fixture f("fa");
            QCOMPARE(f.find<StatusPill>("aboutVersion")->label(),
                     ::tr("app.version", {{"version", QString("۱.۰.۰")}}));
            // The system the program runs on.
            QCOMPARE(f.find<StatusPill>("aboutPlatform")->label(), ::tr("about.platform") + ": Linux");
            QCOMPARE(shown(f.find("aboutCopyright")), ::tr("about.copyright", {{"year", Fmt::digits(year, true)}}));
            // Both sides of the comparison above come from the same translation, so this check
            // proves the year really appears, in Persian digits.
            QVERIFY(shown(f.find("aboutCopyright")).contains(Fmt::digits(year, true)));
            QCOMPARE(shown(f.find("developerName")), QString::fromUtf8(BuildConfig::developerNameFa));
            QCOMPARE(shown(f.find("developerOtherName")), QString::fromUtf8(BuildConfig::developerNameEn));
            // Both contact values stay left to right inside the right-to-left screen and can be
            // selected with the mouse.
            for (const QString row : {"contact_email", "contact_website"}) {
                auto *value = f.find(row)->findChild<QLabel *>("contactValue");
                QCOMPARE(value->layoutDirection(), Qt::LeftToRight);
                QVERIFY(value->textInteractionFlags() & Qt::TextSelectableByMouse);
            }
            QCOMPARE(shown(f.find("contact_email")->findChild<QLabel *>("contactValue")),
                     QString::fromUtf8(BuildConfig::contactEmail));
            QCOMPARE(f.screen->layoutDirection(), Qt::RightToLeft);
            QCOMPARE(f.find("aboutName")->property("text").toString(), QString("Zarnic"));

            // The language changes in place.
            sync(f.loc.setLanguage("en"));
            // Polls, because the screen may update its texts only after the event loop runs.
            QTRY_COMPARE(shown(f.find("developerName")), QString::fromUtf8(BuildConfig::developerNameEn));
            // After the switch, the year uses Western digits again.
            QCOMPARE(shown(f.find("aboutCopyright")), ::tr("about.copyright", {{"year", year}}));
        }
        // Built after the first fixture's scope has closed, so only one window exists; in English
        // the two names swap places.
        Fixture f("en");
        QCOMPARE(f.find<StatusPill>("aboutVersion")->label(), ::tr("app.version", {{"version", QString("1.0.0")}}));
        QCOMPARE(shown(f.find("developerOtherName")), QString::fromUtf8(BuildConfig::developerNameFa));
    }

    // Copy puts exactly the address on the clipboard and shows the toast; open and contact open mail links.
    void copyAndLinks() {
        Fixture f("fa");
        f.click("contact_email", "contactCopy");
        // A single entry: the copy puts the address alone on the clipboard, with nothing around
        // it.
        QCOMPARE(f.platform.clipboard, QStringList{QString::fromUtf8(BuildConfig::contactEmail)});
        QWidget *toast = currentToast(&f.window);
        QVERIFY(toast);
        QCOMPARE(toast->property("message").toString(), ::tr("common.copied"));

        f.click("contact_email", "contactOpen");
        f.click("contact_website", "contactOpen");
        QWidget *contact = f.find("aboutContact");
        QTest::mouseClick(contact, Qt::LeftButton, {}, contact->rect().center());
        // Each of the three clicks opens one link, recorded in click order: plain email, website,
        // then the contact link.
        QCOMPARE(f.platform.openedUrls.size(), 3);
        const QUrl mail = f.platform.openedUrls.at(0);
        QCOMPARE(mail.scheme(), QString("mailto"));
        QCOMPARE(mail.path(), QString::fromUtf8(BuildConfig::contactEmail));
        // The row's own email link carries no subject; only the contact link adds one.
        QVERIFY(!mail.hasQuery());
        QCOMPARE(f.platform.openedUrls.at(1), QUrl(QString::fromUtf8(BuildConfig::websiteUrl)));
        const QUrl withSubject = f.platform.openedUrls.at(2);
        // Compares the full string, so the exact encoding of the query is checked and not only its
        // parts.
        QCOMPARE(withSubject.toString(), "mailto:" + QString::fromUtf8(BuildConfig::contactEmail) + "?subject=Zarnic");
        QCOMPARE(withSubject.query(), QString("subject=Zarnic"));
    }

    // Without a mail program or browser nothing is shown.
    void failedLaunchShowsNothing() {
        Fixture f("en");
        // Every launch now reports failure, while each link is still recorded as asked.
        f.platform.launchSucceeds = false;
        f.click("contact_website", "contactOpen");
        QWidget *contact = f.find("aboutContact");
        QTest::mouseClick(contact, Qt::LeftButton, {}, contact->rect().center());
        // Both launches were attempted even though they failed.
        QCOMPARE(f.platform.openedUrls.size(), 2);
        // Gives any queued toast time to appear before checking that none did.
        QTest::qWait(20);
        QVERIFY(!currentToast(&f.window));
    }
};

QTEST_MAIN(TestAboutScreen)
#include "test_about_screen.moc"
