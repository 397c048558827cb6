/*
 * Tests of LibraryProvider, which derives the visible list from the DeviceProvider's items and
 * photoDb by scope, type, favourites, hidden, date range and query, orders it by a sort mode, and
 * tracks a selection of paths. Fixture builds a home, preferences, settings and a device provider,
 * then the library on top of them. setItems stands in for a device rescan: it swaps in a new item
 * list and database, raises libraryVersion and emits changed, which makes the provider compute
 * again. Other tests shrink the same list in place, or hold the thread pool, to check when the
 * cached visible list is kept, recomputed or dropped.
 */
#include "providers/library_provider.h"
#include "session_support.h"

#include <QTest>

#include "held_call.h"

#include <QThreadPool>

namespace {

// The name is the text after the last '/': "/DCIM/A/P.JPG" gives "P.JPG"; a path with no '/' gives
// lastIndexOf -1, so the whole path.
MediaItemPtr item(const QString &path, MediaType type = MediaType::photo, std::optional<QDateTime> modified = {},
                  qint64 size = 0) {
    const QString name = path.mid(path.lastIndexOf('/') + 1);
    return std::make_shared<MediaItem>(path, name, size, modified, type);
}

// Day d of one fixed month at hour h, noon by default.
QDateTime day(int d, int h = 12) { return QDateTime(QDate(2024, 3, d), QTime(h, 0)); }

QStringList paths(const MediaList &list) {
    QStringList out;
    for (const auto &i : list)
        out << i->path();
    return out;
}

// Members are built in declaration order: preferences from the home's file, settings from
// preferences, the device from settings; the library comes last, in the constructor body.
struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    std::unique_ptr<LibraryProvider> library;

    Fixture() { library = std::make_unique<LibraryProvider>(device, settings); }

    // Each call makes a new list object, so the provider sees both a new pointer and a higher
    // version.
    void setItems(const MediaList &items, std::shared_ptr<const PhotoDatabase> db = nullptr) {
        device.items = std::make_shared<MediaList>(items);
        device.photoDb = std::move(db);
        ++device.libraryVersion;
        emit device.changed();
    }
};

} // namespace

class TestLibraryProvider : public QObject {
    Q_OBJECT
private slots:
    // With hidden items left out and name order, the "all" scope shows only the photo, video and
    // favourite: trashed items and live companions never appear there.
    void scopesAndHidden() {
        Fixture f;
        auto photo = item("/DCIM/A/P.JPG");
        auto video = item("/DCIM/A/V.MOV", MediaType::video);
        auto hidden = item("/DCIM/A/H.JPG");
        hidden->hidden = true;
        auto fav = item("/DCIM/A/F.JPG");
        fav->favorite = true;
        auto trashed = item("/DCIM/A/T.JPG");
        trashed->trashed = true;
        auto companion = item("/DCIM/A/P.MOV", MediaType::video);
        companion->isLiveCompanion = true;

        auto db = std::make_shared<PhotoDatabase>();
        // Album keys are paths without the leading '/'; the album with id -3 of kind
        // recentlyDeleted shows the trashed item.
        db->albums.append(Album{.id = 5, .title = "Trip", .kind = AlbumKind::user, .keys = {"DCIM/A/P.JPG"}});
        db->albums.append(Album{.id = -3, .title = "Recently Deleted", .kind = AlbumKind::recentlyDeleted,
                                .keys = {"DCIM/A/T.JPG"}});
        f.setItems({photo, video, hidden, fav, trashed, companion}, db);
        LibraryProvider &l = *f.library;
        l.setShowHidden(false);
        l.setSort(SortMode::name);

        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/A/F.JPG", "/DCIM/A/P.JPG", "/DCIM/A/V.MOV"}));
        l.setScope(LibraryScope::hidden);
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/A/H.JPG"}));
        l.setScope(LibraryScope::videos);
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/A/V.MOV"}));
        l.setScope(LibraryScope::favorites);
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/A/F.JPG"}));
        l.setScope(LibraryScope::album, 5);
        QCOMPARE(l.currentAlbum()->title, QString("Trip"));
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/A/P.JPG"}));
        l.setScope(LibraryScope::album, -3);
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/A/T.JPG"}));
        // Going back to the "all" scope clears albumId.
        l.setScope(LibraryScope::all);
        QVERIFY(!l.albumId);

        // Counts ignore scope and filters, and leave out trashed items and companions.
        QCOMPARE(l.totalCount(), 4);
        QCOMPARE(l.videoCount(), 1);
        QCOMPARE(l.favoriteCount(), 1);
        QCOMPARE(l.hiddenCount(), 1);

        // Without a database the album scope shows nothing.
        f.setItems({photo, video});
        l.setScope(LibraryScope::album, 5);
        QVERIFY(!l.currentAlbum());
        QVERIFY(l.visible().isEmpty());
    }

