#pragma once

#include "core/utils/errors.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>
#include <utility>

class QNetworkAccessManager;
class QNetworkReply;

// Every failure of the vendor web client: a Persian message for the user, a machine code ("network",
// "bad_response", "error" or the server's own), the HTTP status (0 for transport failures) and the decoded
// body when there is one. Text form: "ApiException(<code>, <status>): <message>".
class ApiException : public ZarnicException {
public:
    ApiException(QString message, QString code, int status, std::optional<QJsonObject> body = std::nullopt);

    QString message;
    QString code;
    int status;
    std::optional<QJsonObject> body;
};

// Query parameters in the order they are sent.
using ApiQuery = QList<std::pair<QString, QString>>;

// The whole request, sending and receiving, must be done within this.
inline constexpr std::chrono::milliseconds kApiRequestTimeout = std::chrono::seconds(20);

struct ApiClientOptions {
    QString baseUrl;                                        // empty: the build's API base address
    std::chrono::milliseconds timeout = kApiRequestTimeout; // tests shorten it
};

// The client of the vendor web service: GET requests, JSON objects back, every problem as ApiException.
class ApiClient {
public:
    static constexpr std::chrono::milliseconds defaultTimeout = kApiRequestTimeout;

    using Options = ApiClientOptions;

    // The HTTP client is shared by the whole process and outlives this object.
    explicit ApiClient(QNetworkAccessManager *client, Options options = {});

    QNetworkAccessManager *client;

    QCoro::Task<QJsonObject> get(QString path, ApiQuery query = {});

private:
    // The base address, "/", the path, and the query in its order.
    QUrl _uri(const QString &path, const ApiQuery &query) const;
    // Accept, Content-Type, Accept-Language, User-Agent, sent in this order.
    static QList<std::pair<QByteArray, QByteArray>> _headers();
    QCoro::Task<QJsonObject> _send(QNetworkRequest request);

    QString _baseUrl;
    std::chrono::milliseconds _timeout;
};
