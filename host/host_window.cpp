/*
 * Builds the main window and its helpers: DPI scaling of the starting geometry, a dark or light
 * title-bar hint driven by the desktop settings portal, the multi-size icon, and fitting a framed
 * window onto a screen's free area. CreateNativeWindow scales the geometry, sets the title and
 * icon and attaches a TitleBarTheme, then OnWindowCreated makes the engine and its view, registers
 * the plug-ins and the delete channel, and starts the engine. The window stays hidden until the
 * engine's first frame. Closing it with quit-when-closed set asks the engine to exit, and the loop
 * ends at the first of the engine's answer or exitWait. Destruction shuts the delete channel down
 * before the engine goes.
 */
#include "host/host_window.h"

#include "host/delete_channel.h"
#include "host/gphoto2_portable_devices.h"
#include "host/native_plugins.h"

#include <QCloseEvent>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QImageReader>
#include <QPixmap>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstring>

// Example: origin (10,10) and size 1280x820 at scale 1.5 give (15,15,1920,1230); at scale 0.75 the
// origin becomes (7,7).
QRect ScaleForDpi(QPoint origin, QSize size, double scale) {
    auto scaled = [scale](int v) { return int(std::trunc(v * scale)); };
    return QRect(scaled(origin.x()), scaled(origin.y()), scaled(size.width()), scaled(size.height()));
}

namespace {

// Blocks for the server's reply. Because only_if_exists is 0, the atom is created when absent. A
// failed request gives XCB_ATOM_NONE. xcb allocates the reply with malloc, so it is released with
// free.
xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    auto cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

// Writes the hint as an 8-bit UTF8_STRING property on the window's X11 window, replacing any
// earlier value. winId() creates the native window if it does not exist yet. Without an X11
// connection or either atom, nothing is sent.
void setThemeVariant(QWidget *window, bool dark) {
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window)
        return;
    // The offscreen platform answers as X11 too, without a connection.
    xcb_connection_t *connection = x11->connection();
    if (!connection)
        return;
    const xcb_atom_t property = internAtom(connection, "_GTK_THEME_VARIANT");
    const xcb_atom_t type = internAtom(connection, "UTF8_STRING");
    if (property == XCB_ATOM_NONE || type == XCB_ATOM_NONE)
        return;
    const char *value = dark ? "dark" : "light";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), property, type, 8,
                        uint32_t(std::strlen(value)), value);
    // Sends the request at once instead of leaving it in xcb's buffer until some later flush.
    xcb_flush(connection);
}

} // namespace

// Address and interface of the desktop settings portal, then the namespace and key of its
// color-scheme setting.
const QString kPortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kPortalSettings = QStringLiteral("org.freedesktop.portal.Settings");
const QString kAppearance = QStringLiteral("org.freedesktop.appearance");
const QString kColorScheme = QStringLiteral("color-scheme");

// Parented to the window, so it is destroyed with it. Without a connected bus nothing is read and
// dark() stays empty. The change signal is connected before the first Read, so a change that
// arrives while the Read is pending still reaches _apply.
TitleBarTheme::TitleBarTheme(QWidget *window, QDBusConnection bus)
    : QObject(window), _window(window), _bus(bus) {
    if (!_bus.isConnected())
        return;
    // The slot is found by its parameter types' names, which only a registered type has.
    qRegisterMetaType<QDBusVariant>();
    _bus.connect(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("SettingChanged"), this,
                 SLOT(_settingChanged(QString, QString, QDBusVariant)));
    _read();
}

void TitleBarTheme::_read() {
    auto message =
        QDBusMessage::createMethodCall(kPortalService, kPortalPath, kPortalSettings, QStringLiteral("Read"));
    message << kAppearance << kColorScheme;
    // Asynchronous, with a 2000 ms timeout, so the constructor never waits on the portal. The
    // answer arrives later through the event loop, and the watcher deletes itself once it has been
    // handled.
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(message, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (!reply.isError()) // unreadable: the title bar keeps the system default
            _apply(QVariant::fromValue(reply.value()));
    });
}

// SettingChanged fires for every portal setting; only the appearance color-scheme is acted on.
void TitleBarTheme::_settingChanged(const QString &ns, const QString &key, const QDBusVariant &value) {
    if (ns == kAppearance && key == kColorScheme)
        _apply(QVariant::fromValue(value));
}

// Example: a Read reply holding QDBusVariant(QDBusVariant(uint 1)) is unwrapped twice to 1, so the
// dark variant is set. A value that is not a number fails toUUInt and changes nothing, and so does
// a window that is already gone (the QPointer is null).
void TitleBarTheme::_apply(const QVariant &colorScheme) {
    QVariant value = colorScheme;
    // Read wraps the setting in one variant more than it has; some portals wrap it twice.
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint scheme = value.toUInt(&ok);
    if (!ok || !_window)
        return;
    _dark = scheme == 1; // 1: prefers dark; 0 (no preference) and 2 get the light bar
    setThemeVariant(_window, *_dark);
    emit applied();
}

