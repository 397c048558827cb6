// The albums screen: its pure parts (index, covers, sections, grid geometry), and the screen over a phone
// whose photo library is read from its Photos.sqlite through the fake phone, up to opening an album in the
// gallery.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "drawn_text.h"
#include "library_support.h"
#include "loop_watch.h"
#include "providers/library_provider.h"
#include "services/photos_db_parser.h"
#include "recording_platform.h"
#include "ui/app_shell.h"
#include "ui/dialog_host.h"
#include "ui/screens/albums_screen.h"
#include "ui/screens/screen_registry.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"

#include <QAbstractScrollArea>
#include <QLabel>
#include <QPushButton>
#include <QTest>

using namespace library;
using namespace photos_fixture;

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

MediaItemPtr item(const QString &path) {
    return std::make_shared<MediaItem>(path, path.mid(path.lastIndexOf('/') + 1), 10, std::nullopt,
                                       MediaType::photo);
}

Album album(int id, AlbumKind kind, QSet<QString> keys, std::optional<QString> cover = std::nullopt) {
    return Album{
        .id = id, .title = QStringLiteral("A%1").arg(id), .kind = kind, .keys = keys, .coverKey = cover};
}

// The camera roll's database with more albums: a user album whose member was never scanned, an empty user
// album, a smart album, and albums the screen never shows (a folder, a trashed album).
PhotosDb albumsDb() {
    PhotosDb db = cameraRollDb();
    db.albums = {
        {.pk = 40, .title = "Trip", .members = {1, 6}},
        {.pk = 41, .title = "Cloud only", .members = {7}},
        {.pk = 42, .title = "Empty", .members = {}},
        {.pk = 43, .title = "Selfies", .kind = 1505, .members = {3, 4}},
        {.pk = 44, .title = "Folder", .kind = 4000 - 1, .members = {1}},
        {.pk = 45, .title = "Gone", .trashed = 1, .members = {1}},
    };
    return db;
}

// A phone with that library, its database read; the session stands at "ready".
struct Phone {
    Session s{fakephoneBinary()};
    std::unique_ptr<Localization> localization;
    std::unique_ptr<LibraryProvider> library;
    RecordingPlatform platform;

    explicit Phone(bool withDb = true, const PhotosDb &db = albumsDb()) {
        localization = std::make_unique<Localization>(s.prefs, kTranslations);
        sync(localization->setLanguage("en"));
        addCameraRoll(s.phone);
        if (withDb)
            putDbOnPhone(s.phone, db);
        bringUp(s);
        sync(s.device->openLibrary());
        [&] { QVERIFY(waitDbAtRest(*s.device)); }();
        library = std::make_unique<LibraryProvider>(*s.device, s.settings);
    }

    AppContext context() {
        return AppContext{&s.settings,          s.device.get(), library.get(),
                          &s.device->transfers, nullptr,        &platform};
    }
};

QStringList cardNames(AlbumsScreen *screen) {
    QStringList out;
    for (QWidget *card : screen->findChildren<QWidget *>("albumCard"))
        out << card->accessibleName();
    return out;
}

// The first and last columns of img whose pixels differ from its most common colour (its background).
std::pair<int, int> inkColumns(const QImage &img) {
    QHash<QRgb, int> counts;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            ++counts[img.pixel(x, y)];
    QRgb bg = 0;
    int most = -1;
    for (auto it = counts.begin(); it != counts.end(); ++it)
        if (it.value() > most) {
            most = it.value();
            bg = it.key();
        }
    const auto far = [bg](QRgb c) {
        return qAbs(qRed(c) - qRed(bg)) + qAbs(qGreen(c) - qGreen(bg)) + qAbs(qBlue(c) - qBlue(bg)) > 60;
    };
    int first = -1, last = -1;
    for (int x = 0; x < img.width(); ++x)
        for (int y = 0; y < img.height(); ++y)
            if (far(img.pixel(x, y))) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return {first, last};
}

QWidget *cardOf(QWidget *screen, int id) {
    for (QWidget *card : screen->findChildren<QWidget *>("albumCard"))
        if (card->property("albumId").toInt() == id)
            return card;
    return nullptr;
}

} // namespace

