/*
 * Builds SQLite files for tests and runs the parser's extraction steps on them. PhotosDb makes a
 * fresh file, creates its tables from its flags and then fills them. BackupFolder collects rows
 * and content files, then writes Manifest.db from those rows. Every write goes through exec,
 * insert and bind, which throw std::runtime_error on any SQLite failure; each caller closes its
 * handle before rethrowing.
 */
#include "photos_fixture.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimeZone>

#include <sqlite3.h>

#include <stdexcept>

namespace photos_fixture {

namespace {

// sqlite3_exec runs every statement in the text; on failure SQLite's message, or "?" when it gives
// none, is freed before the throw, with the SQL appended to help find the failing statement.
void exec(sqlite3 *db, const QString &sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql.toUtf8().constData(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = std::string(error ? error : "?") + " in: " + sql.toStdString();
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

// Doubles any embedded double quote and wraps the name, so a"b becomes "a""b"; this lets the odd
// table and column names of extraJoinTables through as identifiers.
QString quoted(const QString &name) {
    QString n = name;
    n.replace('"', "\"\"");
    return '"' + n + '"';
}

// Picks the SQLite storage class from the QVariant's type: invalid or null becomes NULL; Int,
// LongLong, UInt and Bool become integers (true is 1); Double and Float become reals; QByteArray
// becomes a blob. Any other type, a QDateTime for example, is written as its toString() text.
// SQLITE_TRANSIENT makes SQLite copy the bytes, which the local arrays need because they die at
// the end of their case.
void bind(sqlite3_stmt *st, int index, const QVariant &v) {
    if (!v.isValid() || v.isNull()) {
        sqlite3_bind_null(st, index);
        return;
    }
    switch (v.typeId()) {
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::Bool:
        sqlite3_bind_int64(st, index, v.toLongLong());
        break;
    case QMetaType::Double:
    case QMetaType::Float:
        sqlite3_bind_double(st, index, v.toDouble());
        break;
    case QMetaType::QByteArray: {
        const QByteArray b = v.toByteArray();
        sqlite3_bind_blob(st, index, b.constData(), int(b.size()), SQLITE_TRANSIENT);
        break;
    }
    default: {
        const QByteArray t = v.toString().toUtf8();
        sqlite3_bind_text(st, index, t.constData(), int(t.size()), SQLITE_TRANSIENT);
    }
    }
}

// Inserts one row; only the named columns are written.
void insert(sqlite3 *db, const QString &table, const QStringList &columns, const QVariantList &values) {
    // Builds one quoted name and one placeholder per column; for example {Z_PK, ZASSET} on the
    // attributes table gives INSERT INTO "ZADDITIONALASSETATTRIBUTES" ("Z_PK", "ZASSET") VALUES
    // (?, ?).
    QStringList names, marks;
    for (const QString &c : columns) {
        names << quoted(c);
        marks << "?";
    }
    const QString sql =
        "INSERT INTO " + quoted(table) + " (" + names.join(", ") + ") VALUES (" + marks.join(", ") + ")";
    sqlite3_stmt *st = nullptr;
    if (sqlite3_prepare_v2(db, sql.toUtf8().constData(), -1, &st, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql.toStdString());
    // Values are bound by position, starting at 1. Any placeholder left without a value stays
    // NULL.
    for (int i = 0; i < values.size(); ++i)
        bind(st, i + 1, values.at(i));
    const int rc = sqlite3_step(st);
    // The statement is finalized before rc is checked, so it is released on the throwing path too.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE)
        throw std::runtime_error(std::string(sqlite3_errmsg(db)) + " in: " + sql.toStdString());
}

// Removes the file and its -wal, -shm and -journal companions, so each write starts from nothing;
// writeWal's later check for -wal and -shm then sees only files made by this run. The parent
// folder is created because sqlite3_open makes the file but not its folders.
sqlite3 *openFresh(const QString &path) {
    for (const char *suffix : {"", "-wal", "-shm", "-journal"})
        QFile::remove(path + suffix);
    QDir().mkpath(QFileInfo(path).absolutePath());
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create " + path.toStdString());
    return db;
}

// Asset columns of the real tables, in the declared order Core Data uses (Z_PK, Z_ENT, Z_OPT, then by name).
const QStringList kAssetColumns{"ZDATECREATED", "ZDIRECTORY",    "ZDURATION", "ZFAVORITE",
                                "ZFILENAME",    "ZHEIGHT",       "ZHIDDEN",   "ZLATITUDE",
                                "ZLONGITUDE",   "ZTRASHEDSTATE", "ZWIDTH"};
// Each name in kAssetColumns has an entry here, so create never writes a column without a type.
const QMap<QString, QString> kAssetTypes{
    {"ZDATECREATED", "TIMESTAMP"}, {"ZDIRECTORY", "VARCHAR"}, {"ZDURATION", "FLOAT"},
    {"ZFAVORITE", "INTEGER"},      {"ZFILENAME", "VARCHAR"},  {"ZHEIGHT", "INTEGER"},
    {"ZHIDDEN", "INTEGER"},        {"ZLATITUDE", "FLOAT"},    {"ZLONGITUDE", "FLOAT"},
    {"ZTRASHEDSTATE", "INTEGER"},  {"ZWIDTH", "INTEGER"}};

} // namespace

// sqlite3_open can hand back a handle even when it fails, so the handle is closed before the
// throw. A failing script also closes the handle and then rethrows.
void runSql(const QString &path, const QString &sql) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        throw std::runtime_error("cannot open " + path.toStdString());
    }
    try {
        exec(db, sql);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
}

// For example, 2001-01-02 00:00 UTC gives 86400.0. Earlier times come out negative, and any
// milliseconds are kept as a fraction.
double coreDataSeconds(const QDateTime &time) {
    const QDateTime epoch(QDate(2001, 1, 1), QTime(0, 0), QTimeZone::utc());
    return double(epoch.msecsTo(time)) / 1000.0;
}

// The fields are, in order: name, asset table, join table, album column, asset column.
Shape ios12() {
    return {"iOS 12", "ZGENERICASSET", "Z_26ASSETS", "Z_26ALBUMS", "Z_34ASSETS"};
}
Shape ios14() {
    return {"iOS 14", "ZASSET", "Z_26ASSETS", "Z_26ALBUMS", "Z_3ASSETS"};
}
Shape ios16() {
    return {"iOS 16", "ZASSET", "Z_28ASSETS", "Z_28ALBUMS", "Z_3ASSETS"};
}
Shape ios17() {
    return {"iOS 17", "ZASSET", "Z_33ASSETS", "Z_33ALBUMS", "Z_3ASSETS"};
}
// Oldest generation first, so a test looping over them covers each shape once.
QList<Shape> generations() {
    return {ios12(), ios14(), ios16(), ios17()};
}

// Builds the schema from the flags. The asset table gets Z_PK, Z_ENT and Z_OPT, then kAssetColumns
// in their order minus any omitted ones. The attributes table, its file-size column and its index
// are each optional. The album table always has ZTITLE, and has ZKIND and ZTRASHEDSTATE unless
// they are omitted.
void PhotosDb::create(sqlite3 *db) const {
    QStringList assetCols{"Z_PK INTEGER PRIMARY KEY", "Z_ENT INTEGER", "Z_OPT INTEGER"};
    for (const QString &c : kAssetColumns) {
        if (!omitAssetColumns.contains(c))
            assetCols << c + " " + kAssetTypes.value(c);
    }
    exec(db, "CREATE TABLE " + shape.assetTable + " (" + assetCols.join(", ") + ")");
    if (withAttributesTable) {
        exec(db, QString("CREATE TABLE ZADDITIONALASSETATTRIBUTES (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, "
                         "Z_OPT INTEGER, ZASSET INTEGER%1, ZORIGINALFILENAME VARCHAR)")
                     .arg(attributesHaveFileSize ? ", ZORIGINALFILESIZE INTEGER" : ""));
        if (attributesIndexed)
            exec(db, "CREATE INDEX ZADDITIONALASSETATTRIBUTES_ZASSET_INDEX ON ZADDITIONALASSETATTRIBUTES "
                     "(ZASSET)");
    }
    if (withAlbumTable) {
        QStringList albumCols{"Z_PK INTEGER PRIMARY KEY", "Z_ENT INTEGER", "Z_OPT INTEGER"};
        for (const QString &c : {QString("ZKIND"), QString("ZTRASHEDSTATE")}) {
            if (!omitAlbumColumns.contains(c))
                albumCols << c + " INTEGER";
        }
        albumCols << "ZTITLE VARCHAR";
        exec(db, "CREATE TABLE ZGENERICALBUM (" + albumCols.join(", ") + ")");
        // The ordering column is named from the asset column without its first two characters:
        // Z_3ASSETS gives Z_FOK_3ASSETS.
        const QString fok = "Z_FOK_" + shape.assetColumn.mid(2);
        // %2 appears twice and both places are filled. The key (album, asset) makes an album that
        // lists the same member twice fail in fill.
        exec(db, QString("CREATE TABLE %1 (%2 INTEGER, %3 INTEGER, %4 INTEGER, PRIMARY KEY (%2, %3))")
                     .arg(shape.joinTable, shape.albumColumn, shape.assetColumn, fok));
    }
    // Extra join tables get INTEGER columns only, with no key.
    for (const auto &[name, columns] : extraJoinTables) {
        QStringList cols;
        for (const QString &c : columns)
            cols << quoted(c) + " INTEGER";
        exec(db, "CREATE TABLE " + quoted(name) + " (" + cols.join(", ") + ")");
    }
    // Tables of the real model that the reader must leave alone.
    exec(db, "CREATE TABLE Z_METADATA (Z_VERSION INTEGER PRIMARY KEY, Z_UUID VARCHAR(255), Z_PLIST BLOB)");
    exec(db, "CREATE TABLE ZMOMENT (Z_PK INTEGER PRIMARY KEY, ZTITLE VARCHAR)");
}

// All rows go in one transaction, so writeWal's log holds them as a single commit. If anything
// throws, COMMIT is never reached and the caller's close discards the open transaction.
void PhotosDb::fill(sqlite3 *db) const {
    exec(db, "BEGIN");
    // Attribute keys count from 1 on their own, apart from asset keys. One attribute row is
    // written for every asset whenever the table exists; an invalid fileSize becomes NULL.
    qint64 attributePk = 1;
    for (const AssetRow &a : assets) {
        const QList<std::pair<QString, QVariant>> all{
            {"ZDATECREATED", a.created},  {"ZDIRECTORY", a.directory}, {"ZDURATION", a.duration},
            {"ZFAVORITE", a.favorite},    {"ZFILENAME", a.filename},   {"ZHEIGHT", a.height},
            {"ZHIDDEN", a.hidden},        {"ZLATITUDE", a.latitude},   {"ZLONGITUDE", a.longitude},
            {"ZTRASHEDSTATE", a.trashed}, {"ZWIDTH", a.width}};
        QStringList cols{"Z_PK", "Z_ENT", "Z_OPT"};
        // Every asset gets the same Z_ENT and Z_OPT.
        QVariantList values{a.pk, 3, 1};
        // Omitted columns are skipped here as in create, so the insert names only columns the
        // table has.
        for (const auto &[c, v] : all) {
            if (omitAssetColumns.contains(c))
                continue;
            cols << c;
            values << v;
        }
        insert(db, shape.assetTable, cols, values);
        if (withAttributesTable) {
            QStringList acols{"Z_PK", "ZASSET"};
            QVariantList avalues{attributePk++, a.pk};
            if (attributesHaveFileSize) {
                acols << "ZORIGINALFILESIZE";
                avalues << a.fileSize;
            }
            insert(db, "ZADDITIONALASSETATTRIBUTES", acols, avalues);
        }
    }
    if (withAlbumTable) {
        for (const AlbumRow &al : albums) {
            QStringList cols{"Z_PK", "Z_ENT", "ZTITLE"};
            // Albums get no Z_OPT value, so it stays NULL.
            QVariantList values{al.pk, 25, al.title};
            if (!omitAlbumColumns.contains("ZKIND")) {
                cols << "ZKIND";
                values << al.kind;
            }
            if (!omitAlbumColumns.contains("ZTRASHEDSTATE")) {
                cols << "ZTRASHEDSTATE";
                values << al.trashed;
            }
            insert(db, "ZGENERICALBUM", cols, values);
            // Members are numbered in list order in steps of 1024: members {7, 9, 4} get 1024,
            // 2048 and 3072.
            qint64 order = 1024;
            for (qint64 member : al.members) {
                insert(db, shape.joinTable,
                       {shape.albumColumn, shape.assetColumn, "Z_FOK_" + shape.assetColumn.mid(2)},
                       {al.pk, member, order});
                order += 1024;
            }
        }
    }
    // A table's columns are looked up by name in extraJoinTables, and the last match wins. A key
    // with no matching table leaves the column list empty, and insert then throws.
    for (auto it = extraJoinRows.cbegin(); it != extraJoinRows.cend(); ++it) {
        QStringList columns;
        for (const auto &[name, cols] : extraJoinTables) {
            if (name == it.key())
                columns = cols;
        }
        for (const QVariantList &row : it.value())
            insert(db, it.key(), columns, row);
    }
    exec(db, "COMMIT");
}

// Uses SQLite's default rollback journal, so after close the whole database is in the one file.
QString PhotosDb::write(const QString &path) const {
    sqlite3 *db = openFresh(path);
    try {
        create(db);
        fill(db);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    return path;
}

// The order of steps matters. Turning off autocheckpoint keeps commits out of the main file. The
// TRUNCATE checkpoint moves the schema into the main file and empties the log, so fill's commit
// lands only in the log. NO_CKPT_ON_CLOSE stops close from checkpointing and removing -wal, which
// the check after close relies on.
QString PhotosDb::writeWal(const QString &path) const {
    sqlite3 *db = openFresh(path);
    try {
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA wal_autocheckpoint=0");
        create(db);
        // The schema goes into the main file; the rows stay in the log.
        exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
        fill(db);
        int previous = 0;
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &previous);
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    if (!QFileInfo::exists(path + "-wal") || !QFileInfo::exists(path + "-shm"))
        throw std::runtime_error("the write-ahead log was not left behind");
    return path;
}

// Returns the lowercase hex SHA-1 (40 characters) of the UTF-8 text domain + "-" + relativePath.
QString BackupFolder::fileIdFor(const QString &domain, const QString &relativePath) {
    return QString::fromLatin1(
        QCryptographicHash::hash((domain + "-" + relativePath).toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Records the row first, then writes the content under the folder named by the ID's first two
// characters. An existing file is truncated, and a short write throws.
QString BackupFolder::addFile(const QString &domain, const QString &relativePath, const QByteArray &content) {
    const QString id = fileIdFor(domain, relativePath);
    addRow(id, domain, relativePath);
    const QString path = contentPath(id);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    return path;
}

// fileId and relativePath are QVariants, so a test can store NULL or a non-text value; bind
// decides the stored type.
void BackupFolder::addRow(const QVariant &fileId, const QString &domain, const QVariant &relativePath,
                          int flags) {
    _rows.append({fileId, domain, relativePath, flags});
}

// Writes a fresh Manifest.db with the Files table and its three indexes, plus an empty Properties
// table. Every row gets the same fixed eight-byte file blob.
QString BackupFolder::writeManifest() const {
    const QString path = dir + "/Manifest.db";
    sqlite3 *db = openFresh(path);
    try {
        // The schema of real manifests.
        exec(db,
             "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags INTEGER, "
             "file BLOB)");
        exec(db, "CREATE INDEX FilesDomainIdx ON Files(domain)");
        exec(db, "CREATE INDEX FilesRelativePathIdx ON Files(relativePath)");
        exec(db, "CREATE INDEX FilesFlagsIdx ON Files(flags)");
        exec(db, "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB)");
        for (const Row &r : _rows)
            insert(db, "Files", {"fileID", "domain", "relativePath", "flags", "file"},
                   {r.fileId, r.domain, r.relativePath, r.flags, QByteArray("bplist00")});
    } catch (...) {
        sqlite3_close(db);
        throw;
    }
    sqlite3_close(db);
    return path;
}

// A set missing from the device ends here with nullopt; otherwise the staged set goes straight to
// putInPlace.
QCoro::Task<std::optional<QString>> extractIntoPlace(std::shared_ptr<AfcBackend> backend, QString workDir,
                                                     AfcOwner owner) {
    const std::optional<PhotosDbParser::StagedSet> set =
        co_await PhotosDbParser::extractFromDevice(std::move(backend), workDir, owner);
    if (!set)
        co_return std::nullopt;
    co_return co_await PhotosDbParser::putInPlace(*set, workDir);
}

// extractFromBackup returns a set with no optional wrapper, so there is no empty case to pass on.
QCoro::Task<QString> extractIntoPlace(QString backupDir, QString workDir) {
    const PhotosDbParser::StagedSet set = co_await PhotosDbParser::extractFromBackup(backupDir, workDir);
    co_return co_await PhotosDbParser::putInPlace(set, workDir);
}

} // namespace photos_fixture
