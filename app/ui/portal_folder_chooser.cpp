/*
 * Asks the freedesktop portal's FileChooser for a folder and waits for its Response signal, while
 * a PortalCover dialog covers our window. findPortalChooser joins the bus and checks the chooser's
 * version off the UI thread. choosePortalFolder then works out the request object path, listens
 * there through a PortalRequest, sends OpenFile, and listens again if the reply names another
 * path. A PortalRequest ends once, with the first of a response, the cover closing, a failed call
 * or the portal leaving the bus; the chooser is told to close only when the user called it off.
 */
#include "ui/portal_folder_chooser.h"

#include "core/theme/app_theme.h"
#include "core/utils/bounded_pool.h"
#include "core/utils/change_notifier.h"
#include "core/utils/localization.h"
#include "core/utils/signal_wait.h"
#include "ui/dialog_host.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusServiceWatcher>
#include <QDBusVariant>
#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>

#include <atomic>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString chooserInterface = QStringLiteral("org.freedesktop.portal.FileChooser");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");
// The chooser's first version that picks folders.
constexpr uint folderVersion = 3;

// The cover over our window while the desktop's chooser is open: the window takes no input meanwhile, and
// Cancel (or Escape) calls the chooser off.
class PortalCover : public AppDialog {
public:
    // Outside clicks do not dismiss the cover, so it ends only through Cancel, its own rejection
    // or its destruction, each of which calls the chooser off.
    PortalCover(QWidget *context, const QString &title)
        : AppDialog(context, DialogOptions{.maxWidth = 480, .dismissOnOutsideClick = false}),
          _header(new DialogHeader(Icon::folderOpen, title)), _text(new QLabel(this)),
          _cancel(new QPushButton(this)) {
        setObjectName(QStringLiteral("portalCover"));
        body()->addWidget(_header);
        _text->setObjectName(QStringLiteral("portalCoverText"));
        _text->setWordWrap(true);
        body()->addWidget(_text);
        _cancel->setObjectName(QStringLiteral("portalCoverCancel"));
        AppTheme::setButtonKind(_cancel, ButtonKind::text);
        connect(_cancel, &QPushButton::clicked, this, [this] { reject(); });
        footer()->addStretch(1);
        footer()->addWidget(_cancel);
        // Reapplied on theme and language changes so the text and button follow both while the
        // chooser is open.
        connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
        if (Localization *loc = Localization::current())
            connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
        _refresh();
    }

private:
    void _refresh() {
        AppThemeX::text(this).bodyMedium.withColor(AppThemeX::colors(this).onSurface).applyTo(
            _text, ::tr("common.picker_portal_open"));
        _cancel->setText(::tr("common.cancel"));
    }

    DialogHeader *_header;
    QLabel *_text;
    QPushButton *_cancel;
};

// The handle the portal gives a window of another process to put its chooser over ours.
QString parentWindowOf(QWidget *context) {
    // Only X11 gets a handle here, "x11:" followed by the window id in hex; on any other platform
    // the empty handle leaves the chooser without a parent window.
    if (!context || QGuiApplication::platformName() != u"xcb")
        return QString();
    return QStringLiteral("x11:") + QString::number(context->window()->winId(), 16);
}

QStringList urisOf(const QVariant &value) {
    // The uris result may arrive still marshalled as a D-Bus array or already as a string list;
    // both are read.
    if (value.canConvert<QDBusArgument>()) {
        QStringList uris;
        value.value<QDBusArgument>() >> uris;
        return uris;
    }
    return value.toStringList();
}

} // namespace

PortalRequest::PortalRequest(QDBusConnection bus, QObject *parent) : QObject(parent), _bus(std::move(bus)) {}

// Drops the Response subscription for the current path, if one was made.
PortalRequest::~PortalRequest() {
    if (!_path.isEmpty())
        _bus.disconnect(portalService, _path, requestInterface, QStringLiteral("Response"), this,
                        SLOT(_response(uint, QVariantMap)));
}

void PortalRequest::listen(const QString &path) {
    // Listening again on the same path does nothing, so a reply confirming the predicted path adds
    // no second connection.
    if (path == _path)
        return;
    if (!_path.isEmpty())
        _bus.disconnect(portalService, _path, requestInterface, QStringLiteral("Response"), this,
                        SLOT(_response(uint, QVariantMap)));
    _path = path;
    _bus.connect(portalService, _path, requestInterface, QStringLiteral("Response"), this,
                 SLOT(_response(uint, QVariantMap)));
}

void PortalRequest::end(PortalAnswer answer) {
    // The first end wins: a later Response, cover close or unregistration changes neither the
    // answer nor emits finished again.
    if (_ended)
        return;
    _ended = true;
    _answer = std::move(answer);
    emit finished();
}

void PortalRequest::_response(uint code, const QVariantMap &results) {
    // 0: chosen; 1: cancelled by the user; 2: ended in another way.
    if (code != 0) {
        end({PortalAnswer::Outcome::cancelled, {}});
        return;
    }
    const QStringList uris = urisOf(results.value(QStringLiteral("uris")));
    // Only the first URI counts, since multiple is false; an empty list gives an empty URL, which
    // is not a local file.
    const QUrl url(uris.value(0));
    if (!url.isLocalFile()) { // nothing, or a place that is no local folder
        end({PortalAnswer::Outcome::cancelled, {}});
        return;
    }
    end({PortalAnswer::Outcome::chosen, url.toLocalFile()});
}

