#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "folder_backend.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "services/thumbnail_service.h"
#include "services/transfer_service.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/app_shell.h"
#include "ui/dialog_host.h"
#include "ui/screens/backup_dialog.h"
#include "ui/screens/delete_dialog.h"
#include "ui/screens/gallery_screen.h"
#include "ui/screens/preview_dialog.h"
#include "ui/screens/screen_registry.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/date_range_dialog.h"
#include "ui/widgets/media_tile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMap>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>
#include <QWheelEvent>

#include <map>

namespace {

MediaItemPtr item(const QString &name, QDateTime created, MediaType type = MediaType::photo) {
    auto i = std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, 1000, created, type);
    i->created = created;
    return i;
}

// Input as the window system delivers it: keys go to the window's focus widget, clicks to the widget under
// the pointer (pos in w's coordinates).
void key(QWidget *w, Qt::Key k, Qt::KeyboardModifiers modifiers = {}) {
    QTest::keyClick(w->window()->windowHandle(), k, modifiers);
}
void click(QWidget *w, QPoint pos, Qt::KeyboardModifiers modifiers = {}) {
    QTest::mouseClick(w->window()->windowHandle(), Qt::LeftButton, modifiers, w->mapTo(w->window(), pos));
}
void click(QWidget *w) {
    click(w, w->rect().center());
}
void doubleClick(QWidget *w, QPoint pos) {
    QTest::mouseDClick(w->window()->windowHandle(), Qt::LeftButton, {}, w->mapTo(w->window(), pos));
}

void clickTileOf(GalleryScreen *screen, int index, Qt::KeyboardModifiers modifiers = {}) {
    GalleryGrid *grid = screen->grid();
    click(grid->viewport(), grid->tileRect(index).center().toPoint(), modifiers);
}

// The one dialog open over w's window, of type D, or null.
template <typename D> D *openDialog(QWidget *w) {
    const QList<AppDialog *> open = openDialogs(w);
    return open.size() == 1 ? qobject_cast<D *>(open.first()) : nullptr;
}

// The state objects a gallery draws from, over a preferences file of its own.
struct Providers {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    LibraryProvider library{device, settings};
    MediaList items;
};

struct Fixture : Providers {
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
        QTest::qWait(20);
    }
    void notify() {
        ++device.libraryVersion;
        emit device.changed();
        QTest::qWait(10);
    }
    QString text(const char *name) const {
        auto *label = screen->findChild<QLabel *>(name);
        return label ? label->property("plainText").toString().isEmpty()
                           ? label->text()
                           : label->property("plainText").toString()
                     : QString();
    }
    const MediaList &visible() { return library.visible(); }
    void clickTile(int index, Qt::KeyboardModifiers modifiers = {}) { clickTileOf(screen, index, modifiers); }
};

// The whole window: the shell with its sidebar and the real screens, navigated as a user does.
struct ShellFixture : Providers {
    std::unique_ptr<AppShell> shell;
    static constexpr int albumId = 40;

    // 12 photos of May and April 2024; the first two are favourites, the third is hidden; an album "Trip"
    // holds the first three. Without the database there are no flags and no album.
    explicit ShellFixture(QString language = QStringLiteral("en"), bool withDb = true, int count = 12) {
        sync(localization.setLanguage(language));
        const QDateTime start(QDate(2024, 5, 20), QTime(10, 0));
        for (int i = 0; i < count; ++i)
            items.append(item(QStringLiteral("IMG_%1.JPG").arg(1000 + i), start.addDays(-4 * i)));
        if (withDb) {
            items[0]->favorite = items[1]->favorite = true;
            items[2]->hidden = true;
            auto db = std::make_shared<PhotoDatabase>();
            Album trip;
            trip.id = albumId;
            trip.title = QStringLiteral("Trip");
            for (int i = 0; i < 3; ++i)
                trip.keys.insert(items[i]->dbKey());
            trip.coverKey = items[0]->dbKey();
            db->albums = {trip};
            db->loadedAt = QDateTime(QDate(2024, 5, 21), QTime(9, 0));
            device.photoDb = db;
        }
        device.items = std::make_shared<MediaList>(items);
        device.stage = ConnectionStage::ready;
        ++device.libraryVersion;
        shell =
            std::make_unique<AppShell>(AppContext{&settings, &device, &library, &device.transfers, nullptr});
        shell->resize(1280, 820);
        shell->show();
        QApplication::setActiveWindow(shell.get());
        (void)QTest::qWaitForWindowActive(shell.get());
    }
    GalleryScreen *gallery() const { return qobject_cast<GalleryScreen *>(shell->currentScreen()); }
    QWidget *nav(const char *key) const { return shell->sidebar()->findChild<QWidget *>(key); }
    // A click on a sidebar entry; true once its screen shows.
    bool go(const char *key, const char *screen) {
        if (!QTest::qWaitFor([&] { return nav(key)->isEnabled(); }))
            return false;
        click(nav(key));
        return QTest::qWaitFor([&] { return shell->currentScreen()->objectName() == QLatin1String(screen); });
    }
    bool openAlbum() {
        if (!go("nav.albums", "screen_albums"))
            return false;
        QWidget *card = nullptr;
        const bool found = QTest::qWaitFor([&] {
            for (QWidget *c : shell->currentScreen()->findChildren<QWidget *>("albumCard"))
                if (c->property("albumId").toInt() == albumId && c->isVisible())
                    card = c;
            return card != nullptr;
        });
        if (!found)
            return false;
        click(card);
        return gallery() && library.scope == LibraryScope::album;
    }
};

// Every text that the screen shows now (labels, buttons, tooltips, hints, the sort menu, the month headings).
QStringList shownTexts(GalleryScreen *screen) {
    QStringList out;
    auto add = [&](const QString &text) {
        if (!text.trimmed().isEmpty())
            out << text;
    };
    for (QWidget *w : screen->findChildren<QWidget *>()) {
        if (!w->isVisibleTo(screen))
            continue;
        add(w->toolTip());
        if (auto *label = qobject_cast<QLabel *>(w)) {
            const QString plain = label->property("plainText").toString();
            add(plain.isEmpty() ? label->text() : plain);
        } else if (auto *button = qobject_cast<QAbstractButton *>(w)) {
            add(button->text());
        } else if (auto *field = qobject_cast<QLineEdit *>(w)) {
            add(field->placeholderText());
        } else if (auto *tool = qobject_cast<ToolIconButton *>(w)) {
            add(tool->tooltip());
        } else if (auto *gradient = qobject_cast<GradientButton *>(w)) {
            add(gradient->label());
        }
    }
    for (QMenu *menu : screen->findChildren<QMenu *>())
        for (QAction *action : menu->actions())
            add(action->text());
    if (screen->grid()->isVisibleTo(screen))
        for (const GallerySection &section : screen->grid()->layout().sections())
            add(section.title);
    return out;
}

// The texts that are of the other language: Latin letters or ASCII digits under Persian, Arabic script under
// English. Names from the phone (machine) are set aside.
QStringList foreignTexts(const QStringList &texts, bool fa, const QStringList &machine) {
    static const QRegularExpression latin(QStringLiteral("[A-Za-z0-9]"));
    static const QRegularExpression arabic(QStringLiteral("[\\x{0600}-\\x{06FF}]"));
    QStringList out;
    for (const QString &text : texts) {
        QString rest = text;
        for (const QString &m : machine)
            rest.remove(m);
        if ((fa ? latin : arabic).match(rest).hasMatch())
            out << text;
    }
    return out;
}

