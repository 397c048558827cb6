// The program's start-up: the real application library (data/app.so) run through the engine in the host
// window, one start per child process (the library's state lives until its process ends), and the root view
// in process.
#include "app.h"
#include "app_context.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_paths.h"
#include "core/utils/localization.h"
#include "host/host_window.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "providers/update_provider.h"
#include "services/api_client.h"
#include "services/mandatory_update_store.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/dialog_host.h"

#include <QApplication>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QTimer>

#include <cstdio>

using QStringMap = QMap<QString, QString>;

namespace {

const QString kPhone = QStringLiteral("00008110-000A1B2C3D4E5F60");

bool isDialog(const QObject *object) {
    for (const QMetaObject *m = object->metaObject(); m; m = m->superClass()) {
        if (qstrcmp(m->className(), "AppDialog") == 0)
            return true;
    }
    return false;
}

// ---- the child: one start of the program, then a report of what the window shows
// ---------------------------

void waitFor(const std::function<bool()> &done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QTest::qWait(20);
}

void report(const QString &key, const QString &value) {
    std::printf("%s=%s\n", qPrintable(key), value.toUtf8().constData());
}

QString facts(HostWindow &window) {
    QStringList labels;
    for (QLabel *label : window.findChildren<QLabel *>())
        labels << label->text();
    int dialogs = 0;
    for (QWidget *w : window.findChildren<QWidget *>())
        dialogs += isDialog(w) && w->isVisible() ? 1 : 0;
    const QRect g = window.geometry();
    const QRect f = window.frameGeometry();
    QStringList lines{
        QStringLiteral("visible=%1").arg(window.isVisible()),
        QStringLiteral("geometry=%1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()),
        QStringLiteral("frame=%1 %2 %3 %4").arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height()),
        QStringLiteral("minimum=%1 %2").arg(window.minimumWidth()).arg(window.minimumHeight()),
        QStringLiteral("title=") + window.windowTitle(),
        QStringLiteral("direction=") +
            (QGuiApplication::layoutDirection() == Qt::RightToLeft ? "rtl" : "ltr"),
        QStringLiteral("dark=%1").arg(QApplication::palette().color(QPalette::Window).lightness() < 128),
        QStringLiteral("shell=%1").arg(window.findChild<QWidget *>("appShell") != nullptr),
        QStringLiteral("dialogs=%1").arg(dialogs),
        QStringLiteral("labels=") + labels.join(u' ').simplified(),
    };
    return lines.join(u'\n');
}

// The links under dir (an ifuse mount of the fake phone is one).
QStringList linksUnder(const QString &dir) {
    QStringList links;
    QDirIterator it(dir, QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        if (it.fileInfo().isSymLink())
            links << it.filePath();
    }
    return links;
}

// Opens the phone's library from the connect screen, then leaves the program as the user does (closing the
// window, or the mandatory update's exit button) and runs the loop until the program has ended its session.
void quitWithTheLibraryOpen(HostWindow &window, QApplication &application, const QString &log,
                            bool byUpdateExit) {
    window.SetQuitWhenClosed(true);
    waitFor([&] { return readFile(log).contains("ideviceinfo"); }, 20000);
    // The connect screen's main button opens the library once the phone is paired.
    waitFor(
        [&] {
            if (QWidget *open = window.findChild<QWidget *>("primaryAction"); open && open->isVisible())
                QTest::mouseClick(open, Qt::LeftButton);
            return QTest::qWaitFor([&] { return !linksUnder(qEnvironmentVariable("HOME")).isEmpty(); }, 300);
        },
        20000);
    report("mounted", QString::number(linksUnder(qEnvironmentVariable("HOME")).size()));
    QWidget *exit = nullptr;
    if (byUpdateExit)
        waitFor([&] { return (exit = window.findChild<QWidget *>("exit")) && exit->isVisible(); }, 20000);
    // From inside the loop, as a click is.
    QTimer::singleShot(0, &window, [&window, exit] {
        if (exit)
            QTest::mouseClick(exit, Qt::LeftButton);
        else
            window.close();
        report("hidden", QString::number(!window.isVisible()));
    });
    application.exec();
    report("ended", "1");
}

int runChild() {
    int argc = 1;
    char name[] = "test_startup";
    char *argv[] = {name, nullptr};
    QApplication application(argc, argv);
    const QString mode = qEnvironmentVariable("STARTUP_CHILD");
    HostWindow window(EngineProject::fromDataFolder(QStringLiteral(ZARNIC_DATA_DIR)));
    if (!window.CreateNativeWindow("Zarnic", QPoint(10, 10), QSize(1280, 820))) {
        report("error", window.error());
        return 1;
    }
    waitFor([&] { return window.isVisible() && window.engine()->entryResult().has_value(); }, 20000);
    waitFor(
        [&] { return window.findChild<QWidget *>("sidebar") || !window.findChildren<QLabel *>().isEmpty(); },
        20000);
    // After the first frame the session starts its tool search.
    const QString log = qEnvironmentVariable("FAKEPHONE_STATE") + "/log";
    waitFor([&] { return readFile(log).contains("idevice_id"); }, 10000);
    QTest::qWait(300);
    const QSize icon(256, 256);
    report("icon", QString::number(window.windowIcon().availableSizes().contains(icon)));
    report("tools", QString::number(readFile(log).contains("idevice_id")));
    std::printf("%s\n", facts(window).toUtf8().constData());
    if (mode == "toggles") {
        for (const char *toggle : {"themeToggle", "themeToggle", "languageToggle"}) {
            QWidget *w = window.findChild<QWidget *>(toggle);
            if (!w) {
                report("error", QString("no ") + toggle);
                break;
            }
            const bool theme = QByteArray(toggle) == "themeToggle";
            auto shown = [&] {
                return theme ? QApplication::palette().color(QPalette::Window).lightness() < 128
                             : QGuiApplication::layoutDirection() == Qt::RightToLeft;
            };
            const bool before = shown();
            QTest::mouseClick(w, Qt::LeftButton);
            // Until the switch shows (a busy machine can take a while), then past the theme's animation.
            waitFor([&] { return shown() != before; }, 10000);
            QTest::qWait(300);
            std::printf("--- %s\n%s\n", toggle, facts(window).toUtf8().constData());
        }
    }
    if (mode == "quit" || mode == "quitByUpdate")
        quitWithTheLibraryOpen(window, application, log, mode == "quitByUpdate");
    std::fflush(stdout);
    // The state objects live until the process ends, as in the program.
    std::_Exit(0);
}

} // namespace

