#include "host/host_window.h"

#include "host/delete_channel.h"
#include "host/gphoto2_portable_devices.h"
#include "host/native_plugins.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QVBoxLayout>

#include <xcb/xcb.h>

#include <cmath>
#include <cstring>

QRect ScaleForDpi(QPoint origin, QSize size, double scale) {
    auto scaled = [scale](int v) { return int(std::trunc(v * scale)); };
    return QRect(scaled(origin.x()), scaled(origin.y()), scaled(size.width()), scaled(size.height()));
}

namespace {

xcb_atom_t internAtom(xcb_connection_t *connection, const char *name) {
    auto cookie = xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name);
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return atom;
}

void setThemeVariant(QWidget *window, bool dark) {
    auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11 || !window)
        return;
    xcb_connection_t *connection = x11->connection();
    const xcb_atom_t property = internAtom(connection, "_GTK_THEME_VARIANT");
    const xcb_atom_t type = internAtom(connection, "UTF8_STRING");
    if (property == XCB_ATOM_NONE || type == XCB_ATOM_NONE)
        return;
    const char *value = dark ? "dark" : "light";
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(window->winId()), property, type, 8,
                        uint32_t(std::strlen(value)), value);
    xcb_flush(connection);
}

} // namespace

void ApplySystemTheme(QWidget *window) {
    if (!window || !qApp->nativeInterface<QNativeInterface::QX11Application>())
        return;
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return;
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    message << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme");
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(message, 2000), window);
    QPointer<QWidget> target(window);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, window, [target](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        QDBusPendingReply<QDBusVariant> reply = *w;
        if (reply.isError() || !target)
            return; // unreadable: the title bar keeps the system default
        QVariant value = reply.value().variant();
        while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
            value = value.value<QDBusVariant>().variant();
        bool ok = false;
        const uint scheme = value.toUInt(&ok);
        if (ok)
            setThemeVariant(target, scheme == 1); // 1: prefers dark
    });
}

HostWindow::HostWindow(EngineProject project) : _project(std::move(project)) {
    setAttribute(Qt::WA_QuitOnClose, false);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
}

HostWindow::~HostWindow() { OnWindowDestroyed(); }

bool HostWindow::CreateNativeWindow(const QString &title, QPoint origin, QSize size) {
    QScreen *screen = QGuiApplication::screenAt(origin);
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    const double scale = screen ? screen->logicalDotsPerInch() / 96.0 : 1.0;
    setWindowTitle(title);
    setGeometry(ScaleForDpi(origin, size, scale));
    ApplySystemTheme(this);
    return OnWindowCreated();
}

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
    _engine->setNextFrameCallback([this] { OnFirstFrame(); });
    _engine->start();
    update();
    return true;
}

void HostWindow::EmbedChildView(QWidget *view) {
    layout()->addWidget(view);
    view->setFocus();
}

void HostWindow::OnFirstFrame() {
    if (!isVisible())
        showNormal();
}

void HostWindow::OnWindowDestroyed() {
    // No delete worker may outlive the engine it answers.
    if (_engine)
        ShutdownDeleteChannel();
    _engine.reset();
}

void HostWindow::changeEvent(QEvent *event) {
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && _engine && _engine->view())
        _engine->view()->setFocus();
    QWidget::changeEvent(event);
}
