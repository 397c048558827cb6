#include "providers/library_provider.h"

#include "core/utils/byte_sums.h"
#include "providers/device_provider.h"
#include "providers/settings_provider.h"
#include "core/utils/memory_trim.h"
#include "core/utils/signal_wait.h"
#include "core/utils/worker.h"

#include <QHash>
#include <QPointer>

#include <algorithm>
#include <ctime>
#include <limits>
#include <utility>
#include <vector>

namespace {

bool listable(const MediaItem &item) { return !item.trashed && !item.isLiveCompanion; }


bool isAscii(const QString &text) {
    return std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c.unicode() < 0x80; });
}

char16_t asciiLower(char16_t c) { return c >= u'A' && c <= u'Z' ? char16_t(c + (u'a' - u'A')) : c; }

// Appends the lower-cased name; ASCII (nearly every name on a phone) without Qt's case tables, with the same
// result.
void appendLower(std::u16string &out, const QString &name) {
    if (!isAscii(name)) {
        const QString lower = name.toLower();
        out.append(reinterpret_cast<const char16_t *>(lower.constData()), std::size_t(lower.size()));
        return;
    }
    for (const QChar c : name)
        out.push_back(asciiLower(c.unicode()));
}

constexpr qint64 kMsPerDay = 86400000;
constexpr qint64 kUnixEpochJulianDay = 2440588;

// Milliseconds since the epoch of item dates. Qt asks the system for the time zone on every conversion of a
// local date-time (milliseconds each on a busy machine); here the zone is read once and each calendar day's
// offset is looked up once, so keying a library of 100,000 items costs a few hundred lookups. A day with a
// zone change in it falls back to Qt's own conversion.
class EpochKeys {
public:
    EpochKeys() {
#ifdef Q_OS_UNIX
        tzset();
#endif
    }

    qint64 of(const QDateTime &time) {
        if (time.timeSpec() != Qt::LocalTime)
            return time.toMSecsSinceEpoch();
#ifdef Q_OS_UNIX
        const qint64 day = time.date().toJulianDay() - kUnixEpochJulianDay;
        auto it = _days.constFind(day);
        if (it == _days.cend())
            it = _days.insert(day, offsetOf(day));
        if (it->uniform)
            return day * kMsPerDay + time.time().msecsSinceStartOfDay() - it->offsetMs;
#endif
        return time.toMSecsSinceEpoch();
    }

private:
    struct Day {
        bool uniform = false;
        qint64 offsetMs = 0;
    };

#ifdef Q_OS_UNIX
    // The UTC offset of a local calendar day, when the whole day has one: every instant whose local time falls
    // on the day lies between its start less 14 hours and its end plus 12 hours.
    static Day offsetOf(qint64 day) {
        const time_t start = time_t(day * 86400);
        const time_t first = start - 14 * 3600, last = start + 86400 + 12 * 3600;
        tm a{}, b{};
        if (!localtime_r(&first, &a) || !localtime_r(&last, &b))
            return {};
        if (a.tm_gmtoff != b.tm_gmtoff || a.tm_isdst != b.tm_isdst)
            return {};
        return {true, qint64(a.tm_gmtoff) * 1000};
    }
#endif

    QHash<qint64, Day> _days;
};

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

void LibraryProvider::_appendSources(std::vector<Source> &sources, const MediaList &items, qsizetype from,
                                     qsizetype to) {
    for (qsizetype i = from; i < to; ++i) {
        const MediaItemPtr &item = items[i];
        // Paired videos of live photos are never shown.
        if (item->isLiveCompanion)
            continue;
        sources.push_back({item, item->created ? item->created : item->modified(), item->size, item->type,
                           item->hidden, item->favorite, item->trashed});
    }
}

