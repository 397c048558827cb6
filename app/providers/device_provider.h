#pragma once

#include "core/utils/change_notifier.h"
#include "models/db_load_state.h"
#include "models/device_info.h"
#include "models/media_item.h"
#include "models/photo_database.h"
#include "services/afc_backend.h"
#include "services/backup_service.h"
#include "services/binary_locator.h"
#include "services/device_service.h"
#include "services/process_runner.h"
#include "services/ptp_delete_service.h"
#include "services/thumbnail_service.h"
#include "services/transfer_service.h"

#include <functional>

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
    // How long the end of the session waits for its tools before it kills the ones left.
    std::chrono::milliseconds shutdownWait = std::chrono::seconds(20);
};

// What the session holds of the phone it was given: its facts, its open library and everything read from
// it. All of it belongs to that phone alone, so a device reset puts the whole back to its initial value at
// once; a field added here is reset, and compared by the reset's test, with the others.
struct PhoneSession {
    std::optional<DeviceInfo> info;
    std::shared_ptr<AfcBackend> backend;
    std::shared_ptr<ThumbnailService> thumbnails;
    // Replaced as a whole by each scan, shortened in place by a delete; views compare it by identity.
    std::shared_ptr<MediaList> items = std::make_shared<MediaList>();
    // Replaced, never changed; views compare it by identity.
    std::shared_ptr<const PhotoDatabase> photoDb;
    QString scanFolder;
    int scanCount = 0;
    DbLoadState dbState;
    bool rescanning = false;
    int missingFileCount = 0;
    MediaList fileOnlyDeleted;
    std::optional<QString> lastDeleteMessage;

    bool operator==(const PhoneSession &) const = default;
};

// Owner of the whole device session: the tool layer, the poll for attached phones, selection and pairing, the
// connection stage, the open library and its items.
class DeviceProvider : public ChangeNotifier, public PhoneSession {
    Q_OBJECT
public:
    explicit DeviceProvider(SettingsProvider &settings,
                            LocatorContext context = LocatorContext::fromProcess(),
                            QObject *parent = nullptr);
    ~DeviceProvider() override;

    SettingsProvider &settings;
    BinaryLocator locator;
    ProcessRunner runner;
    DeviceService devices;
    BackupService backups;
    TransferService transfers;
    PtpDeleteService ptp;

    ConnectionStage stage = ConnectionStage::checkingTools;
    ToolTable tools;
    QStringList udids;
    std::optional<QString> selectedUdid;
    std::optional<QString> errorText;
    std::optional<QString> pollError;
    // What the screens show of errorText and pollError in the language shown; empty for a tool's own words.
    Reason errorReason;
    Reason pollReason;
    AppleDriver appleDriver = AppleDriver::notApplicable;
    QStringList missingLibs;
    // Raised on every change of items or photoDb, also by a reset.
    int libraryVersion = 0;
    bool busy = false;

    DeviceTimings timings;

    bool toolsReady() const;
    bool hasFileBackend() const;

    QCoro::Task<> init();
    QCoro::Task<> refreshTools();
    QCoro::Task<> refreshDevices();
    QCoro::Task<> selectDevice(QString udid);
    QCoro::Task<> pair();
    QCoro::Task<> disconnect();
    // Ends the session for good, before the process ends: no more polls or connections, the copies and the
    // load cancelled, the backend closed (its runs stopped, the mount released), a backup's switched-off
    // encryption switched on again. Completes when none of its tool runs is left; what still runs after
    // `timings.shutdownWait` is killed.
    QCoro::Task<> shutdown();
    QCoro::Task<QString> buildDiagnostics();

    // Opening the library and rescanning.
    QCoro::Task<> openLibrary();
    QCoro::Task<> refreshLibrary();
    QCoro::Task<> refreshPhotoDatabase();
    QCoro::Task<qint64> thumbnailCacheSize();
    QCoro::Task<> clearThumbnailCache();

    // Loading the photo-library database, directly or through a backup.
    QCoro::Task<bool> loadPhotoDatabaseFromDevice();
    QCoro::Task<bool> prepareDbLoad(bool useExisting);
    QCoro::Task<> loadPhotoDatabase(bool deleteBackupAfter, bool useExisting,
                                    std::optional<QString> password = std::nullopt,
                                    bool restoreEncryption = true);
    void cancelDbLoad();
    void failDbLoad(const QString &text, const Reason &reason = {});
    void resetDbState();

