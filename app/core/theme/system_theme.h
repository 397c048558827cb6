#pragma once

#include "core/utils/change_notifier.h"

#include <QDBusConnection>
#include <QDBusVariant>

#include <optional>

// The desktop's light/dark preference: the freedesktop appearance setting "color-scheme", read over D-Bus from
// the settings portal and followed while it changes. Without a session bus or a portal the preference is
// unknown. Notifies listeners when the preference changes.
class SystemTheme : public ChangeNotifier {
    Q_OBJECT
public:
    explicit SystemTheme(QObject *parent = nullptr);
    // Reads from the given bus instead of the session bus.
    explicit SystemTheme(const QDBusConnection &bus, QObject *parent = nullptr);

    // true: dark preferred, false: light preferred, none: no preference or no way to ask.
    std::optional<bool> prefersDark() const { return _prefersDark; }

    // Asks the portal again; the answer arrives later (the UI thread never waits for the bus).
    void refresh();

private slots:
    void _settingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

private:
    void _set(std::optional<bool> prefersDark);

    QDBusConnection _bus;
    std::optional<bool> _prefersDark;
};
