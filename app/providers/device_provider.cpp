#include "providers/device_provider.h"

#include "providers/settings_provider.h"

#include "core/utils/memory_trim.h"
#include "core/utils/signal_wait.h"

#include <QDeadlineTimer>
#include <QSysInfo>

#include <utility>

QString toString(ConnectionStage stage) {
    static const char *names[] = {"checkingTools", "toolsMissing",   "searching", "noDevice",
                                  "deviceFound",   "trustRequired",  "locked",    "pairing",
                                  "paired",        "loadingLibrary", "ready",     "error"};
    return QStringLiteral("ConnectionStage.") + QLatin1String(names[int(stage)]);
}

DeviceProvider::DeviceProvider(SettingsProvider &settings, LocatorContext context, QObject *parent)
    : ChangeNotifier(parent), settings(settings), locator(settings.customBinDir, std::move(context)),
      runner(locator), devices(runner), backups(runner) {
    transfers.deleteAfterTransfer = [this](MediaList list) { return _deleteAfterTransfer(std::move(list)); };
    _pollTimer.setInterval(timings.pollInterval);
    connect(&_pollTimer, &QTimer::timeout, this, &DeviceProvider::_startPollTick);
    connect(&settings, &ChangeNotifier::changed, this, &DeviceProvider::_onSettingsChanged);
}

DeviceProvider::~DeviceProvider() {
    // The backend and the thumbnail service run their tools through the runner, which goes before the
    // session's fields do.
    thumbnails.reset();
    backend.reset();
}

bool DeviceProvider::toolsReady() const {
    for (const char *tool : {"idevice_id", "ideviceinfo", "idevicepair"}) {
        if (!tools.value(QString::fromLatin1(tool)).found())
            return false;
    }
    return true;
}

bool DeviceProvider::hasFileBackend() const {
    return tools.value(QStringLiteral("afcclient")).found() || tools.value(QStringLiteral("ifuse")).found();
}

void DeviceProvider::_set(ConnectionStage next) {
    if (next != ConnectionStage::trustRequired && next != ConnectionStage::locked)
        _revalidateTicks = 0;
    stage = next;
    if (next != ConnectionStage::error) {
        errorText.reset();
        errorReason = {};
    }
    notifyListeners();
}

void DeviceProvider::_onSettingsChanged() {
    if (settings.customBinDir == _lastCustomBinDir)
        return;
    _lastCustomBinDir = settings.customBinDir;
    locator.customDir = settings.customBinDir;
    locator.invalidate();
    refreshTools();
}

QCoro::Task<> DeviceProvider::init() {
    _lastCustomBinDir = settings.customBinDir;
    co_await refreshTools();
    _startPolling();
}

void DeviceProvider::_noteListedPhones() {
    if (!udids.isEmpty() && appleDriver != AppleDriver::notApplicable)
        appleDriver = AppleDriver::running;
}

QCoro::Task<> DeviceProvider::refreshTools() {
    locator.invalidate();
    tools = locator.findAll();
    missingLibs = locator.missingRuntimeLibs();
    appleDriver = co_await devices.appleDriverState();
    _noteListedPhones();
    if (!toolsReady()) {
        _set(ConnectionStage::toolsMissing);
        co_return;
    }
    if (stage == ConnectionStage::toolsMissing || stage == ConnectionStage::checkingTools) {
        _set(ConnectionStage::searching);
        co_await refreshDevices();
    } else {
        notifyListeners();
    }
}

QCoro::Task<> DeviceProvider::refreshDevices() {
    if (busy || _ended)
        co_return;
    busy = true;
    int g = _generation;
    if (!toolsReady()) {
        _set(ConnectionStage::toolsMissing);
        busy = false;
        co_return;
    }
    try {
        _set(ConnectionStage::searching);
        const QStringList listed = co_await devices.listDevices();
        if (_stale(g))
            co_return;
        udids = listed;
        if (selectedUdid && !udids.contains(*selectedUdid) && _holdsPhone()) {
            // The selected phone left unseen by the poll, or a load asked for it after its reset brought
            // something back: that session ends before another phone is given the session.
            const bool newest = co_await _resetDevice();
            if (!newest)
                co_return;
            busy = true;
            g = _generation;
        }
        _noteListedPhones();
        if (udids.isEmpty()) {
            _set(ConnectionStage::noDevice);
        } else {
            if (!selectedUdid || !udids.contains(*selectedUdid))
                selectedUdid = udids.first();
            _set(ConnectionStage::deviceFound);
            co_await _checkPairing(g);
            if (_stale(g))
                co_return;
        }
    } catch (const std::exception &e) {
        if (_stale(g))
            co_return;
        errorText = exceptionText(e);
        errorReason = exceptionReason(e);
        _set(ConnectionStage::error);
    }
    busy = false;
}

