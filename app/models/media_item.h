#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <memory>
#include <optional>

enum class MediaType { photo, video, livePhoto, other };

QString toString(MediaType type);

// One photo or video file on the phone, identified by its device path. Items are shared by reference
// (MediaItemPtr) and enriched in place by the photo-database merge.
class MediaItem {
public:
    MediaItem(QString path, QString name, qint64 size, std::optional<QDateTime> modified, MediaType type);

    // Set when the item is made; never change.
    const QString &path() const { return _path; }
    const QString &name() const { return _name; }
    const std::optional<QDateTime> &modified() const { return _modified; }

    qint64 size = 0;
    // The size the phone's listing gave when the item was made, 0 when it gave none: a copy must have it.
    qint64 listedSize = 0;
    std::optional<QDateTime> created;
    std::optional<int> width;
    std::optional<int> height;
    std::optional<double> duration;
    std::optional<double> latitude;
    std::optional<double> longitude;
    bool hidden = false;
    bool favorite = false;
    bool trashed = false;
    // Replaced as a whole by the merge, never changed in place.
    QSet<int> albumIds;
    MediaType type = MediaType::other;
    std::optional<QString> liveVideoPath;
    // The listed size of that paired video, 0 when unknown.
    qint64 liveVideoSize = 0;
    bool isLiveCompanion = false;

    // Folder of path without its leading "/" (DCIM/100APPLE).
    QString directory() const;
    // Joins the file to its row in the photo-library database.
    QString dbKey() const;
    // From the last "." of the name, lower case; empty without a dot.
    QString extension() const;
    bool isHeic() const;
    // The bytes a copy of the item writes: the file and, for a live photo, its paired video.
    qint64 wholeSize() const;

    bool operator==(const MediaItem &other) const { return _path == other._path; }

private:
    QString _path;
    QString _name;
    std::optional<QDateTime> _modified;
};

using MediaItemPtr = std::shared_ptr<MediaItem>;
using MediaList = QList<MediaItemPtr>;

inline size_t qHash(const MediaItem &item, size_t seed = 0) { return qHash(item.path(), seed); }

template <> struct std::hash<MediaItem> {
    size_t operator()(const MediaItem &item) const noexcept { return qHash(item); }
};
