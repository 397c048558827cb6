// The program's own failure texts on the screens where they appear: under Persian each reads in Persian, its
// values (a path, a tool's name, the tool's or the system's own words) kept as machine text inside it, while
// the text that is stored stays as it was.
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/errors.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "dialog_support.h"
#include "folder_backend.h"
#include "library_support.h"
#include "services/preferences_store.h"
#include "services/process_runner.h"
#include "services/transfer_service.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/screens/backup_dialog.h"
#include "ui/screens/connect_screen.h"
#include "ui/screens/transfers_screen.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

namespace {

constexpr QChar kIsolateStart(0x2066); // LRI
constexpr QChar kIsolateEnd(0x2069);   // PDI

// The text without its machine runs (each between an isolate's start and its end, nested ones included).
QString outsideMachineText(const QString &text) {
    QString out;
    int depth = 0;
    for (const QChar c : text) {
        if (c == kIsolateStart)
            ++depth;
        else if (c == kIsolateEnd)
            depth = std::max(0, depth - 1);
        else if (depth == 0)
            out += c;
    }
    return out;
}

// Why a shown text is no Persian sentence with machine text inside it: empty when it is one.
QString notPersian(const QString &shown) {
    const QString words = outsideMachineText(shown);
    static const QRegularExpression latin(QStringLiteral("[A-Za-z]+"));
    if (const QRegularExpressionMatch m = latin.match(words); m.hasMatch())
        return QStringLiteral("Latin word \"%1\" outside machine text in: %2").arg(m.captured(), shown);
    static const QRegularExpression persian(QStringLiteral("[\u0600-\u06FF]"));
    if (!words.contains(persian))
        return QStringLiteral("no Persian word in: ") + shown;
    return {};
}

// The machine runs of a shown text, outermost first.
QStringList machineRuns(const QString &text) {
    QStringList runs;
    int depth = 0;
    for (const QChar c : text) {
        if (c == kIsolateStart) {
            if (depth++ == 0)
                runs << QString();
        } else if (c == kIsolateEnd) {
            depth = std::max(0, depth - 1);
        } else if (depth > 0) {
            runs.last() += c;
        }
    }
    return runs;
}

// A file backend whose downloads fail as the phone tools' runs can fail.
class FailingBackend : public FolderBackend {
public:
    using FolderBackend::FolderBackend;
    std::function<void()> raise;
    QCoro::Task<bool> get(QString, QString, AfcOwner, std::optional<qint64>) override {
        raise();
        co_return false;
    }
};

// The transfers screen over a copy queue, in a language.
struct Transfers {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    QTemporaryDir phone;
    QTemporaryDir dest;
    std::shared_ptr<FailingBackend> backend = std::make_shared<FailingBackend>(phone.path());
    TransferService service;
    AppContext context{nullptr, nullptr, nullptr, &service, nullptr, nullptr};

