#pragma once

#include "core/utils/change_notifier.h"
#include "models/media_item.h"
#include "models/photo_database.h"

#include <QDateTime>
#include <QSet>
#include <QString>

#include <memory>
#include <optional>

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

    // The same list object until an input changes.
    const MediaList &visible();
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
    void _onDeviceChanged();
    void _changed();
    int _count(bool (*test)(const MediaItem &)) const;

    MediaList _visibleCache;
    int _visibleVersion = -1;
    int _version = 0;
    std::shared_ptr<MediaList> _lastItems;
    std::shared_ptr<const PhotoDatabase> _lastDb;
    qsizetype _lastCount = -1;
    int _lastLibraryVersion = -1;
};
