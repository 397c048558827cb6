#include "services/photos_db_parser.h"

#include "core/utils/bounded_pool.h"
#include "core/utils/byte_sums.h"
#include "core/utils/worker.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QUrl>

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <variant>

namespace {

// ---- SQLite
// ------------------------------------------------------------------------------------------------

// One value of a result row, with SQLite's own storage class.
using Value = std::variant<std::monostate, qint64, double, QString, QByteArray>;

// Column and table names found in a database are written into SQL only in this form.
QString quoteIdentifier(const QString &name) {
    QString escaped = name;
    escaped.replace(u'"', QStringLiteral("\"\""));
    return u'"' + escaped + u'"';
}

class Statement {
public:
    Statement(sqlite3 *db, const QString &sql) : _db(db) {
        const QByteArray utf8 = sql.toUtf8();
        if (sqlite3_prepare_v2(db, utf8.constData(), int(utf8.size()), &_stmt, nullptr) != SQLITE_OK)
            fail();
        for (int i = 0; i < sqlite3_column_count(_stmt); ++i)
            _columns.insert(QString::fromUtf8(sqlite3_column_name(_stmt, i)), i);
    }
    ~Statement() { sqlite3_finalize(_stmt); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // Moves to the next row; false after the last one.
    bool next() {
        const int rc = sqlite3_step(_stmt);
        if (rc == SQLITE_ROW)
            return true;
        if (rc != SQLITE_DONE)
            fail();
        return false;
    }

    // The index of a result column, looked up once rather than per row.
    int column(const QString &name) const {
        const int i = _columns.value(name, -1);
        if (i < 0)
            throw MessageException(
                QStringLiteral("No column named ") + name,
                Reason(QStringLiteral("failure.no_column")).with(QStringLiteral("name"), name));
        return i;
    }
    sqlite3_stmt *handle() const { return _stmt; }

    Value value(const QString &column) const { return valueAt(this->column(column)); }

    Value valueAt(int i) const {
        switch (sqlite3_column_type(_stmt, i)) {
        case SQLITE_INTEGER:
            return qint64(sqlite3_column_int64(_stmt, i));
        case SQLITE_FLOAT:
            return sqlite3_column_double(_stmt, i);
        case SQLITE_TEXT: {
            const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, i));
            return QString::fromUtf8(text, sqlite3_column_bytes(_stmt, i));
        }
        case SQLITE_BLOB: {
            const auto *data = static_cast<const char *>(sqlite3_column_blob(_stmt, i));
            return QByteArray(data, sqlite3_column_bytes(_stmt, i));
        }
        default:
            return std::monostate{};
        }
    }

private:
    [[noreturn]] void fail() const {
        throw SqliteException(sqlite3_extended_errcode(_db), QString::fromUtf8(sqlite3_errmsg(_db)));
    }

    sqlite3 *_db;
    sqlite3_stmt *_stmt = nullptr;
    QHash<QString, int> _columns;
};

// The processor time of the calling thread, which a busy machine does not make longer.
std::chrono::nanoseconds threadCpuTime() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// How much reading one file may cost. The files are a stranger's: a crafted one can make every row of a
// small table cost seconds. Reading stops once it has taken more of its thread's processor time than a real
// file of that size needs many times over.
class WorkBudget {
public:
    explicit WorkBudget(qint64 fileBytes)
        : _allowed(std::chrono::seconds(2) + std::chrono::seconds(std::max<qint64>(fileBytes, 0) >> 22)),
          _start(threadCpuTime()), _lastLook(std::chrono::steady_clock::now()) {}

    // SQLite's progress handler, called every progressSteps instructions: nonzero stops the statement. The
    // processor time is asked for only every few milliseconds, which costs the reader nothing.
    static int check(void *self) {
        auto *budget = static_cast<WorkBudget *>(self);
        if (budget->_spent)
            return 1;
        const auto now = std::chrono::steady_clock::now();
        if (now - budget->_lastLook < std::chrono::milliseconds(20))
            return 0;
        budget->_lastLook = now;
        budget->_spent = threadCpuTime() - budget->_start > budget->_allowed;
        return budget->_spent ? 1 : 0;
    }
    static constexpr int progressSteps = 1000;

private:
    std::chrono::nanoseconds _allowed;
    std::chrono::nanoseconds _start;
    std::chrono::steady_clock::time_point _lastLook;
    bool _spent = false;
};

// A connection that is closed on every way out of its scope. No value it makes is longer than
// PhotosDbParser::maxValueBytes, and its statements stop once the budget of work for a file of fileBytes is
// spent.
class Connection {
public:
    Connection(const QString &path, int flags, qint64 fileBytes) : _budget(fileBytes) {
        const int rc = sqlite3_open_v2(QFile::encodeName(path).constData(), &_db, flags, nullptr);
        if (rc != SQLITE_OK) {
            const QString message =
                _db ? QString::fromUtf8(sqlite3_errmsg(_db)) : QString::fromUtf8(sqlite3_errstr(rc));
            sqlite3_close_v2(_db);
            _db = nullptr;
            throw SqliteException(rc, message);
        }
        sqlite3_extended_result_codes(_db, 1);
        sqlite3_limit(_db, SQLITE_LIMIT_LENGTH, PhotosDbParser::maxValueBytes);
        sqlite3_progress_handler(_db, WorkBudget::progressSteps, &WorkBudget::check, &_budget);
    }
    ~Connection() { sqlite3_close_v2(_db); }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    sqlite3 *handle() const { return _db; }

    QStringList tables() const {
        Statement st(_db, QStringLiteral("SELECT name FROM sqlite_master WHERE type='table'"));
        QStringList names;
        while (st.next()) {
            const Value v = st.value(QStringLiteral("name"));
            if (const auto *name = std::get_if<QString>(&v); name && !names.contains(*name))
                names << *name;
        }
        return names;
    }

    // Column names in declared order; the table name comes from the schema itself.
    QStringList columns(const QString &table) const {
        Statement st(_db, QStringLiteral("PRAGMA table_info(") + quoteIdentifier(table) + u')');
        QStringList names;
        while (st.next()) {
            const Value v = st.value(QStringLiteral("name"));
            if (const auto *name = std::get_if<QString>(&v))
                names << *name;
        }
        return names;
    }

private:
    WorkBudget _budget;
    sqlite3 *_db = nullptr;
};

// What a stranger's file that asked too much of the reader is told apart by; empty for other errors.
std::optional<PhotosDbException> overBudget(const SqliteException &e, const QString &file) {
    switch (e.code & 0xff) {
    case SQLITE_INTERRUPT:
        return PhotosDbException(
            file + QStringLiteral(" took more work to read than any real one does; reading it was stopped"),
            Reason(QStringLiteral("failure.db_over_budget")).with(QStringLiteral("file"), file));
    case SQLITE_TOOBIG:
        return PhotosDbException(
            file + QStringLiteral(" holds a value longer than any real one has; it was not read"),
            Reason(QStringLiteral("failure.db_value_too_long")).with(QStringLiteral("file"), file));
    default:
        return std::nullopt;
    }
}

Reason manifestNotFound() {
    return Reason(QStringLiteral("failure.manifest_not_found"))
        .with(QStringLiteral("file"), QStringLiteral("Manifest.db"));
}

// ---- value conversions
// -------------------------------------------------------------------------------------

// 2001-01-01 00:00:00 UTC in milliseconds since 1970; a constant, so that worker threads share nothing.
constexpr qint64 coreDataEpochMs = 978307200000;

bool truthy(const Value &v) {
    if (const auto *i = std::get_if<qint64>(&v))
        return *i != 0;
    if (const auto *d = std::get_if<double>(&v))
        return *d != 0.0;
    return false;
}

std::optional<double> toDouble(const Value &v) {
    if (const auto *i = std::get_if<qint64>(&v))
        return double(*i);
    if (const auto *d = std::get_if<double>(&v))
        return *d;
    return std::nullopt;
}

