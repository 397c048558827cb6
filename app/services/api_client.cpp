/*
 * Sends GET requests to the web service and turns every outcome into either a JSON object or an
 * ApiException. get builds the address with _uri and the fixed headers with _headers, then _send
 * waits for the reply under the timeout. If no HTTP answer can be read, transportFailure gives a
 * "network" error with status 0. Otherwise the body is decoded by its declared charset with
 * decodeBody and parsed. A non-2xx status, or an explicit "ok": false, goes through refusal, which
 * uses KeyOrderScanner to choose the first field error in the order the server wrote it.
 */
#include "services/api_client.h"

#include "build_config.h"
#include "core/utils/signal_wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QStringDecoder>

#include <memory>

namespace {

// User-facing texts used by transportFailure, _send and refusal; code and status in ApiException
// carry the machine-readable side.
const QString kSocketMessage = QStringLiteral(u"اتصال به سرور برقرار نشد.");
const QString kTimeoutMessage = QStringLiteral(u"سرور پاسخ نداد. اتصال اینترنت را بررسی کنید.");
const QString kTlsMessage = QStringLiteral(u"اتصال امن برقرار نشد.");
const QString kNetworkPrefix = QStringLiteral(u"خطای شبکه: ");
const QString kUnknownMessage = QStringLiteral(u"خطای ناشناخته");
// The first word keeps its two parts apart with a zero-width non-joiner.
const QString kTooManyMessage = QStringLiteral(u"درخواست\u200cهای زیاد. کمی بعد دوباره تلاش کنید.");

// Deletion goes through deleteLater so the reply is freed from the event loop rather than while Qt
// may still be using it; a null pointer is ignored.
struct ReplyDeleter {
    void operator()(QNetworkReply *reply) const {
        if (reply)
            reply->deleteLater();
    }
};

// Failures of the connection itself, as opposed to an HTTP answer with an error status.
bool isSocketError(QNetworkReply::NetworkError e) {
    switch (e) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
        return true;
    default:
        return false;
    }
}

// Errors for which no HTTP answer can be read, even when a status line arrived.
bool isTransportError(QNetworkReply::NetworkError e) {
    if (e == QNetworkReply::NoError || e == QNetworkReply::ProxyAuthenticationRequiredError)
        return false;
    // Relies on QNetworkReply numbering connection and proxy errors below the content errors. HTTP
    // answers such as 404 (ContentNotFoundError) fall through here, so their bodies are still
    // read.
    if (e < QNetworkReply::ContentAccessDenied) // connection and proxy errors
        return true;
    return e == QNetworkReply::ProtocolUnknownError || e == QNetworkReply::ProtocolFailure;
}

// The TLS case carries no detail. Socket errors keep Qt's errorString only in the body under
// "detail", and any other transport error appends it to the message.
ApiException transportFailure(const QNetworkReply &reply) {
    const QNetworkReply::NetworkError e = reply.error();
    if (e == QNetworkReply::SslHandshakeFailedError)
        return ApiException(kTlsMessage, QStringLiteral("network"), 0);
    if (isSocketError(e))
        return ApiException(kSocketMessage, QStringLiteral("network"), 0,
                            QJsonObject{{QStringLiteral("detail"), reply.errorString()}});
    return ApiException(kNetworkPrefix + reply.errorString(), QStringLiteral("network"), 0);
}

// The charset parameter of a Content-Type value, lower-cased; empty when there is none.
QByteArray charsetOf(const QByteArray &contentType) {
    // parts[0] is the media type, so the loop starts at 1; "application/json; Charset=\"UTF-8\""
    // yields "utf-8".
    const QList<QByteArray> parts = contentType.split(';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QByteArray param = parts[i].trimmed();
        const qsizetype eq = param.indexOf('=');
        if (eq < 0 || param.left(eq).trimmed().toLower() != "charset")
            continue;
        QByteArray value = param.mid(eq + 1).trimmed();
        if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
            value = value.mid(1, value.size() - 2);
        return value.toLower();
    }
    return {};
}

