#pragma once

#include "engine/encodable_value.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <string>

struct MethodCall {
    std::string method;
    EncodableValue arguments;
};

// A decoded reply: a success with its value, or an error with code, message and details.
struct MethodEnvelope {
    bool success = true;
    EncodableValue value;
    std::string code;
    std::optional<std::string> message;
    EncodableValue details;
};

// Method calls and their replies over StandardMessageCodec. A call is the method name and then the arguments;
// a success envelope is byte 0 and the value, an error envelope byte 1, code, message and details. An empty
// reply means that nobody handles the method.
class StandardMethodCodec {
public:
    static QByteArray encodeMethodCall(const MethodCall &call);
    // None unless the message is a string and one more value.
    static std::optional<MethodCall> decodeMethodCall(QByteArrayView message);

    static QByteArray encodeSuccessEnvelope(const EncodableValue &value = {});
    static QByteArray encodeErrorEnvelope(const std::string &code,
                                          const std::optional<std::string> &message = {},
                                          const EncodableValue &details = {});
    // None when the reply is empty or malformed.
    static std::optional<MethodEnvelope> decodeEnvelope(QByteArrayView reply);
};
