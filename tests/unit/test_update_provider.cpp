/*
 * Unit tests for version parsing and comparison, for the persisted mandatory-update record, and
 * for the provider that calls the check-update and configuration endpoints. Rig builds the whole
 * stack over a local HTTP test server: network manager, API client, preferences store, record
 * store and provider, where reopen rebuilds the last three over the same file to act as a restart.
 * Most tests are data-driven, with a _data slot adding rows that the matching slot reads through
 * QFETCH, and asynchronous calls are awaited with sync. The expected results treat the running
 * build as version 1.0.0 on the windows platform.
 */
#include "build_config.h"
#include "core/utils/sem_ver.h"
#include "http_test_server.h"
#include "providers/update_provider.h"
#include "services/api_client.h"
#include "services/mandatory_update_store.h"
#include "services/preferences_store.h"
#include "test_support.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTest>
#include <QWindow>

using namespace std::chrono_literals;

namespace {

// Paths the test server answers; each test either keeps the default empty-object reply or replaces
// it through answerCheck, answerConfig or setReply.
const QString kCheck = QStringLiteral("/api/v1/app/check-update");
const QString kConfig = QStringLiteral("/api/v1/app/config");
// The last fallback that updateUrl is expected to return when no usable download address is known.
const QString kWebsite = QString::fromUtf8(BuildConfig::websiteUrl);

// Lets table rows use "" for an absent value, so a present but empty string cannot be expressed
// through this helper.
std::optional<QString> opt(const QString &s) {
    return s.isEmpty() ? std::nullopt : std::optional<QString>(s);
}

// The whole update stack over a local server and a preferences file in a temporary folder.
class Rig {
public:
    // Members are built in declaration order, so dir exists before prefsPath is derived from it,
    // and server and nam exist before api reads server.origin() and takes &nam.
    explicit Rig(std::chrono::milliseconds interval = UpdateProvider::defaultRefreshInterval,
                 std::chrono::milliseconds timeout = ApiClient::defaultTimeout)
        : prefsPath(dir.filePath("prefs.json")),
          api(&nam, {.baseUrl = server.origin() + "/api/v1", .timeout = timeout}) {
        // Sends every request straight to the local server instead of through any system proxy.
        nam.setProxy(QNetworkProxy::NoProxy);
        // Default replies of an empty object, so a test that sets no reply still gets a successful
        // answer on both endpoints.
        server.setReply(kCheck, HttpTestReply::json(200, "{}"));
        server.setReply(kConfig, HttpTestReply::json(200, "{}"));
        reopen(interval);
    }

    // A fresh preferences store, record store and provider over the same file, as after a restart.
    void reopen(std::chrono::milliseconds interval = UpdateProvider::defaultRefreshInterval) {
        // The provider is built over *store and the store over *prefs, so they are released
        // dependents first before new ones are made over the file.
        provider.reset();
        store.reset();
        prefs = std::make_unique<PreferencesStore>(prefsPath);
        store = std::make_unique<MandatoryUpdateStore>(*prefs);
        provider = std::make_unique<UpdateProvider>(api, *store, interval);
    }

    // Replaces the reply for later requests only; a request already under way is not affected.
    void answerCheck(const QByteArray &json) { server.setReply(kCheck, HttpTestReply::json(200, json)); }
    void answerConfig(const QByteArray &json) { server.setReply(kConfig, HttpTestReply::json(200, json)); }

    // The record as written in the preferences file.
    std::pair<std::optional<QString>, std::optional<QString>> stored() const {
        PreferencesStore fresh(prefsPath);
        return {fresh.getString("mandatory_min"), fresh.getString("mandatory_url")};
    }

    // An empty argument writes no key, so a row with "" leaves that half of the record absent.
    void storeRecord(const QString &min, const QString &url) {
        if (!min.isEmpty())
            sync(prefs->setString("mandatory_min", min));
        if (!url.isEmpty())
            sync(prefs->setString("mandatory_url", url));
        // The record store is reloaded because the keys were written behind its back through
        // prefs.
        store->load();
    }