// One notch of a mouse wheel, or part of one, over w.
void wheel(QWidget *w, int delta) {
    const QPointF at = QRectF(w->rect()).center();
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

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
public:
    // Wide enough that Qt never moves a menu back onto the screen: where it opens is the gallery's doing.
    static void initMain() { useOffscreenScreen(QSize(2560, 1440)); }

private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
        registerScreens();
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

    // Photos half an hour from midnight on both sides of a month border, captured in UTC as the library reads
    // them, stand under the headings of their local months, west and east of UTC.
    void monthHeadingsAtMidnight_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDate>("border"); // the first day of the later month
        QTest::addColumn<QStringList>("headings");
        QTest::newRow("English, Tehran") << "en" << QByteArray("Asia/Tehran") << QDate(2025, 4, 1)
                                         << QStringList{"April 2025 1", "March 2025 1"};
        QTest::newRow("English, Los Angeles")
            << "en" << QByteArray("America/Los_Angeles") << QDate(2025, 5, 1)
            << QStringList{"May 2025 1", "April 2025 1"};
        QTest::newRow("Persian, Tehran") << "fa" << QByteArray("Asia/Tehran") << QDate(2025, 3, 21)
                                         << QStringList{"فروردین ۱۴۰۴ 1", "اسفند ۱۴۰۳ 1"};
        QTest::newRow("Persian, Los Angeles")
            << "fa" << QByteArray("America/Los_Angeles") << QDate(2025, 4, 21)
            << QStringList{"اردیبهشت ۱۴۰۴ 1", "فروردین ۱۴۰۴ 1"};
    }

    void monthHeadingsAtMidnight() {
        QFETCH(QString, language);
        QFETCH(QByteArray, zone);
        QFETCH(QDate, border);
        const LocalZone local(zone.constData());
        Fixture f(0, language);
        f.items = {item("EARLY.JPG", QDateTime(border, QTime(0, 30), Qt::LocalTime).toUTC()),
                   item("LATE.JPG", QDateTime(border.addDays(-1), QTime(23, 30), Qt::LocalTime).toUTC())};
        f.device.items = std::make_shared<MediaList>(f.items);
        ++f.device.libraryVersion;
        f.show();
        QStringList headings;
        for (const GallerySection &s : f.screen->grid()->layout().sections())
            headings << QStringLiteral("%1 %2").arg(s.title).arg(s.count);
        QTEST(headings, "headings");
    }

    void clicksSelectByTheRules() {
        Fixture f;
        f.show();
        f.screen->grid()->clicks().setInterval(30);
        const MediaList &v = f.visible();
        // A Shift-click as the first click is a plain click: it opens the preview and sets the anchor.
        f.clickTile(2, Qt::ShiftModifier);
        QTRY_VERIFY(openDialog<PreviewDialog>(f.screen));
        QVERIFY(f.library.selected.isEmpty());
        key(f.screen, Qt::Key_Escape);
        QTRY_VERIFY(openDialogs(f.screen).isEmpty());
        f.clickTile(4, Qt::ShiftModifier);
        QTRY_COMPARE(selectedNames(f.library), (QStringList{"IMG_1002.JPG", "IMG_1003.JPG", "IMG_1004.JPG"}));
        QVERIFY(f.library.selectionMode);
        // Shift does not move the anchor.
        f.clickTile(0, Qt::ShiftModifier);
        QTRY_COMPARE(f.library.selected.size(), 5);
        // Control toggles and moves the anchor; in selection mode a plain click toggles too.
        f.clickTile(3, Qt::ControlModifier);
        QTRY_VERIFY(!f.library.selected.contains(v[3]->path()));
        f.clickTile(3);
        QTRY_VERIFY(f.library.selected.contains(v[3]->path()));
        f.clickTile(6, Qt::ShiftModifier); // from the anchor 3
        QTRY_COMPARE(f.library.selected.size(), 7);
        QVERIFY(openDialogs(f.screen).isEmpty());

        // A click on the mark toggles at once, without the double-click wait.
        f.library.clearSelection();
        QTRY_VERIFY(!f.library.selectionMode);
        f.screen->grid()->clicks().setInterval(60000);
        const QRectF mark = MediaTile::markRect(f.screen->grid()->tileRect(1), false);
        click(f.screen->grid()->viewport(), mark.center().toPoint());
        QCOMPARE(selectedNames(f.library), QStringList{"IMG_1001.JPG"});
        QVERIFY(f.library.selectionMode);
        // Un-toggling the last selected item leaves selection mode; the bar goes.
        f.screen->grid()->clicks().setInterval(30);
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
        key(f.screen, Qt::Key_Escape);
        QVERIFY(!f.library.selectionMode);
        key(f.screen, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(f.library.selected.size(), 12);
        // A key held down repeats: the repeats do nothing.
        f.library.clearSelection();
        QTest::simulateEvent(f.window->windowHandle(), true, Qt::Key_A, Qt::ControlModifier, QString(), true);
        QVERIFY(f.library.selected.isEmpty());
        key(f.screen, Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(f.library.selected.size(), 12);
        // Keys typed into the search field stay there.
        QLineEdit *search = f.screen->searchField();
        click(search);
        QTRY_VERIFY(search->hasFocus());
        for (const char c : QByteArray("IMG_1001"))
            QTest::keyClick(f.window->windowHandle(), c);
        key(f.screen, Qt::Key_Escape);
        QCOMPARE(f.library.selected.size(), 12);
        QTRY_COMPARE(f.visible().size(), 1);
        key(f.screen, Qt::Key_Backspace);
        QCOMPARE(search->text(), QStringLiteral("IMG_100"));
        QVERIFY(openDialogs(f.screen).isEmpty());
        // With the focus on a toolbar button, Backspace with a selection opens the delete dialog.
        auto *selectAll = f.screen->findChild<ToolIconButton *>("selectAll");
        selectAll->setFocus(Qt::TabFocusReason);
        key(f.screen, Qt::Key_Backspace);
        QTRY_VERIFY(openDialog<DeleteDialog>(f.screen));
        openDialogs(f.screen).first()->reject();
        QTRY_VERIFY(openDialogs(f.screen).isEmpty());
        // Ctrl+A on an empty view selects nothing but turns selection mode on.
        f.library.clearSelection();
        search->setText("no such name");
        QTRY_VERIFY(f.visible().isEmpty());
        f.screen->setFocus();
        key(f.screen, Qt::Key_A, Qt::ControlModifier);
        QVERIFY(f.library.selected.isEmpty());
        QVERIFY(f.library.selectionMode);
    }

    // After a click on a sidebar entry, as after opening an album, the keys reach the gallery at once.
    void keysWorkAsSoonAsTheGalleryShows() {
        ShellFixture f;
        QVERIFY(f.go("nav.photos", "screen_photos"));
        key(f.shell.get(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(f.library.selected.size(), 12);
        key(f.shell.get(), Qt::Key_Escape);
        QVERIFY(f.library.selected.isEmpty());
        // Delete with nothing selected does nothing; with a selection it asks.
        key(f.shell.get(), Qt::Key_Delete);
        QTest::qWait(20);
        QVERIFY(openDialogs(f.shell.get()).isEmpty());
        key(f.shell.get(), Qt::Key_A, Qt::ControlModifier);
        key(f.shell.get(), Qt::Key_Delete);
        QTRY_VERIFY(openDialog<DeleteDialog>(f.shell.get()));
        key(f.shell.get(), Qt::Key_Escape); // the dialog's
        QTRY_VERIFY(openDialogs(f.shell.get()).isEmpty());
        QCOMPARE(f.library.selected.size(), 12);
        // The focus came back to the gallery.
        key(f.shell.get(), Qt::Key_Escape);
        QVERIFY(f.library.selected.isEmpty());

        for (const char *section : {"nav.videos", "nav.photos"}) {
            QVERIFY(
                f.go(section, section == QLatin1String("nav.videos") ? "screen_videos" : "screen_photos"));
            key(f.shell.get(), Qt::Key_A, Qt::ControlModifier);
            QVERIFY2(f.library.selectionMode, section);
            key(f.shell.get(), Qt::Key_Escape);
            QVERIFY2(!f.library.selectionMode, section);
        }

        QVERIFY(f.openAlbum());
        key(f.shell.get(), Qt::Key_A, Qt::ControlModifier);
        QCOMPARE(selectedNames(f.library), (QStringList{"IMG_1000.JPG", "IMG_1001.JPG", "IMG_1002.JPG"}));
    }

    // An album's gallery counts what the album holds, and the sidebar stands on the albums, where the user
    // is; the photos entry then brings back the whole library, its count and its entry.
    void anAlbumCountsItselfAndTheSidebarShowsTheAlbums() {
        ShellFixture f;
        QVERIFY(f.openAlbum());
        const auto showing = [&] {
            auto *label = f.gallery()->findChild<QLabel *>("galleryShowing");
            return label ? label->property("plainText").toString() : QString();
        };
        const auto showingOf = [&](int total) {
            return ::tr("gallery.showing", {{"shown", Fmt::number(f.library.visible().size(), false)},
                                            {"total", Fmt::number(total, false)}});
        };
        QTRY_COMPARE(showing(), showingOf(3));
        QVERIFY(f.nav("nav.albums")->property("selected").toBool());
        QVERIFY(!f.nav("nav.photos")->property("selected").toBool());
        // A filter narrows what is shown, not what the album holds.
        f.library.setTypeFilter(TypeFilter::videos);
        QTRY_COMPARE(showing(), ::tr("gallery.showing", {{"shown", "0"}, {"total", "3"}}));
        f.library.setTypeFilter(TypeFilter::all);

        click(f.nav("nav.photos"));
        QTRY_VERIFY(f.library.scope == LibraryScope::all);
        QTRY_COMPARE(showing(), showingOf(12));
        QTRY_VERIFY(f.nav("nav.photos")->property("selected").toBool());
        QVERIFY(!f.nav("nav.albums")->property("selected").toBool());
    }

    // While the date-range dialog that the date chip opens stands over the gallery, the toolbar it belongs to
    // stays whole: every control where it was, the sort button among them, and the chip as it was.
    void theDateRangeDialogLeavesTheToolbarWhole_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("fa") << "fa";
    }
    void theDateRangeDialogLeavesTheToolbarWhole() {
        QFETCH(QString, language);
        ShellFixture f(language);
        QVERIFY(f.go("nav.photos", "screen_photos"));
        QTest::qWait(400); // the screen's entrance has ended
        QWidget *toolbar = f.gallery()->findChild<QWidget *>("galleryToolbar");
        QVERIFY(toolbar);
        const auto controls = [&] {
            QMap<QString, QRect> out;
            for (QWidget *w : toolbar->findChildren<QWidget *>())
                if (!w->objectName().isEmpty() && w->isVisibleTo(f.shell.get()))
                    out.insert(w->objectName(), QRect(w->mapTo(f.shell.get(), QPoint(0, 0)), w->size()));
            return out;
        };
        const QMap<QString, QRect> before = controls();
        QVERIFY(before.contains("sortButton") && before.contains("dateChip"));
        auto *chip = toolbar->findChild<QPushButton *>("dateChip");
        const bool checked = chip->isChecked();
        click(chip);
        QTRY_VERIFY(openDialog<DateRangeDialog>(f.shell.get()));
        QCoreApplication::processEvents();
        QCOMPARE(controls(), before);
        QCOMPARE(chip->isChecked(), checked);
        AppDialog *dialog = openDialog<DateRangeDialog>(f.shell.get());
        const QRect panel(dialog->panel()->mapTo(f.shell.get(), QPoint(0, 0)), dialog->panel()->size());
        QVERIFY2(!panel.intersects(before.value("sortButton")),
                 qPrintable(QString("panel top %1, sort button bottom %2")
                                .arg(panel.top())
                                .arg(before.value("sortButton").bottom())));
        QTest::keyClick(dialog, Qt::Key_Escape);
        QTRY_VERIFY(!openDialog<DateRangeDialog>(f.shell.get()));
        QCOMPARE(controls(), before);
        QCOMPARE(chip->isChecked(), checked);
    }

    // Page Down and Up, the arrows, Home and End scroll the grid in either direction of the layout; in the
    // search field they stay the field's.
    void keysScrollTheGrid_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en, left to right") << "en";
        QTest::newRow("fa, right to left") << "fa";
    }

    void keysScrollTheGrid() {
        QFETCH(QString, language);
        ShellFixture f(language, true, 600);
        QVERIFY(f.go("nav.photos", "screen_photos"));
        QCOMPARE(f.gallery()->layoutDirection(), language == "fa" ? Qt::RightToLeft : Qt::LeftToRight);
        QScrollBar *bar = f.gallery()->grid()->verticalScrollBar();
        const int page = f.gallery()->grid()->viewport()->height();
        QVERIFY(page > 200);
        QVERIFY(bar->maximum() > 4 * page);
        QCOMPARE(bar->value(), 0);

        key(f.shell.get(), Qt::Key_PageDown);
        QCOMPARE(bar->value(), page);
        key(f.shell.get(), Qt::Key_PageDown);
        QCOMPARE(bar->value(), 2 * page);
        key(f.shell.get(), Qt::Key_Down);
        const int line = bar->value() - 2 * page;
        QVERIFY2(line > 0 && line < page / 4, qPrintable(QString::number(line)));
        // Held down, the arrow goes on scrolling.
        QTest::simulateEvent(f.shell->windowHandle(), true, Qt::Key_Down, {}, QString(), true);
        QCOMPARE(bar->value(), 2 * page + 2 * line);
        key(f.shell.get(), Qt::Key_Up);
        key(f.shell.get(), Qt::Key_Up);
        QCOMPARE(bar->value(), 2 * page);
        key(f.shell.get(), Qt::Key_PageUp);
        QCOMPARE(bar->value(), page);
        key(f.shell.get(), Qt::Key_End);
        QCOMPARE(bar->value(), bar->maximum());
        // The last tile is then in view.
        GalleryGrid *grid = f.gallery()->grid();
        QVERIFY(grid->viewport()->rect().contains(grid->tileRect(int(grid->items().size()) - 1).toRect()));
        key(f.shell.get(), Qt::Key_PageDown);
        QCOMPARE(bar->value(), bar->maximum());
        key(f.shell.get(), Qt::Key_Home);
        QCOMPARE(bar->value(), 0);
        key(f.shell.get(), Qt::Key_Up);
        QCOMPARE(bar->value(), 0);

        // With the focus on a toolbar button the keys still scroll.
        auto *selectAll = f.gallery()->findChild<ToolIconButton *>("selectAll");
        selectAll->setFocus(Qt::TabFocusReason);
        key(f.shell.get(), Qt::Key_PageDown);
        QCOMPARE(bar->value(), page);
        key(f.shell.get(), Qt::Key_Home);
        QCOMPARE(bar->value(), 0);

        // In the search field the keys move the caret and scroll nothing.
        QLineEdit *search = f.gallery()->searchField();
        click(search);
        QTRY_VERIFY(search->hasFocus());
        QTest::keyClicks(search, "IMG");
        QTRY_COMPARE(f.gallery()->grid()->items().size(), qsizetype(600));
        QCOMPARE(search->cursorPosition(), 3);
        for (Qt::Key k : {Qt::Key_Home, Qt::Key_PageDown, Qt::Key_Down, Qt::Key_End})
            key(f.shell.get(), k);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(search->cursorPosition(), 3);
        key(f.shell.get(), Qt::Key_Home);
        QCOMPARE(search->cursorPosition(), 0);
        QCOMPARE(bar->value(), 0);
        QCOMPARE(search->text(), QStringLiteral("IMG"));
    }

    // A click on the sidebar's entry of the gallery shown leaves the keys with the gallery, whether it comes
    // after the gallery settled, during its transition or while the library is read again.
    void keysReachTheGalleryAfterEveryClick_data() {
        QTest::addColumn<QString>("when");
        QTest::newRow("settled") << "settled";
        QTest::newRow("during the transition") << "transition";
        QTest::newRow("while the library is read again") << "rescan";
    }

    void keysReachTheGalleryAfterEveryClick() {
        QFETCH(QString, when);
        ShellFixture f(QStringLiteral("en"), true, 600);
        if (when == u"transition") {
            QVERIFY(f.go("nav.photos", "screen_photos"));
            click(f.nav("nav.photos"));
        } else {
            QVERIFY(f.go("nav.photos", "screen_photos"));
            QTest::qWait(400);
            if (when == u"rescan") {
                f.device.rescanning = true;
                f.device.stage = ConnectionStage::loadingLibrary;
                emit f.device.changed();
                QCoreApplication::processEvents();
                QVERIFY(f.nav("nav.photos")->isEnabled());
            }
            click(f.nav("nav.photos"));
        }
        QCOMPARE(f.shell->currentScreen()->objectName(), QStringLiteral("screen_photos"));
        QScrollBar *bar = f.gallery()->grid()->verticalScrollBar();
        const int page = f.gallery()->grid()->viewport()->height();
        QVERIFY(bar->maximum() > 2 * page);
        key(f.shell.get(), Qt::Key_PageDown);
        QCOMPARE(bar->value(), page);
        key(f.shell.get(), Qt::Key_End);
        QCOMPARE(bar->value(), bar->maximum());
    }

    // A list too big to cut into sections at once is cut on a worker: the grid shows the last list until the
    // new one's sections are done, and they are those made at once.
    void bigListIsCutOnAWorker() {
        Fixture f(200);
        f.show();
        GalleryGrid *grid = f.screen->grid();
        grid->inlineLimit = 10;
        const MediaList before = grid->items();
        const int builds = grid->sectionBuilds();
        f.library.setSort(SortMode::oldest);
        QCoreApplication::processEvents();
        QCOMPARE(grid->items().constData(), before.constData());
        auto names = [](const MediaList &list) {
            QStringList out;
            for (const MediaItemPtr &i : list)
                out << i->name();
            return out;
        };
        QTRY_COMPARE(names(grid->items()), names(f.visible()));
        QVERIFY(grid->sectionBuilds() > builds);
        QVERIFY(grid->items().first() == before.last());
        QCOMPARE(grid->layout().sections(), GalleryLayout::buildSections(f.visible(), SortMode::oldest, false));
        // A newer list that comes while one is cut is the one shown.
        f.library.setSort(SortMode::newest);
        QCoreApplication::processEvents();
        f.library.setSort(SortMode::name);
        QCoreApplication::processEvents();
        QTRY_COMPARE(names(grid->items()), names(f.visible()));
        QTest::qWait(50);
        QCOMPARE(names(grid->items()), names(f.visible()));
        QCOMPARE(grid->layout().sections(), GalleryLayout::buildSections(f.visible(), SortMode::name, false));
        QCOMPARE(grid->layout().sections().size(), 1);
    }

    void clicksOpenThePreview() {
        ShellFixture f;
        QVERIFY(f.go("nav.photos", "screen_photos"));
        GalleryScreen *gallery = f.gallery();
        gallery->grid()->clicks().setInterval(30);
        const MediaList visible = f.library.visible();
        auto previewed = [&]() -> QString {
            auto *dialog = openDialog<PreviewDialog>(f.shell.get());
            return dialog ? dialog->item()->name() : QString();
        };
        // A plain click previews its item, after the double-click wait.
        clickTileOf(gallery, 5);
        QTRY_COMPARE(previewed(), visible[5]->name());
        key(f.shell.get(), Qt::Key_Escape);
        QTRY_VERIFY(openDialogs(f.shell.get()).isEmpty());
        // A double click previews at once and only once.
        gallery->grid()->clicks().setInterval(60000);
        doubleClick(gallery->grid()->viewport(), gallery->grid()->tileRect(3).center().toPoint());
        QTRY_COMPARE(previewed(), visible[3]->name());
        key(f.shell.get(), Qt::Key_Escape);
        QTRY_VERIFY(openDialogs(f.shell.get()).isEmpty());
        QVERIFY(f.library.selected.isEmpty());
        // In selection mode a double click previews too and does not toggle.
        click(gallery->findChild<ToolIconButton *>("selectMode"));
        QTRY_VERIFY(f.library.selectionMode);
        doubleClick(gallery->grid()->viewport(), gallery->grid()->tileRect(7).center().toPoint());
        QTRY_COMPARE(previewed(), visible[7]->name());
        QVERIFY(f.library.selected.isEmpty());
        QVERIFY(f.library.selectionMode);
        key(f.shell.get(), Qt::Key_Escape);
        QTRY_VERIFY(openDialogs(f.shell.get()).isEmpty());
        QVERIFY(!gallery->grid()->clicks().isPending());
    }

    // The sort menu opens without a loop of its own: the click returns with the menu open, a choice sorts,
    // and the screen may go (the phone unplugged) while the menu is open.
    void sortMenuPopsUp() {
        ShellFixture f;
        QVERIFY(f.go("nav.photos", "screen_photos"));
        QPointer<GalleryScreen> gallery = f.gallery();
        auto *button = gallery->findChild<QToolButton *>("sortButton");
        QPointer<QMenu> menu = gallery->findChild<QMenu *>("sortMenu");
        QVERIFY(button && menu);
        // Were the menu run in a loop inside the click, this closes it from there. Long enough that a slow
        // machine's handling of the click itself does not count.
        bool clickReturned = false, closedInsideClick = false;
        QTimer guard;
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [&] {
            if (!clickReturned && QApplication::activePopupWidget()) {
                closedInsideClick = true;
                QApplication::activePopupWidget()->close();
            }
        });
        guard.start(5000);
        click(button);
        clickReturned = true;
        QVERIFY(!closedInsideClick);
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(QApplication::activePopupWidget(), menu.data());
        QAction *byName = menu->actions().at(2);
        QCOMPARE(byName->text(), QStringLiteral("Name"));
        QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {}, menu->actionGeometry(byName).center());
        QTRY_VERIFY(f.library.sort == SortMode::name);
        QTRY_VERIFY(!menu->isVisible());
        QTRY_VERIFY(byName->isChecked());

        click(button);
        QTRY_VERIFY(menu->isVisible());
        f.device.stage = ConnectionStage::noDevice;
        emit f.device.changed();
        QTRY_COMPARE(f.shell->currentScreen()->objectName(), QStringLiteral("screen_device"));
        QTRY_VERIFY(!gallery);
        QVERIFY(!menu);
        QVERIFY(!QApplication::activePopupWidget());
    }

    // The sort menu opens under its button, flush with the button's start edge, in both directions.
    void sortMenuOpensUnderItsButton_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << "en";
        QTest::newRow("Persian") << "fa";
    }

    void sortMenuOpensUnderItsButton() {
        QFETCH(QString, language);
        ShellFixture f(language);
        QVERIFY(f.go("nav.photos", "screen_photos"));
        auto *button = f.gallery()->findChild<QToolButton *>("sortButton");
        auto *menu = f.gallery()->findChild<QMenu *>("sortMenu");
        QTRY_COMPARE(f.gallery()->pos(), QPoint(0, 0)); // the screen has slid into place
        click(button);
        QTRY_VERIFY(menu->isVisible());
        const QRect shown = menu->geometry();
        const QRect under(button->mapToGlobal(QPoint(0, 0)), button->size());
        QVERIFY(button->screen()->geometry().contains(shown.adjusted(-100, -100, 100, 100)));
        QCOMPARE(shown.top(), under.bottom() + 1 + 4);
        if (language == "fa")
            QCOMPARE(shown.right(), under.right());
        else
            QCOMPARE(shown.left(), under.left());
        menu->close();
    }

    // A language switch on each kind of gallery leaves no text of the other language (names from the phone
    // aside): the toolbar, the grid's headings, the selection bar and the empty states.
    void languageSwitchReachesEveryText_data() {
        QTest::addColumn<QString>("section");
        QTest::addColumn<bool>("withDb");
        QTest::newRow("photos") << "nav.photos" << true;
        QTest::newRow("videos: nothing matches") << "nav.videos" << true;
        QTest::newRow("favorites") << "nav.favorites" << true;
        QTest::newRow("hidden") << "nav.hidden" << true;
        QTest::newRow("album") << "album" << true;
        QTest::newRow("favorites: needs the database") << "nav.favorites" << false;
        QTest::newRow("hidden: needs the database") << "nav.hidden" << false;
    }

    void languageSwitchReachesEveryText() {
        QFETCH(QString, section);
        QFETCH(bool, withDb);
        ShellFixture f(QStringLiteral("en"), withDb);
        if (section == QLatin1String("album")) {
            QVERIFY(f.openAlbum());
        } else {
            const QByteArray key = section.toLatin1();
            QVERIFY(f.go(key.constData(), ("screen_" + section.mid(4)).toLatin1().constData()));
        }
        GalleryScreen *gallery = f.gallery();
        key(f.shell.get(), Qt::Key_A, Qt::ControlModifier);
        const bool grid = !f.library.visible().isEmpty();
        QCOMPARE(gallery->selectionBar()->isVisibleTo(gallery), grid);
        QCOMPARE(gallery->emptyState() != nullptr, !grid);
        const QStringList machine{QStringLiteral("Trip")};
        QVERIFY(foreignTexts(shownTexts(gallery), false, machine).isEmpty());
        for (const bool fa : {true, false}) {
            click(f.shell->sidebar()->findChild<QWidget *>("languageToggle"));
            QTRY_COMPARE(underPersian(), fa);
            QTRY_COMPARE(foreignTexts(shownTexts(gallery), fa, machine), QStringList());
            QCOMPARE(f.gallery(), gallery);
        }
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

    // Another search, type filter or sort starts the grid at its top, with the first month heading in view,
    // however far down the old list was read; a rescan of the same list keeps the place.
    void changedListStartsAtTheTop_data() {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("shown"); // items in the list after the change
        QTest::newRow("search, 3 results") << "search" << 3;
        QTest::newRow("type filter") << "type" << 40;
        QTest::newRow("sort") << "sort" << 200;
        QTest::newRow("rescan: the place is kept") << "rescan" << 200;
    }

    void changedListStartsAtTheTop() {
        QFETCH(QString, change);
        QFETCH(int, shown);
        Fixture f(200);
        for (int i = 0; i < 200; i += 5)
            f.items[i]->type = MediaType::video;
        // Three of the oldest, far down the list.
        for (int i : {181, 182, 183})
            f.items[i] = item(QStringLiteral("TRIP_%1.JPG").arg(i), *f.items[i]->created);
        f.device.items = std::make_shared<MediaList>(f.items);
        ++f.device.libraryVersion;
        f.show();
        GalleryGrid *grid = f.screen->grid();
        QScrollBar *bar = grid->verticalScrollBar();
        for (int i = 0; i < 200 && bar->value() < bar->maximum() / 2; ++i)
            wheel(grid->viewport(), -120);
        QVERIFY(bar->value() >= bar->maximum() / 2);
        const int before = bar->value();

        if (change == "search") {
            click(f.screen->searchField());
            QTest::keyClicks(f.screen->searchField(), "trip");
        } else if (change == "type") {
            click(f.screen->toolbar()->findChild<Segmented *>()->item(2));
        } else if (change == "sort") {
            auto *button = f.screen->findChild<QToolButton *>("sortButton");
            auto *menu = f.screen->findChild<QMenu *>("sortMenu");
            click(button);
            QTRY_VERIFY(menu->isVisible());
            QAction *oldest = menu->actions().at(1);
            QTest::mouseClick(menu->windowHandle(), Qt::LeftButton, {},
                              menu->actionGeometry(oldest).center());
            QTRY_VERIFY(f.library.sort == SortMode::oldest);
        } else {
            f.device.items = std::make_shared<MediaList>(f.items);
            f.notify();
        }
        QTRY_COMPARE(grid->items().size(), qsizetype(shown));
        QTest::qWait(20);
        if (change == "rescan") {
            QCOMPARE(bar->value(), before);
            return;
        }
        QCOMPARE(bar->value(), 0);
        // The first month heading in view, and the first tile under it.
        const QRectF heading = grid->layout().headingRect(0).translated(0, -bar->value());
        QVERIFY2(heading.top() >= 0, qPrintable(QString::number(heading.top())));
        QVERIFY(grid->tileRect(0).top() >= heading.bottom() - 1);
        QVERIFY(grid->viewport()->rect().contains(grid->tileRect(0).toRect()));
    }

    void emptyStatesByTheirCause_data() {
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("scope");
        QTest::addColumn<QStringList>("texts");
        QTest::addColumn<QString>("action");
        QTest::newRow("nothing scanned")
            << 0 << "all" << QStringList{"gallery.empty", "gallery.empty_hint"} << QString();
        QTest::newRow("needs backup: favorites")
            << 12 << "favorites" << QStringList{"gallery.needs_backup_title", "gallery.needs_backup"}
            << "gallery.needs_backup_action";
        QTest::newRow("needs backup: hidden")
            << 12 << "hidden" << QStringList{"gallery.needs_backup_title", "gallery.needs_backup"}
            << "gallery.needs_backup_action";
        QTest::newRow("nothing scanned comes first")
            << 0 << "hidden" << QStringList{"gallery.empty", "gallery.empty_hint"} << QString();
        QTest::newRow("nothing matches")
            << 12 << "videos" << QStringList{"gallery.empty_filter"} << QString();
    }

    void emptyStatesByTheirCause() {
        QFETCH(int, count);
        QFETCH(QString, scope);
        QFETCH(QStringList, texts);
        QFETCH(QString, action);
        Fixture f(count);
        const std::map<QString, LibraryScope> scopes{{"all", LibraryScope::all},
                                                     {"videos", LibraryScope::videos},
                                                     {"favorites", LibraryScope::favorites},
                                                     {"hidden", LibraryScope::hidden}};
        f.library.setScope(scopes.at(scope));
        f.show();
        EmptyState *empty = f.screen->emptyState();
        QVERIFY(empty);
        QVERIFY(empty->isVisibleTo(f.screen));
        QVERIFY(!f.screen->grid()->isVisibleTo(f.screen));
        QStringList shown, expected;
        for (QLabel *label : empty->findChildren<QLabel *>())
            if (label->isVisibleTo(empty) && !label->property("plainText").toString().isEmpty())
                shown << label->property("plainText").toString();
        for (const QString &key : texts)
            expected << ::tr(key);
        QCOMPARE(shown, expected);
        auto *button = empty->findChild<GradientButton *>();
        QCOMPARE(button != nullptr, !action.isEmpty());
        if (button) {
            QCOMPARE(button->label(), ::tr(action));
            click(button);
            QTRY_VERIFY(openDialog<BackupDialog>(f.screen));
        }
    }

    // Under right to left the first tile stands at the right; clicks and the mark find their tiles there.
    void rightToLeftHitTesting() {
        Fixture f(12, QStringLiteral("fa"));
        f.show();
        GalleryGrid *grid = f.screen->grid();
        grid->clicks().setInterval(30);
        QCOMPARE(grid->layoutDirection(), Qt::RightToLeft);
        const int columns = grid->layout().columns();
        QVERIFY(columns >= 3);
        const int width = grid->viewport()->width();
        const QRectF first = grid->tileRect(0);
        QVERIFY(qAbs(first.right() - (width - GalleryLayout::inset)) <= 1);
        QVERIFY(qAbs(grid->tileRect(columns - 1).left() - GalleryLayout::inset) <= 1);
        QCOMPARE(grid->indexAtViewport(first.center()), 0);
        QCOMPARE(grid->indexAtViewport(QPointF(GalleryLayout::inset / 2, first.center().y())), -1);
        QCOMPARE(grid->indexAtViewport(QPointF(width - GalleryLayout::inset / 2, first.center().y())), -1);

        // A Control-click at the top left selects the last tile of the first row.
        click(grid->viewport(), grid->tileRect(columns - 1).center().toPoint(), Qt::ControlModifier);
        QTRY_COMPARE(f.library.selected.size(), 1);
        QVERIFY(f.library.isSelected(*f.visible()[columns - 1]));
        // The mark of the first tile sits at its top-right corner; a click there toggles it at once.
        const QRectF mark = MediaTile::markRect(first, true);
        QVERIFY(mark.right() > first.center().x());
        click(grid->viewport(), mark.center().toPoint());
        QCOMPARE(f.library.selected.size(), 2);
        QVERIFY(f.library.isSelected(*f.visible()[0]));
        // Where the mark stands under left to right is the tile itself: in selection mode a plain click.
        const QRectF leftCorner = MediaTile::markRect(grid->tileRect(1), false);
        click(grid->viewport(), leftCorner.center().toPoint());
        QTRY_COMPARE(f.library.selected.size(), 3);
        QVERIFY(f.library.isSelected(*f.visible()[1]));
    }

    // The album's back arrow points to the start edge: left under English, right under Persian.
    void backArrowMirrors() {
        Fixture f;
        f.device.photoDb = std::make_shared<PhotoDatabase>();
        f.library.setScope(LibraryScope::album, 77);
        f.show();
        auto *back = f.screen->findChild<ToolIconButton *>("galleryBack");
        QVERIFY(back && back->isVisibleTo(f.screen));
        auto looksLike = [&](Icon icon) {
            ToolIconButton reference(
                icon, QString(), [] {}, false, std::nullopt, back->parentWidget());
            reference.resize(back->size());
            return reference.grab().toImage() == back->grab().toImage();
        };
        QVERIFY(looksLike(Icon::arrowBack));
        QVERIFY(!looksLike(Icon::arrowForward));
        sync(f.localization.setLanguage("fa"));
        QTRY_VERIFY(looksLike(Icon::arrowForward));
        QVERIFY(!looksLike(Icon::arrowBack));
    }

    // Scrolled down in small steps over thumbnails that load as they come near, and then left until every
    // fade-in has ended: each tile in view shows the same pixels as a fresh paint of it at full strength,
    // never a half-faded picture composed ahead of the view.
    void tilesSettleAtFullStrength() {
        Fixture f(0);
        QTemporaryDir media;
        auto backend = std::make_shared<FolderBackend>(media.path());
        f.device.thumbnails = ThumbnailService::create("00008110-000A1B2C3D4E5F60", nullptr, backend);
        const QDateTime start(QDate(2024, 5, 20), QTime(10, 0));
        for (int i = 0; i < 240; ++i) {
            const QString name = QStringLiteral("IMG_%1.JPG").arg(1000 + i);
            QImage image(200, 150, QImage::Format_RGB32);
            image.fill(QColor::fromHsv(i * 37 % 360, 200, 220));
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "JPEG");
            writeFile(media.path() + "/PhotoData/Thumbnails/V2/DCIM/100APPLE/" + name + "/5005.JPG", bytes);
            writeFile(media.path() + "/DCIM/100APPLE/" + name, "original");
            f.items.append(item(name, start.addSecs(-3600 * i)));
        }
        f.device.items = std::make_shared<MediaList>(f.items);
        ++f.device.libraryVersion;
        f.settings.gridSize = 100;
        f.show();
        GalleryGrid *grid = f.screen->grid();
        QTest::mouseMove(f.window->windowHandle(), QPoint(2, 2)); // no tile is hovered
        ThumbMemo &memo = ThumbMemo::instance();
        auto inView = [&] {
            const int top = grid->verticalScrollBar()->value();
            return grid->layout().itemsIn(top, top + grid->viewport()->height());
        };
        const int firstViewLast = inView().second;
        QVERIFY(firstViewLast - inView().first > 20);
        // Nothing loads and every thumbnail in view has faded in.
        auto calm = [&] {
            const auto [first, last] = inView();
            for (int i = first; i <= last; ++i)
                if (const ThumbLook look = MediaThumb::look(f.device.thumbnails, f.items[i], grid);
                    look.animating() || look.pixmap.isNull())
                    return false;
            return memo.pending() == 0;
        };
        // The tiles in view that differ from a fresh paint of them over the page colour.
        auto faults = [&] {
            const auto [first, last] = inView();
            const QImage shown = grid->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
            QStringList out;
            for (int i = first; i <= last; ++i) {
                const QRect tile = grid->tileRect(i).toRect();
                const QRect seen = tile & grid->viewport()->rect();
                if (seen.isEmpty())
                    continue; // only its row's gap is in view
                QImage fresh(tile.size(), QImage::Format_RGB32);
                fresh.fill(AppThemeX::theme().scaffoldBackground);
                {
                    QPainter p(&fresh);
                    p.setRenderHint(QPainter::Antialiasing);
                    p.setRenderHint(QPainter::SmoothPixmapTransform);
                    MediaTile::paint(p, QRectF(QPointF(0, 0), QSizeF(tile.size())), *f.items[i],
                                     MediaTileState{},
                                     MediaThumb::look(f.device.thumbnails, f.items[i], grid));
                }
                if (shown.copy(seen) != fresh.copy(seen.translated(-tile.topLeft())))
                    out << f.items[i]->name();
            }
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(calm(), 20000);
        QCOMPARE(faults(), QStringList());
        // A few steps at a time, each as soon as what came near has loaded; then everything may settle.
        for (int round = 0; round < 6; ++round) {
            for (int step = 0; step < 4; ++step) {
                wheel(grid->viewport(), -40);
                grid->viewport()->repaint(); // the frame of this step, then what it queued
                QCoreApplication::processEvents();
                QTRY_COMPARE_WITH_TIMEOUT(memo.pending(), 0, 20000);
            }
            QTRY_VERIFY_WITH_TIMEOUT(calm(), 20000);
            QCOMPARE(faults(), QStringList());
        }
        QVERIFY(inView().first > firstViewLast); // the whole first view was scrolled past
        ThumbMemo::instance().clear();
    }

    // Every download fails at first (the phone away for a moment): the tiles in view end blank, and so do
    // those met on the way to the end. Once the phone answers, every tile fills in on the way back, those that
    // left the view while blank too.
    void tilesLeftBlankInPassingFillInWhenShownAgain() {
        Fixture f(0);
        QTemporaryDir media;
        auto backend = std::make_shared<FolderBackend>(media.path());
        f.device.thumbnails = ThumbnailService::create("00008110-000A1B2C3D4E5F60", nullptr, backend);
        f.device.thumbnails->deviceThumbsOk = true;
        QHash<QString, QColor> colours;
        const QDateTime start(QDate(2024, 5, 20), QTime(10, 0));
        for (int i = 0; i < 240; ++i) {
            const QString name = QStringLiteral("IMG_%1.JPG").arg(1000 + i);
            const QColor colour = QColor::fromHsv(i * 37 % 360, 200, 220);
            QImage image(200, 150, QImage::Format_RGB32);
            image.fill(colour);
            QByteArray bytes;
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::WriteOnly);
            image.save(&buffer, "JPEG");
            const QString thumb = "/PhotoData/Thumbnails/V2/DCIM/100APPLE/" + name + "/5005.JPG";
            writeFile(media.path() + thumb, bytes);
            // A request under way when the phone answers may find the original instead: the same picture.
            writeFile(media.path() + "/DCIM/100APPLE/" + name, bytes);
            f.items.append(item(name, start.addSecs(-3600 * i)));
            backend->failingPaths << thumb << f.items.last()->path();
            colours.insert(f.items.last()->path(), colour);
        }
        f.device.items = std::make_shared<MediaList>(f.items);
        ++f.device.libraryVersion;
        f.settings.gridSize = 100;
        ThumbMemo &memo = ThumbMemo::instance();
        memo.setRetryDelays(100, 400); // shorter pauses than the program's keep the test short
        f.show();
        GalleryGrid *grid = f.screen->grid();
        QScrollBar *bar = grid->verticalScrollBar();
        QTest::mouseMove(f.window->windowHandle(), QPoint(2, 2)); // no tile is hovered
        auto inView = [&] {
            const int top = bar->value();
            return grid->layout().itemsIn(top, top + grid->viewport()->height());
        };
        // Every tile in view has been asked for, down to its original, and refused.
        auto refusedInView = [&] {
            grid->viewport()->repaint();
            const auto [first, last] = inView();
            for (int i = first; i <= last; ++i)
                if (!backend->fetched.contains(f.items[i]->path()))
                    return false;
            return true;
        };
        // The tiles in view whose middle is not their picture, as the grid paints them.
        auto blankInView = [&] {
            const QImage shown = grid->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
            const auto [first, last] = inView();
            QStringList out;
            for (int i = first; i <= last; ++i) {
                const QPoint middle = grid->tileRect(i).center().toPoint();
                if (!shown.rect().contains(middle))
                    continue;
                const QColor seen = shown.pixelColor(middle), want = colours.value(f.items[i]->path());
                if (std::abs(seen.red() - want.red()) > 24 || std::abs(seen.green() - want.green()) > 24 ||
                    std::abs(seen.blue() - want.blue()) > 24)
                    out << f.items[i]->name() + " " + seen.name() + " at " +
                               QString("%1,%2").arg(middle.x()).arg(middle.y());
            }
            return out;
        };
        QTRY_VERIFY_WITH_TIMEOUT(refusedInView(), 20000);
        const int firstViewLast = inView().second;
        while (bar->value() < bar->maximum()) {
            wheel(grid->viewport(), -120);
            QTRY_VERIFY_WITH_TIMEOUT(refusedInView(), 20000);
        }
        QVERIFY(inView().first > 2 * firstViewLast); // the first view lies more than a page behind
        backend->failingPaths.clear(); // the phone answers
        QTRY_COMPARE_WITH_TIMEOUT(blankInView(), QStringList(), 20000);
        while (bar->value() > 0) {
            wheel(grid->viewport(), 120);
            QTRY_COMPARE_WITH_TIMEOUT(blankInView(), QStringList(), 20000);
        }
        memo.setRetryDelays(ThumbMemo::retryDelayMs, ThumbMemo::longestRetryDelayMs);
        memo.clear();
    }

    // A tile whose answer was nothing for good (a marker) shows its type icon; once the thumbnail cache has
    // been cleared (and the memo with it), the grid asks again and the picture shows.
    void clearedMemoLetsTheGridAskAgain() {
        Fixture f(0);
        QTemporaryDir media;
        auto backend = std::make_shared<FolderBackend>(media.path());
        f.device.thumbnails = ThumbnailService::create("00008110-000A1B2C3D4E5F60", nullptr, backend);
        f.device.thumbnails->deviceThumbsOk = true;
        const QString name = "IMG_1000.JPG";
        QImage image(200, 150, QImage::Format_RGB32);
        image.fill(Qt::darkCyan);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG");
        writeFile(media.path() + "/PhotoData/Thumbnails/V2/DCIM/100APPLE/" + name + "/5005.JPG", bytes);
        f.items.append(item(name, QDateTime(QDate(2024, 5, 20), QTime(10, 0))));
        const QString marker = sync(f.device.thumbnails->cacheDir()) + "/" +
                               ThumbnailService::keyFor(f.items[0]->path()) + ".miss";
        writeFile(marker, {});
        f.device.items = std::make_shared<MediaList>(f.items);
        ++f.device.libraryVersion;
        f.show();
        GalleryGrid *grid = f.screen->grid();
        QTest::mouseMove(f.window->windowHandle(), QPoint(2, 2));
        auto middle = [&] {
            return grid->viewport()->grab().toImage().pixelColor(grid->tileRect(0).center().toPoint());
        };
        ThumbMemo &memo = ThumbMemo::instance();
        QTRY_COMPARE(memo.pending(), 0);
        grid->viewport()->repaint();
        QVERIFY(middle() != QColor(Qt::darkCyan));
        QVERIFY(QFile::remove(marker));
        memo.clear();
        auto shown = [&] {
            const QColor seen = middle();
            return std::abs(seen.red() - 0) < 24 && std::abs(seen.green() - 128) < 24 &&
                   std::abs(seen.blue() - 128) < 24;
        };
        QTRY_VERIFY_WITH_TIMEOUT(shown(), 20000);
        memo.clear();
    }

    // Scrolling fast past many photos whose converter is slow, then stopping: the tiles in view fill about as
    // soon as in a view opened right there, and the conversions run stay near the tiles seen, not all of
    // those scrolled past.
    void tilesInViewGoBeforeThoseScrolledPast() {
        // An image converter that takes 300 ms and counts its runs.
        QTemporaryDir tools;
        const QString converter = tools.filePath("convert-im6.q16");
        writeFile(converter, R"(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
echo run >> "$here/runs"
sleep 0.3
for out; do :; done
cp "$here/thumb.jpg" "$out"
)");
        QFile::setPermissions(converter, QFile::permissions(converter) | QFileDevice::ExeOwner);
        QImage picture(160, 120, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QVERIFY(picture.save(tools.filePath("thumb.jpg"), "JPEG"));
        const ScopedEnv path("PATH", tools.path());
        auto conversions = [&] { return int(readFile(tools.filePath("runs")).count('\n')); };

        struct Outcome {
            qint64 fillMs = 0;
            int conversions = 0;
            int inView = 0;
            qint64 scrollMs = 0;
        };
        // Opens the gallery on 60 HEIC photos; scrolls to the end fast, or opens the view there at once; then
        // waits for the tiles in view to show their thumbnails.
        auto run = [&](bool scrollFast) {
            Outcome outcome;
            Fixture f(0);
            QTemporaryDir media;
            auto backend = std::make_shared<FolderBackend>(media.path());
            auto service = ThumbnailService::create("00008110-000A1B2C3D4E5F60", nullptr, backend);
            service->deviceThumbsOk = false;
            const QDateTime start(QDate(2024, 5, 20), QTime(10, 0));
            for (int i = 0; i < 60; ++i) {
                const QString name = QStringLiteral("IMG_%1.HEIC").arg(1000 + i);
                writeFile(media.path() + "/DCIM/100APPLE/" + name, "heic");
                f.items.append(item(name, start.addSecs(-60 * i)));
            }
            f.device.items = std::make_shared<MediaList>(f.items);
            ++f.device.libraryVersion;
            f.settings.gridSize = 320;
            if (scrollFast)
                f.device.thumbnails = service;
            f.show();
            GalleryGrid *grid = f.screen->grid();
            QScrollBar *bar = grid->verticalScrollBar();
            const int before = conversions();
            QElapsedTimer clock;
            clock.start();
            if (scrollFast) {
                while (bar->value() < bar->maximum()) {
                    bar->setValue(bar->value() + 60);
                    grid->viewport()->repaint();
                    QTest::qWait(20);
                }
            } else {
                bar->setValue(bar->maximum());
                f.device.thumbnails = service;
            }
            outcome.scrollMs = clock.restart();
            const auto [first, last] =
                grid->layout().itemsIn(bar->value(), bar->value() + grid->viewport()->height());
            outcome.inView = last - first + 1;
            auto filled = [&] {
                grid->viewport()->repaint();
                for (int i = first; i <= last; ++i)
                    if (MediaThumb::look(service, f.items[i], grid).pixmap.isNull())
                        return false;
                return true;
            };
            if (!QTest::qWaitFor(filled, 60000))
                qWarning("the tiles in view never filled");
            outcome.fillMs = clock.elapsed();
            outcome.conversions = conversions() - before;
            ThumbMemo::instance().clear();
            return outcome;
        };

        const Outcome fresh = run(false);
        const Outcome scrolled = run(true);
        const QString told =
            QString("fresh view: %1 ms, %2 conversions, %3 tiles in view; after the scroll (%4 ms): "
                    "%5 ms, %6 conversions, %7 tiles in view")
                .arg(fresh.fillMs)
                .arg(fresh.conversions)
                .arg(fresh.inView)
                .arg(scrolled.scrollMs)
                .arg(scrolled.fillMs)
                .arg(scrolled.conversions)
                .arg(scrolled.inView);
        qInfo().noquote() << told;
        QVERIFY2(fresh.inView >= 6 && fresh.inView <= 15, qPrintable(told));
        QCOMPARE(scrolled.inView, fresh.inView);
        // Three converters run at once, each 300 ms: while the scroll lasted, at most about ten a second ran
        // for tiles then in view; the rest are the tiles in view now and the few running when it stopped.
        const int allowance = 3 * int(scrolled.scrollMs / 300 + 1) + 3;
        QVERIFY2(scrolled.conversions <= fresh.conversions + allowance, qPrintable(told));
        QVERIFY2(scrolled.fillMs <= 2 * fresh.fillMs + 1000, qPrintable(told));
    }

    // The bar takes the width of its texts as they are now, so neither is cut while there is room.
    void selectionBarTextsAreWhole() {
        Fixture f(120);
        f.show(QSize(1280, 820));
        auto whole = [&] {
            for (const char *name : {"selectionCount", "selectionSize"}) {
                auto *label = f.screen->selectionBar()->findChild<ElidedLabel *>(name);
                if (!label || label->text().isEmpty() || label->shownText() != label->text())
                    return false;
            }
            return true;
        };
        f.clickTile(0, Qt::ControlModifier);
        QTRY_VERIFY(f.screen->selectionBar()->isVisibleTo(f.screen));
        QTRY_VERIFY(whole());
        // From one item to a hundred and twenty: both texts grow.
        key(f.screen, Qt::Key_A, Qt::ControlModifier);
        QTRY_COMPARE(f.screen->selectionBar()->countText(), QStringLiteral("120 selected"));
        QTRY_VERIFY(whole());
        sync(f.localization.setLanguage("fa"));
        QTRY_COMPARE(f.screen->selectionBar()->countText(),
                     ::tr("common.selected", {{"count", Fmt::number(120, true)}}));
        QTRY_VERIFY(whole());
        QVERIFY(f.screen->selectionBar()->width() <= f.window->width() - 300);
    }

    // The type filter's segments stay the same widgets across refreshes (a choice keeps its focus and its
    // animation) and are made anew for the labels of another language.
    void typeSegmentsAreKeptUntilTheLanguageChanges() {
        Fixture f;
        f.show();
        auto *types = f.screen->toolbar()->findChild<Segmented *>();
        QVERIFY(types && types->count() == 4);
        QPointer<QWidget> photos = types->item(1);
        key(f.screen, Qt::Key_A, Qt::ControlModifier);
        key(f.screen, Qt::Key_Escape);
        click(types->item(2));
        QTRY_VERIFY(f.library.typeFilter == TypeFilter::videos);
        QTRY_VERIFY(f.screen->emptyState());
        QCOMPARE(types->selectedIndex(), 2);
        QCOMPARE(types->item(1), photos.data());
        sync(f.localization.setLanguage("fa"));
        QTRY_VERIFY(!photos);
        QCOMPARE(types->count(), 4);
        QCOMPARE(types->selectedIndex(), 2);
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
        const auto job =
            f.device.transfers.enqueue({f.items[0]}, TransferOptions{.destination = f.home.path()});
        QTRY_COMPARE(f.screen->selectionBarOffset(), 96.0);
        f.device.transfers.dismissBanner(job->id);
        QTRY_COMPARE(f.screen->selectionBarOffset(), 20.0);
    }
};

QTEST_MAIN(TestGalleryScreen)
#include "test_gallery_screen.moc"
