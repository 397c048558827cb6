#include "engine/encodable_value.h"

#include <algorithm>

const EncodableValue *EncodableMap::find(const EncodableValue &key) const {
    for (const Entry &entry : _entries)
        if (entry.first == key)
            return &entry.second;
    return nullptr;
}

void EncodableMap::set(EncodableValue key, EncodableValue value) {
    for (Entry &entry : _entries) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    _entries.emplace_back(std::move(key), std::move(value));
}

bool EncodableMap::operator==(const EncodableMap &other) const {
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
