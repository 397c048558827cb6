// The desktop's own folder chooser, reached over a private D-Bus bus with a stand-in for the freedesktop
// portal on it: what the picker asks of it, how each of its answers ends the pick, the cover over the window
// while it is open, and the picker of our own where the bus offers no chooser that picks folders.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "held_call.h"
#include "stall_watch.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/dialog_host.h"
#include "ui/folder_picker.h"
#include "ui/platform_access.h"

#include <QBoxLayout>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");
const QString kPortal = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
// A call that waited here would wait for the held start folder (for ever) or a bound of 500 ms or more; a few
// frames of work under the sanitizers on a busy machine stay well below.
constexpr qint64 kLongestStallMs = 250;

// A bus of the test's own: its own daemon, which starts no service of the computer's.
class PrivateBus {
public:
    PrivateBus() {
        const QString config = _dir.filePath("bus.conf");
        writeFile(config, QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                                         "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
                                         "<busconfig><type>session</type><listen>unix:tmpdir=%1</listen>"
                                         "<auth>EXTERNAL</auth><policy context=\"default\">"
                                         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                         "<allow own=\"*\"/></policy></busconfig>")
                              .arg(_dir.path())
                              .toUtf8());
        _daemon.start("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"});
        if (_daemon.waitForStarted() && _daemon.waitForReadyRead(10000))
            address = QString::fromUtf8(_daemon.readLine()).trimmed();
    }
    ~PrivateBus() {
        _daemon.kill();
        _daemon.waitForFinished();
    }
    QString address;

private:
    QTemporaryDir _dir;
    QProcess _daemon;
};

// One request of the stand-in: Close is recorded.
class FakeRequest : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Request")
public:
    explicit FakeRequest(QStringList &closed, QString path, QObject *parent)
        : QObject(parent), _closed(closed), _path(std::move(path)) {}
public slots:
    void Close() { _closed << _path; }

private:
    QStringList &_closed;
    QString _path;
};

// The portal's FileChooser as the desktop's portal service answers it: OpenFile hands back the request's
// path at once, and the chooser's end comes later as the request's Response signal.
class FakeChooser : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.FileChooser")
    Q_PROPERTY(uint version READ version)
public:
    enum class Answer { choose, cancel, refuse, wait };
    struct Call {
        QString parent;
        QString title;
        QVariantMap options;
        QString handle;
    };

    FakeChooser(QDBusConnection bus, uint version) : _bus(std::move(bus)), _version(version) {}
    uint version() const { return _version; }

    Answer answer = Answer::choose;
    QString chosen; // the folder a choice answers with
    QList<Call> calls;
    QStringList closed;

public slots:
    QDBusObjectPath OpenFile(const QString &parent, const QString &title, const QVariantMap &options) {
        const QString sender = message().service();
        const QString handle = kPortalPath + "/request/" + sender.mid(1).replace('.', '_') + '/' +
                               options.value("handle_token").toString();
        calls << Call{parent, title, options, handle};
        if (answer == Answer::refuse) {
            sendErrorReply(QDBusError::NotSupported, "no chooser here");
            return {};
        }
        _bus.registerObject(handle, new FakeRequest(closed, handle, this), QDBusConnection::ExportAllSlots);
        if (answer != Answer::wait) {
            const uint code = answer == Answer::choose ? 0 : 1;
            const QVariantMap results =
                answer == Answer::choose
                    ? QVariantMap{{"uris", QStringList{QUrl::fromLocalFile(chosen).toString(QUrl::FullyEncoded)}}}
                    : QVariantMap{};
            QTimer::singleShot(100, this, [this, sender, handle, code, results] {
                QDBusMessage response = QDBusMessage::createTargetedSignal(
                    sender, handle, "org.freedesktop.portal.Request", "Response");
                response << code << results;
                _bus.send(response);
            });
        }
        return QDBusObjectPath(handle);
    }

private:
    QDBusConnection _bus;
    uint _version;
};

AppDialog *openCover(QWidget &window) {
    for (AppDialog *dialog : openDialogs(&window))
        if (dialog->objectName() == "portalCover")
            return dialog;
    return nullptr;
}

// A window over a home folder of its own, with the localization the picker's words come from.
struct PickWindow {
    PickWindow() : homeEnv("HOME", root.path()), prefs(root.filePath("prefs.json")), loc(prefs, kTranslations) {
        sync(loc.setLanguage("en"));
        window.resize(1000, 700);
        window.show();
    }
    QTemporaryDir root;
    const ScopedEnv homeEnv;
    PreferencesStore prefs;
    Localization loc;
    QWidget window;
};

} // namespace

class TestPortalFolderChooser : public QObject {
    Q_OBJECT
    // The first dialog and the first picker of a process load fonts, glyphs and styles once (a good part of
    // 100 ms under the sanitizers): paid here, before any watch runs, it is no stall of the rows.
    void warmUp() {
        PickWindow rig;
        QWidget &window = rig.window;
        {
            AppDialog cover(&window, DialogOptions{.maxWidth = 480});
            cover.body()->addWidget(new DialogHeader(Icon::folderOpen, "Pick"));
            auto *text = new QLabel("The desktop's folder chooser is open.", &cover);
            text->setWordWrap(true);
            cover.body()->addWidget(text);
            cover.footer()->addWidget(new QPushButton("Cancel", &cover));
            cover.show();
            (void)window.grab();
        }
        DesktopPlatformAccess platform(nullptr, nullptr);
        platform.desktopChooserBus = QStringLiteral("unix:path=/nonexistent/zarnic-warm-up-bus");
        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&window, "Pick", rig.root.path());
        FolderPicker *picker = nullptr;
        QTRY_VERIFY((picker = window.findChild<FolderPicker *>()) && picker->isVisible());
        (void)window.grab();
        picker->reject();
        QCOMPARE(sync(std::move(picking)), std::nullopt);
    }

