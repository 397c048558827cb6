// The folder picker of our own as the screens open it, in both languages: what its views draw (paths, names
// and dates left to right, whole, at the leading edge), its words in the language, its size; and folders that
// answer slowly or not at all, which never hold the window while it opens, browses and closes.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "drawn_text.h"
#include "engine/native_services.h"
#include "held_call.h"
#include "stall_watch.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/folder_picker.h"
#include "ui/platform_access.h"

#include <QApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <atomic>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

// Local noon-and-a-half on the first day of the Jalali year 1403.
const QDateTime kModified(QDate(2024, 3, 20), QTime(12, 30));

// The longest the window's event loop may stand still while the picker works: above what building and painting
// a picker costs under the sanitizers on a busy machine, below what a call it waited for would take (a held
// call never ends; each call on the UI thread is counted besides).
constexpr qint64 kLongestStallMs = 250;

bool setModified(const QString &path, const QDateTime &time) {
    const timespec at{time_t(time.toSecsSinceEpoch()), 0};
    const timespec times[2] = {at, at};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

// The picker that pickFolder opened over window, once it is shown.
FolderPicker *shownPicker(QWidget &window) {
    FolderPicker *picker = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            picker = window.findChild<FolderPicker *>();
            return picker && picker->isVisible() && !picker->isFinished();
        },
        20000);
    return picker && picker->isVisible() ? picker : nullptr;
}

// Dismisses the picker: pickFolder answers nothing, and the picker is gone.
bool dismissed(FolderPicker *picker, QCoro::Task<std::optional<QString>> picking, QWidget &window) {
    picker->reject();
    if (sync(std::move(picking)))
        return false;
    return QTest::qWaitFor([&] { return !window.findChild<FolderPicker *>(); });
}

// A home folder below a temporary root with HOME (and the desktop's configuration) set to it, the texts in
// one language, and a shown window for the picker to open over.
struct PickerRig {
    explicit PickerRig(const QString &language = QStringLiteral("en")) {
        QDir().mkpath(home);
        sync(loc.setLanguage(language));
        window.resize(1280, 820);
        window.show();
        platform.desktopChooser = false;
    }
    QTemporaryDir root;
    const QString home = root.filePath("user");
    const ScopedEnv homeEnv{"HOME", home};
    const ScopedEnv configEnv{"XDG_CONFIG_HOME", home + "/.config"};
    PreferencesStore prefs{root.filePath("prefs.json")};
    Localization loc{prefs, kTranslations};
    QWidget window;
    DesktopPlatformAccess platform{nullptr, nullptr};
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

// A share below root that takes perCall for every file-system call on it (as a FUSE or network share that
// waits on every call), counting the calls and the threads they came on.
struct SlowShare {
    SlowShare(const QString &root, std::chrono::milliseconds perCall) : path(root), perCall(perCall) {}
    const QString path;
    const std::chrono::milliseconds perCall;
    std::atomic<int> calls = 0;
    std::atomic<int> onUiThread = 0;

    bool holds(const QString &p) const { return p == path || p.startsWith(path + '/'); }
    std::function<void(const QString &)> hook(std::thread::id ui) {
        return [this, ui](const QString &p) {
            if (!holds(p))
                return;
            ++calls;
            if (std::this_thread::get_id() == ui)
                ++onUiThread;
            std::this_thread::sleep_for(perCall);
        };
    }
};

// Every opening of a file or folder, by whichever code of the process (Qt's own included), as the kernel
// reports it: a hook of ours sees only the calls that pass through it.
class OpenWatch {
public:
    explicit OpenWatch(const QStringList &paths) : _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        for (const QString &path : paths)
            _watched += inotify_add_watch(_fd, QFile::encodeName(path).constData(), IN_OPEN | IN_ACCESS) >= 0;
    }
    ~OpenWatch() { ::close(_fd); }
    OpenWatch(const OpenWatch &) = delete;
    OpenWatch &operator=(const OpenWatch &) = delete;
    int watched() const { return _watched; }
    // The openings and reads seen since the last call.
    int events() {
        alignas(inotify_event) char buffer[4096];
        int n = 0;
        for (;;) {
            const ssize_t got = ::read(_fd, buffer, sizeof buffer);
            if (got <= 0)
                return n;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                n += (event->mask & (IN_OPEN | IN_ACCESS)) ? 1 : 0;
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        }
    }

private:
    int _fd;
    int _watched = 0;
};

