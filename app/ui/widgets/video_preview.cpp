/*
 * Plays a media item's video in place with libmpv. Its functions are looked up at run time in the
 * library VideoEngine loaded, and the video is drawn into an OpenGL surface the platform's video
 * output makes. VideoPreview owns one MpvPlayer, which holds the mpv handle and mirrors the
 * observed properties, and one SurfaceBinding, which owns the render context tied to that surface.
 * A coroutine keyed by a load counter fetches the original file, waits for the render context,
 * opens the file and then settles the state. Stage shows the controls and StatusPanel the loading
 * or error text. Callbacks from libmpv's threads reach the UI thread only through queued calls.
 */
#include "ui/widgets/video_preview.h"

#include "core/theme/app_theme.h"
#include "core/utils/errors.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "core/utils/signal_wait.h"
#include "engine/native_services.h"
#include "providers/settings_provider.h"
#include "services/thumbnail_service.h"
#include "services/video_engine.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"

#include <mpv/client.h>
#include <mpv/render_gl.h>

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QGuiApplication>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLWidget>
#include <QPainter>
#include <QSlider>
#include <QTextLayout>
#include <QVBoxLayout>

#include <atomic>
#include <clocale>
#include <dlfcn.h>

namespace video_preview_detail {

namespace {

// text on at most lines lines of width, the last one cut with an ellipsis when it does not fit.
QString elideLines(const QString &text, const QFont &font, int width, int lines) {
    // A zero or negative width returns the text unchanged, with no line limit.
    if (width <= 0)
        return text;
    QTextLayout layout(text, font);
    layout.beginLayout();
    QStringList out;
    int start = 0;
    // Each line before the last takes what QTextLayout fits in width, trimmed. The last line
    // instead elides all remaining text from start. So with lines = 2, a four-line paragraph
    // becomes its first line plus a second line ending in an ellipsis.
    for (int i = 0; i < lines; ++i) {
        QTextLine line = layout.createLine();
        // The layout runs out of lines when the text ends, so short text yields fewer lines than
        // asked.
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (i == lines - 1) {
            out << QFontMetrics(font).elidedText(text.mid(start), Qt::ElideRight, width);
            start = int(text.size());
            break;
        }
        out << text.mid(line.textStart(), line.textLength()).trimmed();
        start = line.textStart() + line.textLength();
    }
    layout.endLayout();
    return out.join(QLatin1Char('\n'));
}

// Counts live mpv handles: raised after mpv_create succeeds, lowered in _destroy, and read by
// VideoPreview::livePlayers.
std::atomic<int> g_livePlayers{0};

// Whether OpenGL surfaces can be shown at all. Qt's offscreen and minimal platforms cannot compose them (adding
// one to a window there brings the window down), and elsewhere a context must be possible.
bool openGlAvailable() {
    // Computed once per process and cached, even if conditions later change.
    static const bool available = [] {
        const QString platform = QGuiApplication::platformName();
        if (platform == QLatin1String("offscreen") || platform == QLatin1String("minimal"))
            return false;
        // A context that can be created and made current on an offscreen surface shows that OpenGL
        // works here.
        QOpenGLContext context;
        if (!context.create())
            return false;
        QOffscreenSurface surface;
        surface.create();
        const bool ok = context.makeCurrent(&surface);
        if (ok)
            context.doneCurrent();
        return ok;
    }();
    return available;
}

} // namespace

// The functions of libmpv's client and render APIs, looked up in the library the video engine loaded.
struct MpvApi {
    decltype(&mpv_create) create = nullptr;
    decltype(&mpv_initialize) initialize = nullptr;
    decltype(&mpv_terminate_destroy) terminateDestroy = nullptr;
    decltype(&mpv_set_option_string) setOptionString = nullptr;
    decltype(&mpv_set_property) setProperty = nullptr;
    decltype(&mpv_set_property_string) setPropertyString = nullptr;
    decltype(&mpv_get_property_string) getPropertyString = nullptr;
    decltype(&mpv_free) free = nullptr;
    decltype(&mpv_command) command = nullptr;
    decltype(&mpv_observe_property) observeProperty = nullptr;
    decltype(&mpv_wait_event) waitEvent = nullptr;
    decltype(&mpv_set_wakeup_callback) setWakeupCallback = nullptr;
    decltype(&mpv_error_string) errorString = nullptr;
    decltype(&mpv_render_context_create) renderCreate = nullptr;
    decltype(&mpv_render_context_set_update_callback) renderSetUpdateCallback = nullptr;
    decltype(&mpv_render_context_render) renderRender = nullptr;
    decltype(&mpv_render_context_free) renderFree = nullptr;

