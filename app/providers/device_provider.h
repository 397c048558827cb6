#pragma once

#include "core/utils/change_notifier.h"
#include "models/db_load_state.h"
#include "models/device_info.h"
#include "models/media_item.h"
#include "services/afc_backend.h"
#include "services/binary_locator.h"
#include "services/device_service.h"
#include "services/process_runner.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>

class SettingsProvider;

enum class ConnectionStage {
    checkingTools,
    toolsMissing,
    searching,
    noDevice,
    deviceFound,
    trustRequired,
    locked,
    pairing,
    paired,
    loadingLibrary,
    ready,
    error
};

QString toString(ConnectionStage stage);

// Intervals of the device session; tests shorten them or drive single ticks.
struct DeviceTimings {
    std::chrono::milliseconds pollInterval = std::chrono::seconds(3);
    qint64 scanNotifyMs = 150;
    qint64 deleteNotifyMs = 250;
};

// Owner of the whole device session: the tool layer, the poll for attached phones, selection and pairing, the
// connection stage, the open library and its items.
class DeviceProvider : public ChangeNotifier {
    Q_OBJECT
public:
    explicit DeviceProvider(SettingsProvider &settings, LocatorContext context = LocatorContext::fromProcess(),
                            QObject *parent = nullptr);
    ~DeviceProvider() override;

    SettingsProvider &settings;
    BinaryLocator locator;
    ProcessRunner runner;
    DeviceService devices;

    ConnectionStage stage = ConnectionStage::checkingTools;
    ToolTable tools;
    QStringList udids;
    std::optional<QString> selectedUdid;
    std::optional<DeviceInfo> info;
    std::shared_ptr<AfcBackend> backend;
    std::optional<QString> errorText;
    std::optional<QString> pollError;
    AppleDriver appleDriver = AppleDriver::notApplicable;
    QStringList missingLibs;
    // Replaced as a whole by each scan, shortened in place by a delete; views compare it by identity.
    std::shared_ptr<MediaList> items = std::make_shared<MediaList>();
    int libraryVersion = 0;
    QString scanFolder;
    int scanCount = 0;
    DbLoadState dbState;
    bool busy = false;
    bool rescanning = false;
    int missingFileCount = 0;

    DeviceTimings timings;

    bool toolsReady() const;
    bool hasFileBackend() const;

    QCoro::Task<> init();
    QCoro::Task<> refreshTools();
    QCoro::Task<> refreshDevices();
    QCoro::Task<> selectDevice(QString udid);
    QCoro::Task<> pair();
    QCoro::Task<> disconnect();
    QCoro::Task<QString> buildDiagnostics();

    // One poll tick; the timer calls it every pollInterval.
    QCoro::Task<> _poll();
    int generation() const { return _generation; }

private:
    void _set(ConnectionStage next);
    void _onSettingsChanged();
    QCoro::Task<> _checkPairing();
    QCoro::Task<> _loadInfo();
    void _startPolling();
    QCoro::Task<> _pollOnce();
    QCoro::Task<> _resetDevice();
    void _startPollTick();

    QTimer _pollTimer;
    bool _stopScan = false;
    int _revalidateTicks = 0;
    std::optional<QString> _lastCustomBinDir;
    bool _polling = false;
    int _generation = 0;
};