std::optional<qint64> toInt(const Value &v) {
    if (const auto *i = std::get_if<qint64>(&v))
        return *i;
    if (const auto *d = std::get_if<double>(&v)) {
        if (!std::isfinite(*d))
            return std::nullopt;
        const double t = std::trunc(*d);
        // 2^63 is exact as a double; anything at or beyond it saturates.
        if (t >= 9223372036854775808.0)
            return std::numeric_limits<qint64>::max();
        if (t <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(t);
    }
    return std::nullopt;
}

std::optional<QDateTime> toDate(const Value &v) {
    const auto seconds = toDouble(v);
    if (!seconds || !std::isfinite(*seconds))
        return std::nullopt;
    const double ms = std::round(*seconds * 1000.0) + double(coreDataEpochMs);
    // Beyond a hundred million days either way there is no calendar date to show.
    constexpr double limit = 8.64e15;
    if (!(std::fabs(ms) <= limit))
        return std::nullopt;
    // UTC needs no time-zone lookup (the local conversion asks the system for the zone on every call); it is
    // the same instant, and shown in local time.
    return QDateTime::fromMSecsSinceEpoch(qint64(ms), Qt::UTC);
}

std::optional<double> toCoord(const Value &v) {
    const auto d = toDouble(v);
    // The phone stores -180 for "no location".
    if (!d || std::isnan(*d) || *d == -180.0 || std::fabs(*d) > 180.0)
        return std::nullopt;
    return d;
}

// ---- parse
// ---------------------------------------------------------------------------------------------------

// Z_<digits>ASSETS: the many-to-many tables between albums and assets (their numbers change between
// versions).
bool isJoinTableName(const QString &name) {
    static const QString prefix = QStringLiteral("Z_"), suffix = QStringLiteral("ASSETS");
    if (!name.startsWith(prefix) || !name.endsWith(suffix) || name.size() <= prefix.size() + suffix.size())
        return false;
    for (qsizetype i = prefix.size(); i < name.size() - suffix.size(); ++i) {
        if (name.at(i) < u'0' || name.at(i) > u'9')
            return false;
    }
    return true;
}

int kindRank(AlbumKind kind) {
    switch (kind) {
    case AlbumKind::hidden:
        return 0;
    case AlbumKind::favorites:
        return 1;
    case AlbumKind::user:
        return 2;
    case AlbumKind::smart:
        return 3;
    case AlbumKind::folder:
        return 4;
    case AlbumKind::recentlyDeleted:
        return 5;
    }
    return 6;
}

std::optional<QString> greatestKey(const QSet<QString> &keys) {
    if (keys.isEmpty())
        return std::nullopt;
    // QString's operator< compares UTF-16 code units, which is character-code order.
    return *std::max_element(keys.cbegin(), keys.cend());
}

// Asset Z_PK -> position in the asset map; filled in Z_PK order as the table is read, sorted when it is not.
class PkIndex {
public:
    void reserve(qsizetype n) { _entries.reserve(std::size_t(n)); }
    void add(qint64 pk, qsizetype position) {
        _sorted = _sorted && (_entries.empty() || _entries.back().first < pk);
        _entries.emplace_back(pk, position);
    }
    void finish() {
        if (_sorted)
            return;
        // A later row with the same Z_PK cannot occur in a real table; keep the last one like a map would.
        std::stable_sort(_entries.begin(), _entries.end(),
                         [](const auto &a, const auto &b) { return a.first < b.first; });
        std::vector<std::pair<qint64, qsizetype>> unique;
        for (const auto &e : _entries) {
            if (!unique.empty() && unique.back().first == e.first)
                unique.back() = e;
            else
                unique.push_back(e);
        }
        _entries = std::move(unique);
        _sorted = true;
    }
    std::optional<qsizetype> find(qint64 pk) const {
        const auto it = std::lower_bound(_entries.cbegin(), _entries.cend(), pk,
                                         [](const auto &e, qint64 key) { return e.first < key; });
        if (it == _entries.cend() || it->first != pk)
            return std::nullopt;
        return it->second;
    }

private:
    std::vector<std::pair<qint64, qsizetype>> _entries;
    bool _sorted = true;
};

struct AssetPass {
    AssetMap assets;
    PkIndex keyByPk;
    int skipped = 0; // rows without a readable file name or directory
};

// ---- one asset row, read by column index
// ------------------------------------------------------------------

bool truthyAt(sqlite3_stmt *st, int i) {
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(st, i) != 0;
    case SQLITE_FLOAT:
        return sqlite3_column_double(st, i) != 0.0;
    default:
        return false;
    }
}

// The conversions above for one column of the current row, without going through a Value.
std::optional<double> doubleAt(sqlite3_stmt *st, int i) {
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
        return double(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(st, i);
    default:
        return std::nullopt;
    }
}

std::optional<qint64> intAt(sqlite3_stmt *st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_INTEGER)
        return qint64(sqlite3_column_int64(st, i));
    if (sqlite3_column_type(st, i) == SQLITE_FLOAT)
        return toInt(Value(sqlite3_column_double(st, i)));
    return std::nullopt;
}

std::optional<int> int32At(sqlite3_stmt *st, int i) {
    const auto v = intAt(st, i);
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())
        return std::nullopt;
    return int(*v);
}

std::optional<QDateTime> dateAt(sqlite3_stmt *st, int i) {
    const auto seconds = doubleAt(st, i);
    return seconds ? toDate(Value(*seconds)) : std::nullopt;
}

std::optional<double> coordAt(sqlite3_stmt *st, int i) {
    const auto d = doubleAt(st, i);
    return d ? toCoord(Value(*d)) : std::nullopt;
}

// Numbers only; the other kinds of value read as nothing, as in the conversions above.
Value numberAt(sqlite3_stmt *st, int i) {
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
        return qint64(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
        return sqlite3_column_double(st, i);
    default:
        return std::monostate{};
    }
}

// A cell that should hold text: its bytes, nothing (null), or odd, a value of another kind. An odd value
// reads as absent, and tells the row's reader that the row holds something it cannot use.
struct TextCell {
    std::optional<QByteArrayView> text;
    bool odd = false;
};

TextCell textAt(sqlite3_stmt *st, int i) {
    switch (sqlite3_column_type(st, i)) {
    case SQLITE_NULL:
        return {};
    case SQLITE_TEXT: {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(st, i));
        return {QByteArrayView(text, sqlite3_column_bytes(st, i)), false};
    }
    default:
        return {std::nullopt, true};
    }
}

bool withinTextBound(const TextCell &cell) {
    return !cell.text || cell.text->size() <= PhotosDbParser::maxTextBytes;
}

// Original file sizes by asset Z_PK, read in one scan of ZADDITIONALASSETATTRIBUTES: a lookup per asset row
// is quadratic in a file without an index on ZASSET. An asset's first row counts, as a subquery would give
// it.
class FileSizes {
public:
    void reserve(qsizetype n) { _entries.reserve(std::size_t(n)); }
    void add(qint64 asset, PackedOptional<qint64> size) {
        _sorted = _sorted && (_entries.empty() || _entries.back().asset <= asset);
        _entries.push_back({asset, size});
    }
    void finish() {
        if (!_sorted)
            std::stable_sort(_entries.begin(), _entries.end(),
                             [](const Entry &a, const Entry &b) { return a.asset < b.asset; });
        _entries.erase(std::unique(_entries.begin(), _entries.end(),
                                   [](const Entry &a, const Entry &b) { return a.asset == b.asset; }),
                       _entries.end());
        _sorted = true;
    }
    PackedOptional<qint64> find(qint64 asset) {
        // Assets are read in Z_PK order as a rule, so the match is most often the entry after the last one.
        auto from = _entries.cbegin(), to = _entries.cend();
        const auto hint = from + qsizetype(_next);
        if (hint != to && hint->asset == asset) {
            ++_next;
            return hint->size;
        }
        if (hint != to && hint->asset < asset)
            from = hint;
        else
            to = hint;
        const auto it =
            std::lower_bound(from, to, asset, [](const Entry &e, qint64 key) { return e.asset < key; });
        _next = std::size_t(it - _entries.cbegin());
        if (it == _entries.cend() || it->asset != asset)
            return std::nullopt;
        ++_next;
        return it->size;
    }

private:
    struct Entry {
        qint64 asset;
        PackedOptional<qint64> size;
    };
    std::vector<Entry> _entries;
    std::size_t _next = 0;
    bool _sorted = true;
};

