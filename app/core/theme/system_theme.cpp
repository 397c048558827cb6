/*
 * Keeps SystemTheme's light/dark preference from the freedesktop settings portal. The constructor
 * subscribes to the portal's SettingChanged signal and starts an asynchronous Read; both answers
 * pass through fromColorScheme and then _set, which stores the preference and notifies listeners
 * only when it differs. Without a connected bus nothing is asked and the preference stays unset.
 */
#include "core/theme/system_theme.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");

// "Read" wraps the value in one variant more than the setting has; some portals wrap it twice.
QVariant unwrap(QVariant v) {
    // Peels every QDBusVariant layer, however many there are, and stops at the first value that is
    // not one.
    while (v.canConvert<QDBusVariant>() && v.userType() == qMetaTypeId<QDBusVariant>())
        v = v.value<QDBusVariant>().variant();
    return v;
}

// 1 prefers dark, 2 prefers light, anything else states no preference.
std::optional<bool> fromColorScheme(const QVariant &value) {
    bool ok = false;
    // A value that is not a number, such as a string, gives no preference rather than light.
    const uint v = unwrap(value).toUInt(&ok);
    if (!ok)
        return std::nullopt;
    if (v == 1)
        return true;
    if (v == 2)
        return false;
    return std::nullopt;
}

} // namespace

SystemTheme::SystemTheme(QObject *parent) : SystemTheme(QDBusConnection::sessionBus(), parent) {}

SystemTheme::SystemTheme(const QDBusConnection &bus, QObject *parent) : ChangeNotifier(parent), _bus(bus) {
    // Without a bus no signal is hooked up and no read started, so prefersDark stays unset.
    if (!_bus.isConnected())
        return;
    // Every setting change arrives here; _settingChanged keeps only the color-scheme key.
    _bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                 SLOT(_settingChanged(QString, QString, QDBusVariant)));
    refresh();
}

void SystemTheme::refresh() {
    if (!_bus.isConnected())
        return;
    QDBusMessage msg = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    msg << kNamespace << kKey;
    // The watcher is a child of this object, so a reply still pending when SystemTheme is
    // destroyed is dropped with it.
    auto *watcher = new QDBusPendingCallWatcher(_bus.asyncCall(msg), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusVariant> reply = *w;
        // No portal, or one without the setting: the preference is unknown.
        _set(reply.isError() ? std::nullopt : fromColorScheme(QVariant::fromValue(reply.value())));
    });
}

void SystemTheme::_settingChanged(const QString &ns, const QString &key, const QDBusVariant &value) {
    if (ns == kNamespace && key == kKey)
        _set(fromColorScheme(QVariant::fromValue(value)));
}

void SystemTheme::_set(std::optional<bool> prefersDark) {
    // A repeated or unchanged answer, such as the Read reply matching what a signal already set,
    // notifies no one.
    if (prefersDark == _prefersDark)
        return;
    _prefersDark = prefersDark;
    notifyListeners();
}
