/*
 * Hashes encodable values in step with their equality and implements the map's lookup, insertion
 * and comparison. hashValue mixes the variant's alternative index with a per-type payload hash and
 * recurses into lists and maps. EncodableMap::position scans its entries while the map is small
 * and uses those hashes once an index exists. set builds the index when the map first reaches
 * indexedFrom entries and adds each later key to it.
 */
#include "engine/encodable_value.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <type_traits>

namespace {

std::size_t combine(std::size_t seed, std::size_t value) {
    // The mix is not symmetric in seed and value, so lists hash differently when their elements
    // are in a different order.
    return seed ^ (value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Equal doubles hash alike: 0.0 and -0.0 compare equal.
std::size_t hashDouble(double value) {
    return std::hash<double>{}(value == 0.0 ? 0.0 : value);
}

template <typename T> std::size_t hashNumbers(const std::vector<T> &values) {
    // Seeding with the size makes the length part of the hash, and folding element by element
    // keeps their order in it.
    std::size_t seed = values.size();
    for (const T &v : values) {
        if constexpr (std::is_floating_point_v<T>)
            seed = combine(seed, hashDouble(v));
        else
            seed = combine(seed, std::hash<T>{}(v));
    }
    return seed;
}

} // namespace

std::size_t hashValue(const EncodableValue &value) {
    const EncodableValue::Variant &v = value.variant();
    // The alternative index joins the payload, so an int32 5 and an int64 5, which never compare
    // equal, are mixed from different seeds.
    const std::size_t kind = v.index();
    const std::size_t payload = std::visit(
        [](const auto &x) -> std::size_t {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>)
                return 0;
            else if constexpr (std::is_same_v<T, double>)
                return hashDouble(x);
            else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                               std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>)
                return std::hash<T>{}(x);
            else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>)
                return std::hash<std::string_view>{}(
                    std::string_view(reinterpret_cast<const char *>(x.data()), x.size()));
            else if constexpr (std::is_same_v<T, EncodableList>) {
                std::size_t seed = x.size();
                for (const EncodableValue &element : x)
                    seed = combine(seed, hashValue(element));
                return seed;
            } else if constexpr (std::is_same_v<T, EncodableMap>) {
                // Summed, so that the order of the entries does not count.
                std::size_t sum = x.size();
                for (const auto &[key, element] : x)
                    sum += combine(hashValue(key), hashValue(element));
                return sum;
            } else
                return hashNumbers(x);
        },
        v);
    return combine(kind, payload);
}

std::optional<std::size_t> EncodableMap::position(const EncodableValue &key) const {
    if (_index.empty()) {
        for (std::size_t i = 0; i < _entries.size(); ++i)
            if (_entries[i].first == key)
                return i;
        return std::nullopt;
    }
    // Only entries whose key hash matches are compared; the range holds more than one position
    // when different keys share a hash.
    const auto [first, last] = _index.equal_range(hashValue(key));
    for (auto it = first; it != last; ++it)
        if (_entries[it->second].first == key)
            return it->second;
    return std::nullopt;
}

const EncodableValue *EncodableMap::find(const EncodableValue &key) const {
    const std::optional<std::size_t> at = position(key);
    return at ? &_entries[*at].second : nullptr;
}

void EncodableMap::set(EncodableValue key, EncodableValue value) {
    if (const std::optional<std::size_t> at = position(key)) {
        _entries[*at].second = std::move(value);
        return;
    }
    // An indexed map records the new key before appending it, so its position is the current entry
    // count.
    if (!_index.empty())
        _index.emplace(hashValue(key), _entries.size());
    _entries.emplace_back(std::move(key), std::move(value));
    // The insertion that brings the count to indexedFrom (16) indexes all 16 keys at once; below
    // that count, lookups scan the entries one by one.
    if (_index.empty() && _entries.size() >= indexedFrom) {
        // Room for twice the current entries, so the index does not rehash during the next
        // insertions.
        _index.reserve(_entries.size() * 2);
        for (std::size_t i = 0; i < _entries.size(); ++i)
            _index.emplace(hashValue(_entries[i].first), i);
    }
}

bool EncodableMap::operator==(const EncodableMap &other) const {
    // Each map holds each key once, so equal sizes plus every key here found there with an equal
    // value mean that both maps hold the same keys.
    if (size() != other.size())
        return false;
    return std::all_of(_entries.begin(), _entries.end(), [&](const Entry &entry) {
        const EncodableValue *theirs = other.find(entry.first);
        return theirs && *theirs == entry.second;
    });
}

std::optional<std::int64_t> EncodableValue::toInt() const {
    if (const auto *v = getIf<std::int32_t>())
        return *v;
    if (const auto *v = getIf<std::int64_t>())
        return *v;
    return std::nullopt;
}

std::optional<QString> EncodableValue::toQString() const {
    if (const auto *s = getIf<std::string>())
        return QString::fromUtf8(s->data(), qsizetype(s->size()));
    return std::nullopt;
}
