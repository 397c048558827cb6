/*
 * Turns EncodableValue trees into the standard binary message form and back. encode runs a Writer
 * that appends one type byte and its payload for each value, recursing through lists and maps.
 * decode runs a Reader over the same layout and accepts the result only when one whole value was
 * read and no bytes are left. The Reader's position is the state that every read shares: each read
 * checks the bytes left before it moves on, and any failed read fails the whole decode. Padding is
 * measured from the message's first byte, so the writer and the reader must both start there.
 */
#include "engine/standard_message_codec.h"

#include <QtEndian>

#include <cstring>
#include <limits>
#include <type_traits>

namespace {
// Merges the lambdas below into one visitor, so std::visit calls the lambda whose parameter
// matches the variant's active alternative.
template <class... Fs> struct Overloaded : Fs... { using Fs::operator()...; };
} // namespace

QByteArray StandardMessageCodec::encode(const EncodableValue &value) {
    Writer writer;
    writer.writeValue(value);
    return writer.take();
}

std::optional<EncodableValue> StandardMessageCodec::decode(QByteArrayView message) {
    Reader reader(message);
    EncodableValue value;
    // A whole value followed by extra bytes is refused: two encoded nulls, bytes 00 00, decode to
    // none rather than to one null.
    if (!reader.readValue(value) || !reader.atEnd())
        return std::nullopt;
    return value;
}

// ---- writing
// -----------------------------------------------------------------------------------------------

void StandardMessageCodec::Writer::writeBytes(const void *data, std::size_t size) {
    _buffer.append(static_cast<const char *>(data), qsizetype(size));
}

template <typename T> void StandardMessageCodec::Writer::writeNumber(T value) {
    // A double is written as its bit pattern in a uint64, so it gets the same little-endian
    // conversion as the integers; memcpy copies the bits without reinterpreting the pointer.
    if constexpr (std::is_same_v<T, double>) {
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        writeNumber(bits);
    } else {
        const T little = qToLittleEndian(value);
        writeBytes(&little, sizeof little);
    }
}

void StandardMessageCodec::Writer::writeSize(std::size_t size) {
    // Example: 253 takes one byte; 300 is written as 254 then 2C 01 (a little-endian uint16);
    // 70000 is written as 255 then a little-endian uint32.
    if (size < 254) {
        writeByte(std::uint8_t(size));
    } else if (size <= 0xffff) {
        writeByte(254);
        writeNumber(std::uint16_t(size));
    } else {
        writeByte(255);
        writeNumber(std::uint32_t(size));
    }
}

void StandardMessageCodec::Writer::writeAlignment(std::size_t alignment) {
    // Zeros are appended up to the next multiple of alignment, counted from the buffer's start: at
    // size 5 with alignment 8, three zeros are added.
    const std::size_t misalignment = std::size_t(_buffer.size()) % alignment;
    if (misalignment != 0)
        _buffer.append(qsizetype(alignment - misalignment), '\0');
}

void StandardMessageCodec::Writer::writeValue(const EncodableValue &value) {
    std::visit(Overloaded{
                   [&](std::monostate) { writeByte(typeNull); },
                   [&](bool b) { writeByte(b ? typeTrue : typeFalse); },
                   [&](std::int32_t v) {
                       writeByte(typeInt32);
                       writeNumber(v);
                   },
                   [&](std::int64_t v) {
                       writeByte(typeInt64);
                       writeNumber(v);
                   },
                   [&](double v) {
                       writeByte(typeDouble);
                       // The padding follows the type byte: a double at the start of a message has
                       // its type byte at 0, seven zeros, and its bits at offsets 8 to 15.
                       writeAlignment(8);
                       writeNumber(v);
                   },
                   [&](const std::string &s) {
                       writeByte(typeString);
                       writeSize(s.size());
                       writeBytes(s.data(), s.size());
                   },
                   [&](const std::vector<std::uint8_t> &bytes) {
                       writeByte(typeBytes);
                       writeSize(bytes.size());
                       writeBytes(bytes.data(), bytes.size());
                   },
                   [&](const std::vector<std::int32_t> &values) {
                       writeByte(typeInt32List);
                       writeSize(values.size());
                       // Padding comes after the size, so the first element is aligned; readValue
                       // skips the padding in the same order.
                       writeAlignment(4);
                       for (std::int32_t v : values)
                           writeNumber(v);
                   },
                   [&](const std::vector<std::int64_t> &values) {
                       writeByte(typeInt64List);
                       writeSize(values.size());
                       writeAlignment(8);
                       for (std::int64_t v : values)
                           writeNumber(v);
                   },
                   [&](const std::vector<double> &values) {
                       writeByte(typeDoubleList);
                       writeSize(values.size());
                       writeAlignment(8);
                       for (double v : values)
                           writeNumber(v);
                   },
                   [&](const EncodableList &list) {
                       writeByte(typeList);
                       // Each element is a full value with its own type byte, written by
                       // recursion; lists can nest any number of levels, but decode refuses more
                       // than maxDepth.
                       writeSize(list.size());
                       for (const EncodableValue &element : list)
                           writeValue(element);
                   },
                   [&](const EncodableMap &map) {
                       writeByte(typeMap);
                       writeSize(map.size());
                       // Each entry is written as a whole key value and then a whole element
                       // value, in the map's iteration order, which decode reads back pair by
                       // pair.
                       for (const auto &[key, element] : map) {
                           writeValue(key);
                           writeValue(element);
                       }
                   },
               },
               value.variant());
}

// ---- reading
// -----------------------------------------------------------------------------------------------

