#pragma once

#include "engine/binary_messenger.h"
#include "engine/method_channel.h"
#include "models/media_item.h"
#include "services/async_semaphore.h"

#include <QCoroTask>
#include <QList>
#include <QSet>
#include <QString>

#include <chrono>
#include <optional>

// One file to delete on the phone.
struct PtpTarget {
    QString name;  // last component of the device path, in its own spelling
    QString month; // capture month "YYYYMM", or "" when unknown
};

// The answer of one delete call.
struct PtpDeleteResult {
    QSet<QString> deleted; // upper-cased file names the host reports deleted
    std::optional<QString>
        message; // none on success; else the host's reason word, "unsupported" or a failure text
};

// The host's photo-catalogue state; this host keeps no catalogue, so every flag is always false.
struct PtpCatalogStatus {
    bool loading = false;
    bool loaded = false;
    bool timedOut = false;
};

// The application's client of the host's delete channel "zarnic/ptp". Nothing here throws: a missing host, a
// time-out or an error reply becomes a result with a message.
class PtpDeleteService {
public:
    static constexpr const char *channelName = "zarnic/ptp";

    // How long the host may take to answer; tests shorten them.
    struct Timeouts {
        std::chrono::milliseconds available = std::chrono::seconds(10);
        std::chrono::milliseconds deleteFiles = std::chrono::seconds(240);
    };

    // messenger: the engine's (BinaryMessenger::defaultInstance() when null).
    explicit PtpDeleteService(BinaryMessenger *messenger = nullptr);
    PtpDeleteService(const PtpDeleteService &) = delete;
    PtpDeleteService &operator=(const PtpDeleteService &) = delete;

    Timeouts timeouts;

    // The host can delete on an attached Apple device. A positive answer is kept until invalidate().
    QCoro::Task<bool> available();
    // Deletes by name and month on the phone with that UDID, and on no other. Calls run strictly one after
    // another, in the order made.
    QCoro::Task<PtpDeleteResult> deleteTargets(QString udid, QList<PtpTarget> targets);
    QCoro::Task<PtpCatalogStatus> catalogStatus();
    // Forgets a cached positive availability (at every device reset).
    void invalidate() { _available = false; }

    // The month a media item is filed under on the phone: capture time, else file time, as "YYYYMM"; "" with
    // neither.
    static QString captureMonth(const MediaItem &item);

private:
    QCoro::Task<PtpDeleteResult> _delete(QString udid, QList<PtpTarget> targets);

    MethodChannel _channel;
    bool _available = false;
    bool _unsupported = false;
    // One delete call at a time; a failed call releases it like a finished one.
    AsyncSemaphore _queue{1};
};