    // The photos filter takes live photos and undated items too; the live filter takes only the
    // live photo.
    void filtersDatesAndSearch() {
        Fixture f;
        auto a = item("/DCIM/SEARCHME/IMG_A.JPG", MediaType::photo, day(1));
        auto b = item("/DCIM/X/IMG_B.HEIC", MediaType::livePhoto, day(10));
        auto c = item("/DCIM/X/CLIP.MOV", MediaType::video, day(20));
        auto undated = item("/DCIM/X/NODATE.JPG");
        f.setItems({a, b, c, undated});
        LibraryProvider &l = *f.library;
        l.setSort(SortMode::name);

        l.setTypeFilter(TypeFilter::photos);
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/SEARCHME/IMG_A.JPG", "/DCIM/X/IMG_B.HEIC", "/DCIM/X/NODATE.JPG"}));
        l.setTypeFilter(TypeFilter::live);
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/X/IMG_B.HEIC"}));
        l.setTypeFilter(TypeFilter::all);

        // Dates: whole days, and undated items drop out once a bound is set.
        l.setDateRange(day(10, 23), day(20, 0));
        QCOMPARE(l.from, std::optional<QDateTime>(QDateTime(QDate(2024, 3, 10), QTime(0, 0))));
        QCOMPARE(l.to, std::optional<QDateTime>(QDateTime(QDate(2024, 3, 20), QTime(23, 59, 59, 999))));
        QCOMPARE(paths(l.visible()), QStringList({"/DCIM/X/CLIP.MOV", "/DCIM/X/IMG_B.HEIC"}));
        l.clearDateRange();

        // The search looks at the file name only, ignoring case; the query is trimmed.
        l.setQuery("  img_  ");
        QCOMPARE(l.query, QString("img_"));
        // "img_" matches IMG_A and IMG_B; "searchme" matches only a folder name, so nothing.
        QCOMPARE(l.visible().size(), 2);
        l.setQuery("searchme");
        QVERIFY(l.visible().isEmpty());
        QVERIFY(l.hasActiveFilters());

        f.settings.showHiddenDefault = false;
        l.setSort(SortMode::size);
        // clearFilters empties the query and sets showHidden to the settings default (false here)
        // but keeps the sort.
        l.clearFilters();
        QVERIFY(l.query.isEmpty());
        QVERIFY(!l.showHidden);
        QCOMPARE(l.sort, SortMode::size);
    }