// Returns an empty icon when the resource cannot be read. With a non-square source,
// KeepAspectRatio leaves the shorter side below each listed size.
QIcon HostIcon() {
    // Read as PNG by the built-in reader: guessing the format would load every image plug-in at start.
    QImageReader reader(QStringLiteral(":/zarnic/logo_tight.png"), "png");
    reader.setAutoDetectImageFormat(false);
    const QImage source = reader.read();
    QIcon icon;
    if (source.isNull())
        return icon;
    for (int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addPixmap(
            QPixmap::fromImage(source.scaled(size, size, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    return icon;
}

// Example: area (0,0,1920,1040), frame 1/30/1/1 (left/top/right/bottom), rect (1800,100,400,300),
// minimum 200x150. The width stays 400 and the height 300. The frame's left edge is 1799, moved
// back to 1920-402=1518, so the result is (1519,100,400,300). An invalid area returns rect
// unchanged. A minimum larger than the area leaves the window overflowing right and bottom.
QRect FitIntoArea(QRect rect, QMargins frame, QRect area, QSize minimum) {
    if (!area.isValid())
        return rect;
    const int width =
        std::max(std::min(rect.width(), area.width() - frame.left() - frame.right()), minimum.width());
    const int height =
        std::max(std::min(rect.height(), area.height() - frame.top() - frame.bottom()), minimum.height());
    // The frame's top-left corner, moved back into the area (the top edge wins when the window cannot fit).
    auto place = [](int outer, int outerSize, int areaStart, int areaSize) {
        return std::max(std::min(outer, areaStart + areaSize - outerSize), areaStart);
    };
    const int x =
        place(rect.x() - frame.left(), width + frame.left() + frame.right(), area.x(), area.width());
    const int y =
        place(rect.y() - frame.top(), height + frame.top() + frame.bottom(), area.y(), area.height());
    return QRect(x + frame.left(), y + frame.top(), width, height);
}

// Closing this window alone does not quit the application; quitting goes through EndApplication.
// The zero margins and spacing let the engine's view fill the whole window.
HostWindow::HostWindow(EngineProject project) : _project(std::move(project)) {
    setAttribute(Qt::WA_QuitOnClose, false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

HostWindow::~HostWindow() {
    OnWindowDestroyed();
}

// Uses the screen under origin, else the primary screen. The scale is the logical DPI over 96 (120
// dpi gives 1.25), and 1 when there is no screen at all. The window is not shown here.
bool HostWindow::CreateNativeWindow(const QString &title, QPoint origin, QSize size) {
    QScreen *screen = QGuiApplication::screenAt(origin);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const double scale = screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
    setWindowTitle(title);
    setWindowIcon(HostIcon());
    setGeometry(ScaleForDpi(origin, size, scale));
    _titleBarTheme = new TitleBarTheme(this, QDBusConnection::sessionBus());
    return OnWindowCreated();
}

// On either failure the engine is dropped and error() explains why. The view is made at the
// window's already scaled size. The plug-ins and a delete channel with its own gphoto2 device
// layer are registered before start() is called.
bool HostWindow::OnWindowCreated() {
    _engine = std::make_unique<Engine>(_project);
    if (!_engine->ok()) {
        _error = _engine->error();
        _engine.reset();
        return false;
    }
    QWidget *view = _engine->createView(size());
    if (!view) {
        _error = QStringLiteral("The engine's view cannot be created.");
        _engine.reset();
        return false;
    }
    RegisterPlugins(*_engine, this);
    RegisterDeleteChannel(_engine->messenger(), std::make_shared<portable::Gphoto2PortableDevices>());
    EmbedChildView(view);
    // The first frame is what shows the window, so it never appears before the engine has drawn.
    _engine->setNextFrameCallback([this] { OnFirstFrame(); });
    _engine->start();
    update();
    return true;
}

void HostWindow::EmbedChildView(QWidget *view) {
    layout()->addWidget(view);
    view->setFocus();
}

// Does nothing when the window is already visible, for example when the window-manager plug-in has
// shown it.
void HostWindow::OnFirstFrame() {
    if (!isVisible())
        showNormal();
}

// _engine is non-null only after OnWindowCreated succeeded, which is also the only case in which
// the channel was registered.
void HostWindow::OnWindowDestroyed() {
    // No delete worker may outlive the engine it answers.
    if (_engine)
        ShutdownDeleteChannel();
    _engine.reset();
}

// The frame margins are the gaps between frameGeometry and geometry. For example, client
// (100,130,800,600) inside outer (99,100,802,631) gives 1 left, 30 top, 1 right and 1 bottom.
// setGeometry runs only when FitIntoArea actually changed something.
void HostWindow::KeepOnScreen() {
    QScreen *screen = this->screen() ? this->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QRect client = geometry();
    const QRect outer = frameGeometry();
    const QMargins frame(client.left() - outer.left(), client.top() - outer.top(),
                         outer.right() - client.right(), outer.bottom() - client.bottom());
    const QRect fitted = FitIntoArea(client, frame, screen->availableGeometry(), minimumSize());
    if (fitted != client)
        setGeometry(fitted);
}

// A zero-delay timer runs after this event has returned.
void HostWindow::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    // The frame's extent is known once the window manager has framed the window.
    QTimer::singleShot(0, this, [this] { KeepOnScreen(); });
}

// The base handler accepts the event, so the application ends unless a later handler has ignored
// the close.
void HostWindow::closeEvent(QCloseEvent *event) {
    QWidget::closeEvent(event);
    if (_quitWhenClosed && event->isAccepted())
        EndApplication();
}

// The _ending guard keeps a second close from starting another timer and another exit request. The
// timer's context is qApp, not the window, so it still fires if the window is deleted. Whichever
// comes first of the timer and the engine's callback ends the loop, and a second quit() does
// nothing.
void HostWindow::EndApplication() {
    if (_ending)
        return;
    _ending = true;
    // The window is gone, but the loop runs on until the application has stopped its tools and left the phone
    // as it found it; a window of its own that closes meanwhile must not end the loop early.
    QGuiApplication::setQuitOnLastWindowClosed(false);
    const auto quit = [] { QCoreApplication::quit(); };
    QTimer::singleShot(exitWait, qApp, quit);
    if (_engine)
        _engine->requestExit(quit);
    else
        quit();
}

// When the window becomes active, keyboard focus goes back to the engine's view rather than
// staying on the window itself.
void HostWindow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && _engine && _engine->view())
        _engine->view()->setFocus();
    QWidget::changeEvent(event);
}