class TestAlbumsScreen : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("en")));
        registerScreens();
    }

    // Items by database key; files that differ only in case share a key and the later one wins.
    void indexAndCovers() {
        const MediaItemPtr a = item("/DCIM/100APPLE/IMG_0001.JPG");
        const MediaItemPtr b = item("/DCIM/100apple/img_0001.jpg");
        const MediaItemPtr c = item("/DCIM/101APPLE/IMG_0005.JPG");
        const auto index = AlbumsScreen::indexItems({a, b, c});
        QCOMPARE(index.size(), 2);
        QCOMPARE(index.value("DCIM/100APPLE/IMG_0001.JPG"), b);

        const QString k1 = "DCIM/100APPLE/IMG_0001.JPG", k5 = "DCIM/101APPLE/IMG_0005.JPG",
                      k9 = "DCIM/109APPLE/IMG_0009.JPG";
        struct Case {
            const char *name;
            Album album;
            MediaItemPtr cover;
        };
        const QList<Case> cases = {
            {"scanned cover key wins", album(1, AlbumKind::user, {k1, k5}, k5), c},
            {"unscanned cover key: smallest scanned", album(2, AlbumKind::user, {k1, k5, k9}, k9), b},
            {"built-in: smallest scanned", album(-2, AlbumKind::favorites, {k5, k1}), b},
            {"nothing scanned", album(3, AlbumKind::user, {k9}, k9), nullptr},
            {"no members", album(4, AlbumKind::user, {}), nullptr},
        };
        for (const Case &t : cases)
            QVERIFY2(AlbumsScreen::coverFor(t.album, index) == t.cover, t.name);
    }

    void sectionsAndGeometry() {
        PhotoDatabase db;
        db.albums = {album(-1, AlbumKind::hidden, {}), album(-2, AlbumKind::favorites, {}),
                     album(5, AlbumKind::user, {}),    album(6, AlbumKind::smart, {}),
                     album(7, AlbumKind::folder, {}),  album(-3, AlbumKind::recentlyDeleted, {})};
        const auto s = AlbumsScreen::sectionsOf(db);
        QCOMPARE(s.builtIn.size(), 3);
        QCOMPARE(s.builtIn[2]->id, -3);
        QCOMPARE(s.user.size(), 1);
        QCOMPARE(s.smart.size(), 1);

        // columns = ceil(width / 244), at least 1; tile = (width - 14 (columns - 1)) / columns.
        QCOMPARE(AlbumsScreen::columnsFor(100), 1);
        QCOMPARE(AlbumsScreen::columnsFor(244), 1);
        QCOMPARE(AlbumsScreen::columnsFor(245), 2);
        QCOMPARE(AlbumsScreen::columnsFor(1000), 5);
        QCOMPARE(AlbumsScreen::tileWidthFor(1000), (1000 - 56) / 5.0);
        QCOMPARE(AlbumsScreen::tileWidthFor(100), 100.0);
    }

    // Over the phone's library: the sections and their cards in order, names by kind, counts of all members,
    // covers from the scanned items, the gradient where none was scanned; the header tells when it was read.
    void albumsOfThePhone() {
        Phone p;
        QVERIFY(p.s.device->photoDb);
        QWidget window;
        window.resize(1200, 900);
        auto *screen = new AlbumsScreen(p.context(), {}, &window);
        screen->resize(window.size());
        window.show();
        QTRY_COMPARE(cardNames(screen).size(), 7);
        QCOMPARE(cardNames(screen),
                 QStringList({::tr("albums.hidden_album"), ::tr("albums.favorites"),
                              ::tr("albums.recently_deleted"), "Cloud only", "Empty", "Trip", "Selfies"}));
        auto *grid = screen->findChild<QAbstractScrollArea *>("albumGrid");
        QVERIFY(grid->isVisible());
        QVERIFY(!screen->findChild<QWidget *>("albumsEmpty")->isVisible());

        struct Expect {
            int id;
            int count;
            QString cover; // device path, or empty for the gradient
        };
        const QList<Expect> expected = {
            {-1, 1, "/DCIM/100APPLE/IMG_0002.HEIC"},
            {-2, 1, "/DCIM/100APPLE/IMG_0001.HEIC"},
            {-3, 2, "/DCIM/101APPLE/IMG_0101.MP4"},
            {40, 2, "/DCIM/101APPLE/IMG_0101.MP4"}, // the greatest key, scanned
            {41, 1, ""},
            {42, 0, ""},
        };
        for (const Expect &e : expected) {
            QWidget *card = cardOf(screen, e.id);
            QVERIFY2(card, qPrintable(QString::number(e.id)));
            QCOMPARE(card->accessibleDescription(),
                     trCount("albums.count", e.count, {{"count", Fmt::number(e.count, false)}}));
            QCOMPARE(card->property("coverPath").toString(), e.cover);
        }
        // Cards are 0.86 as wide as high, at most 230 wide, 14 apart.
        QWidget *first = cardOf(screen, -1);
        QWidget *second = cardOf(screen, -2);
        QVERIFY(first->width() <= 230);
        QVERIFY(qAbs(first->width() / double(first->height()) - 0.86) < 0.02);
        QCOMPARE(second->x() - first->geometry().right() - 1, 14);

        auto *header = screen->findChild<SectionHeader *>();
        QVERIFY(header);
        auto *reload = screen->findChild<QPushButton *>("albumsLoad");
        QCOMPARE(reload->text(), ::tr("albums.reload"));
        QCOMPARE(header->findChildren<QLabel *>().last()->property("plainText").toString(),
                 ::tr("albums.loaded_at", {{"time", Fmt::date(p.s.device->photoDb->loadedAt, false, true)}}));

        // A click opens the album.
        QList<int> opened;
        auto *clickable = new AlbumsScreen(
            p.context(), [&](int id) { opened << id; }, &window);
        clickable->resize(window.size());
        clickable->show();
        QTRY_VERIFY(cardOf(clickable, -2));
        QTest::mouseClick(cardOf(clickable, -2), Qt::LeftButton);
        QTest::mouseClick(cardOf(clickable, 43), Qt::LeftButton);
        QCOMPARE(opened, QList<int>({-2, 43}));
    }

    // Names, counts and headings stand at the start side: the left in English, the right under Persian.
    void textsStandAtTheStartSide_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("persian") << "fa";
        QTest::newRow("english") << "en";
    }
    void textsStandAtTheStartSide() {
        QFETCH(QString, language);
        const bool rtl = language == "fa";
        Phone p;
        sync(p.localization->setLanguage(language));
        QWidget window;
        window.resize(1200, 900);
        auto *screen = new AlbumsScreen(p.context(), {}, &window);
        screen->resize(window.size());
        window.show();
        QTRY_VERIFY(cardOf(screen, 40));
        QWidget *card = cardOf(screen, 40); // "Trip": a short name and count
        QCOMPARE(card->layoutDirection(), rtl ? Qt::RightToLeft : Qt::LeftToRight);
        // The name and count lines: the card's lowest part, inside its border.
        const QImage text = card->grab(QRect(3, card->height() - 48, card->width() - 6, 40)).toImage();
        const auto [first, last] = inkColumns(text);
        QVERIFY(first >= 0);
        const int w = text.width();
        if (rtl)
            QVERIFY2(last >= w - 12 && first > w / 2,
                     qPrintable(QStringLiteral("%1..%2 of %3").arg(first).arg(last).arg(w)));
        else
            QVERIFY2(first <= 12 && last < w / 2,
                     qPrintable(QStringLiteral("%1..%2 of %3").arg(first).arg(last).arg(w)));

        // "My albums" stands just above the first of its cards (id 41).
        auto *grid = screen->findChild<QAbstractScrollArea *>("albumGrid");
        QWidget *firstUser = cardOf(screen, 41);
        const int headingBottom = firstUser->y() - 10;
        const QImage heading =
            grid->viewport()->grab(QRect(0, headingBottom - 26, grid->viewport()->width(), 26)).toImage();
        const auto [hFirst, hLast] = inkColumns(heading);
        QVERIFY(hFirst >= 0);
        const int vw = heading.width();
        if (rtl)
            QVERIFY2(hLast >= vw - 28 - 3 && hFirst > vw / 2,
                     qPrintable(QStringLiteral("%1..%2 of %3").arg(hFirst).arg(hLast).arg(vw)));
        else
            QVERIFY2(hFirst <= 28 + 3 && hLast < vw / 2,
                     qPrintable(QStringLiteral("%1..%2 of %3").arg(hFirst).arg(hLast).arg(vw)));
    }

    // A reloaded database replaces the cards; the cards of the old one are gone before the old one is freed.
    void reloadDropsTheCardsBeforeTheirDatabase() {
        Phone p;
        QWidget window;
        window.resize(1200, 900);
        auto *screen = new AlbumsScreen(p.context(), {}, &window);
        screen->resize(window.size());
        window.show();
        QTRY_COMPARE(cardNames(screen).size(), 7);
        std::weak_ptr<const PhotoDatabase> old = p.s.device->photoDb;
        QList<bool> freedFirst;
        for (QWidget *card : screen->findChildren<QWidget *>("albumCard"))
            connect(card, &QObject::destroyed, this, [&freedFirst, old] { freedFirst << old.expired(); });
        sync(p.s.device->refreshPhotoDatabase());
        QVERIFY(waitDbAtRest(*p.s.device));
        QVERIFY(p.s.device->photoDb != old.lock());
        QTRY_COMPARE(freedFirst.size(), 7);
        QCOMPARE(freedFirst, QList<bool>(7, false));
        QTRY_COMPARE(cardNames(screen).size(), 7);
        // Nothing else held the old database: the order above was the grid's own. (Its last holder may let go
        // of it on a worker.)
        QTRY_VERIFY(old.expired());
    }

    // Without a database: the load offer in the header and in the empty state, both opening the backup
    // dialog.
    void withoutDatabase() {
        Phone p(false);
        QVERIFY(!p.s.device->photoDb);
        QWidget window;
        window.resize(1200, 900);
        auto *screen = new AlbumsScreen(p.context(), {}, &window);
        screen->resize(window.size());
        window.show();
        QTRY_VERIFY(screen->findChild<QWidget *>("albumsEmpty")->isVisible());
        QVERIFY(!screen->findChild<QWidget *>("albumGrid")->isVisible());
        auto *load = screen->findChild<QPushButton *>("albumsLoad");
        QCOMPARE(load->text(), ::tr("albums.load"));
        auto *emptyLoad = screen->findChild<GradientButton *>("albumsEmptyLoad");
        QCOMPARE(emptyLoad->label(), ::tr("albums.load"));
        QCOMPARE(screen->findChild<SectionHeader *>()
                     ->findChildren<QLabel *>()
                     .last()
                     ->property("plainText")
                     .toString(),
                 ::tr("albums.subtitle"));
        for (QWidget *button : {static_cast<QWidget *>(load), static_cast<QWidget *>(emptyLoad)}) {
            QTest::mouseClick(button, Qt::LeftButton);
            QTRY_COMPARE(openDialogs(&window).size(), 1);
            AppDialog *dialog = openDialogs(&window).first();
            dialog->reject();
            QTRY_VERIFY(openDialogs(&window).isEmpty());
        }

        // A database read later replaces the offer with the grid.
        putDbOnPhone(p.s.phone, albumsDb());
        sync(p.s.device->refreshPhotoDatabase());
        QVERIFY(waitDbAtRest(*p.s.device));
        QTRY_VERIFY(screen->findChild<QWidget *>("albumGrid")->isVisible());
        QTRY_COMPARE(cardNames(screen).size(), 7);
        QCOMPARE(load->text(), ::tr("albums.reload"));
    }

    // Through the shell: a card opens the gallery in that album's scope.
    // Titles from the phone's library: the longest the reader takes reaches its card and the gallery's title as
    // the start of it while the window answers; a Latin title under Persian reads in its own order.
    void titlesFromThePhone() {
        PhotosDb db = albumsDb();
        const QString huge = "Trip " + QString(PhotosDbParser::maxTextBytes - 5, u'x');
        db.albums[0].title = huge;          // 40
        db.albums[1].title = "Cloud only!"; // 41
        Phone p(true, db);
        sync(p.localization->setLanguage("fa"));
        AppShell shell(p.context());
        shell.resize(1280, 820);
        shell.show();
        LoopWatch loop(std::chrono::milliseconds(20));
        shell._go(AppSection::albums);
        QWidget *screen = shell.currentScreen();
        QTRY_VERIFY(cardOf(screen, 40));
        shell.repaint();
        QWidget *card = cardOf(screen, 40);
        QVERIFY(card->accessibleName().size() <= 160);
        QVERIFY(huge.startsWith(card->accessibleName().chopped(1)));

        const QList<DrawnText> runs = readerRuns(drawnTexts(cardOf(screen, 41)));
        const auto name = std::find_if(runs.begin(), runs.end(),
                                       [](const DrawnText &r) { return r.text.contains("Cloud"); });
        QVERIFY(name != runs.end());
        QCOMPARE(name->text, QString("Cloud only!"));
        QVERIFY(!name->rightToLeft);

        QTest::mouseClick(card, Qt::LeftButton);
        QCOMPARE(toString(shell.section()), QString("AppSection.photos"));
        auto *title = shell.currentScreen()->findChild<ElidedLabel *>("galleryTitle");
        QVERIFY(title);
        QTRY_VERIFY(title->text().startsWith("Trip x"));
        QVERIFY(title->text().size() <= 160);
        shell.repaint();
        loop.stop();
        QVERIFY2(loop.longestPauseMs() < 1500, qPrintable(QString::number(loop.longestPauseMs())));
    }

    void openingAnAlbumInTheShell() {
        Phone p;
        AppShell shell(p.context());
        shell.resize(1280, 820);
        shell.show();
        shell._go(AppSection::albums);
        QWidget *screen = shell.currentScreen();
        QCOMPARE(screen->objectName(), QString("screen_albums"));
        QTRY_VERIFY(cardOf(screen, 40));
        QTest::mouseClick(cardOf(screen, 40), Qt::LeftButton);
        QCOMPARE(toString(shell.section()), QString("AppSection.photos"));
        QVERIFY(p.library->scope == LibraryScope::album);
        QCOMPARE(p.library->albumId, std::optional<int>(40));
        QCOMPARE(paths(p.library->visible()), QStringList({"/DCIM/100APPLE/IMG_0001.HEIC"}));
    }
};

QTEST_MAIN(TestAlbumsScreen)
#include "test_albums_screen.moc"
