#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>

enum class AlbumKind { user, folder, smart, hidden, favorites, recentlyDeleted };

// What the photo library knows of one file, keyed like MediaItem::dbKey.
struct AssetMeta {
    QString key;
    bool hidden = false;
    bool favorite = false;
    bool trashed = false;
    std::optional<QDateTime> created;
    std::optional<int> width;
    std::optional<int> height;
    std::optional<double> duration; // seconds
    std::optional<double> latitude;
    std::optional<double> longitude;
    std::optional<qint64> fileSize; // bytes of the original

    bool operator==(const AssetMeta &) const = default;
};

struct Album {
    int id = 0; // the album's Z_PK; the built-in albums are negative
    QString title;
    AlbumKind kind = AlbumKind::user;
    QSet<QString> keys;
    std::optional<QString> coverKey; // greatest member key; none for the built-in albums and empty ones

    bool operator==(const Album &) const = default;

    static constexpr int hiddenId = -1;
    static constexpr int favoritesId = -2;
    static constexpr int recentlyDeletedId = -3;
};

// Assets by key, in the order in which the keys were first inserted; inserting a known key replaces its value
// in place.
class AssetMap {
public:
    void insert(const AssetMeta &meta);
    const AssetMeta *find(const QString &key) const;
    bool contains(const QString &key) const { return _index.contains(key); }
    qsizetype size() const { return _items.size(); }
    bool isEmpty() const { return _items.isEmpty(); }
    QStringList keys() const;
    const QList<AssetMeta> &values() const { return _items; }
    QList<AssetMeta>::const_iterator begin() const { return _items.cbegin(); }
    QList<AssetMeta>::const_iterator end() const { return _items.cend(); }

private:
    QList<AssetMeta> _items;
    QHash<QString, qsizetype> _index;
};

// The parsed photo library. A plain value: made on a worker thread, then handed whole to the UI thread.
struct PhotoDatabase {
    AssetMap assets;
    // Starts with Hidden and Favorites; sorted by kind, then title.
    QList<Album> albums;
    QDateTime loadedAt;

    // Hidden assets, recently deleted ones included.
    int hiddenCount() const;
};
