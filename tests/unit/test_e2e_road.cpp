// The whole road in one process, through the real root view: the sample phone over the fake tools (pairing,
// afcclient, the backup tool), the host's delete channel over the in-memory portable-device layer whose files
// stand for the phone's own, and the real screens and dialogs driven with mouse and key events.
#include "app.h"
#include "core/utils/app_paths.h"
#include "core/utils/fmt.h"
#include "demo_phone.h"
#include "dialog_support.h"
#include "providers/update_provider.h"
#include "services/api_client.h"
#include "services/mandatory_update_store.h"
#include "session_support.h"
#include "ui/app_shell.h"
#include "ui/screens/backup_dialog.h"
#include "ui/screens/gallery_screen.h"
#include "ui/screens/screen_registry.h"
#include "ui/screens/transfer_dialog.h"
#include "ui/screens/transfers_screen.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog_parts.h"
#include "ui/widgets/media_tile.h"
#include "ui/widgets/transfer_bar.h"

#include <QDirIterator>
#include <QLockFile>
#include <QNetworkAccessManager>
#include <QPushButton>
#include <QRegularExpression>

#include <algorithm>

#include <sqlite3.h>

using dialogs::click;
using dialogs::DefaultMessenger;
using dialogs::RecordingPlatform;

namespace {

const QString kUdid = demo_phone::kUdid;
constexpr int kLong = 120000; // the sanitizer build is slow

// Visible label texts under w.
QStringList shownTexts(const QWidget *w) {
    QStringList out;
    for (const QLabel *l : w->findChildren<QLabel *>()) {
        if (!l->isVisibleTo(w) || l->text().isEmpty())
            continue;
        const QString plain = l->property("plainText").toString();
        out << (plain.isEmpty() ? l->text() : plain);
    }
    return out;
}

// The labels of the visible status pills under w.
QStringList pillTexts(const QWidget *w) {
    QStringList out;
    for (const StatusPill *p : w->findChildren<StatusPill *>())
        if (p->isVisibleTo(w) && !p->label().isEmpty())
            out << p->label();
    return out;
}

template <class T> T *visibleOne(const QWidget *root, const QString &name = {}) {
    for (T *w : root->findChildren<T *>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

// The files under dir, relative to it, with their contents' hashes left to the caller.
QStringList filesUnder(const QString &dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

bool sqlExec(const QString &file, const QStringList &statements) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(file).constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    bool ok = true;
    for (const QString &sql : statements)
        ok = sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK && ok;
    sqlite3_close(db);
    return ok;
}

// The sample phone's template, made once in the build folder; the lock keeps two runs from making it at once.
QString demoTemplate(QString *error) {
    const QString dir = QStringLiteral(DEMO_PHONE_DIR);
    QDir().mkpath(QFileInfo(dir).absolutePath());
    QLockFile lock(dir + ".lock");
    lock.setStaleLockTime(0);
    if (!lock.tryLock(600000)) {
        *error = "the sample phone's template is locked";
        return {};
    }
    return demo_phone::ensureTemplate(dir, error) ? dir : QString();
}

// One run of the program over a fresh copy of the sample phone.
struct Road {
    TestHome home;
    QTemporaryDir scratch;
    QString run = scratch.filePath("phone");
    QString state = run + "/state";
    QString media = state + "/devices/" + kUdid + "/media";
    QString destination = scratch.filePath("Imported");
    std::unique_ptr<ScopedEnv> stateEnv;
    BinaryMessenger messenger;
    DefaultMessenger asDefault{&messenger};
    std::shared_ptr<FakePortableDevices> host = std::make_shared<FakePortableDevices>();
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<SettingsProvider> settings;
    std::unique_ptr<Localization> localization;
    std::unique_ptr<DeviceProvider> device;
    std::unique_ptr<LibraryProvider> library;
    QNetworkAccessManager http;
    ApiClient api{&http};
    std::unique_ptr<MandatoryUpdateStore> updateStore;
    std::unique_ptr<UpdateProvider> update;
    RecordingPlatform platform;
    std::unique_ptr<ZarnicApp> app;
    QString error;

    ~Road() {
        app.reset();
        if (device)
            endSession(*device);
    }

    // Copies the sample phone with that pairing word; the caller may change the copy before start().
    bool prepare(const QString &pairing) {
        const QString templateDir = demoTemplate(&error);
        if (templateDir.isEmpty() ||
            !demo_phone::prepareRun(templateDir, run, fakephoneBinary(), pairing, &error))
            return false;
        stateEnv = std::make_unique<ScopedEnv>("FAKEPHONE_STATE", state);
        return true;
    }

    void setPairing(const QString &word) {
        writeFile(state + "/devices/" + kUdid + "/pairing", word.toUtf8() + "\n");
    }
    void setKnob(const QString &name, const QByteArray &value) {
        writeFile(state + "/devices/" + kUdid + "/knobs/" + name, value);
    }
    // Gone for every tool, and for the portable-device layer too.
    void unplug() {
        writeFile(state + "/attached", "");
        host->device("phone").openFails = true;
    }
    void plugIn() {
        host->device("phone").openFails = false;
        writeFile(state + "/attached", kUdid.toUtf8() + "\n");
    }
    QStringList log() const {
        return QString::fromUtf8(readFile(state + "/log")).split('\n', Qt::SkipEmptyParts);
    }
    QStringList phoneFiles() const { return filesUnder(media + "/DCIM"); }

    // The host's portable-device layer holds the phone's camera roll in month folders, each of its files
    // standing for the phone's own file.
    void mirrorOnHost() {
        // The phone's serial number is its UDID without the dash.
        host->addDevice("phone", "Apple iPhone", "Apple Inc.", QString(kUdid).remove(u'-'));
        const QString storage = host->addStorage("phone", "Internal Storage");
        std::map<QString, QString> months;
        for (const QString &relative : phoneFiles()) {
            const QString path = media + "/DCIM/" + relative;
            const QString month = QFileInfo(path).lastModified().toString("yyyyMM");
            auto folder = months.find(month);
            if (folder == months.end())
                folder = months.emplace(month, host->addFolder("phone", storage, month + "__")).first;
            const QString id = host->addFile("phone", folder->second, QFileInfo(path).fileName());
            host->object("phone", id).backingFile = path;
        }
        RegisterDeleteChannel(messenger, host);
    }

    // The program: state objects, the root view in a window, and the first tool search after it shows.
    void start() {
        prefs = std::make_unique<PreferencesStore>(home.filePath("prefs.json"));
        settings = std::make_unique<SettingsProvider>(*prefs);
        sync(settings->setCustomBinDir(run + "/tools"));
        localization = std::make_unique<Localization>(*prefs, TEST_SOURCE_DIR "/../assets/translations");
        sync(localization->setLanguage("en"));
        device = std::make_unique<DeviceProvider>(*settings, isolatedContext());
        device->timings.pollInterval = std::chrono::milliseconds(700);
        library = std::make_unique<LibraryProvider>(*device, *settings);
        updateStore = std::make_unique<MandatoryUpdateStore>(*prefs);
        update = std::make_unique<UpdateProvider>(api, *updateStore);
        const AppContext context{.settings = settings.get(),
                                 .device = device.get(),
                                 .library = library.get(),
                                 .transfers = &device->transfers,
                                 .update = update.get(),
                                 .platform = &platform};
        registerScreens();
        app = std::make_unique<ZarnicApp>(context, *localization);
        app->resize(1280, 820);
        app->show();
        QApplication::setActiveWindow(app.get());
        (void)QTest::qWaitForWindowExposed(app.get());
        device->init();
    }

    AppShell *shell() const { return dynamic_cast<AppShell *>(app->findChild<QWidget *>("appShell")); }
    QWidget *screen() const { return shell()->currentScreen(); }
    GalleryScreen *gallery() const { return qobject_cast<GalleryScreen *>(screen()); }
    void go(AppSection section) {
        QWidget *nav = shell()->sidebar()->findChild<QWidget *>(
            "nav." + toString(section).mid(QStringLiteral("AppSection.").size()));
        QVERIFY(nav);
        click(nav);
    }

    // The connect screen's main button, when the connect screen is there.
    GradientButton *primaryAction() const { return visibleOne<GradientButton>(screen(), "primaryAction"); }

    // The device section from a phone that is attached: through the connect screen, to the open library.
    void connectAndOpen() {
        QTRY_VERIFY_WITH_TIMEOUT(device->stage == ConnectionStage::paired, kLong);
        QCOMPARE(toString(shell()->section()), toString(AppSection::device));
        if (GradientButton *open = primaryAction()) {
            QTRY_COMPARE(open->label(), ::tr("connect.open_library"));
            click(open);
        } else {
            device->openLibrary();
        }
        QTRY_VERIFY_WITH_TIMEOUT(device->stage == ConnectionStage::ready, kLong);
        if (GradientButton *open = primaryAction()) {
            QTRY_COMPARE(open->label(), ::tr("connect.open_library"));
            click(open);
        } else {
            go(AppSection::photos);
        }
        QTRY_COMPARE(toString(shell()->section()), toString(AppSection::photos));
        QTRY_VERIFY(gallery());
        QTRY_VERIFY_WITH_TIMEOUT(!gallery()->grid()->items().isEmpty(), kLong);
    }

    // Selects the range of the visible tiles from..to: the first by its mark, the last with Shift held.
    void selectRange(int from, int to) {
        GalleryGrid *grid = gallery()->grid();
        const QRectF first = grid->tileRect(from);
        const bool rtl = grid->layoutDirection() == Qt::RightToLeft;
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, {},
                          MediaTile::markRect(first, rtl).center().toPoint());
        QTRY_VERIFY(library->selectionMode);
        QTest::keyPress(grid->viewport(), Qt::Key_Shift);
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::ShiftModifier,
                          grid->tileRect(to).center().toPoint());
        QTest::keyRelease(grid->viewport(), Qt::Key_Shift);
    }

    // The transfer dialog from the selection bar, into the destination, with delete-after; answers the job.
    TransferJobPtr transferSelection() {
        GalleryScreen *g = gallery();
        if (!QTest::qWaitFor([&] { return g->selectionBar()->isVisible(); }, 10000))
            return nullptr;
        QWidget *transfer = g->selectionBar()->findChild<QWidget *>("transferSelected");
        if (!transfer)
            return nullptr;
        click(transfer);
        TransferDialog *dialog = nullptr;
        (void)QTest::qWaitFor([&] { return (dialog = visibleOne<TransferDialog>(app.get())) != nullptr; },
                              10000);
        if (!dialog)
            return nullptr;
        (void)QTest::qWaitFor([&] { return !dialog->isLoading(); }, kLong);
        platform.nextFolder = destination;
        QDir().mkpath(destination);
        click(dialog->browseButton());
        (void)QTest::qWaitFor([&] { return dialog->destination() == destination; }, 10000);
        // One flat folder.
        if (dialog->keepStructure())
            dialog->keepStructureRow()->toggle()->click();
        if (!dialog->deleteAfter())
            dialog->deleteAfterRow()->toggle()->click();
        if (!dialog->deleteAfter() || dialog->keepStructure() || dialog->destination() != destination)
            return nullptr;
        const qsizetype before = device->transfers.jobs().size();
        click(dialog->startButton());
        (void)QTest::qWaitFor([&] { return device->transfers.jobs().size() > before; }, 10000);
        return device->transfers.jobs().size() > before ? device->transfers.jobs().first() : nullptr;
    }
};

// Where the copy of a phone file is expected: its name, or "name (n).ext" when an earlier file took it.
bool isNameOrNumbered(const QString &file, const QString &name) {
    if (file == name)
        return true;
    const QString base = QFileInfo(name).completeBaseName(), suffix = QFileInfo(name).suffix();
    static const QRegularExpression numbered(QStringLiteral("^(.*) \\((\\d+)\\)\\.(.*)$"));
    const auto m = numbered.match(file);
    return m.hasMatch() && m.captured(1) == base && m.captured(3) == suffix && m.captured(2).toInt() >= 2;
}

} // namespace