    // The table, or null with the reason in why (libmpv not loaded, or lacking a function).
    static const MpvApi *instance(QString *why) {
        // On success the table is cached. On a missing function the failure text is cached, so
        // lookup is not retried. A missing library is checked again on every call, because failure
        // stays empty then.
        static std::optional<MpvApi> api;
        static QString failure;
        if (api)
            return &*api;
        void *h = VideoEngine::handle();
        if (!h) {
            if (why)
                *why = QStringLiteral("libmpv is not loaded");
            return nullptr;
        }
        if (failure.isEmpty()) {
            MpvApi a;
            QStringList missing;
            auto load = [&](auto &fn, const char *name) {
                // Casts dlsym's void pointer to the exact pointer type of the field being filled.
                fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
                if (!fn)
                    missing << QString::fromLatin1(name);
            };
            load(a.create, "mpv_create");
            load(a.initialize, "mpv_initialize");
            load(a.terminateDestroy, "mpv_terminate_destroy");
            load(a.setOptionString, "mpv_set_option_string");
            load(a.setProperty, "mpv_set_property");
            load(a.setPropertyString, "mpv_set_property_string");
            load(a.getPropertyString, "mpv_get_property_string");
            load(a.free, "mpv_free");
            load(a.command, "mpv_command");
            load(a.observeProperty, "mpv_observe_property");
            load(a.waitEvent, "mpv_wait_event");
            load(a.setWakeupCallback, "mpv_set_wakeup_callback");
            load(a.errorString, "mpv_error_string");
            load(a.renderCreate, "mpv_render_context_create");
            load(a.renderSetUpdateCallback, "mpv_render_context_set_update_callback");
            load(a.renderRender, "mpv_render_context_render");
            load(a.renderFree, "mpv_render_context_free");
            // All or nothing: one missing function leaves no table, and the reason lists every
            // missing name joined by commas.
            if (missing.isEmpty())
                api = a;
            else
                failure = QStringLiteral("libmpv lacks ") + missing.join(QStringLiteral(", "));
        }
        if (api)
            return &*api;
        if (why)
            *why = failure;
        return nullptr;
    }

    // Turns a negative libmpv return code into libmpv's own text.
    QString error(int code) const { return QString::fromUtf8(errorString(code)); }
};

// One libmpv player: its options, the properties the controls show, opening files, and the events drained on
// the UI thread.
class MpvPlayer : public QObject {
public:
    MpvPlayer(const MpvApi &api, bool hardwareAcceleration) : _api(api) {
        // libmpv refuses to start under a numeric locale other than C (a Persian one, for instance).
        std::setlocale(LC_NUMERIC, "C");
        _mpv = _api.create();
        if (!_mpv)
            throw ZarnicException(::tr(QStringLiteral("gallery.video_player_failed")));
        // Raised only once a handle exists, and matched by the decrement in _destroy.
        ++g_livePlayers;
        _api.setOptionString(_mpv, "vo", "libmpv");
        _api.setOptionString(_mpv, "hwdec", hardwareAcceleration ? "auto-safe" : "no");
        // The last frame stays when the video ends, so the view never falls back to black by itself.
        _api.setOptionString(_mpv, "keep-open", "yes");
        // Idle keeps the player alive with no file loaded; ytdl and scripts are off, so only the
        // local file is handled.
        _api.setOptionString(_mpv, "idle", "yes");
        _api.setOptionString(_mpv, "ytdl", "no");
        _api.setOptionString(_mpv, "load-scripts", "no");
        const int rc = _api.initialize(_mpv);
        if (rc < 0) {
            const QString text = _api.error(rc);
            // A throwing constructor runs no destructor, so the handle must be destroyed here or
            // it and the live count would stay.
            _destroy();
            throw ZarnicException(::tr(QStringLiteral("gallery.video_player_start_failed"),
                                       {{QStringLiteral("reason"), text}}));
        }
        // Reply id 0 for all; the formats match the ones _drain reads for each name.
        _api.observeProperty(_mpv, 0, "time-pos", MPV_FORMAT_DOUBLE);
        _api.observeProperty(_mpv, 0, "duration", MPV_FORMAT_DOUBLE);
        _api.observeProperty(_mpv, 0, "pause", MPV_FORMAT_FLAG);
        _api.observeProperty(_mpv, 0, "volume", MPV_FORMAT_DOUBLE);
        _api.observeProperty(_mpv, 0, "mute", MPV_FORMAT_FLAG);
        // The wakeup is set last, once the handle is initialised and observing.
        _api.setWakeupCallback(_mpv, &MpvPlayer::_wakeup, this);
    }

    ~MpvPlayer() override { _destroy(); }

    mpv_handle *handle() const { return _mpv; }

    // Called at most once per drained batch, when any property change arrived.
    std::function<void()> onChange;
    // The file asked for is open (no error) or could not be opened (the error's text).
    std::function<void(std::optional<QString>)> onOpened;

    double position = 0;
    double duration = 0;
    bool paused = false;
    double volume = 100;
    bool muted = false;

    // The pause flag is set before loadfile, so a file opened without autoplay starts paused.
    // _entry is cleared so the old file's ending cannot be taken for this one's.
    void open(const QString &path, bool autoplay) {
        _pendingOpen = true;
        _entry.reset();
        _setFlag("pause", !autoplay);
        const QByteArray file = path.toUtf8();
        const char *cmd[] = {"loadfile", file.constData(), "replace", nullptr};
        const int rc = _api.command(_mpv, cmd);
        // An immediate command failure calls onOpened synchronously, before open returns.
        if (rc < 0)
            _finishOpen(_api.error(rc));
    }

