// Loading the phone's photo-library database (directly over the file backend or through a device backup),
// reading the cached copy, and merging a database into the items.
#include "providers/device_provider.h"

#include "core/utils/app_paths.h"
#include "core/utils/worker.h"
#include "providers/settings_provider.h"
#include "services/photos_db_parser.h"

#include <QDir>
#include <QFileInfo>

namespace {
// Upper bound on the load log's lines; capLog drops the oldest ones beyond it, so a long backup
// never grows the shown log without end.
constexpr int kLogLimit = 400;

// The log's lines and their reasons, one a line.
void capLog(QStringList &log, QList<Reason> &reasons) {
    // Pads the reasons with empty ones, or cuts them, to the log's length first, so that trimming
    // both lists by the same count keeps each reason beside its line. For example, 405 lines lose
    // their first 5, and so do their 405 reasons, leaving 400 of each.
    reasons.resize(log.size());
    if (log.size() > kLogLimit) {
        log.erase(log.begin(), log.begin() + (log.size() - kLogLimit));
        reasons.erase(reasons.begin(), reasons.begin() + (reasons.size() - kLogLimit));
    }
}

// Builds the log line shown after a parse. For example, with skippedRows 1 it ends in ", 1
// unreadable row skipped"; with 0 the skipped part is left out.
QString parsedLine(const PhotoDatabase &db) {
    QString line = QStringLiteral("Parsed %1 assets, %2 albums, %3 hidden")
                       .arg(db.assets.size())
                       .arg(db.albums.size())
                       .arg(db.hiddenCount());
    if (db.skippedRows > 0)
        line += QStringLiteral(", %1 unreadable %2 skipped")
                    .arg(db.skippedRows)
                    .arg(db.skippedRows == 1 ? QStringLiteral("row") : QStringLiteral("rows"));
    return line;
}

// The translatable counterpart of parsedLine: a different key when rows were skipped, and the
// extra "skipped" count only then.
Reason parsedReason(const PhotoDatabase &db) {
    Reason reason(db.skippedRows > 0 ? QStringLiteral("status.db_parsed_skipped")
                                     : QStringLiteral("status.db_parsed"));
    reason.withCount(QStringLiteral("assets"), db.assets.size())
        .withCount(QStringLiteral("albums"), db.albums.size())
        .withCount(QStringLiteral("hidden"), db.hiddenCount());
    if (db.skippedRows > 0)
        reason.withCount(QStringLiteral("skipped"), db.skippedRows);
    return reason;
}
} // namespace

// Every database-state change goes through here, so listeners hear about each one; a direct write
// to dbState, as in the backup loop, is seen only with the next call.
void DeviceProvider::_db(DbLoadState state) {
    dbState = std::move(state);
    notifyListeners();
}

void DeviceProvider::_dbLog(const QString &text, const Reason &reason) {
    // Tool output goes into the log as an excerpt: it is shown, and a tool may print megabytes. Lines are
    // kept longer than a tool error's, since the load's own messages carry whole local paths.
    const QString line = OutputExcerpt{.lineLength = 1000}.of(text);
    QStringList log = dbState.log();
    QList<Reason> reasons = dbState.logReasons();
    log.append(line);
    // Aligns the reasons to the lines already in the log before the new pair is added, so the new
    // reason lands at the new line's index.
    reasons.resize(log.size() - 1);
    reasons.append(reason);
    capLog(log, reasons);
    _db(dbState.copyWith({.message = line, .log = log, .messageReason = reason, .logReasons = reasons}));
}

// Each phone gets its own folder under the support directory, keyed by udid. Creating it on a
// worker keeps a stalled share from blocking this thread; a failure throws a MessageException that
// callers turn into a failed or dropped load.
QCoro::Task<QString> DeviceProvider::_dbWorkDir(QString udid) {
    const QString dir = QDir(AppPaths::supportDir()).filePath(QStringLiteral("PhotosDb/") + udid);
    // The program's own folder may sit on a share that stopped answering (a home on NFS).
    const auto make = [dir] {
        if (!QDir().mkpath(dir))
            throw MessageException(
                QStringLiteral("Could not create the folder ") + dir,
                Reason(QStringLiteral("failure.could_not_create_folder")).with(QStringLiteral("path"), dir));
    };
    co_await runOnWorker(make);
    co_return dir;
}