bool isAscii(QByteArrayView bytes) {
    return std::all_of(bytes.cbegin(), bytes.cend(), [](char c) { return (unsigned char)c < 0x80; });
}

// Appends the upper-case form of UTF-8 text; plain ASCII (nearly every name on a phone) without a detour.
void appendUpper(QString &out, QByteArrayView bytes) {
    if (!isAscii(bytes)) {
        out += QString::fromUtf8(bytes).toUpper();
        return;
    }
    const qsizetype at = out.size();
    out.resize(at + bytes.size());
    QChar *dst = out.data() + at;
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        dst[i] = QChar(char16_t(c >= 'a' && c <= 'z' ? c - ('a' - 'A') : c));
    }
}

// "DIRECTORY/" for the directory text of a row: upper case, backslashes as "/". Rows share a few hundred
// directories, so each is built once and every key copies it.
class DirectoryPrefixes {
public:
    const QString &of(const std::optional<QByteArrayView> &raw) {
        const QByteArrayView bytes = raw ? *raw : QByteArrayView("DCIM");
        if (_hasLast && bytes == QByteArrayView(_lastRaw))
            return _last;
        QByteArray key = bytes.toByteArray();
        auto it = _known.find(key);
        if (it == _known.end()) {
            QString prefix;
            appendUpper(prefix, bytes);
            prefix.replace(u'\\', u'/');
            prefix += u'/';
            it = _known.insert(key, prefix);
        }
        _lastRaw = std::move(key);
        _last = *it;
        _hasLast = true;
        return _last;
    }

private:
    QHash<QByteArray, QString> _known;
    QByteArray _lastRaw;
    QString _last;
    bool _hasLast = false;
};

// One allocation per key: the shared directory prefix, then the upper-cased name.
QString keyOf(const QString &prefix, QByteArrayView name) {
    QString key;
    key.reserve(prefix.size() + name.size());
    key += prefix;
    appendUpper(key, name);
    return key;
}

// A bound for the table's size, to allocate once; capped so that odd Z_PK values cannot ask for much.
qsizetype expectedRows(const Connection &db, const QString &table) {
    try {
        Statement st(db.handle(), QStringLiteral("SELECT max(Z_PK) AS n FROM ") + quoteIdentifier(table));
        if (!st.next())
            return 0;
        const auto n = toInt(st.valueAt(0));
        return n ? std::clamp<qint64>(*n, 0, 4'000'000) : 0;
    } catch (const SqliteException &) {
        return 0;
    }
}

// The key a ZASSET value matches: Z_PKs are integers, and SQL compares an integral real equal to one.
std::optional<qint64> assetPkAt(sqlite3_stmt *st, int i) {
    if (sqlite3_column_type(st, i) == SQLITE_INTEGER)
        return qint64(sqlite3_column_int64(st, i));
    if (sqlite3_column_type(st, i) == SQLITE_FLOAT) {
        const double d = sqlite3_column_double(st, i);
        if (std::trunc(d) == d && std::fabs(d) < 9.0e18)
            return qint64(d);
    }
    return std::nullopt;
}

FileSizes readFileSizes(const Connection &db) {
    FileSizes sizes;
    sizes.reserve(expectedRows(db, QStringLiteral("ZADDITIONALASSETATTRIBUTES")));
    Statement st(db.handle(), QStringLiteral("SELECT ZASSET AS asset, ZORIGINALFILESIZE AS size FROM "
                                             "ZADDITIONALASSETATTRIBUTES"));
    const int cAsset = st.column("asset"), cSize = st.column("size");
    while (st.next()) {
        if (const auto asset = assetPkAt(st.handle(), cAsset))
            sizes.add(*asset, ByteSums::plausible(intAt(st.handle(), cSize)));
    }
    sizes.finish();
    return sizes;
}

AssetPass readAssets(const Connection &db, const QStringList &tables, const QString &table) {
    const QStringList cols = db.columns(table);
    const auto col = [&](const QString &name, const QString &fallback = QStringLiteral("NULL")) {
        return cols.contains(name) ? QStringLiteral("a.") + name : fallback;
    };
    const bool withSize = tables.contains(QStringLiteral("ZADDITIONALASSETATTRIBUTES")) &&
                          db.columns(QStringLiteral("ZADDITIONALASSETATTRIBUTES"))
                              .contains(QStringLiteral("ZORIGINALFILESIZE"));
    FileSizes sizes = withSize ? readFileSizes(db) : FileSizes();
    const QString sql =
        QStringLiteral("SELECT a.Z_PK AS pk, a.ZFILENAME AS filename, ") + col("ZDIRECTORY") +
        QStringLiteral(" AS directory, ") + col("ZHIDDEN", "0") + QStringLiteral(" AS hidden, ") +
        col("ZFAVORITE", "0") + QStringLiteral(" AS favorite, ") + col("ZTRASHEDSTATE", "0") +
        QStringLiteral(" AS trashed, ") + col("ZDATECREATED") + QStringLiteral(" AS created, ") +
        col("ZWIDTH") + QStringLiteral(" AS width, ") + col("ZHEIGHT") + QStringLiteral(" AS height, ") +
        col("ZDURATION") + QStringLiteral(" AS duration, ") + col("ZLATITUDE") + QStringLiteral(" AS lat, ") +
        col("ZLONGITUDE") + QStringLiteral(" AS lon") + QStringLiteral(" FROM ") + quoteIdentifier(table) +
        QStringLiteral(" a WHERE a.ZFILENAME IS NOT NULL");

    AssetPass pass;
    const qsizetype expected = expectedRows(db, table);
    pass.assets.reserve(expected);
    pass.keyByPk.reserve(expected);
    Statement st(db.handle(), sql);
    sqlite3_stmt *row = st.handle();
    const int cPk = st.column("pk"), cName = st.column("filename"), cDir = st.column("directory"),
              cHidden = st.column("hidden"), cFavorite = st.column("favorite"),
              cTrashed = st.column("trashed"), cCreated = st.column("created"), cWidth = st.column("width"),
              cHeight = st.column("height"), cDuration = st.column("duration"), cLat = st.column("lat"),
              cLon = st.column("lon");
    DirectoryPrefixes directories;
    while (st.next()) {
        // A name or folder of another kind than text, or longer than any real one, cannot make a key: that
        // row alone is left out, before anything of it is copied.
        const TextCell name = textAt(row, cName), directory = textAt(row, cDir);
        if (name.odd || directory.odd || !withinTextBound(name) || !withinTextBound(directory)) {
            ++pass.skipped;
            continue;
        }
        if (!name.text || name.text->isEmpty())
            continue;
        const QString &prefix = directories.of(directory.text);
        QString key = keyOf(prefix, *name.text);
        // Without a numeric Z_PK the asset still loads; no album can name it.
        const std::optional<qint64> pk = intAt(row, cPk);
        const qsizetype position = pass.assets.insert(AssetMeta{
            .key = std::move(key),
            .hidden = truthyAt(row, cHidden),
            .favorite = truthyAt(row, cFavorite),
            .trashed = truthyAt(row, cTrashed),
            .created = dateAt(row, cCreated),
            .width = int32At(row, cWidth),
            .height = int32At(row, cHeight),
            .duration = doubleAt(row, cDuration),
            .latitude = coordAt(row, cLat),
            .longitude = coordAt(row, cLon),
            .fileSize = pk ? sizes.find(*pk) : PackedOptional<qint64>(),
        });
        if (pk)
            pass.keyByPk.add(*pk, position);
    }
    pass.keyByPk.finish();
    return pass;
}

