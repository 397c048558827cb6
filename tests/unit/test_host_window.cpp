// The host window's own behaviour: its icon, keeping it on the screen, and a title bar that follows the
// desktop's light or dark preference while the program runs.
#include "host/host_window.h"
#include "test_support.h"

#include <QDBusConnection>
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
    uint colorScheme = 2;

public slots:
    QDBusVariant Read(const QString &, const QString &) {
        return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
    }

signals:
    void SettingChanged(const QString &ns, const QString &key, const QDBusVariant &value);
};

} // namespace

class TestHostWindow : public QObject {
    Q_OBJECT
private slots:
    void iconInEverySize() {
        const QIcon icon = HostIcon();
        for (int size : {16, 24, 32, 48, 64, 128, 256})
            QVERIFY2(icon.availableSizes().contains(QSize(size, size)), qPrintable(QString::number(size)));
    }

    void fitIntoArea_data() {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QMargins>("frame");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QRect>("expected");
        const QMargins bar(1, 26, 1, 1);
        QTest::newRow("fits") << QRect(100, 100, 1280, 820) << bar << QRect(0, 0, 1920, 1080)
                              << QRect(100, 100, 1280, 820);
        // Centred by its client size on 1366 x 768: the title bar hung above the screen.
        QTest::newRow("small screen") << QRect(43, -26, 1280, 820) << bar << QRect(0, 0, 1366, 768)
                                      << QRect(43, 26, 1280, 741);
        QTest::newRow("off the right and bottom") << QRect(1000, 700, 1280, 820) << QMargins() << QRect(0, 0, 1920, 1080)
                                                  << QRect(640, 260, 1280, 820);
        QTest::newRow("panel on the left") << QRect(0, 0, 1280, 820) << QMargins() << QRect(64, 0, 1856, 1080)
                                           << QRect(64, 0, 1280, 820);
        // Smaller than the minimum: the minimum stands, the top-left corner stays on the screen.
        QTest::newRow("below the minimum") << QRect(-50, -50, 1280, 820) << QMargins() << QRect(0, 0, 800, 600)
                                           << QRect(0, 0, 980, 660);
    }
    void fitIntoArea() {
        QFETCH(QRect, rect);
        QFETCH(QMargins, frame);
        QFETCH(QRect, area);
        QFETCH(QRect, expected);
        QCOMPARE(FitIntoArea(rect, frame, area, QSize(980, 660)), expected);
    }

    // Switching the desktop between light and dark while the program runs switches the title bar.
    void titleBarFollowsTheDesktop() {
        QProcess daemon;
        daemon.start("dbus-daemon", {"--session", "--nofork", "--print-address=1"});
        QVERIFY(daemon.waitForStarted());
        QVERIFY(daemon.waitForReadyRead(5000));
        const QString address = QString::fromUtf8(daemon.readLine()).trimmed();
        {
            QDBusConnection server = QDBusConnection::connectToBus(address, "portal");
            QVERIFY(server.isConnected());
            FakePortal portal;
            QVERIFY(server.registerService("org.freedesktop.portal.Desktop"));
            QVERIFY(server.registerObject("/org/freedesktop/portal/desktop", &portal,
                                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals));
            QDBusConnection client = QDBusConnection::connectToBus(address, "client");
            QVERIFY(client.isConnected());

            QWidget window;
            auto *theme = new TitleBarTheme(&window, client);
            QTRY_COMPARE(theme->dark(), std::optional<bool>(false));
            for (uint scheme : {1u, 2u, 1u, 0u}) {
                QSignalSpy applied(theme, &TitleBarTheme::applied);
                emit portal.SettingChanged("org.freedesktop.appearance", "color-scheme", QDBusVariant(scheme));
                QVERIFY(applied.wait(5000));
                QCOMPARE(theme->dark(), std::optional<bool>(scheme == 1));
            }
            // Other settings leave the bar alone.
            QSignalSpy applied(theme, &TitleBarTheme::applied);
            emit portal.SettingChanged("org.freedesktop.appearance", "accent-color", QDBusVariant(1u));
            QVERIFY(!applied.wait(300));
        }
        QDBusConnection::disconnectFromBus("client");
        QDBusConnection::disconnectFromBus("portal");
        daemon.terminate();
        daemon.waitForFinished();
    }

    // Without a portal the title bar keeps the system default.
    void noPortal() {
        QWidget window;
        TitleBarTheme theme(&window, QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent"), "none"));
        QTest::qWait(100);
        QVERIFY(!theme.dark().has_value());
        QDBusConnection::disconnectFromBus("none");
    }
};

QTEST_MAIN(TestHostWindow)
#include "test_host_window.moc"
