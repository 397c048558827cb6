#pragma once

#include "models/media_item.h"
#include "services/afc_backend.h"

#include <QCoroTask>
#include <QList>

#include <functional>
#include <memory>

// Walks the camera roll under /DCIM through an opened file backend into media items, pairing each live photo
// with its video; the result is in descending order of device paths.
class MediaScanner {
public:
    explicit MediaScanner(std::shared_ptr<AfcBackend> backend) : backend(std::move(backend)) {}

    std::shared_ptr<AfcBackend> backend;

    using StopTest = std::function<bool()>;
    // The folder being read and the number of items found so far.
    using Progress = std::function<void(const QString &folder, int count)>;

    // Folders that cannot be listed are skipped; a stop request ends the walk between folders. Throws
    // DeviceGoneException when a listing failed and the backend then finds the phone gone.
    QCoro::Task<QList<MediaItemPtr>> scan(StopTest stop = {}, Progress progress = {});

    static bool isPhotoExtension(const QString &extension);
    static bool isVideoExtension(const QString &extension);

    // Listings that run or wait beside the one the walk waits for, refilled as each ends: more than the afcclient
    // runs that may run at once, so that a run that ends finds the next one waiting.
    static constexpr int kListingsAhead = 5;
};
