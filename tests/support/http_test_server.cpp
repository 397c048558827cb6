/*
 * HttpTestServer buffers each socket's bytes until the blank line ends the headers. It parses one
 * request per connection, records it, answers from the per-path reply table and closes. Request
 * bodies are never read. TlsTestServer makes its certificate with openssl when constructed and
 * does not listen if any step fails. closedLocalPort takes a port from the system and closes it
 * again.
 */
#include "http_test_server.h"

#include <QFile>
#include <QProcess>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

QByteArray HttpTestRequest::header(const QByteArray &name) const {
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

HttpTestServer::HttpTestServer() {
    connect(&_server, &QTcpServer::newConnection, this, &HttpTestServer::_onConnection);
    // Port 0 lets the system choose; port() reads the choice.
    _server.listen(QHostAddress::LocalHost, 0);
}

HttpTestServer::~HttpTestServer() = default;

QString HttpTestServer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

int HttpTestServer::count(const QString &path) const {
    int n = 0;
    for (const HttpTestRequest &r : _requests)
        n += r.path == path ? 1 : 0;
    return n;
}

void HttpTestServer::_onConnection() {
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        socket->setParent(this);
        // The entry marks the socket as awaiting its request; once it is removed, later data is
        // ignored.
        _pending.insert(socket, {});
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QObject::destroyed, this, [this, socket] { _pending.remove(socket); });
    }
}

void HttpTestServer::_onReadable(QTcpSocket *socket) {
    if (!_pending.contains(socket))
        return;
    QByteArray &buffer = _pending[socket];
    buffer += socket->readAll();
    // Lines are split on '\n' and trimmed, so the '\r' endings drop out.
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0)
        return;
    const QList<QByteArray> lines = buffer.left(end).split('\n');
    _pending.remove(socket); // one request per connection

    HttpTestRequest request;
    // "GET /a?x=1 HTTP/1.1" gives method GET, target "/a?x=1", path "/a", query [("x","1")].
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    const QUrl url(QString::fromLatin1(request.target));
    request.path = url.path();
    for (const auto &[k, v] : QUrlQuery(url).queryItems(QUrl::FullyDecoded))
        request.query.append({k, v});
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    // Recorded before the reply lookup, so requests for unknown paths and hanging replies are
    // counted too.
    _requests.append(request);

    const HttpTestReply reply = _replies.value(request.path, HttpTestReply::json(404, "{}"));
    emit requestReceived();
    // The socket stays open with nothing written.
    if (reply.hang)
        return;
    if (reply.delayMs > 0)
        QTimer::singleShot(reply.delayMs, socket, [this, socket, reply] { _answer(socket, reply); });
    else
        _answer(socket, reply);
}

void HttpTestServer::_answer(QTcpSocket *socket, const HttpTestReply &reply) {
    // The reason is " OK" below 400 and " Error" otherwise: 404 gives "HTTP/1.1 404 Error".
    QByteArray head =
        "HTTP/1.1 " + QByteArray::number(reply.status) + (reply.status < 400 ? " OK" : " Error") +
        "\r\nConnection: close\r\nContent-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    if (!reply.contentType.isEmpty())
        head += "Content-Type: " + reply.contentType + "\r\n";
    socket->write(head + "\r\n" + reply.body);
    socket->disconnectFromHost();
    // Counted when the close is asked for.
    ++_answered;
}

TlsTestServer::TlsTestServer() : _server(std::make_unique<QSslServer>()) {
    const QString certPath = _dir.filePath(QStringLiteral("cert.pem"));
    const QString keyPath = _dir.filePath(QStringLiteral("key.pem"));
    QProcess openssl;
    openssl.setProcessChannelMode(QProcess::MergedChannels);
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", keyPath, "-out", certPath, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                   "subjectAltName=IP:127.0.0.1"});
    // Without openssl, or after 30 seconds without success, the server never listens and
    // isListening answers false.
    if (!openssl.waitForFinished(30'000) || openssl.exitCode() != 0)
        return;
    QFile certFile(certPath);
    QFile keyFile(keyPath);
    if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
        return;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(QSslCertificate(&certFile, QSsl::Pem));
    // Read as an EC key to match the -newkey ec request.
    config.setPrivateKey(QSslKey(&keyFile, QSsl::Ec, QSsl::Pem));
    _server->setSslConfiguration(config);
    // Counts started handshakes, including those that fail.
    connect(_server.get(), &QSslServer::startedEncryptionHandshake, this, [this] { ++_handshakes; });
    _server->listen(QHostAddress::LocalHost, 0);
}

TlsTestServer::~TlsTestServer() = default;

bool TlsTestServer::isListening() const {
    return _server->isListening();
}
quint16 TlsTestServer::port() const {
    return _server->serverPort();
}
QString TlsTestServer::origin() const {
    return QStringLiteral("https://127.0.0.1:%1").arg(port());
}

quint16 closedLocalPort() {
    QTcpServer probe;
    // The port is closed again at once, so nothing listens on it afterwards.
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}