    void sorts_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<QStringList>("order");
        // Oldest is the exact reverse of newest, ties included: A and C share day 5, and undated
        // items come last in newest and first in oldest.
        QTest::newRow("newest") << int(SortMode::newest)
                                << QStringList({"/B", "/C", "/A", "/Z1", "/U2", "/U1"});
        QTest::newRow("oldest") << int(SortMode::oldest)
                                << QStringList({"/U1", "/U2", "/Z1", "/A", "/C", "/B"});
        QTest::newRow("name") << int(SortMode::name) << QStringList({"/A", "/B", "/C", "/U1", "/U2", "/Z1"});
    }
    void sorts() {
        QFETCH(int, mode);
        Fixture f;
        auto a = item("/A", MediaType::photo, day(5));
        auto b = item("/B", MediaType::photo, day(9));
        auto c = item("/C", MediaType::photo, day(5));
        auto z = item("/Z1", MediaType::photo, day(2));
        z->created = day(1); // the capture time wins over the file time
        auto u1 = item("/U1");
        auto u2 = item("/U2");
        f.setItems({a, u1, b, z, c, u2});
        f.library->setSort(SortMode(mode));
        QTEST(paths(f.library->visible()), "order");
    }

    // Size sorts largest first: 300, 20, 1.
    void sizeSort() {
        Fixture f;
        f.setItems({item("/S", MediaType::photo, {}, 1), item("/L", MediaType::photo, {}, 300),
                    item("/M", MediaType::photo, {}, 20)});
        f.library->setSort(SortMode::size);
        QCOMPARE(paths(f.library->visible()), QStringList({"/L", "/M", "/S"}));
    }

    // visible() returns a reference to a cached list; the same address after a changed with
    // nothing new shows no recompute.
    void cacheAndSelection() {
        Fixture f;
        auto a = item("/A", MediaType::photo, day(3));
        auto b = item("/B", MediaType::photo, day(2));
        auto c = item("/C", MediaType::photo, day(1));
        auto hidden = item("/H", MediaType::photo, day(4));
        hidden->hidden = true;
        f.setItems({a, b, c, hidden});
        LibraryProvider &l = *f.library;
        l.setShowHidden(false);

        const MediaList *first = &l.visible();
        emit f.device.changed(); // nothing changed: the cache stays
        QCOMPARE(&l.visible(), first);
        QCOMPARE(paths(l.visible()), QStringList({"/A", "/B", "/C"}));

        l.toggle(*b);
        QVERIFY(l.isSelected(*b));
        // Toggling off the last selected item also turns selection mode off.
        QVERIFY(!l.selectionMode); // toggling never switches the mode on
        l.selectionMode = true;
        l.toggle(*b);
        QVERIFY(l.selected.isEmpty());
        QVERIFY(!l.selectionMode);

        // A range covers the visible items between its ends, whichever end is given first; an end
        // outside the visible list selects nothing.
        l.selectRange(*c, *a);
        QCOMPARE(l.selected, QSet<QString>({"/A", "/B", "/C"}));
        l.clearSelection();
        l.selectRange(*a, *hidden); // hidden by the filters: nothing
        QVERIFY(l.selected.isEmpty());

        l.selectAllVisible();
        QVERIFY(l.selectionMode);
        QCOMPARE(l.selectedItems().size(), 3);
        a->size = 10;
        c->size = 5;
        // Selected are /A, /B and /C: 10 + 0 + 5 = 15 bytes.
        QCOMPARE(l.selectedBytes(), qint64(15));

        // A rescan that lost files drops them from the selection.
        f.setItems({b});
        // Paths still present stay selected with the mode on; an empty library clears both.
        QCOMPARE(l.selected, QSet<QString>({"/B"}));
        QVERIFY(l.selectionMode);
        f.setItems({});
        QVERIFY(l.selected.isEmpty());
        QVERIFY(!l.selectionMode);

        l.selectionMode = true;
        l.setSelectionMode(false);
        QVERIFY(!l.selectionMode);
    }

    // The delete routine takes items out of the very list the view read, before it raises the library
    // version: the shorter length alone makes the view compute again and drop the paths from the selection.
    void inPlaceShrinkOfTheItems() {
        // The same shared list is changed in place while libraryVersion stays the same; one
        // changed from the device gives exactly one changed from the library.
        Fixture f;
        auto a = item("/A");
        auto b = item("/B");
        auto c = item("/C");
        f.setItems({a, b, c});
        LibraryProvider &l = *f.library;
        l.setSort(SortMode::name);
        l.selectAllVisible();
        QCOMPARE(paths(l.visible()), QStringList({"/A", "/B", "/C"}));
        QCOMPARE(l.totalCount(), 3);

        const std::shared_ptr<MediaList> list = f.device.items;
        const int version = f.device.libraryVersion;
        int notified = 0;
        QObject::connect(&l, &ChangeNotifier::changed, &l, [&] { ++notified; });
        list->removeOne(b);
        emit f.device.changed();
        QVERIFY(f.device.items == list);
        QCOMPARE(f.device.libraryVersion, version);
        QCOMPARE(notified, 1);
        QCOMPARE(paths(l.visible()), QStringList({"/A", "/C"}));
        QCOMPARE(l.selected, QSet<QString>({"/A", "/C"}));
        QVERIFY(l.selectionMode);
        QCOMPARE(l.totalCount(), 2);

        // Nothing more changed: the cache stays.
        const MediaList *cached = &l.visible();
        emit f.device.changed();
        QCOMPARE(&l.visible(), cached);

        // Emptied in place: the selection goes, and selection mode with it.
        list->clear();
        emit f.device.changed();
        QVERIFY(l.visible().isEmpty());
        QVERIFY(l.selected.isEmpty());
        QVERIFY(!l.selectionMode);
    }

    // A library too big to put in order at once is ordered on a worker: meanwhile the list shown last stays,
    // then the same order as at once follows, in every sort; the result for a phone that left is dropped.
    void bigLibraryIsOrderedOnAWorker() {
        // Only big has inlineLimit 10, so its 60 items are ordered on a worker while small orders
        // at once and serves as the reference.
        Fixture big, small;
        big.library->inlineLimit = 10;
        MediaList items;
        for (int i = 0; i < 60; ++i) {
            // Ties and gaps on purpose: 3 folders and 7 names repeat, every fifth item has no file
            // time, every eleventh gets a capture time, and sizes run 0 to 5.
            auto it = item(QString("/DCIM/%1APPLE/IMG_%2.JPG").arg(100 + i % 3).arg(i % 7), MediaType::photo,
                           i % 5 ? std::optional<QDateTime>(day(1 + i % 9, i % 4)) : std::nullopt, i % 6);
            it->created = i % 11 ? std::nullopt : std::optional<QDateTime>(day(20));
            items << it;
        }
        big.setItems(items);
        small.setItems(items);
        // Before the first worker result there is nothing shown yet, only pending.
        QVERIFY(big.library->visible().isEmpty());
        QVERIFY(big.library->pending());
        QTRY_VERIFY(!big.library->pending());
        QCOMPARE(paths(big.library->visible()), paths(small.library->visible()));
        for (SortMode sort : {SortMode::oldest, SortMode::name, SortMode::size, SortMode::newest}) {
            const MediaList shown = big.library->visible();
            big.library->setSort(sort);
            small.library->setSort(sort);
            // After a sort change the old order stays visible while pending, then matches small's
            // order for that sort.
            QVERIFY(big.library->pending());
            QCOMPARE(paths(big.library->visible()), paths(shown));
            QVERIFY(big.library->pending());
            QTRY_VERIFY(!big.library->pending());
            QCOMPARE(paths(big.library->visible()), paths(small.library->visible()));
        }

        // The phone leaves while its items are put in order: nothing of them is shown.
        QThreadPool *pool = QThreadPool::globalInstance();
        const int threads = pool->maxThreadCount();
        // One thread, taken by the held call, keeps the ordering job for 40 items queued.
        pool->setMaxThreadCount(1);
        auto held = std::make_shared<HeldCall>();
        pool->start([held] { held->hold(); });
        QTRY_COMPARE(held->holding(), 1);
        big.setItems(MediaList(items.begin(), items.begin() + 40));
        QCOMPARE(big.library->visible().size(), 60); // the list shown last, while the worker is held
        QVERIFY(big.library->pending());
        // Emptying the items shows nothing at once and ends pending.
        big.setItems({});
        QVERIFY(big.library->visible().isEmpty());
        QVERIFY(!big.library->pending());
        held->release();
        // The thread count is restored after the queued job has run; the short wait lets a late
        // result arrive, and it must not replace the empty list.
        pool->waitForDone();
        pool->setMaxThreadCount(threads);
        QTest::qWait(20);
        QVERIFY(big.library->visible().isEmpty());
    }

    // Hidden items left out count as a filter except in the hidden scope; the videos scope alone
    // does not count; a blank query trims to empty and does not count.
    void hasActiveFilters_data() {
        QTest::addColumn<int>("scope");
        QTest::addColumn<int>("type");
        QTest::addColumn<bool>("onlyFavorites");
        QTest::addColumn<bool>("showHidden");
        // Bit 1 sets the from bound, bit 2 the to bound: 3 sets both.
        QTest::addColumn<int>("dates"); // 0 none, 1 from only, 2 to only, 3 both
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("active");
        const int all = int(LibraryScope::all);
        const int any = int(TypeFilter::all);
        QTest::newRow("nothing, hidden shown") << all << any << false << true << 0 << "" << false;
        QTest::newRow("hidden left out") << all << any << false << false << 0 << "" << true;
        QTest::newRow("hidden left out, hidden scope") << int(LibraryScope::hidden) << any << false << false << 0
                                                       << "" << false;
        QTest::newRow("hidden left out, album scope") << int(LibraryScope::album) << any << false << false << 0
                                                      << "" << true;
        QTest::newRow("videos scope alone") << int(LibraryScope::videos) << any << false << true << 0 << "" << false;
        QTest::newRow("photos only") << all << int(TypeFilter::photos) << false << true << 0 << "" << true;
        QTest::newRow("live only") << all << int(TypeFilter::live) << false << true << 0 << "" << true;
        QTest::newRow("favourites only") << all << any << true << true << 0 << "" << true;
        QTest::newRow("from only") << all << any << false << true << 1 << "" << true;
        QTest::newRow("to only") << all << any << false << true << 2 << "" << true;
        QTest::newRow("both dates") << all << any << false << true << 3 << "" << true;
        QTest::newRow("search") << all << any << false << true << 0 << "img" << true;
        QTest::newRow("blank search") << all << any << false << true << 0 << "   " << false;
        QTest::newRow("everything") << int(LibraryScope::favorites) << int(TypeFilter::videos) << true << false << 3
                                    << "x" << true;
    }
    void hasActiveFilters() {
        QFETCH(int, scope);
        QFETCH(int, type);
        QFETCH(bool, onlyFavorites);
        QFETCH(bool, showHidden);
        QFETCH(int, dates);
        QFETCH(QString, query);
        Fixture f;
        LibraryProvider &l = *f.library;
        // Only the album scope is given an id, 5.
        l.setScope(LibraryScope(scope), scope == int(LibraryScope::album) ? std::optional<int>(5) : std::nullopt);
        l.setTypeFilter(TypeFilter(type));
        l.setOnlyFavorites(onlyFavorites);
        l.setShowHidden(showHidden);
        l.setDateRange(dates & 1 ? std::optional<QDateTime>(day(1)) : std::nullopt,
                       dates & 2 ? std::optional<QDateTime>(day(9)) : std::nullopt);
        l.setQuery(query);
        QTEST(l.hasActiveFilters(), "active");

        // Clearing the filters leaves none active, the setting showing hidden items.
        QVERIFY(f.settings.showHiddenDefault);
        l.clearFilters();
        QVERIFY(!l.hasActiveFilters());
    }
};

// Runs the slots without a GUI application object.
QTEST_GUILESS_MAIN(TestLibraryProvider)
#include "test_library_provider.moc"
