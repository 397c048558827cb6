#pragma once

#include <QDateTime>
#include <QHash>
#include <vector>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

enum class AlbumKind { user, folder, smart, hidden, favorites, recentlyDeleted };

// An optional value that keeps "none" in one value its type never takes here (NaN, the lowest integer, an
// invalid date-time), so that a library of a million assets does not pay a flag and its padding per field.
// Reads and compares like std::optional.
template <typename T> struct PackedNone;
template <> struct PackedNone<int> {
    static constexpr int value() { return std::numeric_limits<int>::min(); }
    static bool is(int v) { return v == value(); }
};
template <> struct PackedNone<qint64> {
    static constexpr qint64 value() { return std::numeric_limits<qint64>::min(); }
    static bool is(qint64 v) { return v == value(); }
};
template <> struct PackedNone<double> {
    static constexpr double value() { return std::numeric_limits<double>::quiet_NaN(); }
    static bool is(double v) { return std::isnan(v); }
};
template <> struct PackedNone<QDateTime> {
    static QDateTime value() { return QDateTime(); }
    static bool is(const QDateTime &v) { return !v.isValid(); }
};

template <typename T> class PackedOptional {
public:
    PackedOptional() : _v(PackedNone<T>::value()) {}
    PackedOptional(std::nullopt_t) : PackedOptional() {}
    PackedOptional(const T &v) : _v(v) {}
    template <typename U, typename = std::enable_if_t<std::is_arithmetic_v<U> && std::is_arithmetic_v<T>>>
    PackedOptional(U v) : _v(T(v)) {}
    PackedOptional(const std::optional<T> &v) : _v(v ? *v : PackedNone<T>::value()) {}

    bool has_value() const { return !PackedNone<T>::is(_v); }
    explicit operator bool() const { return has_value(); }
    const T &operator*() const { return _v; }
    const T *operator->() const { return &_v; }
    const T &value() const { return _v; }
    T value_or(const T &fallback) const { return has_value() ? _v : fallback; }
    operator std::optional<T>() const { return has_value() ? std::optional<T>(_v) : std::nullopt; }

    friend bool operator==(const PackedOptional &a, const PackedOptional &b) {
        return a.has_value() == b.has_value() && (!a.has_value() || a._v == b._v);
    }
    friend bool operator==(const PackedOptional &a, const std::optional<T> &b) {
        return a.has_value() == b.has_value() && (!a.has_value() || a._v == *b);
    }

private:
    T _v;
};

// What the photo library knows of one file, keyed like MediaItem::dbKey. The capture time is a UTC date-time
// (the same instant as the local one; Fmt and the views show it in local time), so that reading a library
// needs no time-zone lookup per asset.
struct AssetMeta {
    QString key;
    bool hidden = false;
    bool favorite = false;
    bool trashed = false;
    PackedOptional<QDateTime> created;
    PackedOptional<int> width;
    PackedOptional<int> height;
    PackedOptional<double> duration; // seconds
    PackedOptional<double> latitude;
    PackedOptional<double> longitude;
    PackedOptional<qint64> fileSize; // bytes of the original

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
    // The position of the key's asset.
    qsizetype insert(AssetMeta meta);
    const AssetMeta *find(const QString &key) const;
    bool contains(const QString &key) const { return find(key) != nullptr; }
    void reserve(qsizetype n);
    qsizetype size() const { return _items.size(); }
    bool isEmpty() const { return _items.isEmpty(); }
    QStringList keys() const;
    const QList<AssetMeta> &values() const { return _items; }
    QList<AssetMeta>::const_iterator begin() const { return _items.cbegin(); }
    QList<AssetMeta>::const_iterator end() const { return _items.cend(); }

private:
    // Open addressing over positions in _items (-1: free), at most half full: four bytes a slot instead of a
    // hash node per key.
    qsizetype _slotOf(const QString &key) const;
    void _grow(qsizetype wanted);

    QList<AssetMeta> _items;
    std::vector<int> _slots;
};

// The parsed photo library. A plain value: made on a worker thread, then handed whole to the UI thread.
struct PhotoDatabase {
    AssetMap assets;
    // Starts with Hidden and Favorites; sorted by kind, then title.
    QList<Album> albums;
    QDateTime loadedAt;
    // Rows left out because a value they cannot do without (file name, folder, album id or title) was of an
    // unexpected kind.
    int skippedRows = 0;

    // Hidden assets, recently deleted ones included.
    int hiddenCount() const;
};
