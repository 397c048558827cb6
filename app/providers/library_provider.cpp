#include "providers/library_provider.h"

#include "providers/device_provider.h"
#include "providers/settings_provider.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

bool listable(const MediaItem &item) { return !item.trashed && !item.isLiveCompanion; }

std::optional<QDateTime> dateOf(const MediaItem &item) { return item.created ? item.created : item.modified(); }

// Where each item's date lives, looked up once per item rather than copied out twice per comparison.
struct DateKey {
    const QDateTime *date; // null: no date
    const MediaItemPtr *item;
};

DateKey dateKeyOf(const MediaItemPtr &item) {
    const std::optional<QDateTime> &date = item->created ? item->created : item->modified();
    return {date ? &*date : nullptr, &item};
}

// Newest first; undated items after every dated one; ties and undated items by path, descending.
bool newerFirst(const DateKey &a, const DateKey &b) {
    if (a.date && b.date) {
        if (*b.date < *a.date)
            return true;
        if (*a.date < *b.date)
            return false;
    } else if (a.date || b.date) {
        return a.date != nullptr;
    }
    return (*a.item)->path() > (*b.item)->path();
}

void sortByDate(MediaList &list, bool newestFirst) {
    std::vector<DateKey> keys;
    keys.reserve(std::size_t(list.size()));
    for (const MediaItemPtr &item : std::as_const(list))
        keys.push_back(dateKeyOf(item));
    if (newestFirst)
        std::sort(keys.begin(), keys.end(), newerFirst);
    else
        std::sort(keys.begin(), keys.end(), [](const DateKey &a, const DateKey &b) { return newerFirst(b, a); });
    MediaList sorted;
    sorted.reserve(list.size());
    for (const DateKey &key : keys)
        sorted.append(*key.item);
    list = std::move(sorted);
}

} // namespace

LibraryProvider::LibraryProvider(DeviceProvider &device, SettingsProvider &settings, QObject *parent)
    : ChangeNotifier(parent), device(device), settings(settings), showHidden(settings.showHiddenDefault) {
    connect(&device, &ChangeNotifier::changed, this, &LibraryProvider::_onDeviceChanged);
}

void LibraryProvider::_changed() {
    ++_version;
    notifyListeners();
}

std::optional<Album> LibraryProvider::currentAlbum() const {
    if (scope != LibraryScope::album || !albumId || !device.photoDb)
        return std::nullopt;
    for (const Album &album : device.photoDb->albums) {
        if (album.id == *albumId)
            return album;
    }
    return std::nullopt;
}

const MediaList &LibraryProvider::visible() {
    if (_visibleVersion == _version)
        return _visibleCache;
    const std::optional<Album> album = currentAlbum();
    const bool inRecentlyDeleted = album && album->kind == AlbumKind::recentlyDeleted;
    const QString needle = query.toLower();
    MediaList kept;
    for (const MediaItemPtr &ptr : *device.items) {
        const MediaItem &item = *ptr;
        if (item.isLiveCompanion)
            continue;
        if (item.trashed && !inRecentlyDeleted)
            continue;
        bool inScope = true;
        switch (scope) {
        case LibraryScope::all: break;
        case LibraryScope::videos: inScope = item.type == MediaType::video; break;
        case LibraryScope::favorites: inScope = item.favorite; break;
        case LibraryScope::hidden: inScope = item.hidden; break;
        case LibraryScope::album: inScope = album && album->keys.contains(item.dbKey()); break;
        }
        if (!inScope || (scope != LibraryScope::hidden && item.hidden && !showHidden))
            continue;
        bool typeOk = true;
        switch (typeFilter) {
        case TypeFilter::all: break;
        case TypeFilter::photos: typeOk = item.type == MediaType::photo || item.type == MediaType::livePhoto; break;
        case TypeFilter::videos: typeOk = item.type == MediaType::video; break;
        case TypeFilter::live: typeOk = item.type == MediaType::livePhoto; break;
        }
        if (!typeOk || (onlyFavorites && !item.favorite))
            continue;
        if (from || to) {
            const auto date = dateOf(item);
            if (!date || (from && *date < *from) || (to && *date > *to))
                continue;
        }
        if (!needle.isEmpty() && !item.name().toLower().contains(needle))
            continue;
        kept.append(ptr);
    }
    switch (sort) {
    case SortMode::newest: sortByDate(kept, true); break;
    case SortMode::oldest: sortByDate(kept, false); break;
    case SortMode::name:
        std::sort(kept.begin(), kept.end(),
                  [](const MediaItemPtr &a, const MediaItemPtr &b) { return a->name() < b->name(); });
        break;
    case SortMode::size:
        std::sort(kept.begin(), kept.end(), [](const MediaItemPtr &a, const MediaItemPtr &b) { return a->size > b->size; });
        break;
    }
    _visibleCache = std::move(kept);
    _visibleVersion = _version;
    return _visibleCache;
}