// Album Z_PK -> keys of its members, over every album-asset join table that the schema has.
QHash<qint64, QSet<QString>> readMembers(const Connection &db, const QStringList &tables,
                                         const AssetMap &assets, const PkIndex &keyByPk) {
    QHash<qint64, QSet<QString>> members;
    for (const QString &table : tables) {
        if (!isJoinTableName(table))
            continue;
        const QStringList cols = db.columns(table);
        const auto album = std::find_if(cols.cbegin(), cols.cend(),
                                        [](const QString &c) { return c.endsWith(QLatin1String("ALBUMS")); });
        if (album == cols.cend())
            continue;
        const auto asset = std::find_if(cols.cbegin(), cols.cend(), [&](const QString &c) {
            return c != *album && c.endsWith(QLatin1String("ASSETS"));
        });
        if (asset == cols.cend())
            continue;
        Statement st(db.handle(), QStringLiteral("SELECT ") + quoteIdentifier(*album) +
                                      QStringLiteral(" AS al, ") + quoteIdentifier(*asset) +
                                      QStringLiteral(" AS asset FROM ") + quoteIdentifier(table));
        const int cAlbum = st.column("al"), cAsset = st.column("asset");
        while (st.next()) {
            const auto al = toInt(numberAt(st.handle(), cAlbum));
            const auto pk = toInt(numberAt(st.handle(), cAsset));
            if (!al || !pk)
                continue;
            if (const auto position = keyByPk.find(*pk))
                members[*al].insert(assets.values().at(*position).key);
        }
    }
    return members;
}

// The albums worth showing; skipped counts the rows left out for a Z_PK or title that cannot be read.
QList<Album> readAlbums(const Connection &db, const QStringList &tables, const AssetMap &assets,
                        const PkIndex &keyByPk, int &skipped) {
    const QStringList cols = db.columns(QStringLiteral("ZGENERICALBUM"));
    const QString sql =
        QStringLiteral("SELECT Z_PK AS pk, ZTITLE AS title") +
        (cols.contains("ZKIND") ? QStringLiteral(", ZKIND AS kind") : QStringLiteral(", NULL AS kind")) +
        (cols.contains("ZTRASHEDSTATE") ? QStringLiteral(", ZTRASHEDSTATE AS trashed")
                                        : QStringLiteral(", 0 AS trashed")) +
        QStringLiteral(" FROM ZGENERICALBUM");
    Statement st(db.handle(), sql);
    const int cTitle = st.column("title");
    const QHash<qint64, QSet<QString>> members = readMembers(db, tables, assets, keyByPk);

    QList<Album> albums;
    while (st.next()) {
        const std::optional<qint64> id = toInt(st.value("pk"));
        const TextCell titleCell = textAt(st.handle(), cTitle);
        if (!id || titleCell.odd || !withinTextBound(titleCell)) {
            ++skipped;
            continue;
        }
        const qint64 pk = *id;
        const QString title = titleCell.text ? QString::fromUtf8(*titleCell.text).trimmed() : QString();
        const qint64 kindNumber = toInt(st.value("kind")).value_or(2);
        if (truthy(st.value("trashed")) || title.isEmpty())
            continue;
        // Real albums have non-negative ids; the built-in ones take the negative ones.
        if (pk < 0 || pk > std::numeric_limits<int>::max())
            continue;
        const AlbumKind kind = kindNumber == 2                            ? AlbumKind::user
                               : kindNumber == 1500 || kindNumber == 3999 ? AlbumKind::folder
                                                                          : AlbumKind::smart;
        const QSet<QString> keys = members.value(pk);
        if (kind == AlbumKind::folder || (kind == AlbumKind::smart && keys.isEmpty()))
            continue;
        albums.append(
            Album{.id = int(pk), .title = title, .kind = kind, .keys = keys, .coverKey = greatestKey(keys)});
    }
    return albums;
}

PhotoDatabase parseOpen(const Connection &db) {
    const QStringList tables = db.tables();
    QString assetTable;
    if (tables.contains(QStringLiteral("ZASSET")))
        assetTable = QStringLiteral("ZASSET");
    else if (tables.contains(QStringLiteral("ZGENERICASSET")))
        assetTable = QStringLiteral("ZGENERICASSET");
    else
        throw PhotosDbException(QStringLiteral("No asset table found (unsupported iOS version)"),
                                Reason(QStringLiteral("failure.no_asset_table"))
                                    .with(QStringLiteral("system"), QStringLiteral("iOS")));

    AssetPass pass = readAssets(db, tables, assetTable);
    PhotoDatabase result;
    result.skippedRows = pass.skipped;
    if (tables.contains(QStringLiteral("ZGENERICALBUM")))
        result.albums = readAlbums(db, tables, pass.assets, pass.keyByPk, result.skippedRows);
    result.assets = std::move(pass.assets);

    Album hidden{.id = Album::hiddenId, .title = QStringLiteral("Hidden"), .kind = AlbumKind::hidden};
    Album favorites{
        .id = Album::favoritesId, .title = QStringLiteral("Favorites"), .kind = AlbumKind::favorites};
    Album deleted{.id = Album::recentlyDeletedId,
                  .title = QStringLiteral("Recently Deleted"),
                  .kind = AlbumKind::recentlyDeleted};
    for (const AssetMeta &meta : result.assets) {
        if (meta.hidden && !meta.trashed)
            hidden.keys.insert(meta.key);
        if (meta.favorite && !meta.trashed)
            favorites.keys.insert(meta.key);
        if (meta.trashed)
            deleted.keys.insert(meta.key);
    }
    result.albums.insert(0, hidden);
    result.albums.insert(1, favorites);
    if (!deleted.keys.isEmpty())
        result.albums.append(deleted);

    std::stable_sort(result.albums.begin(), result.albums.end(), [](const Album &a, const Album &b) {
        const int ra = kindRank(a.kind), rb = kindRank(b.kind);
        if (ra != rb)
            return ra < rb;
        return a.title.toLower() < b.title.toLower();
    });
    result.loadedAt = QDateTime::currentDateTime();
    return result;
}

// ---- backup manifest
// ---------------------------------------------------------------------------------------

struct ManifestRow {
    QString fileId;
    QString relativePath;
};