QCoro::Task<std::optional<QDBusConnection>> findPortalChooser(QString busAddress, std::chrono::milliseconds bound) {
    auto find = [busAddress, bound]() -> std::optional<QDBusConnection> {
        const QString name = QStringLiteral("zarnic-portal:") + busAddress;
        // The connection name carries the address, so a later call for the same address reuses
        // that named connection.
        QDBusConnection bus =
            busAddress.isEmpty() ? QDBusConnection::sessionBus() : QDBusConnection::connectToBus(busAddress, name);
        if (!bus.isConnected()) {
            if (!busAddress.isEmpty())
                QDBusConnection::disconnectFromBus(name); // asked again next time
            return std::nullopt;
        }
        QDBusMessage get = QDBusMessage::createMethodCall(portalService, portalPath,
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get << chooserInterface << QStringLiteral("version");
        // Blocks only this pool thread, for at most bound; the same bound also limits the wait in
        // runOnPoolWithin below.
        const QDBusMessage reply = bus.call(get, QDBus::Block, int(bound.count()));
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        // The property comes back as a variant inside the reply's first argument; a version below
        // folderVersion cannot pick folders.
        const uint version = qdbus_cast<QDBusVariant>(reply.arguments().first()).variant().toUInt();
        if (version < folderVersion)
            return std::nullopt;
        return bus;
    };
    try {
        const auto found = co_await runOnPoolWithin(outsideMediaPool(), bound, std::move(find));
        // The pool yields an optional around find's own optional; a late answer and a bus without
        // a chooser both become nothing.
        co_return found.value_or(std::nullopt);
    } catch (...) {
        co_return std::nullopt;
    }
}

QCoro::Task<PortalAnswer> choosePortalFolder(QDBusConnection bus, QWidget *context, QString title,
                                             std::optional<QString> startFolder) {
    // Shared by all calls, so each request gets its own handle_token and path even when calls
    // overlap.
    static std::atomic<int> requests = 0;
    QPointer<QWidget> owner(context);
    auto *request = new PortalRequest(bus);
    // Listens before asking, at the path the chooser will answer on, so an early answer is not missed.
    const QString token = QStringLiteral("zarnic%1").arg(++requests);
    // The request path uses our unique bus name without its leading colon and with dots as
    // underscores: ":1.42" becomes "1_42", giving ".../request/1_42/zarnic1".
    const QString sender = bus.baseService().mid(1).replace(u'.', u'_');
    request->listen(QStringLiteral("/org/freedesktop/portal/desktop/request/") + sender + u'/' + token);
    // Parented to request, so it is freed with it; the portal leaving the bus ends the request as
    // failed so the caller can fall back.
    auto *gone = new QDBusServiceWatcher(portalService, bus, QDBusServiceWatcher::WatchForUnregistration, request);
    QObject::connect(gone, &QDBusServiceWatcher::serviceUnregistered, request,
                     [request] { request->end({PortalAnswer::Outcome::failed, {}}); });

    QPointer<AppDialog> cover;
    auto calledOff = std::make_shared<bool>(false);
    if (owner) {
        cover = new PortalCover(owner, title);
        const auto callOff = [request, calledOff] {
            // calledOff is set only when the cover ends before any answer, so the cover closed at
            // the end of this function after an answer sends no Close.
            if (!request->ended())
                *calledOff = true;
            request->end({PortalAnswer::Outcome::cancelled, {}});
        };
        QObject::connect(cover, &AppDialog::finished, request, callOff);
        // Listening to destruction as well as finished also calls the chooser off when the cover
        // is deleted without finishing.
        QObject::connect(cover, &QObject::destroyed, request, callOff);
        cover->open();
    }

    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("directory"), true},
                        {QStringLiteral("modal"), true},
                        {QStringLiteral("multiple"), false},
                        {QStringLiteral("accept_label"), ::tr("common.picker_choose")}};
    if (startFolder && !startFolder->isEmpty())
        options.insert(QStringLiteral("current_folder"), QFile::encodeName(*startFolder) + '\0');
    QDBusMessage open = QDBusMessage::createMethodCall(portalService, portalPath, chooserInterface,
                                                       QStringLiteral("OpenFile"));
    open << parentWindowOf(owner) << title << options;
    auto *opened = new QDBusPendingCallWatcher(bus.asyncCall(open), request);
    QObject::connect(opened, &QDBusPendingCallWatcher::finished, request, [request, opened] {
        // The reply names the request path in use; listen moves there when it differs from the
        // predicted one and does nothing when it matches.
        const QDBusPendingReply<QDBusObjectPath> reply = *opened;
        if (reply.isError())
            request->end({PortalAnswer::Outcome::failed, {}});
        else
            request->listen(reply.value().path());
    });

    // The request may already have ended, and its finished signal, already emitted, would not come
    // again.
    if (!request->ended())
        co_await SignalWait(request, &PortalRequest::finished);
    const PortalAnswer answer = request->answer();
    if (*calledOff) {
        // Called off here: the chooser closes too.
        bus.asyncCall(QDBusMessage::createMethodCall(portalService, request->path(), requestInterface,
                                                     QStringLiteral("Close")));
    }
    if (cover) {
        // When the chooser answered first the cover is still open; rejecting it here reaches
        // callOff, which finds the request ended and leaves both the answer and calledOff as they
        // were.
        if (!cover->isFinished())
            cover->done(AppDialog::Rejected);
        cover->deleteLater();
    }
    // request owns gone and opened, so this frees both watchers too.
    request->deleteLater();
    co_return answer;
}