    // Destroyed in reverse order: provider, store and prefs go first, and the temporary folder
    // with the file goes last.
    QTemporaryDir dir;
    QString prefsPath;
    HttpTestServer server;
    QNetworkAccessManager nam;
    ApiClient api;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<MandatoryUpdateStore> store;
    std::unique_ptr<UpdateProvider> provider;
};

} // namespace

class TestUpdateProvider : public QObject {
    Q_OBJECT
private slots:
    // The rows show the parser trimming blanks, dropping one leading v or V, cutting at + or -,
    // reading a non-numeric part as 0, filling missing parts with 0 and ignoring any fourth part;
    // "vv2" keeps one v and so reads as 0.0.0.
    void semVerParse_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qint64>>("parts");
        QTest::newRow("lower-case v, two parts") << "v1.2" << QList<qint64>{1, 2, 0};
        QTest::newRow("blanks and build") << "  2.0.1+45 " << QList<qint64>{2, 0, 1};
        QTest::newRow("pre-release") << "1.0.0-beta.2" << QList<qint64>{1, 0, 0};
        QTest::newRow("build before pre-release") << "1.4.2+b-7" << QList<qint64>{1, 4, 2};
        QTest::newRow("letter in the middle") << "1.x.3" << QList<qint64>{1, 0, 3};
        QTest::newRow("fourth part ignored") << "1.2.3.4" << QList<qint64>{1, 2, 3};
        QTest::newRow("upper-case V, one part") << "V3" << QList<qint64>{3, 0, 0};
        QTest::newRow("empty") << "" << QList<qint64>{0, 0, 0};
        QTest::newRow("only one v dropped") << "vv2" << QList<qint64>{0, 0, 0};
    }
    void semVerParse() {
        QFETCH(QString, text);
        QFETCH(QList<qint64>, parts);
        const SemVer::Parts p = SemVer::parse(text);
        // Only the first three parts are compared, against the three numbers of the row.
        QCOMPARE(QList<qint64>({p[0], p[1], p[2]}), parts);
    }

    // The result compares the running 1.0.0 with other: 1 when other is older, -1 when it is
    // newer, 0 when equal after the suffixes are dropped. For example 1.0.10 against 1.0.0 gives
    // -1 because the third parts compare as 10 and 0.
    void semVerCompare_data() {
        QTest::addColumn<QString>("other");
        QTest::addColumn<int>("result");
        QTest::newRow("equal") << "1.0.0" << 0;
        QTest::newRow("equal with suffixes") << "v1.0.0-rc1+5" << 0;
        QTest::newRow("older") << "0.9" << 1;
        QTest::newRow("one patch newer") << "1.0.1" << -1;
        QTest::newRow("newer minor beats older patch") << "1.1.0" << -1;
        QTest::newRow("major decides") << "0.99.99" << 1;
        QTest::newRow("numbers, not text") << "1.0.10" << -1;
    }
    void semVerCompare() {
        QFETCH(QString, other);
        QFETCH(int, result);
        QCOMPARE(SemVer::compare(other), result);
    }

    // Writes a record, rebuilds the stores over the same file and checks that nothing shows until
    // load is called.
    void recordSurvivesRestart() {
        Rig rig;
        MandatoryUpdateStore &store = *rig.store;
        sync(store.setMandatoryUpdate(QString("1.0.1"), QString("https://dl.example.invalid/1.0.1")));
        QVERIFY(store.mandatoryUpdateRequired());

        rig.reopen();
        // Empty until loaded.
        QVERIFY(!rig.store->mandatoryUpdateRequired());
        QVERIFY(!rig.store->mandatoryMinVersion());
        rig.store->load();
        QVERIFY(rig.store->mandatoryUpdateRequired());
        QCOMPARE(rig.store->mandatoryMinVersion(), std::optional<QString>("1.0.1"));
        QCOMPARE(rig.store->mandatoryUrl(), std::optional<QString>("https://dl.example.invalid/1.0.1"));
    }

    // Against the running 1.0.0, a minimum above it is recorded, while one equal to it, below it
    // or absent removes both keys; an absent address keeps the earlier one and a new address
    // replaces it.
    void setMandatoryUpdate_data() {
        QTest::addColumn<QString>("earlierMin");
        QTest::addColumn<QString>("earlierUrl");
        QTest::addColumn<QString>("min");
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("storedMin");
        QTest::addColumn<QString>("storedUrl");
        QTest::newRow("one patch above is recorded") << ""
                                                     << ""
                                                     << "1.0.1"
                                                     << "https://a"
                                                     << "1.0.1"
                                                     << "https://a";
        QTest::newRow("equal clears") << "1.2.0"
                                      << "https://old"
                                      << "1.0.0"
                                      << "https://a"
                                      << ""
                                      << "";
        QTest::newRow("below clears") << "1.2.0"
                                      << "https://old"
                                      << "0.9"
                                      << "https://a"
                                      << ""
                                      << "";
        QTest::newRow("absent clears") << "1.2.0"
                                       << "https://old"
                                       << ""
                                       << ""
                                       << ""
                                       << "";
        QTest::newRow("no address keeps the earlier one") << "1.2.0"
                                                          << "https://old"
                                                          << "1.3.0"
                                                          << ""
                                                          << "1.3.0"
                                                          << "https://old";
        QTest::newRow("new address replaces") << "1.2.0"
                                              << "https://old"
                                              << "1.3.0"
                                              << "https://new"
                                              << "1.3.0"
                                              << "https://new";
    }
    void setMandatoryUpdate() {
        QFETCH(QString, earlierMin);
        QFETCH(QString, earlierUrl);
        QFETCH(QString, min);
        QFETCH(QString, url);
        QFETCH(QString, storedMin);
        QFETCH(QString, storedUrl);
        Rig rig;
        rig.storeRecord(earlierMin, earlierUrl);
        // opt turns "" into nullopt, so the "absent clears" row passes no minimum and no address
        // at all.
        sync(rig.store->setMandatoryUpdate(opt(min), opt(url)));
        QCOMPARE(rig.store->mandatoryMinVersion(), opt(storedMin));
        QCOMPARE(rig.store->mandatoryUrl(), opt(storedUrl));
        QCOMPARE(rig.store->mandatoryUpdateRequired(), !storedMin.isEmpty());
        // The record on disk must match the record in memory, including both keys being gone after
        // a clear.
        QCOMPARE(rig.stored(), std::make_pair(opt(storedMin), opt(storedUrl)));
    }

    // reconcileMandatoryFlag drops a record whose minimum the running 1.0.0 already meets, in
    // memory and on disk; 2.0.0 is still above it and stays whole.
    void reconcile_data() {
        QTest::addColumn<QString>("min");
        QTest::addColumn<bool>("kept");
        QTest::newRow("met by an older minimum") << "0.9" << false;
        QTest::newRow("met exactly") << "1.0.0" << false;
        QTest::newRow("still required") << "2.0.0" << true;
    }
    void reconcile() {
        QFETCH(QString, min);
        QFETCH(bool, kept);
        Rig rig;
        rig.storeRecord(min, "https://dl.example.invalid");
        sync(rig.store->reconcileMandatoryFlag());
        QCOMPARE(rig.store->mandatoryUpdateRequired(), kept);
        const auto expected = kept ? std::make_pair(opt(min), opt("https://dl.example.invalid"))
                                   : std::make_pair(std::optional<QString>(), std::optional<QString>());
        QCOMPARE(rig.stored(), expected);
        QCOMPARE(std::make_pair(rig.store->mandatoryMinVersion(), rig.store->mandatoryUrl()), expected);
    }

    // One check makes one request to each endpoint, the check request first; it carries platform
    // then version as its query, and the configuration request has no query.
    void checkSendsPlatformAndVersion() {
        Rig rig;
        sync(rig.provider->checkUpdate());
        QCOMPARE(rig.server.count(kCheck), 1);
        QCOMPARE(rig.server.count(kConfig), 1);
        const QList<std::pair<QString, QString>> query{{"platform", "windows"}, {"version", "1.0.0"}};
        QCOMPARE(rig.server.requests().first().query, query);
        QVERIFY(rig.server.requests().at(1).query.isEmpty());
    }

    // Each row seeds an earlier record, serves one check answer and lists the expected provider
    // values and stored record. The rows show that mandatory only counts as the JSON boolean true
    // with a minimum present, that a string "true" counts as absent, and that a latest of null is
    // taken as no latest.
    void checkAnswers_data() {
        QTest::addColumn<QString>("earlierMin");
        QTest::addColumn<QString>("earlierUrl");
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<bool>("mandatory");
        QTest::addColumn<QString>("storedMin");
        QTest::addColumn<QString>("storedUrl");
        QTest::addColumn<bool>("available");
        QTest::addColumn<QString>("latestVersion");
        QTest::addColumn<QString>("latestUrl");

        QTest::newRow("mandatory required")
            << ""
            << ""
            << QByteArray("{\"latest\":{\"version\":\"1.2.0\",\"url\":\"https://dl.example.invalid/1.2.0\"},"
                          R"("update_available":true,"mandatory":true,"mandatory_min_version":"1.0.1",)"
                          "\"mandatory_url\":\"https://dl.example.invalid/min\"}")
            << true << "1.0.1"
            << "https://dl.example.invalid/min" << true << "1.2.0"
            << "https://dl.example.invalid/1.2.0";
        QTest::newRow("minimum already met")
            << "1.5.0"
            << "https://old"
            << QByteArray(
                   "{\"mandatory\":true,\"mandatory_min_version\":\"1.0.0\",\"mandatory_url\":\"https://a\"}")
            << false << ""
            << "" << false << ""
            << "";
        QTest::newRow("mandatory false clears the record")
            << "2.0.0"
            << "https://old" << QByteArray(R"({"mandatory":false,"mandatory_min_version":"3.0.0"})") << false
            << ""
            << "" << false << ""
            << "";
        QTest::newRow("no mandatory key clears the record")
            << "2.0.0"
            << "https://old" << QByteArray(R"({"update_available":true})") << false << ""
            << "" << true << ""
            << "";
        QTest::newRow("mandatory without address keeps the earlier one")
            << "1.1.0"
            << "https://old" << QByteArray(R"({"mandatory":true,"mandatory_min_version":"1.2.0"})") << true
            << "1.2.0"
            << "https://old" << false << ""
            << "";
        QTest::newRow("mandatory without minimum clears")
            << "1.1.0"
            << "https://old" << QByteArray(R"({"mandatory":true})") << false << ""
            << "" << false << ""
            << "";
        QTest::newRow("update_available as a string")
            << ""
            << "" << QByteArray(R"({"update_available":"true","latest":{"version":"1.1.0"}})") << false << ""
            << "" << false << "1.1.0"
            << "";
        QTest::newRow("mandatory as a string")
            << ""
            << "" << QByteArray(R"({"mandatory":"true","mandatory_min_version":"2.0.0"})") << false << ""
            << "" << false << ""
            << "";
        QTest::newRow("latest null") << ""
                                     << "" << QByteArray(R"({"latest":null,"update_available":true})")
                                     << false << ""
                                     << "" << true << ""
                                     << "";
    }
    void checkAnswers() {
        QFETCH(QString, earlierMin);
        QFETCH(QString, earlierUrl);
        QFETCH(QByteArray, answer);
        QFETCH(bool, mandatory);
        QFETCH(QString, storedMin);
        QFETCH(QString, storedUrl);
        QFETCH(bool, available);
        QFETCH(QString, latestVersion);
        QFETCH(QString, latestUrl);

        // The stale values make any merge with an earlier check visible; setting updateAvailable
        // to the opposite of the expected value forces every row to change it.
        Rig rig;
        rig.storeRecord(earlierMin, earlierUrl);
        // Values of an earlier check are replaced, not merged.
        rig.provider->latestVersion = "0.0.1";
        rig.provider->latestUrl = "https://stale";
        rig.provider->updateAvailable = !available;
        rig.answerCheck(answer);
        // Each check is expected to emit changed exactly once, whatever the answer did to the
        // record.
        QSignalSpy changed(rig.provider.get(), &ChangeNotifier::changed);
        sync(rig.provider->checkUpdate());
        QCOMPARE(changed.size(), 1);

        UpdateProvider &p = *rig.provider;
        QCOMPARE(p.mandatoryUpdate(), mandatory);
        QCOMPARE(p.mandatoryMinVersion(), opt(storedMin));
        QCOMPARE(p.updateAvailable, available);
        QCOMPARE(p.latestVersion, opt(latestVersion));
        QCOMPARE(p.latestUrl, opt(latestUrl));
        QCOMPARE(rig.stored(), std::make_pair(opt(storedMin), opt(storedUrl)));

        // The next start sees the same record without a network.
        rig.reopen();
        rig.store->load();
        sync(rig.store->reconcileMandatoryFlag());
        QCOMPARE(rig.provider->mandatoryUpdate(), mandatory);
        QCOMPARE(rig.store->mandatoryUrl(), opt(storedUrl));
    }

    // Each row has a key of the wrong JSON type, which must raise AnswerTypeError rather than
    // being read as absent.
    void wrongShapeChangesNothing_data() {
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("latest a string") << QByteArray(R"({"latest":"2.0.0","update_available":false})");
        QTest::newRow("latest a list") << QByteArray(R"({"latest":["2.0.0"]})");
        QTest::newRow("version a number") << QByteArray(R"({"latest":{"version":2}})");
        QTest::newRow("url not a string") << QByteArray(R"({"latest":{"version":"2.0.0","url":true}})");
        QTest::newRow("minimum a number") << QByteArray(R"({"mandatory":true,"mandatory_min_version":101})");
        QTest::newRow("mandatory address an object")
            << QByteArray(R"({"mandatory":true,"mandatory_min_version":"3.0.0","mandatory_url":{}})");
    }
    void wrongShapeChangesNothing() {
        QFETCH(QByteArray, answer);
        Rig rig;
        // A first successful check and configuration fetch set the values that the failing check
        // must leave untouched.
        rig.answerCheck(
            "{\"latest\":{\"version\":\"1.1.0\",\"url\":\"https://dl/1.1.0\"},\"update_available\":true,"
            "\"mandatory\":true,\"mandatory_min_version\":\"1.0.5\",\"mandatory_url\":\"https://dl/min\"}");
        rig.answerConfig(R"({"maintenance_message":"soon"})");
        sync(rig.provider->checkUpdate());

        rig.answerCheck(answer);
        rig.answerConfig(R"({"maintenance_message":"later"})");
        QSignalSpy changed(rig.provider.get(), &ChangeNotifier::changed);
        QVERIFY_THROWS_EXCEPTION(AnswerTypeError, sync(rig.provider->checkUpdate()));
        UpdateProvider &p = *rig.provider;
        QCOMPARE(changed.size(), 0);
        QCOMPARE(p.latestVersion, opt("1.1.0"));
        QCOMPARE(p.latestUrl, opt("https://dl/1.1.0"));
        QVERIFY(p.updateAvailable);
        QCOMPARE(p.mandatoryMinVersion(), opt("1.0.5"));
        QCOMPARE(rig.stored(), std::make_pair(opt("1.0.5"), opt("https://dl/min")));
        QCOMPARE(p.maintenanceMessage(), opt("soon"));
        // A configuration count still at one shows the type error ended checkUpdate before the
        // configuration request, so "later" was never fetched.
        QCOMPARE(rig.server.count(kConfig), 1); // the check ended before the configuration
    }

    // A 503 reply makes checkUpdate throw an ApiException whose code is taken from the reply body,
    // and the values of the earlier successful check stay.
    void refusedCheckChangesNothing() {
        Rig rig;
        rig.answerCheck(R"({"latest":{"version":"1.1.0"},"update_available":true})");
        sync(rig.provider->checkUpdate());
        rig.server.setReply(kCheck, HttpTestReply::json(503, R"({"message":"down","code":"maintenance"})"));
        // QFAIL is reached only if the call returns without throwing.
        try {
            sync(rig.provider->checkUpdate());
            QFAIL("no error");
        } catch (const ApiException &e) {
            QCOMPARE(e.code, QStringLiteral("maintenance"));
        }
        QCOMPARE(rig.provider->latestVersion, opt("1.1.0"));
        QVERIFY(rig.provider->updateAvailable);
    }

    // A failed configuration fetch leaves the previous configuration in place, while a successful
    // one replaces it whole, even when its fields are unusable.
    void failingConfigurationKeepsThePrevious() {
        Rig rig;
        QVERIFY(!rig.provider->maintenanceMessage());
        // A non-ASCII maintenance message together with a windows download address, to check the
        // text arrives intact.
        rig.answerConfig("{\"maintenance_message\":\"سرویس تا ساعت ۱۰ در دسترس "
                         "نیست\",\"download\":{\"windows\":\"https://dl/win\"}}");
        sync(rig.provider->checkUpdate());
        QCOMPARE(rig.provider->maintenanceMessage(), opt(QStringLiteral(u"سرویس تا ساعت ۱۰ در دسترس نیست")));

        // A refusal, a malformed answer: the check itself succeeds and the configuration stays.
        rig.server.setReply(kConfig, HttpTestReply::json(500, R"({"message":"boom"})"));
        rig.answerCheck(R"({"update_available":true})");
        sync(rig.provider->checkUpdate());
        // An array instead of an object is a malformed answer, handled like the 500 refusal before
        // it.
        rig.server.setReply(kConfig, HttpTestReply::json(200, "[]"));
        sync(rig.provider->checkUpdate());
        QVERIFY(rig.provider->updateAvailable);
        // Three checks, three configuration requests: neither configuration failure stopped the
        // check or the request that followed.
        QCOMPARE(rig.server.count(kConfig), 3);
        QCOMPARE(rig.provider->maintenanceMessage(), opt(QStringLiteral(u"سرویس تا ساعت ۱۰ در دسترس نیست")));
        QCOMPARE(rig.provider->updateUrl(), QStringLiteral("https://dl/win"));

        // A successful fetch replaces it whole.
        rig.answerConfig(R"({"maintenance_message":7})");
        sync(rig.provider->checkUpdate());
        QVERIFY(rig.provider->config);
        QVERIFY(!rig.provider->maintenanceMessage());
        QCOMPARE(rig.provider->updateUrl(), kWebsite);
    }

    // updateUrl takes the mandatory address first, then the latest version's, then the
    // configuration's windows download, then the web site. The rows accept https and http and pass
    // over javascript, file, ftp, ms-settings and smb addresses, as well as a download entry that
    // is not a string or not inside an object.
    void updateUrlFallbacks_data() {
        QTest::addColumn<QString>("mandatoryUrl");
        QTest::addColumn<QString>("latestUrl");
        QTest::addColumn<QByteArray>("config");
        QTest::addColumn<QString>("expected");
        const QByteArray config = "{\"download\":{\"windows\":\"https://dl.example.invalid/win\"}}";
        QTest::newRow("mandatory address first")
            << "https://dl.example.invalid/min"
            << "https://dl.example.invalid/latest" << config << "https://dl.example.invalid/min";
        QTest::newRow("then the latest version's")
            << ""
            << "http://dl.example.invalid/latest" << config << "http://dl.example.invalid/latest";
        QTest::newRow("then the configuration's") << ""
                                                  << "" << config << "https://dl.example.invalid/win";
        QTest::newRow("then the web site") << ""
                                           << "" << QByteArray("{}") << kWebsite;
        QTest::newRow("script address passed over")
            << "javascript:alert(1)"
            << "https://dl.example.invalid/latest" << config << "https://dl.example.invalid/latest";
        QTest::newRow("file address passed over")
            << ""
            << "file:///etc/passwd" << config << "https://dl.example.invalid/win";
        QTest::newRow("other schemes passed over")
            << "ftp://dl.example.invalid/a"
            << "ms-settings:about" << QByteArray("{\"download\":{\"windows\":\"smb://host/share\"}}")
            << kWebsite;
        QTest::newRow("download address not a string")
            << ""
            << "" << QByteArray("{\"download\":{\"windows\":[\"https://x\"]}}") << kWebsite;
        QTest::newRow("download not an object")
            << ""
            << "" << QByteArray("{\"download\":\"https://x\"}") << kWebsite;
    }
    void updateUrlFallbacks() {
        QFETCH(QString, mandatoryUrl);
        QFETCH(QString, latestUrl);
        QFETCH(QByteArray, config);
        QFETCH(QString, expected);
        Rig rig;
        QJsonObject answer;
        // Minimum 9.0.0 is above the running version, so the answer is recorded as a mandatory
        // update with this address.
        if (!mandatoryUrl.isEmpty()) {
            answer["mandatory"] = true;
            answer["mandatory_min_version"] = "9.0.0";
            answer["mandatory_url"] = mandatoryUrl;
        }
        if (!latestUrl.isEmpty())
            answer["latest"] = QJsonObject{{"version", "9.0.0"}, {"url", latestUrl}};
        rig.answerCheck(QJsonDocument(answer).toJson());
        rig.answerConfig(config);
        // Before any check updateUrl already returns the web site, since no address is known yet.
        QCOMPARE(rig.provider->updateUrl(), kWebsite); // nothing known yet
        sync(rig.provider->checkUpdate());
        QCOMPARE(rig.provider->updateUrl(), expected);
    }

    // With a 150 ms interval, init clears a record that is already met, leaves other keys alone,
    // emits changed once before any answer and then keeps refreshing on its timer.
    void initReconcilesNotifiesAndRefreshesPeriodically() {
        Rig rig(150ms);
        // Minimum 0.9 is already met by 1.0.0, so reconciling at start must remove it.
        rig.storeRecord("0.9", "https://old"); // met since: cleared at start
        sync(rig.prefs->setString("unrelated", "x"));
        // The interval is passed again because reopen would otherwise use the default interval.
        rig.reopen(150ms);
        rig.answerCheck(R"({"update_available":true,"latest":{"version":"1.1.0"}})");
        QSignalSpy changed(rig.provider.get(), &ChangeNotifier::changed);
        sync(rig.provider->init());
        QCOMPARE(changed.size(), 1); // before any answer
        QCOMPARE(rig.stored(), std::make_pair(std::optional<QString>(), std::optional<QString>()));
        QCOMPARE(PreferencesStore(rig.prefsPath).getString("unrelated"), opt("x"));
        QVERIFY(rig.provider->refreshTimerActive());
        QTRY_VERIFY(rig.provider->updateAvailable);
        // At least four check requests within five seconds shows the timer repeating, not only the
        // first refresh.
        QTRY_VERIFY_WITH_TIMEOUT(rig.server.count(kCheck) >= 4, 5000);
    }

    // A 1 h interval keeps the timer from firing, and a 200 ms request timeout makes the
    // never-answered check fail quickly.
    void initShowsARecordedMandatoryUpdate() {
        Rig rig(1h, 200ms);
        rig.storeRecord("2.0.0", "https://dl.example.invalid/2.0.0");
        rig.reopen(1h);
        rig.server.setReply(kCheck, {.hang = true}); // no network answer at all
        // After reopen the record has not been loaded yet, so the provider does not show it before
        // init.
        QVERIFY(!rig.provider->mandatoryUpdate());
        QSignalSpy changed(rig.provider.get(), &ChangeNotifier::changed);
        sync(rig.provider->init());
        QCOMPARE(changed.size(), 1);
        QVERIFY(rig.provider->mandatoryUpdate());
        QCOMPARE(rig.provider->mandatoryMinVersion(), opt("2.0.0"));
        QCOMPARE(rig.provider->updateUrl(), QStringLiteral("https://dl.example.invalid/2.0.0"));
        // The failed refresh still notifies and leaves the record alone.
        QTRY_COMPARE(changed.size(), 2);
        QVERIFY(rig.provider->mandatoryUpdate());
        QCOMPARE(rig.server.count(kConfig), 0);
    }

    // With no window shown the application starts inactive; init makes one check and one
    // configuration request, and becoming active makes another check.
    void applicationBecomingActiveRefreshes() {
        Rig rig;
        QCOMPARE(QGuiApplication::applicationState(), Qt::ApplicationInactive);
        sync(rig.provider->init());
        QTRY_COMPARE(rig.server.count(kCheck), 1);
        QTRY_COMPARE(rig.server.count(kConfig), 1);

        QWindow window;
        window.show();
        window.requestActivate();
        QTRY_COMPARE(QGuiApplication::applicationState(), Qt::ApplicationActive);
        QTRY_COMPARE(rig.server.count(kCheck), 2);

        // Inactive, hidden and suspended must start no refresh; the 200 ms wait gives a wrongly
        // started one time to reach the server.
        for (Qt::ApplicationState s :
             {Qt::ApplicationInactive, Qt::ApplicationHidden, Qt::ApplicationSuspended})
            rig.provider->onLifecycleChanged(s);
        QTest::qWait(200);
        QCOMPARE(rig.server.count(kCheck), 2);
        // The configuration request of the refresh that activation started may land after its
        // check, hence the wait.
        QTRY_COMPARE(rig.server.count(kConfig), 2);
    }

    // Each check is delayed 500 ms, so activation arrives while the refresh started by init is
    // still waiting and must start a second one rather than be ignored.
    void resumeDuringARefreshStartsAnother() {
        Rig rig;
        rig.server.setReply(kCheck, {.status = 200, .body = R"({"update_available":true})", .delayMs = 500});
        QSignalSpy changed(rig.provider.get(), &ChangeNotifier::changed);
        sync(rig.provider->init());
        QTRY_COMPARE(rig.server.count(kCheck), 1);
        rig.provider->onLifecycleChanged(Qt::ApplicationActive);
        QTRY_COMPARE(rig.server.count(kCheck), 2);
        // The server has sent no reply yet, so both requests were in flight together.
        QCOMPARE(rig.server.answered(), 0); // the first is still running
        // Both finish: each notifies at the end of its check and of its refresh.
        QTRY_COMPARE(changed.size(), 1 + 2 * 2);
        QVERIFY(rig.provider->updateAvailable);
        QCOMPARE(rig.server.count(kConfig), 2);
    }
};

// The test runs inside a GUI application object, which the lifecycle tests need for
// applicationState and QWindow; the moc include is required because the Q_OBJECT class is declared
// in this file.
QTEST_MAIN(TestUpdateProvider)
#include "test_update_provider.moc"