bool StandardMessageCodec::Reader::readByte(std::uint8_t &byte) {
    if (remaining() < 1)
        return false;
    // The remaining() check above guarantees the index is inside _data.
    byte = std::uint8_t(_data[qsizetype(_position)]);
    ++_position;
    return true;
}

template <typename T> bool StandardMessageCodec::Reader::readNumber(T &value) {
    if constexpr (std::is_same_v<T, double>) {
        std::uint64_t bits;
        if (!readNumber(bits))
            return false;
        std::memcpy(&value, &bits, sizeof value);
        return true;
    } else {
        if (remaining() < sizeof(T))
            return false;
        // The check above guarantees sizeof(T) bytes; the value is converted from little-endian
        // whatever the host's byte order is.
        value = qFromLittleEndian<T>(_data.data() + _position);
        _position += sizeof(T);
        return true;
    }
}

template <typename T>
bool StandardMessageCodec::Reader::readNumbers(std::size_t count, std::vector<T> &values) {
    // The count comes from the message: check it against what is left before allocating anything.
    if (count > remaining() / sizeof(T))
        return false;
    values.resize(count);
    // The results of readNumber are not checked because the count was already checked against the
    // bytes left.
    for (T &v : values)
        readNumber(v);
    return true;
}

bool StandardMessageCodec::Reader::readSize(std::size_t &size) {
    std::uint8_t first;
    if (!readByte(first))
        return false;
    // Mirrors writeSize; after the checks for below 254 and for 254, only 255 is left, which takes
    // a uint32.
    if (first < 254) {
        size = first;
        return true;
    }
    if (first == 254) {
        std::uint16_t v;
        if (!readNumber(v))
            return false;
        size = v;
        return true;
    }
    std::uint32_t v;
    if (!readNumber(v))
        return false;
    size = v;
    return true;
}

bool StandardMessageCodec::Reader::readAlignment(std::size_t alignment) {
    // Like the writer, this counts from the message's first byte; the padding bytes are skipped
    // without being read.
    const std::size_t misalignment = _position % alignment;
    if (misalignment == 0)
        return true;
    const std::size_t pad = alignment - misalignment;
    if (remaining() < pad)
        return false;
    _position += pad;
    return true;
}

bool StandardMessageCodec::Reader::readValue(EncodableValue &value, int depth) {
    // depth starts at 0 for the top-level value and goes up by one for each list or map level, so
    // the 257th nested level is refused.
    if (depth > maxDepth)
        return false;
    std::uint8_t type;
    if (!readByte(type))
        return false;
    switch (type) {
    case typeNull:
        // Each case assigns value only after all its reads succeed; on failure value is left as it
        // was.
        value = EncodableValue();
        return true;
    case typeTrue:
        value = EncodableValue(true);
        return true;
    case typeFalse:
        value = EncodableValue(false);
        return true;
    case typeInt32: {
        std::int32_t v;
        if (!readNumber(v))
            return false;
        value = EncodableValue(v);
        return true;
    }
    case typeInt64: {
        std::int64_t v;
        if (!readNumber(v))
            return false;
        value = EncodableValue(v);
        return true;
    }
    case typeDouble: {
        double v;
        if (!readAlignment(8) || !readNumber(v))
            return false;
        value = EncodableValue(v);
        return true;
    }
    case typeString:
    case typeBytes: {
        std::size_t size;
        // The size is checked against the bytes left before anything is copied, so a large size in
        // a short message allocates nothing.
        if (!readSize(size) || size > remaining())
            return false;
        const char *start = _data.data() + _position;
        _position += size;
        // The bytes are copied as they are; the string is not checked to be valid UTF-8.
        if (type == typeString)
            value = EncodableValue(std::string(start, size));
        else
            value = EncodableValue(std::vector<std::uint8_t>(start, start + size));
        return true;
    }
    case typeInt32List: {
        std::size_t size;
        std::vector<std::int32_t> values;
        // Padding is skipped after the size, as writeValue writes it; readNumbers checks the count
        // before resizing.
        if (!readSize(size) || !readAlignment(4) || !readNumbers(size, values))
            return false;
        value = EncodableValue(std::move(values));
        return true;
    }
    case typeInt64List: {
        std::size_t size;
        std::vector<std::int64_t> values;
        if (!readSize(size) || !readAlignment(8) || !readNumbers(size, values))
            return false;
        value = EncodableValue(std::move(values));
        return true;
    }
    case typeDoubleList: {
        std::size_t size;
        std::vector<double> values;
        if (!readSize(size) || !readAlignment(8) || !readNumbers(size, values))
            return false;
        value = EncodableValue(std::move(values));
        return true;
    }
    case typeList: {
        std::size_t size;
        // Every element takes at least one byte.
        if (!readSize(size) || size > remaining())
            return false;
        EncodableList list;
        list.reserve(size);
        for (std::size_t i = 0; i < size; ++i) {
            EncodableValue element;
            // A failed element fails the whole list; the list built so far is dropped.
            if (!readValue(element, depth + 1))
                return false;
            list.push_back(std::move(element));
        }
        value = EncodableValue(std::move(list));
        return true;
    }
    case typeMap: {
        std::size_t size;
        // Every entry takes at least two bytes.
        if (!readSize(size) || size > remaining() / 2)
            return false;
        EncodableMap map;
        for (std::size_t i = 0; i < size; ++i) {
            EncodableValue key;
            EncodableValue element;
            // The key is read first and then its value, both one level deeper.
            if (!readValue(key, depth + 1) || !readValue(element, depth + 1))
                return false;
            map.set(std::move(key), std::move(element));
        }
        value = EncodableValue(std::move(map));
        return true;
    }
    // A type byte missing from the Type enum, such as 5 or anything above 13, makes the message
    // malformed.
    default:
        return false;
    }
}
