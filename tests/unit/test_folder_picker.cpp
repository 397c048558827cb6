// Qt's folder picker as the screens open it, in both languages: what its views draw (paths, names and dates
// left to right, whole, at the leading edge), its own words in the language, its size; and a start folder
// that does not answer, which never holds the window.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "drawn_text.h"
#include "engine/native_services.h"
#include "held_call.h"
#include "loop_watch.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/folder_picker.h"
#include "ui/platform_access.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

// Local noon-and-a-half on the first day of the Jalali year 1403.
const QDateTime kModified(QDate(2024, 3, 20), QTime(12, 30));

bool setModified(const QString &path, const QDateTime &time) {
    const timespec at{time_t(time.toSecsSinceEpoch()), 0};
    const timespec times[2] = {at, at};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// The picker that pickFolder opened over window, once it is shown.
QFileDialog *shownPicker(QWidget &window) {
    QFileDialog *picker = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            picker = window.findChild<QFileDialog *>();
            return picker && picker->isVisible();
        },
        20000);
    return picker && picker->isVisible() ? picker : nullptr;
}

// Dismisses the picker: pickFolder answers nothing, and the picker is gone.
bool dismissed(QFileDialog *picker, QCoro::Task<std::optional<QString>> picking, QWidget &window) {
    picker->reject();
    if (sync(std::move(picking)))
        return false;
    return QTest::qWaitFor([&] { return !window.findChild<QFileDialog *>(); });
}

// A home folder below a temporary root with HOME set to it, the texts in one language, and a shown window
// for the picker to open over.
struct PickerRig {
    explicit PickerRig(const QString &language = QStringLiteral("en")) {
        QDir().mkpath(home);
        sync(loc.setLanguage(language));
        window.resize(1280, 820);
        window.show();
    }
    QTemporaryDir root;
    const QString home = root.filePath("user");
    const ScopedEnv homeEnv{"HOME", home};
    PreferencesStore prefs{root.filePath("prefs.json")};
    Localization loc{prefs, kTranslations};
    QWidget window;
};

class RecordingLauncher : public UrlLauncher {
public:
    QList<QUrl> launched;
    bool launch(const QUrl &url) override {
        launched << url;
        return true;
    }
};

QString plainNote(const QString &folder, const char *rest) {
    return QStringLiteral("The folder \u2066") + folder + QStringLiteral("\u2069 could not be opened") +
           QString::fromUtf8(rest);
}

} // namespace

