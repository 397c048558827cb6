// The entry of the application library: brings up the video engine, the language, the window, the state
// objects and the root view, in that order.
#include "app.h"
#include "app_context.h"

#include "core/theme/app_fonts.h"
#include "core/utils/app_assets.h"
#include "core/utils/app_paths.h"
#include "core/utils/errors.h"
#include "core/utils/frame_callbacks.h"
#include "core/utils/localization.h"
#include "engine/binary_messenger.h"
#include "engine/engine.h"
#include "engine/native_services.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "providers/update_provider.h"
#include "services/api_client.h"
#include "services/mandatory_update_store.h"
#include "services/preferences_store.h"
#include "services/video_engine.h"
#include "ui/platform_access.h"
#include "ui/screens/screen_registry.h"
#include "ui/widgets/update_notices.h"

#include <QCoroTask>
#include <QDeadlineTimer>
#include <QDir>
#include <QLabel>
#include <QLayout>
#include <QNetworkAccessManager>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>

namespace {

constexpr QSize windowSize(1280, 820);
constexpr QSize minimumWindowSize(980, 660);

// Everything start-up makes lives until the process ends; nothing is torn down, but the device session is
// ended before the process ends.
struct AppState {
    std::unique_ptr<PreferencesStore> preferences;
    std::unique_ptr<Localization> localization;
    std::unique_ptr<SettingsProvider> settings;
    std::unique_ptr<DeviceProvider> device;
    std::unique_ptr<LibraryProvider> library;
    std::unique_ptr<QNetworkAccessManager> http;
    std::unique_ptr<ApiClient> api;
    std::unique_ptr<MandatoryUpdateStore> mandatoryStore;
    std::unique_ptr<UpdateProvider> update;
    std::unique_ptr<PlatformAccess> platform;
};

void setRoot(QWidget *view, QWidget *root) {
    for (QWidget *old : view->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        old->deleteLater();
    view->layout()->addWidget(root);
}

// What the user sees when start-up stops: there is no localization yet, so both languages.
QWidget *failurePage(const QString &title, const QString &body) {
    auto *label = new QLabel;
    label->setAlignment(Qt::AlignCenter);
    label->setWordWrap(true);
    label->setTextFormat(Qt::RichText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setMargin(40);
    label->setText(QStringLiteral("<h2>%1</h2><p>%2</p>").arg(title.toHtmlEscaped(), body));
    return label;
}

QWidget *libmpvMissingPage(const LibmpvMissingException &e) {
    return failurePage(
        QStringLiteral("libmpv is missing"),
        QStringLiteral(
            "Zarnic plays videos with libmpv and cannot start without it.<br>"
            "Install it, then start Zarnic again:<br><br><code>sudo apt install libmpv2</code><br><br>"
            "<span dir=\"rtl\">زرنیک بدون کتابخانهٔ libmpv اجرا نمی‌شود. آن را با فرمان بالا نصب کنید "
            "و برنامه را دوباره باز کنید.</span><br><br><small>%1</small>")
            .arg(e.detail().toHtmlEscaped()));
}

WindowManager &windowManager(Engine &engine) {
    auto *wm = engine.service<WindowManager>(plugins::windowManager);
    if (!wm)
        throw MessageException(QStringLiteral("the window manager is not available"));
    return *wm;
}

QCoro::Task<> readyToShow(EngineContext *context) {
    WindowManager &wm = windowManager(*context->engine);
    // The window exists once the host has registered its plug-ins; the entry runs after that.
    if (!wm.readyToShow())
        throw MessageException(QStringLiteral("the window is not ready to be shown"));
    wm.setTitleBarStyle(TitleBarStyle::normal, true);
    if (wm.isFullScreen())
        wm.setFullScreen(false);
    if (wm.isMaximized())
        wm.unmaximize();
    if (wm.isMinimized())
        wm.restore();
    auto *screen = context->engine->service<ScreenInfo>(plugins::screenInfo);
    const double ratio = screen ? screen->devicePixelRatio() : 1.0;
    const QRect area = screen ? screen->availableGeometry() : QRect();
    // On a screen smaller than the window, the window takes the free area instead of hanging off its edges.
    wm.setSize(area.isValid() ? windowSize.boundedTo(area.size()) : windowSize);
    if (area.isValid()) {
        const QSize size = wm.size();
        wm.setPosition(QPoint(area.x() + std::max(0, (area.width() - size.width()) / 2),
                              area.y() + std::max(0, (area.height() - size.height()) / 2)));
    }
    wm.setMinimumSize(QSize(int(minimumWindowSize.width() * ratio), int(minimumWindowSize.height() * ratio)),
                      ratio);
    wm.setTitle(QStringLiteral("Zarnic"));
    co_return;
}

// The end of the program waits this long at most: a tool that does not end is killed by then, and a share
// that does not answer is left as it is.
constexpr std::chrono::milliseconds exitBound = std::chrono::seconds(20);

QCoro::Task<> endSession(AppState *state, std::function<void()> done) {
    const QDeadlineTimer deadline(exitBound);
    try {
        co_await state->device->shutdown();
    } catch (...) {
        // The process ends either way.
    }
    // The last setting changed is on disk before the process ends, unless its share does not answer in time.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remainingTimeAsDuration());
    co_await state->preferences->written(left);
    done();
}

QCoro::Task<> appMain(EngineContext *context) {
    // 1. The toolkit is up: the host made the application object.
    // 2. The video engine.
    QStringList candidates = VideoEngine::defaultCandidates();
    if (auto *libs = context->engine->service<VideoPlayerLibraries>(plugins::videoPlayerLibraries))
        candidates = libs->libmpvCandidates();
    VideoEngine::ensureInitialized(candidates);

    auto *state = new AppState;
    // 3. The language; the loader reads the saved choice from the preferences file that step 6 then uses.
    state->preferences = std::make_unique<PreferencesStore>(PreferencesStore::defaultFilePath());
    state->localization =
        std::make_unique<Localization>(*state->preferences, AppAssets::path("translations"));

    // 4, 5. The window.
    co_await readyToShow(context);
    WindowManager *wm = &windowManager(*context->engine);
    QTimer::singleShot(0, context->view, [wm] {
        wm->show();
        wm->focus();
    });

    // 6, 7. The state objects.
    state->settings = std::make_unique<SettingsProvider>(*state->preferences);
    state->device = std::make_unique<DeviceProvider>(*state->settings);
    state->library = std::make_unique<LibraryProvider>(*state->device, *state->settings);
    state->http = std::make_unique<QNetworkAccessManager>();
    state->api = std::make_unique<ApiClient>(state->http.get());
    state->mandatoryStore = std::make_unique<MandatoryUpdateStore>(*state->preferences);
    state->update = std::make_unique<UpdateProvider>(*state->api, *state->mandatoryStore);

    state->platform = makeDesktopPlatformAccess(context->engine->service<UrlLauncher>(plugins::urlLauncher),
                                                context->engine->service<VideoOutput>(plugins::videoOutput));

    // 8, 9. Publication and the root.
    const AppContext published{
        .settings = state->settings.get(),
        .device = state->device.get(),
        .library = state->library.get(),
        .transfers = &state->device->transfers,
        .update = state->update.get(),
        .platform = state->platform.get(),
    };
    registerScreens();
    setRoot(context->view, new ZarnicApp(published, *state->localization));

    // Leaving the program, by the window or by the mandatory update's exit, ends the device session first:
    // its tools stop, the mount goes, and a backup's switched-off encryption is switched on again.
    context->engine->setExitHandler(
        [state](std::function<void()> done) { endSession(state, std::move(done)); });
    MandatoryUpdateDialog::setExitHandler([view = QPointer<QWidget>(context->view)](int) {
        if (view)
            view->window()->close();
    });

    // 10. After the first frame: the update check, then the first tool search, neither awaited.
    FrameCallbacks::addPostFrameCallback([state] {
        state->update->init();
        state->device->init();
    });
}

QCoro::Task<> runEntry(EngineContext *context) {
    try {
        co_await appMain(context);
    } catch (const LibmpvMissingException &e) {
        std::fprintf(stderr, "Zarnic: %s\n", e.what());
        setRoot(context->view, libmpvMissingPage(e));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "Zarnic cannot start: %s\n", e.what());
        setRoot(context->view,
                failurePage(QStringLiteral("Zarnic cannot start"), exceptionText(e).toHtmlEscaped()));
    }
}

} // namespace

extern "C" __attribute__((visibility("default"))) int zarnic_entry(EngineContext *context) {
    if (!context || !context->engine || !context->view)
        return 1;
    // This library holds its own copy of the engine layer: its channels reach the host's messenger through
    // here.
    BinaryMessenger::setDefaultInstance(context->messenger);
    AppPaths::applyNames();
    AppAssets::setRoot(QDir(context->assetsPath).filePath(QStringLiteral("assets")));
    AppFonts::registerFrom(AppAssets::path(QStringLiteral("fonts")));
    Engine *engine = context->engine;
    FrameCallbacks::setScheduler(
        [engine](FrameCallbacks::Callback callback) { engine->addPostFrameCallback(std::move(callback)); });
    runEntry(context);
    return 0;
}
