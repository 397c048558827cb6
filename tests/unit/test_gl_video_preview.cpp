// Video playback through libmpv on a real OpenGL surface: runs under Xvfb (see tests/CMakeLists.txt) and skips,
// saying why, where there is no OpenGL or no libmpv.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "folder_backend.h"
#include "providers/settings_provider.h"
#include "recording_platform.h"
#include "services/preferences_store.h"
#include "services/thumbnail_service.h"
#include "services/video_engine.h"
#include "test_support.h"
#include "ui/widgets/video_preview.h"

#include <QApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QProcess>
#include <QSlider>
#include <QTest>

#include <clocale>

namespace {

QString g_skipReason;

// Makes a short test-pattern video; H.264 when the encoder is there, else MPEG-4 part 2.
bool makeVideo(const QString &path, int seconds, const QString &pattern = QStringLiteral("testsrc")) {
    for (const QString &codec : {QStringLiteral("libx264"), QStringLiteral("mpeg4")}) {
        QProcess p;
        p.start(QStringLiteral("ffmpeg"),
                {"-y", "-loglevel", "error", "-f", "lavfi", "-i",
                 QStringLiteral("%1=size=320x240:rate=25:duration=%2").arg(pattern).arg(seconds), "-pix_fmt",
                 "yuv420p", "-c:v", codec, path});
        if (p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0)
            return true;
    }
    return false;
}

// The share of pixels that are clearly not black.
double litShare(const QImage &image) {
    if (image.isNull())
        return 0;
    const QImage img = image.convertToFormat(QImage::Format_RGB32);
    qint64 lit = 0, total = 0;
    for (int y = 0; y < img.height(); y += 4)
        for (int x = 0; x < img.width(); x += 4) {
            const QRgb px = img.pixel(x, y);
            lit += (qRed(px) + qGreen(px) + qBlue(px)) > 90 ? 1 : 0;
            ++total;
        }
    return total ? double(lit) / double(total) : 0;
}

struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("prefs.json")};
    SettingsProvider settings{prefs};
    GlVideoOutput output;
    RecordingPlatform platform;
    QTemporaryDir phoneDir;
    std::shared_ptr<FolderBackend> backend;
    std::shared_ptr<ThumbnailService> thumbnails;
    QWidget window;

    Fixture() {
        platform.video = &output;
        backend = std::make_shared<FolderBackend>(phoneDir.path());
        thumbnails = ThumbnailService::create(QStringLiteral("00008110-TEST"), nullptr, backend);
        window.resize(640, 480);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    AppContext context() { return AppContext{.settings = &settings, .platform = &platform}; }

    MediaItemPtr video(const QString &name, int seconds = 3, const QString &pattern = QStringLiteral("testsrc")) {
        const QString devicePath = "/DCIM/100APPLE/" + name;
        const QString local = backend->localPath(devicePath);
        QDir().mkpath(QFileInfo(local).absolutePath());
        if (!QFile::exists(local))
            [&] { QVERIFY2(makeVideo(local, seconds, pattern), "ffmpeg could not make the test video"); }();
        return std::make_shared<MediaItem>(devicePath, name, QFileInfo(local).size(), std::nullopt, MediaType::video);
    }

    VideoPreview *preview(MediaItemPtr item, bool withService = true) {
        auto *view = new VideoPreview(context(), std::move(item), withService ? thumbnails : nullptr, true, &window);
        view->setGeometry(window.rect());
        view->show();
        return view;
    }
};

bool waitPlaying(VideoPreview *view, double past = 0.4, int timeoutMs = 15000) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < timeoutMs) {
        if (!view->isLoading() && (view->error() || view->position() > past))
            return !view->error();
        QTest::qWait(20);
    }
    return false;
}

} // namespace

