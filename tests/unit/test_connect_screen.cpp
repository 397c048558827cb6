// The connect screen and its cards on real widgets, over a device session that drives the fake phone.
#include "build_config.h"
#include "canned_tools.h"
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "drawn_text.h"
#include "library_support.h"
#include "loop_watch.h"
#include "providers/library_provider.h"
#include "recording_platform.h"
#include "session_support.h"
#include "stall_watch.h"
#include "ui/app_shell.h"
#include "ui/screens/connect_screen.h"
#include "ui/screens/connect_screen_cards.h"
#include "ui/screens/screen_registry.h"
#include "ui/widgets/common.h"

#include <QElapsedTimer>
#include <QMap>
#include <QLabel>
#include <QLocalServer>
#include <QMap>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>

using namespace ConnectCards;

namespace {

const QString A = QStringLiteral("00008110-000A1B2C3D4E5F60");
const QString B = QStringLiteral("00008030-00FF00EE00DD00CC");

QString name(ConnectionStage s) { return toString(s).mid(QStringLiteral("ConnectionStage.").size()); }

// The text a label was given (rich text keeps it readable here).
QString shown(const QWidget *w) { return w ? w->property("plainText").toString() : QStringLiteral("<none>"); }

void linkTools(const QString &dir, const QStringList &tools) {
    for (const QString &tool : tools)
        QFile::link(fakephoneBinary(), dir + "/" + tool);
}

const QStringList kRequired{"idevice_id", "ideviceinfo", "idevicepair", "idevicebackup2"};

// A connect screen in a window of its own (the window is the toast host).
struct Screen {
    Session s;
    Localization loc{s.prefs, TEST_SOURCE_DIR "/../assets/translations"};
    RecordingPlatform platform;
    QWidget window;
    ConnectScreen *screen = nullptr;
    int openLibraryCalls = 0;

    explicit Screen(std::optional<QString> toolDir = std::nullopt, const QString &language = "fa")
        : s(fakephoneBinary(), std::move(toolDir)) {
        if (loc.languageCode() != language)
            sync(loc.setLanguage(language));
        setToastHost(&window);
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ConnectScreen(context(), [this] { ++openLibraryCalls; });
        layout->addWidget(screen);
        window.resize(1200, 2400);
        window.show();
    }
    AppContext context() {
        return AppContext{&s.settings, s.device.get(), nullptr, &s.device->transfers, nullptr, &platform};
    }
    DeviceProvider &device() { return *s.device; }
    // Sets fields of the session as a notification would report them.
    void notify() {
        emit s.device->changed();
        QCoreApplication::processEvents();
    }
    template <class T = QWidget> T *find(const QString &objectName) const {
        return screen->findChild<T *>(objectName);
    }
    StatusPill *pill() const { return find<StatusPill>("connectPill"); }
    GradientButton *primary() const { return find<GradientButton>("primaryAction"); }
    ToolRow *row(const QString &tool) const { return find<ToolRow>("toolRow_" + tool); }
    bool shownNow(const QString &objectName) const {
        QWidget *w = find(objectName);
        return w && w->isVisibleTo(screen);
    }
    void click(QWidget *w) { QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center()); }
};

} // namespace