    void togglePause() { _setFlag("pause", !paused); }
    void seek(double seconds) {
        // Negative times clamp to 0 and are sent with three decimals: 12.34567 becomes "12.346"
        // and -2.5 becomes "0.000".
        const QByteArray to = QByteArray::number(qMax(0.0, seconds), 'f', 3);
        const char *cmd[] = {"seek", to.constData(), "absolute", nullptr};
        _api.command(_mpv, cmd);
    }
    void setVolume(double v) {
        // Clamped to 0–100 before it reaches libmpv.
        double value = qBound(0.0, v, 100.0);
        _api.setProperty(_mpv, "volume", MPV_FORMAT_DOUBLE, &value);
    }
    void setMuted(bool on) { _setFlag("mute", on); }

    // Brings the video back after a new render context replaced the one the output was using.
    void reloadVideo() {
        // Nothing happens with no video track or with video already off; otherwise the track is
        // turned off and back on with the same id.
        const std::optional<QString> vid = propertyString("vid");
        if (!vid || *vid == QLatin1String("no"))
            return;
        _api.setPropertyString(_mpv, "vid", "no");
        _api.setPropertyString(_mpv, "vid", vid->toUtf8().constData());
    }

    std::optional<QString> propertyString(const char *name) const {
        // libmpv allocates the string; it is copied into a QString and then given back with
        // mpv_free.
        char *v = _api.getPropertyString(_mpv, name);
        if (!v)
            return std::nullopt;
        QString out = QString::fromUtf8(v);
        _api.free(v);
        return out;
    }

private:
    static void _wakeup(void *ctx) {
        // From one of libmpv's threads: drain on the UI thread. A queued call to a deleted player is dropped,
        // and no wakeup comes after the player is destroyed.
        auto *self = static_cast<MpvPlayer *>(ctx);
        QMetaObject::invokeMethod(self, [self] { self->_drain(); }, Qt::QueuedConnection);
    }

    // A timeout of 0 makes waitEvent non-blocking, so the loop empties whatever is queued and
    // stops at MPV_EVENT_NONE. The loop also ends if the handle is gone.
    void _drain() {
        bool changed = false;
        while (_mpv) {
            mpv_event *e = _api.waitEvent(_mpv, 0);
            if (!e || e->event_id == MPV_EVENT_NONE)
                break;
            switch (e->event_id) {
            case MPV_EVENT_PROPERTY_CHANGE: {
                auto *p = static_cast<mpv_event_property *>(e->data);
                const QByteArray name(p->name);
                if (p->format == MPV_FORMAT_DOUBLE) {
                    const double v = *static_cast<double *>(p->data);
                    if (name == "time-pos")
                        position = v;
                    else if (name == "duration")
                        duration = v;
                    else if (name == "volume")
                        volume = v;
                } else if (p->format == MPV_FORMAT_FLAG) {
                    // libmpv passes flags as int.
                    const bool v = *static_cast<int *>(p->data) != 0;
                    if (name == "pause")
                        paused = v;
                    else if (name == "mute")
                        muted = v;
                } else if (p->format == MPV_FORMAT_NONE && name == "time-pos") {
                    position = 0;
                }
                // Set for any property change, so onChange also fires for a name not mirrored
                // here.
                changed = true;
                break;
            }
            case MPV_EVENT_START_FILE:
                // The entry id of the starting file, so an end-of-file error can be matched to the
                // file asked for.
                _entry = static_cast<mpv_event_start_file *>(e->data)->playlist_entry_id;
                break;
            case MPV_EVENT_FILE_LOADED:
                // Only an open still pending reports, so later loads of the same file do not call
                // onOpened again.
                if (_pendingOpen)
                    _finishOpen(std::nullopt);
                break;
            // With no START_FILE seen yet, _entry is empty and any error ending counts.
            case MPV_EVENT_END_FILE: {
                auto *end = static_cast<mpv_event_end_file *>(e->data);
                // Replacing a file ends the old one without an error; only a failure of the one asked for counts.
                if (_pendingOpen && end->reason == MPV_END_FILE_REASON_ERROR &&
                    (!_entry || *_entry == end->playlist_entry_id))
                    _finishOpen(_api.error(end->error));
                break;
            }
            default: break;
            }
        }
        if (changed && onChange)
            onChange();
    }

    void _finishOpen(std::optional<QString> error) {
        // Cleared before the callback, so only one onOpened comes per open even if more events
        // follow.
        _pendingOpen = false;
        if (onOpened)
            onOpened(std::move(error));
    }

    void _setFlag(const char *name, bool on) {
        int value = on ? 1 : 0;
        _api.setProperty(_mpv, name, MPV_FORMAT_FLAG, &value);
    }

    void _destroy() {
        if (!_mpv)
            return;
        // The wakeup is removed before the handle is destroyed; this is what keeps wakeups from
        // arriving after destruction.
        _api.setWakeupCallback(_mpv, nullptr, nullptr);
        _api.terminateDestroy(_mpv);
        _mpv = nullptr;
        --g_livePlayers;
    }

