#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "services/transfer_service.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/dialog_host.h"
#include "ui/screens/gallery_screen.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

namespace {

MediaItemPtr item(const QString &name, QDateTime created, MediaType type = MediaType::photo) {
    auto i = std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, 1000, created, type);
    i->created = created;
    return i;
}

struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    LibraryProvider library{device, settings};
    MediaList items;
    std::unique_ptr<QWidget> window;
    GalleryScreen *screen = nullptr;

    explicit Fixture(int count = 12, QString language = QStringLiteral("en")) {
        sync(localization.setLanguage(language));
        const QDateTime start(QDate(2024, 5, 20), QTime(10, 0));
        for (int i = 0; i < count; ++i)
            items.append(item(QStringLiteral("IMG_%1.JPG").arg(1000 + i), start.addDays(-4 * i)));
        device.items = std::make_shared<MediaList>(items);
        device.stage = ConnectionStage::ready;
        ++device.libraryVersion;
    }
    void show(QSize size = QSize(1032, 820)) {
        window = std::make_unique<QWidget>();
        window->resize(size);
        screen = new GalleryScreen(AppContext{&settings, &device, &library, &device.transfers, nullptr}, {},
                                   window.get());
        screen->resize(size);
        window->show();
        QApplication::setActiveWindow(window.get());
        (void)QTest::qWaitForWindowActive(window.get());
        screen->setFocus();
        QTest::qWait(20);
    }
    void notify() {
        ++device.libraryVersion;
        emit device.changed();
        QTest::qWait(10);
    }
    QString text(const char *name) const {
        auto *label = screen->findChild<QLabel *>(name);
        return label ? label->property("plainText").toString().isEmpty() ? label->text()
                                                                          : label->property("plainText").toString()
                     : QString();
    }
    const MediaList &visible() { return library.visible(); }
    void clickTile(int index, Qt::KeyboardModifiers modifiers = {}) {
        GalleryGrid *grid = screen->grid();
        QTest::mouseClick(grid->viewport(), Qt::LeftButton, modifiers, grid->tileRect(index).center().toPoint());
    }
};

QStringList selectedNames(const LibraryProvider &lib) {
    QStringList out;
    for (const QString &p : lib.selected)
        out << p.section('/', -1);
    out.sort();
    return out;
}

} // namespace

class TestGalleryScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
    }

    void showsMonthsAndCounts() {
        Fixture f;
        f.show();
        GalleryGrid *grid = f.screen->grid();
        QCOMPARE(grid->items().size(), 12);
        QStringList headings;
        for (const GallerySection &s : grid->layout().sections())
            headings << QStringLiteral("%1 %2").arg(s.title).arg(s.count);
        QCOMPARE(headings, (QStringList{"May 2024 5", "April 2024 7"}));
        QCOMPARE(f.text("galleryTitle"), QStringLiteral("All photos and videos"));
        QCOMPARE(f.text("galleryShowing"), QStringLiteral("Showing 12 of 12"));
        // Without the photo database: the banner, no favourites or hidden chips.
        QVERIFY(f.screen->backupBanner()->isVisibleTo(f.screen));
        QVERIFY(!f.screen->findChild<QPushButton *>("onlyFavorites")->isVisibleTo(f.screen));
        QVERIFY(!f.screen->findChild<QPushButton *>("includeHidden")->isVisibleTo(f.screen));
    }

    void clicksSelectByTheRules() {
        Fixture f;
        f.show();
        f.screen->grid()->clicks().setInterval(30);
        const MediaList &v = f.visible();
        // A Shift-click as the first click is a plain click (it would preview) and sets the anchor.
        f.screen->_onTap(v[2], Qt::ShiftModifier);
        QVERIFY(f.library.selected.isEmpty());
        f.screen->_onTap(v[4], Qt::ShiftModifier);
        QCOMPARE(selectedNames(f.library), (QStringList{"IMG_1002.JPG", "IMG_1003.JPG", "IMG_1004.JPG"}));
        // Shift does not move the anchor.
        f.screen->_onTap(v[0], Qt::ShiftModifier);
        QCOMPARE(f.library.selected.size(), 5);
        // Control toggles and moves the anchor; in selection mode a plain click toggles too.
        f.screen->_onTap(v[3], Qt::ControlModifier);
        QVERIFY(!f.library.selected.contains(v[3]->path()));
        f.screen->_onTap(v[3], {});
        QVERIFY(f.library.selected.contains(v[3]->path()));
        // Through the grid: a click on the mark toggles at once.
        f.library.clearSelection();
        QTest::qWait(20);
        QVERIFY(!f.library.selectionMode);
        const QRectF tile = f.screen->grid()->tileRect(1);
        const QRectF mark = MediaTile::markRect(tile, false);
        QTest::mouseClick(f.screen->grid()->viewport(), Qt::LeftButton, {}, mark.center().toPoint());
        QCOMPARE(selectedNames(f.library), QStringList{"IMG_1001.JPG"});
        QVERIFY(f.library.selectionMode);
        // Un-toggling the last selected item leaves selection mode; the bar goes.
        QTRY_VERIFY(f.screen->selectionBar()->isVisibleTo(f.screen));
        f.clickTile(1);
        QTRY_VERIFY(f.library.selected.isEmpty());
        QVERIFY(!f.library.selectionMode);
        QTRY_VERIFY(!f.screen->selectionBar()->isVisibleTo(f.screen));
    }

    void keysOfTheView() {
        Fixture f;
        f.show();
        // Escape with nothing selected still ends selection mode.
        f.library.setSelectionMode(true);
        QTest::keyClick(f.screen, Qt::Key_Escape);
        QVERIFY(!f.library.selectionMode);
        QTest::keyClick(f.screen, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(f.library.selected.size(), 12);
        // Keys typed into the search field stay there.
        QLineEdit *search = f.screen->searchField();
        search->setFocus();
        QTest::keyClicks(search, "IMG_1001");
        QTest::keyClick(search, Qt::Key_Escape);
        QCOMPARE(f.library.selected.size(), 12);
        QTRY_COMPARE(f.visible().size(), 1);
        QTest::keyClick(search, Qt::Key_Backspace);
        QCOMPARE(search->text(), QStringLiteral("IMG_100"));
        QVERIFY(openDialogs(f.screen).isEmpty());
        // Ctrl+A on an empty view selects nothing but turns selection mode on.
        f.library.clearSelection();
        search->setText("no such name");
        f.screen->setFocus();
        QTRY_VERIFY(f.visible().isEmpty());
        QTest::keyClick(f.screen, Qt::Key_A, Qt::ControlModifier);
        QVERIFY(f.library.selected.isEmpty());
        QVERIFY(f.library.selectionMode);
    }

    void searchFieldFollowsClearedFilters() {
        Fixture f;
        f.show();
        QLineEdit *search = f.screen->searchField();
        QTest::keyClicks(search, "img ");
        QCOMPARE(search->text(), QStringLiteral("img "));
        QCOMPARE(f.library.query, QStringLiteral("img"));
        f.library.setQuery("zzz");
        QTRY_COMPARE(search->text(), QStringLiteral("zzz"));
        QTRY_VERIFY(f.screen->emptyState());
        auto *clear = f.screen->emptyState()->findChild<GradientButton *>();
        QVERIFY(clear);
        QTest::mouseClick(clear, Qt::LeftButton);
        QTRY_COMPARE(search->text(), QString());
        QTRY_VERIFY(!f.screen->emptyState());
    }

    void sectionsAreKeptAcrossSelectionAndRebuiltForLanguage() {
        Fixture f;
        f.show();
        const int builds = f.screen->grid()->sectionBuilds();
        f.library.selectAllVisible();
        f.library.clearSelection();
        QTest::qWait(20);
        QCOMPARE(f.screen->grid()->sectionBuilds(), builds);
        sync(f.localization.setLanguage("fa"));
        QTRY_COMPARE(f.screen->grid()->sectionBuilds(), builds + 1);
        QCOMPARE(f.screen->grid()->layout().sections().first().title,
                 Fmt::monthYear(f.items.first()->created.value(), true));
        f.library.setSort(SortMode::name);
        QTRY_COMPARE(f.screen->grid()->layout().sections().size(), 1);
        QVERIFY(f.screen->grid()->layout().sections().first().title.isEmpty());
    }

    void albumScopeAndChips() {
        Fixture f;
        auto db = std::make_shared<PhotoDatabase>();
        f.device.photoDb = db;
        f.library.setScope(LibraryScope::album, 77);
        f.show();
        QCOMPARE(f.text("galleryTitle"), QStringLiteral("Album"));
        QVERIFY(f.screen->findChild<QWidget *>("galleryBack")->isVisibleTo(f.screen));
        QVERIFY(!f.screen->backupBanner()->isVisibleTo(f.screen));
        QVERIFY(f.screen->findChild<QPushButton *>("onlyFavorites")->isVisibleTo(f.screen));
        f.library.setScope(LibraryScope::favorites);
        QTRY_VERIFY(!f.screen->findChild<QPushButton *>("onlyFavorites")->isVisibleTo(f.screen));
        QVERIFY(f.screen->findChild<QPushButton *>("includeHidden")->isVisibleTo(f.screen));
        QVERIFY(!f.screen->findChild<QWidget *>("galleryBack")->isVisibleTo(f.screen));
        f.library.setScope(LibraryScope::hidden);
        QTRY_VERIFY(!f.screen->findChild<QPushButton *>("includeHidden")->isVisibleTo(f.screen));
    }

    void dateChipWithOneBound() {
        Fixture f;
        f.show();
        const QDateTime from(QDate(2024, 4, 1), QTime(0, 0));
        f.library.setDateRange(from, std::nullopt);
        auto *chip = f.screen->findChild<QPushButton *>("dateChip");
        QTRY_COMPARE(chip->text(), Fmt::date(from, false) + QStringLiteral(" – …"));
        QVERIFY(chip->isChecked());
        auto *clear = f.screen->findChild<ToolIconButton *>("dateClear");
        QVERIFY(clear->isVisibleTo(f.screen));
        QTest::mouseClick(clear, Qt::LeftButton);
        QTRY_COMPARE(chip->text(), QStringLiteral("Date range"));
        QVERIFY(!f.library.from);
    }

    void narrowToolbarPutsActionsBelow() {
        Fixture f;
        f.show(QSize(640, 700));
        QWidget *actions = f.screen->findChild<QWidget *>("rescan")->parentWidget();
        QWidget *filters = f.screen->findChild<QWidget *>("dateChip")->parentWidget()->parentWidget();
        QTRY_VERIFY(actions->geometry().top() >= filters->geometry().bottom());
        // At the end edge.
        QVERIFY(actions->geometry().right() > f.screen->width() - 60);
        f.window->resize(1200, 700);
        f.screen->resize(1200, 700);
        QTRY_VERIFY(actions->geometry().top() < filters->geometry().bottom());
    }

    void selectionBarRisesOverTheTransferBar() {
        Fixture f;
        f.show();
        f.library.selectAllVisible();
        QTRY_VERIFY(f.screen->selectionBar()->isVisibleTo(f.screen));
        QCOMPARE(f.screen->selectionBarOffset(), 20.0);
        QCOMPARE(f.screen->selectionBar()->countText(), QStringLiteral("12 selected"));
        // A job in the transfer bar (it fails at once: no file backend).
        const auto job = f.device.transfers.enqueue({f.items[0]}, TransferOptions{.destination = f.home.path()});
        QTRY_COMPARE(f.screen->selectionBarOffset(), 96.0);
        f.device.transfers.dismissBanner(job->id);
        QTRY_COMPARE(f.screen->selectionBarOffset(), 20.0);
    }
};

QTEST_MAIN(TestGalleryScreen)
#include "test_gallery_screen.moc"