    // Deleting on the phone; answers the items that were not deleted.
    using DeleteProgress = std::function<void(int done, int total)>;
    QCoro::Task<MediaList> deleteItems(MediaList list, DeleteProgress onProgress = {});

    // One poll tick; the timer calls it every pollInterval.
    QCoro::Task<> _poll();
    int generation() const { return _generation; }

signals:
    // A reset has closed the backend it took.
    void _resetClosed();

private:
    void _set(ConnectionStage next);
    void _onSettingsChanged();
    // A phone listed in udids reaches the computer through the mobile-device service, which therefore runs,
    // whatever an earlier query of the service said.
    void _noteListedPhones();
    // Each asynchronous operation takes the generation when it starts and, after every await, stops without
    // touching the session once a reset (a disconnect, an unplug, another phone) has raised it.
    bool _stale(int generation) const { return generation != _generation; }
    // A load is bound to the phone and the generation it was asked for: its result reaches the session only
    // while no reset came and that phone is still the selected one (a poll that saw the phone leave resets
    // the session and then selects the next phone in the same generation).
    bool _bound(int generation, const QString &udid) const {
        return !_stale(generation) && selectedUdid == udid;
    }
    // Whether the session holds anything of the phone it was last given: a reset leaves it holding nothing.
    bool _holdsPhone() const;
    // A reset is closing the old phone's backend: nothing may start that reads or changes the session, which
    // belongs to no phone until the reset is done.
    bool _resetting() const { return _resets > 0; }
    QCoro::Task<> _checkPairing(int generation);
    QCoro::Task<> _loadInfo(int generation);
    void _startPolling();
    QCoro::Task<> _pollOnce();
    // Forgets the device at once and then closes its backend; true when no newer reset came meanwhile.
    QCoro::Task<bool> _resetDevice();
    // Stops the walk and the database load, then resets: what disconnect and shutdown share.
    QCoro::Task<bool> _endSession();
    // The session's phone was found gone by its own work (a scan): the session ends for it at once, and the
    // next phone attached, if any, is looked for.
    QCoro::Task<> _phoneLeft();
    // Work that must end before the process may: a library opening (it takes down a mount that came up late)
    // and a backup load (it switches the encryption back on).
    struct _LastingWork {
        explicit _LastingWork(int &count) : count(count) { ++count; }
        ~_LastingWork() { --count; }
        _LastingWork(const _LastingWork &) = delete;
        _LastingWork &operator=(const _LastingWork &) = delete;
        int &count;
    };
    bool _settled() const { return _lastingWork == 0 && _resets == 0 && runner.idle(); }
    void _startPollTick();

    QCoro::Task<MediaList> _scan(int generation);
    QCoro::Task<> _tryLoadCachedDb();
    // The assets of db, not recently deleted, whose key is none of keys (the keys of all items).
    static int _recountMissingFiles(const QStringList &keys, const PhotoDatabase &db);
    // Merges db into list (the items when none is given, or a scan's result before it becomes them): worked
    // out on a worker, written here in place. False when the session changed meanwhile: nothing is written.
    QCoro::Task<bool> _applyDb(std::shared_ptr<const PhotoDatabase> db, std::shared_ptr<MediaList> list = {});
    void _db(DbLoadState state);
    void _dbLog(const QString &line, const Reason &reason = {});
    QCoro::Task<QString> _dbWorkDir(QString udid);
    static QCoro::Task<std::shared_ptr<const PhotoDatabase>> _parseInBackground(QString path);
    // Parses a set fetched into the staging folder and, once it parsed and the load still stands, puts it in
    // place of the work folder's; otherwise drops it, and the cached set stays as it was. None when the load
    // no longer stands; throws what the parse or the placing threw.
    static QCoro::Task<std::shared_ptr<const PhotoDatabase>> _parseFetched(QString staging, QString work,
                                                                           std::function<bool()> stands);
    QCoro::Task<AfterTransferDelete> _deleteAfterTransfer(MediaList list);

    QTimer _pollTimer;
    bool _stopScan = false;
    int _revalidateTicks = 0;
    std::optional<QString> _lastCustomBinDir;
    bool _polling = false;
    int _generation = 0;
    // Resets still closing a backend; the session stays busy until the last one is done.
    int _resets = 0;
    int _lastingWork = 0;
    // Set by shutdown: no new connection starts.
    bool _ended = false;
    bool _dbReadCancelled = false;
    // Tags the database downloads, so that a cancel stops only those.
    const int _dbOwnerToken = 0;
    AfcOwner _dbOwner() const { return &_dbOwnerToken; }
};