// A fileID names a file of the backup: exactly 40 hexadecimal characters (a SHA-1).
bool isFileId(const QString &id) {
    if (id.size() != 40)
        return false;
    return std::all_of(id.cbegin(), id.cend(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

// The work-folder name of a manifest row: only the database and its two companions, and only at the place
// the phone keeps them, so that no other path of the manifest ever names a file here.
QString databaseFileName(const QString &relativePath) {
    static const QString folder = QStringLiteral("Media/PhotoData/");
    for (const QString &name : PhotosDbParser::databaseFileNames()) {
        if (relativePath.size() == folder.size() + name.size() && relativePath.startsWith(folder) &&
            relativePath.endsWith(name))
            return name;
    }
    return {};
}

// Errors that say something about the file's content; the others (permissions, I/O, a full disk) do not
// make a manifest look encrypted.
bool isContentError(int code) {
    switch (code & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_ERROR:
    case SQLITE_FORMAT:
    case SQLITE_SCHEMA:
    case SQLITE_MISMATCH:
        return true;
    default:
        return false;
    }
}

// The manifest is opened as an immutable file: SQLite then writes nothing beside it (no -shm or -wal, no
// locks), so a backup in a folder the program may not write to reads the same as any other.
QString immutableUri(const QString &path) {
    QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    url.setQuery(QStringLiteral("immutable=1"));
    return url.toString(QUrl::FullyEncoded);
}

// A descriptor that is closed on every way out of its scope; -1 when nothing was opened.
struct Descriptor {
    int fd = -1;
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
};

QString errnoText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// A file refused for what it is: a link, or something other than a regular file.
class FileRefused : public SqliteException {
public:
    enum class Why { link, notRegular };
    FileRefused(Why why, const QString &shown)
        : SqliteException(SQLITE_CANTOPEN, shown + ending(why),
                          Reason(why == Why::link ? QStringLiteral("failure.is_link")
                                                  : QStringLiteral("failure.not_regular_file"))
                              .with(QStringLiteral("path"), shown)),
          why(why) {}
    Why why;
    static QString ending(Why why) {
        return why == Why::link ? QStringLiteral(" is a symbolic link; it is not read")
                                : QStringLiteral(" is not a regular file; it is not read");
    }
};

// Opens a file for reading only when it is a regular file, never waiting: a FIFO or a device would hold an
// open or a read for good, and a link would bring in a file from elsewhere. -1 with errno ENOENT when
// nothing is there; throws what open or fstat refused, and FileRefused for anything that is no regular file.
int openRegularAt(int dirFd, const QByteArray &name, const QString &shown) {
    const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return -1;
        if (error == ELOOP)
            throw FileRefused(FileRefused::Why::link, shown);
        throw SqliteException(SQLITE_CANTOPEN,
                              QStringLiteral("Could not open %1: %2").arg(shown, errnoText(error)),
                              Reason(QStringLiteral("failure.could_not_open"))
                                  .with(QStringLiteral("path"), shown)
                                  .with(QStringLiteral("detail"), errnoText(error)));
    }
    Descriptor opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const QString why = errnoText(errno);
        throw SqliteException(SQLITE_CANTOPEN, QStringLiteral("Could not open %1: %2").arg(shown, why),
                              Reason(QStringLiteral("failure.could_not_open"))
                                  .with(QStringLiteral("path"), shown)
                                  .with(QStringLiteral("detail"), why));
    }
    if (!S_ISREG(st.st_mode))
        throw FileRefused(FileRefused::Why::notRegular, shown);
    // Reads from here on wait for the file as any read does.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    opened.fd = -1;
    return fd;
}

int openRegular(const QString &path) {
    return openRegularAt(AT_FDCWD, QFile::encodeName(path), path);
}

// The size of an open file; 0 for none.
qint64 descriptorSize(int fd) {
    struct stat st {};
    return fd >= 0 && ::fstat(fd, &st) == 0 ? qint64(st.st_size) : 0;
}

// Reads up to size bytes from the start of a descriptor.
QByteArray readHead(int fd, qsizetype size) {
    QByteArray head(size, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, head.data() + got, size_t(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += n;
    }
    head.truncate(got);
    return head;
}

// Whether a database header says WAL mode.
bool walHeader(const QByteArray &header) {
    static const QByteArray magic("SQLite format 3\0", 16);
    return header.size() == 20 && header.startsWith(magic) && header.at(18) == 2 && header.at(19) == 2;
}

// A database file in WAL mode whose log is not beside it: there is nothing to read from a log, and a reader
// that is not told so creates the log and its index next to the file.
QString readOnlyUri(const QString &path, bool walWithoutLog) {
    QUrl url = QUrl::fromLocalFile(QFileInfo(path).absoluteFilePath());
    url.setQuery(walWithoutLog ? QStringLiteral("mode=ro&immutable=1") : QStringLiteral("mode=ro"));
    return url.toString(QUrl::FullyEncoded);
}

// The rows of a manifest (a copy of the program's own) that may name a database file, in the order returned.
// Only a table is read: a view named Files could yield rows without end.
QList<ManifestRow> readManifest(const QString &manifest) {
    try {
        const Connection db(immutableUri(manifest),
                            SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                            QFileInfo(manifest).size());
        {
            Statement kind(
                db.handle(),
                QStringLiteral("SELECT type FROM sqlite_master WHERE name = 'Files' COLLATE NOCASE"));
            if (kind.next() && kind.value("type") != Value(QStringLiteral("table")))
                throw PhotosDbException(
                    QStringLiteral("Files in the backup's Manifest.db is no table; it is not read"),
                    Reason(QStringLiteral("failure.manifest_files_no_table"))
                        .with(QStringLiteral("file"), QStringLiteral("Manifest.db")));
        }
        Statement st(db.handle(),
                     QStringLiteral("SELECT fileID, relativePath, domain FROM Files WHERE relativePath LIKE "
                                    "'Media/PhotoData/Photos.sqlite%' AND (domain = 'CameraRollDomain' OR "
                                    "domain = 'MediaDomain')"));
        const int cId = st.column("fileID"), cPath = st.column("relativePath");
        QList<ManifestRow> rows;
        while (st.next()) {
            // Rows that cannot name a file are passed over like rows without content, before anything of
            // them is copied.
            const TextCell id = textAt(st.handle(), cId), path = textAt(st.handle(), cPath);
            if (!id.text || !path.text || !withinTextBound(id) || !withinTextBound(path))
                continue;
            rows.append({QString::fromUtf8(*id.text), QString::fromUtf8(*path.text)});
        }
        return rows;
    } catch (const SqliteException &e) {
        if (const std::optional<PhotosDbException> over = overBudget(e, QStringLiteral("Manifest.db")))
            throw *over;
        if (isContentError(e.code))
            throw PhotosDbException(QStringLiteral("Manifest.db unreadable (encrypted backup?): ") +
                                        e.message,
                                    Reason(QStringLiteral("failure.manifest_unreadable"))
                                        .with(QStringLiteral("file"), QStringLiteral("Manifest.db"))
                                        .withCause(QStringLiteral("cause"), e.reason(), e.message));
        throw PhotosDbException(QStringLiteral("Manifest.db could not be read: ") + e.message,
                                Reason(QStringLiteral("failure.manifest_not_read"))
                                    .with(QStringLiteral("file"), QStringLiteral("Manifest.db"))
                                    .withCause(QStringLiteral("cause"), e.reason(), e.message));
    }
}

MessageException couldNotCopy(const QString &shown, const QString &to, const QString &why) {
    return MessageException(QStringLiteral("Could not copy %1 to %2: %3").arg(shown, to, why),
                            Reason(QStringLiteral("failure.could_not_copy_file"))
                                .with(QStringLiteral("remote"), shown)
                                .with(QStringLiteral("path"), to)
                                .with(QStringLiteral("detail"), why));
}

// Copies an open file to a new file at to, which replaces what was there.
void copyFromDescriptor(int from, const QString &shown, const QString &to) {
    QFile::remove(to);
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw couldNotCopy(shown, to, target.errorString());
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            target.remove();
            throw MessageException(QStringLiteral("Could not read %1: %2").arg(shown, errnoText(error)),
                                   Reason(QStringLiteral("failure.could_not_read"))
                                       .with(QStringLiteral("path"), shown)
                                       .with(QStringLiteral("detail"), errnoText(error)));
        }
        if (n == 0)
            break;
        if (target.write(buffer.constData(), n) != n) {
            const QString why = target.errorString();
            target.remove();
            throw couldNotCopy(shown, to, why);
        }
    }
    if (!target.flush()) {
        const QString why = target.errorString();
        target.remove();
        throw couldNotCopy(shown, to, why);
    }
}