class TestGlVideoPreview : public QObject {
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
            QSKIP(qPrintable(QStringLiteral("skipped: libmpv cannot be loaded (") + QString::fromUtf8(e.what()) + ")"));
        }
    }

    // A real video plays: its frames reach the surface, the position advances, pause, seek and volume act on
    // the player, and the player is gone with the view.
    void playsAndReleases() {
        Fixture f;
        QPointer<VideoPreview> view = f.preview(f.video("IMG_0100.MP4", 4));
        QVERIFY(view->isLoading());
        QCOMPARE(VideoPreview::livePlayers(), 1);
        QVERIFY2(waitPlaying(view), qPrintable(view->error().value_or("time-out")));
        QVERIFY(view->duration() > 3.5 && view->duration() < 4.5);
        QVERIFY(view->surface()->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(litShare(view->surface()->grabFramebuffer()) > 0.3, 5000);
        const double first = view->position();
        QTRY_VERIFY_WITH_TIMEOUT(view->position() > first + 0.3, 5000);

        view->togglePause();
        QTRY_VERIFY(view->isPaused());
        const double held = view->position();
        QTest::qWait(300);
        QVERIFY(qAbs(view->position() - held) < 0.05);
        view->seek(1.0);
        QTRY_VERIFY(qAbs(view->position() - 1.0) < 0.2);
        view->setVolume(40);
        QTRY_COMPARE(qRound(view->volume()), 40);
        view->toggleMute();
        QTRY_VERIFY(view->isMuted());
        // The controls show what the player does.
        auto *seek = view->findChild<QSlider *>("videoSeek");
        QVERIFY(seek && seek->maximum() > 3500);
        QTRY_VERIFY(qAbs(seek->value() - 1000) < 200);

        delete view.data();
        QCOMPARE(VideoPreview::livePlayers(), 0);
    }

    // Under a Persian numeric locale, which libmpv refuses, the player still starts.
    void startsUnderPersianLocale() {
        Fixture f;
        const MediaItemPtr item = f.video("IMG_0101.MP4", 2);
        // The machine may lack the compiled locale: build it into a folder of our own.
        QTemporaryDir locales;
        QProcess def;
        def.start("localedef", {"-i", "fa_IR", "-f", "UTF-8", locales.filePath("fa_IR.UTF-8")});
        def.waitForFinished(60000);
        ScopedEnv path("LOCPATH", locales.path());
        const std::string before = std::setlocale(LC_NUMERIC, nullptr);
        if (!std::setlocale(LC_NUMERIC, "fa_IR.UTF-8"))
            QSKIP("skipped: no fa_IR locale can be made here (localedef and the locale sources are needed)");
        std::unique_ptr<VideoPreview> view(f.preview(item));
        QVERIFY2(waitPlaying(view.get(), 0.2), qPrintable(view->error().value_or("time-out")));
        view.reset();
        std::setlocale(LC_NUMERIC, before.c_str());
    }

    // The hardware-acceleration setting is read when a view is made and reaches the player's decoding option.
    void hardwareAccelerationFromTheSetting() {
        Fixture f;
        const MediaItemPtr item = f.video("IMG_0102.MP4", 1);
        std::unique_ptr<VideoPreview> off(f.preview(item));
        QCOMPARE(off->hardwareAcceleration(), false);
        QCOMPARE(off->playerProperty("hwdec").value_or("?"), QString("no"));
        off.reset();
        sync(f.settings.setVideoHardwareAcceleration(true));
        std::unique_ptr<VideoPreview> on(f.preview(item));
        QCOMPARE(on->hardwareAcceleration(), true);
        QCOMPARE(on->playerProperty("hwdec").value_or("?"), QString("auto-safe"));
        // A change now applies to the next view only.
        sync(f.settings.setVideoHardwareAcceleration(false));
        QCOMPARE(on->playerProperty("hwdec").value_or("?"), QString("auto-safe"));
    }

    // A failed download shows the failure text and no player; so does a download that throws, with its text.
    void failures() {
        Fixture f;
        const MediaItemPtr item = f.video("IMG_0103.MP4", 1);
        f.backend->failingPaths << item->path();
        std::unique_ptr<VideoPreview> view(f.preview(item));
        QTRY_VERIFY(!view->isLoading());
        QCOMPARE(view->error().value_or(QString()), ::tr("gallery.video_failed"));
        QVERIFY(!view->surface()->isVisible());
        QVERIFY(!view->hasPlayer());

        // A file that is no video: the player's own reason.
        const QString bogus = "/DCIM/100APPLE/IMG_0104.MOV";
        writeFile(f.backend->localPath(bogus), QByteArray(4096, 'x'));
        auto junk = std::make_shared<MediaItem>(bogus, "IMG_0104.MOV", 4096, std::nullopt, MediaType::video);
        std::unique_ptr<VideoPreview> second(f.preview(junk));
        QTRY_VERIFY_WITH_TIMEOUT(!second->isLoading(), 10000);
        QVERIFY(second->error().has_value());
        QVERIFY(!second->error()->isEmpty());
        QVERIFY(*second->error() != ::tr("gallery.video_failed"));
    }

    // Closing while the original still downloads: no error, no player left; the download's result is dropped.
    void closedWhileDownloading() {
        Fixture f;
        const MediaItemPtr item = f.video("IMG_0105.MP4", 1);
        f.backend->getDelayMs = 600;
        QPointer<VideoPreview> view = f.preview(item);
        QTest::qWait(100);
        QVERIFY(view->isLoading());
        QVERIFY(!view->error());
        delete view.data();
        QCOMPARE(VideoPreview::livePlayers(), 0);
        QTest::qWait(900);
        QCOMPARE(f.backend->getCalls, 1);
    }

    // A new item loads into the same player and plays from its start; the same path changes nothing.
    void itemChange() {
        Fixture f;
        const MediaItemPtr first = f.video("IMG_0106.MP4", 3);
        const MediaItemPtr second = f.video("IMG_0107.MP4", 2, QStringLiteral("smptebars"));
        std::unique_ptr<VideoPreview> view(f.preview(first));
        QVERIFY(waitPlaying(view.get(), 1.0));
        view->setItem(std::make_shared<MediaItem>(first->path(), first->name(), 0, std::nullopt, MediaType::video));
        QVERIFY(!view->isLoading());
        view->setItem(second);
        QVERIFY(view->isLoading());
        QVERIFY(waitPlaying(view.get(), 0.05));
        QVERIFY(view->position() < 1.0);
        QTRY_VERIFY(view->duration() > 1.5 && view->duration() < 2.5);
        QCOMPARE(VideoPreview::livePlayers(), 1);
    }

    // Without a thumbnail service the empty player shows; without a video output the view says so.
    void withoutServiceOrOutput() {
        Fixture f;
        const MediaItemPtr item = f.video("IMG_0108.MP4", 1);
        std::unique_ptr<VideoPreview> empty(f.preview(item, false));
        QVERIFY(!empty->isLoading());
        QVERIFY(!empty->error());
        QVERIFY(empty->surface()->isVisible());
        empty.reset();

        f.platform.video = nullptr;
        std::unique_ptr<VideoPreview> none(f.preview(item));
        QVERIFY(!none->isLoading());
        QCOMPARE(none->error().value_or(QString()), ::tr("gallery.video_no_output"));
        QCOMPARE(none->surface(), nullptr);
    }

    // Full screen: the video covers the window, which goes full screen, and keeps playing; leaving restores it.
    void fullScreen() {
        Fixture f;
        auto *dialogLike = new QWidget(&f.window);
        dialogLike->setGeometry(f.window.rect());
        dialogLike->show();
        const MediaItemPtr item = f.video("IMG_0109.MP4", 4);
        auto *view = new VideoPreview(f.context(), item, f.thumbnails, true, dialogLike);
        view->setGeometry(40, 40, 300, 200);
        view->show();
        QVERIFY(waitPlaying(view, 0.3));
        int contextsLost = 0;
        connect(view->surface()->context(), &QOpenGLContext::aboutToBeDestroyed, this, [&] { ++contextsLost; });
        view->setFullScreen(true);
        QVERIFY(view->isFullScreen());
        QTRY_VERIFY(f.window.isFullScreen());
        QTRY_COMPARE(view->surface()->window(), &f.window);
        QTRY_VERIFY(view->surface()->width() > 300);
        const double at = view->position();
        QTRY_VERIFY_WITH_TIMEOUT(view->position() > at + 0.3, 5000);
        QTRY_VERIFY_WITH_TIMEOUT(litShare(view->surface()->grabFramebuffer()) > 0.3, 5000);
        QCOMPARE(contextsLost, 0);
        // Escape leaves full screen.
        QTest::keyClick(view->surface()->parentWidget(), Qt::Key_Escape);
        QVERIFY(!view->isFullScreen());
        QTRY_VERIFY(!f.window.isFullScreen());
        QCOMPARE(view->surface()->parentWidget()->parentWidget(), view);
        delete view;
        QCOMPARE(VideoPreview::livePlayers(), 0);
    }
};

int main(int argc, char **argv) {
    // OpenGL needs a real display server (Xvfb); the offscreen platform has none.
    if (qEnvironmentVariableIsSet("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");
    QApplication app(argc, argv);
    if (!qEnvironmentVariableIsSet("DISPLAY")) {
        g_skipReason = QStringLiteral("skipped: no display server for OpenGL (run under xvfb-run)");
    } else {
        QOpenGLContext gl;
        QOffscreenSurface surface;
        surface.create();
        if (!gl.create() || !gl.makeCurrent(&surface))
            g_skipReason = QStringLiteral("skipped: no OpenGL context can be made on this display");
    }
    if (!g_skipReason.isEmpty())
        qWarning("%s", qPrintable(g_skipReason));
    TestGlVideoPreview test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_gl_video_preview.moc"