    // A reference to the cached MpvApi table, which lives in a function-local static for the rest
    // of the process.
    const MpvApi &_api;
    mpv_handle *_mpv = nullptr;
    bool _pendingOpen = false;
    std::optional<int64_t> _entry;
};

// Binds a player to an OpenGL surface of the host's video output: makes the render context once the surface
// can draw, draws the current frame whenever the surface paints, repaints when libmpv has a new frame, and
// frees the render context before the surface's OpenGL context goes away (Qt makes a new one when the surface
// moves to another window; the next paint then makes a new render context).
class SurfaceBinding : public QObject {
public:
    SurfaceBinding(const MpvApi &api, MpvPlayer &player, QOpenGLWidget *surface)
        : _api(api), _player(player), _surface(surface) {
        // The frame drawn stays in the framebuffer; Qt's own paint adds nothing to it.
        surface->setUpdateBehavior(QOpenGLWidget::PartialUpdate);
        // The filter sees each Paint event before the surface's own paintEvent runs.
        surface->installEventFilter(this);
    }
    ~SurfaceBinding() override { release(); }

    // Called after each attempt to make the render context: none on success, else the reason.
    std::function<void(std::optional<QString>)> onReady;

    bool ready() const { return _ctx != nullptr; }
    bool failed() const { return _failed; }

