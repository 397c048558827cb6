/*
 * Turns command-line arguments into UTF-8 strings, skipping argv[0].
 */
#include "host/entry_arguments.h"

#include <QByteArrayView>
#include <QStringDecoder>

#include <cstring>

std::string ArgumentToUtf8(const char *argument) {
    if (!argument)
        return {};
    // The decoded text serves only as a validity check; the bytes come back as given, cut at
    // 0x7FFF when longer.
    const size_t length = strnlen(argument, 0x7FFF);
    if (length == 0)
        return {};
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(QByteArrayView(argument, qsizetype(length)));
    if (decoder.hasError())
        return {};
    return std::string(argument, length);
}

std::vector<std::string> ReadEntryArguments(int argc, const char *const *argv) {
    std::vector<std::string> out;
    if (!argv)
        return out;
    for (int i = 1; i < argc; ++i)
        out.push_back(ArgumentToUtf8(argv[i]));
    return out;
}