// ---- the tests -------------------------------------------------------------------------------------------

class TestStartup : public QObject {
    Q_OBJECT

    struct Start {
        QMap<QString, QString> first;        // the report after the start
        QList<QMap<QString, QString>> after; // one report after each toggle
        QString output;
        QStringList liveTools; // fake tools still running once the child has ended
        QStringList links;     // links (mounts) left in the child's home
    };

    // Runs one start of the program in a child process over a fresh home and the fake phone.
    Start start(const QString &mode, const QMap<QString, QString> &prefs = {},
                QSize screen = QSize(1920, 1080), const QMap<QString, QString> &env = {}) {
        TestHome home;
        FakePhone phone(fakephoneBinary());
        phone.setAttached({});
        if (!prefs.isEmpty()) {
            QJsonObject object;
            for (auto it = prefs.begin(); it != prefs.end(); ++it)
                object.insert(it.key(), it.value());
            writeFile(_prefsPath(home), QJsonDocument(object).toJson());
        }
        const QString screens = home.filePath("screens.json");
        writeFile(screens, QStringLiteral(R"({"screens":[{"name":"s","x":0,"y":0,"width":%1,"height":%2,)"
                                          R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})")
                               .arg(screen.width())
                               .arg(screen.height())
                               .toUtf8());
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("STARTUP_CHILD", mode);
        e.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + screens);
        // Quitting is tried with the library open over an ifuse mount, which the program must take down.
        if (mode.startsWith("quit")) {
            phone.setPairing(kPhone, "paired");
            phone.setInfo(kPhone, {{"DeviceName", "Quit Phone"}, {"ProductType", "iPhone15,2"}});
            phone.addMedia(kPhone, "/DCIM/100APPLE/IMG_0001.JPG", "jpg");
            phone.setAttached({kPhone});
            e.insert("PATH", phone.toolDirWith({"idevice_id", "ideviceinfo", "idevicepair", "idevicebackup2",
                                                "ifuse", "fusermount"}) +
                                 ":" + e.value("PATH"));
        } else {
            e.insert("PATH", phone.toolDir() + ":" + e.value("PATH"));
        }
        e.remove("DBUS_SESSION_BUS_ADDRESS");
        for (auto it = env.begin(); it != env.end(); ++it)
            e.insert(it.key(), it.value());
        QProcess child;
        child.setProcessEnvironment(e);
        child.start(QCoreApplication::applicationFilePath(), {});
        Start result;
        if (!child.waitForFinished(90000)) {
            child.kill();
            child.waitForFinished();
        }
        result.output = QString::fromUtf8(child.readAllStandardOutput());
        result.liveTools = phone.liveTools();
        result.links = linksUnder(home.path());
        QMap<QString, QString> *current = &result.first;
        for (const QString &line : result.output.split(u'\n')) {
            if (line.startsWith("--- ")) {
                result.after << QMap<QString, QString>();
                current = &result.after.last();
                continue;
            }
            const qsizetype eq = line.indexOf(u'=');
            if (eq > 0)
                current->insert(line.left(eq), line.mid(eq + 1));
        }
        return result;
    }

    static QRect rectOf(const QString &text) {
        const QStringList v = text.split(u' ');
        return v.size() == 4 ? QRect(v[0].toInt(), v[1].toInt(), v[2].toInt(), v[3].toInt()) : QRect();
    }

    QString _prefsPath(const TestHome &home) {
        // PreferencesStore::defaultFilePath() under this home, computed as the program computes it.
        ScopedEnv h("HOME", home.path());
        ScopedEnv d("XDG_DATA_HOME", home.filePath("data"));
        ScopedEnv c("XDG_CONFIG_HOME", home.filePath("config"));
        return PreferencesStore::defaultFilePath();
    }