LibraryProvider::Ordered LibraryProvider::_order(std::vector<Source> sources, SortMode sort) {
    EpochKeys keys;
    std::vector<ViewEntry> entries;
    entries.reserve(sources.size());
    std::u16string names;
    for (Source &source : sources) {
        ViewEntry entry{std::move(source.item), source.size, qsizetype(names.size())};
        appendLower(names, entry.item->name());
        entry.nameLength = qsizetype(names.size()) - entry.nameAt;
        if (source.date && source.date->isValid()) {
            entry.date = keys.of(*source.date);
            entry.dated = true;
        }
        entry.type = source.type;
        entry.hidden = source.hidden;
        entry.favorite = source.favorite;
        entry.trashed = source.trashed;
        entries.push_back(std::move(entry));
    }
    // Newest first; undated items after every dated one; equal dates and undated items by path, descending.
    const auto newer = [](const ViewEntry &a, const ViewEntry &b) {
        if (a.dated != b.dated)
            return a.dated;
        if (a.dated && a.date != b.date)
            return a.date > b.date;
        return a.item->path() > b.item->path();
    };
    switch (sort) {
    case SortMode::newest:
        std::sort(entries.begin(), entries.end(), newer);
        break;
    case SortMode::oldest:
        std::sort(entries.begin(), entries.end(), [&](const ViewEntry &a, const ViewEntry &b) { return newer(b, a); });
        break;
    case SortMode::name:
        // Equal names by path, so that the order does not depend on the order before.
        std::sort(entries.begin(), entries.end(), [](const ViewEntry &a, const ViewEntry &b) {
            if (a.item->name() != b.item->name())
                return a.item->name() < b.item->name();
            return a.item->path() < b.item->path();
        });
        break;
    case SortMode::size:
        std::sort(entries.begin(), entries.end(), [](const ViewEntry &a, const ViewEntry &b) {
            if (a.size != b.size)
                return a.size > b.size;
            return a.item->path() < b.item->path();
        });
        break;
    }
    // The names in the order of the entries, so that a search reads them from start to end.
    std::u16string packed;
    packed.reserve(names.size());
    for (ViewEntry &entry : entries) {
        const qsizetype at = qsizetype(packed.size());
        packed.append(names, std::size_t(entry.nameAt), std::size_t(entry.nameLength));
        entry.nameAt = at;
    }
    return {std::move(entries), std::move(packed)};
}

QCoro::Task<> LibraryProvider::_orderOnWorker(SortMode order, int itemsVersion) {
    _preparing = true;
    _preparingVersion = itemsVersion;
    _preparingSort = order;
    const QPointer<LibraryProvider> self(this);
    // Items or sort changed meanwhile (another phone, a rescan, a merge, another sort): that result is worked
    // out anew, this one is dropped.
    const int libraryVersion = device.libraryVersion;
    const auto dropped = [&] {
        if (itemsVersion == _itemsVersion && order == sort && libraryVersion == device.libraryVersion)
            return false;
        if (_preparingVersion == itemsVersion && _preparingSort == order)
            _preparing = false;
        return true;
    };
    // What ordering reads of the items is copied on this thread, where the merge writes it, a slice per turn
    // of the event loop. The list is held only while it is read and let go of on a worker, since this may be
    // the last hold on it.
    MediaList items = *device.items;
    std::vector<Source> sources;
    sources.reserve(std::size_t(items.size()));
    for (qsizetype at = 0; at < items.size(); at += sourceSlice) {
        if (at > 0) {
            co_await nextTurn();
            if (!self || dropped()) {
                releaseOnWorker(std::move(items));
                co_return;
            }
        }
        _appendSources(sources, items, at, std::min(items.size(), at + sourceSlice));
    }
    releaseOnWorker(std::move(items));
    auto work = [sources = std::move(sources), order]() mutable { return _order(std::move(sources), order); };
    Ordered ordered = co_await runOnWorker(std::move(work));
    if (!self || dropped())
        co_return;
    if (_preparingVersion == itemsVersion && _preparingSort == order)
        _preparing = false;
    releaseOnWorker(std::exchange(_entries, std::move(ordered.entries)));
    _names = std::move(ordered.names);
    _entriesVersion = itemsVersion;
    _entriesSort = order;
    _changed();
}

bool LibraryProvider::pending() const { return !_entriesCurrent() && device.items->size() > inlineLimit; }

