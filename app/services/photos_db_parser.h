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
    // kind, or whose text is longer than maxTextBytes, is left out and counted in skippedRows. The file is
    // a stranger's: no value longer than maxValueBytes is made, and reading stops once it has taken
    // more work than any real library needs.
    static PhotoDatabase parse(const QString &path);
    // Far above any real file name, folder or album title.
    static constexpr int maxTextBytes = 4096;
    // Far above any value the reader asks for; SQLite refuses to make a longer one.
    static constexpr int maxValueBytes = 1 << 20;

    // A set of database files fetched into a folder of its own beside the work folder. It goes in place of
    // the work folder's set with putInPlace once it has been read, or is dropped with dropStaged.
    struct StagedSet {
        QString folder;
        qint64 databaseBytes = 0; // the size of its Photos.sqlite, from the phone
        QString database() const { return folder + QStringLiteral("/Photos.sqlite"); }
    };

    // Copies Photos.sqlite and its companions from the phone into a staged set beside the work folder; none
    // when neither phone location yields a whole set, and the work folder stays as it was. Every download
    // carries owner, so that AfcBackend::abortActive(owner) stops them.
    // A database file whose size changed while it was copied has the whole set fetched again, this many
    // fetches in all; then the load fails and says so.
    static QCoro::Task<std::optional<StagedSet>> extractFromDevice(std::shared_ptr<AfcBackend> backend,
                                                                   QString workDir, AfcOwner owner);
    static constexpr int databaseFetches = 4;

    // Takes Photos.sqlite and its companions out of a device's backup folder (backup root joined with the
    // device id) into a staged set beside the work folder. Throws PhotosDbException.
    static QCoro::Task<StagedSet> extractFromBackup(QString backupDir, QString workDir);

    // Records a staged set and puts it in place of the work folder's set, so that a reader finds either the
    // earlier set or this one, whole; the Photos.sqlite in place. Where the file system cannot exchange two
    // folders, the earlier set's record goes first and this set's record last. Throws when it cannot.
    static QCoro::Task<QString> putInPlace(StagedSet set, QString workDir);
    // Removes a staged set that is not to be put in place.
    static QCoro::Task<> dropStaged(StagedSet set);

    // Phone folders that may hold the database, in the order tried.
    static const QStringList &deviceLocations();
    // Photos.sqlite, then its -wal and -shm: the database files a work folder holds.
    static const QStringList &databaseFileNames();
    // Beside them, the record of the set as it was put in place: the files that belong together, each by
    // its content.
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
    // A new empty folder beside workDir, for a set being fetched; the folders that an earlier run left
    // there (ended while it fetched) go first.
    static QCoro::Task<QString> _makeStaging(QString workDir);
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
