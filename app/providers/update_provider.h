#pragma once

#include "core/utils/change_notifier.h"
#include "core/utils/errors.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <optional>

class ApiClient;
class MandatoryUpdateStore;

// An update-check answer whose values have other types than the service promises.
class AnswerTypeError : public ZarnicException {
public:
    explicit AnswerTypeError(const QString &key)
        : ZarnicException(QStringLiteral("Type error: unexpected value of \"") + key +
                          QStringLiteral("\" in the update-check answer")) {}
};

// What the vendor service says about newer versions, a required minimum and maintenance. Refreshed at start,
// periodically and whenever the application becomes active again; failures change nothing.
class UpdateProvider : public ChangeNotifier {
    Q_OBJECT
public:
    static constexpr std::chrono::milliseconds defaultRefreshInterval = std::chrono::seconds(21'600);

    // Makes no request; the API client and the store outlive this object.
    UpdateProvider(ApiClient &api, MandatoryUpdateStore &store,
                   std::chrono::milliseconds refreshInterval = defaultRefreshInterval,
                   QObject *parent = nullptr);

    ApiClient &api;
    MandatoryUpdateStore &store;
    std::optional<QJsonObject> config; // the last remote configuration fetched
    std::optional<QString> latestVersion;
    std::optional<QString> latestUrl;
    bool updateAvailable = false;

    // Once, after the first frame: watches the application state, loads and reconciles the stored record,
    // notifies, then refreshes at once and on every interval.
    QCoro::Task<> init();
    // Throws what the API client throws, and AnswerTypeError for an answer of the wrong shape (then nothing
    // changed). A failing configuration fetch keeps the previous configuration.
    QCoro::Task<> checkUpdate();
    // Becoming active again (the application back in the foreground) starts a refresh.
    void onLifecycleChanged(Qt::ApplicationState state);

    bool mandatoryUpdate() const;
    std::optional<QString> mandatoryMinVersion() const;
    // The first web address of: the stored mandatory address, the latest version's address, the
    // configuration's Windows download address, the vendor's web site. Addresses of other schemes are passed
    // over.
    QString updateUrl() const;
    std::optional<QString> maintenanceMessage() const;

    bool refreshTimerActive() const { return _timer.isActive(); }

private:
    QCoro::Task<> _silentRefresh();
    void _notify();

    QTimer _timer;
};
