#pragma once

#include <QString>
#include <exception>

// Base of every exception the system raises; what() is the text form.
class ZarnicException : public std::exception {
public:
    explicit ZarnicException(QString text) : _text(std::move(text)), _utf8(_text.toUtf8()) {}
    const char *what() const noexcept override { return _utf8.constData(); }
    const QString &text() const noexcept { return _text; }

private:
    QString _text;
    QByteArray _utf8;
};

// An exception raised with a message only; its text form is "Exception: " and the message.
class MessageException : public ZarnicException {
public:
    explicit MessageException(const QString &message)
        : ZarnicException(QStringLiteral("Exception: ") + message), message(message) {}
    QString message;
};

// Text form of any caught exception, for error texts that the program stores or shows.
inline QString exceptionText(const std::exception &e) {
    if (auto *z = dynamic_cast<const ZarnicException *>(&e))
        return z->text();
    return QString::fromUtf8(e.what());
}