bool DeviceProvider::_holdsPhone() const {
    // A delete needs the backend, and a load's state is the session's until a reset replaces it.
    return backend || info || photoDb || !items->isEmpty() || dbState.phase() != DbPhase::idle ||
           !dbState.log().isEmpty();
}

QCoro::Task<> DeviceProvider::_checkPairing(int g) {
    const QString udid = *selectedUdid;
    const PairResult check = co_await devices.pairStatus(udid);
    if (_stale(g))
        co_return;
    switch (check.state) {
    case PairState::paired:
        co_await _loadInfo(g);
        co_return;
    case PairState::locked:
        _set(ConnectionStage::locked);
        co_return;
    case PairState::error:
        errorText = check.message;
        errorReason = {};
        _set(ConnectionStage::error);
        co_return;
    case PairState::trustRequired:
    case PairState::denied:
    case PairState::notPaired:
        break;
    }
    const PairResult attempt = co_await devices.pair(udid);
    if (_stale(g))
        co_return;
    if (attempt.state == PairState::paired)
        co_await _loadInfo(g);
    else if (attempt.state == PairState::locked)
        _set(ConnectionStage::locked);
    else
        _set(ConnectionStage::trustRequired);
}

QCoro::Task<> DeviceProvider::pair() {
    if (busy || !selectedUdid)
        co_return;
    busy = true;
    const int g = _generation;
    const QString udid = *selectedUdid;
    _set(ConnectionStage::pairing);
    try {
        const PairResult result = co_await devices.pair(udid);
        if (_stale(g))
            co_return;
        switch (result.state) {
        case PairState::paired:
            co_await _loadInfo(g);
            if (_stale(g))
                co_return;
            break;
        case PairState::trustRequired:
        case PairState::denied:
        case PairState::notPaired:
            _set(ConnectionStage::trustRequired);
            break;
        case PairState::locked:
            _set(ConnectionStage::locked);
            break;
        case PairState::error:
            errorText = result.message;
            errorReason = {};
            _set(ConnectionStage::error);
            break;
        }
    } catch (const std::exception &e) {
        if (_stale(g))
            co_return;
        errorText = exceptionText(e);
        errorReason = exceptionReason(e);
        _set(ConnectionStage::error);
    }
    busy = false;
}

QCoro::Task<> DeviceProvider::_loadInfo(int g) {
    const QString udid = *selectedUdid;
    try {
        DeviceInfo loaded = co_await devices.info(udid);
        if (_stale(g))
            co_return;
        info = std::move(loaded);
        _set(ConnectionStage::paired);
    } catch (const ToolFailedException &e) {
        if (_stale(g))
            co_return;
        QString combined = e.output.combined();
        // Searched in place: the output may be megabytes long, and a lower-case copy would double it.
        const auto has = [&combined](QLatin1String word) { return combined.contains(word, Qt::CaseInsensitive); };
        if (has(QLatin1String("password")) || has(QLatin1String("passcode"))) {
            _set(ConnectionStage::locked);
        } else if (has(QLatin1String("pair")) || has(QLatin1String("trust"))) {
            _set(ConnectionStage::trustRequired);
        } else {
            errorText = std::move(combined);
            errorReason = {};
            _set(ConnectionStage::error);
        }
    }
}

void DeviceProvider::_startPolling() {
    _pollTimer.stop();
    _pollTimer.setInterval(timings.pollInterval);
    _pollTimer.start();
}

void DeviceProvider::_startPollTick() {
    _poll();
}

QCoro::Task<> DeviceProvider::_poll() {
    if (_polling)
        co_return;
    _polling = true;
    try {
        co_await _pollOnce();
    } catch (...) {
    }
    _polling = false;
}

