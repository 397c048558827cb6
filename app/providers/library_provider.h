#pragma once

#include "core/utils/change_notifier.h"
#include "models/media_item.h"
#include "models/photo_database.h"

#include <QCoroTask>
#include <QDateTime>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class DeviceProvider;
class SettingsProvider;

enum class LibraryScope { all, videos, favorites, hidden, album };
enum class TypeFilter { all, photos, videos, live };
enum class SortMode { newest, oldest, name, size };

// The gallery's view state: scope, filters, sort and selection over the device session's items. The visible
// list is recomputed only when one of its inputs changed.
class LibraryProvider : public ChangeNotifier {
    Q_OBJECT
public:
    LibraryProvider(DeviceProvider &device, SettingsProvider &settings, QObject *parent = nullptr);

    DeviceProvider &device;
    SettingsProvider &settings;

    LibraryScope scope = LibraryScope::all;
    std::optional<int> albumId;
    TypeFilter typeFilter = TypeFilter::all;
    SortMode sort = SortMode::newest;
    bool showHidden = true;
    bool onlyFavorites = false;
    std::optional<QDateTime> from;
    std::optional<QDateTime> to;
    QString query;
    QSet<QString> selected;
    // The gallery switches it on directly, without a notification, before it calls toggle or selectRange.
    bool selectionMode = false;

    // The same list object until an input changes. While a big library's order is worked out on a worker
    // (pending()), the list shown last.
    const MediaList &visible();
    // Whether the order of the items is being worked out on a worker; visible() follows once it is done.
    bool pending() const;
    // Up to this many items are put in order at once, on this thread; more on a worker.
    qsizetype inlineLimit = 5000;
    // Items read per turn of the event loop for the order worked out on a worker.
    qsizetype sourceSlice = 8192;
    std::optional<Album> currentAlbum() const;
    MediaList selectedItems() const;
    qint64 selectedBytes() const;
    int totalCount() const;
    int videoCount() const;
    int favoriteCount() const;
    int hiddenCount() const;
    bool hasActiveFilters() const;
    bool isSelected(const MediaItem &item) const { return selected.contains(item.path()); }

    void setScope(LibraryScope next, std::optional<int> album = std::nullopt);
    void setTypeFilter(TypeFilter next);
    void setSort(SortMode next);
    void setOnlyFavorites(bool on);
    void setShowHidden(bool on);
    void setQuery(const QString &text);
    void setDateRange(std::optional<QDateTime> start, std::optional<QDateTime> end);
    void clearDateRange() { setDateRange(std::nullopt, std::nullopt); }
    void clearFilters();

    void toggle(const MediaItem &item);
    void selectRange(const MediaItem &a, const MediaItem &b);
    void selectAllVisible();
    void clearSelection();
    void setSelectionMode(bool on);

private:
    // An item that can be shown, with what filtering and sorting read of it, taken once per item list.
    // The flags are copies: the merge changes them in place only together with the library version, which
    // rebuilds the entries.
    struct ViewEntry {
        MediaItemPtr item;
        qint64 size = 0;
        // The lower-cased file name, in _names; laid out in the sorted order, so that a search reads it
        // from start to end.
        qsizetype nameAt = 0;
        qsizetype nameLength = 0;
        qint64 date = 0; // capture time, else file time, in ms since the epoch
        MediaType type = MediaType::other;
        bool dated = false;
        bool hidden = false;
        bool favorite = false;
        bool trashed = false;
    };

    // What ordering reads of an item, copied here, since the merge changes the flags in place.
    struct Source {
        MediaItemPtr item;
        std::optional<QDateTime> date;
        qint64 size = 0;
        MediaType type = MediaType::other;
        bool hidden = false;
        bool favorite = false;
        bool trashed = false;
    };
    // Entries in order, with their lower-cased names laid out in that order.
    struct Ordered {
        std::vector<ViewEntry> entries;
        std::u16string names;
    };

    void _onDeviceChanged();
    void _changed();
    int _count(bool (*test)(const MediaItem &)) const;
    // The entries of the current item list in the order of the current sort, so that a change of the filters
    // or the query only walks this list; none while a worker works them out.
    const std::vector<ViewEntry> *_sortedEntries();
    bool _entriesCurrent() const { return _entriesVersion == _itemsVersion && _entriesSort == sort; }
    static void _appendSources(std::vector<Source> &sources, const MediaList &items, qsizetype from, qsizetype to);
    // Pure work: the entries of sources in the order of sort.
    static Ordered _order(std::vector<Source> sources, SortMode sort);
    QCoro::Task<> _orderOnWorker(SortMode sort, int itemsVersion);

    std::vector<ViewEntry> _entries;
    std::u16string _names;
    int _entriesVersion = -1;
    SortMode _entriesSort = SortMode::newest;
    bool _preparing = false;
    int _preparingVersion = -1;
    SortMode _preparingSort = SortMode::newest;
    // Raised whenever the device's items (or what the merge wrote into them) changed.
    int _itemsVersion = 0;

    MediaList _visibleCache;
    int _visibleVersion = -1;
    int _version = 0;
    std::shared_ptr<MediaList> _lastItems;
    std::shared_ptr<const PhotoDatabase> _lastDb;
    qsizetype _lastCount = -1;
    int _lastLibraryVersion = -1;
};
