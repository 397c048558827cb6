// Videos in the preview dialog on a real OpenGL surface: runs under Xvfb (see tests/CMakeLists.txt) and skips,
// saying why, where there is no OpenGL or no libmpv.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "folder_backend.h"
#include "providers/device_provider.h"
#include "providers/settings_provider.h"
#include "recording_platform.h"
#include "services/preferences_store.h"
#include "services/thumbnail_service.h"
#include "services/video_engine.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/dialog_host.h"
#include "ui/screens/preview_dialog.h"
#include "ui/widgets/video_preview.h"

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QProcess>
#include <QTest>

namespace {

// Set in main before the tests run and read in initTestCase; when it is not empty, every test in
// the class is skipped with this text.
QString g_skipReason;

// Creates the parent folder, then encodes a 320x240, 25 fps testsrc clip with ffmpeg, trying
// libx264 first and mpeg4 second; returns true for the first encoder that exits normally with code
// 0 within 60 s, false if both fail or ffmpeg cannot start.
bool makeVideo(const QString &path, int seconds) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    for (const QString &codec : {QStringLiteral("libx264"), QStringLiteral("mpeg4")}) {
        QProcess p;
        p.start(QStringLiteral("ffmpeg"), {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                                           QStringLiteral("testsrc=size=320x240:rate=25:duration=%1").arg(seconds),
                                           "-pix_fmt", "yuv420p", "-c:v", codec, path});
        if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return true;
    }
    return false;
}

// Members are built in declaration order and each relies on earlier ones: prefs on home,
// localization and settings on prefs, device on settings, backend on phoneDir; reverse destruction
// ends the dialog task before the window goes.
struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("prefs.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    GlVideoOutput output;
    RecordingPlatform platform;
    QTemporaryDir phoneDir;
    std::shared_ptr<FolderBackend> backend = std::make_shared<FolderBackend>(phoneDir.path());
    QWidget window;
    std::unique_ptr<QCoro::Task<>> task;

    Fixture() {
        sync(localization.setLanguage("en"));
        // Points the platform at the GL output so that previews can create a player surface.
        platform.video = &output;
        // Makes the dialog fetch videos through the folder backend, so getDelayMs and the files
        // written by video() take effect.
        device.thumbnails = ThumbnailService::create(QStringLiteral("00008110-TEST"), nullptr, backend);
        window.resize(1100, 760);
        window.show();
        // A failing QVERIFY here only leaves the constructor; the failure is recorded, but the
        // test body still runs.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    MediaItemPtr video(const QString &name, int seconds) {
        const QString path = "/DCIM/100APPLE/" + name;
        // QVERIFY returns from a void function, so it is wrapped in a lambda; if ffmpeg fails, the
        // item is still returned.
        [&] { QVERIFY(makeVideo(backend->localPath(path), seconds)); }();
        return std::make_shared<MediaItem>(path, name, 1000, std::nullopt, MediaType::video);
    }

    // The task is kept in the fixture so the dialog coroutine lives until it closes; returns the
    // newest open dialog, or nullptr if none opened.
    PreviewDialog *open(MediaItemPtr start, MediaList list) {
        task = std::make_unique<QCoro::Task<>>(showPreviewDialog(
            &window, AppContext{&settings, &device, nullptr, &device.transfers, nullptr, &platform}, start, list));
        const auto dialogs = openDialogs(&window);
        return dialogs.isEmpty() ? nullptr : qobject_cast<PreviewDialog *>(dialogs.last());
    }
};

// Null when the dialog's current media view is not a VideoPreview.
VideoPreview *videoOf(PreviewDialog *d) { return qobject_cast<VideoPreview *>(d->mediaView()); }

// Polls every 20 ms for up to 15 s until loading ends and either an error appears or the position
// passes `past`; e.g. past 1.2 waits for more than 1.2 s played, and an error returns false.
bool waitPlaying(VideoPreview *view, double past) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        if (view && !view->isLoading() && (view->error() || view->position() > past))
            return !view->error();
        QTest::qWait(20);
    }
    return false;
}

// Sends only the press, synchronously, with no release.
void press(QWidget *w, Qt::Key key) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier);
    QApplication::sendEvent(w, &down);
}

} // namespace

class TestGlPreviewDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        if (!g_skipReason.isEmpty())
            QSKIP(qPrintable(g_skipReason));
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::dark(QLocale("en")));
        try {
            VideoEngine::ensureInitialized(VideoEngine::defaultCandidates());
        } catch (const std::exception &e) {
            // A libmpv load failure arrives as an exception and becomes a skip carrying its
            // message.
            QSKIP(qPrintable(QStringLiteral("skipped: libmpv cannot be loaded (") + QString::fromUtf8(e.what()) + ")"));
        }
    }

    // From one video to the next: the loading panel again, then the new one plays from its start; the keys of
    // the preview keep working while a video plays; closing releases the player.
    void steppingAndClosing() {
        Fixture f;
        const MediaList list = {f.video("IMG_0201.MP4", 4), f.video("IMG_0202.MP4", 3)};
        PreviewDialog *d = f.open(list[0], list);
        QVERIFY(d);
        QPointer<VideoPreview> first = videoOf(d);
        QVERIFY(first);
        QVERIFY(waitPlaying(first, 1.2));
        press(d, Qt::Key_I);
        QVERIFY(!d->infoShown());
        press(d, Qt::Key_Right);
        QCOMPARE(d->index(), 1);
        // The QPointer turns null once the first view is deleted, proving the old player is gone
        // before the second is checked.
        QTRY_VERIFY(first.isNull());
        VideoPreview *second = videoOf(d);
        QVERIFY(second && second->isLoading());
        QVERIFY(waitPlaying(second, 0.05));
        // Under 1 s shows the new video started from its beginning, not from where the first
        // stopped.
        QVERIFY(second->position() < 1.0);
        QCOMPARE(VideoPreview::livePlayers(), 1);
        QCOMPARE(d->window()->focusWidget(), d);
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.task->isReady());
        QTRY_COMPARE(VideoPreview::livePlayers(), 0);
    }

    // Closed while the original still downloads: no player left behind.
    void closedWhileDownloading() {
        Fixture f;
        const MediaItemPtr v = f.video("IMG_0203.MP4", 1);
        // Delays the download by 800 ms so Escape arrives while the view still loads.
        f.backend->getDelayMs = 800;
        PreviewDialog *d = f.open(v, {v});
        QTRY_VERIFY(videoOf(d) && videoOf(d)->isLoading());
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.task->isReady());
        QTRY_COMPARE(VideoPreview::livePlayers(), 0);
        // Waits past the delayed download so a late result could not create a player unnoticed.
        QTest::qWait(1000);
        QCOMPARE(VideoPreview::livePlayers(), 0);
    }
};

int main(int argc, char **argv) {
    // Uses the X11 platform when a display exists, since OpenGL needs it.
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("DISPLAY")) {
        g_skipReason = QStringLiteral("skipped: no display server for OpenGL (run under xvfb-run)");
    } else {
        // Probes for OpenGL: a context must be created and made current on an offscreen surface,
        // else every test skips.
        QOpenGLContext gl;
        QOffscreenSurface surface;
        surface.create();
        if (!gl.create() || !gl.makeCurrent(&surface))
            g_skipReason = QStringLiteral("skipped: no OpenGL context can be made on this display");
    }
    if (!g_skipReason.isEmpty())
        qWarning("%s", qPrintable(g_skipReason));
    TestGlPreviewDialog test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_gl_preview_dialog.moc"