    // Disconnects first, so the aboutToBeDestroyed hook cannot call release again. The surface's
    // context is made current only if the surface still has one, since the render context must be
    // freed with it current.
    void release() {
        if (!_ctx)
            return;
        QObject::disconnect(_contextGone);
        const bool current = _surface && _surface->context();
        if (current)
            _surface->makeCurrent();
        _api.renderFree(_ctx);
        _ctx = nullptr;
        if (current)
            _surface->doneCurrent();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (watched == _surface && event->type() == QEvent::Paint)
            _paint();
        // Returns false, so the surface still handles the paint itself after this drawing.
        return false;
    }

private:
    void _paint() {
        if (!_surface)
            return;
        // A surface without a working context reports the no-OpenGL text once, through _fail.
        if (!_surface->isValid()) {
            _fail(::tr(QStringLiteral("gallery.video_no_opengl")));
            return;
        }
        _surface->makeCurrent();
        // The render context is made lazily on the first paint with the context current, and never
        // again after a failure.
        if (!_ctx && !_failed)
            _create();
        QOpenGLFunctions *gl = _surface->context()->functions();
        gl->glClearColor(0, 0, 0, 1);
        // Cleared to black on every paint, so a surface without a render context shows black.
        gl->glClear(GL_COLOR_BUFFER_BIT);
        if (!_ctx)
            return;
        const qreal dpr = _surface->devicePixelRatioF();
        // The framebuffer is sized in device pixels. For example, a 640 × 360 surface at ratio 1.5
        // gives 960 × 540.
        mpv_opengl_fbo fbo{int(_surface->defaultFramebufferObject()), int(_surface->width() * dpr),
                           int(_surface->height() * dpr), 0};
        // OpenGL's bottom-up framebuffer needs libmpv to flip its output.
        int flipY = 1;
        mpv_render_param params[] = {{MPV_RENDER_PARAM_OPENGL_FBO, &fbo},
                                     {MPV_RENDER_PARAM_FLIP_Y, &flipY},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        _api.renderRender(_ctx, params);
    }

    void _create() {
        // _procAddress resolves names through the current context, which _paint has just made
        // current.
        mpv_opengl_init_params gl{&SurfaceBinding::_procAddress, nullptr};
        mpv_render_param params[] = {{MPV_RENDER_PARAM_API_TYPE, const_cast<char *>(MPV_RENDER_API_TYPE_OPENGL)},
                                     {MPV_RENDER_PARAM_OPENGL_INIT_PARAMS, &gl},
                                     {MPV_RENDER_PARAM_INVALID, nullptr}};
        const int rc = _api.renderCreate(&_ctx, _player.handle(), params);
        if (rc < 0) {
            // Nulled after a failed create, so ready() stays false and release has nothing to
            // free.
            _ctx = nullptr;
            _fail(::tr(QStringLiteral("gallery.video_output_failed"),
                       {{QStringLiteral("reason"), _api.error(rc)}}));
            return;
        }
        _api.renderSetUpdateCallback(_ctx, &SurfaceBinding::_onUpdate, this);
        // A direct connection, so release runs while the dying context still exists and can be
        // made current.
        _contextGone = QObject::connect(_surface->context(), &QOpenGLContext::aboutToBeDestroyed, this,
                                        [this] { release(); }, Qt::DirectConnection);
        // From the second creation on, the video output is rebuilt against the new render context.
        if (_everCreated)
            _player.reloadVideo();
        _everCreated = true;
        // onReady gets no reason on each successful creation, including recreations after a
        // context change.
        if (onReady)
            onReady(std::nullopt);
    }

    void _fail(const QString &why) {
        // Only the first failure is reported; _failed also stops any further _create.
        if (_failed)
            return;
        _failed = true;
        if (onReady)
            onReady(why);
    }

    static void *_procAddress(void *, const char *name) {
        QOpenGLContext *ctx = QOpenGLContext::currentContext();
        // Null when no context is current.
        return ctx ? reinterpret_cast<void *>(ctx->getProcAddress(name)) : nullptr;
    }

    static void _onUpdate(void *ctx) {
        // From libmpv's render thread; no call comes after the render context is freed.
        auto *self = static_cast<SurfaceBinding *>(ctx);
        QMetaObject::invokeMethod(
            self,
            [self] {
                // The surface may be gone by the time the queued call runs.
                if (self->_surface)
                    self->_surface->update();
            },
            Qt::QueuedConnection);
    }

    const MpvApi &_api;
    MpvPlayer &_player;
    QPointer<QOpenGLWidget> _surface;
    mpv_render_context *_ctx = nullptr;
    QMetaObject::Connection _contextGone;
    bool _everCreated = false;
    bool _failed = false;
};

// The video on a black fill with the desktop controls under it: play and pause, position, seek bar,
// duration, mute, volume and full screen.
class Stage : public QWidget {
public:
    // The stage starts as a child of the view; full screen moves it to another parent and back.
    explicit Stage(VideoPreview *view) : QWidget(view), _view(view) {
        setObjectName(QStringLiteral("videoStage"));
        setAttribute(Qt::WA_StyledBackground, false);
        _column = new QVBoxLayout(this);
        _column->setContentsMargins(0, 0, 0, 0);
        _column->setSpacing(0);
        // Holds the video's place until setSurface replaces it; without a surface it stays, and
        // the stage paints black there.
        _placeholder = new QWidget(this);
        _column->addWidget(_placeholder, 1);

        auto *bar = new QWidget(this);
        bar->setObjectName(QStringLiteral("videoControls"));
        auto *row = new QHBoxLayout(bar);
        row->setContentsMargins(8, 4, 12, 4);
        row->setSpacing(6);
        const QColor white(Qt::white);
        _play = new ToolIconButton(Icon::pause, QString(), [view] { view->togglePause(); }, false, white, bar);
        _play->setObjectName(QStringLiteral("videoPlayPause"));
        _time = new QLabel(bar);
        _time->setObjectName(QStringLiteral("videoPosition"));
        _seek = new QSlider(Qt::Horizontal, bar);
        _seek->setObjectName(QStringLiteral("videoSeek"));
        _seek->setFocusPolicy(Qt::NoFocus);
        // An empty range until sync learns the duration.
        _seek->setRange(0, 0);
        // The slider works in milliseconds, so its value is divided by 1000 to give seconds.
        QObject::connect(_seek, &QSlider::sliderReleased, this, [this] { _view->seek(_seek->value() / 1000.0); });
        // actionTriggered comes before the slider's value moves, so the value is read in a queued
        // call once it has moved.
        QObject::connect(_seek, &QSlider::actionTriggered, this, [this](int action) {
            // A click on the groove jumps there at once; a drag seeks when released.
            if (action != QAbstractSlider::SliderMove)
                QMetaObject::invokeMethod(this, [this] { _view->seek(_seek->value() / 1000.0); }, Qt::QueuedConnection);
        });
        _mute = new ToolIconButton(Icon::volumeUp, QString(), [view] { view->toggleMute(); }, false, white, bar);
        _mute->setObjectName(QStringLiteral("videoMute"));
        _volume = new QSlider(Qt::Horizontal, bar);
        _volume->setObjectName(QStringLiteral("videoVolume"));
        _volume->setFocusPolicy(Qt::NoFocus);
        _volume->setRange(0, 100);
        _volume->setFixedWidth(90);
        // _updating is set while sync writes the slider, so echoing the player's own volume back
        // to it is avoided.
        QObject::connect(_volume, &QSlider::valueChanged, this, [this](int v) {
            if (!_updating)
                _view->setVolume(v);
        });
        _full = new ToolIconButton(Icon::fullscreen, QString(), [view] { view->setFullScreen(!view->isFullScreen()); },
                                   false, white, bar);
        _full->setObjectName(QStringLiteral("videoFullScreen"));
        row->addWidget(_play);
        row->addWidget(_time);
        row->addWidget(_seek, 1);
        row->addWidget(_mute);
        row->addWidget(_volume);
        row->addWidget(_full);
        _column->addWidget(bar);
        _bar = bar;
        // Position and duration are machine text: the same order in both directions.
        bar->setLayoutDirection(Qt::LeftToRight);
    }

    void setSurface(QWidget *surface) {
        // Can run only once: the placeholder is deleted and set to null here.
        _column->replaceWidget(_placeholder, surface);
        delete _placeholder;
        _placeholder = nullptr;
        surface->setObjectName(QStringLiteral("videoSurface"));
        // Without focus on the surface, keys reach the stage.
        surface->setFocusPolicy(Qt::NoFocus);
    }