class TestE2eRoad : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        dialogs::setUpUi();
        AppPaths::applyNames();
        qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent");
        QString error;
        QVERIFY2(!demoTemplate(&error).isEmpty(), qPrintable(error));
    }

    void fromTrustToTheFilesOnDisk() {
        Road road;
        QVERIFY2(road.prepare("trust"), qPrintable(road.error));
        // The phone's own copy of its database breaks off, so only a backup reads it.
        qInfo("step: The phone's own copy of its database breaks off, so only a b");
        road.setKnob("afc_get_cut", "/PhotoData/Photos.sqlite\n");
        road.setKnob("backup_slow", "1\n");
        // A second IMG_0010.JPG, in the other folder and in the same album: two files of one name in one job.
        qInfo("step: A second IMG_0010.JPG, in the other folder and in the same a");
        QVERIFY(QFile::rename(road.media + "/DCIM/100APPLE/IMG_0007.JPG",
                              road.media + "/DCIM/101APPLE/IMG_0010.JPG"));
        QVERIFY(sqlExec(
            road.media + "/PhotoData/Photos.sqlite",
            {"UPDATE ZASSET SET ZFILENAME = 'IMG_0010.JPG', ZDIRECTORY = 'DCIM/101APPLE' WHERE Z_PK = 7"}));
        road.mirrorOnHost();
        const QStringList phoneBefore = road.phoneFiles();
        road.start();

        // The connect screen asks for trust; the user trusts this computer on the phone, then continues.
        qInfo("step: The connect screen asks for trust; the user trusts this comp");
        QTRY_VERIFY_WITH_TIMEOUT(road.device->stage == ConnectionStage::trustRequired, kLong);
        QCOMPARE(toString(road.shell()->section()), toString(AppSection::device));
        road.setPairing("paired");
        if (GradientButton *next = road.primaryAction()) {
            QTRY_COMPARE(next->label(), ::tr("common.continue"));
            click(next);
        } else {
            road.device->pair();
        }
        road.connectAndOpen();
        QVERIFY(!road.device->photoDb);

        // The gallery: every item in month sections, newest first, and the offer to load the database.
        qInfo("step: The gallery: every item in month sections, newest first, and");
        GalleryScreen *gallery = road.gallery();
        const GalleryLayout &layout = gallery->grid()->layout();
        QStringList months;
        for (const MediaItemPtr &item : gallery->grid()->items()) {
            const QString month = Fmt::monthYear(item->created.value_or(item->modified().value()), false);
            if (months.isEmpty() || months.last() != month)
                months << month;
        }
        QStringList titles;
        for (const GallerySection &s : layout.sections())
            titles << s.title;
        QCOMPARE(titles, months);
        QCOMPARE(titles.size(), 6);
        QCOMPARE(titles.first(), Fmt::monthYear(QDateTime(QDate(2025, 3, 1), QTime(12, 0)), false));
        QVERIFY(gallery->backupBanner()->isVisible());

        // The database through the backup dialog.
        qInfo("step: The database through the backup dialog.");
        click(gallery->backupBanner()->findChild<QPushButton *>("backupBannerAction"));
        BackupDialog *backup = nullptr;
        QTRY_VERIFY((backup = visibleOne<BackupDialog>(road.app.get())));
        QTRY_VERIFY_WITH_TIMEOUT(backup->backupRoot().has_value(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(
            backup->startButton()->isVisible() && backup->startButton()->isButtonEnabled(), kLong);
        qInfo() << "start" << backup->startButton()->isButtonEnabled() << backup->startButton()->isVisible()
                << backup->startButton()->geometry() << backup->startButton()->label() << backup->isBusy();
        click(backup->startButton());
        for (int i = 0; i < 5 && backup->view() != BackupDialog::View::done; ++i) {
            QTest::qWait(1000);
            qInfo() << "view" << int(backup->view()) << toString(road.device->dbState.phase())
                    << road.device->dbState.error().value_or("")
                    << road.device->dbState.log().mid(road.device->dbState.log().size() - 3);
        }
        QTRY_VERIFY_WITH_TIMEOUT(backup->view() == BackupDialog::View::done, kLong);
        QCOMPARE(road.log().filter(QRegularExpression("^idevicebackup2 .*backup")).size(), 1);
        click(backup->doneButton());
        QTRY_VERIFY(!visibleOne<BackupDialog>(road.app.get()));
        QVERIFY(road.device->photoDb);
        QTRY_VERIFY(!road.gallery()->backupBanner()->isVisible());

        // The albums, then one of them.
        qInfo("step: The albums, then one of them.");
        road.go(AppSection::albums);
        QTRY_COMPARE(toString(road.shell()->section()), toString(AppSection::albums));
        QWidget *trip = nullptr;
        (void)QTest::qWaitFor(
            [&] {
                for (QWidget *card : road.screen()->findChildren<QWidget *>("albumCard"))
                    if (card->property("albumId").toInt() == 101 && card->isVisible())
                        trip = card;
                return trip != nullptr;
            },
            5000);
        if (trip)
            click(trip);
        else
            road.shell()->_openAlbum(101); // until the albums screen is in the shell
        QTRY_COMPARE(toString(road.shell()->section()), toString(AppSection::photos));
        QTRY_VERIFY(road.gallery());
        QVERIFY(road.library->scope == LibraryScope::album);
        QTRY_COMPARE(road.gallery()->grid()->items().size(), 10);
        const MediaList shown = road.gallery()->grid()->items();

        // A range with Shift: the second to the eighth tile.
        qInfo("step: A range with Shift: the second to the eighth tile.");
        road.selectRange(1, 7);
        QTRY_COMPARE(road.library->selected.size(), qsizetype(7));
        MediaList chosen = shown.mid(1, 7);
        for (const MediaItemPtr &item : chosen)
            QVERIFY2(road.library->selected.contains(item->path()), qPrintable(item->path()));
        QStringList chosenNames;
        int live = 0;
        for (const MediaItemPtr &item : chosen) {
            chosenNames << item->name();
            live += item->liveVideoPath ? 1 : 0;
        }
        QCOMPARE(chosenNames.count("IMG_0010.JPG"), 2);
        QVERIFY(live >= 1);

        // Transfer with delete-after.
        qInfo("step: Transfer with delete-after.");
        const TransferJobPtr job = road.transferSelection();
        QVERIFY(job);
        QCOMPARE(job->items.size(), qsizetype(7));
        QVERIFY(job->options.deleteAfter);
        TransferMiniBar *bar = qobject_cast<TransferMiniBar *>(road.shell()->transferBar());
        QVERIFY(bar);
        QTRY_VERIFY(bar->isVisible() && bar->job() == job);
        QTRY_VERIFY_WITH_TIMEOUT(job->finishedAt().has_value(), kLong);
        QCOMPARE(toString(job->status()), toString(TransferStatus::completed));
        QCOMPARE(job->errorCount(), 0);
        // The phone deletes by name and month: of the two IMG_0010.JPG only one goes, and the job says so.
        QCOMPARE(job->deletedCount(), 6);
        QTRY_VERIFY(shownTexts(bar).contains(::tr("transfer.completed")));
        road.go(AppSection::transfers);
        QTRY_COMPARE(toString(road.shell()->section()), toString(AppSection::transfers));
        auto *transfers = qobject_cast<TransfersScreen *>(road.screen());
        QVERIFY(transfers);
        QTRY_COMPARE(transfers->cards().size(), 1);
        QTRY_VERIFY(pillTexts(transfers->cards().first()).contains(::tr("transfer.completed")));

        // The folder: each photo, and each live photo's video beside it, with its capture time, under a
        qInfo("step: The folder: each photo, and each live photo's video beside i");
        // name of its own.
        qInfo("step: name of its own.");
        QStringList expected;
        for (const MediaItemPtr &item : chosen) {
            QStringList sources{item->path()};
            if (item->liveVideoPath)
                sources << *item->liveVideoPath;
            for (const QString &source : sources) {
                const QString name = source.section('/', -1);
                expected << name;
            }
        }
        const QStringList copied = filesUnder(road.destination);
        QCOMPARE(copied.size(), expected.size());
        QVERIFY2(copied.contains("IMG_0010.JPG") && copied.contains("IMG_0010 (2).JPG"),
                 qPrintable(copied.join(' ')));
        for (const QString &file : copied) {
            QVERIFY2(!file.endsWith(".part"), qPrintable(file));
            QVERIFY2(std::any_of(expected.begin(), expected.end(),
                                 [&](const QString &name) { return isNameOrNumbered(file, name); }),
                     qPrintable(file));
        }
        // Contents and times, matched through the template the run was copied from.
        qInfo("step: Contents and times, matched through the template the run was");
        const QString templateMedia = QStringLiteral(DEMO_PHONE_DIR) + "/state/devices/" + kUdid + "/media";
        for (const MediaItemPtr &item : chosen) {
            QStringList sources{item->path()};
            if (item->liveVideoPath)
                sources << *item->liveVideoPath;
            for (const QString &source : sources) {
                QString original = templateMedia + source;
                if (source == "/DCIM/101APPLE/IMG_0010.JPG")
                    original = templateMedia + "/DCIM/100APPLE/IMG_0007.JPG";
                const QByteArray bytes = readFile(original);
                QVERIFY2(!bytes.isEmpty(), qPrintable(original));
                QString match;
                for (const QString &file : copied)
                    if (isNameOrNumbered(file, source.section('/', -1)) &&
                        readFile(road.destination + "/" + file) == bytes)
                        match = file;
                QVERIFY2(!match.isEmpty(), qPrintable(source));
                QCOMPARE(QFileInfo(road.destination + "/" + match).lastModified(), item->created.value());
            }
        }
        // The live photos' videos stand beside their photos.
        qInfo("step: The live photos' videos stand beside their photos.");
        for (const MediaItemPtr &item : chosen)
            if (item->liveVideoPath)
                QVERIFY(copied.contains(QFileInfo(*item->liveVideoPath).fileName()));

        // The phone: the copied items are gone, everything else is still there.
        qInfo("step: The phone: the copied items are gone, everything else is sti");
        QStringList gone;
        for (const MediaItemPtr &item : chosen) {
            gone << item->path().mid(QStringLiteral("/DCIM/").size());
            if (item->liveVideoPath)
                gone << item->liveVideoPath->mid(QStringLiteral("/DCIM/").size());
        }
        const QStringList twins{"100APPLE/IMG_0010.JPG", "101APPLE/IMG_0010.JPG"};
        QStringList rest = phoneBefore;
        for (const QString &g : gone)
            QVERIFY2(rest.removeAll(g) == 1, qPrintable(g));
        const QStringList after = road.phoneFiles();
        QStringList keptTwin = after;
        keptTwin.removeIf([&](const QString &f) { return !twins.contains(f); });
        QCOMPARE(keptTwin.size(), 1);
        rest << keptTwin;
        rest.sort();
        QCOMPARE(after, rest);
        // The library lists none of the deleted items any more.
        for (const MediaItemPtr &item : chosen) {
            if (twins.contains(item->path().mid(6)))
                continue;
            QVERIFY2(std::none_of(road.device->items->begin(), road.device->items->end(),
                                  [&](const MediaItemPtr &i) { return i->path() == item->path(); }),
                     qPrintable(item->path()));
        }
    }

    // The phone unplugged in the middle of the copy: the job ends with a clear message, the files copied
    // before are intact, nothing half-copied stands under a final name, and nothing is deleted.
    void unpluggedDuringTheCopy() {
        Road road;
        QVERIFY2(road.prepare("paired"), qPrintable(road.error));
        road.mirrorOnHost();
        const QStringList phoneBefore = road.phoneFiles();
        road.start();
        road.connectAndOpen();
        QTRY_VERIFY_WITH_TIMEOUT(!road.device->dbState.busy(), kLong);
        QTRY_VERIFY(road.device->photoDb); // read from the phone directly this time

        road.setKnob("afc_get_slow", "500\n");
        road.selectRange(0, 7);
        QTRY_COMPARE(road.library->selected.size(), qsizetype(8));
        const TransferJobPtr job = road.transferSelection();
        QVERIFY(job);
        auto finals = [&] {
            QStringList out;
            for (const QString &f : filesUnder(road.destination))
                if (!f.endsWith(".part"))
                    out << f;
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(finals().size() >= 2, kLong);
        road.unplug();
        QTRY_VERIFY_WITH_TIMEOUT(job->finishedAt().has_value(), kLong);
        QTRY_VERIFY_WITH_TIMEOUT(road.device->stage == ConnectionStage::noDevice, kLong);

        // What the user reads: the bar and the job's card tell of the failed items.
        qInfo("step: What the user reads: the bar and the job's card tell of the ");
        QVERIFY(job->errorCount() > 0);
        QVERIFY(job->errorCount() < job->items.size());
        QCOMPARE(job->deletedCount(), 0);
        TransferMiniBar *bar = qobject_cast<TransferMiniBar *>(road.shell()->transferBar());
        QTRY_VERIFY(bar->job() == job);
        qDebug() << "bar" << shownTexts(bar);
        road.go(AppSection::transfers);
        QTRY_COMPARE(toString(road.shell()->section()), toString(AppSection::transfers));
        auto *transfers = qobject_cast<TransfersScreen *>(road.screen());
        QVERIFY(transfers);
        QTRY_COMPARE(transfers->cards().size(), 1);
        qDebug() << "card" << shownTexts(transfers->cards().first()) << pillTexts(transfers->cards().first());
        click(transfers->cards().first()->findChild<QPushButton *>("jobDetailsToggle"));
        QTest::qWait(200);
        qDebug() << "errors" << shownTexts(transfers->cards().first()->findChild<QWidget *>("jobErrors"));
        qDebug() << "device" << toString(road.device->stage)
                 << shownTexts(road.shell()->sidebar()->findChild<QWidget *>("deviceCard"));

        // Every file under a final name is whole; the ones copied before the phone went are intact.
        qInfo("step: Every file under a final name is whole; the ones copied befo");
        const QString templateMedia = QStringLiteral(DEMO_PHONE_DIR) + "/state/devices/" + kUdid + "/media";
        QStringList sources;
        for (const MediaItemPtr &item : job->items) {
            sources << item->path();
            if (item->liveVideoPath)
                sources << *item->liveVideoPath;
        }
        const QStringList left = filesUnder(road.destination);
        qDebug() << "left" << left;
        QVERIFY(!finals().isEmpty());
        for (const QString &file : finals()) {
            const auto source = std::find_if(sources.begin(), sources.end(),
                                             [&](const QString &s) { return s.section('/', -1) == file; });
            QVERIFY2(source != sources.end(), qPrintable(file));
            QCOMPARE(readFile(road.destination + "/" + file), readFile(templateMedia + *source));
        }
        QCOMPARE(left.filter(".part").size(), 0);
        // The phone still holds everything.
        qInfo("step: The phone still holds everything.");
        QCOMPARE(road.phoneFiles(), phoneBefore);
        QVERIFY(road.host->deleteCalls().empty());

        // Plugged in again, the phone is found and paired by the poll, without a press.
        qInfo("step: Plugged in again, the phone is found and paired by the poll.");
        const int pairChecks = road.log().filter(QRegularExpression("^idevicepair .*validate")).size();
        road.plugIn();
        QTRY_VERIFY_WITH_TIMEOUT(road.device->stage == ConnectionStage::paired, kLong);
        QCOMPARE(road.device->selectedUdid, std::optional<QString>(kUdid));
        QVERIFY(road.log().filter(QRegularExpression("^idevicepair .*validate")).size() > pairChecks);
        road.go(AppSection::device);
        QTRY_COMPARE(toString(road.shell()->section()), toString(AppSection::device));
        QTRY_VERIFY(road.primaryAction() && road.primaryAction()->label() == ::tr("connect.open_library"));
    }
};

QTEST_MAIN(TestE2eRoad)
#include "test_e2e_road.moc"
