#pragma once

// Local servers on 127.0.0.1 for tests of network clients: a small HTTP/1.1 server with canned answers per
// path (which can also answer late or never), a TLS server whose self-signed certificate no client trusts,
// and a port that nothing listens on.

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>
#include <utility>

class QSslServer;
class QTcpSocket;

struct HttpTestRequest {
    QByteArray method;
    QByteArray target;                                // as sent, with the query
    QString path;                                     // decoded, without the query
    QList<std::pair<QString, QString>> query;         // decoded, in the order sent
    QList<std::pair<QByteArray, QByteArray>> headers; // in the order sent

    QByteArray header(const QByteArray &name) const;
};

struct HttpTestReply {
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json; charset=utf-8"; // empty: no Content-Type header
    int delayMs = 0;                                            // answer only after this long
    bool hang = false;                                          // accept, read the request and never answer

    static HttpTestReply json(int status, const QByteArray &body) { return {.status = status, .body = body}; }
};

class HttpTestServer : public QObject {
    Q_OBJECT
public:
    HttpTestServer();
    ~HttpTestServer() override;

    quint16 port() const { return _server.serverPort(); }
    // "http://127.0.0.1:<port>"
    QString origin() const;

    // The answer for a path (without the query); paths without one get 404 and an empty JSON object.
    void setReply(const QString &path, const HttpTestReply &reply) { _replies[path] = reply; }

    const QList<HttpTestRequest> &requests() const { return _requests; }
    int count(const QString &path) const;
    // Connections that have been answered and closed.
    int answered() const { return _answered; }

signals:
    void requestReceived();

private:
    void _onConnection();
    void _onReadable(QTcpSocket *socket);
    void _answer(QTcpSocket *socket, const HttpTestReply &reply);

    QTcpServer _server;
    QMap<QString, HttpTestReply> _replies;
    QList<HttpTestRequest> _requests;
    QMap<QTcpSocket *, QByteArray> _pending;
    int _answered = 0;
};

// A TLS server on 127.0.0.1 with a fresh self-signed certificate (made with the openssl command), so every
// client that checks certificates fails its handshake.
class TlsTestServer : public QObject {
    Q_OBJECT
public:
    TlsTestServer();
    ~TlsTestServer() override;

    // False when the certificate could not be made or the server could not listen.
    bool isListening() const;
    quint16 port() const;
    QString origin() const; // "https://127.0.0.1:<port>"
    int handshakesStarted() const { return _handshakes; }

private:
    QTemporaryDir _dir;
    std::unique_ptr<QSslServer> _server;
    int _handshakes = 0;
};

// A port on 127.0.0.1 that was free a moment ago and has nothing listening on it.
quint16 closedLocalPort();
