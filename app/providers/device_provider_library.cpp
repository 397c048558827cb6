// Opening the phone's library, rescanning it, and the thumbnail caches.
#include "providers/device_provider.h"

#include "services/media_scanner.h"

#include <QDateTime>

// Opens the selected phone's library: creates the file backend if none is held, opens it, builds
// the thumbnail service and transfers on it, scans, merges any held database, and only then
// publishes the items and moves to ready. A second call while busy, or without a selected phone or
// its info, does nothing.
QCoro::Task<> DeviceProvider::openLibrary() {
    if (busy || !selectedUdid || !info)
        co_return;
    const _LastingWork lasting(_lastingWork);
    busy = true;
    const int g = _generation;
    const QString udid = *selectedUdid;
    _stopScan = false;
    bool phoneLeft = false;
    _set(ConnectionStage::loadingLibrary);
    try {
        if (!backend) {
            std::shared_ptr<AfcBackend> created = co_await AfcBackend::create(runner, udid);
            // A backend created for a session that has since moved on is dropped rather than
            // stored.
            if (_stale(g))
                co_return;
            backend = std::move(created);
        }
        if (!backend) {
            errorText = QStringLiteral("afc_none");
            errorReason = {};
            _set(ConnectionStage::error);
            busy = false;
            co_return;
        }
        // A local copy, so the close below reaches this same backend even if the member has been
        // replaced by then.
        const std::shared_ptr<AfcBackend> opening = backend;
        co_await opening->open();
        if (_stale(g)) {
            // The reset closed this backend, perhaps before the open was done (an ifuse mount that came up
            // after the unmount): close what this opening made.
            co_await opening->close();
            co_return;
        }
        thumbnails = ThumbnailService::create(udid, &runner, opening);
        transfers.backend = opening;
        // Scanned into a new shared list, so the database merge writes into it before it replaces
        // the shown items.
        auto found = std::make_shared<MediaList>(co_await _scan(g));
        if (_stale(g))
            co_return;
        // A database held already goes into the new items before they are shown.
        if (photoDb) {
            const bool merged = co_await _applyDb(photoDb, found);
            // A merge that answers false ends the open here, and the scanned items are not
            // published.
            if (!merged)
                co_return;
        }
        items = std::move(found);
        // Raising the version is what tells LibraryProvider that the items changed, so it rebuilds
        // its entries.
        ++libraryVersion;
        co_await _tryLoadCachedDb();
        if (_stale(g))
            co_return;
        _set(ConnectionStage::ready);
        // Not awaited: ready is shown without waiting for the database read.
        refreshPhotoDatabase();
    } catch (const DeviceGoneException &) {
        if (_stale(g))
            co_return;
        phoneLeft = true;
    } catch (const std::exception &e) {
        if (_stale(g))
            co_return;
        errorText = exceptionText(e);
        errorReason = exceptionReason(e);
        _set(ConnectionStage::error);
    }
    // The gone-phone handling runs after the try block, since C++ does not allow co_await inside a
    // catch handler.
    if (phoneLeft) {
        co_await _phoneLeft();
        co_return;
    }
    busy = false;
}

// Rescans an already open library; rescanning stays true while the scan runs, and the shown items
// are replaced only when it succeeds.
QCoro::Task<> DeviceProvider::refreshLibrary() {
    if (busy || !backend || !selectedUdid)
        co_return;
    busy = true;
    const int g = _generation;
    rescanning = true;
    _stopScan = false;
    bool phoneLeft = false;
    _set(ConnectionStage::loadingLibrary);
    try {
        auto found = std::make_shared<MediaList>(co_await _scan(g));
        if (_stale(g))
            co_return;
        if (photoDb) {
            const bool merged = co_await _applyDb(photoDb, found);
            if (!merged)
                co_return;
        }
        items = std::move(found);
        ++libraryVersion;
        rescanning = false;
        _set(ConnectionStage::ready);
    } catch (const DeviceGoneException &) {
        if (_stale(g))
            co_return;
        phoneLeft = true;
    } catch (const std::exception &e) {
        if (_stale(g))
            co_return;
        rescanning = false;
        errorText = exceptionText(e);
        errorReason = exceptionReason(e);
        _set(ConnectionStage::error);
    }
    if (phoneLeft) {
        co_await _phoneLeft();
        co_return;
    }
    rescanning = false;
    busy = false;
    // The database is read again after every rescan, once busy is cleared.
    co_await refreshPhotoDatabase();
}

QCoro::Task<MediaList> DeviceProvider::_scan(int g) {
    MediaScanner scanner(backend);
    QElapsedTimer sinceNotified;
    sinceNotified.start();
    // A walk of a phone that the session has let go of ends at the next folder and reports nothing.
    auto stop = [this, g] { return _stopScan || _stale(g); };
    auto progress = [this, g, &sinceNotified](const QString &folder, int count) {
        if (_stale(g))
            return;
        scanFolder = folder;
        scanCount = count;
        // Folder and count are updated on every call, but listeners are told at most once per
        // timings.scanNotifyMs.
        if (sinceNotified.elapsed() > timings.scanNotifyMs) {
            notifyListeners();
            sinceNotified.restart();
        }
    };
    MediaList found = co_await scanner.scan(stop, progress);
    co_return found;
}

QCoro::Task<> DeviceProvider::refreshPhotoDatabase() {
    // Returns without a backend or phone, or while a database load is already running, so two
    // loads never overlap.
    if (!backend || !selectedUdid || dbState.busy())
        co_return;
    co_await loadPhotoDatabaseFromDevice();
}

QCoro::Task<qint64> DeviceProvider::thumbnailCacheSize() {
    const qint64 size = co_await ThumbnailService::cacheSizeVia(thumbnails);
    co_return size;
}

QCoro::Task<> DeviceProvider::clearThumbnailCache() {
    co_await ThumbnailService::clearCacheVia(thumbnails);
}
