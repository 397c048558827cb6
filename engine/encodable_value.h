#pragma once

#include <QString>

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// A value that crosses a channel: null, bool, 32- and 64-bit integers, double, UTF-8 string, byte list,
// typed number lists, list, and map whose keys are values themselves.
class EncodableValue;

using EncodableList = std::vector<EncodableValue>;

// A hash of a value that agrees with its equality (maps hash alike in any order).
std::size_t hashValue(const EncodableValue &value);

// A map keeps its entries in insertion order and each key once; lookups compare keys by value. A large map
// keeps an index of its keys' hashes, so that building one from n entries costs about n steps, not n * n.
class EncodableMap {
public:
    using Entry = std::pair<EncodableValue, EncodableValue>;

    EncodableMap() = default;
    EncodableMap(std::initializer_list<Entry> entries);

    // The value stored under key, or null when the key is absent.
    const EncodableValue *find(const EncodableValue &key) const;
    // Stores value under key, replacing an earlier value of the same key in its place.
    void set(EncodableValue key, EncodableValue value);

    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    std::vector<Entry>::const_iterator begin() const { return _entries.begin(); }
    std::vector<Entry>::const_iterator end() const { return _entries.end(); }

    // Equal when both hold the same keys with equal values, in any order.
    bool operator==(const EncodableMap &other) const;

    // From this size on, keys are found through the index.
    static constexpr std::size_t indexedFrom = 16;

private:
    // The position of key, or none.
    std::optional<std::size_t> position(const EncodableValue &key) const;

    std::vector<Entry> _entries;
    std::unordered_multimap<std::size_t, std::size_t> _index; // key hash -> position; empty while small
};

class EncodableValue {
public:
    using Variant = std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                                 std::vector<std::uint8_t>, std::vector<std::int32_t>,
                                 std::vector<std::int64_t>, std::vector<double>, EncodableList, EncodableMap>;

    EncodableValue() = default;
    EncodableValue(std::nullptr_t) {}
    EncodableValue(bool value) : _value(value) {}
    // Integers of up to 32 bits are int32, wider ones int64.
    template <std::integral T>
    requires(!std::same_as<T, bool>) EncodableValue(T value) {
        if constexpr (sizeof(T) < 4 || (sizeof(T) == 4 && std::is_signed_v<T>))
            _value = std::int32_t(value);
        else
            _value = std::int64_t(value);
    }
    EncodableValue(double value) : _value(value) {}
    // Strings are UTF-8.
    EncodableValue(const char *utf8) : _value(std::string(utf8)) {}
    EncodableValue(std::string utf8) : _value(std::move(utf8)) {}
    EncodableValue(const QString &text) : _value(text.toStdString()) {}
    EncodableValue(std::vector<std::uint8_t> bytes) : _value(std::move(bytes)) {}
    EncodableValue(std::vector<std::int32_t> values) : _value(std::move(values)) {}
    EncodableValue(std::vector<std::int64_t> values) : _value(std::move(values)) {}
    EncodableValue(std::vector<double> values) : _value(std::move(values)) {}
    EncodableValue(EncodableList list) : _value(std::move(list)) {}
    EncodableValue(EncodableMap map) : _value(std::move(map)) {}

    bool isNull() const { return std::holds_alternative<std::monostate>(_value); }
    template <typename T> bool is() const { return std::holds_alternative<T>(_value); }
    template <typename T> const T *getIf() const { return std::get_if<T>(&_value); }
    template <typename T> T *getIf() { return std::get_if<T>(&_value); }
    const Variant &variant() const { return _value; }

    // An int32 or int64, widened.
    std::optional<std::int64_t> toInt() const;
    // A string, decoded from UTF-8 (malformed bytes replaced).
    std::optional<QString> toQString() const;

    bool operator==(const EncodableValue &other) const { return _value == other._value; }

private:
    Variant _value;
};

inline EncodableMap::EncodableMap(std::initializer_list<Entry> entries) {
    for (const Entry &entry : entries)
        set(entry.first, entry.second);
}
