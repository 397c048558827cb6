/*
 * Asks the update service whether a newer or a required version exists, and fetches its remote
 * configuration. init hooks the application state, loads and reconciles the mandatory-update
 * store, then starts a refresh and the timer. Each refresh runs checkUpdate and swallows its
 * errors. checkUpdate reads the whole answer before changing anything, records the mandatory
 * minimum in the store, then fetches the configuration. A QPointer check after each await stops
 * work when the provider was destroyed while suspended.
 */
#include "providers/update_provider.h"

#include "build_config.h"
#include "core/utils/web_address.h"
#include "services/api_client.h"
#include "services/mandatory_update_store.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QPointer>

namespace {

// A missing key reads as undefined; an explicit null counts the same.
bool isAbsent(const QJsonValue &v) {
    return v.isUndefined() || v.isNull();
}

// A string member, absent when missing or null; any other type is a shape error.
std::optional<QString> optionalString(const QJsonObject &object, const QString &key) {
    const QJsonValue v = object.value(key);
    if (isAbsent(v))
        return std::nullopt;
    if (!v.isString())
        throw AnswerTypeError(key);
    return v.toString();
}

// Only a JSON true counts: a string "true" or the number 1 reads as false.
bool isTrue(const QJsonValue &v) {
    return v.isBool() && v.toBool();
}

} // namespace

UpdateProvider::UpdateProvider(ApiClient &api_, MandatoryUpdateStore &store_,
                               std::chrono::milliseconds refreshInterval, QObject *parent)
    : ChangeNotifier(parent), api(api_), store(store_) {
    // The timer is only set up here; init starts it.
    _timer.setInterval(refreshInterval);
    connect(&_timer, &QTimer::timeout, this, [this] { _silentRefresh(); });
}

QCoro::Task<> UpdateProvider::init() {
    // The cast gives null when the application is not a QGuiApplication, and then no state hook is
    // made.
    if (auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        connect(app, &QGuiApplication::applicationStateChanged, this, &UpdateProvider::onLifecycleChanged);
    QPointer<UpdateProvider> self(this);
    store.load();
    co_await store.reconcileMandatoryFlag();
    if (!self)
        co_return;
    notifyListeners();
    // The refresh is started but not awaited, so the timer starts at once.
    _silentRefresh();
    _timer.start();
}

void UpdateProvider::onLifecycleChanged(Qt::ApplicationState state) {
    if (state == Qt::ApplicationActive)
        _silentRefresh();
}

QCoro::Task<> UpdateProvider::_silentRefresh() {
    QPointer<UpdateProvider> self(this);
    try {
        co_await checkUpdate();
    } catch (const std::exception &) {
        // Not shown: the next trigger tries again.
    }
    // Listeners are notified even when the check failed.
    if (self)
        self->_notify();
}

void UpdateProvider::_notify() {
    // Nothing is sent while no receiver is connected to changed.
    if (isSignalConnected(QMetaMethod::fromSignal(&ChangeNotifier::changed)))
        notifyListeners();
}

QCoro::Task<> UpdateProvider::checkUpdate() {
    QPointer<UpdateProvider> self(this);
    // These refer to the client and store themselves, which outlive this provider, so later steps
    // do not reach them through this.
    MandatoryUpdateStore &mandatory = store;
    ApiClient &client = api;

    ApiQuery query;
    query.append({QStringLiteral("platform"), QStringLiteral("windows")});
    query.append({QStringLiteral("version"), QString::fromUtf8(BuildConfig::appVersion)});
    // A failing request throws here, before any field changes.
    const QJsonObject answer = co_await client.get(QStringLiteral("app/check-update"), query);
    if (!self)
        co_return;

    // Read everything first, so that an answer of the wrong shape changes nothing.
    const QJsonValue latest = answer.value(u"latest");
    // An absent latest gives an empty object from toObject, so version and url both come out
    // absent.
    if (!isAbsent(latest) && !latest.isObject())
        throw AnswerTypeError(QStringLiteral("latest"));
    const QJsonObject latestObject = latest.toObject();
    const std::optional<QString> version = optionalString(latestObject, QStringLiteral("version"));
    const std::optional<QString> url = optionalString(latestObject, QStringLiteral("url"));
    const bool available = isTrue(answer.value(u"update_available"));
    const bool required = isTrue(answer.value(u"mandatory"));
    std::optional<QString> minVersion;
    std::optional<QString> minUrl;
    // Without a true mandatory flag, two empty values go to the store.
    if (required) {
        minVersion = optionalString(answer, QStringLiteral("mandatory_min_version"));
        minUrl = optionalString(answer, QStringLiteral("mandatory_url"));
    }

    latestVersion = version;
    latestUrl = url;
    updateAvailable = available;
    co_await mandatory.setMandatoryUpdate(minVersion, minUrl);
    if (!self)
        co_return;

    std::optional<QJsonObject> fetched;
    try {
        fetched = co_await client.get(QStringLiteral("app/config"));
    } catch (const std::exception &) {
        // The earlier configuration stays.
    }
    if (!self)
        co_return;
    // A failed fetch leaves fetched empty, so the earlier configuration stays.
    if (fetched)
        config = std::move(fetched);
    notifyListeners();
}

bool UpdateProvider::mandatoryUpdate() const {
    return store.mandatoryUpdateRequired();
}

std::optional<QString> UpdateProvider::mandatoryMinVersion() const {
    return store.mandatoryMinVersion();
}

QString UpdateProvider::updateUrl() const {
    // For example, a stored mandatory address that is not a web address is passed over for
    // latestUrl.
    if (const std::optional<QString> u = store.mandatoryUrl(); u && isWebAddress(*u))
        return *u;
    if (latestUrl && isWebAddress(*latestUrl))
        return *latestUrl;
    if (config) {
        const QJsonValue windows = config->value(u"download").toObject().value(u"windows");
        if (windows.isString() && isWebAddress(windows.toString()))
            return windows.toString();
    }
    return QString::fromUtf8(BuildConfig::websiteUrl);
}

std::optional<QString> UpdateProvider::maintenanceMessage() const {
    if (!config)
        return std::nullopt;
    const QJsonValue v = config->value(u"maintenance_message");
    // An absent or non-string message gives none.
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}
