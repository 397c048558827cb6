#pragma once

// Builders of test databases shaped like the phone's: Photos.sqlite of several iOS generations, and a device
// backup folder with its Manifest.db and content files.

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include "services/photos_db_parser.h"

struct sqlite3;

namespace photos_fixture {

// Runs an SQL script on a database file, creating it when missing.
void runSql(const QString &path, const QString &sql);

// Seconds since 2001-01-01 00:00:00 UTC, as the phone stores dates.
double coreDataSeconds(const QDateTime &time);

// The table shapes of one iOS generation. The album join table and its columns are numbered by the entity
// numbers of that version's model; real files also carry a Z_FOK_ ordering column.
struct Shape {
    QString name;
    QString assetTable;  // ZGENERICASSET (iOS 11 to 13) or ZASSET (iOS 14 and later)
    QString joinTable;   // Z_<n>ASSETS
    QString albumColumn; // Z_<n>ALBUMS
    QString assetColumn; // Z_<m>ASSETS
};

Shape ios12(); // ZGENERICASSET, Z_26ASSETS (Z_26ALBUMS, Z_34ASSETS)
Shape ios14(); // ZASSET, Z_26ASSETS (Z_26ALBUMS, Z_3ASSETS)
Shape ios16(); // ZASSET, Z_28ASSETS (Z_28ALBUMS, Z_3ASSETS)
Shape ios17(); // ZASSET, Z_33ASSETS (Z_33ALBUMS, Z_3ASSETS)
QList<Shape> generations();

// An invalid QVariant is stored as NULL; other values keep their SQLite type (integer, real, text, blob).
struct AssetRow {
    qint64 pk = 0;
    QVariant filename;
    QVariant directory = QStringLiteral("DCIM/100APPLE");
    QVariant hidden = 0;
    QVariant favorite = 0;
    QVariant trashed = 0;
    QVariant created;
    QVariant width;
    QVariant height;
    QVariant duration = 0.0;
    QVariant latitude = -180.0; // the phone's "no location"
    QVariant longitude = -180.0;
    QVariant fileSize; // a ZADDITIONALASSETATTRIBUTES row when valid
};

struct AlbumRow {
    qint64 pk = 0;
    QVariant title;
    QVariant kind = 2; // 2 user; 1500 and 3999 folders; 1505, 1506, 1508, 1509, 4000 smart
    QVariant trashed = 0;
    QList<qint64> members; // asset Z_PKs
};

// Photos.sqlite in the shape of one generation.
class PhotosDb {
public:
    explicit PhotosDb(Shape shape = ios14()) : shape(std::move(shape)) {}

    Shape shape;
    QList<AssetRow> assets;
    QList<AlbumRow> albums;
    QSet<QString> omitAssetColumns; // e.g. ZHIDDEN, ZDIRECTORY
    QSet<QString> omitAlbumColumns; // e.g. ZKIND, ZTRASHEDSTATE
    bool withAlbumTable = true;
    bool withAttributesTable = true;
    bool attributesHaveFileSize = true;
    // The index phones keep on ZADDITIONALASSETATTRIBUTES(ZASSET).
    bool attributesIndexed = true;
    // Further join tables: name -> columns in declared order (rows are not filled).
    QList<std::pair<QString, QStringList>> extraJoinTables;
    // Rows for the extra join tables: table -> rows of values in column order.
    QMap<QString, QList<QVariantList>> extraJoinRows;

    // A database in rollback-journal mode; returns the path.
    QString write(const QString &path) const;
    // A database left in WAL mode: the schema is in the main file, every row only in its -wal (the -shm
    // beside it), as a copy taken from a running phone looks.
    QString writeWal(const QString &path) const;

private:
    void create(sqlite3 *db) const;
    void fill(sqlite3 *db) const;
};

// A device's backup folder as idevicebackup2 writes it: Manifest.db (table Files) and each file's content at
// <first two characters of its fileID>/<fileID>, the fileID being the SHA-1 of domain + "-" + relativePath.
class BackupFolder {
public:
    explicit BackupFolder(QString dir) : dir(std::move(dir)) {}

    QString dir;

    static QString fileIdFor(const QString &domain, const QString &relativePath);
    // A backed-up file: its row and its content; returns the content's path.
    QString addFile(const QString &domain, const QString &relativePath, const QByteArray &content);
    // A row only, with any fileID (its content may be missing or placed by hand).
    void addRow(const QVariant &fileId, const QString &domain, const QVariant &relativePath, int flags = 1);
    QString contentPath(const QString &fileId) const { return dir + "/" + fileId.left(2) + "/" + fileId; }
    // Writes Manifest.db with the rows added so far.
    QString writeManifest() const;

private:
    struct Row {
        QVariant fileId;
        QString domain;
        QVariant relativePath;
        int flags;
    };
    QList<Row> _rows;
};

// The extractions as a load ends them, without its read in between: the staged set goes in place at once.
// The Photos.sqlite in place, or none when the phone yields no set.
QCoro::Task<std::optional<QString>> extractIntoPlace(std::shared_ptr<AfcBackend> backend, QString workDir,
                                                     AfcOwner owner);
QCoro::Task<QString> extractIntoPlace(QString backupDir, QString workDir);

} // namespace photos_fixture