// The body as text in the response's character set (UTF-8, JSON's own, when none is named); nothing for
// an unknown character set or bytes that are not valid in it.
std::optional<QString> decodeBody(const QByteArray &bytes, const QByteArray &contentType) {
    const QByteArray charset = charsetOf(contentType);
    // An unknown charset name leaves the decoder invalid, and the body is then rejected as a bad
    // response instead of being guessed.
    QStringDecoder decoder(charset.isEmpty() ? QByteArrayLiteral("utf-8") : charset);
    if (!decoder.isValid())
        return std::nullopt;
    QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

// The keys of the top-level "errors" object in the order the text gives them (QJsonObject sorts its keys).
// The text is already known to be a valid JSON object.
class KeyOrderScanner {
public:
    // Holds a reference to the text, so a scanner must not outlive the string it was built on.
    explicit KeyOrderScanner(const QString &text) : _s(text) {}

    QStringList keysOf(const QString &member) {
        QStringList found;
        _ws();
        if (!_eat(u'{'))
            return found;
        // Walks the top-level members without building values. Only a member named member whose
        // value is an object has its keys collected.
        while (_i < _s.size()) {
            const qsizetype before = _i;
            _ws();
            if (_eat(u'}'))
                break;
            const QString key = _string();
            _ws();
            _eat(u':');
            _ws();
            if (key == member && _peek() == u'{')
                found = _objectKeys(); // a repeated member: the last one counts, as in the parsed object
            else
                _skipValue();
            _ws();
            _eat(u',');
            // An iteration that consumed nothing ends the scan, so an unexpected character cannot
            // loop forever.
            if (_i == before)
                break;
        }
        return found;
    }

private:
    QChar _peek() const { return _i < _s.size() ? _s[_i] : QChar(); }
    bool _eat(QChar c) {
        if (_peek() != c)
            return false;
        ++_i;
        return true;
    }
    void _ws() {
        while (_i < _s.size() && (_s[_i] == u' ' || _s[_i] == u'\t' || _s[_i] == u'\n' || _s[_i] == u'\r'))
            ++_i;
    }
    // A string token, decoded only as far as needed to compare keys.
    QString _string() {
        const qsizetype start = _i;
        _skipString();
        const QByteArray wrapped = '[' + QStringView(_s).mid(start, _i - start).toUtf8() + ']';
        return QJsonDocument::fromJson(wrapped).array().at(0).toString();
    }
    void _skipString() {
        if (!_eat(u'"'))
            return;
        while (_i < _s.size()) {
            const QChar c = _s[_i++];
            // The character after a backslash is skipped, so \" does not end the string.
            if (c == u'\\')
                ++_i;
            else if (c == u'"')
                return;
        }
    }
    QStringList _objectKeys() {
        QStringList keys;
        _eat(u'{');
        while (_i < _s.size()) {
            const qsizetype before = _i;
            _ws();
            if (_eat(u'}'))
                break;
            const QString key = _string();
            // A key repeated inside the object keeps the position of its first appearance.
            if (!keys.contains(key))
                keys << key;
            _ws();
            _eat(u':');
            _ws();
            _skipValue();
            _ws();
            _eat(u',');
            if (_i == before)
                break;
        }
        return keys;
    }
    void _skipValue() {
        const QChar c = _peek();
        if (c == u'"') {
            _skipString();
            return;
        }
        if (c == u'{' || c == u'[') {
            // Strings are skipped whole, so brackets inside them do not change the depth; in
            // {"a":"}"} the value ends at the last brace.
            int depth = 0;
            while (_i < _s.size()) {
                const QChar d = _peek();
                if (d == u'"') {
                    _skipString();
                    continue;
                }
                ++_i;
                if (d == u'{' || d == u'[')
                    ++depth;
                else if ((d == u'}' || d == u']') && --depth == 0)
                    return;
            }
            return;
        }
        // A number, true, false or null runs up to the next delimiter of its container.
        while (_i < _s.size() && _s[_i] != u',' && _s[_i] != u'}' && _s[_i] != u']')
            ++_i;
    }

    const QString &_s;
    qsizetype _i = 0;
};

// The text of a JSON value: a string as it is, anything else in its usual written form.
QString textOf(const QJsonValue &v) {
    switch (v.type()) {
    case QJsonValue::String:
        return v.toString();
    case QJsonValue::Bool:
        return v.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Double:
        return v.toVariant().toString();
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(v.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(v.toObject()).toJson(QJsonDocument::Compact));
    default:
        // Null and undefined both read as "null".
        return QStringLiteral("null");
    }
}

bool isAbsent(const QJsonValue &v) {
    // A member that is missing and one set to null are treated alike, so {"message": null} gets
    // the default message.
    return v.isUndefined() || v.isNull();
}

ApiException refusal(const QJsonObject &object, const QString &text, int status) {
    QString message = isAbsent(object.value(u"message")) ? kUnknownMessage : textOf(object.value(u"message"));
    const QJsonValue errors = object.value(u"errors");
    if (errors.isObject() && !errors.toObject().isEmpty()) {
        // The first field in text order decides the message. With "errors": {"phone": ["p"],
        // "amount": ["a"]}, keys gives phone first and the message becomes "p", while the sorted
        // QJsonObject would list amount first.
        const QStringList keys = KeyOrderScanner(text).keysOf(QStringLiteral("errors"));
        if (!keys.isEmpty()) {
            const QJsonValue first = errors.toObject().value(keys.first());
            if (first.isArray() && !first.toArray().isEmpty())
                message = textOf(first.toArray().first());
        }
    }
    const QString code =
        isAbsent(object.value(u"code")) ? QStringLiteral("error") : textOf(object.value(u"code"));
    // For 429 the fixed message replaces whatever the server sent; code and body are still the
    // server's.
    if (status == 429)
        message = kTooManyMessage;
    return ApiException(message, code, status, object);
}

} // namespace