// Opens the content file of a backup row, folder and file each as what it is at the moment it is opened:
// neither may be a link (one would bring a file from outside the backup into the work folder), and the file
// must be a regular one (a FIFO or a device would hold the copy for good). -1 when the file is not there.
int openBackupContent(int backupFd, const QString &fileId, const QString &relativePath) {
    const auto refuse = [&relativePath](const QString &why) {
        const bool link = why.contains(QStringLiteral("symbolic link"));
        return PhotosDbException(QStringLiteral("The backup's copy of ") + relativePath + why,
                                 Reason(link ? QStringLiteral("failure.backup_copy_is_link")
                                             : QStringLiteral("failure.backup_copy_not_regular"))
                                     .with(QStringLiteral("path"), relativePath));
    };
    const int folder = ::openat(backupFd, QFile::encodeName(fileId.left(2)).constData(),
                                O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW);
    if (folder < 0) {
        const int error = errno;
        if (error == ENOENT)
            return -1;
        if (error == ELOOP || error == ENOTDIR) {
            struct stat st {};
            if (::fstatat(backupFd, QFile::encodeName(fileId.left(2)).constData(), &st,
                          AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                throw refuse(FileRefused::ending(FileRefused::Why::link));
            return -1; // a file where the folder would be: no content
        }
        throw MessageException(
            QStringLiteral("Could not open the backup's folder %1: %2").arg(fileId.left(2), errnoText(error)),
            Reason(QStringLiteral("failure.could_not_open_backup_folder"))
                .with(QStringLiteral("path"), fileId.left(2))
                .with(QStringLiteral("detail"), errnoText(error)));
    }
    const Descriptor folderFd(folder);
    try {
        return openRegularAt(folder, QFile::encodeName(fileId), relativePath);
    } catch (const FileRefused &e) {
        throw refuse(FileRefused::ending(e.why));
    } catch (const SqliteException &e) {
        throw MessageException(e.message, e.reason());
    }
}

// Opens the backup's Manifest.db once, as what it is at that moment, and copies it through that descriptor
// into the staging folder, where SQLite reads it: a FIFO swapped in after a look by name would hold SQLite's
// open for good, and a link would have the manifest of another place name the files to copy.
QString copyManifest(int backupFd, const QString &backupDir, const QString &staging) {
    static const QString shown = QStringLiteral("The backup's Manifest.db");
    int fd = -1;
    try {
        fd = openRegularAt(backupFd, QByteArrayLiteral("Manifest.db"), shown);
    } catch (const FileRefused &e) {
        throw PhotosDbException(e.message,
                                Reason(e.why == FileRefused::Why::link ? QStringLiteral("failure.manifest_is_link")
                                                                       : QStringLiteral("failure.manifest_not_regular"))
                                    .with(QStringLiteral("file"), QStringLiteral("Manifest.db")));
    } catch (const SqliteException &e) {
        throw PhotosDbException(e.message, e.reason());
    }
    if (fd < 0)
        throw PhotosDbException(QStringLiteral("Manifest.db not found"), manifestNotFound());
    const Descriptor manifest(fd);
    const QString copy = staging + QStringLiteral("/Manifest.db");
    copyFromDescriptor(manifest.fd, backupDir + QStringLiteral("/Manifest.db"), copy);
    return copy;
}

// The manifest rows to copy: for each database file name, the rows that name it in a well-formed way, the one
// returned last first, each fileID once.
QHash<QString, QStringList> contentCandidates(const QList<ManifestRow> &rows) {
    QHash<QString, QStringList> byName;
    QSet<QString> seen;
    for (auto row = rows.crbegin(); row != rows.crend(); ++row) {
        const QString name = databaseFileName(row->relativePath);
        if (name.isEmpty() || !isFileId(row->fileId))
            continue;
        const QString id = name + u'/' + row->fileId;
        if (seen.contains(id))
            continue;
        seen.insert(id);
        byName[name] << row->fileId;
    }
    return byName;
}

// Reads the manifest and copies each database file it lists once, from the last row whose content is there;
// the copied Photos.sqlite, if any.
std::optional<QString> copyFromBackup(const QString &givenDir, const QString &staging) {
    // Links above the backup (a linked home or backup folder) are the user's own layout and are followed
    // here; the manifest is then opened so that it may not be a link itself, which only holds for a path
    // with no link in any of its parts.
    const QString backupDir = QFileInfo(givenDir).canonicalFilePath();
    if (backupDir.isEmpty())
        throw PhotosDbException(QStringLiteral("Manifest.db not found"), manifestNotFound());
    const Descriptor backup(
        ::open(QFile::encodeName(backupDir).constData(), O_RDONLY | O_CLOEXEC | O_DIRECTORY | O_NOFOLLOW));
    if (backup.fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            throw PhotosDbException(QStringLiteral("Manifest.db not found"), manifestNotFound());
        const QString why = errnoText(error);
        throw MessageException(QStringLiteral("Could not open %1: %2").arg(backupDir, why),
                               Reason(QStringLiteral("failure.could_not_open"))
                                   .with(QStringLiteral("path"), backupDir)
                                   .with(QStringLiteral("detail"), why));
    }
    const QString manifest = copyManifest(backup.fd, backupDir, staging);
    QList<ManifestRow> rows;
    try {
        rows = readManifest(manifest);
    } catch (...) {
        QFile::remove(manifest);
        throw;
    }
    QFile::remove(manifest);

    const QHash<QString, QStringList> candidates = contentCandidates(rows);
    rows.clear();
    std::optional<QString> database;
    for (const QString &name : PhotosDbParser::databaseFileNames()) {
        for (const QString &fileId : candidates.value(name)) {
            const Descriptor content(
                openBackupContent(backup.fd, fileId, QStringLiteral("Media/PhotoData/") + name));
            if (content.fd < 0)
                continue;
            const QString target = staging + u'/' + name;
            // Checked and copied through one descriptor: a link or a FIFO swapped in after the check is never
            // what is read.
            copyFromDescriptor(content.fd, backupDir + u'/' + fileId.left(2) + u'/' + fileId, target);
            if (name == PhotosDbParser::databaseFileNames().constFirst())
                database = target;
            break;
        }
    }
    return database;
}

} // namespace

// ---- PhotosDbParser
// ----------------------------------------------------------------------------------------

const QDateTime &PhotosDbParser::coreDataEpoch() {
    static const QDateTime epoch = QDateTime::fromMSecsSinceEpoch(coreDataEpochMs, Qt::UTC);
    return epoch;
}

const QStringList &PhotosDbParser::deviceLocations() {
    static const QStringList locations{QStringLiteral("/PhotoData"), QStringLiteral("/Media/PhotoData")};
    return locations;
}

PhotoDatabase PhotosDbParser::parse(const QString &path) {
    // Each file of the set is looked at through a descriptor before SQLite opens it by name: a FIFO or a
    // device in its place would hold SQLite's open for good, so anything that is no regular file is refused
    // at once.
    const Descriptor database(openRegular(path));
    if (database.fd < 0)
        throw PhotosDbException(
            QStringLiteral("Database file not found: ") + path,
            Reason(QStringLiteral("failure.database_not_found")).with(QStringLiteral("path"), path));
    const Descriptor wal(openRegular(path + QStringLiteral("-wal")));
    const Descriptor shm(openRegular(path + QStringLiteral("-shm")));
    const bool walWithoutLog = wal.fd < 0 && walHeader(readHead(database.fd, 20));
    // Read-only: SQLite would otherwise create a missing file, and fold the log into the copy when it closes.
    const Connection db(readOnlyUri(path, walWithoutLog), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI,
                        ByteSums::add(descriptorSize(database.fd), descriptorSize(wal.fd)));
    try {
        return parseOpen(db);
    } catch (const SqliteException &e) {
        if (const std::optional<PhotosDbException> over = overBudget(e, QFileInfo(path).fileName()))
            throw *over;
        throw PhotosDbException(e.message, e.reason());
    }
}

QCoro::Task<> PhotosDbParser::_resetWorkDir(QString folder) {
    // An empty path would name the current folder.
    if (folder.isEmpty())
        throw MessageException(QStringLiteral("No work folder given"),
                               Reason(QStringLiteral("failure.no_work_folder")));
    const auto reset = [folder] {
        QDir dir(folder);
        if (dir.exists())
            dir.removeRecursively();
        if (!QDir().mkpath(folder))
            throw MessageException(QStringLiteral("Could not create folder ") + folder,
                                   Reason(QStringLiteral("failure.could_not_create_folder"))
                                       .with(QStringLiteral("path"), folder));
    };
    co_await runOnWorker(reset);
}

namespace {

// Removes an entry of the program's own folders; a link there goes itself, never what it leads to.
void removeEntry(const QString &path) {
    const QByteArray name = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(name.constData(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode))
        QDir(path).removeRecursively();
    else
        ::unlink(name.constData());
}

// What the set record says of one file of the set in folder: its name, size and the digest of its bytes, or
// "-" when the set has no such file. A file that is not of sizeOnly is told apart by its size, unread.
QString recordLine(const QString &folder, const QString &name,
                   std::optional<qint64> sizeOnly = std::nullopt) {
    const Descriptor file(openRegular(folder + u'/' + name));
    if (file.fd < 0)
        return name + QStringLiteral(" -");
    const qint64 size = descriptorSize(file.fd);
    const QString head = name + u' ' + QString::number(size);
    if (sizeOnly && *sizeOnly != size)
        return head;
    QCryptographicHash digest(QCryptographicHash::Blake2b_256);
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer.data(), size_t(buffer.size()));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const QString shown = folder + u'/' + name, why = errnoText(errno);
            throw MessageException(QStringLiteral("Could not read %1: %2").arg(shown, why),
                                   Reason(QStringLiteral("failure.could_not_read"))
                                       .with(QStringLiteral("path"), shown)
                                       .with(QStringLiteral("detail"), why));
        }
        if (n == 0)
            break;
        digest.addData(QByteArrayView(buffer.constData(), n));
    }
    return head + u' ' + QString::fromLatin1(digest.result().toHex());
}

