/*
 * Tests that SystemTheme reads the desktop's colour-scheme setting over D-Bus and follows its
 * later changes. initTestCase starts a dbus-daemon as a private bus and exports FakePortal on a
 * connection named "portal". FakePortal answers Read from its colorScheme field, wrapped in one or
 * two variants, or with a NotFound error when the field is unset. Each test builds a SystemTheme
 * on a connection named "client" to that bus and checks prefersDark, using ChangeNotifier::changed
 * to know when a read or change has landed.
 */
#include "core/theme/system_theme.h"
#include "core/utils/signal_wait.h"
#include "test_support.h"

#include <QDBusConnection>
#include <QDBusError>
#include <QDBusMessage>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

namespace {

// The settings portal as the desktop serves it: Read(namespace, key) and SettingChanged.
class FakePortal : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    QVariant colorScheme;   // invalid: the portal lacks the setting
    bool doubleWrap = true; // some portals wrap the value in two variants

public slots:
    // Read takes the incoming message so it can answer with an error. setDelayedReply keeps Qt
    // from also sending the empty return value. The error goes out on the connection named by
    // connectionName, which initTestCase sets before any call can arrive.
    QDBusVariant Read(const QString &ns, const QString &key, const QDBusMessage &message) {
        if (ns != "org.freedesktop.appearance" || key != "color-scheme" || !colorScheme.isValid()) {
            message.setDelayedReply(true);
            QDBusConnection(connectionName).send(
                message.createErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found"));
            return {};
        }
        // With colorScheme 1 and doubleWrap true, the reply is a variant holding a variant holding
        // 1, so SystemTheme must unwrap both levels.
        return doubleWrap ? QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme))) : QDBusVariant(colorScheme);
    }

signals:
    void SettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);

public:
    QString connectionName;
};

} // namespace

// A private message bus for the test, with a fake portal on it.
class TestSystemTheme : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // "--print-address=1" makes the daemon write its bus address to standard output; it is
        // read as the first line below, waiting up to 5 s.
        _daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY(_daemon.waitForStarted());
        QVERIFY(_daemon.waitForReadyRead(5000));
        _address = QString::fromUtf8(_daemon.readLine()).trimmed();
        QVERIFY(!_address.isEmpty());
        // The connection name "portal" is looked up again in readsAndFollowsTheSetting and closed
        // in cleanupTestCase.
        QDBusConnection server = QDBusConnection::connectToBus(_address, "portal");
        QVERIFY(server.isConnected());
        _portal.connectionName = "portal";
        QVERIFY(server.registerObject("/org/freedesktop/portal/desktop", &_portal,
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
    }

    void cleanupTestCase() {
        QDBusConnection::disconnectFromBus("portal");
        QDBusConnection::disconnectFromBus("client");
        _daemon.terminate();
        _daemon.waitForFinished(5000);
    }

    void noBusMeansNoPreference() {
        // An address with no bus behind it: the theme must end with no preference, and must not
        // block or throw.
        SystemTheme theme(QDBusConnection::connectToBus("unix:path=/nonexistent/bus", "nobus"));
        QTest::qWait(50);
        QVERIFY(!theme.prefersDark().has_value());
    }

    void noPortalMeansNoPreference() {
        SystemTheme theme(client());
        // The portal's well-known name is not registered at this point, so the read gets no answer
        // from it. The 200 ms wait lets the failed call come back before the check.
        QTest::qWait(200);
        QVERIFY(!theme.prefersDark().has_value());
    }

    void readsAndFollowsTheSetting_data() {
        QTest::addColumn<bool>("doubleWrap");
        QTest::newRow("value in one variant") << false;
        QTest::newRow("value in two variants") << true;
    }
    void readsAndFollowsTheSetting() {
        QFETCH(bool, doubleWrap);
        QDBusConnection server = QDBusConnection(QString("portal"));
        // Registering the well-known name routes the client's calls to _portal. It is unregistered
        // at the end so that the bus is left without a portal.
        QVERIFY(server.registerService("org.freedesktop.portal.Desktop"));
        _portal.doubleWrap = doubleWrap;
        _portal.colorScheme = QVariant::fromValue(uint(1));

        SystemTheme theme(client());
        QSignalSpy spy(&theme, &ChangeNotifier::changed);
        // The first read emits changed once; a scheme of 1 reads as dark.
        QVERIFY(spy.wait(3000));
        QCOMPARE(theme.prefersDark(), std::optional<bool>(true));

        // The desktop switches to light, then to no preference.
        emit _portal.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(uint(2)));
        QVERIFY(spy.wait(3000));
        QCOMPARE(theme.prefersDark(), std::optional<bool>(false));
        // A change to another key must not emit. The count of 3 below is the first read plus the
        // two color-scheme changes.
        emit _portal.SettingChanged("org.freedesktop.appearance", "accent-color", QDBusVariant(uint(1)));
        emit _portal.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(uint(0)));
        QVERIFY(spy.wait(3000));
        QVERIFY(!theme.prefersDark().has_value());
        QCOMPARE(spy.count(), 3);

        // A setting the portal lacks reads as no preference.
        _portal.colorScheme = QVariant::fromValue(uint(1));
        // refresh re-reads the setting. Setting 1 first produces a real change to wait for, so the
        // next refresh, which gets NotFound, shows up as its own change back to no preference.
        theme.refresh();
        QVERIFY(spy.wait(3000));
        _portal.colorScheme = QVariant();
        theme.refresh();
        QVERIFY(spy.wait(3000));
        QVERIFY(!theme.prefersDark().has_value());
        QVERIFY(server.unregisterService("org.freedesktop.portal.Desktop"));
    }

private:
    // connectToBus with a name already in use returns that connection, so every test shares one
    // "client" connection.
    QDBusConnection client() { return QDBusConnection::connectToBus(_address, "client"); }

    QProcess _daemon;
    QString _address;
    FakePortal _portal;
};

QTEST_MAIN(TestSystemTheme)
#include "test_system_theme.moc"