ApiException::ApiException(QString message_, QString code_, int status_, std::optional<QJsonObject> body_)
    : ZarnicException(QStringLiteral("ApiException(") + code_ + QStringLiteral(", ") +
                      QString::number(status_) + QStringLiteral("): ") + message_),
      message(std::move(message_)), code(std::move(code_)), status(status_), body(std::move(body_)) {}

ApiClient::ApiClient(QNetworkAccessManager *client_, Options options)
    : client(client_),
      _baseUrl(options.baseUrl.isEmpty() ? QString::fromUtf8(BuildConfig::apiBaseUrl) : options.baseUrl),
      _timeout(options.timeout) {}

QCoro::Task<QJsonObject> ApiClient::get(QString path, ApiQuery query) {
    QNetworkRequest request(_uri(path, query));
    for (const auto &[name, value] : _headers())
        request.setRawHeader(name, value);
    co_return co_await _send(std::move(request));
}

QUrl ApiClient::_uri(const QString &path, const ApiQuery &query) const {
    QUrl url(_baseUrl + u'/' + path);
    if (!query.isEmpty()) {
        // Encoded by hand: QUrlQuery would leave "+" as it is, which servers read as a space.
        QStringList pairs;
        for (const auto &[key, value] : query)
            pairs << QString::fromLatin1(QUrl::toPercentEncoding(key) + '=' + QUrl::toPercentEncoding(value));
        url.setQuery(pairs.join(u'&'), QUrl::StrictMode);
    }
    return url;
}

QList<std::pair<QByteArray, QByteArray>> ApiClient::_headers() {
    return {
        {"Accept", "application/json"},
        {"Content-Type", "application/json"},
        {"Accept-Language", "fa"},
        {"User-Agent", QByteArray("Zarnic/") + BuildConfig::appVersion + " (windows)"},
    };
}

QCoro::Task<QJsonObject> ApiClient::_send(QNetworkRequest request) {
    const std::chrono::milliseconds timeout = _timeout;
    // The deleter runs on every exit from the coroutine, thrown exceptions included.
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(client->get(request));
    // The QPointer turns null if the reply is destroyed during the wait, which the unique_ptr
    // alone cannot notice.
    QPointer<QNetworkReply> watched(reply.get());
    if (!reply->isFinished()) {
        const bool finished = co_await SignalWait(reply.get(), &QNetworkReply::finished, timeout);
        if (!watched) {
            (void)reply.release(); // its manager was destroyed and took it along
            throw ApiException(kNetworkPrefix + QStringLiteral("request cancelled"),
                               QStringLiteral("network"), 0);
        }
        // The wait can report a timeout just as the reply finished; isFinished is checked again so
        // a finished reply is still read.
        if (!finished && !reply->isFinished()) {
            // Stop the transfer too: a request left hanging would hold one of the few connections per host.
            reply->abort();
            throw ApiException(kTimeoutMessage, QStringLiteral("network"), 0);
        }
    }

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // A missing status attribute means no HTTP status line was received, which is treated like a
    // transport error.
    if (isTransportError(reply->error()) || !statusAttribute.isValid())
        throw transportFailure(*reply);
    const int status = statusAttribute.toInt();

    const QByteArray bytes = reply->readAll();
    const QByteArray contentType = reply->rawHeader("Content-Type");
    // Built once and thrown both for an undecodable body and for text that is not a JSON object.
    const ApiException badResponse(QStringLiteral(u"پاسخ نامعتبر از سرور (") + QString::number(status) +
                                       QStringLiteral(")."),
                                   QStringLiteral("bad_response"), status);
    const std::optional<QString> text = decodeBody(bytes, contentType);
    if (!text)
        throw badResponse;
    QJsonObject object;
    // An empty body yields an empty object: a 2xx answer returns {}, and any other status reaches
    // refusal with the default message and code "error".
    if (!text->isEmpty()) {
        QJsonParseError error;
        // The decoded text is re-encoded as UTF-8 because fromJson reads UTF-8 bytes, whatever
        // charset the server used.
        const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            throw badResponse;
        object = doc.object();
    }

    const QJsonValue ok = object.value(u"ok");
    // A missing or non-boolean "ok" counts as success; only an explicit false fails. A 200 with
    // {"ok": false, "message": "m"} throws with status 200 and message "m".
    if (status >= 200 && status <= 299 && !(ok.isBool() && !ok.toBool()))
        co_return object;
    // The decoded text is passed along so refusal can recover the order of the keys under
    // "errors".
    throw refusal(object, *text, status);
}
