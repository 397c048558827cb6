#pragma once

#include "core/utils/platform.h"
#include "models/media_item.h"
#include "services/afc_backend.h"
#include "services/async_semaphore.h"

#include <QCoroTask>
#include <QHash>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class ProcessRunner;
class OriginalDownload;

// Thumbnails, previews and full-size originals of one device's media items, cached on disk under the
// per-user application-cache folder:
//   thumbs/<udid>/<key>.jpg (or .png)   the thumbnail (a phone thumbnail is fetched as <key>.jpg.part)
//   thumbs/<udid>/<key>.miss            no thumbnail can be made; not tried again
//   thumbs/<udid>/<key>.orig            the original itself serves as the thumbnail
//   thumbs/<udid>/<key>_preview.jpg     the preview
//   thumbs/<udid>/<name>.staging-<run>.jpg  a converter's output being made; put in place when whole, and
//                                       removed when another run of the program finds it
//   full/<udid>/<key><ext>[.part]       the original (being downloaded)
// Local names come only from the cache key and the item's lower-case extension, never from the phone's names.
// Everything stays until clearCache(). Every file call on these folders runs on threads of the service's
// own, never on the caller's thread, and the exit never waits for them.
//
// Hold it in a shared_ptr: a running request then keeps the service alive until it finishes.
class ThumbnailService : public std::enable_shared_from_this<ThumbnailService> {
public:
    explicit ThumbnailService(QString udid, ProcessRunner *runner = nullptr);
    ~ThumbnailService();
    ThumbnailService(const ThumbnailService &) = delete;
    ThumbnailService &operator=(const ThumbnailService &) = delete;

    // A service for an opened library, bound to its backend.
    static std::shared_ptr<ThumbnailService> create(QString udid, ProcessRunner *runner,
                                                    std::shared_ptr<AfcBackend> backend);

    const QString udid;
    // Gives the environment of the converter runs; without one they get the process's own.
    ProcessRunner *const runner;
    std::shared_ptr<AfcBackend> backend;
    AsyncSemaphore downloadGate{2}; // around every download of an original
    AsyncSemaphore toolGate{3};     // around every converter run
    // Whether the phone's own thumbnails can be read; none while unknown.
    std::optional<bool> deviceThumbsOk;
    // Items without a phone thumbnail while deviceThumbsOk is unknown; at 8 the phone's are given up.
    int deviceThumbMisses = 0;
    // The phone thumbnail folder version that worked.
    QString deviceThumbVersion = QStringLiteral("V2");
    // Running downloads of originals by device path.
    QHash<QString, std::shared_ptr<OriginalDownload>> inFlightOriginals;

    // A converter run that takes longer is killed and counts as failed.
    std::chrono::milliseconds toolTimeout{std::chrono::seconds(120)};

    static constexpr int deviceThumbMissLimit = 8;
    static constexpr int thumbnailSize = 512;
    static constexpr int previewSize = 2048;
    // Photos below this many bytes serve as their own thumbnail.
    static constexpr qint64 largePhotoBytes = 1536000;

    // How a request takes its turn at the image converters (the tile memo's requests; others take theirs as
    // it comes).
    struct ConverterTurn {
        enum class Decision { take, later, giveUp };
        // Called when the request has to wait for a converter, before it waits.
        std::function<void()> waiting;
        // Asked each time a converter is free for it: take it; let those waiting behind go first (the request
        // waits again at the end of the line); or give it up, ending the request without converting.
        std::function<Decision()> decide;
    };
    // What a thumbnail request came to.
    struct Answer {
        std::optional<QString> file;
        // Asking again may give a file: none came because a download failed (the phone may have been away
        // a moment), the converter's turn was given up or the cache was cleared meanwhile.
        bool retry = false;
    };

