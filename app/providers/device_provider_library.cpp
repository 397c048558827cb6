// Opening the phone's library, rescanning it, and the thumbnail caches.
#include "providers/device_provider.h"

#include "services/media_scanner.h"

#include <QDateTime>

QCoro::Task<> DeviceProvider::openLibrary() {
    if (busy || !selectedUdid || !info)
        co_return;
    busy = true;
    _stopScan = false;
    _set(ConnectionStage::loadingLibrary);
    try {
        if (!backend)
            backend = co_await AfcBackend::create(runner, *selectedUdid);
        if (!backend) {
            errorText = QStringLiteral("afc_none");
            _set(ConnectionStage::error);
            busy = false;
            co_return;
        }
        const std::shared_ptr<AfcBackend> opening = backend;
        co_await opening->open();
        thumbnails = ThumbnailService::create(*selectedUdid, &runner, opening);
        transfers.backend = opening;
        items = std::make_shared<MediaList>(co_await _scan());
        ++libraryVersion;
        if (photoDb)
            _applyDb(photoDb);
        co_await _tryLoadCachedDb();
        _set(ConnectionStage::ready);
        refreshPhotoDatabase();
    } catch (const std::exception &e) {
        errorText = exceptionText(e);
        _set(ConnectionStage::error);
    }
    busy = false;
}

QCoro::Task<> DeviceProvider::refreshLibrary() {
    if (busy || !backend || !selectedUdid)
        co_return;
    busy = true;
    rescanning = true;
    _stopScan = false;
    _set(ConnectionStage::loadingLibrary);
    try {
        items = std::make_shared<MediaList>(co_await _scan());
        ++libraryVersion;
        if (photoDb)
            _applyDb(photoDb);
        rescanning = false;
        _set(ConnectionStage::ready);
    } catch (const std::exception &e) {
        rescanning = false;
        errorText = exceptionText(e);
        _set(ConnectionStage::error);
    }
    rescanning = false;
    busy = false;
    co_await refreshPhotoDatabase();
}

QCoro::Task<MediaList> DeviceProvider::_scan() {
    MediaScanner scanner(backend);
    QElapsedTimer sinceNotified;
    sinceNotified.start();
    auto stop = [this] { return _stopScan; };
    auto progress = [this, &sinceNotified](const QString &folder, int count) {
        scanFolder = folder;
        scanCount = count;
        if (sinceNotified.elapsed() > timings.scanNotifyMs) {
            notifyListeners();
            sinceNotified.restart();
        }
    };
    MediaList found = co_await scanner.scan(stop, progress);
    co_return found;
}

QCoro::Task<> DeviceProvider::refreshPhotoDatabase() {
    if (!backend || !selectedUdid || dbState.busy())
        co_return;
    co_await loadPhotoDatabaseFromDevice();
}

QCoro::Task<qint64> DeviceProvider::thumbnailCacheSize() {
    const qint64 size = co_await ThumbnailService::cacheSizeVia(thumbnails);
    co_return size;
}

QCoro::Task<> DeviceProvider::clearThumbnailCache() { co_await ThumbnailService::clearCacheVia(thumbnails); }
