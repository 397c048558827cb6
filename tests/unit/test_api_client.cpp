/*
 * Exercises ApiClient GET requests against a local HttpTestServer. The tests check the request it
 * sends, and how each reply's status, content type and body become either a returned JSON object
 * or an ApiException. They also cover socket, TLS, time-out and unsupported-scheme failures. Every
 * test builds its client through client(), which appends "/api/v1" to the server origin over the
 * shared QNetworkAccessManager, so relative paths such as "app/check-update" land on kPath.
 * failure() wraps sync() so a test can inspect the thrown exception's message, code, status and
 * optional body, and the data-driven answers test pairs each reply shape with its expected
 * outcome.
 */
#include "http_test_server.h"
#include "services/api_client.h"
#include "test_support.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSslSocket>
#include <QStringEncoder>
#include <QTest>

using namespace std::chrono_literals;

namespace {

// Full server path that the relative "app/check-update" resolves to once the client's "/api/v1"
// base is prepended; server replies and request counts are keyed by it.
const QString kPath = QStringLiteral("/api/v1/app/check-update");

// Gives an empty QJsonObject for an empty or non-object document, so an expected row such as "{}"
// compares against the same shape a successful get returns.
QJsonObject parse(const QByteArray &json) {
    return QJsonDocument::fromJson(json).object();
}

} // namespace

class TestApiClient : public QObject {
    Q_OBJECT

    QNetworkAccessManager _nam;

    // Each call builds a fresh ApiClient over the shared _nam; only the time-out tests pass
    // something shorter than ApiClient's own default.
    ApiClient client(const QString &origin, std::chrono::milliseconds timeout = ApiClient::defaultTimeout) {
        return ApiClient(&_nam, {.baseUrl = origin + QStringLiteral("/api/v1"), .timeout = timeout});
    }

    // Runs one GET and returns the exception it threw; fails the test when it returned instead.
    std::optional<ApiException> failure(ApiClient api,
                                        const QString &path = QStringLiteral("app/check-update")) {
        // sync blocks on the coroutine task and rethrows what it threw; only ApiException is
        // caught here, so any other exception type escapes and fails the test.
        try {
            sync(api.get(path));
        } catch (const ApiException &e) {
            return e;
        }
        // Returning nullopt makes the callers' QVERIFY(e) fail, which is how a request that
        // unexpectedly succeeded gets reported.
        return std::nullopt;
    }

private slots:
    void initTestCase() { _nam.setProxy(QNetworkProxy::NoProxy); }

    void sendsAddressQueryAndHeadersInOrder() {
        HttpTestServer server;
        server.setReply(kPath, HttpTestReply::json(200, R"({"ok":true})"));
        ApiClient api = client(server.origin());
        // The version value holds '+', a space and '&', which must be percent-encoded in a query;
        // the server's decoded list must give them back unchanged and in the given order.
        const QJsonObject answer =
            sync(api.get("app/check-update", {{"platform", "windows"}, {"version", "1.0.0+1 b&c"}}));
        QCOMPARE(answer, parse(R"({"ok":true})"));

        QCOMPARE(server.requests().size(), 1);
        const HttpTestRequest &r = server.requests().first();
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.path, kPath);
        const QList<std::pair<QString, QString>> query{{"platform", "windows"}, {"version", "1.0.0+1 b&c"}};
        QCOMPARE(r.query, query);

