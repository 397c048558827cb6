/*
 * Builds and parses method calls and reply envelopes out of StandardMessageCodec's Writer and
 * Reader, putting several values into one message so that alignment counts from its first byte.
 * Each decoder checks the type of every value and refuses bytes left over.
 */
#include "engine/standard_method_codec.h"

#include "engine/standard_message_codec.h"

QByteArray StandardMethodCodec::encodeMethodCall(const MethodCall &call) {
    StandardMessageCodec::Writer writer;
    // The method name is written as a string value and then the arguments, in the order
    // decodeMethodCall reads them.
    writer.writeValue(EncodableValue(call.method));
    writer.writeValue(call.arguments);
    return writer.take();
}

std::optional<MethodCall> StandardMethodCodec::decodeMethodCall(QByteArrayView message) {
    StandardMessageCodec::Reader reader(message);
    EncodableValue name;
    // A first value that is not a string refuses the whole call.
    if (!reader.readValue(name) || !name.is<std::string>())
        return std::nullopt;
    MethodCall call{.method = *name.getIf<std::string>()};
    if (!reader.readValue(call.arguments) || !reader.atEnd())
        return std::nullopt;
    return call;
}

QByteArray StandardMethodCodec::encodeSuccessEnvelope(const EncodableValue &value) {
    StandardMessageCodec::Writer writer;
    writer.writeByte(0);
    writer.writeValue(value);
    return writer.take();
}

QByteArray StandardMethodCodec::encodeErrorEnvelope(const std::string &code,
                                                    const std::optional<std::string> &message,
                                                    const EncodableValue &details) {
    StandardMessageCodec::Writer writer;
    writer.writeByte(1);
    writer.writeValue(EncodableValue(code));
    // An absent message is written as null, which decodeEnvelope turns back into an empty
    // optional.
    writer.writeValue(message ? EncodableValue(*message) : EncodableValue());
    writer.writeValue(details);
    return writer.take();
}

std::optional<MethodEnvelope> StandardMethodCodec::decodeEnvelope(QByteArrayView reply) {
    StandardMessageCodec::Reader reader(reply);
    std::uint8_t kind;
    // An empty reply fails here, so one that means "not handled" also gives none.
    if (!reader.readByte(kind))
        return std::nullopt;
    MethodEnvelope envelope;
    // The marker is a raw byte, not an encoded value; 0 is success, 1 is error, and anything else
    // is refused.
    if (kind == 0) {
        if (!reader.readValue(envelope.value) || !reader.atEnd())
            return std::nullopt;
        return envelope;
    }
    if (kind != 1)
        return std::nullopt;
    EncodableValue code;
    EncodableValue message;
    // code must be a string and message either null or a string; details may be any value.
    if (!reader.readValue(code) || !code.is<std::string>() || !reader.readValue(message) ||
        !(message.isNull() || message.is<std::string>()) || !reader.readValue(envelope.details) ||
        !reader.atEnd())
        return std::nullopt;
    envelope.success = false;
    envelope.code = *code.getIf<std::string>();
    if (const auto *text = message.getIf<std::string>())
        envelope.message = *text;
    return envelope;
}
