#pragma once

#include "core/utils/reason.h"

#include <QString>
#include <exception>

// Base of every exception the system raises; what() is the text form, and the reason, when given, is what a
// screen shows of it in the language shown.
class ZarnicException : public std::exception {
public:
    explicit ZarnicException(QString text, Reason reason = {})
        : _text(std::move(text)), _utf8(_text.toUtf8()), _reason(std::move(reason)) {}
    const char *what() const noexcept override { return _utf8.constData(); }
    const QString &text() const noexcept { return _text; }
    const Reason &reason() const noexcept { return _reason; }

private:
    QString _text;
    QByteArray _utf8;
    Reason _reason;
};

// An exception raised with a message only; its text form is "Exception: " and the message.
class MessageException : public ZarnicException {
public:
    explicit MessageException(const QString &message, Reason reason = {})
        : ZarnicException(QStringLiteral("Exception: ") + message, std::move(reason)), message(message) {}
    QString message;
};

// Text form of any caught exception, for error texts that the program stores or shows.
inline QString exceptionText(const std::exception &e) {
    if (auto *z = dynamic_cast<const ZarnicException *>(&e))
        return z->text();
    return QString::fromUtf8(e.what());
}

// The reason of any caught exception; empty for one that names none (its text is then shown as it is).
inline Reason exceptionReason(const std::exception &e) {
    if (auto *z = dynamic_cast<const ZarnicException *>(&e))
        return z->reason();
    return {};
}

// What a screen shows of a caught exception, in the language shown.
inline QString shownException(const std::exception &e) {
    return shownFailure(exceptionText(e), exceptionReason(e));
}