    // Shows the player's state on the controls.
    void sync() {
        const bool fa = underPersian();
        _updating = true;
        _play->setIcon(_view->isPaused() ? Icon::playArrow : Icon::pause);
        _play->setTooltip(::tr(_view->isPaused() ? "gallery.video_play" : "gallery.video_pause"));
        _time->setText(Fmt::seconds(_view->position(), fa) + QStringLiteral(" / ") + Fmt::seconds(_view->duration(), fa));
        // The range is in milliseconds: a duration of 83.4 s gives 0–83400. The value is not moved
        // while the user drags the handle.
        _seek->setRange(0, int(_view->duration() * 1000));
        if (!_seek->isSliderDown())
            _seek->setValue(int(_view->position() * 1000));
        _mute->setIcon(_view->isMuted() ? Icon::volumeOff : Icon::volumeUp);
        _mute->setTooltip(::tr(_view->isMuted() ? "gallery.video_unmute" : "gallery.video_mute"));
        // The slider holds whole numbers, so the volume is rounded.
        _volume->setValue(int(qRound(_view->volume())));
        _full->setIcon(_view->isFullScreen() ? Icon::fullscreenExit : Icon::fullscreen);
        _full->setTooltip(::tr(_view->isFullScreen() ? "gallery.video_exit_full_screen" : "gallery.video_full_screen"));
        // The palette and font are set on every sync, so theme changes made since the last sync
        // are applied.
        QPalette pal = _time->palette();
        pal.setColor(QPalette::WindowText, Qt::white);
        _time->setPalette(pal);
        _time->setFont(AppThemeX::text(this).labelMedium.font());
        // The whole bar is disabled without a player or while an error shows.
        _bar->setEnabled(_view->hasPlayer());
        _updating = false;
    }

    std::function<void()> onEscape;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.fillRect(rect(), Qt::black);
        // The control bar gets its own dark fill under its geometry, over the black.
        p.fillRect(_bar->geometry(), QColor(24, 24, 28));
    }
    void keyPressEvent(QKeyEvent *event) override {
        // Escape is taken only when onEscape is set; otherwise it goes to the base class.
        if (event->key() == Qt::Key_Escape && onEscape) {
            onEscape();
            event->accept();
            return;
        }
        // Auto-repeat is ignored, so holding Space toggles pause only once.
        if (event->key() == Qt::Key_Space && !event->isAutoRepeat()) {
            _view->togglePause();
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }

private:
    VideoPreview *_view;
    QVBoxLayout *_column;
    QWidget *_placeholder;
    QWidget *_bar;
    ToolIconButton *_play;
    QLabel *_time;
    QSlider *_seek;
    ToolIconButton *_mute;
    QSlider *_volume;
    ToolIconButton *_full;
    bool _updating = false;
};

// A centred glass panel with a spinner or an icon and at most two lines of text.
class StatusPanel : public QWidget {
public:
    explicit StatusPanel(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("videoStatus"));
        auto *content = new QWidget;
        auto *row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        _spinner = new CircularProgress(18, 2, std::nullopt, content);
        _icon = new QLabel(content);
        _icon->setFixedSize(22, 22);
        _text = new QLabel(content);
        _text->setObjectName(QStringLiteral("videoStatusText"));
        // The text can be selected with the mouse, for example to copy an error.
        _text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        row->addWidget(_spinner, 0, Qt::AlignVCenter);
        row->addWidget(_icon, 0, Qt::AlignVCenter);
        row->addWidget(_text, 1, Qt::AlignVCenter);
        _panel = new GlassPanel(content, QMargins(16, 12, 18, 12), 18, this);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(_panel);
    }

    void showState(bool busy, const QString &text) {
        _busy = busy;
        _fullText = text;
        // Busy shows the spinner; otherwise the error icon is shown, in the muted token colour.
        _spinner->setVisible(busy);
        _icon->setVisible(!busy);
        const AppTokens &t = AppThemeX::tokens(this);
        if (!busy)
            _icon->setPixmap(MaterialIcons::pixmap(Icon::errorOutline, t.muted, 20, devicePixelRatioF()));
        const QFont font = AppThemeX::text(this).bodyMedium.font();
        _text->setFont(font);
        QPalette pal = _text->palette();
        pal.setColor(QPalette::WindowText, AppThemeX::colors(this).onSurface);
        _text->setPalette(pal);
        // At most two lines of 360 px are shown. The full text stays in _fullText and in the
        // "plainText" property.
        _text->setText(elideLines(text, font, maxTextWidth, 2));
        _text->setProperty("plainText", text);
        // The panel takes its new size here, before _layoutStatus centres it.
        adjustSize();
        QWidget::show();
    }

    QString text() const { return _fullText; }
    bool busy() const { return _busy; }
    static constexpr int maxTextWidth = 360;

private:
    GlassPanel *_panel;
    CircularProgress *_spinner;
    QLabel *_icon;
    QLabel *_text;
    QString _fullText;
    bool _busy = true;
};

} // namespace video_preview_detail

using namespace video_preview_detail;