        QCOMPARE(r.header("Accept"), QByteArray("application/json"));
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(r.header("Accept-Language"), QByteArray("fa"));
        QCOMPARE(r.header("User-Agent"), QByteArray("Zarnic/1.0.0 (windows)"));
        // Order is checked apart from values: only the four named headers are collected,
        // lowercased, in arrival order, so extra headers added by the network stack don't disturb
        // the comparison.
        QList<QByteArray> order;
        for (const auto &[name, value] : r.headers) {
            if (QList<QByteArray>{"accept", "content-type", "accept-language", "user-agent"}.contains(
                    name.toLower()))
                order << name.toLower();
        }
        QCOMPARE(order, QList<QByteArray>({"accept", "content-type", "accept-language", "user-agent"}));
    }

    void answers_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        // For a success: the object returned. For a failure: message, code, and whether a body is carried.
        QTest::addColumn<bool>("succeeds");
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("code");
        QTest::addColumn<bool>("hasBody");

        const QByteArray json = "application/json; charset=utf-8";
        const QString unknown = QStringLiteral(u"خطای ناشناخته");
        const QString tooMany = QStringLiteral(u"درخواست\u200cهای زیاد. کمی بعد دوباره تلاش کنید.");
        // Builds the expected bad-response message with the HTTP status inserted, e.g. bad(500)
        // for the HTML row and bad(200) for the array row.
        auto bad = [](int status) { return QStringLiteral(u"پاسخ نامعتبر از سرور (%1).").arg(status); };

        QTest::newRow("200 object") << 200 << json << QByteArray(R"({"ok":true,"n":1})") << true
                                    << QByteArray(R"({"ok":true,"n":1})") << ""
                                    << "" << false;
        QTest::newRow("201 without ok")
            << 201 << json << QByteArray(R"({"n":1})") << true << QByteArray(R"({"n":1})") << ""
            << "" << false;
        // Only a JSON boolean false marks a refusal; the string "false" leaves the reply a
        // success, returned as it came.
        QTest::newRow("ok as a string is not false")
            << 200 << json << QByteArray(R"({"ok":"false"})") << true << QByteArray(R"({"ok":"false"})") << ""
            << "" << false;
        // An empty 200 body succeeds as an empty object, whereas a body of only spaces (row "200
        // blank") is a bad_response.
        QTest::newRow("200 empty body") << 200 << json << QByteArray() << true << QByteArray("{}") << ""
                                        << "" << false;
        // A 200 carrying ok:false is still a failure: the message comes from the body, the code
        // falls back to "error", and the parsed body is carried.
        QTest::newRow("200 ok false")
            << 200 << json << QByteArray(R"({"ok":false,"message":"حساب مسدود است"})") << false
            << QByteArray() << QStringLiteral(u"حساب مسدود است") << "error" << true;
        QTest::newRow("200 ok false, no message") << 200 << json << QByteArray(R"({"ok":false})") << false
                                                  << QByteArray() << unknown << "error" << true;
        // When the body isn't a JSON object the exception has code bad_response, keeps the HTTP
        // status and carries no body.
        QTest::newRow("500 not JSON") << 500 << QByteArray("text/html") << QByteArray("<h1>oops</h1>")
                                      << false << QByteArray() << bad(500) << "bad_response" << false;
        QTest::newRow("200 array") << 200 << json << QByteArray("[1,2]") << false << QByteArray() << bad(200)
                                   << "bad_response" << false;
        QTest::newRow("200 string") << 200 << json << QByteArray(R"("ok")") << false << QByteArray()
                                    << bad(200) << "bad_response" << false;
        QTest::newRow("200 blank") << 200 << json << QByteArray("  ") << false << QByteArray() << bad(200)
                                   << "bad_response" << false;
        // The first field in the answer's own order, not the alphabetical one.
        QTest::newRow("422 first error")
            << 422 << json
            << QByteArray(R"({"message":"Invalid","errors":{"zeta":["first","second"],"alpha":["other"]},)"
                          R"("code":"validation"})")
            << false << QByteArray() << "first"
            << "validation" << true;
        // The message holds escaped quotes and braces, and a nested "meta" object has its own
        // "errors" key. The expected result shows that only the top-level errors object is used
        // and that its first key "z\"}" wins over "a". It also shows that a non-string first
        // entry, here the array ["first"], is rendered as compact JSON text. The code is "error"
        // because none is sent.
        QTest::newRow("422 first error after tricky text")
            << 422 << json
            << QByteArray("{\"message\":\"a \\\"}{[\\\" "
                          "b\",\"meta\":{\"errors\":{\"b\":[\"no\"]}},\"errors\":{\"z\\\"}\":[[\"first\"]],"
                          "\"a\":[\"x\"]}}")
            << false << QByteArray() << "[\"first\"]"
            << "error" << true;
        // When the first field's list is empty the top-level message is used, rather than moving
        // on to the next field's "other".
        QTest::newRow("422 first error list empty")
            << 422 << json << QByteArray(R"({"message":"Invalid","errors":{"zeta":[],"alpha":["other"]}})")
            << false << QByteArray() << "Invalid"
            << "error" << true;
        // A numeric first error becomes the text "5", and the server's own code "e" is kept.
        QTest::newRow("422 error that is a number")
            << 422 << json << QByteArray(R"({"errors":{"n":[5]},"code":"e"})") << false << QByteArray() << "5"
            << "e" << true;
        // A null message falls back to the unknown-error text, and the numeric code 7 is reported
        // as the string "7".
        QTest::newRow("404 null message, numeric code")
            << 404 << json << QByteArray(R"({"message":null,"code":7})") << false << QByteArray() << unknown
            << "7" << true;
        QTest::newRow("400 numeric message")
            << 400 << json << QByteArray(R"({"message":12})") << false << QByteArray() << "12"
            << "error" << true;
        // For 429 the message is always the fixed too-many-requests text, whatever the body's
        // message or errors say, while a server code is kept when present.
        QTest::newRow("429 keeps server code")
            << 429 << json << QByteArray(R"({"message":"slow down","code":"rate_limited"})") << false
            << QByteArray() << tooMany << "rate_limited" << true;
        QTest::newRow("429 with errors") << 429 << json << QByteArray(R"({"errors":{"a":["x"]}})") << false
                                         << QByteArray() << tooMany << "error" << true;
        // Even an empty 429 body counts as carried: hasBody is true, and answers compares it with
        // an empty object.
        QTest::newRow("429 empty") << 429 << json << QByteArray() << false << QByteArray() << tooMany
                                   << "error" << true;
        QTest::newRow("503 refusal") << 503 << json
                                     << QByteArray(R"({"message":"down","code":"maintenance"})") << false
                                     << QByteArray() << "down"
                                     << "maintenance" << true;

        // Character sets.
        QStringEncoder arabic("windows-1256");
        // The body is encoded as windows-1256 bytes, which would read as different text if decoded
        // as UTF-8; success shows the charset parameter was honoured.
        const QByteArray arabicBody = arabic(QStringLiteral(u"{\"message\":\"سلام\"}"));
        QTest::newRow("windows-1256") << 200 << QByteArray("application/json; charset=windows-1256")
                                      << arabicBody << true << QByteArray(R"({"message":"سلام"})") << ""
                                      << "" << false;
        // The charset value is quoted and upper-case; the byte 0xE9 is é in ISO-8859-1 and must
        // come back as that character.
        QTest::newRow("latin-1, quoted")
            << 200 << QByteArray("application/json; charset=\"ISO-8859-1\"")
            << QByteArray("{\"s\":\"caf\xe9\"}") << true << QByteArray(R"({"s":"café"})") << ""
            << "" << false;
        // Without a charset parameter, and in the next row without any Content-Type, the body is
        // read as UTF-8.
        QTest::newRow("no charset reads UTF-8")
            << 200 << QByteArray("application/json") << QByteArray(R"({"s":"پیام"})") << true
            << QByteArray(R"({"s":"پیام"})") << ""
            << "" << false;
        QTest::newRow("no content type")
            << 200 << QByteArray() << QByteArray(R"({"s":1})") << true << QByteArray(R"({"s":1})") << ""
            << "" << false;
        // Bytes 0xFF 0xFE are invalid UTF-8, so decoding must fail rather than substitute
        // replacement characters, giving bad_response.
        QTest::newRow("bad UTF-8 bytes") << 200 << json << QByteArray("{\"s\":\"\xff\xfe\"}") << false
                                         << QByteArray() << bad(200) << "bad_response" << false;
        // An unrecognised charset name doesn't fall back to UTF-8; it becomes a bad response that
        // keeps the 400 status.
        QTest::newRow("unknown charset")
            << 400 << QByteArray("application/json; charset=x-no-such") << QByteArray(R"({"s":1})") << false
            << QByteArray() << bad(400) << "bad_response" << false;
    }

    void answers() {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(bool, succeeds);
        QFETCH(QByteArray, object);
        QFETCH(QString, message);
        QFETCH(QString, code);
        QFETCH(bool, hasBody);

        // Each row gets its own server and client, so requests and replies from earlier rows can't
        // leak in.
        HttpTestServer server;
        server.setReply(kPath, {.status = status, .body = body, .contentType = contentType});
        ApiClient api = client(server.origin());
        if (succeeds) {
            QCOMPARE(sync(api.get("app/check-update")), parse(object));
            return;
        }
        const std::optional<ApiException> e = failure(api);
        QVERIFY(e);
        QCOMPARE(e->message, message);
        QCOMPARE(e->code, code);
        QCOMPARE(e->status, status);
        QCOMPARE(e->body.has_value(), hasBody);
        // A carried body must equal the parsed reply, with an empty reply standing for an empty
        // object.
        if (hasBody)
            QCOMPARE(*e->body, body.isEmpty() ? QJsonObject() : QJsonDocument::fromJson(body).object());
    }

    // text(), what() and exceptionText must all give the same "ApiException(code, status):
    // message" form; what() is decoded as UTF-8 before comparing, so it must hold the UTF-8 bytes
    // of the message.
    void textForm() {
        HttpTestServer server;
        server.setReply(kPath, HttpTestReply::json(500, "nope"));
        const std::optional<ApiException> e = failure(client(server.origin()));
        QVERIFY(e);
        const QString expected =
            QStringLiteral(u"ApiException(bad_response, 500): پاسخ نامعتبر از سرور (500).");
        QCOMPARE(e->text(), expected);
        QCOMPARE(QString::fromUtf8(e->what()), expected);
        QCOMPARE(exceptionText(*e), expected);
    }

    void socketFailure() {
        // closedLocalPort gives a port with no listener, so the connection is refused: status 0,
        // code network, and a body whose only key "detail" holds non-empty error text.
        const std::optional<ApiException> e =
            failure(client(QStringLiteral("http://127.0.0.1:%1").arg(closedLocalPort())));
        QVERIFY(e);
        QCOMPARE(e->message, QStringLiteral(u"اتصال به سرور برقرار نشد."));
        QCOMPARE(e->code, QStringLiteral("network"));
        QCOMPARE(e->status, 0);
        QVERIFY(e->body);
        QCOMPARE(e->body->keys(), QStringList{"detail"});
        QVERIFY(!e->body->value("detail").toString().isEmpty());
    }

    void timeOut() {
        HttpTestServer server;
        // hang makes the server accept this request but never answer it.
        server.setReply(kPath, {.hang = true});
        server.setReply("/api/v1/app/config", HttpTestReply::json(200, R"({"a":1})"));
        ApiClient api = client(server.origin(), 1500ms);

        // Requests overlap and each has its own time-out: the quick one is not held up by the hanging one.
        QCoro::Task<QJsonObject> hanging = api.get("app/check-update");
        // The config request is awaited while the hanging task is still pending, which shows the
        // two run at once.
        QCOMPARE(sync(api.get("app/config")), parse(R"({"a":1})"));
        QElapsedTimer clock;
        clock.start();
        try {
            sync(hanging);
            QFAIL("no time-out");
        } catch (const ApiException &e) {
            QCOMPARE(e.message, QStringLiteral(u"سرور پاسخ نداد. اتصال اینترنت را بررسی کنید."));
            QCOMPARE(e.code, QStringLiteral("network"));
            QCOMPARE(e.status, 0);
            QVERIFY(!e.body);
        }
        // With a 1500 ms time-out, the 5000 ms bound leaves room for a slow machine but still
        // fails if the request waits indefinitely.
        QVERIFY(clock.elapsed() < 5000);
        // The hung request reached the server exactly once, so a time-out is not followed by a
        // resend.
        QCOMPARE(server.count(kPath), 1);
    }

    void lateAnswerIsDiscarded() {
        HttpTestServer server;
        // The answer is delayed 600 ms, well past the 150 ms time-out set below.
        server.setReply(kPath, {.status = 200, .body = R"({"late":true})", .delayMs = 600});
        ApiClient api = client(server.origin(), 150ms);
        const std::optional<ApiException> e = failure(api);
        QVERIFY(e);
        QCOMPARE(e->message, QStringLiteral(u"سرور پاسخ نداد. اتصال اینترنت را بررسی کنید."));
        QTest::qWait(800); // the answer's time passes without anything touching the abandoned request
        // A new reply is installed and must be what the next get returns, showing the late
        // {"late":true} answer isn't delivered to a later request on the same client.
        server.setReply(kPath, HttpTestReply::json(200, R"({"next":1})"));
        QCOMPARE(sync(api.get("app/check-update")), parse(R"({"next":1})"));
    }

    void tlsHandshakeFailure() {
        // QSKIP ends the test as skipped where Qt was built without TLS support.
        if (!QSslSocket::supportsSsl())
            QSKIP("no TLS backend");
        TlsTestServer server;
        QVERIFY(server.isListening());
        const std::optional<ApiException> e = failure(client(server.origin()));
        QVERIFY(e);
        QCOMPARE(e->message, QStringLiteral(u"اتصال امن برقرار نشد."));
        QCOMPARE(e->code, QStringLiteral("network"));
        QCOMPARE(e->status, 0);
        QVERIFY(!e->body);
        // At least one started handshake shows the failure came during TLS setup rather than at
        // connect.
        QVERIFY(server.handshakesStarted() >= 1);
    }

    void otherNetworkFailure() {
        // A scheme the HTTP client has no handler for.
        const std::optional<ApiException> e = failure(client(QStringLiteral("gopher://127.0.0.1:1")));
        QVERIFY(e);
        // The message must start with the fixed prefix and carry more text after it, taken from
        // the network layer; the exact wording after the prefix isn't checked.
        QVERIFY2(e->message.startsWith(QStringLiteral(u"خطای شبکه: ")), qPrintable(e->message));
        QVERIFY(e->message.size() > QStringLiteral(u"خطای شبکه: ").size());
        QCOMPARE(e->code, QStringLiteral("network"));
        QCOMPARE(e->status, 0);
        QVERIFY(!e->body);
    }
};

// A GUI-less main is enough here, since only networking and the event loop are needed.
QTEST_GUILESS_MAIN(TestApiClient)
#include "test_api_client.moc"
