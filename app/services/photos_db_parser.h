#pragma once

#include "core/utils/errors.h"
#include "models/photo_database.h"
#include "services/afc_backend.h"

#include <QCoroTask>
#include <QDateTime>
#include <QString>

#include <memory>
#include <optional>

// A failure of the photo-library database or of a backup's manifest; callers read message.
class PhotosDbException : public ZarnicException {
public:
    explicit PhotosDbException(const QString &message, Reason reason = {})
        : ZarnicException(message, std::move(reason)), message(message) {}
    QString message;
};

// The SQLite library could not open a database file.
class SqliteException : public ZarnicException {
public:
    SqliteException(int code, const QString &message, Reason reason = {})
        : ZarnicException(QStringLiteral("SqliteException(%1): %2").arg(code).arg(message),
                          std::move(reason)),
          code(code), message(message) {}
    int code;
    QString message;
};

// Reads the phone's photo-library database (Photos.sqlite) and makes the local copy of it. Holds no state:
// parse is a pure function of the file and may run on any thread, each call with its own connection.
class PhotosDbParser {
public:
    PhotosDbParser() = default;

    // Core Data counts its dates from here.
    static const QDateTime &coreDataEpoch();

    // Reads a local copy (with its -wal and -shm beside it, when present), read-only. Throws
    // PhotosDbException for a missing file and for what SQLite reports once the file is open; an error
    // opening it is a SqliteException, also when one of the files is no regular file (a link, a FIFO),
    // which is refused at once. A row whose file name, folder, album id or title is of an unexpected
    // kind is left out and counted in skippedRows.
    static PhotoDatabase parse(const QString &path);

    // Copies Photos.sqlite and its companions from the phone into a fresh folder beside the work folder and,
    // once the set is whole, puts it in place of the work folder's set in one step; the local Photos.sqlite,
    // or none when neither phone location yields it. Without a whole set the work folder stays as it was.
    // Every download carries owner, so that AfcBackend::abortActive(owner) stops them.
    // A database file whose size changed while it was copied has the whole set fetched again, this many
    // fetches in all; then the load fails and says so.
    static QCoro::Task<std::optional<QString>> extractFromDevice(std::shared_ptr<AfcBackend> backend,
                                                                 QString workDir, AfcOwner owner);
    static constexpr int databaseFetches = 4;

    // Takes Photos.sqlite and its companions out of a device's backup folder (backup root joined with the
    // device id) and puts them in place of the work folder's set as extractFromDevice does; the local
    // Photos.sqlite. Throws PhotosDbException.
    static QCoro::Task<QString> extractFromBackup(QString backupDir, QString workDir);

    // Phone folders that may hold the database, in the order tried.
    static const QStringList &deviceLocations();
    // Photos.sqlite, then its -wal and -shm: the database files a work folder holds.
    static const QStringList &databaseFileNames();
    // Beside them, the record of the set as it was put in place: the files that belong together.
    static QString setRecordName() { return QStringLiteral("Photos.set"); }
    // Writes the record of the set that folder holds now. Throws when it cannot be written.
    static void recordSet(const QString &folder);

    // The set a work folder holds, as the next opening of the library reads it: usable only when it is
    // the set as it was put in place, with the companions it was written with. Looks at files: not for the
    // UI thread.
    struct CachedSet {
        enum class Found { none, usable, unusable };
        Found found = Found::none;
        QString database; // when usable
    };
    static CachedSet cachedSet(const QString &workDir);

private:
    static QCoro::Task<> _resetWorkDir(QString folder);
    // A new empty folder beside workDir, for a set being fetched.
    static QCoro::Task<QString> _makeStaging(QString workDir);
    // Records the set in staging and puts it in place of workDir's.
    static QCoro::Task<> _putSetInPlace(QString staging, QString workDir);
    static QCoro::Task<> _dropStaging(QString staging);
    // Fetches the set at remote into staging, again while one of its files changes on the phone; false when
    // the database could not be fetched, or kept changing (its phone path then in changed).
    static QCoro::Task<bool> _fetchFreshSet(std::shared_ptr<AfcBackend> backend, QString remote,
                                            QString staging, AfcOwner owner, QString *changed);
    // Throws when one of the database files at the phone location is there but not as a plain file.
    static QCoro::Task<> _refuseLinks(std::shared_ptr<AfcBackend> backend, QString location);
    // Fetches the database at remote into database, then its -wal and, with a log, its -shm; false when the
    // database itself could not be fetched. A CopySizeMismatch passes on, with the phone path of its file in
    // changed.
    static QCoro::Task<bool> _fetchSet(std::shared_ptr<AfcBackend> backend, QString remote, QString database,
                                       AfcOwner owner, QString *changed);
};