QCoro::Task<> DeviceProvider::_pollOnce() {
    // While the library opens or the database loads, the tick only watches for the phone leaving: with
    // another phone attached, afcclient would wait for the missing one, and every remaining run would wait
    // out its time-out; the reset stops them and drops what they would bring.
    const auto watching = [this] { return stage == ConnectionStage::loadingLibrary || dbState.busy(); };
    const bool watchOnly = watching();
    if (_ended || (busy && stage != ConnectionStage::loadingLibrary) || !toolsReady())
        co_return;
    const int g = _generation;
    try {
        const QStringList list = co_await devices.listDevices();
        // The user disconnected or chose another phone meanwhile: this listing is out of date.
        if (_stale(g))
            co_return;
        if (watchOnly && (!watching() || !selectedUdid || list.contains(*selectedUdid)))
            co_return;
        const bool changed = list != udids;
        udids = list;
        _noteListedPhones();

        if (selectedUdid && !list.contains(*selectedUdid)) {
            // The selected phone was unplugged.
            const bool newest = co_await _resetDevice();
            if (!newest)
                co_return;
            if (list.isEmpty()) {
                // Nothing is left to select: the next phone plugged in, this one again or another, is then
                // selected, checked and paired by the poll.
                selectedUdid.reset();
                _set(ConnectionStage::noDevice);
            } else {
                _set(ConnectionStage::searching);
                co_await refreshDevices();
            }
            co_return;
        }
        if (!selectedUdid && !list.isEmpty()) {
            co_await refreshDevices();
        } else if (selectedUdid &&
                   (stage == ConnectionStage::trustRequired || stage == ConnectionStage::locked)) {
            const int n = _revalidateTicks++;
            if (n % 5 == 0) {
                const PairResult result = co_await devices.pairStatus(*selectedUdid);
                if (busy || !selectedUdid || _stale(g))
                    co_return;
                if (result.state == PairState::paired) {
                    busy = true;
                    try {
                        co_await _loadInfo(g);
                    } catch (...) {
                        if (!_stale(g))
                            busy = false;
                        throw;
                    }
                    if (_stale(g))
                        co_return;
                    busy = false;
                }
            }
        } else if (changed) {
            if (list.isEmpty() && stage != ConnectionStage::noDevice)
                _set(ConnectionStage::noDevice);
            notifyListeners();
        }
        if (pollError) {
            pollError.reset();
            pollReason = {};
            notifyListeners();
        }
    } catch (const std::exception &e) {
        if (_stale(g))
            co_return;
        const QString text = exceptionText(e);
        if (text != pollError || exceptionReason(e) != pollReason) {
            pollError = text;
            pollReason = exceptionReason(e);
            notifyListeners();
        }
    }
}

QCoro::Task<> DeviceProvider::selectDevice(QString udid) {
    if (selectedUdid == udid || _ended)
        co_return;
    const bool newest = co_await _resetDevice();
    if (!newest)
        co_return;
    selectedUdid = udid;
    co_await refreshDevices();
}

QCoro::Task<> DeviceProvider::disconnect() {
    const bool newest = co_await _endSession();
    if (!newest)
        co_return;
    selectedUdid.reset();
    _set(ConnectionStage::searching);
    co_await refreshDevices();
}

namespace {
QCoro::Task<> markWhenDrained(TransferService &transfers, std::shared_ptr<bool> done) {
    co_await transfers.drained();
    *done = true;
}

QCoro::Task<> markWhenStagingRemoved(TransferService &transfers, std::chrono::milliseconds within,
                                     std::shared_ptr<bool> done) {
    co_await transfers.removeStagingLeft(within);
    *done = true;
}
} // namespace

QCoro::Task<> DeviceProvider::shutdown() {
    _ended = true;
    _pollTimer.stop();
    // Without a selected phone nothing can start for it any more (a pairing, a load, an opening).
    selectedUdid.reset();
    // Copies of a phone that is being let go would fail item by item; cancelled, they end at their next file.
    for (const TransferJobPtr &job : transfers.jobs())
        job->cancel();
    // The walk, the load and the image converters stop at once; only the reset waits for the copies.
    runner.stopHeld();
    _stopScan = true;
    if (dbState.busy())
        cancelDbLoad();
    QDeadlineTimer deadline(timings.shutdownWait);
    QTimer check;
    check.start(std::chrono::milliseconds(25));
    // The file in hand of a copy keeps its source open, and a mount in use cannot be unmounted: the job ends
    // its item, and the queue's thread its calls, before the backend is closed. Within the wait, since a copy
    // from a phone that does not answer may never end.
    while (transfers.pumping() && !deadline.hasExpired())
        co_await SignalWait(&check, &QTimer::timeout);
    if (!deadline.hasExpired()) {
        const auto drained = std::make_shared<bool>(false);
        markWhenDrained(transfers, drained);
        while (!*drained && !deadline.hasExpired())
            co_await SignalWait(&check, &QTimer::timeout);
    }
    // A copy step that outlasted the wait may still write its staging file, and the process ends before it
    // returns to remove it; it is removed now, at the latest when the wait is over.
    const auto stagingRemoved = std::make_shared<bool>(false);
    markWhenStagingRemoved(
        transfers, std::chrono::duration_cast<std::chrono::milliseconds>(deadline.remainingTimeAsDuration()),
        stagingRemoved);
    // Not awaited on its own: an unmount that hangs must not hold the end past the wait (the wait sees the
    // reset through _settled).
    _endSession();
    // The cancelled load still switches the encryption back on, and a mount that came up late is still taken
    // down; a tool that does not end by itself is killed.
    while ((!_settled() || !*stagingRemoved) && !deadline.hasExpired())
        co_await SignalWait(&check, &QTimer::timeout);
    if (!_settled())
        runner.killAll();
}