class TestConnectScreen : public QObject {
    Q_OBJECT
public:
    // Wide enough that Qt never moves a menu back onto the screen: where it opens is the screen's doing.
    static void initMain() { useOffscreenScreen(QSize(2560, 2600)); }

private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
        setToastTimings(200, 10);
    }

    // No tools: the error stage of the tools with red required rows, grey optional rows and the install hint;
    // refresh after the tools are in place searches on.
    void toolsMissingThenRefresh() {
        QTemporaryDir dir;
        Screen f(dir.path());
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("toolsMissing"));
        QCoreApplication::processEvents();
        const AppTokens &t = AppThemeX::tokens();
        QCOMPARE(f.pill()->label(), ::tr("common.error"));
        QVERIFY(!f.pill()->isPulsing());
        QCOMPARE(shown(f.find("connectTitle")), ::tr("connect.tools_missing"));
        QCOMPARE(shown(f.find("connectSubtitle")), ::tr("connect.tools_missing_hint"));
        for (const QString &tool : kRequired) {
            QCOMPARE(f.row(tool)->color(), t.danger);
            QCOMPARE(f.row(tool)->icon()->color(), t.danger);
            QVERIFY(f.row(tool)->icon()->icon() == Icon::block);
            QCOMPARE(shown(f.row(tool)->source()), ::tr("settings.missing"));
        }
        for (const QString tool : {"afcclient", "ifuse"}) {
            QCOMPARE(f.row(tool)->color(), t.muted);
            QCOMPARE(f.row(tool)->source()->palette().color(QPalette::WindowText), t.muted);
        }
        QCOMPARE(shown(f.find("backendLabel")), ::tr("connect.afc_backend") + ": " + ::tr("connect.afc_none"));
        QVERIFY(f.shownNow("installHint"));
        QCOMPARE(shown(f.find("installHint")), ::tr("connect.tools_install_windows"));
        QCOMPARE(f.primary()->label(), ::tr("common.refresh"));
        QVERIFY(f.primary()->isButtonEnabled());

        // The user installs the tools and presses refresh: a new tool search, then the search for phones.
        linkTools(dir.path(), kRequired + QStringList{"afcclient", "ifuse"});
        f.click(f.primary());
        QTRY_COMPARE(name(f.device().stage), QString("noDevice"));
        QTRY_COMPARE(shown(f.find("connectTitle")), ::tr("connect.title"));
        for (const QString &tool : BinaryLocator::tools()) {
            QCOMPARE(f.row(tool)->color(), t.success);
            QVERIFY(f.row(tool)->icon()->icon() == Icon::checkCircle);
            QCOMPARE(shown(f.row(tool)->source()), ::tr("settings.custom_bin_dir"));
            QCOMPARE(f.row(tool)->source()->toolTip(), QDir(dir.path()).filePath(tool));
        }
        QCOMPARE(shown(f.find("backendLabel")), ::tr("connect.afc_backend") + ": " + ::tr("connect.afc_afcclient"));
        QVERIFY(!f.shownNow("installHint"));
    }

    // Which tools were found decides the rows' colours, the backend label and the hint.
    void toolRowsAndBackend_data() {
        QTest::addColumn<QStringList>("tools");
        QTest::addColumn<QString>("backend");
        QTest::addColumn<bool>("hint");
        QTest::newRow("only ifuse") << (kRequired + QStringList{"ifuse"}) << "connect.afc_ifuse" << false;
        QTest::newRow("neither") << kRequired << "connect.afc_none" << true;
        QTest::newRow("no idevicepair")
            << QStringList{"idevice_id", "ideviceinfo", "idevicebackup2", "afcclient"} << "connect.afc_afcclient" << true;
        QTest::newRow("all") << (kRequired + QStringList{"afcclient", "ifuse"}) << "connect.afc_afcclient" << false;
    }
    void toolRowsAndBackend() {
        QFETCH(QStringList, tools);
        QFETCH(QString, backend);
        QFETCH(bool, hint);
        FakePhone folder(fakephoneBinary());
        Screen f(folder.toolDirWith(tools));
        sync(f.device().refreshTools());
        QCoreApplication::processEvents();
        const AppTokens &t = AppThemeX::tokens();
        for (const QString &tool : BinaryLocator::tools()) {
            ToolRow *row = f.row(tool);
            const bool optional = tool == "afcclient" || tool == "ifuse";
            QCOMPARE(row->optional(), optional);
            const QColor expected = tools.contains(tool) ? t.success : (optional ? t.muted : t.danger);
            QCOMPARE(row->color(), expected);
            QCOMPARE(shown(row->source()),
                     tools.contains(tool) ? ::tr("settings.custom_bin_dir") : ::tr("settings.missing"));
        }
        QCOMPARE(shown(f.find("backendLabel")), ::tr("connect.afc_backend") + ": " + ::tr(backend));
        QCOMPARE(f.shownNow("installHint"), hint);
    }

    // The source label of a found tool by where it was found, with the full path as its tooltip.
    void toolRowSources() {
        TestHome home;
        PreferencesStore prefs(home.filePath("p.json"));
        Localization loc(prefs, TEST_SOURCE_DIR "/../assets/translations");
        const std::pair<BinarySource, const char *> cases[] = {{BinarySource::bundled, "settings.bundled"},
                                                               {BinarySource::custom, "settings.custom_bin_dir"},
                                                               {BinarySource::system, "settings.system"}};
        for (const auto &[source, key] : cases) {
            ToolRow row("afcclient", true);
            row.setInfo(BinaryInfo{QStringLiteral("/opt/tools/afcclient"), source});
            QCOMPARE(shown(row.source()), ::tr(key));
            QCOMPARE(row.source()->toolTip(), QString("/opt/tools/afcclient"));
            QCOMPARE(row.color(), AppThemeX::tokens().success);
        }
        // Absent from the tool table: missing in the colour of its kind.
        ToolRow required("idevice_id", false);
        required.setInfo(std::nullopt);
        QCOMPARE(required.color(), AppThemeX::tokens().danger);
        QCOMPARE(required.source()->toolTip(), QString());
    }

    // The whole road: no phone, plugged in (the poll finds it), trust, continue, paired with its facts, open
    // library with the scan's progress, ready, and open library again goes to the gallery.
    void connectToGallery() {
        Session s(fakephoneBinary());
        Localization loc(s.prefs, TEST_SOURCE_DIR "/../assets/translations");
        LibraryProvider library(*s.device, s.settings);
        RecordingPlatform platform;
        registerScreens();
        AppShell shell(AppContext{&s.settings, s.device.get(), &library, &s.device->transfers, nullptr, &platform});
        shell.resize(1400, 1800);
        shell.show();
        auto *screen = qobject_cast<ConnectScreen *>(shell.currentScreen());
        QVERIFY(screen);
        auto find = [&](const QString &n) { return screen->findChild<QWidget *>(n); };
        auto primary = [&] { return screen->findChild<GradientButton *>("primaryAction"); };
        auto pill = [&] { return screen->findChild<StatusPill *>("connectPill"); };

        sync(s.device->init());
        QTRY_COMPARE(pill()->label(), ::tr("connect.no_device"));
        QCOMPARE(shown(find("connectTitle")), ::tr("connect.title"));
        QCOMPARE(shown(find("connectSubtitle")), ::tr("connect.no_device_hint"));
        QCOMPARE(primary()->label(), ::tr("common.refresh"));
        QVERIFY(!screen->isPhoneAnimating());

        s.phone.setPairing(A, "pending:2");
        s.phone.setInfo(A, {{"DeviceName", "Sara’s iPhone"}, {"ProductType", "iPhone15,2"}, {"ProductVersion", "17.1"}});
        s.phone.setDomain(A, "com.apple.disk_usage",
                          {{"TotalDiskCapacity", "128000000000"}, {"TotalDataAvailable", "64000000000"}});
        s.phone.setDomain(A, "com.apple.mobile.battery", {{"BatteryCurrentCapacity", "87"}});
        for (int i = 0; i < 12; ++i)
            s.phone.addMedia(A, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(1000 + i), "jpeg");
        s.phone.addMedia(A, "/DCIM/101APPLE/IMG_2000.MOV", "mov");
        s.phone.setKnob(A, "afc_ls_slow", "400");
        s.phone.setAttached({A});
        sync(s.device->_poll());
        QCOMPARE(name(s.device->stage), QString("trustRequired"));
        QTRY_COMPARE(pill()->label(), ::tr("connect.trust_required"));
        QVERIFY(pill()->isPulsing());
        QCOMPARE(shown(find("connectTitle")), ::tr("connect.trust_required"));
        QCOMPARE(primary()->label(), ::tr("common.continue"));
        QCOMPARE(find("phoneVisual")->property("stage").toString(), toString(ConnectionStage::trustRequired));

        // Continue pairs again; the phone now says yes.
        QTest::mouseClick(primary(), Qt::LeftButton);
        QTRY_COMPARE(name(s.device->stage), QString("paired"));
        QTRY_COMPARE(shown(find("connectTitle")), QString("Sara’s iPhone"));
        QCOMPARE(pill()->label(), ::tr("connect.paired"));
        QCOMPARE(shown(find("connectSubtitle")), ::tr("connect.connected_via"));
        QVERIFY(find("facts")->isVisibleTo(screen));
        auto value = [&](const QString &stat) {
            return shown(find("stat_" + stat)->findChild<QLabel *>("statValue"));
        };
        auto label = [&](const QString &stat) {
            return shown(find("stat_" + stat)->findChild<QLabel *>("statLabel"));
        };
        QCOMPARE(value("model"), s.device->info->modelName());
        QCOMPARE(label("ios"), QString("iOS"));
        QCOMPARE(value("ios"), QString("۱۷.۱"));
        QCOMPARE(value("battery"), QString("۸۷٪"));
        QCOMPARE(value("storage"), ::tr("connect.free", {{"free", Fmt::bytes(64000000000, true)},
                                                         {"total", Fmt::bytes(128000000000, true)}}));
        QCOMPARE(primary()->label(), ::tr("connect.open_library"));
        QVERIFY(primary()->isButtonEnabled());
        QVERIFY(!find("disconnectAction")->isVisibleTo(screen));

        // Open library: the progress with the folder being read and the count so far.
        QTest::mouseClick(primary(), Qt::LeftButton);
        QTRY_COMPARE(name(s.device->stage), QString("loadingLibrary"));
        QTRY_VERIFY(find("scanProgress")->isVisibleTo(screen));
        QCOMPARE(primary()->label(), ::tr("connect.loading_library"));
        QVERIFY(!primary()->isButtonEnabled());
        QVERIFY(screen->isPhoneAnimating());
        QTRY_VERIFY(s.device->scanFolder.startsWith("/DCIM"));
        QTRY_COMPARE(shown(find("scanFolder")), ::tr("connect.scanning", {{"folder", s.device->scanFolder}}));
        {
            // What the reader sees: the folder as one left-to-right run with its slashes, and the words that
            // lead into it to its right.
            auto *line = qobject_cast<QLabel *>(find("scanFolder"));
            const QString folder = line->text().section(QChar(0x2066), 1).section(QChar(0x2069), 0, 0);
            QVERIFY(folder.startsWith("/DCIM"));
            const QList<DrawnText> runs = readerRuns(drawnTexts(line));
            const auto at = std::find_if(runs.begin(), runs.end(),
                                         [&](const DrawnText &r) { return r.text.trimmed() == folder; });
            QVERIFY2(at != runs.end(), qPrintable(line->text()));
            QVERIFY(!at->rightToLeft);
            QVERIFY(at + 1 != runs.end());
            QVERIFY((at + 1)->rightToLeft);
            QVERIFY((at + 1)->text.contains(::tr("connect.scanning", {{"folder", QString()}}).trimmed()));
        }
        QCOMPARE(shown(find("scanCount")),
                 ::tr("connect.found_items", {{"count", Fmt::number(s.device->scanCount, true)}}));

        QTRY_COMPARE_WITH_TIMEOUT(name(s.device->stage), QString("ready"), 20000);
        QTRY_VERIFY(!find("scanProgress")->isVisibleTo(screen));
        QVERIFY(!screen->isPhoneAnimating());
        QCOMPARE(primary()->label(), ::tr("connect.open_library"));
        QVERIFY(find("disconnectAction")->isVisibleTo(screen));
        QCOMPARE(static_cast<QPushButton *>(find("disconnectAction"))->text(), ::tr("connect.disconnect"));
        // Going to the gallery is the user's step, never the program's.
        QCOMPARE(toString(shell.section()), QString("AppSection.device"));
        QTest::mouseClick(primary(), Qt::LeftButton);
        QCOMPARE(toString(shell.section()), QString("AppSection.photos"));
        QVERIFY(library::waitDbAtRest(*s.device));
    }

    // The open-library button shows at once where it stays: with the facts of the paired phone in (under
    // Persian at this width the storage tile takes a second line), a click where it first showed opens the
    // library.
    void openLibraryStaysWhereItAppears_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("Persian, storage on a line of its own") << "fa";
        QTest::newRow("English") << "en";
    }

    void openLibraryStaysWhereItAppears() {
        QFETCH(QString, language);
        Session s(fakephoneBinary());
        Localization loc(s.prefs, TEST_SOURCE_DIR "/../assets/translations");
        sync(loc.setLanguage(language));
        LibraryProvider library(*s.device, s.settings);
        RecordingPlatform platform;
        registerScreens();
        AppShell shell(
            AppContext{&s.settings, s.device.get(), &library, &s.device->transfers, nullptr, &platform});
        shell.resize(1280, 900);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        auto *screen = qobject_cast<ConnectScreen *>(shell.currentScreen());
        QVERIFY(screen);
        auto primary = [&] { return screen->findChild<GradientButton *>("primaryAction"); };
        s.phone.setPairing(A, "pending:2");
        s.phone.setInfo(
            A,
            {{"DeviceName", "Sara's iPhone"}, {"ProductType", "iPhone15,2"}, {"ProductVersion", "17.4.1"}});
        s.phone.setDomain(A, "com.apple.disk_usage",
                          {{"TotalDiskCapacity", "128000000000"}, {"TotalDataAvailable", "41234567890"}});
        s.phone.setDomain(A, "com.apple.mobile.battery", {{"BatteryCurrentCapacity", "82"}});
        s.phone.addMedia(A, "/DCIM/100APPLE/IMG_1000.JPG", "jpeg");
        s.phone.setAttached({A});
        sync(s.device->init());
        QTRY_COMPARE(primary()->label(), ::tr("common.continue"));
        QTest::mouseClick(primary(), Qt::LeftButton);

        // Where the button stands on the turn of the event loop that first shows it with its new label.
        QElapsedTimer clock;
        clock.start();
        while (primary()->label() != ::tr("connect.open_library") && clock.elapsed() < 20000) {
            QCoreApplication::processEvents();
            QTest::qSleep(1);
        }
        QCOMPARE(primary()->label(), ::tr("connect.open_library"));
        const QRect first(primary()->mapTo(&shell, QPoint()), primary()->size());
        QTest::qWait(300);
        QCOMPARE(QRect(primary()->mapTo(&shell, QPoint()), primary()->size()), first);
        if (language == "fa")
            QVERIFY(screen->findChild<QWidget *>("stat_storage")->y() > 0);
        QTest::mouseClick(shell.windowHandle(), Qt::LeftButton, {}, first.center());
        QTRY_VERIFY(s.device->stage == ConnectionStage::loadingLibrary ||
                    s.device->stage == ConnectionStage::ready);
        QTRY_COMPARE_WITH_TIMEOUT(name(s.device->stage), QString("ready"), 20000);
        QVERIFY(library::waitDbAtRest(*s.device));
    }

    // Two phones: the picker beside the pill lists both; choosing the other searches for that one.
    void twoPhonesPickAndSwitch() {
        Screen f;
        f.s.attachPaired({A, B});
        f.s.phone.setInfo(B, {{"DeviceName", "Second"}, {"ProductType", "iPad13,1"}, {"ProductVersion", "16.0"}});
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QTRY_VERIFY(f.shownNow("devicePicker"));
        auto *picker = f.find<InkWidget>("devicePicker");
        QCOMPARE(picker->toolTip(), ::tr("connect.select_device"));
        QTest::mouseClick(picker, Qt::LeftButton);
        auto *menu = picker->findChild<QMenu *>("devicePickerMenu");
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->actions().size(), 2);
        QCOMPARE(menu->actions().at(0)->text(), A);
        QCOMPARE(menu->actions().at(1)->text(), B);
        QCOMPARE(menu->actions().at(1)->font().family(), AppFonts::monospaceFamily());
        QVERIFY(!menu->actions().at(0)->isChecked());
        const int validations = f.s.runs("idevicepair -u " + B + " validate");
        menu->actions().at(1)->trigger();
        menu->hide();
        QTRY_COMPARE(f.device().selectedUdid, std::optional<QString>(B));
        QTRY_COMPARE(name(f.device().stage), QString("paired"));
        QTRY_COMPARE(shown(f.find("connectTitle")), QString("Second"));
        QCOMPARE(f.s.runs("idevicepair -u " + B + " validate"), validations + 1);

        // One phone left: no picker.
        f.s.phone.setAttached({B});
        sync(f.device()._poll());
        QTRY_VERIFY(!f.shownNow("devicePicker"));
    }

    // The phone menu opens under its button, 4 below it and flush with its start edge, in both directions.
    void phoneMenuOpensUnderItsButton_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("Persian") << "fa";
        QTest::newRow("English") << "en";
    }

    void phoneMenuOpensUnderItsButton() {
        QFETCH(QString, language);
        Screen f(std::nullopt, language);
        f.s.attachPaired({A, B});
        sync(f.device().init());
        QTRY_VERIFY(f.shownNow("devicePicker"));
        auto *picker = f.find<InkWidget>("devicePicker");
        auto *menu = picker->findChild<QMenu *>("devicePickerMenu");
        QTest::mouseClick(picker, Qt::LeftButton);
        QTRY_VERIFY(menu->isVisible());
        const QRect shown = menu->geometry();
        const QRect button(picker->mapToGlobal(QPoint(0, 0)), picker->size());
        QVERIFY(picker->screen()->geometry().contains(shown.adjusted(-100, -100, 100, 100)));
        QCOMPARE(shown.top(), button.bottom() + 1 + 4);
        if (language == "fa")
            QCOMPARE(shown.right(), button.right());
        else
            QCOMPARE(shown.left(), button.left());
        menu->close();
    }

    // Paired, but neither afcclient nor ifuse: the open button is disabled and says why; opening anyway ends
    // in the error stage, whose word is shown through its translation.
    void pairedWithoutFileBackend() {
        FakePhone folder(fakephoneBinary());
        Screen f(folder.toolDirWith(kRequired));
        f.s.attachPaired({A});
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCoreApplication::processEvents();
        QCOMPARE(f.primary()->label(), ::tr("connect.open_library"));
        QVERIFY(!f.primary()->isButtonEnabled());
        QCOMPARE(f.primary()->toolTip(), ::tr("connect.afc_none"));
        QVERIFY(f.shownNow("afcNoneText"));
        QCOMPARE(shown(f.find("afcNoneText")), ::tr("connect.afc_none"));
        QCOMPARE(f.find<QLabel>("afcNoneText")->palette().color(QPalette::WindowText), AppThemeX::tokens().warning);
        f.click(f.primary());
        QTest::qWait(50);
        QCOMPARE(name(f.device().stage), QString("paired"));

        sync(f.device().openLibrary());
        QCOMPARE(name(f.device().stage), QString("error"));
        QCOMPARE(f.device().errorText, std::optional<QString>("afc_none"));
        QCoreApplication::processEvents();
        QVERIFY(f.shownNow("errorBox"));
        QCOMPARE(shown(f.find("errorText")), ::tr("connect.afc_none"));
        QVERIFY(!f.shownNow("afcNoneText"));
        QCOMPARE(shown(f.find("connectTitle")), ::tr("common.error"));
        QCOMPARE(f.primary()->label(), ::tr("common.refresh"));
    }

    // The tool card's refresh looks for the tools again in every stage; the main refresh, where it is
    // offered, searches again for the phone.
    void refreshButtonsInEachStage_data() {
        QTest::addColumn<QString>("pairing"); // "" for no phone
        QTest::addColumn<QString>("stage");
        QTest::newRow("no phone") << ""
                                  << "noDevice";
        QTest::newRow("paired") << "paired"
                                << "paired";
        QTest::newRow("error") << "error"
                               << "error";
    }
    void refreshButtonsInEachStage() {
        QFETCH(QString, pairing);
        QFETCH(QString, stage);
        QTemporaryDir dir;
        linkTools(dir.path(), kRequired + QStringList{"afcclient"});
        Screen f(dir.path());
        if (!pairing.isEmpty()) {
            f.s.phone.setPairing(A, pairing);
            f.s.phone.setAttached({A});
        }
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), stage);
        QCoreApplication::processEvents();
        QVERIFY(!f.row("ifuse")->found());

        linkTools(dir.path(), {"ifuse"});
        f.click(f.find("toolsRefresh"));
        QTRY_VERIFY(f.row("ifuse")->found());
        QTRY_VERIFY_WITH_TIMEOUT(!f.device().busy && name(f.device().stage) == stage, 10000);

        if (stage == "paired") {
            QCOMPARE(f.primary()->label(), ::tr("connect.open_library"));
            return;
        }
        // The cause is mended: the phone is plugged in, or now pairs; refresh finds it.
        QCOMPARE(f.primary()->label(), ::tr("common.refresh"));
        f.s.phone.setPairing(A, "paired");
        f.s.phone.setAttached({A});
        f.click(f.primary());
        QTRY_COMPARE_WITH_TIMEOUT(name(f.device().stage), QString("paired"), 10000);
        QTRY_COMPARE(f.primary()->label(), ::tr("connect.open_library"));
    }

    // Any other error text is shown as it came, selectable and left to right; a failing poll is shown in every
    // stage but the error stage.
    void errorTextAndPollWarning() {
        Screen f;
        f.s.phone.setPairing(A, "error");
        f.s.phone.setAttached({A});
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("error"));
        QCoreApplication::processEvents();
        auto *error = f.find<QLabel>("errorText");
        QCOMPARE(shown(error), *f.device().errorText);
        QVERIFY(shown(error).contains("-256"));
        QVERIFY(error->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(error->layoutDirection(), Qt::LeftToRight);
        QCOMPARE(error->font().family(), AppFonts::monospaceFamily());

        // The listing tool goes away: the poll fails, but the error stage keeps its own box only.
        QFile::remove(f.s.phone.toolDir() + "/idevice_id");
        sync(f.device()._poll());
        QVERIFY(f.device().pollError);
        QCoreApplication::processEvents();
        QVERIFY(!f.shownNow("warningBox"));

        for (int i = 0; i <= int(ConnectionStage::error); ++i) {
            const auto stage = ConnectionStage(i);
            f.device().stage = stage;
            f.notify();
            QCOMPARE(f.shownNow("warningBox"), stage != ConnectionStage::error);
            QCOMPARE(f.shownNow("errorBox"), stage == ConnectionStage::error);
            if (stage != ConnectionStage::error)
                QCOMPARE(shown(f.find("warningText")),
                         shownFailure(*f.device().pollError, f.device().pollReason));
        }
        // In the ready stage the warning stands under the facts.
        f.device().stage = ConnectionStage::ready;
        f.device().info = DeviceInfo{.deviceName = "X", .productType = "iPhone15,2", .productVersion = "17.1"};
        f.notify();
        QVERIFY(f.shownNow("facts") && f.shownNow("warningBox"));
        QVERIFY(f.find("warningBox")->mapTo(f.screen, QPoint()).y() > f.find("facts")->mapTo(f.screen, QPoint()).y());
    }

    // Under Persian a tool's message in the warning box reads as the tool wrote it: its stop stays at its end.
    void warningReadsInTheMessagesOrder_data() {
        QTest::addColumn<QString>("message");
        QTest::newRow("exclamation") << "idevice_id exited with 1: ERROR: Unable to retrieve device list!";
        QTest::newRow("full stop") << "No device found.";
        QTest::newRow("wrapped, cut") << QString("ERROR: the tool could not list the devices. ").repeated(12).trimmed();
    }
    void warningReadsInTheMessagesOrder() {
        QFETCH(QString, message);
        Screen f;
        f.device().pollError = message;
        f.device().stage = ConnectionStage::noDevice;
        f.notify();
        QVERIFY(f.shownNow("warningText"));
        QWidget *text = f.find("warningText");
        const QList<DrawnText> runs = readerRuns(drawnTexts(text));
        QVERIFY(!runs.isEmpty());
        // Line by line from the top, each read from left to right.
        QList<DrawnText> ordered = runs;
        std::stable_sort(ordered.begin(), ordered.end(), [](const DrawnText &a, const DrawnText &b) {
            return a.at.y() < b.at.y() - 0.5 || (qAbs(a.at.y() - b.at.y()) <= 0.5 && a.at.x() < b.at.x());
        });
        QStringList lines;
        qreal y = -1;
        for (const DrawnText &run : ordered) {
            QVERIFY2(!run.rightToLeft, qPrintable(run.text));
            if (lines.isEmpty() || qAbs(run.at.y() - y) > 0.5)
                lines << QString();
            lines.last() += run.text;
            y = run.at.y();
        }
        // What the box holds is the message, or of a long one its excerpt; the last shown line may be cut.
        const QString held = shown(text).simplified();
        const QString seen = lines.join(QLatin1Char(' ')).simplified();
        if (seen.size() < held.size() && seen.endsWith(QChar(0x2026)))
            QVERIFY2(held.startsWith(seen.chopped(1).trimmed()), qPrintable(seen));
        else
            QCOMPARE(seen, held);
        QVERIFY(message.startsWith(held.left(40)));
        // Left to right, it stands at the box's left.
        QVERIFY(ordered.first().at.x() < 2);
    }

    // A tool that floods its output without a line break: the error box shows the start of it and the note
    // that it was stopped, in a few lines, and the window answers all the while.
    void floodOfToolOutput_data() {
        QTest::addColumn<QString>("flooding");
        QTest::newRow("pairing check") << "idevicepair";
        QTest::newRow("device facts") << "ideviceinfo";
    }
    void floodOfToolOutput() {
        QFETCH(QString, flooding);
        CannedTools canned(helperPath("canned"));
        canned.set("idevice_id", {.out = A.toUtf8() + "\n"});
        canned.set("idevicepair", {.out = "SUCCESS: Validated pairing with device " + A.toUtf8() + "\n"});
        canned.set("ideviceinfo", {.out = "DeviceName: Sara\n"});
        canned.set(flooding, {.out = QByteArray(50'000'000, 'x'), .exitCode = 255});
        Screen f(canned.dir());

        StallWatch loop(std::chrono::milliseconds(20));
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("error"));
        QCoreApplication::processEvents();
        loop.stop();

        auto *error = f.find<QLabel>("errorText");
        QVERIFY(f.shownNow("errorBox"));
        QCOMPARE(shown(error), QString(160, 'x') + "… [16777056 more characters]\n\n" +
                                   "Stopped after more than 16 MiB of output");
        QCOMPARE(error->text(), shown(error));
        QVERIFY(error->heightForWidth(error->width()) < 200);
        // Laid out whole, the text froze the window for more than a minute; a busy machine running a sanitizer
        // build may still pause it for a moment.
        QVERIFY2(loop.longestStallMs() < 3000, qPrintable(QString::number(loop.longestStallMs())));
    }

    // Every stage's pill, title, subtitle and button; the rings move only in the busy stages.
    void stagesTable() {
        Screen f;
        f.device().tools = f.device().locator.findAll();
        struct Row {
            ConnectionStage stage;
            const char *pill;
            bool pulsing;
            const char *title;
            const char *subtitle;
            const char *button;
            bool enabled;
            bool busy;
        };
        const Row rows[] = {
            {ConnectionStage::checkingTools, "connect.searching", true, "connect.searching", "connect.subtitle", "common.refresh", true, true},
            {ConnectionStage::toolsMissing, "common.error", false, "connect.tools_missing", "connect.tools_missing_hint", "common.refresh", true, false},
            {ConnectionStage::searching, "connect.searching", true, "connect.searching", "connect.subtitle", "common.refresh", true, true},
            {ConnectionStage::noDevice, "connect.no_device", false, "connect.title", "connect.no_device_hint", "common.refresh", true, false},
            {ConnectionStage::deviceFound, "connect.searching", true, "connect.device_found", "connect.subtitle", "common.refresh", true, true},
            {ConnectionStage::trustRequired, "connect.trust_required", true, "connect.trust_required", "connect.trust_hint", "common.continue", true, false},
            {ConnectionStage::locked, "connect.trust_required", true, "connect.password_protected", "connect.password_hint", "common.continue", true, false},
            {ConnectionStage::pairing, "connect.searching", true, "connect.pairing", "connect.subtitle", "connect.pairing", false, true},
            {ConnectionStage::paired, "connect.paired", false, "connect.paired", "connect.connected_via", "connect.open_library", true, false},
            {ConnectionStage::loadingLibrary, "connect.searching", true, "connect.loading_library", "connect.subtitle", "connect.loading_library", false, true},
            {ConnectionStage::ready, "connect.paired", false, "connect.paired", "connect.connected_via", "connect.open_library", true, false},
            {ConnectionStage::error, "common.error", false, "common.error", "connect.error_generic", "common.refresh", true, false},
        };
        for (const Row &r : rows) {
            f.device().stage = r.stage;
            f.notify();
            const QString at = name(r.stage);
            QVERIFY2(f.pill()->label() == ::tr(r.pill), qPrintable(at));
            QVERIFY2(f.pill()->isPulsing() == r.pulsing, qPrintable(at));
            QVERIFY2(shown(f.find("connectTitle")) == ::tr(r.title), qPrintable(at));
            QVERIFY2(shown(f.find("connectSubtitle")) == ::tr(r.subtitle), qPrintable(at));
            QVERIFY2(f.primary()->label() == ::tr(r.button), qPrintable(at));
            QVERIFY2(f.primary()->isButtonEnabled() == r.enabled, qPrintable(at));
            QVERIFY2(f.shownNow("disconnectAction") == (r.stage == ConnectionStage::ready), qPrintable(at));
            QVERIFY2(f.shownNow("scanProgress") == (r.stage == ConnectionStage::loadingLibrary), qPrintable(at));
            QVERIFY2(!f.shownNow("facts"), qPrintable(at)); // no device information here
            QVERIFY2(f.screen->isPhoneAnimating() == r.busy, qPrintable(at));
        }

        // Hidden, the picture stops its rings; shown again in a busy stage, they move again.
        f.device().stage = ConnectionStage::searching;
        f.notify();
        QVERIFY(f.screen->isPhoneAnimating());
        f.screen->hide();
        QVERIFY(!f.screen->isPhoneAnimating());
        f.screen->show();
        QVERIFY(f.screen->isPhoneAnimating());
        f.window.hide();
        QVERIFY(!f.screen->isPhoneAnimating());
    }

    // While the library opens, the picture's rings and the progress bar move at a pace the eye needs, no
    // oftener: the same thread starts and ends the tool runs of the scan.
    void busyAnimationsKeepAPace() {
        Screen f;
        f.window.resize(1200, 900);
        f.device().stage = ConnectionStage::loadingLibrary;
        f.notify();
        QVERIFY(QTest::qWaitForWindowExposed(&f.window));
        QWidget *picture = f.find("phoneVisual");
        QWidget *progress = f.find("scanProgress");
        QVERIFY(picture && progress && f.screen->isPhoneAnimating());
        QWidget *bar = progress->findChildren<QWidget *>().value(0);
        QVERIFY(bar && bar->height() == 6);
        struct PaintCount : QObject {
            QMap<QObject *, int> paints;
            bool eventFilter(QObject *watched, QEvent *event) override {
                if (event->type() == QEvent::Paint)
                    ++paints[watched];
                return false;
            }
        } count;
        picture->installEventFilter(&count);
        bar->installEventFilter(&count);
        QElapsedTimer clock;
        clock.start();
        QTest::qWait(1000);
        const double seconds = double(clock.elapsed()) / 1000;
        for (QWidget *w : {picture, bar}) {
            const int paints = count.paints.value(w);
            const QString at = QStringLiteral("%1: %2 paints in %3 s").arg(w->objectName()).arg(paints).arg(seconds);
            QVERIFY2(paints > 2, qPrintable(at));
            QVERIFY2(paints <= seconds * 1000 / 40 + 2, qPrintable(at));
        }
    }

    // A phone that reports a name of 405,000 characters: the hero shows the start of it, elided, and the window
    // answers all the while (laid out whole, it froze the window for 17 s).
    void hugeDeviceName() {
        Screen f;
        f.s.phone.setPairing(A, "paired");
        const QString reported = "Sara's iPhone " + QString(405'000, u'x');
        f.s.phone.setInfo(A, {{"DeviceName", reported}, {"ProductType", "iPhone15,2"}, {"ProductVersion", "17.1"}});
        f.s.phone.setAttached({A});
        LoopWatch loop(std::chrono::milliseconds(20));
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCoreApplication::processEvents();
        f.window.repaint();
        QCoreApplication::processEvents();
        loop.stop();
        const QString title = shown(f.find("connectTitle"));
        QVERIFY2(title.size() <= 160 && reported.startsWith(title.chopped(1)), qPrintable(title.left(200)));
        QVERIFY2(loop.longestPauseMs() < 1500, qPrintable(QString::number(loop.longestPauseMs())));
    }

    // A long name with a long unbroken token: the title takes at most two lines, breaks the token and cuts
    // the rest with "…", standing on the column's start side; the facts and the phone keep their room.
    void longDeviceNameTakesTwoLines_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("persian") << "fa";
        QTest::newRow("english") << "en";
    }
    void longDeviceNameTakesTwoLines() {
        QFETCH(QString, language);
        Screen f(std::nullopt, language);
        f.s.phone.setPairing(A, "paired");
        const QString reported = "Sara’s iPhone " + QString(150, u'W');
        f.s.phone.setInfo(
            A, {{"DeviceName", reported}, {"ProductType", "iPhone15,2"}, {"ProductVersion", "17.1"}});
        f.s.phone.setDomain(A, "com.apple.disk_usage",
                            {{"TotalDiskCapacity", "128000000000"}, {"TotalDataAvailable", "64000000000"}});
        f.s.phone.setDomain(A, "com.apple.mobile.battery", {{"BatteryCurrentCapacity", "87"}});
        f.s.phone.setAttached({A});
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        QWidget *title = f.find("connectTitle");
        QVERIFY(reported.startsWith(shown(title).chopped(1)));

        // What it draws: two lines within its width, the second ending in "…", on the start side.
        const QList<DrawnText> runs = readerRuns(drawnTexts(title));
        QMap<int, QList<DrawnText>> lines;
        for (const DrawnText &run : runs)
            lines[qRound(run.at.y())] << run;
        QCOMPARE(lines.size(), 2);
        QString second;
        for (const DrawnText &run : lines.last())
            second += run.text;
        QVERIFY2(second.endsWith(u'…'), qPrintable(second));
        const bool rtl = language == "fa";
        for (const auto &line : std::as_const(lines)) {
            const qreal left = line.first().at.x(), right = line.last().at.x() + line.last().width;
            QVERIFY2(left >= -0.5 && right <= title->width() + 0.5,
                     qPrintable(QString("%1 to %2 in %3").arg(left).arg(right).arg(title->width())));
            if (rtl)
                QVERIFY2(right >= title->width() - 2,
                         qPrintable(QString("%1 of %2").arg(right).arg(title->width())));
            else
                QVERIFY2(left <= 2, qPrintable(QString::number(left)));
        }

        // Everything beside and below it keeps its room inside the card.
        auto *hero = f.find<AppCard>("hero");
        const QRect card = hero->rect();
        for (const char *part :
             {"connectTitle", "phoneVisual", "stat_model", "stat_ios", "stat_battery", "stat_storage"}) {
            QWidget *w = f.find(part);
            QVERIFY2(w && w->isVisibleTo(f.screen), part);
            const QRect r(w->mapTo(hero, QPoint(0, 0)), w->size());
            QVERIFY2(card.contains(r), qPrintable(QString("%1 at %2,%3 %4x%5 in %6 wide")
                                                      .arg(part)
                                                      .arg(r.x())
                                                      .arg(r.y())
                                                      .arg(r.width())
                                                      .arg(r.height())
                                                      .arg(card.width())));
            if (QByteArray(part).startsWith("stat_"))
                QVERIFY2(
                    w->width() >= w->sizeHint().width(),
                    qPrintable(QString("%1: %2 of %3").arg(part).arg(w->width()).arg(w->sizeHint().width())));
        }
    }

    // The title of the connected stages and the facts that are known.
    void deviceNameAndFacts() {
        Screen f;
        f.s.phone.setPairing(A, "paired");
        f.s.phone.setInfo(A, {{"DeviceName", ""}, {"ProductType", "iPhone15,2"}, {"ProductVersion", "17.1"}});
        // Only the capacity is known: no storage tile; no battery domain: no battery tile.
        f.s.phone.setDomain(A, "com.apple.disk_usage", {{"TotalDiskCapacity", "128000000000"}});
        f.s.phone.setAttached({A});
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCoreApplication::processEvents();
        QCOMPARE(shown(f.find("connectTitle")), QString("iPhone"));
        QVERIFY(f.shownNow("facts"));
        QVERIFY(f.shownNow("stat_model") && f.shownNow("stat_ios"));
        QVERIFY(!f.shownNow("stat_battery"));
        QVERIFY(!f.shownNow("stat_storage"));

        f.device().info.reset();
        f.notify();
        QCOMPARE(shown(f.find("connectTitle")), ::tr("connect.paired"));
        QVERIFY(!f.shownNow("facts"));
    }

    // At exactly 720 of inner width the main card is a column, above it a row; the same at 760 for the
    // lower cards.
    void layoutThresholds() {
        Screen f;
        f.window.resize(1200, 3000);
        QCoreApplication::processEvents();
        auto *hero = f.find<AppCard>("hero");
        auto *lower = f.find("lowerCards");
        // Widths below the column's limit follow the window one for one.
        auto widthFor = [&](QWidget *w, int target) {
            for (int i = 0; i < 4 && w->width() != target; ++i) {
                f.window.resize(f.window.width() + target - w->width(), 3000);
                QCoreApplication::processEvents();
                QCoreApplication::processEvents();
            }
            return w->width();
        };
        QCOMPARE(widthFor(hero->child(), 720), 720);
        QVERIFY(!f.screen->isHeroWide());
        QCOMPARE(widthFor(hero->child(), 721), 721);
        QVERIFY(f.screen->isHeroWide());
        // Under Persian the row is mirrored: the text column stands right of the phone.
        QCoreApplication::processEvents();
        QVERIFY(f.find("phoneVisual")->x() < f.find("connectTitle")->mapTo(hero->child(), QPoint()).x());
        QCOMPARE(widthFor(lower, 760), 760);
        QVERIFY(!f.screen->areCardsSideBySide());
        QCOMPARE(widthFor(lower, 761), 761);
        QVERIFY(f.screen->areCardsSideBySide());
        // Side by side, the two cards share the width and stand at one height.
        auto *steps = f.find("stepsCard");
        auto *tools = f.find("toolsCard");
        QCOMPARE(steps->y(), tools->y());
        QVERIFY(qAbs(steps->width() - tools->width()) <= 1);
    }

    // The driver card: through the stand-in (the usbmuxd daemon and its socket) for missing, stopped and
    // running, and through the service query's classification for stopped.
    void appleDriverCard() {
        Screen f;
        QTemporaryDir daemon;
        f.device().devices.daemonDirs = {daemon.path()};
        f.device().devices.muxSocket = daemon.filePath("usbmuxd.socket");
        sync(f.device().refreshTools());
        QVERIFY(f.device().appleDriver == AppleDriver::missing);
        QCoreApplication::processEvents();
        QVERIFY(f.shownNow("appleDriverCard"));
        QCOMPARE(shown(f.find("driverTitle")), ::tr("connect.apple_driver_missing"));
        QCOMPARE(shown(f.find("driverHint")), ::tr("connect.apple_driver_hint"));
        QVERIFY(f.shownNow("driverInstall"));
        f.click(f.find("driverInstall"));
        f.click(f.find("driverHelp"));
        QCOMPARE(f.platform.openedUrls,
                 (QList<QUrl>{QUrl(BuildConfig::driverDownloadUrl), QUrl(BuildConfig::driverHelpUrl)}));

        // A failed launch shows nothing.
        f.platform.launchSucceeds = false;
        f.click(f.find("driverHelp"));
        QCOMPARE(f.platform.openedUrls.size(), 3);
        QVERIFY(!currentToast(&f.window));

        // The service installed and stopped.
        auto stopped = [](QString) -> QCoro::Task<ProcessOutput> {
            co_return ProcessOutput{.exitCode = 0, .stdOut = "SERVICE_NAME: Apple Mobile Device Service\n"
                                                             "        STATE              : 1  STOPPED\n"};
        };
        f.device().appleDriver = sync(DeviceService::_serviceState(stopped));
        QVERIFY(f.device().appleDriver == AppleDriver::stopped);
        f.notify();
        QVERIFY(f.shownNow("appleDriverCard"));
        QCOMPARE(shown(f.find("driverTitle")), ::tr("connect.apple_driver_stopped"));
        QCOMPARE(shown(f.find("driverHint")), ::tr("connect.apple_driver_stopped_hint"));
        QVERIFY(!f.shownNow("driverInstall"));
        QVERIFY(f.shownNow("driverHelp") && f.shownNow("driverRetry"));

        // Retry reads the driver again: now the daemon is installed, but nothing answers on its socket.
        QVERIFY(writeFile(daemon.filePath("usbmuxd"), "#!/bin/sh\n"));
        QFile::setPermissions(daemon.filePath("usbmuxd"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        f.device().appleDriver = AppleDriver::missing;
        f.notify();
        f.click(f.find("driverRetry"));
        QTRY_VERIFY(f.device().appleDriver == AppleDriver::stopped);
        QTRY_COMPARE(shown(f.find("driverTitle")), ::tr("connect.apple_driver_stopped"));
        QVERIFY(!f.shownNow("driverInstall"));
        // It answers there.
        QLocalServer socket;
        QVERIFY(socket.listen(daemon.filePath("usbmuxd.socket")));
        f.click(f.find("driverRetry"));
        QTRY_VERIFY(f.device().appleDriver == AppleDriver::running);
        QTRY_VERIFY(!f.shownNow("appleDriverCard"));
        for (AppleDriver other : {AppleDriver::unknown, AppleDriver::notApplicable}) {
            f.device().appleDriver = other;
            f.notify();
            QVERIFY(!f.shownNow("appleDriverCard"));
        }
    }

    // A listed phone reaches the computer through the mobile-device service, so the service runs: read as
    // stopped before the phone was listed, or again by a tool refresh while it is, the driver card never
    // stands beside the phone shown. Without a phone the service's own answer holds.
    void driverCardNeverBesideAListedPhone() {
        Screen f;
        QTemporaryDir daemon;
        f.device().devices.daemonDirs = {daemon.path()};
        f.device().devices.muxSocket = daemon.filePath("usbmuxd.socket");
        // Installed, but nothing answers on its socket: stopped.
        QVERIFY(writeFile(daemon.filePath("usbmuxd"), "#!/bin/sh\n"));
        QFile::setPermissions(daemon.filePath("usbmuxd"),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        f.s.attachPaired({A});
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCoreApplication::processEvents();
        QVERIFY(f.shownNow("facts"));
        QVERIFY(f.device().appleDriver == AppleDriver::running);
        QVERIFY(!f.shownNow("appleDriverCard"));

        // The tools card's refresh reads the service again, with the phone still listed.
        QSignalSpy refreshed(&f.device(), &ChangeNotifier::changed);
        f.click(f.find("toolsRefresh"));
        QTRY_VERIFY(refreshed.count() > 0);
        QCoreApplication::processEvents();
        QCOMPARE(name(f.device().stage), QString("paired"));
        QVERIFY(f.device().appleDriver == AppleDriver::running);
        QVERIFY(!f.shownNow("appleDriverCard"));

        // Unplugged: the next tool refresh believes the service.
        f.s.phone.setAttached({});
        sync(f.device()._poll());
        QCOMPARE(name(f.device().stage), QString("noDevice"));
        sync(f.device().refreshTools());
        QVERIFY(f.device().appleDriver == AppleDriver::stopped);
        QCoreApplication::processEvents();
        QVERIFY(f.shownNow("appleDriverCard"));
        QCOMPARE(shown(f.find("driverTitle")), ::tr("connect.apple_driver_stopped"));
    }

    // The runtime libraries missing beside the tools: one per line, selectable, left to right under Persian.
    void missingLibraries() {
        Screen f;
        const QStringList libs = Platform::current().runtimeLibraries();
        for (int i = 0; i < libs.size() - 2; ++i)
            QVERIFY(writeFile(f.s.phone.toolDir() + "/" + libs.at(i), "lib"));
        sync(f.device().refreshTools());
        QCOMPARE(f.device().missingLibs, libs.mid(libs.size() - 2));
        QCoreApplication::processEvents();
        QVERIFY(f.shownNow("missingLibsCard"));
        auto *list = f.find<QLabel>("missingLibs");
        QCOMPARE(shown(list), libs.mid(libs.size() - 2).join('\n'));
        QVERIFY(list->textInteractionFlags() & Qt::TextSelectableByMouse);
        QCOMPARE(list->layoutDirection(), Qt::LeftToRight);
        QCOMPARE(f.screen->layoutDirection(), Qt::RightToLeft);

        for (const QString &lib : libs)
            QVERIFY(writeFile(f.s.phone.toolDir() + "/" + lib, "lib"));
        sync(f.device().refreshTools());
        QCoreApplication::processEvents();
        QVERIFY(!f.shownNow("missingLibsCard"));
    }

    // Step numbers in the digits of the language; the phone's "Trust" and the "iOS" label stay literals.
    void stepsAndLanguage() {
        {
            Screen f;
            auto *steps = f.find<StepsCard>("stepsCard");
            QCOMPARE(steps->badgeText(0), QString("۱"));
            QCOMPARE(steps->badgeText(3), QString("۴"));
        }
        Screen f(std::nullopt, "en");
        auto *steps = f.find<StepsCard>("stepsCard");
        QCOMPARE(steps->badgeText(3), QString("4"));
        QCOMPARE(f.screen->layoutDirection(), Qt::LeftToRight);
        // Switching the language retranslates in place.
        sync(f.loc.setLanguage("fa"));
        QTRY_COMPARE(steps->badgeText(3), QString("۴"));
        QCOMPARE(f.find<StepsCard>("stepsCard"), steps);
    }

    // Continue points to the end of the line: right in English, left under Persian, and it turns with a
    // switch.
    void continueArrowFollowsTheDirection() {
        Screen f(std::nullopt, "en");
        f.device().stage = ConnectionStage::trustRequired;
        f.notify();
        QCOMPARE(f.primary()->label(), ::tr("common.continue"));
        QCOMPARE(f.primary()->icon(), std::optional(Icon::arrowForward));
        sync(f.loc.setLanguage("fa"));
        QTRY_COMPARE(f.primary()->label(), ::tr("common.continue"));
        QTRY_COMPARE(f.primary()->icon(), std::optional(Icon::arrowBack));
        QCOMPARE(f.primary()->layoutDirection(), Qt::RightToLeft);
        f.device().stage = ConnectionStage::locked;
        f.notify();
        QCOMPARE(f.primary()->icon(), std::optional(Icon::arrowBack));
    }

    void literalsInBothLanguages_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("fa") << "fa";
        QTest::newRow("en") << "en";
    }
    void literalsInBothLanguages() {
        QFETCH(QString, language);
        Screen f(std::nullopt, language);
        f.s.phone.setPairing(A, "pending:2");
        f.s.phone.setInfo(
            A, {{"DeviceName", "Sara"}, {"ProductType", "iPhone15,2"}, {"ProductVersion", "17.1"}});
        f.s.phone.setAttached({A});
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("trustRequired"));
        f.notify();
        QCOMPARE(f.find("phoneVisual")->property("screenText").toString(), QString("Trust"));
        f.click(f.primary()); // continue: the phone now says yes
        QTRY_COMPARE(name(f.device().stage), QString("paired"));
        f.notify();
        QCOMPARE(f.find("phoneVisual")->property("screenText").toString(), QString());
        QVERIFY(f.shownNow("stat_ios"));
        QCOMPARE(shown(f.find("stat_ios")->findChild<QLabel *>("statLabel")), QString("iOS"));
        QCOMPARE(shown(f.find("stat_ios")->findChild<QLabel *>("statValue")),
                 Fmt::digits("17.1", language == "fa"));
    }

    // Switching to the other phone while the library is being opened: the session ends with the new phone
    // paired and nothing of the old library.
    void switchDuringOpening() {
        Screen f;
        f.s.attachPaired({A, B});
        f.s.phone.setInfo(B, {{"DeviceName", "Second"}, {"ProductType", "iPad13,1"}, {"ProductVersion", "16.0"}});
        for (int i = 0; i < 6; ++i)
            f.s.phone.addMedia(A, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i), "jpeg");
        f.s.phone.setKnob(A, "afc_ls_slow", "300");
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCoreApplication::processEvents();
        f.click(f.primary());
        QTRY_COMPARE(name(f.device().stage), QString("loadingLibrary"));
        QTRY_VERIFY(f.shownNow("devicePicker"));
        auto *picker = f.find<InkWidget>("devicePicker");
        QTest::mouseClick(picker, Qt::LeftButton);
        auto *menu = picker->findChild<QMenu *>("devicePickerMenu");
        QTRY_VERIFY(menu->isVisible());
        menu->actions().at(1)->trigger();
        menu->hide();

        QTRY_COMPARE_WITH_TIMEOUT(f.device().selectedUdid, std::optional<QString>(B), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(name(f.device().stage), QString("paired"), 10000);
        // The old opening must not come back and mark the library of the other phone as ready.
        QTest::qWait(2500);
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCOMPARE(f.device().selectedUdid, std::optional<QString>(B));
        QVERIFY(f.device().items->isEmpty());
        QVERIFY(!f.device().backend);
        QVERIFY(!f.device().busy);
        QTRY_COMPARE(shown(f.find("connectTitle")), QString("Second"));
        QCOMPARE(f.primary()->label(), ::tr("connect.open_library"));
        QVERIFY(f.primary()->isButtonEnabled());
    }

    // Disconnect pressed while the library's opening still reads the photo database in the background: the
    // session starts over with the attached phone, and nothing of the old opening comes back.
    void disconnectDuringOpening() {
        Screen f;
        f.s.attachPaired({A});
        library::addCameraRoll(f.s.phone, A);
        library::putDbOnPhone(f.s.phone, library::cameraRollDb(), A);
        f.s.phone.setKnob(A, "afc_get_slow", "1500");
        sync(f.device().init());
        QCOMPARE(name(f.device().stage), QString("paired"));
        QCoreApplication::processEvents();
        f.click(f.primary());
        QTRY_COMPARE_WITH_TIMEOUT(name(f.device().stage), QString("ready"), 20000);
        QVERIFY(f.device().dbState.busy());
        QTRY_VERIFY(f.shownNow("disconnectAction"));
        f.click(f.find("disconnectAction"));

        QTRY_COMPARE_WITH_TIMEOUT(name(f.device().stage), QString("paired"), 10000);
        QVERIFY(library::waitDbAtRest(f.device()));
        QTest::qWait(300);
        QCOMPARE(name(f.device().stage), QString("paired"));
        QVERIFY(f.device().items->isEmpty());
        QVERIFY(!f.device().photoDb);
        QVERIFY(!f.device().backend);
        QVERIFY(!f.device().busy);
        QCoreApplication::processEvents();
        QCOMPARE(f.primary()->label(), ::tr("connect.open_library"));
        QVERIFY(f.primary()->isButtonEnabled());
        QVERIFY(!f.shownNow("disconnectAction"));
        // Opening again works.
        f.click(f.primary());
        QTRY_COMPARE_WITH_TIMEOUT(name(f.device().stage), QString("ready"), 20000);
        QVERIFY(library::waitDbAtRest(f.device()));
    }
};

QTEST_MAIN(TestConnectScreen)
#include "test_connect_screen.moc"