// The files a record names: the database and its log. The -shm is only an index of the log, which a reader
// rebuilds and may create.
QStringList recordedNames() {
    return PhotosDbParser::databaseFileNames().first(2);
}

[[noreturn]] void placeFailed(const QString &workDir, int error) {
    const QString why = errnoText(error);
    throw MessageException(QStringLiteral("Could not put the copied database in %1: %2").arg(workDir, why),
                           Reason(QStringLiteral("failure.could_not_put_database"))
                               .with(QStringLiteral("path"), workDir)
                               .with(QStringLiteral("detail"), why));
}

// NFS, CIFS and most FUSE file systems have no exchanging rename.
bool cannotExchange(int error) {
    return error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP || error == ENOSYS;
}

// Without an exchanging rename: the earlier set stops being whole when its record goes, the new files then
// replace the old ones one by one, and the new record, last, makes the new set whole. A reader checks the
// record first, so it finds the earlier set, no set, or the new one.
void placeBySteps(const QString &staging, const QString &workDir) {
    const QString record = workDir + u'/' + PhotosDbParser::setRecordName();
    if (::unlink(QFile::encodeName(record).constData()) != 0 && errno != ENOENT)
        placeFailed(workDir, errno);
    const QStringList names = PhotosDbParser::databaseFileNames();
    // What only the earlier set has (a log, an index, anything else) goes.
    for (const QString &entry :
         QDir(workDir).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
        struct stat st {};
        const bool replaced =
            names.contains(entry) && ::lstat(QFile::encodeName(staging + u'/' + entry).constData(), &st) == 0;
        if (!replaced)
            removeEntry(workDir + u'/' + entry);
    }
    for (const QString &name : names + QStringList{PhotosDbParser::setRecordName()}) {
        const QByteArray from = QFile::encodeName(staging + u'/' + name);
        struct stat st {};
        if (::lstat(from.constData(), &st) != 0)
            continue;
        if (::rename(from.constData(), QFile::encodeName(workDir + u'/' + name).constData()) != 0)
            placeFailed(workDir, errno);
    }
    removeEntry(staging);
}

// Puts the set in staging in place of the one in workDir, so that a reader sees either the whole earlier set
// or the whole new one; the earlier set goes.
void placeSet(const QString &staging, const QString &workDir) {
    const QByteArray from = QFile::encodeName(staging), to = QFile::encodeName(workDir);
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_EXCHANGE) == 0) {
        removeEntry(staging); // now the earlier set
        return;
    }
    const int error = errno;
    if (error != ENOENT && !cannotExchange(error))
        placeFailed(workDir, error);
    struct stat st {};
    const bool earlier = ::lstat(to.constData(), &st) == 0;
    if (earlier && !S_ISDIR(st.st_mode))
        placeFailed(workDir, ENOTDIR);
    if (earlier) {
        placeBySteps(staging, workDir);
        return;
    }
    if (::rename(from.constData(), to.constData()) != 0)
        placeFailed(workDir, errno);
}

} // namespace

void PhotosDbParser::recordSet(const QString &folder) {
    QStringList lines;
    for (const QString &name : recordedNames())
        lines << recordLine(folder, name);
    QFile record(folder + u'/' + setRecordName());
    if (!record.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        record.write((lines.join(u'\n') + u'\n').toUtf8()) < 0 || !record.flush())
        throw MessageException(QStringLiteral("Could not write ") + record.fileName() + QStringLiteral(": ") +
                                   record.errorString(),
                               Reason(QStringLiteral("failure.could_not_write"))
                                   .with(QStringLiteral("path"), record.fileName())
                                   .withCause(QStringLiteral("cause"), {}, record.errorString()));
}

PhotosDbParser::CachedSet PhotosDbParser::cachedSet(const QString &workDir) {
    const QString database = workDir + u'/' + databaseFileNames().constFirst();
    QByteArray record;
    try {
        const Descriptor fd(openRegular(workDir + u'/' + setRecordName()));
        if (fd.fd >= 0)
            record = readHead(fd.fd, 4096);
    } catch (const SqliteException &) {
        return {CachedSet::Found::unusable, {}};
    }
    struct stat st {};
    const bool anything = ::lstat(QFile::encodeName(database).constData(), &st) == 0 || !record.isEmpty();
    if (!anything)
        return {CachedSet::Found::none, {}};
    // Checked first: without its record, or with files that are not the ones recorded, the set is not the
    // one that was written together (a database read without its log shows none of the changes in the log).
    const QStringList written = QString::fromUtf8(record).split(u'\n', Qt::SkipEmptyParts);
    const QStringList names = recordedNames();
    if (written.size() != names.size())
        return {CachedSet::Found::unusable, {}};
    try {
        for (qsizetype i = 0; i < names.size(); ++i) {
            bool sized = false;
            const qint64 size = written[i].section(u' ', 1, 1).toLongLong(&sized);
            const QString found = recordLine(workDir, names[i], sized ? std::optional(size) : std::nullopt);
            if (found != written[i])
                return {CachedSet::Found::unusable, {}};
        }
    } catch (const std::exception &) {
        return {CachedSet::Found::unusable, {}};
    }
    if (written.constFirst().endsWith(QStringLiteral(" -")))
        return {CachedSet::Found::unusable, {}};
    return {CachedSet::Found::usable, database};
}