QStringList rowNames(FolderPicker *picker) {
    QStringList names;
    auto *list = picker->findChild<QTreeView *>("pickerList");
    for (int row = 0; row < list->model()->rowCount(); ++row)
        names << list->model()->index(row, 0).data().toString();
    return names;
}

// A label's text without the markup that spaces its lines.
QString plainText(const QLabel *label) {
    return label->property("plainText").toString();
}

void click(QWidget *w) {
    QTest::mouseClick(w, Qt::LeftButton, {}, w->rect().center());
}

void typeAndEnter(FolderPicker *picker, const QString &text) {
    auto *path = picker->findChild<QLineEdit *>("pickerPath");
    path->setFocus();
    path->selectAll();
    QTest::keyClick(path, Qt::Key_Backspace);
    QTest::keyClicks(path, text);
    QTest::keyClick(path, Qt::Key_Return);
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
        QTest::newRow("en") << false << kModified << "2024/03/20 12:30";
        QTest::newRow("fa, a new year") << true << kModified << QString::fromUtf8("۱۴۰۳/۰۱/۰۱ ۱۲:۳۰");
        QTest::newRow("fa, the day before")
            << true << QDateTime(QDate(2024, 3, 19), QTime(23, 59)) << QString::fromUtf8("۱۴۰۲/۱۲/۲۹ ۲۳:۵۹");
        QTest::newRow("no time") << false << QDateTime() << "";
    }
    void folderDates() {
        QFETCH(bool, fa);
        QFETCH(QDateTime, time);
        QFETCH(QString, text);
        QCOMPARE(folderPickerDate(time, fa), text);
    }

    // What the list, its header, the path box and the side panel draw: names, paths and dates read left to
    // right and whole, at the leading edge of their cells; the headings, places and buttons in the language,
    // also after a switch of language while it is open.
    void viewsDrawInTheLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("fa") << "fa";
        QTest::newRow("en") << "en";
    }
    void viewsDrawInTheLanguage() {
        QFETCH(QString, language);
        PickerRig rig(language);
        const QString folder = rig.home + "/Pictures/Zarnic";
        const QStringList names{"2024 Isfahan trip", "Family (2)", "IMG_0001 copy"};
        for (const QString &name : names) {
            QVERIFY(QDir().mkpath(folder + '/' + name));
            QVERIFY(setModified(folder + '/' + name, kModified));
        }
        QVERIFY(QDir().mkpath(folder + "/.hidden"));
        QCoro::Task<std::optional<QString>> picking = rig.platform.pickFolder(&rig.window, "Pick", folder);
        FolderPicker *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QCOMPARE(picker->panel()->width(), folderPickerWidth);
        QVERIFY(picker->panel()->height() <= folderPickerHeight);
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        QCOMPARE(rowNames(picker), names); // in order, without the hidden one
        auto *list = picker->findChild<QTreeView *>("pickerList");
        // The times come after the names.
        QTRY_VERIFY(!list->model()->index(int(names.size()) - 1, 1).data().toString().isEmpty());
        // The side panel finds its places on a worker too: Pictures is there, Desktop is not.
        auto *places = picker->findChild<QListWidget *>("pickerPlaces");
        QTRY_COMPARE(places->count(), 3);

        for (const QString &shown : {language, language == "fa" ? QString("en") : QString("fa")}) {
            sync(rig.loc.setLanguage(shown));
            const bool fa = shown == "fa";
            QTest::qWait(50); // the columns take their widths
            QCOMPARE(picker->layoutDirection(), fa ? Qt::RightToLeft : Qt::LeftToRight);
            const QString date = fa ? QString::fromUtf8("۱۴۰۳/۰۱/۰۱ ۱۲:۳۰") : QString("2024/03/20 12:30");
            const QList<DrawnText> cells = drawnTexts(list->viewport());
            for (int row = 0; row < names.size(); ++row) {
                const auto cell = [&](int column) { return list->visualRect(list->model()->index(row, column)); };
                const Seen name = seenIn(cells, cell(0));
                QCOMPARE(name.text, names[row]);
                QVERIFY2(!name.rightToLeft, qPrintable(name.text));
                // At the leading edge: the right one under Persian.
                QVERIFY2(fa ? name.left > cell(0).center().x() : name.right < cell(0).center().x(),
                         qPrintable(name.text));
                const Seen modified = seenIn(cells, cell(1));
                QCOMPARE(modified.text, date);
                QVERIFY(!modified.rightToLeft);
            }
            QHeaderView *header = list->header();
            const QList<DrawnText> headings = drawnTexts(header);
            const auto heading = [&](int column) {
                return seenIn(headings, QRectF(header->sectionViewportPosition(column), 0,
                                               header->sectionSize(column), header->height()))
                    .text;
            };
            QCOMPARE(heading(0), fa ? QString::fromUtf8("نام") : QString("Name"));
            QCOMPARE(heading(1), fa ? QString::fromUtf8("تاریخ تغییر") : QString("Date modified"));

            // The path box: the path whole, its leading "/" first.
            auto *path = picker->findChild<QLineEdit *>("pickerPath");
            QCOMPARE(path->text(), folder);
            QCOMPARE(path->layoutDirection(), Qt::LeftToRight);

            const QList<DrawnText> placeRuns = drawnTexts(places->viewport());
            QStringList seenPlaces;
            for (int row = 0; row < places->count(); ++row)
                seenPlaces << seenIn(placeRuns, places->visualItemRect(places->item(row))).text;
            const QStringList placeNames = fa ? QStringList{QString::fromUtf8("خانه"), QString::fromUtf8("تصاویر"),
                                                            QString::fromUtf8("رایانه")}
                                              : QStringList{"Home", "Pictures", "Computer"};
            QCOMPARE(seenPlaces, placeNames);
            QCOMPARE(picker->findChild<QPushButton *>("pickerCancel")->text(),
                     fa ? QString::fromUtf8("انصراف") : QString("Cancel"));
        }
        QVERIFY(dismissed(picker, std::move(picking), rig.window));
    }

    // A share that takes 0.15 s for every call: the picker opens in it at once and shows that it is reading,
    // lists it, goes into a folder of it and up again, and closes with a choice, while the window's event
    // loop never stands still for long; not one of the share's calls is made on the UI thread.
    void slowShareNeverHoldsTheWindow() {
        PickerRig rig;
        SlowShare share(rig.root.filePath("share"), std::chrono::milliseconds(150));
        for (const char *name : {"2023", "2024/Isfahan", "2024/Shiraz", "2025"})
            QVERIFY(QDir().mkpath(share.path + '/' + name));
        rig.platform.folderCallHook = share.hook(std::this_thread::get_id());
        rig.platform.folderTimeout = std::chrono::milliseconds(5000);
        StallWatch stalls;

        QCoro::Task<std::optional<QString>> picking = rig.platform.pickFolder(&rig.window, "Pick", share.path);
        FolderPicker *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QCOMPARE(picker->folder(), share.path);
        QCOMPARE(picker->view(), FolderPicker::View::reading);
        QCOMPARE(plainText(picker->findChild<QLabel *>("pickerState")), QString("Reading the folder…"));
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        QCOMPARE(rowNames(picker), (QStringList{"2023", "2024", "2025"}));

        auto *list = picker->findChild<QTreeView *>("pickerList");
        list->setFocus();
        list->setCurrentIndex(list->model()->index(1, 0));
        QTest::keyClick(list, Qt::Key_Return);
        QCOMPARE(picker->folder(), share.path + "/2024");
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        QCOMPARE(rowNames(picker), (QStringList{"Isfahan", "Shiraz"}));
        click(picker->findChild<QWidget *>("pickerUp"));
        QCOMPARE(picker->folder(), share.path);
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        list->setCurrentIndex(list->model()->index(2, 0));
        click(picker->findChild<QWidget *>("pickerChoose"));
        QCOMPARE(sync(std::move(picking)), std::optional<QString>(share.path + "/2025"));
        QTRY_VERIFY(!rig.window.findChild<FolderPicker *>());
        QVERIFY(share.calls >= 7); // the start look, and two for each of the three listings at least
        QCOMPARE(share.onUiThread.load(), 0);
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < kLongestStallMs,
                 qPrintable(QString("%1 ms (%2 ms with the waits for a processor)")
                                .arg(stalls.longestStallMs())
                                .arg(stalls.longestPauseMs())));
    }

    // A folder slower than the bound: its list area says that it has not answered yet, the user may go
    // elsewhere meanwhile, and an answer that comes for a folder left is dropped.
    void folderSlowerThanTheBound() {
        PickerRig rig;
        SlowShare share(rig.root.filePath("share"), std::chrono::milliseconds(600));
        QVERIFY(QDir().mkpath(share.path + "/inside"));
        QVERIFY(QDir().mkpath(rig.home + "/Local"));
        rig.platform.folderCallHook = share.hook(std::this_thread::get_id());
        rig.platform.folderTimeout = std::chrono::milliseconds(1000);
        StallWatch stalls;

        QCoro::Task<std::optional<QString>> picking = rig.platform.pickFolder(&rig.window, "Pick", rig.home);
        FolderPicker *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        picker->goTo(share.path);
        QTRY_COMPARE(picker->view(), FolderPicker::View::slow);
        QCOMPARE(plainText(picker->findChild<QLabel *>("pickerState")),
                 QStringLiteral("The folder \u2066") + share.path +
                     QStringLiteral("\u2069 has not answered yet: the disk or share that holds it answers slowly "
                                    "or not at all. You can go to another folder meanwhile."));
        QTRY_COMPARE_WITH_TIMEOUT(picker->view(), FolderPicker::View::listed, 10000);
        QCOMPARE(rowNames(picker), QStringList{"inside"});

        // Left before it answers: the home folder's list stays.
        picker->goTo(share.path + "/inside");
        picker->goTo(rig.home);
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        QTest::qWait(1500);
        QCOMPARE(picker->folder(), rig.home);
        QCOMPARE(rowNames(picker), QStringList{"Local"});
        QVERIFY(dismissed(picker, std::move(picking), rig.window));
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < kLongestStallMs,
                 qPrintable(QString("%1 ms (%2 ms with the waits for a processor)")
                                .arg(stalls.longestStallMs())
                                .arg(stalls.longestPauseMs())));
    }

    // A share mounted inside the folder shown that went away (its time never comes): the folder's names are
    // listed all the same, the times of the others come, and the folder is listed again when the user comes
    // back to it, while the share's one call still hangs.
    void deadShareInsideTheFolderShown() {
        PickerRig rig;
        const QString dead = rig.home + "/nas";
        for (const char *name : {"Alpha", "nas", "Zulu"})
            QVERIFY(QDir().mkpath(rig.home + '/' + name));
        QVERIFY(setModified(rig.home + "/Alpha", kModified));
        auto held = std::make_shared<HeldCall>();
        rig.platform.folderCallHook = [held, dead](const QString &path) {
            if (path == dead)
                held->hold();
        };
        StallWatch stalls;

        QCoro::Task<std::optional<QString>> picking = rig.platform.pickFolder(&rig.window, "Pick", rig.home);
        FolderPicker *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        QCOMPARE(rowNames(picker), (QStringList{"Alpha", "nas", "Zulu"}));
        QTRY_COMPARE(held->holding(), 1);
        auto *list = picker->findChild<QTreeView *>("pickerList");
        QTRY_COMPARE(list->model()->index(0, 1).data().toString(), QString("2024/03/20 12:30"));
        QVERIFY(list->model()->index(1, 1).data().toString().isEmpty());

        picker->goTo(rig.home + "/Alpha");
        QTRY_COMPARE(picker->view(), FolderPicker::View::empty);
        picker->goTo(rig.home);
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        QCOMPARE(rowNames(picker), (QStringList{"Alpha", "nas", "Zulu"}));
        QCOMPARE(held->holding(), 1);
        QVERIFY(dismissed(picker, std::move(picking), rig.window));
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < kLongestStallMs,
                 qPrintable(QString("%1 ms (%2 ms with the waits for a processor)")
                                .arg(stalls.longestStallMs())
                                .arg(stalls.longestPauseMs())));
        held->release();
        QTRY_COMPARE(held->holding(), 0);
    }

    // Qt's own picker keeps its last folders in a file shared by every Qt program of the user; naming a slow
    // folder there leads the picker nowhere near it: not one call reaches it, the side panel does not offer
    // it, and the window never stands still. The kernel's own account holds for every code in the process:
    // neither that file nor those folders are opened or read (a QFileDialog made anywhere on the way reads
    // the file and lists the folder it names).
    void savedQtPickerStateIsNotRead() {
        PickerRig rig;
        SlowShare share(rig.root.filePath("share"), std::chrono::milliseconds(150));
        QVERIFY(QDir().mkpath(share.path + "/old"));
        const QString healthy = rig.home + "/Pictures";
        QVERIFY(QDir().mkpath(healthy + "/Trip"));
        {
            QSettings qt(QSettings::UserScope, "QtProject");
            QCOMPARE(qt.fileName(), rig.home + "/.config/QtProject.conf");
            qt.beginGroup("FileDialog");
            qt.setValue("history", QStringList{share.path, share.path + "/old"});
            qt.setValue("lastVisited", QUrl::fromLocalFile(share.path + "/old"));
            qt.setValue("sidebarUrls", QVariantList{QUrl::fromLocalFile(share.path)});
            qt.endGroup();
        }
        rig.platform.folderCallHook = share.hook(std::this_thread::get_id());
        OpenWatch opened({rig.home + "/.config/QtProject.conf", share.path, share.path + "/old"});
        QCOMPARE(opened.watched(), 3);
        StallWatch stalls;

        for (const QString &start : {healthy, QString()}) {
            QCoro::Task<std::optional<QString>> picking = rig.platform.pickFolder(&rig.window, "Pick", start);
            FolderPicker *picker = shownPicker(rig.window);
            QVERIFY(picker);
            QTRY_VERIFY(picker->view() == FolderPicker::View::listed);
            QCOMPARE(picker->folder(), start.isEmpty() ? rig.home : healthy);
            auto *places = picker->findChild<QListWidget *>("pickerPlaces");
            QTRY_COMPARE(places->count(), 3);
            for (int row = 0; row < places->count(); ++row)
                QVERIFY(!share.holds(places->item(row)->data(Qt::UserRole + 1).toString()));
            QVERIFY(dismissed(picker, std::move(picking), rig.window));
        }
        // What a listing started on another thread would do, it has had time for.
        QTest::qWait(300);
        QCOMPARE(opened.events(), 0);
        QCOMPARE(share.calls.load(), 0);
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < kLongestStallMs,
                 qPrintable(QString("%1 ms (%2 ms with the waits for a processor)")
                                .arg(stalls.longestStallMs())
                                .arg(stalls.longestPauseMs())));
    }

    // A path typed into the path box and Enter pick that very folder: a whole path, one below home, one
    // relative to the folder shown, one with a trailing slash. A path that is no folder is refused with a
    // message and the picker stays open.
    void enterOnATypedPath_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("chosen"); // below the home folder; empty: refused
        QTest::newRow("whole path") << "@/Pictures/Trip" << "Pictures/Trip";
        QTest::newRow("whole path of the folder shown") << "@/Pictures" << "Pictures";
        QTest::newRow("trailing slash") << "@/Pictures/Trip/" << "Pictures/Trip";
        QTest::newRow("below home") << "~/Pictures/Trip" << "Pictures/Trip";
        QTest::newRow("relative") << "Trip" << "Pictures/Trip";
        QTest::newRow("a file") << "@/Pictures/photo.jpg" << "";
        QTest::newRow("nothing there") << "@/Pictures/Gone" << "";
    }
    void enterOnATypedPath() {
        QFETCH(QString, typed);
        QFETCH(QString, chosen);
        PickerRig rig;
        QVERIFY(QDir().mkpath(rig.home + "/Pictures/Trip/Day 1"));
        QVERIFY(writeFile(rig.home + "/Pictures/photo.jpg", "jpeg"));
        QCoro::Task<std::optional<QString>> picking =
            rig.platform.pickFolder(&rig.window, "Pick", rig.home + "/Pictures");
        FolderPicker *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QTRY_COMPARE(picker->view(), FolderPicker::View::listed);
        typeAndEnter(picker, QString(typed).replace('@', rig.home));
        if (!chosen.isEmpty()) {
            QCOMPARE(sync(std::move(picking)), std::optional<QString>(rig.home + '/' + chosen));
            return;
        }
        auto *message = picker->findChild<QLabel *>("pickerPathNote");
        QTRY_VERIFY(message->isVisible());
        QCOMPARE(plainText(message), QString("There is no folder at this path."));
        QVERIFY(!picker->isFinished());
        QVERIFY(dismissed(picker, std::move(picking), rig.window));
    }

    // A start folder whose disk does not answer: the picker is there at once and the window's event loop
    // keeps turning while the folder is asked; after the bound it shows the home folder and says why. Once
    // the folder answers, the picker starts in it again; a folder not made yet starts the picker in the
    // nearest folder above it.
    void unansweredStartFolder() {
        PickerRig rig;
        const QString share = rig.root.filePath("share/photos");
        QVERIFY(QDir().mkpath(share));
        rig.platform.folderTimeout = std::chrono::milliseconds(1000);
        auto held = std::make_shared<HeldCall>();
        rig.platform.folderCallHook = [held, share](const QString &path) {
            if (path == share)
                held->hold();
        };
        StallWatch stalls;

        QCoro::Task<std::optional<QString>> picking = rig.platform.pickFolder(&rig.window, "Pick", share);
        FolderPicker *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QTRY_COMPARE(held->holding(), 1);
        QCOMPARE(picker->folder(), share);
        QTRY_COMPARE(picker->folder(), QDir(rig.home).absolutePath());
        QCOMPARE(held->holding(), 1); // the picker did not wait for it
        auto *note = picker->findChild<QLabel *>("pickerNote");
        QVERIFY(note && note->isVisible());
        QCOMPARE(
            plainText(note),
            plainNote(share, ": the disk or share that holds it did not answer. Showing your home folder."));
        QVERIFY(dismissed(picker, std::move(picking), rig.window));
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < kLongestStallMs,
                 qPrintable(QString("%1 ms (%2 ms with the waits for a processor)")
                                .arg(stalls.longestStallMs())
                                .arg(stalls.longestPauseMs())));

        held->release();
        QTRY_COMPARE(held->holding(), 0);
        for (const QString &start : {share, share + "/not/made/yet"}) {
            QCoro::Task<std::optional<QString>> again = rig.platform.pickFolder(&rig.window, "Pick", start);
            FolderPicker *next = shownPicker(rig.window);
            QVERIFY(next);
            QTRY_COMPARE(next->view(), FolderPicker::View::empty);
            QCOMPARE(next->folder(), share);
            QVERIFY(next->findChild<QLabel *>("pickerNote")->isHidden());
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
        platform.desktopChooser = false;
        platform.folderTimeout = std::chrono::milliseconds(1000);
        auto held = std::make_shared<HeldCall>();
        platform.folderCallHook = [held, dead](const QString &path) {
            if (dead.contains(path))
                held->hold();
        };

        for (const QString &share : dead)
            QCOMPARE(sync(platform.openFolder(share)), FolderOpening::noAnswer);
        QCOMPARE(sync(platform.openFolder(dead.first())), FolderOpening::noAnswer);
        // One thread for each dead share, however often it was asked.
        QCOMPARE(platform.folderThreads(), 4);
        QCoro::Task<std::optional<QString>> again = platform.pickFolder(&rig.window, "Pick", dead.first());
        FolderPicker *atHome = shownPicker(rig.window);
        QVERIFY(atHome);
        QTRY_COMPARE(atHome->folder(), QDir(rig.home).absolutePath());
        QVERIFY(atHome->findChild<QLabel *>("pickerNote")->isVisible());
        QVERIFY(dismissed(atHome, std::move(again), rig.window));
        QCOMPARE(held->holding(), 4);
        QVERIFY(launcher.launched.isEmpty());

        QCOMPARE(sync(platform.openFolder(healthy)), FolderOpening::opened);
        QCOMPARE(launcher.launched, QList<QUrl>{QUrl::fromLocalFile(healthy)});
        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&rig.window, "Pick", healthy);
        FolderPicker *picker = shownPicker(rig.window);
        QVERIFY(picker);
        QTRY_COMPARE(picker->view(), FolderPicker::View::empty);
        QCOMPARE(picker->folder(), healthy);
        QVERIFY(picker->findChild<QLabel *>("pickerNote")->isHidden());
        QVERIFY(dismissed(picker, std::move(picking), rig.window));
        held->release();
        QTRY_COMPARE(held->holding(), 0);
    }
};

QTEST_MAIN(TestFolderPicker)
#include "test_folder_picker.moc"