QCoro::Task<bool> DeviceProvider::_endSession() {
    _stopScan = true;
    if (dbState.busy())
        cancelDbLoad();
    const bool newest = co_await _resetDevice();
    co_return newest;
}

QCoro::Task<> DeviceProvider::_phoneLeft() {
    const bool newest = co_await _endSession();
    if (!newest || _ended)
        co_return;
    selectedUdid.reset();
    co_await refreshDevices();
}

QCoro::Task<bool> DeviceProvider::_resetDevice() {
    const int g = ++_generation;
    // A backup of the old phone would run on unseen, and hold the backup service from the next load.
    backups.cancel();
    // The old phone is forgotten before the first await: nothing started meanwhile finds its backend, and a
    // slower reset cannot clear a newer session afterwards.
    const std::shared_ptr<AfcBackend> closing = std::exchange(backend, nullptr);
    static_cast<PhoneSession &>(*this) = PhoneSession();
    // The library let go of is given back to the system.
    MemoryTrim::request();
    transfers.backend.reset();
    ++libraryVersion;
    ptp.invalidate();
    // Operations of the old generation stop at their next await without touching the session, so they no
    // longer release what they held. The resets hold the busy flag until every backend they took is closed (a
    // mount must be gone before the next session mounts the same folder); then the newest one frees the
    // session.
    busy = true;
    ++_resets;
    // Until the old backend is closed (an unmount may take a while) the window shows no phone as connected:
    // nothing of the old one is left to show or to act on, and what a listener asks meanwhile is refused.
    _set(ConnectionStage::searching);
    if (closing) {
        try {
            co_await closing->close();
        } catch (...) {
        }
    }
    --_resets;
    emit _resetClosed();
    while (_resets > 0)
        co_await SignalWait(this, &DeviceProvider::_resetClosed);
    if (_stale(g))
        co_return false;
    busy = false;
    co_return true;
}

QCoro::Task<QString> DeviceProvider::buildDiagnostics() {
    QString text;
    auto line = [&text](const QString &l) { text += l + u'\n'; };
    line(QStringLiteral("Zarnic — diagnostics"));
    line(QStringLiteral("OS: ") + locator.context().platform.osWord() + u' ' + QSysInfo::prettyProductName());
    QString driver = toString(appleDriver);
    driver = driver.mid(driver.indexOf(u'.') + 1);
    line(QStringLiteral("Apple Mobile Device Service: ") + driver);
    line(QString());
    line(QStringLiteral("Tools:"));
    for (const QString &tool : BinaryLocator::tools()) {
        const BinaryInfo tool_info = tools.value(tool);
        QString where = QStringLiteral("NOT FOUND");
        if (tool_info.path) {
            QString source = toString(tool_info.source);
            where = *tool_info.path + QStringLiteral(" [") + source.mid(source.indexOf(u'.') + 1) + u']';
        }
        line(QStringLiteral("  ") + tool + QStringLiteral(": ") + where);
    }
    if (!missingLibs.isEmpty()) {
        line(QString());
        line(QStringLiteral("MISSING LIBRARIES: ") + missingLibs.join(QStringLiteral(", ")));
    }
    line(QString());
    line(QStringLiteral("$ idevice_id -d -l"));
    try {
        const ProcessOutput out = co_await devices.debugListDevices();
        line(QStringLiteral("exit code: ") + QString::number(out.exitCode));
        // The report is shown and copied whole; of the tool's output it keeps an excerpt.
        const QString combined = out.combined();
        line(combined.isEmpty() ? QStringLiteral("(no output at all)") : outputExcerpt(combined));
    } catch (const std::exception &e) {
        line(QStringLiteral("failed to run: ") + exceptionText(e));
    }
    if (pollError) {
        line(QString());
        line(QStringLiteral("Last poll error: ") + *pollError);
    }
    co_return text;
}