    // The thumbnail file, the original itself when it serves as one, or none. A marker that makes the answer
    // last is written only when the original was fetched and could not be converted: a failed download or a
    // converter cut short (out of time, or stopped at the end of the program) is tried again by the next
    // request.
    QCoro::Task<Answer> thumbnailAnswer(MediaItemPtr item, ConverterTurn turn = {});
    // The file of thumbnailAnswer.
    QCoro::Task<std::optional<QString>> thumbnail(MediaItemPtr item);
    // The file to show in the preview dialog, or none.
    QCoro::Task<std::optional<QString>> preview(MediaItemPtr item);
    // The full-size original in the cache, or none when it cannot be fetched. Concurrent requests for one
    // item share one download. An error of the backend passes to every caller waiting for that download.
    QCoro::Task<std::optional<QString>> original(MediaItemPtr item);
    // Bytes of all files under the thumbs and full folders of every device, counted on a worker.
    QCoro::Task<qint64> cacheSize();
    // Deletes the thumbs and full folders of every device (errors ignored; the deleting runs on a worker) and
    // asks the phone for its own thumbnails again. Requests running meanwhile leave nothing in the new cache.
    QCoro::Task<> clearCache();

    // The cache key of a device path: FNV-1a 64-bit of its UTF-8 bytes, top bit cleared, 16 hex digits.
    static QString keyFor(const QString &devicePath);
    // thumbs/<udid> and full/<udid> under the application-cache folder, created at first use and remembered.
    // Throw when the device id is not a plain file name.
    QCoro::Task<QString> cacheDir();
    QCoro::Task<QString> fullDir();

    // The device session's cache size and cache clearing: through the open library's service, or, with none,
    // through a throw-away service for the device id "_". Both cover the caches of all devices.
    static QCoro::Task<qint64> cacheSizeVia(std::shared_ptr<ThumbnailService> open);
    static QCoro::Task<> clearCacheVia(std::shared_ptr<ThumbnailService> open);

private:
    // givenUp: the request gave its converter turn up.
    enum class ToolRun { succeeded, failed, cutShort, givenUp };
    // What a conversion gave: a file, or none, and how its converter ran.
    struct Conversion {
        std::optional<QString> file;
        ToolRun run = ToolRun::succeeded;
        // Whether the answer holds for good: a converter cut short or given up says nothing about the file.
        bool lasting() const { return run == ToolRun::succeeded || run == ToolRun::failed; }
    };
    struct PhoneThumbnail {
        std::optional<QString> file;
        // A fetch that told nothing failed (the phone away, a run cut short): whether the phone has one is not
        // known.
        bool phoneAway = false;
    };

    QCoro::Task<PhoneThumbnail> _deviceThumbnail(std::shared_ptr<AfcBackend> backend, MediaItemPtr item,
                                                 QString target);
    QCoro::Task<> _runDownload(MediaItemPtr item, std::shared_ptr<OriginalDownload> flight);
    QCoro::Task<std::optional<QString>> _downloadOriginal(MediaItemPtr item);
    QCoro::Task<Conversion> _convert(QString source, MediaItemPtr item, QString out,
                                     int maxSize = thumbnailSize, ConverterTurn turn = {});
    QCoro::Task<Conversion> _resize(QString source, QString out, int max, ConverterTurn turn);
    // Runs a converter under toolGate, held by the runner so that the end of the program stops it.
    QCoro::Task<ToolRun> _tryRun(QString program, QStringList args, ConverterTurn turn);
    // Puts a converter's output, made under its staging name, in place when the run succeeded and the file
    // came whole; removes it otherwise.
    QCoro::Task<Conversion> _placeOutput(ToolRun ran, QString staging, QString out, int generation);
    Environment _toolEnvironment() const;
    static QStringList _cacheRoots();
    // Completes once no clearing of the cache is setting its folders aside.
    QCoro::Task<> _clearingDone();

    std::optional<QString> _thumbDir;
    std::optional<QString> _fullDir;
    // Raised by every clearCache, so that a request can tell that one came in between.
    int _cacheGeneration = 0;
    // The clearing that sets the folders aside now, if any.
    std::shared_ptr<OriginalDownload> _clearing;
};
