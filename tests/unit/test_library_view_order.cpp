// The visible list kept in sorted order across changes of the filters, the query and the sort: after every
// change it equals a fresh recompute and a plain filter-then-sort of the items, also with local and UTC dates
// mixed under a zone with daylight-saving changes.
#include "providers/library_provider.h"
#include "session_support.h"

#include <QRandomGenerator>
#include <QTest>

#include <ctime>
#include <functional>

namespace {

// Members are initialized in declaration order and prefs, settings and device are each built from
// the member above, so the fields must stay in this order.
struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
};

// Names and sizes repeat, so that ties are met; dates fall around the spring and autumn changes, as local
// file times and as UTC capture times, and some items have none.
MediaList library() {
    // The fixed seed gives the same 240 items on every run, so a failing step can be replayed
    // exactly.
    QRandomGenerator rng(7);
    // QDateTime compares instants, so local and UTC values interleave by real time under the zone
    // set in initTestCase. The first two local values fall just before and just after the spring
    // gap. On the autumn day, 0:30 and 1:30 UTC both read 2:30 local, once in summer time and once
    // in winter time, beside the ambiguous local 2:30 itself. In the June and December pairs, the
    // UTC value is half an hour after the local one.
    const QList<QDateTime> around{QDateTime(QDate(2021, 3, 28), QTime(1, 59), Qt::LocalTime),
                                  QDateTime(QDate(2021, 3, 28), QTime(3, 1), Qt::LocalTime),
                                  QDateTime(QDate(2021, 10, 31), QTime(2, 30), Qt::LocalTime),
                                  QDateTime(QDate(2021, 10, 31), QTime(0, 30), Qt::UTC),
                                  QDateTime(QDate(2021, 10, 31), QTime(1, 30), Qt::UTC),
                                  QDateTime(QDate(2021, 6, 1), QTime(12, 0), Qt::LocalTime),
                                  QDateTime(QDate(2021, 6, 1), QTime(10, 30), Qt::UTC),
                                  QDateTime(QDate(2021, 12, 1), QTime(12, 0), Qt::LocalTime),
                                  QDateTime(QDate(2021, 12, 1), QTime(11, 30), Qt::UTC)};
    // One name appears twice and others differ in case or start with an accented capital, so name
    // sorting meets equal names and queries meet mixed case.
    const QStringList names{"IMG_0001.HEIC", "img_0002.jpg", "IMG_0003.MOV", "Été.JPG", "IMG_0001.HEIC", "B.PNG"};
    MediaList items;
    for (int i = 0; i < 240; ++i) {
        const QString folder = QString("/DCIM/%1APPLE/").arg(100 + i % 3);
        const QString name = names[i % names.size()];
        const int kind = int(rng.bounded(4));
        // bounded(4) gives 0 to 3: 0 is a video, 1 a live photo, and 2 or 3 a photo, so about half
        // of all items are photos.
        const MediaType type = kind == 0 ? MediaType::video : kind == 1 ? MediaType::livePhoto : MediaType::photo;
        std::optional<QDateTime> modified;
        // Every seventh item (0, 7, 14 and so on) has no file time. The others take the date at i
        // % 9, moved by 0, 1 or 2 whole hours, but multiples of 5 are never moved. Item 10, for
        // example, gets the second value exactly, so several items can share one instant.
        if (i % 7 != 0)
            modified = around[i % around.size()].addSecs(i % 5 == 0 ? 0 : 3600 * rng.bounded(3));
        // The path joins folder, index and name, so every path differs even where names repeat,
        // which keeps each sort's path tie-break strict. Sizes are 0, 1000, 2000 or 3000, so equal
        // sizes are common.
        auto item = std::make_shared<MediaItem>(folder + QString::number(i) + "_" + name, name,
                                                qint64(rng.bounded(4)) * 1000, modified, type);
        // Every third item also gets a capture time, which the rules prefer over the file time;
        // item 3 takes the value at (3 / 3) % 9 = 1.
        if (i % 3 == 0)
            item->created = around[(i / 3) % around.size()];
        // The flags use different moduli so they combine in many ways; item 0 is hidden,
        // favourite, trashed and a live companion at once.
        item->hidden = i % 11 == 0;
        item->favorite = i % 5 == 0;
        item->trashed = i % 13 == 0;
        item->isLiveCompanion = i % 17 == 0;
        items.append(item);
    }
    return items;
}

// Album 5 holds the keys of every fourth item, and the Recently Deleted album holds those of every
// trashed item; the steps select both by id.
std::shared_ptr<const PhotoDatabase> database(const MediaList &items) {
    auto db = std::make_shared<PhotoDatabase>();
    Album trip{.id = 5, .title = "Trip", .kind = AlbumKind::user};
    Album deleted{.id = Album::recentlyDeletedId, .title = "Recently Deleted", .kind = AlbumKind::recentlyDeleted};
    for (int i = 0; i < items.size(); ++i) {
        if (i % 4 == 0)
            trip.keys.insert(items[i]->dbKey());
        if (items[i]->trashed)
            deleted.keys.insert(items[i]->dbKey());
    }
    db->albums = {trip, deleted};
    return db;
}

