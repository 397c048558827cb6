#pragma once

#include "engine/encodable_value.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>

// The standard binary form of an EncodableValue: one type byte, then the payload, little-endian. Sizes take
// one byte below 254, else 254 and a uint16, else 255 and a uint32. Doubles and typed number lists are
// aligned to their element size, counted from the start of the message.
class StandardMessageCodec {
public:
    enum Type : std::uint8_t {
        typeNull = 0,
        typeTrue = 1,
        typeFalse = 2,
        typeInt32 = 3,
        typeInt64 = 4,
        typeDouble = 6,
        typeString = 7,
        typeBytes = 8,
        typeInt32List = 9,
        typeInt64List = 10,
        typeDoubleList = 11,
        typeList = 12,
        typeMap = 13,
    };

    // Deeper nesting than this is refused when decoding, so hostile input cannot exhaust the stack.
    static constexpr int maxDepth = 256;

    static QByteArray encode(const EncodableValue &value);
    // The one value the message holds; none when the message is malformed, truncated or has bytes left over.
    static std::optional<EncodableValue> decode(QByteArrayView message);

    // Appends values to one message; alignment counts from the message's first byte.
    class Writer {
    public:
        void writeByte(std::uint8_t byte) { _buffer.append(char(byte)); }
        void writeValue(const EncodableValue &value);
        QByteArray take() { return std::move(_buffer); }

    private:
        void writeSize(std::size_t size);
        void writeAlignment(std::size_t alignment);
        template <typename T> void writeNumber(T value);
        void writeBytes(const void *data, std::size_t size);
        QByteArray _buffer;
    };

    // Reads values from one message. Every read checks the bytes left and fails instead of reading past them.
    class Reader {
    public:
        explicit Reader(QByteArrayView message) : _data(message) {}
        bool readByte(std::uint8_t &byte);
        bool readValue(EncodableValue &value) { return readValue(value, 0); }
        bool atEnd() const { return _position == std::size_t(_data.size()); }

    private:
        bool readValue(EncodableValue &value, int depth);
        bool readSize(std::size_t &size);
        bool readAlignment(std::size_t alignment);
        template <typename T> bool readNumber(T &value);
        template <typename T> bool readNumbers(std::size_t count, std::vector<T> &values);
        std::size_t remaining() const { return std::size_t(_data.size()) - _position; }
        QByteArrayView _data;
        std::size_t _position = 0;
    };
};