private slots:
    void initTestCase() {
        AppPaths::applyNames();
        // No desktop preference for the theme: the in-process tests see no session bus.
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
    }

    // Empty preferences: Persian, 1280 x 820 centred, titled, never smaller than 980 x 660; the icon is set;
    // the tool search begins after the first frame.
    void firstStart() {
        const Start s = start("plain");
        QVERIFY2(!s.first.contains("error"), qPrintable(s.output));
        QCOMPARE(s.first.value("visible"), QString("1"));
        QCOMPARE(s.first.value("shell"), QString("1"));
        const QRect client = rectOf(s.first.value("geometry"));
        QCOMPARE(client.size(), QSize(1280, 820));
        // Centred (the frame may add a few pixels on each side).
        QVERIFY2((client.center() - QPoint(960, 540)).manhattanLength() <= 8,
                 qPrintable(s.first.value("geometry")));
        QCOMPARE(s.first.value("minimum"), QString("980 660"));
        QCOMPARE(s.first.value("title"), QString("Zarnic"));
        QCOMPARE(s.first.value("direction"), QString("rtl"));
        QCOMPARE(s.first.value("icon"), QString("1"));
        QCOMPARE(s.first.value("tools"), QString("1"));
        QCOMPARE(s.first.value("dialogs"), QString("0"));
    }

    void savedLanguage_data() {
        QTest::addColumn<QString>("saved");
        QTest::addColumn<QString>("direction");
        QTest::newRow("fa") << "fa"
                            << "rtl";
        QTest::newRow("en") << "en"
                            << "ltr";
        QTest::newRow("neither") << "de"
                                 << "ltr";
    }
    void savedLanguage() {
        QFETCH(QString, saved);
        QFETCH(QString, direction);
        const Start s = start("plain", {{Localization::preferencesKey(), saved}});
        QCOMPARE(s.first.value("shell"), QString("1"));
        QCOMPARE(s.first.value("direction"), direction);
    }

    // A screen smaller than the window: the window stays inside the free area.
    void smallScreen() {
        const Start s = start("plain", {}, QSize(1366, 768));
        const QRect frame = rectOf(s.first.value("frame"));
        QVERIFY2(QRect(0, 0, 1366, 768).contains(frame), qPrintable(s.first.value("frame")));
        QCOMPARE(rectOf(s.first.value("geometry")).width(), 1280);
        QCOMPARE(frame.height(), 768);
    }

    // The sidebar's toggles switch the theme and the language of the whole application at once.
    void togglesSwitchAtOnce() {
        const Start s = start("toggles", {{Localization::preferencesKey(), "en"}, {"theme_mode", "light"}});
        QCOMPARE(s.first.value("dark"), QString("0"));
        QCOMPARE(s.after.size(), 3);
        QCOMPARE(s.after[0].value("dark"), QString("1"));
        QCOMPARE(s.after[1].value("dark"), QString("0"));
        QCOMPARE(s.after[2].value("direction"), QString("rtl"));
        QCOMPARE(s.after[2].value("shell"), QString("1"));
    }

    // Without libmpv the start stops before any state object, and the window says why in both languages.
    void libmpvMissing() {
        const Start s =
            start("plain", {}, QSize(1920, 1080), {{"LIBMPV_LIBRARY_PATH", "/nonexistent/libmpv.so.2"}});
        QCOMPARE(s.first.value("shell"), QString("0"));
        QVERIFY2(s.first.value("labels").contains("libmpv is missing"), qPrintable(s.output));
        QVERIFY(s.first.value("labels").contains("libmpv2"));
        QCOMPARE(s.first.value("tools"), QString("0"));
    }

    // Leaving the program with the library open over an ifuse mount: the window goes at once, and the process
    // ends after the session has taken the mount down, with no tool left running.
    void quitEndsTheSession_data() {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringMap>("prefs");
        QTest::newRow("window closed") << "quit" << QStringMap();
        QTest::newRow("mandatory update's exit")
            << "quitByUpdate" << QStringMap{{MandatoryUpdateStore::minKey, "99.0.0"}};
    }
    void quitEndsTheSession() {
        QFETCH(QString, mode);
        QFETCH(QStringMap, prefs);
        const Start s = start(mode, prefs);
        QVERIFY2(!s.first.contains("error"), qPrintable(s.output));
        QCOMPARE(s.first.value("mounted"), QString("1"));
        QCOMPARE(s.first.value("hidden"), QString("1"));
        QCOMPARE(s.first.value("ended"), QString("1"));
        QVERIFY2(s.links.isEmpty(), qPrintable(s.links.join(' ')));
        QVERIFY2(s.liveTools.isEmpty(), qPrintable(s.liveTools.join('\n')));
    }

    // A mandatory update recorded before the start: the shell is built, with at most one dialog above it.
    void mandatoryUpdateAtStart() {
        const Start s = start("plain", {{MandatoryUpdateStore::minKey, "99.0.0"}});
        QCOMPARE(s.first.value("shell"), QString("1"));
        QVERIFY2(s.first.value("dialogs").toInt() <= 1, qPrintable(s.output));
    }

    // A mandatory update recorded at the start: one dialog after the first frame, not a second one on later
    // rebuilds while it is open, and again once it closed and the update is still mandatory.
    void oneMandatoryUpdateDialog() {
        TestHome home;
        PreferencesStore prefs(home.filePath("prefs.json"));
        sync(prefs.setString(MandatoryUpdateStore::minKey, "99.0.0"));
        SettingsProvider settings(prefs);
        DeviceProvider device(settings, isolatedContext());
        LibraryProvider library(device, settings);
        QNetworkAccessManager http;
        ApiClient api(&http);
        MandatoryUpdateStore store(prefs);
        UpdateProvider update(api, store);
        Localization localization(prefs, QStringLiteral(TEST_SOURCE_DIR "/../assets/translations"));

        int opened = 0;
        QPointer<AppDialog> last;
        setMandatoryUpdateDialogShow([&](QWidget *context, AppContext) -> QCoro::Task<> {
            ++opened;
            auto *dialog = new AppDialog(context);
            last = dialog;
            co_await openDialog(dialog);
        });
        const AppContext context{.settings = &settings,
                                 .device = &device,
                                 .library = &library,
                                 .transfers = &device.transfers,
                                 .update = &update};
        ZarnicApp app(context, localization);
        app.resize(1280, 820);
        app.show();
        // After the first frame, as the entry does: the update service reads the recorded minimum.
        update.init();
        QTRY_VERIFY(update.mandatoryUpdate());
        QTRY_COMPARE(opened, 1);
        for (int i = 0; i < 3; ++i)
            emit update.changed();
        QTest::qWait(100);
        QCOMPARE(opened, 1);
        QCOMPARE(openDialogs(&app).size(), 1);

        last->reject();
        QTRY_VERIFY(openDialogs(&app).isEmpty());
        QTest::qWait(50);
        emit update.changed();
        QTRY_COMPARE(opened, 2);
        last->reject();
        QTRY_VERIFY(openDialogs(&app).isEmpty());
        setMandatoryUpdateDialogShow({});
    }

    // The theme mode takes effect for the whole application: light, dark, and system (no desktop preference
    // here, so light).
    void themeModes() {
        TestHome home;
        PreferencesStore prefs(home.filePath("prefs.json"));
        SettingsProvider settings(prefs);
        DeviceProvider device(settings, isolatedContext());
        LibraryProvider library(device, settings);
        QNetworkAccessManager http;
        ApiClient api(&http);
        MandatoryUpdateStore store(prefs);
        UpdateProvider update(api, store);
        Localization localization(prefs, QStringLiteral(TEST_SOURCE_DIR "/../assets/translations"));
        const AppContext context{.settings = &settings,
                                 .device = &device,
                                 .library = &library,
                                 .transfers = &device.transfers,
                                 .update = &update};
        ZarnicApp app(context, localization);
        app.show();
        auto dark = [] { return QApplication::palette().color(QPalette::Window).lightness() < 128; };
        for (const auto &[mode, expected] : {std::pair{ThemeMode::dark, true},
                                             {ThemeMode::light, false},
                                             {ThemeMode::dark, true},
                                             {ThemeMode::system, false}}) {
            sync(settings.setThemeMode(mode));
            QTRY_COMPARE_WITH_TIMEOUT(dark(), expected, 2000);
        }
    }
};

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsSet("STARTUP_CHILD"))
        return runChild();
    QApplication application(argc, argv);
    TestStartup test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "test_startup.moc"