// The rules written out plainly: filter in the items' order, then sort with Qt's own date comparisons.
QStringList reference(const LibraryProvider &view, const DeviceProvider &device) {
    const std::optional<Album> album = view.currentAlbum();
    // Trashed items show only while the current album is of the Recently Deleted kind.
    const bool inDeleted = album && album->kind == AlbumKind::recentlyDeleted;
    const QString needle = view.query.toLower();
    MediaList kept;
    for (const MediaItemPtr &p : *device.items) {
        const MediaItem &i = *p;
        // Live companions never show, whatever the scope.
        if (i.isLiveCompanion || (i.trashed && !inDeleted))
            continue;
        bool in = true;
        switch (view.scope) {
        case LibraryScope::all: break;
        case LibraryScope::videos: in = i.type == MediaType::video; break;
        case LibraryScope::favorites: in = i.favorite; break;
        case LibraryScope::hidden: in = i.hidden; break;
        case LibraryScope::album: in = album && album->keys.contains(i.dbKey()); break;
        }
        // Outside the hidden scope, a hidden item shows only while showHidden is on.
        if (!in || (view.scope != LibraryScope::hidden && i.hidden && !view.showHidden))
            continue;
        // The photos filter keeps live photos too, while the live filter keeps only them.
        if ((view.typeFilter == TypeFilter::photos && i.type != MediaType::photo && i.type != MediaType::livePhoto) ||
            (view.typeFilter == TypeFilter::videos && i.type != MediaType::video) ||
            (view.typeFilter == TypeFilter::live && i.type != MediaType::livePhoto) ||
            (view.onlyFavorites && !i.favorite))
            continue;
        // The capture time wins over the file time. With any bound set, an item with neither date
        // drops out; both bounds are inclusive, so an item dated exactly at from or to stays.
        const std::optional<QDateTime> date = i.created ? i.created : i.modified();
        if ((view.from || view.to) && (!date || (view.from && *date < *view.from) || (view.to && *date > *view.to)))
            continue;
        if (!needle.isEmpty() && !i.name().toLower().contains(needle))
            continue;
        kept.append(p);
    }
    // Dated items come before undated ones, later instants first, then paths in descending order.
    // Paths are unique, so no two items tie and std::sort, though unstable, gives one result.
    const auto newer = [](const MediaItemPtr &a, const MediaItemPtr &b) {
        const std::optional<QDateTime> da = a->created ? a->created : a->modified();
        const std::optional<QDateTime> db = b->created ? b->created : b->modified();
        if (da.has_value() != db.has_value())
            return da.has_value();
        if (da && *da != *db)
            return *da > *db;
        return a->path() > b->path();
    };
    switch (view.sort) {
    case SortMode::newest: std::sort(kept.begin(), kept.end(), newer); break;
    case SortMode::oldest:
        // Swapping the arguments reverses every rule, so undated items come first and ties go by
        // ascending path.
        std::sort(kept.begin(), kept.end(), [&](const MediaItemPtr &a, const MediaItemPtr &b) { return newer(b, a); });
        break;
    case SortMode::name:
        std::sort(kept.begin(), kept.end(), [](const MediaItemPtr &a, const MediaItemPtr &b) {
            // QString's operator< compares UTF-16 code units case-sensitively, so "B.PNG" and the
            // "IMG_" names precede "img_0002.jpg", and "Été.JPG" follows them all.
            return a->name() != b->name() ? a->name() < b->name() : a->path() < b->path();
        });
        break;
    case SortMode::size:
        std::sort(kept.begin(), kept.end(), [](const MediaItemPtr &a, const MediaItemPtr &b) {
            // Largest first, with equal sizes ordered by ascending path.
            return a->size != b->size ? a->size > b->size : a->path() < b->path();
        });
        break;
    }
    QStringList out;
    for (const MediaItemPtr &p : kept)
        out << p->path();
    return out;
}

// Paths are unique per item, so comparing two path lists compares both membership and order.
QStringList pathsOf(const MediaList &list) {
    QStringList out;
    for (const MediaItemPtr &p : list)
        out << p->path();
    return out;
}

// Rebuilds one view's state on another through the same setters the steps use; the scope is set
// together with its album id.
void copyView(const LibraryProvider &from, LibraryProvider &to) {
    to.setScope(from.scope, from.albumId);
    to.setTypeFilter(from.typeFilter);
    to.setSort(from.sort);
    to.setShowHidden(from.showHidden);
    to.setOnlyFavorites(from.onlyFavorites);
    to.setQuery(from.query);
    to.setDateRange(from.from, from.to);
}

} // namespace

