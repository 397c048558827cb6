/*
 * Derives values from a MediaItem's path, name and sizes: the folder without its leading slash,
 * the upper-case key that matches the item to its photo-library row, the lower-case extension, and
 * the bytes a copy writes.
 */
#include "models/media_item.h"

#include "core/utils/byte_sums.h"

QString toString(MediaType type) {
    switch (type) {
    case MediaType::photo: return QStringLiteral("MediaType.photo");
    case MediaType::video: return QStringLiteral("MediaType.video");
    case MediaType::livePhoto: return QStringLiteral("MediaType.livePhoto");
    case MediaType::other: break;
    }
    return QStringLiteral("MediaType.other");
}

MediaItem::MediaItem(QString path, QString name, qint64 size, std::optional<QDateTime> modified, MediaType type)
    : size(size), listedSize(size), type(type), _path(std::move(path)), _name(std::move(name)), _modified(std::move(modified)) {}

QString MediaItem::directory() const {
    // For "/DCIM/100APPLE/IMG_1.HEIC" the folder is "/DCIM/100APPLE", and then "DCIM/100APPLE"
    // once the leading slash goes. A path without a slash has an empty folder.
    const qsizetype slash = _path.lastIndexOf(u'/');
    QString dir = slash < 0 ? QString() : _path.left(slash);
    if (dir.startsWith(u'/'))
        dir.remove(0, 1);
    return dir;
}

// Both parts are upper-cased, so "IMG_1.heic" in that folder gives "DCIM/100APPLE/IMG_1.HEIC".
// With an empty folder the key starts with "/".
QString MediaItem::dbKey() const { return directory().toUpper() + u'/' + _name.toUpper(); }

QString MediaItem::extension() const {
    const qsizetype dot = _name.lastIndexOf(u'.');
    return dot < 0 ? QString() : _name.mid(dot).toLower();
}

bool MediaItem::isHeic() const {
    const QString ext = extension();
    return ext == QLatin1String(".heic") || ext == QLatin1String(".heif");
}

qint64 MediaItem::wholeSize() const {
    // The paired video's size counts only while liveVideoPath is set.
    return liveVideoPath ? ByteSums::add(size, liveVideoSize) : size;
}