class TestFolderPicker : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
    }

    void folderDates_data() {
        QTest::addColumn<bool>("fa");
        QTest::addColumn<QDateTime>("time");
        QTest::addColumn<QString>("text");
        QTest::newRow("en") << false << kModified << "2024/03/20  12:30";
        QTest::newRow("fa, a new year") << true << kModified << QString::fromUtf8("۱۴۰۳/۰۱/۰۱  ۱۲:۳۰");
        QTest::newRow("fa, the day before")
            << true << QDateTime(QDate(2024, 3, 19), QTime(23, 59)) << QString::fromUtf8("۱۴۰۲/۱۲/۲۹  ۲۳:۵۹");
        QTest::newRow("no time") << false << QDateTime() << "";
    }
    void folderDates() {
        QFETCH(bool, fa);
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(folderPickerDate(time, fa), text);
    }

    // What the list, its header, the look-in box with its list and the side panel draw: names, paths and
    // dates read left to right and whole, at the leading edge of their cells; the type words and the headings
    // in the language.
    void viewsDrawInTheLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("fa") << "fa";
        QTest::newRow("en") << "en";
    }
    void viewsDrawInTheLanguage() {
        QFETCH(QString, language);
        const bool fa = language == "fa";
        PickerRig rig(language);
        const QString folder = rig.home + "/Pictures/Zarnic";
        const QStringList names{"2024 Isfahan trip", "Family (2)", "IMG_0001 copy"};
        for (const QString &name : names) {
            QVERIFY(QDir().mkpath(folder + '/' + name));
            QVERIFY(setModified(folder + '/' + name, kModified));
        }
        DesktopPlatformAccess platform(nullptr, nullptr);
        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&rig.window, "Pick", folder);
        QFileDialog *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QCOMPARE(picker->size(), QSize(folderPickerWidth, folderPickerHeight));
        QCOMPARE(picker->layoutDirection(), fa ? Qt::RightToLeft : Qt::LeftToRight);

        picker->setViewMode(QFileDialog::Detail);
        auto *details = picker->findChild<QTreeView *>("treeView");
        auto *files = qobject_cast<QFileSystemModel *>(details->model());
        QVERIFY(files);
        const QString folderWord = fa ? QString::fromUtf8("پوشه") : QString("Folder");
        // The entries and then their types come from the model's own thread.
        QTRY_COMPARE(files->rowCount(details->rootIndex()), names.size());
        QTRY_COMPARE(files->index(names.size() - 1, 2, details->rootIndex()).data().toString(), folderWord);
        QTest::qWait(50); // the columns take their widths
        const QString date = fa ? QString::fromUtf8("۱۴۰۳/۰۱/۰۱  ۱۲:۳۰") : QString("2024/03/20  12:30");
        const QList<DrawnText> cells = drawnTexts(details->viewport());
        QStringList seenNames;
        for (int row = 0; row < names.size(); ++row) {
            const auto cell = [&](int column) {
                return details->visualRect(files->index(row, column, details->rootIndex()));
            };
            const Seen name = seenIn(cells, cell(0));
            seenNames << name.text;
            QVERIFY2(!name.rightToLeft, qPrintable(name.text));
            // At the leading edge: the right one under Persian.
            QVERIFY2(fa ? name.left > cell(0).center().x() : name.right < cell(0).center().x(),
                     qPrintable(name.text));
            QCOMPARE(seenIn(cells, cell(2)).text, folderWord);
            const Seen modified = seenIn(cells, cell(3));
            QCOMPARE(modified.text, date);
            QVERIFY(!modified.rightToLeft);
        }
        seenNames.sort();
        QCOMPARE(seenNames, names);
        QHeaderView *header = details->header();
        const QList<DrawnText> headings = drawnTexts(header);
        const auto heading = [&](int column) {
            return seenIn(headings, QRectF(header->sectionViewportPosition(column), 0,
                                           header->sectionSize(column), header->height()))
                .text;
        };
        QCOMPARE(heading(0), fa ? QString::fromUtf8("نام") : QString("Name"));
        QCOMPARE(heading(3), fa ? QString::fromUtf8("تاریخ تغییر") : QString("Date Modified"));

        // The look-in box and its list: each path whole, its leading "/" first.
        auto *lookIn = picker->findChild<QComboBox *>("lookInCombo");
        const Seen current = seenIn(drawnTexts(lookIn), lookIn->rect());
        QCOMPARE(current.text, folder);
        QVERIFY(!current.rightToLeft);
        lookIn->showPopup();
        QAbstractItemView *places = lookIn->view();
        QTRY_VERIFY(places->isVisible());
        QStringList above;
        for (QDir dir(folder);; dir.cdUp()) {
            above << dir.absolutePath();
            if (dir.isRoot())
                break;
        }
        const QList<DrawnText> placeRuns = drawnTexts(places->viewport());
        for (int row = 0; row < above.size(); ++row) {
            const Seen place = seenIn(placeRuns, places->visualRect(places->model()->index(row, 0)));
            QCOMPARE(place.text, above[row]);
            QVERIFY(!place.rightToLeft);
        }
        lookIn->hidePopup();

        // The side panel shows its places whole (which places it lists, Qt keeps from earlier pickers).
        auto *side = picker->findChild<QAbstractItemView *>("sidebar");
        const QList<DrawnText> sideRuns = drawnTexts(side->viewport());
        QStringList seenPlaces;
        for (int row = 0; row < side->model()->rowCount(); ++row) {
            const QModelIndex place = side->model()->index(row, 0);
            const Seen seen = seenIn(sideRuns, side->visualRect(place));
            QCOMPARE(seen.text, place.data().toString());
            seenPlaces << seen.text;
        }
        QVERIFY2(seenPlaces.contains(fa ? QString::fromUtf8("رایانه") : QString("Computer")),
                 qPrintable(seenPlaces.join(", ")));

        QVERIFY(dismissed(picker, std::move(picking), rig.window));
    }

    // A start folder whose disk does not answer: the window's event loop keeps turning while it is asked, the
    // picker opens in the home folder after the bound and says why. Once the folder answers, the picker
    // starts in it again; a folder not made yet starts the picker in the nearest folder above it.
    void unansweredStartFolder() {
        PickerRig rig;
        const QString share = rig.root.filePath("share/photos");
        QVERIFY(QDir().mkpath(share));
        DesktopPlatformAccess platform(nullptr, nullptr);
        platform.folderTimeout = std::chrono::milliseconds(1000);
        auto held = std::make_shared<HeldCall>();
        platform.folderCallHook = [held, share](const QString &path) {
            if (path == share)
                held->hold();
        };
        LoopWatch loop(std::chrono::milliseconds(5));

        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&rig.window, "Pick", share);
        QTRY_COMPARE(held->holding(), 1);
        const int before = loop.ticks();
        QFileDialog *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QVERIFY2(loop.ticks() - before >= 3, qPrintable(QString::number(loop.ticks() - before)));
        QCOMPARE(held->holding(), 1); // the picker did not wait for it
        QCOMPARE(picker->directory().absolutePath(), QDir(rig.home).absolutePath());
        auto *note = picker->findChild<QLabel *>("pickerNote");
        QVERIFY(note && note->isVisible());
        QCOMPARE(
            note->text(),
            plainNote(share, ": the disk or share that holds it did not answer. Showing your home folder."));
        QVERIFY(dismissed(picker, std::move(picking), rig.window));

        held->release();
        QTRY_COMPARE(held->holding(), 0);
        for (const QString &start : {share, share + "/not/made/yet"}) {
            QCoro::Task<std::optional<QString>> again = platform.pickFolder(&rig.window, "Pick", start);
            QFileDialog *next = shownPicker(rig.window);
            QVERIFY(next);
            QCOMPARE(next->directory().absolutePath(), share);
            QVERIFY(!next->findChild<QLabel *>("pickerNote"));
            QVERIFY(dismissed(next, std::move(again), rig.window));
        }
    }

    // Looks at shares that never answer hold up no look at another folder: after four of them (and more at
    // one of them), "Open folder" on a healthy folder opens it and the picker starts in it without a note,
    // while each dead share holds one thread.
    void stuckLooksHoldOnlyTheirFolder() {
        PickerRig rig;
        const QString healthy = rig.home + "/Pictures";
        QStringList dead;
        for (const char *name : {"a", "b", "c", "d"})
            dead << rig.root.filePath(QStringLiteral("share/") + name);
        QVERIFY(QDir().mkpath(healthy));
        for (const QString &share : dead)
            QVERIFY(QDir().mkpath(share));
        RecordingLauncher launcher;
        DesktopPlatformAccess platform(&launcher, nullptr);
        platform.folderTimeout = std::chrono::milliseconds(1000);
        auto held = std::make_shared<HeldCall>();
        platform.folderCallHook = [held, dead](const QString &path) {
            if (dead.contains(path))
                held->hold();
        };

        for (const QString &share : dead)
            QCOMPARE(sync(platform.openFolder(share)), FolderOpening::noAnswer);
        QCOMPARE(sync(platform.openFolder(dead.first())), FolderOpening::noAnswer);
        QCoro::Task<std::optional<QString>> again = platform.pickFolder(&rig.window, "Pick", dead.first());
        QFileDialog *atHome = shownPicker(rig.window);
        QVERIFY(atHome);
        QCOMPARE(atHome->directory().absolutePath(), QDir(rig.home).absolutePath());
        QVERIFY(atHome->findChild<QLabel *>("pickerNote"));
        QVERIFY(dismissed(atHome, std::move(again), rig.window));
        QCOMPARE(held->holding(), 4);
        QVERIFY(launcher.launched.isEmpty());

        QCOMPARE(sync(platform.openFolder(healthy)), FolderOpening::opened);
        QCOMPARE(launcher.launched, QList<QUrl>{QUrl::fromLocalFile(healthy)});
        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&rig.window, "Pick", healthy);
        QFileDialog *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QCOMPARE(picker->directory().absolutePath(), healthy);
        QVERIFY(!picker->findChild<QLabel *>("pickerNote"));
        QVERIFY(dismissed(picker, std::move(picking), rig.window));
        // One thread for each dead share, however often it was asked, and one for the healthy folder.
        QCOMPARE(platform.folderThreads(), 5);
        held->release();
        QTRY_COMPARE(held->holding(), 0);
    }

    // A start folder that answers, but slowly (a share that takes 0.4 s for each call): Qt's picker would
    // make dozens of such calls on the UI thread, so it starts in the home folder instead and says why; the
    // window keeps turning while the folder is asked.
    void slowStartFolder() {
        PickerRig rig;
        const QString share = rig.root.filePath("share/photos");
        QVERIFY(QDir().mkpath(share));
        DesktopPlatformAccess platform(nullptr, nullptr);
        std::atomic<bool> slow = true;
        std::atomic<int> looks = 0;
        platform.folderCallHook = [&slow, &looks, share](const QString &path) {
            if (path == share && slow) {
                ++looks;
                std::this_thread::sleep_for(std::chrono::milliseconds(400));
            }
        };
        LoopWatch loop(std::chrono::milliseconds(5));

        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&rig.window, "Pick", share);
        QTRY_COMPARE(looks.load(), 1);
        const int before = loop.ticks();
        QFileDialog *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QVERIFY2(loop.ticks() - before >= 3, qPrintable(QString::number(loop.ticks() - before)));
        QCOMPARE(picker->directory().absolutePath(), QDir(rig.home).absolutePath());
        auto *note = picker->findChild<QLabel *>("pickerNote");
        QVERIFY(note && note->isVisible());
        QCOMPARE(note->text(),
                 QStringLiteral("The folder \u2066") + share +
                     QStringLiteral("\u2069 was not opened: the disk or share that holds it answers "
                                    "too slowly. Showing your home folder."));
        QVERIFY(dismissed(picker, std::move(picking), rig.window));

        // Answering at a local folder's pace again, it is where the picker starts.
        slow = false;
        QCoro::Task<std::optional<QString>> again = platform.pickFolder(&rig.window, "Pick", share);
        QFileDialog *next = shownPicker(rig.window);
        QVERIFY(next);
        QCOMPARE(next->directory().absolutePath(), share);
        QVERIFY(!next->findChild<QLabel *>("pickerNote"));
        QVERIFY(dismissed(next, std::move(again), rig.window));
    }
};

QTEST_MAIN(TestFolderPicker)
#include "test_folder_picker.moc"