class TestLibraryViewOrder : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // Local times in this test follow this zone, whose daylight-saving changes the dates were
        // chosen around; tzset makes the C library read the new TZ before any test function runs.
        qputenv("TZ", "Europe/Berlin");
        tzset();
    }

    void filterChangesMatchAFreshRecompute() {
        Fixture f;
        LibraryProvider view(f.device, f.settings);
        const MediaList items = library();
        f.device.items = std::make_shared<MediaList>(items);
        f.device.photoDb = database(items);
        // The items are published by setting the list and database, bumping libraryVersion and
        // then emitting changed; the steps that change items repeat this sequence.
        ++f.device.libraryVersion;
        emit f.device.changed();

        // Local noon on the two change days. The reference reads the bounds back from the view, so
        // both sides filter with the same stored values.
        const QDateTime spring(QDate(2021, 3, 28), QTime(12, 0));
        const QDateTime autumn(QDate(2021, 10, 31), QTime(12, 0));
        // The steps run in order on one view, each on top of the earlier ones; "sort oldest", for
        // example, runs with the spring range and favourites still on.
        const QList<std::pair<QString, std::function<void()>>> steps{
            {"start", [] {}},
            {"query img", [&] { view.setQuery("img"); }},
            {"query IMG_000 typed on", [&] { view.setQuery(" IMG_000 "); }},
            {"query accented", [&] { view.setQuery("été"); }},
            {"query cleared", [&] { view.setQuery(""); }},
            {"photos only", [&] { view.setTypeFilter(TypeFilter::photos); }},
            {"live only", [&] { view.setTypeFilter(TypeFilter::live); }},
            {"favourites", [&] { view.setOnlyFavorites(true); }},
            {"all types", [&] { view.setTypeFilter(TypeFilter::all); }},
            {"hidden off", [&] { view.setShowHidden(false); }},
            {"spring day", [&] { view.setDateRange(spring, spring); }},
            {"sort oldest", [&] { view.setSort(SortMode::oldest); }},
            {"autumn on", [&] { view.setDateRange(autumn, std::nullopt); }},
            {"not favourites", [&] { view.setOnlyFavorites(false); }},
            {"sort by name", [&] { view.setSort(SortMode::name); }},
            {"up to spring", [&] { view.setDateRange(std::nullopt, spring); }},
            {"sort by size", [&] { view.setSort(SortMode::size); }},
            {"no dates", [&] { view.clearDateRange(); }},
            {"hidden scope", [&] { view.setScope(LibraryScope::hidden); }},
            {"videos scope", [&] { view.setScope(LibraryScope::videos); }},
            {"album", [&] { view.setScope(LibraryScope::album, 5); }},
            {"recently deleted", [&] { view.setScope(LibraryScope::album, Album::recentlyDeletedId); }},
            {"sort newest", [&] { view.setSort(SortMode::newest); }},
            {"favourites scope", [&] { view.setScope(LibraryScope::favorites); }},
            {"query 1", [&] { view.setQuery("1"); }},
            {"items enriched", [&] {
                 (*f.device.items)[1]->favorite = !(*f.device.items)[1]->favorite;
                 (*f.device.items)[2]->created = QDateTime(QDate(2030, 1, 1), QTime(0, 0), Qt::UTC);
                 // Items 1 and 2 are changed in place through their shared pointers, so the list
                 // object stays the same and only the version bump and the signal tell the view.
                 ++f.device.libraryVersion;
                 emit f.device.changed();
             }},
            {"fewer items", [&] {
                 // A new list of the first 150 items, so items the view was showing disappear.
                 f.device.items = std::make_shared<MediaList>(items.mid(0, 150));
                 ++f.device.libraryVersion;
                 emit f.device.changed();
             }},
            {"all cleared", [&] { view.clearFilters(); view.setScope(LibraryScope::all); }},
        };
        // After each step three checks must hold, and a failure reports the step's name.
        for (const auto &[name, change] : steps) {
            change();
            const QStringList shown = pathsOf(view.visible());
            // A view built now has never seen an earlier state, so any difference from the live
            // view comes from how the live view was updated.
            LibraryProvider fresh(f.device, f.settings);
            copyView(view, fresh);
            QVERIFY2(pathsOf(fresh.visible()) == shown, qPrintable(name));
            QVERIFY2(reference(view, f.device) == shown, qPrintable(name));
            // Every step but the first and last must hide something; the count is compared with
            // all 240 items even after the list shrinks to 150.
            QVERIFY2(name == "start" || name == "all cleared" || shown.size() < items.size(), qPrintable(name));
        }
    }
};

QTEST_GUILESS_MAIN(TestLibraryViewOrder)
#include "test_library_view_order.moc"