// Parsing runs on a worker; the coroutine resumes here with the shared, immutable result, and
// parse errors are thrown through the await.
QCoro::Task<std::shared_ptr<const PhotoDatabase>> DeviceProvider::_parseInBackground(QString path) {
    // Only the path goes in and the parsed database comes out.
    auto parse = [path] { return std::make_shared<const PhotoDatabase>(PhotosDbParser::parse(path)); };
    std::shared_ptr<const PhotoDatabase> db = co_await runOnWorker(parse);
    co_return db;
}

// The staged set is checked against `stands` both before and after the parse. If either check
// fails, the set is dropped unparsed or unplaced; if the parse or the placing throws, the set is
// dropped and the exception is rethrown afterwards.
QCoro::Task<std::shared_ptr<const PhotoDatabase>>
DeviceProvider::_parseFetched(QString staging, QString work, std::function<bool()> stands) {
    const PhotosDbParser::StagedSet set{staging};
    // The exception is kept here because co_await may not appear inside a catch handler, and
    // dropping the staged set needs one.
    std::exception_ptr failure;
    try {
        if (stands()) {
            std::shared_ptr<const PhotoDatabase> db = co_await _parseInBackground(set.database());
            if (stands()) {
                co_await PhotosDbParser::putInPlace(set, work);
                // On this path the staging folder is handed to putInPlace and not dropped below.
                co_return db;
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    co_await PhotosDbParser::dropStaged(set);
    if (failure)
        std::rethrow_exception(failure);
    co_return std::shared_ptr<const PhotoDatabase>();
}

// Keeps the log and the rest of the state and only marks the load failed with its text.
void DeviceProvider::failDbLoad(const QString &text, const Reason &reason) {
    _db(dbState.copyWith({.phase = DbPhase::failed, .error = text, .errorReason = reason}));
}

void DeviceProvider::resetDbState() {
    _db(DbLoadState());
}

// The backup's cancel is always sent. A direct read is aborted only while it is in progress, and
// only the transfers tagged with this provider's database owner; the flag makes the read report
// cancelled instead of failed.
void DeviceProvider::cancelDbLoad() {
    backups.cancel();
    if (dbState.phase() == DbPhase::readingDevice) {
        _dbReadCancelled = true;
        if (backend)
            backend->abortActive(_dbOwner());
    }
}

// Returns false when the direct read gave no result (no phone or backend, a load already busy, a
// reset running, PhotoData unreadable, or a throw). True covers done, cancelled and a load whose
// session moved on.
QCoro::Task<bool> DeviceProvider::loadPhotoDatabaseFromDevice() {
    if (!selectedUdid || !backend || dbState.busy() || _resetting())
        co_return false;
    _dbReadCancelled = false;
    // The generation and the udid are captured now; every later step asks `current` before writing
    // to the session.
    const int g = _generation;
    const QString udid = *selectedUdid;
    // Holding the shared_ptr keeps this backend alive for the read even if a reset clears
    // `backend` meanwhile.
    const std::shared_ptr<AfcBackend> source = backend;
    // The load belongs to the phone and the session it was asked for; its result reaches no other.
    const auto current = [this, g, udid] { return _bound(g, udid); };
    _db(dbState.copyWith({.phase = DbPhase::readingDevice, .message = QString()}));
    try {
        const QString work = co_await _dbWorkDir(udid);
        if (!current())
            co_return true;
        const std::optional<PhotosDbParser::StagedSet> staged =
            co_await PhotosDbParser::extractFromDevice(source, work, _dbOwner());
        // A set fetched for a session that ended, or after a cancel, is never parsed, so its
        // staging folder is removed here.
        if (staged && (!current() || _dbReadCancelled))
            co_await PhotosDbParser::dropStaged(*staged);
        if (!current())
            co_return true;
        if (_dbReadCancelled) {
            _db(dbState.copyWith({.phase = DbPhase::cancelled}));
            co_return true;
        }
        if (!staged) {
            _dbLog(QStringLiteral("PhotoData is not readable over AFC on this device."),
                   Reason(QStringLiteral("failure.photodata_not_readable"))
                       .with(QStringLiteral("file"), QStringLiteral("PhotoData")));
            _db(dbState.copyWith({.phase = DbPhase::idle}));
            co_return false;
        }
        _dbLog(QStringLiteral("Copied Photos.sqlite from the device (%1 bytes)").arg(staged->databaseBytes),
               Reason(QStringLiteral("status.db_copied"))
                   .with(QStringLiteral("file"), QStringLiteral("Photos.sqlite"))
                   .withCount(QStringLiteral("bytes"), staged->databaseBytes));
        _db(dbState.copyWith({.phase = DbPhase::parsing, .percent = dbNone}));
        // Parsed before it goes in place: a set that cannot be read never replaces the good one. (A named
        // function: g++ 12 destroys a temporary argument inside co_await twice.)
        const std::function<bool()> stands = current;
        // `stands` is passed so that the parse result is put in place only if the load still
        // belongs to this phone and generation.
        const std::shared_ptr<const PhotoDatabase> db = co_await _parseFetched(staged->folder, work, stands);
        // (No co_await inside a condition: g++ 12 evaluates it whatever the condition's other operands say.)
        bool merged = false;
        // _applyDb answers false when the generation changed during its worker step; then nothing
        // is logged and the phase stays parsing for the new session to reset.
        if (db && current())
            merged = co_await _applyDb(db);
        if (merged && current()) {
            _dbLog(parsedLine(*db), parsedReason(*db));
            _db(dbState.copyWith({.phase = DbPhase::done, .percent = 1.0}));
        }
        co_return true;
    } catch (const std::exception &e) {
        // A throw after the session moved on is silent: the state belongs to another session now.
        if (!current())
            co_return true;
        if (_dbReadCancelled) {
            _db(dbState.copyWith({.phase = DbPhase::cancelled}));
            co_return true;
        }
        _dbLog(QStringLiteral("Direct read failed: ") + exceptionText(e),
               Reason(QStringLiteral("failure.direct_read_failed"))
                   .withCause(QStringLiteral("cause"), exceptionReason(e), exceptionText(e)));
        _db(dbState.copyWith({.phase = DbPhase::idle}));
        co_return false;
    }
}

// Decides whether a backup load can start without a password. True for an existing unencrypted
// backup, or for a new backup the phone will not encrypt. An encrypted existing backup fails with
// "manifest_encrypted"; an encrypting phone asks for a password.
QCoro::Task<bool> DeviceProvider::prepareDbLoad(bool useExisting) {
    if (!selectedUdid || _resetting())
        co_return false;
    const QString udid = *selectedUdid;
    const int g = _generation;
    const auto current = [this, g, udid] { return _bound(g, udid); };
    _db(dbState.copyWith({.phase = DbPhase::checking, .message = QString()}));
    // A reset meanwhile belongs to another session: its state is left as the reset made it.
    const QString root = co_await settings.resolveBackupDir();
    if (!current())
        co_return false;
    bool existing = false;
    if (useExisting) {
        existing = co_await backups.existingBackup(root, udid);
        if (!current())
            co_return false;
    }
    if (existing) {
        const bool encrypted = co_await backups.isBackupEncrypted(root, udid);
        if (!current())
            co_return false;
        if (encrypted) {
            // Starts from a fresh state rather than copyWith, so the previous log is not shown
            // with this failure.
            _db(DbLoadState().copyWith(
                {.phase = DbPhase::failed, .error = QStringLiteral("manifest_encrypted")}));
            co_return false;
        }
        _db(DbLoadState());
        co_return true;
    }
    const std::optional<bool> encrypts = co_await devices.backupWillEncrypt(udid);
    if (!current())
        co_return false;
    // An unknown answer (nullopt) counts as not encrypting, so the load proceeds without a
    // password.
    if (encrypts != true) {
        _db(DbLoadState());
        co_return true;
    }
    _db(DbLoadState().copyWith({.phase = DbPhase::needPassword}));
    co_return false;
}

QCoro::Task<> DeviceProvider::loadPhotoDatabase(bool deleteBackupAfter, bool useExisting,
                                                std::optional<QString> password, bool restoreEncryption) {
    if (!selectedUdid || dbState.busy() || _resetting())
        co_return;
    // Held until the coroutine ends, this keeps _settled false, so shutdown waits for the
    // encryption to be switched back on.
    const _LastingWork lasting(_lastingWork);
    const QString udid = *selectedUdid;
    // Clears a cancel left from an earlier load, so it cannot end this one at its first check.
    backups.resetCancel();
    const int g = _generation;
    // After a device reset the load stops for the old phone (only its encryption is still switched back on)
    // and leaves the new session's state alone.
    const auto current = [this, g, udid] { return _bound(g, udid); };
    // Set only after the phone accepted switching encryption off; no co_return follows it inside
    // the try, so the restore at the end is reached whenever it is true.
    bool switchedOff = false;
    try {
        const QString root = co_await settings.resolveBackupDir();
        if (!current())
            co_return;
        bool reuse = false;
        if (useExisting) {
            reuse = co_await backups.existingBackup(root, udid);
            if (!current())
                co_return;
        }
        // Once true, the parse step is skipped; the encryption restore below still runs.
        bool ended = false; // the load reached cancelled or failed before parsing, or the session changed
        if (!reuse) {
            // An empty password is treated as none: encryption is left as it is and the backup
            // runs as the phone is set.
            if (password && !password->isEmpty()) {
                _db(dbState.copyWith({.phase = DbPhase::disablingEncryption, .message = QString()}));
                try {
                    const QString output = co_await backups.setEncryption(udid, false, *password);
                    switchedOff = true;
                    if (current())
                        _dbLog(output);
                } catch (const BackupException &e) {
                    if (current())
                        _db(dbState.copyWith(
                            {.phase = DbPhase::failed, .error = e.message, .errorReason = e.reason()}));
                    co_return;
                }
            }
            ended = !current();
            // A cancel while the encryption was being switched off ends the load here: the backup would
            // start afresh and forget it.
            if (!ended && backups.cancelled) {
                _db(dbState.copyWith({.phase = DbPhase::cancelled}));
                ended = true;
            }
        }
        if (!reuse && !ended) {
            _db(dbState.copyWith({.phase = DbPhase::backingUp, .percent = 0.0, .message = QString()}));
            bool sawCancel = false, sawFailure = false;
            QCoro::AsyncGenerator<BackupProgress> events = backups.backup(udid, root);
            // Events after the session moved on are still consumed but touch nothing, so the
            // backup runs to its end.
            QCORO_FOREACH(const BackupProgress &event, events) {
                if (!current())
                    continue;
                switch (event.phase) {
                case BackupPhase::finished:
                    // Written without a notification; the parsing phase that follows replaces this
                    // percent anyway.
                    dbState = dbState.copyWith({.percent = 1.0});
                    break;
                case BackupPhase::failed:
                    _dbLog(event.message, event.reason);
                    sawFailure = true;
                    break;
                case BackupPhase::cancelled:
                    sawCancel = true;
                    break;
                default: {
                    // A progress event without a fraction leaves the percent field unset, as
                    // `percent` is default-built.
                    DbField<double> percent;
                    if (event.fraction)
                        percent = *event.fraction;
                    if (event.message.isEmpty()) {
                        _db(dbState.copyWith({.percent = percent}));
                        break;
                    }
                    const QString line = outputExcerpt(event.message);
                    // A run of percentage lines occupies one log line, replaced in place.
                    QStringList log = dbState.log();
                    QList<Reason> reasons = dbState.logReasons();
                    reasons.resize(log.size());
                    // For example, "Backing up 40%" followed by "Backing up 41%" overwrites the
                    // last line and clears its reason; a line without '%' is appended as usual.
                    if (!log.isEmpty() && log.last().contains(u'%') && line.contains(u'%')) {
                        log.last() = line;
                        reasons.last() = Reason();
                    } else {
                        log.append(line);
                    }
                    capLog(log, reasons);
                    _db(dbState.copyWith(
                        {.percent = percent, .message = line, .log = log, .logReasons = reasons}));
                    break;
                }
                }
            }
            // The order matters: a changed session wins over a cancel, and a cancel wins over a
            // failure when both were seen.
            if (!current()) {
                ended = true;
            } else if (sawCancel) {
                _db(dbState.copyWith({.phase = DbPhase::cancelled}));
                ended = true;
            } else if (sawFailure) {
                _db(dbState.copyWith({.phase = DbPhase::failed, .error = QStringLiteral("backup_failed")}));
                ended = true;
            }
        }
        // Also catches a cancel on the reuse path, where no backup ran to report one.
        if (!ended && backups.cancelled) {
            _db(dbState.copyWith({.phase = DbPhase::cancelled}));
            ended = true;
        }
        if (!ended) {
            _db(dbState.copyWith({.phase = DbPhase::parsing, .percent = dbNone}));
            const QString work = co_await _dbWorkDir(udid);
            std::optional<PhotosDbParser::StagedSet> staged;
            // Extraction reads the backup folder named by the udid under the backup root; when the
            // session changed, nothing is extracted, and db stays empty.
            if (current())
                staged = co_await PhotosDbParser::extractFromBackup(QDir(root).filePath(udid), work);
            std::shared_ptr<const PhotoDatabase> db;
            const std::function<bool()> stands = current;
            if (staged)
                db = co_await _parseFetched(staged->folder, work, stands);
            bool merged = false;
            if (db && current())
                merged = co_await _applyDb(db);
            if (merged && current()) {
                _dbLog(parsedLine(*db), parsedReason(*db));
                if (deleteBackupAfter) {
                    try {
                        // A backup that cannot be deleted does not fail a load whose database is
                        // already merged.
                        co_await backups.deleteBackup(root, udid);
                    } catch (...) {
                    }
                }
                if (current())
                    _db(dbState.copyWith({.phase = DbPhase::done, .percent = 1.0}));
            }
        }
    } catch (const PhotosDbException &e) {
        if (current())
            _db(dbState.copyWith({.phase = DbPhase::failed, .error = e.message, .errorReason = e.reason()}));
    } catch (const std::exception &e) {
        if (current())
            _db(dbState.copyWith(
                {.phase = DbPhase::failed, .error = exceptionText(e), .errorReason = exceptionReason(e)}));
    }

    // Runs even after the session moved on (only the state writes are guarded), so the phone is
    // not left with encryption off. restoreEncryption false leaves it off on purpose.
    if (switchedOff && restoreEncryption) {
        // The outcome phase is saved and put back after the restore, so done, failed or cancelled
        // remains what the screen shows.
        const DbPhase ended = dbState.phase();
        if (current())
            _db(dbState.copyWith({.phase = DbPhase::restoringEncryption}));
        try {
            // The password is set here: switchedOff is raised only after switching off with a
            // non-empty password.
            const QString output = co_await backups.setEncryption(udid, true, *password);
            if (current())
                _dbLog(output);
        } catch (const std::exception &e) {
            if (current())
                _dbLog(QStringLiteral("Could not re-enable encryption: ") + exceptionText(e),
                       Reason(QStringLiteral("failure.reenable_encryption"))
                           .withCause(QStringLiteral("cause"), exceptionReason(e), exceptionText(e)));
        }
        if (current())
            _db(dbState.copyWith({.phase = ended}));
    }
}

// Loads the cached database for the selected phone, but only when none is loaded yet. An unusable
// set is deleted quietly, and a set that fails to parse or merge is deleted and reported through
// pollError.
QCoro::Task<> DeviceProvider::_tryLoadCachedDb() {
    if (photoDb || !selectedUdid)
        co_return;
    const int g = _generation;
    const QString udid = *selectedUdid;
    const auto current = [this, g, udid] { return _bound(g, udid); };
    // The same path _dbWorkDir builds, computed here so the drop also works when creating the
    // folder failed.
    const QString folder = QDir(AppPaths::supportDir()).filePath(QStringLiteral("PhotosDb/") + udid);
    const auto drop = [folder] { QDir(folder).removeRecursively(); };
    std::optional<QString> failure;
    Reason failureReason;
    try {
        const QString work = co_await _dbWorkDir(udid);
        const auto look = [work] { return PhotosDbParser::cachedSet(work); };
        const PhotosDbParser::CachedSet cached = co_await runOnWorker(look);
        if (cached.found == PhotosDbParser::CachedSet::Found::unusable) {
            // Not the set as it was written (a database without its log, from an older copy): read, it would
            // show changes the phone made as never made. The refresh writes a whole one.
            co_await runOnWorker(drop);
            co_return;
        }
        if (cached.found == PhotosDbParser::CachedSet::Found::none)
            co_return;
        const std::shared_ptr<const PhotoDatabase> db = co_await _parseInBackground(cached.database);
        if (!current())
            co_return;
        const bool merged = co_await _applyDb(db);
        if (!merged || !current())
            co_return;
        // _applyDb itself does not notify, so listeners learn of the merged metadata here.
        notifyListeners();
    } catch (const std::exception &e) {
        failure = exceptionText(e);
        failureReason = exceptionReason(e);
    }
    // A failure is reported only for the session that asked; after a reset nothing is dropped or
    // shown.
    if (!failure || !current())
        co_return;
    // A damaged cache is dropped; the next load writes a fresh one.
    try {
        co_await runOnWorker(drop);
    } catch (...) {
    }
    if (!current())
        co_return;
    pollError = *failure;
    pollReason = failureReason;
    notifyListeners();
}

namespace {

// What merging a database into a list of items writes, by position in the list. Worked out on a worker from
// what never changes in an item (its path and name, so its key) and a copy of the live-photo links.
struct DbMerge {
    // One live-photo pairing found in the list, by index: the photo, its video, and whether the
    // pairing must be undone.
    struct Live {
        qsizetype photo;
        qsizetype video;
        bool dissolve; // the video is a library asset of its own
    };
    // One list item matched to a database asset, with the ids of the albums holding its key.
    struct Asset {
        qsizetype item;
        const AssetMeta *meta;
        QSet<int> albums;
    };
    std::vector<Live> live;
    std::vector<Asset> assets;
    int missing = 0;
};

// An item's paired video as the merge found it, by the item's position.
struct LiveLink {
    qsizetype photo;
    QString video;
};

// Positions in keys match positions in list. Paths map to indices, so when two items share a path,
// the later index wins. A link whose video path is not in the list is ignored.
DbMerge planMerge(const MediaList &list, const std::vector<LiveLink> &links, const PhotoDatabase &db,
                  const QStringList &keys) {
    DbMerge plan;
    QHash<QString, qsizetype> byPath;
    byPath.reserve(list.size());
    for (qsizetype i = 0; i < list.size(); ++i)
        byPath.insert(list[i]->path(), i);
    for (const LiveLink &link : links) {
        const auto video = byPath.constFind(link.video);
        if (video != byPath.constEnd())
            plan.live.push_back({link.photo, *video, db.assets.contains(keys[*video])});
    }
    QHash<QString, QSet<int>> albumsByKey;
    for (const Album &album : db.albums) {
        // Albums with negative ids are left out of every item's albumIds.
        if (album.id < 0)
            continue;
        for (const QString &key : album.keys)
            albumsByKey[key].insert(album.id);
    }
    for (qsizetype i = 0; i < list.size(); ++i) {
        if (const AssetMeta *meta = db.assets.find(keys[i]))
            plan.assets.push_back({i, meta, albumsByKey.value(keys[i])});
    }
    return plan;
}

} // namespace

// Merges db into `list`, or into the current items when none is given. The plan is computed on a
// worker from a snapshot, and the writes happen here. For the items, the plan is recomputed
// whenever they changed during the worker step. On success photoDb is replaced, libraryVersion is
// raised, and the missing count is stored.
QCoro::Task<bool> DeviceProvider::_applyDb(std::shared_ptr<const PhotoDatabase> db, std::shared_ptr<MediaList> list) {
    const int g = _generation;
    const bool intoItems = !list;
    // Loops only for the items: a given list belongs to the caller, and nothing else changes it
    // meanwhile.
    while (true) {
        if (intoItems)
            list = items;
        // A copy of the list and of the links the merge may change: the worker reads only these and the
        // items' paths and names, which never change.
        const MediaList snapshot = *list;
        std::vector<LiveLink> links;
        for (qsizetype i = 0; i < snapshot.size(); ++i) {
            if (const std::optional<QString> &video = snapshot[i]->liveVideoPath)
                links.push_back({i, *video});
        }
        auto plan = [snapshot, links = std::move(links), db] {
            QStringList keys;
            keys.reserve(snapshot.size());
            for (const MediaItemPtr &item : snapshot)
                keys << item->dbKey();
            DbMerge merge = planMerge(snapshot, links, *db, keys);
            merge.missing = _recountMissingFiles(keys, *db);
            return merge;
        };
        const DbMerge merge = co_await runOnWorker(std::move(plan));
        // After a reset, nothing is written: the list belongs to a session that is gone.
        if (_stale(g))
            co_return false;
        // The items changed meanwhile (a rescan, a delete): worked out again for the list as it is.
        if (intoItems && (items != list || items->constData() != snapshot.constData() ||
                          items->size() != snapshot.size()))
            continue;
        const MediaList &target = *list;
        for (const DbMerge::Live &live : merge.live) {
            const MediaItemPtr &photo = target[live.photo];
            const MediaItemPtr &video = target[live.video];
            if (live.dissolve) {
                video->isLiveCompanion = false;
                photo->liveVideoPath.reset();
                if (photo->type == MediaType::livePhoto)
                    photo->type = MediaType::photo;
            } else {
                video->isLiveCompanion = true;
            }
        }
        for (const DbMerge::Asset &found : merge.assets) {
            MediaItem &item = *target[found.item];
            const AssetMeta &asset = *found.meta;
            // Flags always follow the database; the measurements and size below fill only fields
            // the item lacks, and a database creation date replaces the item's.
            item.hidden = asset.hidden;
            item.favorite = asset.favorite;
            item.trashed = asset.trashed;
            if (asset.created)
                item.created = asset.created;
            if (!item.width)
                item.width = asset.width;
            if (!item.height)
                item.height = asset.height;
            if (!item.duration)
                item.duration = asset.duration;
            if (!item.latitude)
                item.latitude = asset.latitude;
            if (!item.longitude)
                item.longitude = asset.longitude;
            if (item.size == 0 && asset.fileSize)
                item.size = *asset.fileSize;
            // Replaced as a whole, so an item taken out of all albums loses its old ids.
            item.albumIds = found.albums;
        }
        // The old database is released on a worker, as destroying it can be heavy; photoDb takes
        // the new one.
        releaseOnWorker(std::exchange(photoDb, std::move(db)));
        ++libraryVersion;
        missingFileCount = merge.missing;
        co_return true;
    }
}

// Counts the database assets that are not trashed and whose key is not among the items. For
// example, assets A, B and C (with C trashed) against keys {A} give 1, for B.
int DeviceProvider::_recountMissingFiles(const QStringList &keys, const PhotoDatabase &db) {
    const QSet<QString> present(keys.cbegin(), keys.cend());
    int missing = 0;
    for (const AssetMeta &asset : db.assets)
        missing += !asset.trashed && !present.contains(asset.key) ? 1 : 0;
    return missing;
}