private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
        warmUp();
    }

    // Each way the chooser ends a pick: a folder chosen there is the answer; cancelled there or here (which
    // closes it), nothing; a chooser that refuses, one too old to pick folders and a bus without one leave
    // the pick to the picker of our own. The window's event loop never stands still while it goes on.
    void answers_data() {
        QTest::addColumn<QString>("portal");     // "none", or the chooser's version
        QTest::addColumn<int>("answer");         // FakeChooser::Answer
        QTest::addColumn<bool>("startAnswers");  // the start folder answers the look made before
        QTest::addColumn<QString>("outcome");    // "chosen", "nothing", "ours"
        QTest::newRow("chosen") << "3" << int(FakeChooser::Answer::choose) << true << "chosen";
        QTest::newRow("chosen, start folder without answer")
            << "4" << int(FakeChooser::Answer::choose) << false << "chosen";
        QTest::newRow("cancelled there") << "3" << int(FakeChooser::Answer::cancel) << true << "nothing";
        QTest::newRow("called off here") << "3" << int(FakeChooser::Answer::wait) << true << "nothing";
        QTest::newRow("refused") << "3" << int(FakeChooser::Answer::refuse) << true << "ours";
        QTest::newRow("too old for folders") << "2" << int(FakeChooser::Answer::choose) << true << "ours";
        QTest::newRow("no chooser on the bus") << "none" << int(FakeChooser::Answer::choose) << true << "ours";
    }
    void answers() {
        QFETCH(QString, portal);
        QFETCH(int, answer);
        QFETCH(bool, startAnswers);
        QFETCH(QString, outcome);
        PickWindow rig;
        QWidget &window = rig.window;
        const QString start = rig.root.filePath("Pictures/Zarnic ۱۴۰۳");
        const QString chosen = rig.root.filePath("Copies/Trip");
        QVERIFY(QDir().mkpath(start) && QDir().mkpath(chosen));

        PrivateBus bus;
        QVERIFY(!bus.address.isEmpty());
        const QString serviceName = QStringLiteral("fake-portal-") + QTest::currentDataTag();
        QDBusConnection service = QDBusConnection::connectToBus(bus.address, serviceName);
        QVERIFY(service.isConnected());
        FakeChooser chooser(service, portal == "none" ? 0 : portal.toUInt());
        chooser.answer = FakeChooser::Answer(answer);
        chooser.chosen = chosen;
        if (portal != "none") {
            QVERIFY(service.registerObject(kPortalPath, &chooser,
                                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties));
            QVERIFY(service.registerService(kPortal));
        }

        DesktopPlatformAccess platform(nullptr, nullptr);
        platform.desktopChooserBus = bus.address;
        platform.folderTimeout = std::chrono::milliseconds(500);
        auto held = std::make_shared<HeldCall>();
        if (!startAnswers)
            platform.folderCallHook = [held, start](const QString &path) {
                if (path == start)
                    held->hold();
            };
        StallWatch stalls;
        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&window, "Pick", start);

        if (outcome == "ours") {
            FolderPicker *picker = nullptr;
            QTRY_VERIFY((picker = window.findChild<FolderPicker *>()) && picker->isVisible());
            QVERIFY(!openCover(window));
            picker->reject();
            QCOMPARE(sync(std::move(picking)), std::nullopt);
            QCOMPARE(chooser.calls.size(), answer == int(FakeChooser::Answer::refuse) ? 1 : 0);
        } else {
            QTRY_COMPARE(chooser.calls.size(), 1);
            AppDialog *cover = openCover(window);
            QVERIFY(cover && cover->isVisible());
            const FakeChooser::Call call = chooser.calls.first();
            QCOMPARE(call.title, QString("Pick"));
            QCOMPARE(call.options.value("directory").toBool(), true);
            QCOMPARE(call.options.value("multiple").toBool(), false);
            QCOMPARE(call.options.value("accept_label").toString(), QString("Choose"));
            // Only a start folder that has answered here is given: the chooser's process would wait too.
            if (startAnswers)
                QCOMPARE(call.options.value("current_folder").toByteArray(), QFile::encodeName(start) + '\0');
            else
                QVERIFY(!call.options.contains("current_folder"));
            QVERIFY(call.handle.endsWith('/' + call.options.value("handle_token").toString()));
            if (answer == int(FakeChooser::Answer::wait)) {
                QTest::qWait(200);
                QVERIFY(cover->isVisible());
                QTest::mouseClick(cover->findChild<QPushButton *>("portalCoverCancel"), Qt::LeftButton);
                QTRY_COMPARE(chooser.closed, QStringList{call.handle});
            }
            const std::optional<QString> result = sync(std::move(picking));
            QCOMPARE(result, outcome == "chosen" ? std::optional<QString>(chosen) : std::nullopt);
            QTRY_VERIFY(!openCover(window));
            QVERIFY(!window.findChild<FolderPicker *>());
        }
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < kLongestStallMs,
                 qPrintable(QString("%1 ms (%2 ms with the waits for a processor)")
                                .arg(stalls.longestStallMs())
                                .arg(stalls.longestPauseMs())));
        held->release();
        QTRY_COMPARE(held->holding(), 0);
        service.unregisterService(kPortal);
        QDBusConnection::disconnectFromBus(serviceName);
    }
};

QTEST_MAIN(TestPortalFolderChooser)
#include "test_portal_folder_chooser.moc"