    explicit Transfers(const QString &language) {
        sync(localization.setLanguage(language));
        service.backend = backend;
    }
    ~Transfers() {
        for (const TransferJobPtr &job : service.jobs())
            job->cancel();
        (void)QTest::qWaitFor([this] { return !service.pumping(); }, 20000);
    }
    MediaItemPtr add(const QString &name) {
        const QString path = QStringLiteral("/DCIM/100APPLE/") + name;
        QDir().mkpath(phone.path() + "/DCIM/100APPLE");
        QFile f(phone.path() + path);
        f.open(QIODevice::WriteOnly);
        f.write("data");
        return std::make_shared<MediaItem>(path, name, 4, std::nullopt, MediaType::photo);
    }
    // The error lines of the one job's card, its details opened as a user opens them.
    QStringList errorLines(TransfersScreen &screen) {
        QWidget *card = screen.cards().value(0);
        if (!card)
            return {};
        auto *toggle = card->findChild<QPushButton *>("jobDetailsToggle");
        if (!toggle || !toggle->isVisibleTo(card))
            return {};
        auto *errors = card->findChild<TransferErrorList *>("jobErrors");
        if (!errors->isVisibleTo(card))
            QTest::mouseClick(toggle, Qt::LeftButton);
        return errors->lines();
    }
};

// One failure of a copy: how the queue meets it, and the text the job stores for it.
struct CopyFailure {
    const char *name;
    std::function<TransferJobPtr(Transfers &)> run;
    QString stored; // empty: whatever the failure's text is
};

QList<CopyFailure> copyFailures() {
    const auto one = [](Transfers &t, TransferOptions options = {}) {
        if (options.destination.isEmpty())
            options.destination = t.dest.path();
        return t.service.enqueue({t.add("IMG_0001.JPG")}, options);
    };
    const auto raising = [one](std::function<void()> raise) {
        return [one, raise](Transfers &t) {
            t.backend->raise = raise;
            return one(t);
        };
    };
    return {
        {"a download that fails", raising([] {}), "Exception: read failed"},
        {"no phone when the job starts",
         [one](Transfers &t) {
             t.service.backend = nullptr;
             return one(t);
         },
         "Device not connected"},
        {"the phone leaves during the copy",
         raising([] { throw DeviceGoneException("Device not connected"); }), "Device not connected"},
        {"the tool cannot be started",
         raising([] { throw ProcessStartException("/opt/tools/afcclient", "execve: Exec format error"); }),
         {}},
        {"the tool fails",
         raising([] {
             throw ToolFailedException("afcclient",
                                       ProcessOutput{.exitCode = 1, .stdErr = "ERROR: Could not connect"});
         }),
         {}},
        {"the tool is missing", raising([] { throw ToolNotFoundException("afcclient"); }), {}},
        {"a name from the phone that leads elsewhere",
         [](Transfers &t) {
             auto item =
                 std::make_shared<MediaItem>("/DCIM/100APPLE/..", "..", 4, std::nullopt, MediaType::photo);
             return t.service.enqueue({item}, TransferOptions{.destination = t.dest.path()});
         },
         {}},
        {"a destination that is no full path",
         [one](Transfers &t) { return one(t, TransferOptions{.destination = "Pictures/iPhone"}); },
         {}},
        {"a destination folder that cannot be made",
         [one](Transfers &t) {
             QFile blocker(t.dest.filePath("file"));
             blocker.open(QIODevice::WriteOnly);
             return one(t, TransferOptions{.destination = t.dest.filePath("file/iPhone")});
         },
         {}},
    };
}

bool finished(const TransferJobPtr &job) {
    return job->status() != TransferStatus::queued && job->status() != TransferStatus::running;
}

// The shown text of a label (rich text keeps it readable here).
QString shown(const QWidget *w) {
    return w ? w->property("plainText").toString() : QString();
}

// The connect screen over a device session, in a window of its own.
struct Connect {
    Session s{fakephoneBinary()};
    Localization loc{s.prefs, TEST_SOURCE_DIR "/../assets/translations"};
    QWidget window;
    ConnectScreen *screen = nullptr;

    explicit Connect(const QString &language) {
        sync(loc.setLanguage(language));
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        screen = new ConnectScreen(
            AppContext{&s.settings, s.device.get(), nullptr, &s.device->transfers, nullptr, nullptr}, [] {});
        layout->addWidget(screen);
        window.resize(1200, 1600);
        window.show();
    }
    QWidget *find(const QString &name) const { return screen->findChild<QWidget *>(name); }
    bool shownNow(const QString &name) const {
        QWidget *w = find(name);
        return w && w->isVisibleTo(screen);
    }
};

// A file at a tool's name that the system cannot start.
void breakTool(const QString &path) {
    QFile::remove(path);
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("not a program\n");
    f.close();
    QVERIFY(f.setPermissions(f.permissions() | QFileDevice::ExeOwner));
}

} // namespace

