/*
 * Implements AssetMap, a hash index over an insertion-ordered list of assets, and PhotoDatabase's
 * hidden count. insert grows the slot table before probing, so the table stays at most half full;
 * _slotOf then returns either the key's slot or the free slot where the key would go.
 */
#include "models/photo_database.h"

qsizetype AssetMap::_slotOf(const QString &key) const {
    // An empty table has no slot, and find reports the key as absent.
    if (_slots.empty())
        return -1;
    // The slot count is always 16 doubled some number of times, so masking equals a modulo.
    // Probing ends because free slots always remain.
    const std::size_t mask = _slots.size() - 1;
    std::size_t i = qHash(key) & mask;
    while (_slots[i] >= 0 && _items.at(_slots[i]).key != key)
        i = (i + 1) & mask;
    return qsizetype(i);
}

void AssetMap::_grow(qsizetype wanted) {
    qsizetype size = 16;
    while (size < wanted)
        size *= 2;
    // The table never shrinks. For example, a wanted size of 40 gives 64 slots.
    if (size <= qsizetype(_slots.size()))
        return;
    _slots.assign(std::size_t(size), -1);
    const std::size_t mask = std::size_t(size) - 1;
    for (qsizetype n = 0; n < _items.size(); ++n) {
        std::size_t i = qHash(_items.at(n).key) & mask;
        while (_slots[i] >= 0)
            i = (i + 1) & mask;
        _slots[i] = int(n);
    }
}

void AssetMap::reserve(qsizetype n) {
    _items.reserve(n);
    _grow(2 * n);
}

qsizetype AssetMap::insert(AssetMeta meta) {
    // With 8 items in 16 slots, a ninth needs 18 > 16, so the table grows to 32.
    if (2 * (_items.size() + 1) > qsizetype(_slots.size()))
        _grow(2 * (_items.size() + 1));
    const qsizetype slot = _slotOf(meta.key);
    // A known key keeps its position, and its value is replaced.
    if (_slots[slot] >= 0) {
        _items[_slots[slot]] = std::move(meta);
        return _slots[slot];
    }
    _slots[slot] = int(_items.size());
    _items.append(std::move(meta));
    return _items.size() - 1;
}

const AssetMeta *AssetMap::find(const QString &key) const {
    const qsizetype slot = _slotOf(key);
    return slot < 0 || _slots[slot] < 0 ? nullptr : &_items.at(_slots[slot]);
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