QCoro::Task<QString> PhotosDbParser::_makeStaging(QString workDir) {
    if (workDir.isEmpty())
        throw MessageException(QStringLiteral("No work folder given"),
                               Reason(QStringLiteral("failure.no_work_folder")));
    const auto make = [workDir] {
        const QFileInfo work(workDir);
        const QDir parent(work.absolutePath());
        if (!QDir().mkpath(work.absolutePath()))
            throw MessageException(QStringLiteral("Could not create folder ") + work.absolutePath(),
                                   Reason(QStringLiteral("failure.could_not_create_folder"))
                                       .with(QStringLiteral("path"), work.absolutePath()));
        // Beside the work folder, so that the finished set moves into place by a rename. Folders of this
        // name that are left there come from a run that ended while it fetched; nothing else makes them.
        const QString prefix = work.fileName() + QStringLiteral(".incoming-");
        for (const QString &entry :
             parent.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (entry.startsWith(prefix) && entry.size() == prefix.size() + 6)
                removeEntry(parent.filePath(entry));
        }
        QByteArray path = QFile::encodeName(parent.filePath(prefix + QStringLiteral("XXXXXX")));
        if (!::mkdtemp(path.data())) {
            const QString why = errnoText(errno);
            throw MessageException(
                QStringLiteral("Could not create a folder beside %1: %2").arg(workDir, why),
                Reason(QStringLiteral("failure.could_not_create_beside"))
                    .with(QStringLiteral("path"), workDir)
                    .with(QStringLiteral("detail"), why));
        }
        return QFile::decodeName(path);
    };
    co_return co_await runOnWorker(make);
}

QCoro::Task<QString> PhotosDbParser::putInPlace(StagedSet set, QString workDir) {
    const auto put = [staging = set.folder, workDir] {
        recordSet(staging);
        placeSet(staging, workDir);
        return workDir + QStringLiteral("/Photos.sqlite");
    };
    co_return co_await runOnWorker(put);
}

QCoro::Task<> PhotosDbParser::dropStaged(StagedSet set) {
    const auto drop = [staging = set.folder] { removeEntry(staging); };
    try {
        co_await runOnWorker(drop);
    } catch (...) {
        // Left over, it goes when the next set is fetched.
    }
}

const QStringList &PhotosDbParser::databaseFileNames() {
    static const QStringList names{QStringLiteral("Photos.sqlite"), QStringLiteral("Photos.sqlite-wal"),
                                   QStringLiteral("Photos.sqlite-shm")};
    return names;
}

QCoro::Task<> PhotosDbParser::_refuseLinks(std::shared_ptr<AfcBackend> backend, QString location) {
    // A mount lists links as nothing and its copy would follow them to a file of this computer; a name that
    // exists but is not listed as a plain file is such a link (or something else that is no database file).
    QList<AfcEntry> entries;
    try {
        entries = co_await backend->list(location);
    } catch (const std::exception &) {
        // Without a listing nothing can be told apart; the downloads report their own failures.
        co_return;
    }
    for (const QString &name : databaseFileNames()) {
        const bool plain = std::any_of(entries.cbegin(), entries.cend(),
                                       [&](const AfcEntry &e) { return !e.isDir && e.name == name; });
        if (plain)
            continue;
        const QString remote = location + u'/' + name;
        const bool present = co_await backend->exists(remote);
        if (present)
            throw PhotosDbException(
                remote + QStringLiteral(" is a link or not a plain file; it is not copied"),
                Reason(QStringLiteral("failure.not_plain_file")).with(QStringLiteral("path"), remote));
    }
}

QCoro::Task<std::optional<PhotosDbParser::StagedSet>>
PhotosDbParser::extractFromDevice(std::shared_ptr<AfcBackend> backend, QString workDir, AfcOwner owner) {
    for (const QString &location : deviceLocations()) {
        const QString remote = location + QStringLiteral("/Photos.sqlite");
        const bool present = co_await backend->exists(remote);
        if (!present)
            continue;
        co_await _refuseLinks(backend, location);
        // The set is fetched into a folder of its own, which goes in place of the earlier one only once it
        // is whole and has been read: a refresh that fails leaves the last good set as it was.
        const QString staging = co_await _makeStaging(workDir);
        std::exception_ptr failure;
        bool fetched = false;
        QString changed;
        StagedSet set{staging};
        try {
            fetched = co_await _fetchFreshSet(backend, remote, staging, owner, &changed);
            if (fetched) {
                const auto size = [database = set.database()] { return QFileInfo(database).size(); };
                set.databaseBytes = co_await runOnWorker(size);
            }
        } catch (...) {
            failure = std::current_exception();
            fetched = false;
        }
        if (fetched)
            co_return set;
        co_await dropStaged(set);
        if (failure)
            std::rethrow_exception(failure);
        if (!changed.isEmpty())
            throw PhotosDbException(
                QStringLiteral("%1 kept changing on the phone while it was copied (%2 tries): "
                               "the phone is still writing to it. Try again in a while.")
                    .arg(changed, QString::number(databaseFetches)),
                Reason(QStringLiteral("failure.kept_changing"))
                    .with(QStringLiteral("path"), changed)
                    .withCount(QStringLiteral("count"), databaseFetches));
    }
    co_return std::nullopt;
}

QCoro::Task<bool> PhotosDbParser::_fetchFreshSet(std::shared_ptr<AfcBackend> backend, QString remote,
                                                 QString staging, AfcOwner owner, QString *changed) {
    // The phone's own services write to the database while it is copied: a file whose size changed
    // meanwhile is no copy of anything, and the three files only make sense together, so the set is fetched
    // again, a few times.
    const QString database = staging + QStringLiteral("/Photos.sqlite");
    for (int fetch = 1; fetch <= databaseFetches; ++fetch) {
        co_await _resetWorkDir(staging);
        changed->clear();
        try {
            const bool fetched = co_await _fetchSet(backend, remote, database, owner, changed);
            co_return fetched;
        } catch (const CopySizeMismatch &) {
        }
    }
    co_return false;
}

namespace {
QCoro::Task<bool> getNotingChange(std::shared_ptr<AfcBackend> backend, QString remote, QString local,
                                  AfcOwner owner, QString *changed) {
    try {
        co_return co_await backend->get(remote, local, owner);
    } catch (const CopySizeMismatch &) {
        *changed = remote;
        throw;
    }
}
} // namespace

QCoro::Task<bool> PhotosDbParser::_fetchSet(std::shared_ptr<AfcBackend> backend, QString remote,
                                            QString database, AfcOwner owner, QString *changed) {
    const QString wal = database + QStringLiteral("-wal");
    const QString shm = database + QStringLiteral("-shm");
    const bool fetched = co_await getNotingChange(backend, remote, database, owner, changed);
    if (!fetched)
        co_return false;
    const bool withLog =
        co_await getNotingChange(backend, remote + QStringLiteral("-wal"), wal, owner, changed);
    if (withLog) {
        co_await getNotingChange(backend, remote + QStringLiteral("-shm"), shm, owner, changed);
    } else {
        // A half-written log beside the database would be read as part of it.
        const auto remove = [wal, shm] {
            QFile::remove(wal);
            QFile::remove(shm);
        };
        co_await runOnWorker(remove);
    }
    co_return true;
}

QCoro::Task<PhotosDbParser::StagedSet> PhotosDbParser::extractFromBackup(QString backupDir, QString workDir) {
    const QString staging = co_await _makeStaging(workDir);
    std::exception_ptr failure;
    std::optional<QString> database;
    try {
        // The backup folder may lie on a drive or share that does not answer: every look at it runs on
        // threads that the exit does not wait for.
        const auto copy = [backupDir, staging] { return copyFromBackup(backupDir, staging); };
        database = co_await runOnPool(outsideMediaPool(), copy);
    } catch (...) {
        failure = std::current_exception();
    }
    // (A named set: g++ 12 destroys a temporary argument of a coroutine inside co_await twice.)
    const StagedSet set{staging};
    if (database)
        co_return set;
    co_await dropStaged(set);
    if (failure)
        std::rethrow_exception(failure);
    throw PhotosDbException(QStringLiteral("Photos.sqlite not found in backup"),
                            Reason(QStringLiteral("failure.photos_not_in_backup"))
                                .with(QStringLiteral("file"), QStringLiteral("Photos.sqlite")));
}