class TestFailureTexts : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { dialogs::setUpUi(); }

    // The words of a reason in either language: counts in the language's digits, machine values kept as they
    // are, an inner failure in the language too, or as machine text when it names no reason.
    void reasonsReadInTheLanguageShown() {
        TestHome home;
        PreferencesStore prefs{home.filePath("p.json")};
        Localization loc{prefs, TEST_SOURCE_DIR "/../assets/translations"};
        const Reason inner = Reason("failure.bytes_written")
                                 .withCause("cause", Reason("failure.no_room"), "No space left on device")
                                 .withCount("have", 1200)
                                 .withCount("expected", 4096);
        const Reason outer = Reason("failure.could_not_write")
                                 .with("path", "/home/sara/IMG_0001.HEIC")
                                 .withCause("cause", inner, "x");
        sync(loc.setLanguage("fa"));
        const QString fa = outer.shown();
        QVERIFY2(notPersian(fa).isEmpty(), qPrintable(notPersian(fa)));
        QCOMPARE(machineRuns(fa), QStringList{"/home/sara/IMG_0001.HEIC"});
        QVERIFY(fa.contains(Fmt::number(1200, true)) && fa.contains(Fmt::number(4096, true)));
        sync(loc.setLanguage("en"));
        QCOMPARE(
            outsideMachineText(outer.shown()),
            QString("Could not write : there is no room left on the disk (1,200 of 4,096 bytes written)"));
        // An inner failure that names no reason is machine text: the system's own words.
        const Reason plain = withDetail(Reason("failure.could_not_look_at").with("path", "/mnt/x"),
                                        "Could not look at /mnt/x", "Permission denied");
        sync(loc.setLanguage("fa"));
        QCOMPARE(machineRuns(plain.shown()), (QStringList{"/mnt/x", "Permission denied"}));
        QVERIFY(notPersian(plain.shown()).isEmpty());
        // What names no reason is shown as it was stored.
        QCOMPARE(shownFailure("ERROR: Could not connect to lockdownd", Reason()),
                 QString("ERROR: Could not connect to lockdownd"));
    }

    void copyFailuresInTheTransfersList_data() {
        QTest::addColumn<int>("row");
        const QList<CopyFailure> rows = copyFailures();
        for (int i = 0; i < rows.size(); ++i)
            QTest::newRow(rows[i].name) << i;
    }
    void copyFailuresInTheTransfersList() {
        QFETCH(int, row);
        const CopyFailure failure = copyFailures().at(row);
        for (const QString language : {"fa", "en"}) {
            Transfers t(language);
            TransfersScreen screen(t.context);
            screen.resize(900, 700);
            screen.show();
            const TransferJobPtr job = failure.run(t);
            QTRY_VERIFY(finished(job));
            QCOMPARE(job->errorCount(), 1);
            const TransferFileResult &result = job->results().first();
            // The stored text is the system's, in English, whatever the language shown.
            if (!failure.stored.isEmpty())
                QCOMPARE(*result.error, failure.stored);
            QVERIFY(!result.reason.isEmpty());
            QTRY_COMPARE(t.errorLines(screen).size(), 1);
            const QStringList lines = t.errorLines(screen);
            const QString reason = lines.first().section(QStringLiteral(" \u2014 "), 1);
            if (language == "fa") {
                QVERIFY2(notPersian(reason).isEmpty(), qPrintable(notPersian(reason)));
                // A switch of language reads the same failure in the other.
                sync(t.localization.setLanguage("en"));
                QTRY_VERIFY(!t.errorLines(screen).isEmpty());
                QVERIFY(outsideMachineText(t.errorLines(screen).first())
                            .contains(QRegularExpression("[a-z]{3}")));
                QVERIFY(!t.errorLines(screen).first().contains(QRegularExpression("[\u0600-\u06FF]")));
            } else {
                QVERIFY2(!reason.startsWith("failure.") &&
                             !reason.contains(QRegularExpression("[\u0600-\u06FF]")),
                         qPrintable(reason));
            }
        }
    }

    // A tool that the system cannot start, in the connect screen's error box; a tool that went away, in its
    // warning box. The tool's path and the system's words stay machine text.
    void toolFailuresInTheConnectScreensBoxes() {
        Connect c("fa");
        c.s.attachPaired({library::kUdid});
        breakTool(c.s.phone.toolDir() + "/idevice_id");
        sync(c.s.device->init());
        QCOMPARE(toString(c.s.device->stage), toString(ConnectionStage::error));
        QVERIFY2(c.s.device->errorText->startsWith("Could not start "), qPrintable(*c.s.device->errorText));
        QCoreApplication::processEvents();
        QVERIFY(c.shownNow("errorBox"));
        const QString error = shown(c.find("errorText"));
        QVERIFY2(notPersian(error).isEmpty(), qPrintable(notPersian(error)));
        const QStringList runs = machineRuns(error);
        QCOMPARE(runs.size(), 2);
        QVERIFY2(runs.first().endsWith("/idevice_id"), qPrintable(runs.first()));
        QVERIFY2(runs.last().contains("execve"), qPrintable(runs.last()));
        // A sentence of the interface, not a tool's text.
        QCOMPARE(c.find("errorText")->layoutDirection(), Qt::RightToLeft);

        // The listing tool is gone when the poll runs it: its warning, seen in a stage that shows it.
        QFile::remove(c.s.phone.toolDir() + "/idevice_id");
        sync(c.s.device->_poll());
        QVERIFY(c.s.device->pollError);
        QVERIFY2(c.s.device->pollError->startsWith("Could not start "), qPrintable(*c.s.device->pollError));
        c.s.device->stage = ConnectionStage::noDevice;
        emit c.s.device->changed();
        QCoreApplication::processEvents();
        QVERIFY(c.shownNow("warningBox"));
        const QString warning = shown(c.find("warningText"));
        QVERIFY2(notPersian(warning).isEmpty(), qPrintable(notPersian(warning)));
        QCOMPARE(machineRuns(warning).size(), 2);
        QVERIFY2(machineRuns(warning).first().endsWith("/idevice_id"), qPrintable(warning));
        // The diagnostics report keeps the stored English.
        QVERIFY(sync(c.s.device->buildDiagnostics()).contains("Last poll error: " + *c.s.device->pollError));

        sync(c.loc.setLanguage("en"));
        QCoreApplication::processEvents();
        QVERIFY(!outsideMachineText(shown(c.find("warningText")))
                     .contains(QRegularExpression("[\u0600-\u06FF]")));
        QVERIFY(!shown(c.find("warningText")).startsWith("failure."));
    }

    // A phone whose library cannot be read over the file connection and whose backup holds no library: the
    // direct read's line in the log and the backup's failure in the failed view, in Persian.
    void libraryFailuresInTheBackupDialog() {
        dialogs::Rig rig;
        sync(rig.localization.setLanguage("fa"));
        library::addCameraRoll(rig.s.phone, dialogs::kUdid);
        rig.s.phone.setKnob(dialogs::kUdid, "backup_slow", "1");
        QVERIFY(rig.open());
        auto state = std::make_shared<dialogs::Running>();
        dialogs::runToEnd(showBackupDialog(rig.page, rig.app), state);
        auto *dialog = rig.openDialog<BackupDialog>();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->backupRoot().has_value());
        // Each line the load logged, as stored and as shown; a later step of the load starts a log of its
        // own.
        QHash<QString, QString> logged;
        QHash<QString, bool> named;
        QObject::connect(rig.s.device.get(), &ChangeNotifier::changed, dialog, [&] {
            const DbLoadState &db = rig.s.device->dbState;
            for (qsizetype i = 0; i < db.log().size(); ++i) {
                logged.insert(db.log().at(i), db.shownLog().at(i));
                named.insert(db.log().at(i), !db.logReasons().value(i).isEmpty());
            }
        });
        dialogs::click(dialog->startButton());
        QTRY_VERIFY_WITH_TIMEOUT(dialog->view() == BackupDialog::View::failed, 30000);
        const DbLoadState &db = rig.s.device->dbState;
        const QString detail = BackupDialog::failureText(db);
        QVERIFY2(notPersian(detail).isEmpty(),
                 qPrintable(notPersian(detail) + " / " + db.error().value_or("")));
        QCOMPARE(dialog->detailLabel()->text(), detail);

        const QString stored = "PhotoData is not readable over AFC on this device.";
        QVERIFY2(logged.contains(stored), qPrintable(logged.keys().join('\n')));
        dialogs::click(dialog->logToggle());
        QTRY_VERIFY(dialog->logLines()->isVisible());
        const QStringList shownLog = dialog->logLines()->toPlainText().split('\n', Qt::SkipEmptyParts);
        QVERIFY2(shownLog.contains(logged.value(stored)), qPrintable(shownLog.join('\n')));
        QVERIFY2(notPersian(logged.value(stored)).isEmpty(), qPrintable(notPersian(logged.value(stored))));
        // The program's own lines read in Persian; the backup tool's lines stay as it wrote them.
        for (auto it = logged.cbegin(); it != logged.cend(); ++it) {
            if (named.value(it.key()))
                QVERIFY2(notPersian(it.value()).isEmpty(), qPrintable(it.value()));
            else
                QCOMPARE(it.value(), it.key());
        }
        dialogs::click(dialog->closeButton());
        QTRY_VERIFY(state->done);
    }
};

QTEST_MAIN(TestFailureTexts)
#include "test_failure_texts.moc"