VideoPreview::VideoPreview(const AppContext &context, MediaItemPtr item, std::shared_ptr<ThumbnailService> thumbnails,
                           bool autoplay, QWidget *parent)
    : QWidget(parent), _context(context), _item(std::move(item)), _thumbnails(std::move(thumbnails)),
      _autoplay(autoplay), _hwAccel(context.settings && context.settings->videoHardwareAcceleration) {
    setObjectName(QStringLiteral("videoPreview"));
    _stage = new Stage(this);
    _stage->onEscape = [this] { setFullScreen(false); };
    _status = new StatusPanel(this);

    QString why;
    const MpvApi *api = MpvApi::instance(&why);
    if (!api) {
        // Without a table there is no player, only the reason shown as the error.
        _error = ::tr(QStringLiteral("gallery.video_player_start_failed"), {{QStringLiteral("reason"), why}});
    } else {
        try {
            _player = std::make_unique<MpvPlayer>(*api, _hwAccel);
        } catch (const std::exception &e) {
            // A constructor that throws leaves _player null and its message as the error.
            _error = shownException(e);
        }
    }

    // Without a platform or working OpenGL no surface is asked for.
    VideoOutput *output = _context.platform && openGlAvailable() ? _context.platform->videoOutput() : nullptr;
    QWidget *made = output ? output->createSurface(_stage) : nullptr;
    auto *surface = qobject_cast<QOpenGLWidget *>(made);
    if (!surface) {
        // A widget that is not an OpenGL widget is deleted, and the view reports it has no video
        // output.
        delete made;
        _surfaceError = ::tr("gallery.video_no_output");
    } else {
        _stage->setSurface(surface);
        // The view filters the surface too, for double-clicks.
        surface->installEventFilter(this);
        if (_player) {
            // A binding is made only when a player exists; a surface without a player stays black.
            _binding = std::make_unique<SurfaceBinding>(*api, *_player, surface);
            _binding->onReady = [this](std::optional<QString> failure) {
                if (failure) {
                    _surfaceError = failure;
                    // While loading, a failure is only recorded, and _load shows it after
                    // surfaceReady. Otherwise it is shown at once.
                    if (!_loading)
                        _setState(false, _surfaceError);
                }
                // Emitted on failure and on success, so a _load waiting for the surface always
                // resumes.
                emit surfaceReady();
            };
        }
    }
    if (_player) {
        _player->onChange = [this] { _onPlayerEvent(); };
        _player->onOpened = [this](std::optional<QString> failure) {
            // The error is stored before openFinished fires, so _load reads it right after its
            // wait ends.
            _openError = std::move(failure);
            emit openFinished();
        };
    }
    // A player error wins over a surface error.
    if (!_error && _surfaceError)
        _error = _surfaceError;
    // Loading starts only without an error; with one, _load returns at once.
    _loading = !_error;
    _setState(_loading, _error);
    _load(this, ++_loadId);
}

VideoPreview::~VideoPreview() {
    // Raising the counter makes any running _load stale, so it stops at its next check.
    ++_loadId;
    // Leaving full screen puts the stage back under this view and restores the window state.
    if (_fullScreen && _stage)
        setFullScreen(false);
    // The render context goes before the player, each while the surface still stands.
    _binding.reset();
    _player.reset();
}

void VideoPreview::setItem(MediaItemPtr item) {
    // A null item or one with the same path is ignored.
    if (!item || (_item && item->path() == _item->path()))
        return;
    _item = std::move(item);
    // Without a player the new item is kept but nothing loads.
    if (!_player)
        return;
    _setState(true, std::nullopt);
    _load(this, ++_loadId);
}

QCoro::Task<> VideoPreview::_load(QPointer<VideoPreview> self, int loadId) {
    // Stale when the view is gone or a newer load has started; it is checked after every await.
    auto stale = [&] { return !self || self->_loadId != loadId; };
    if (stale() || !self->_loading)
        co_return;
    // Copied before the first await, so a later setItem does not change what this load works on.
    const std::shared_ptr<ThumbnailService> service = self->_thumbnails;
    const MediaItemPtr item = self->_item;
    if (!service) {
        // Nothing to play: the empty player shows.
        self->_setState(false, std::nullopt);
        co_return;
    }
    try {
        const std::optional<QString> file = co_await service->original(item);
        if (stale())
            co_return;
        // No original file gives the generic video-failed text.
        if (!file) {
            self->_setState(false, ::tr("gallery.video_failed"));
            co_return;
        }
        // libmpv sets up its video output when the file opens, so the render context must stand first.
        if (self->_binding && !self->_binding->ready() && !self->_surfaceError) {
            // Resumes on surfaceReady, which onReady emits for success and failure alike.
            SignalWait ready(self.data(), &VideoPreview::surfaceReady);
            co_await std::move(ready);
            if (stale())
                co_return;
        }
        if (self->_surfaceError) {
            self->_setState(false, self->_surfaceError);
            co_return;
        }
        // The wait is set up before open. A failing loadfile calls onOpened, and so emits
        // openFinished, before open returns.
        SignalWait opened(self.data(), &VideoPreview::openFinished);
        // Cleared so a stale error from an earlier open cannot remain.
        self->_openError.reset();
        self->_player->open(*file, self->_autoplay);
        co_await std::move(opened);
        if (stale())
            co_return;
        // No open error means the video is shown ready; an error shows the panel.
        self->_setState(false, self->_openError);
    } catch (const std::exception &e) {
        // A stale load drops its error too.
        if (stale())
            co_return;
        self->_setState(false, shownException(e));
    }
}