MediaList LibraryProvider::selectedItems() const {
    MediaList out;
    for (const MediaItemPtr &item : *device.items) {
        if (selected.contains(item->path()))
            out.append(item);
    }
    return out;
}

qint64 LibraryProvider::selectedBytes() const {
    qint64 total = 0;
    for (const MediaItemPtr &item : selectedItems())
        total += item->size;
    return total;
}

int LibraryProvider::_count(bool (*test)(const MediaItem &)) const {
    int n = 0;
    for (const MediaItemPtr &item : *device.items)
        n += listable(*item) && test(*item) ? 1 : 0;
    return n;
}

int LibraryProvider::totalCount() const { return _count([](const MediaItem &) { return true; }); }
int LibraryProvider::videoCount() const { return _count([](const MediaItem &i) { return i.type == MediaType::video; }); }
int LibraryProvider::favoriteCount() const { return _count([](const MediaItem &i) { return i.favorite; }); }
int LibraryProvider::hiddenCount() const { return _count([](const MediaItem &i) { return i.hidden; }); }

bool LibraryProvider::hasActiveFilters() const {
    return typeFilter != TypeFilter::all || onlyFavorites || from || to || !query.isEmpty() ||
           (!showHidden && scope != LibraryScope::hidden);
}

void LibraryProvider::setScope(LibraryScope next, std::optional<int> album) {
    scope = next;
    albumId = next == LibraryScope::album ? album : std::nullopt;
    _changed();
}

void LibraryProvider::setTypeFilter(TypeFilter next) {
    typeFilter = next;
    _changed();
}

void LibraryProvider::setSort(SortMode next) {
    sort = next;
    _changed();
}

void LibraryProvider::setOnlyFavorites(bool on) {
    onlyFavorites = on;
    _changed();
}

void LibraryProvider::setShowHidden(bool on) {
    showHidden = on;
    _changed();
}

void LibraryProvider::setQuery(const QString &text) {
    query = text.trimmed();
    _changed();
}

void LibraryProvider::setDateRange(std::optional<QDateTime> start, std::optional<QDateTime> end) {
    // The day's bounds as the time zone defines them: a local midnight that falls in a daylight-saving gap
    // does not exist and would make an invalid bound.
    from = start ? std::optional<QDateTime>(start->toLocalTime().date().startOfDay(Qt::LocalTime)) : std::nullopt;
    to = end ? std::optional<QDateTime>(end->toLocalTime().date().endOfDay(Qt::LocalTime)) : std::nullopt;
    _changed();
}

void LibraryProvider::clearFilters() {
    typeFilter = TypeFilter::all;
    onlyFavorites = false;
    from.reset();
    to.reset();
    query.clear();
    showHidden = settings.showHiddenDefault;
    _changed();
}

void LibraryProvider::toggle(const MediaItem &item) {
    if (!selected.remove(item.path()))
        selected.insert(item.path());
    if (selected.isEmpty())
        selectionMode = false;
    notifyListeners();
}

void LibraryProvider::selectRange(const MediaItem &a, const MediaItem &b) {
    const MediaList &list = visible();
    qsizetype ia = -1, ib = -1;
    for (qsizetype i = 0; i < list.size() && (ia < 0 || ib < 0); ++i) {
        if (list[i]->path() == a.path())
            ia = i;
        if (list[i]->path() == b.path())
            ib = i;
    }
    if (ia < 0 || ib < 0)
        return;
    for (qsizetype i = std::min(ia, ib); i <= std::max(ia, ib); ++i)
        selected.insert(list[i]->path());
    notifyListeners();
}

void LibraryProvider::selectAllVisible() {
    for (const MediaItemPtr &item : visible())
        selected.insert(item->path());
    selectionMode = true;
    notifyListeners();
}

void LibraryProvider::clearSelection() {
    selected.clear();
    selectionMode = false;
    notifyListeners();
}

void LibraryProvider::setSelectionMode(bool on) {
    selectionMode = on;
    if (!on)
        selected.clear();
    notifyListeners();
}

void LibraryProvider::_onDeviceChanged() {
    if (device.libraryVersion == _lastLibraryVersion && device.items == _lastItems &&
        device.items->size() == _lastCount && device.photoDb == _lastDb) {
        notifyListeners();
        return;
    }
    _lastLibraryVersion = device.libraryVersion;
    _lastItems = device.items;
    _lastCount = device.items->size();
    _lastDb = device.photoDb;
    ++_version;
    if (!selected.isEmpty()) {
        QSet<QString> present;
        for (const MediaItemPtr &item : *device.items)
            present.insert(item->path());
        selected.intersect(present);
    }
    if (selected.isEmpty())
        selectionMode = false;
    notifyListeners();
}
