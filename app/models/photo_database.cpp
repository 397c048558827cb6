#include "models/photo_database.h"

void AssetMap::insert(const AssetMeta &meta) {
    const auto it = _index.constFind(meta.key);
    if (it != _index.cend()) {
        _items[*it] = meta;
        return;
    }
    _index.insert(meta.key, _items.size());
    _items.append(meta);
}

const AssetMeta *AssetMap::find(const QString &key) const {
    const auto it = _index.constFind(key);
    return it == _index.cend() ? nullptr : &_items.at(*it);
}

QStringList AssetMap::keys() const {
    QStringList keys;
    keys.reserve(_items.size());
    for (const AssetMeta &meta : _items)
        keys << meta.key;
    return keys;
}

int PhotoDatabase::hiddenCount() const {
    int count = 0;
    for (const AssetMeta &meta : assets)
        count += meta.hidden ? 1 : 0;
    return count;
}