// An error hides the stage and shows the panel with its icon. Loading shows the spinner over the
// visible stage. Otherwise the panel hides. Each case then syncs the controls and re-centres the
// panel.
void VideoPreview::_setState(bool loading, std::optional<QString> error) {
    _loading = loading;
    _error = std::move(error);
    if (_error) {
        _stage->setVisible(false);
        _status->showState(false, *_error);
    } else if (_loading) {
        // The surface stays shown under the panel: it can only make its render context while shown.
        _stage->setVisible(true);
        _status->showState(true, ::tr("gallery.video_loading"));
    } else {
        _stage->setVisible(true);
        _status->hide();
    }
    _stage->sync();
    _layoutStatus();
    emit stateChanged();
}

void VideoPreview::_onPlayerEvent() {
    _stage->sync();
    emit stateChanged();
}

void VideoPreview::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    // In full screen the stage belongs to the host, and eventFilter resizes it instead.
    if (!_fullScreen)
        _stage->setGeometry(rect());
    _layoutStatus();
}

void VideoPreview::_layoutStatus() {
    if (_status->isHidden())
        return;
    // Centred and bounded by the view. For example, a view of 300 × 200 with a hint of 400 × 60
    // gives 300 × 60 at (0, 70).
    const QSize hint = _status->sizeHint().boundedTo(size());
    _status->setGeometry((width() - hint.width()) / 2, (height() - hint.height()) / 2, hint.width(), hint.height());
    // Raised so it stays above the stage.
    _status->raise();
}

bool VideoPreview::eventFilter(QObject *watched, QEvent *event) {
    // A double-click on the surface toggles full screen only while a player is usable; the event
    // then goes no further.
    if (watched == surface() && event->type() == QEvent::MouseButtonDblClick && hasPlayer()) {
        setFullScreen(!_fullScreen);
        return true;
    }
    // While full screen, the stage follows the size of the host it covers.
    if (_fullScreen && watched == _stage->parentWidget() && event->type() == QEvent::Resize)
        _stage->setGeometry(_stage->parentWidget()->rect());
    return QWidget::eventFilter(watched, event);
}

// False while an error shows, even if a player exists.
bool VideoPreview::hasPlayer() const { return _player != nullptr && !_error; }
double VideoPreview::position() const { return _player ? _player->position : 0; }
double VideoPreview::duration() const { return _player ? _player->duration : 0; }
// With no player the controls show the play icon.
bool VideoPreview::isPaused() const { return _player ? _player->paused : true; }
double VideoPreview::volume() const { return _player ? _player->volume : 0; }
bool VideoPreview::isMuted() const { return _player && _player->muted; }

void VideoPreview::togglePause() {
    if (_player)
        _player->togglePause();
}

void VideoPreview::seek(double seconds) {
    if (_player)
        _player->seek(seconds);
}

void VideoPreview::setVolume(double volume) {
    if (_player)
        _player->setVolume(volume);
}

void VideoPreview::toggleMute() {
    if (_player)
        _player->setMuted(!_player->muted);
}

void VideoPreview::setFullScreen(bool on) {
    if (on == _fullScreen)
        return;
    QWidget *win = window();
    if (on) {
        // The stage covers the whole window from the outermost widget that holds this view (the dialog), so
        // it stays in the same window and keeps its OpenGL context.
        QWidget *host = this;
        // Walks up to the widget directly under the window.
        while (host->parentWidget() && host->parentWidget() != win)
            host = host->parentWidget();
        // When the view is itself directly under the window there is no host, and full screen is
        // not entered.
        if (host == this)
            return;
        _fullScreen = true;
        // The window state and the focused widget are saved before anything changes, so leaving
        // full screen can restore both.
        _windowState = win->windowState();
        _focusBefore = QApplication::focusWidget();
        _stage->setParent(host);
        _stage->setGeometry(host->rect());
        host->installEventFilter(this);
        _stage->show();
        _stage->raise();
        _stage->setFocusPolicy(Qt::StrongFocus);
        _stage->setFocus();
        // Adds the full-screen flag to the saved state.
        win->setWindowState(_windowState | Qt::WindowFullScreen);
    } else {
        _fullScreen = false;
        // The event filter comes off the host before the stage leaves it.
        if (QWidget *host = _stage->parentWidget())
            host->removeEventFilter(this);
        _stage->setFocusPolicy(Qt::NoFocus);
        _stage->setParent(this);
        _stage->setGeometry(rect());
        // The stage is shown again only when no error is showing.
        _stage->setVisible(!_error);
        // The status panel goes back above the stage.
        _status->raise();
        if (win)
            win->setWindowState(_windowState);
        // The keys go back to where they were (the dialog around the view).
        if (_focusBefore)
            _focusBefore->setFocus();
    }
    _stage->sync();
    emit stateChanged();
}

// Searches under the stage, which holds the surface even while full screen; null when there is
// none.
QOpenGLWidget *VideoPreview::surface() const { return _stage->findChild<QOpenGLWidget *>(); }

std::optional<QString> VideoPreview::playerProperty(const char *name) const {
    // Null without a player, or when libmpv has no value for the name.
    return _player ? _player->propertyString(name) : std::nullopt;
}

// The count of live mpv handles in the process, across every VideoPreview.
int VideoPreview::livePlayers() { return g_livePlayers.load(); }
