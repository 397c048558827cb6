// screenshot LANG THEME SECTION OUT.png [DIALOG]
//
// Saves a picture of the program showing a section (and a dialog) in fa or en, light or dark, against the
// sample phone. Runs the real host window and entry offscreen, with a throw-away home so no preferences of
// the user are read or written; the sample phone is made once in the build folder and copied for every run.
#include "demo_phone.h"
#include "screenshot_driver.h"

#include "core/theme/theme_mode.h"
#include "core/utils/app_paths.h"
#include "core/utils/localization.h"
#include "host/host_window.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "test_support.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QPainter>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: screenshot fa|en light|dark SECTION OUT.png [DIALOG]\n"
                 "  SECTION: device photos videos favorites hidden albums transfers settings about\n"
                 "  DIALOG: diagnostics shortcuts daterange mandatory transfer delete backup backup_unreachable\n"
                 "          preview preview_video picker picker_unreachable picker_slow selection transfer_bar\n"
                 "          jobs jobs_list album\n"
                 "  (picker*: the folder picker; selection, transfer_bar: a floating bar; jobs: copy jobs under the\n"
                 "  floating bar, jobs_list: on the transfers screen; album: the gallery of an album)\n");
    return 2;
}

struct Outcome {
    bool finished = false;
    int status = 1;
    QString message;
};

void onDone(void *user, int status, const char *message) {
    auto *outcome = static_cast<Outcome *>(user);
    outcome->finished = true;
    outcome->status = status;
    outcome->message = QString::fromUtf8(message);
    QCoreApplication::exit(0);
}

// The window with the dialogs of their own window that it opened (the folder picker) where they stand over
// it.
QImage picture(QWidget &window) {
    QImage image = window.grab().toImage();
    QPainter painter(&image);
    for (QWidget *top : QApplication::topLevelWidgets()) {
        if (top != &window && top->isVisible() && qobject_cast<QDialog *>(top))
            painter.drawPixmap(top->geometry().topLeft() - window.geometry().topLeft(), top->grab());
    }
    return image;
}

bool writeScreens(const QString &path) {
    // A full-HD screen, so the window keeps its own size.
    return writeFile(path, R"({"screens":[{"name":"demo","x":0,"y":0,"width":1920,"height":1080,)"
                           R"("logicalDpi":96,"logicalBaseDpi":96,"dpr":1}]})");
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 5 && argc != 6)
        return usage();
    const QString language = QString::fromLocal8Bit(argv[1]);
    const QString theme = QString::fromLocal8Bit(argv[2]);
    const QByteArray section = argv[3];
    const QString out = QDir::current().absoluteFilePath(QString::fromLocal8Bit(argv[4]));
    const QByteArray dialog = argc == 6 ? QByteArray(argv[5]) : QByteArray();
    if ((language != "fa" && language != "en") || (theme != "light" && theme != "dark"))
        return usage();

    QTemporaryDir scratch(QDir::tempPath() + "/zarnic-shot-XXXXXX");
    if (!scratch.isValid()) {
        std::fprintf(stderr, "screenshot: no temporary folder\n");
        return 1;
    }
    const QString buildDir = QStringLiteral(ZARNIC_BUILD_DIR);
    const QString templateDir = buildDir + "/demo-phone";
    const QString runDir = scratch.filePath("phone");
    QString error;
    if (!demo_phone::ensureTemplate(templateDir, &error) ||
        !demo_phone::prepareRun(templateDir, runDir, QStringLiteral(FAKEPHONE_BIN), "paired", &error)) {
        std::fprintf(stderr, "screenshot: %s\n", qPrintable(error));
        return 1;
    }

    // A home of its own; only the thumbnail cache is kept between runs, beside the sample phone it was made
    // from (a new sample phone starts without it).
    const QString home = scratch.filePath("home");
    const QString cache = templateDir + "/cache";
    for (const char *sub : {"config", "data"})
        QDir().mkpath(home + "/" + sub);
    QDir().mkpath(cache);
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home + "/data").toUtf8());
    qputenv("XDG_CACHE_HOME", cache.toUtf8());
    qputenv("XDG_RUNTIME_DIR", scratch.path().toUtf8());
    // Temporary files of this run stay in its own folder too.
    QDir().mkpath(scratch.filePath("tmp"));
    qputenv("TMPDIR", scratch.filePath("tmp").toUtf8());
    qputenv("FAKEPHONE_STATE", (runDir + "/state").toUtf8());
    qputenv("PATH", (runDir + "/tools:" + qEnvironmentVariable("PATH")).toUtf8());
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    const QString screens = scratch.filePath("screens.json");
    writeScreens(screens);
    qputenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + screens).toUtf8());

    // The offscreen platform cannot raise or focus a window; that is no news here.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &message) {
        if (message.startsWith(QLatin1String("This plugin does not support")))
            return;
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, message)));
    });
    QApplication application(argc, argv);
    // The language and the theme, stored as the program stores them.
    AppPaths::applyNames();
    {
        PreferencesStore prefs(PreferencesStore::defaultFilePath());
        SettingsProvider settings(prefs);
        sync(prefs.setString(Localization::preferencesKey(), language));
        sync(settings.setThemeMode(theme == "dark" ? ThemeMode::dark : ThemeMode::light));
        sync(settings.markLanguageChosen());
    }

    EngineProject project = EngineProject::fromDataFolder(buildDir + "/data");
    project.applicationLibraryPath = QStringLiteral(SCREENSHOT_MODULE);
    HostWindow window(project);
    if (!window.CreateNativeWindow(QStringLiteral("Zarnic"), QPoint(10, 10), QSize(1280, 820))) {
        std::fprintf(stderr, "screenshot: %s\n", qPrintable(window.error()));
        return 1;
    }

    QLibrary module(project.applicationLibraryPath);
    auto drive = reinterpret_cast<ScreenshotDrive>(module.resolve(screenshotDriveName));
    if (!drive) {
        std::fprintf(stderr, "screenshot: %s\n", qPrintable(module.errorString()));
        return 1;
    }
    Outcome outcome;
    ScreenshotRequest request{.section = section.constData(),
                              .dialog = dialog.isEmpty() ? nullptr : dialog.constData()};
    // The driver starts once the host has shown the window on the first frame.
    QTimer starter;
    QObject::connect(&starter, &QTimer::timeout, &window, [&] {
        if (!window.isVisible() || !window.engine() || !window.engine()->entryResult())
            return;
        starter.stop();
        drive(&window, &request, &onDone, &outcome);
    });
    starter.start(20);
    QTimer::singleShot(120000, &application, [&] {
        outcome.message = QStringLiteral("gave up after two minutes");
        QCoreApplication::exit(0);
    });
    application.exec();
    int status = 0;
    if (!outcome.finished || outcome.status != 0) {
        std::fprintf(stderr, "screenshot: %s\n", qPrintable(outcome.message));
        status = outcome.status ? outcome.status : 1;
    } else if (QDir().mkpath(QFileInfo(out).absolutePath()); !picture(window).save(out, "PNG")) {
        std::fprintf(stderr, "screenshot: cannot write %s\n", qPrintable(out));
        status = 1;
    } else {
        std::printf("%s\n", qPrintable(out));
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The state objects live until the process ends, as in the program: stop here without tearing them down.
    scratch.remove();
    std::_Exit(status);
}