const std::vector<LibraryProvider::ViewEntry> *LibraryProvider::_sortedEntries() {
    if (_entriesCurrent())
        return &_entries;
    if (device.items->size() <= inlineLimit) {
        std::vector<Source> sources;
        sources.reserve(std::size_t(device.items->size()));
        _appendSources(sources, *device.items, 0, device.items->size());
        Ordered ordered = _order(std::move(sources), sort);
        _entries = std::move(ordered.entries);
        _names = std::move(ordered.names);
        _entriesVersion = _itemsVersion;
        _entriesSort = sort;
        return &_entries;
    }
    // A big library is put in order on a worker, so that the window keeps answering; the view follows when
    // it is done.
    if (!_preparing || _preparingVersion != _itemsVersion || _preparingSort != sort)
        _orderOnWorker(sort, _itemsVersion);
    return nullptr;
}

const MediaList &LibraryProvider::visible() {
    if (_visibleVersion == _version)
        return _visibleCache;
    const std::vector<ViewEntry> *ordered = _sortedEntries();
    if (!ordered)
        return _visibleCache;
    const std::vector<ViewEntry> &entries = *ordered;
    const std::optional<Album> album = currentAlbum();
    const bool inRecentlyDeleted = album && album->kind == AlbumKind::recentlyDeleted;
    const QString needle = query.toLower();
    EpochKeys keys;
    const bool byDate = from || to;
    const qint64 fromMs = from ? keys.of(*from) : std::numeric_limits<qint64>::min();
    const qint64 toMs = to ? keys.of(*to) : std::numeric_limits<qint64>::max();
    MediaList kept;
    kept.reserve(qsizetype(entries.size()));
    for (const ViewEntry &entry : entries) {
        if (entry.trashed && !inRecentlyDeleted)
            continue;
        bool inScope = true;
        switch (scope) {
        case LibraryScope::all: break;
        case LibraryScope::videos: inScope = entry.type == MediaType::video; break;
        case LibraryScope::favorites: inScope = entry.favorite; break;
        case LibraryScope::hidden: inScope = entry.hidden; break;
        case LibraryScope::album: inScope = album && album->keys.contains(entry.item->dbKey()); break;
        }
        if (!inScope || (scope != LibraryScope::hidden && entry.hidden && !showHidden))
            continue;
        bool typeOk = true;
        switch (typeFilter) {
        case TypeFilter::all: break;
        case TypeFilter::photos: typeOk = entry.type == MediaType::photo || entry.type == MediaType::livePhoto; break;
        case TypeFilter::videos: typeOk = entry.type == MediaType::video; break;
        case TypeFilter::live: typeOk = entry.type == MediaType::livePhoto; break;
        }
        if (!typeOk || (onlyFavorites && !entry.favorite))
            continue;
        if (byDate && (!entry.dated || entry.date < fromMs || entry.date > toMs))
            continue;
        if (!needle.isEmpty() &&
            !QStringView(_names.data() + entry.nameAt, entry.nameLength).contains(QStringView(needle)))
            continue;
        kept.append(entry.item);
    }
    // The list shown before is let go of where freeing it holds up no one.
    if (_visibleCache.size() > inlineLimit)
        releaseOnWorker(std::move(_visibleCache));
    _visibleCache = std::move(kept);
    _visibleVersion = _version;
    return _visibleCache;
}

MediaList LibraryProvider::selectedItems() const {
    MediaList out;
    for (const MediaItemPtr &item : std::as_const(*device.items)) {
        if (selected.contains(item->path()))
            out.append(item);
    }
    return out;
}

qint64 LibraryProvider::selectedBytes() const {
    qint64 total = 0;
    for (const MediaItemPtr &item : selectedItems())
        total = ByteSums::add(total, item->wholeSize());
    return total;
}

int LibraryProvider::_count(bool (*test)(const MediaItem &)) const {
    int n = 0;
    for (const MediaItemPtr &item : std::as_const(*device.items))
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
    // The items and the database before may be let go of here last: that is done on a worker.
    releaseOnWorker(std::exchange(_lastItems, device.items));
    _lastCount = device.items->size();
    releaseOnWorker(std::exchange(_lastDb, device.photoDb));
    // A library replaced or let go of: given back to the system once all views have let go of it too.
    MemoryTrim::request();
    ++_version;
    ++_itemsVersion;
    if (!selected.isEmpty()) {
        QSet<QString> present;
        for (const MediaItemPtr &item : std::as_const(*device.items))
            present.insert(item->path());
        selected.intersect(present);
    }
    if (selected.isEmpty())
        selectionMode = false;
    notifyListeners();
}
