// The photo-library reader over synthetic Photos.sqlite files of 100,000 and 1,000,000 assets, with albums
// and their join rows, each with and without the phone's index on ZADDITIONALASSETATTRIBUTES(ZASSET), against
// the sqlite3 shell running the reader's SELECTs on the same file in the same run. Prints parse / shell (aim:
// at most 1.5) and the resident memory per asset that the parsed database holds (aim: at most 200 bytes).
//
//   bench_photos_db_parse [--keep DIR]
//
// --keep DIR keeps the generated databases in DIR and reuses them on the next run.
#include "services/photos_db_parser.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace {

// Each database is measured this many times and the medians are printed; with three rounds the
// median is the second-smallest value.
constexpr int kRounds = 3;

// Runs one or more statements; on failure it copies sqlite's message (or "?" when there is none),
// frees it, and throws, which ends the program through main's catch.
void exec(sqlite3 *db, const char *sql) {
    char *error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string text = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(text);
    }
}

// Owns one prepared statement for its lifetime; each step() must finish the row (SQLITE_DONE), and
// the reset afterwards leaves the bindings in place, so every column is bound again before the
// next step.
struct Insert {
    sqlite3_stmt *st = nullptr;
    Insert(sqlite3 *db, const char *sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
    }
    ~Insert() { sqlite3_finalize(st); }
    void step() {
        if (sqlite3_step(st) != SQLITE_DONE)
            throw std::runtime_error("insert failed");
        sqlite3_reset(st);
    }
};

// The ZASSET columns the reader uses, in the shape of a recent phone: file sizes in
// ZADDITIONALASSETATTRIBUTES (not indexed; see addIndex), user and smart albums in ZGENERICALBUM, members in
// Z_33ASSETS. One transaction of prepared statements, without a journal.
void generate(const QString &path, int assets) {
    // Starting from no file keeps the CREATE TABLE statements from failing on tables left by an
    // earlier run.
    QFile::remove(path);
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot create the database");
    // Journal and sync are off for speed, and the trailing BEGIN opens the one transaction that
    // the COMMIT below closes, so all rows go in together.
    exec(
        db,
        "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;"
        "CREATE TABLE ZASSET (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZDATECREATED "
        "TIMESTAMP, ZDIRECTORY VARCHAR, ZDURATION FLOAT, ZFAVORITE INTEGER, ZFILENAME VARCHAR, ZHEIGHT "
        "INTEGER, ZHIDDEN INTEGER, ZLATITUDE FLOAT, ZLONGITUDE FLOAT, ZTRASHEDSTATE INTEGER, ZWIDTH INTEGER);"
        "CREATE TABLE ZADDITIONALASSETATTRIBUTES (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, "
        "ZASSET INTEGER, ZORIGINALFILESIZE INTEGER);"
        "CREATE TABLE ZGENERICALBUM (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER, ZKIND "
        "INTEGER, ZTRASHEDSTATE INTEGER, ZTITLE VARCHAR);"
        "CREATE TABLE Z_33ASSETS (Z_33ALBUMS INTEGER, Z_3ASSETS INTEGER, Z_FOK_3ASSETS INTEGER, PRIMARY KEY "
        "(Z_33ALBUMS, Z_3ASSETS));"
        "BEGIN;");
    // A fixed seed gives the same contents on every run.
    QRandomGenerator rng(20240101);
    {
        // The statements live in this inner block so they are finalized before sqlite3_close,
        // which fails while prepared statements remain open.
        Insert asset(db, "INSERT INTO ZASSET VALUES (?, 3, 1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
        Insert size(db, "INSERT INTO ZADDITIONALASSETATTRIBUTES VALUES (?, 1, 1, ?, ?)");
        for (int pk = 1; pk <= assets; ++pk) {
            // About one asset in ten is a video, which gets a .MOV name and a duration.
            const bool video = rng.bounded(10) == 0;
            // A thousand assets per folder: pk 1 to 1000 go to 100APPLE, pk 1001 to 101APPLE, and
            // a million assets end in 1099APPLE.
            const QByteArray dir = QByteArray("DCIM/") + QByteArray::number(100 + (pk - 1) / 1000) + "APPLE";
            // Names repeat every 10,000 assets (pk 12345 gives IMG_2345, as does pk 2345), but the
            // folder differs (112APPLE against 102APPLE).
            const QByteArray name = QByteArray("IMG_") + QByteArray::number(pk % 10000).rightJustified(4, '0') +
                                    (video ? ".MOV" : ".HEIC");
            sqlite3_stmt *st = asset.st;
            sqlite3_bind_int64(st, 1, pk);
            // Five years of capture times, with milliseconds.
            sqlite3_bind_double(st, 2, 600000000.0 + rng.bounded(157680000) + rng.bounded(1000) / 1000.0);
            // SQLITE_TRANSIENT makes sqlite copy the bytes, because the arrays are rebuilt on each
            // pass of the loop.
            sqlite3_bind_text(st, 3, dir.constData(), int(dir.size()), SQLITE_TRANSIENT);
            sqlite3_bind_double(st, 4, video ? rng.bounded(600.0) : 0.0);
            sqlite3_bind_int(st, 5, rng.bounded(20) == 0 ? 1 : 0);
            sqlite3_bind_text(st, 6, name.constData(), int(name.size()), SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 7, 3024);
            sqlite3_bind_int(st, 8, rng.bounded(50) == 0 ? 1 : 0);
            // One asset in three gets the same pair of -180 values; the rest get points within one
            // degree of 35 and 51.
            if (rng.bounded(3) == 0) {
                sqlite3_bind_double(st, 9, -180.0);
                sqlite3_bind_double(st, 10, -180.0);
            } else {
                sqlite3_bind_double(st, 9, 35.0 + rng.bounded(1.0));
                sqlite3_bind_double(st, 10, 51.0 + rng.bounded(1.0));
            }
            sqlite3_bind_int(st, 11, rng.bounded(100) == 0 ? 1 : 0);
            sqlite3_bind_int(st, 12, 4032);
            asset.step();
            // One size row per asset, with its Z_PK and ZASSET both equal to the asset's pk and a
            // size from 500,000 to 5,499,999 bytes.
            sqlite3_bind_int64(size.st, 1, pk);
            sqlite3_bind_int64(size.st, 2, pk);
            sqlite3_bind_int64(size.st, 3, 500000 + rng.bounded(5000000));
            size.step();
        }
        // One user album per thousand assets with a hundred members each, and a few smart albums.
        Insert album(db, "INSERT INTO ZGENERICALBUM VALUES (?, 2, 1, ?, 0, ?)");
        // Random picks can repeat within an album and would break the (album, asset) primary key;
        // OR IGNORE drops them, so an album may end up with fewer than 100 members.
        Insert member(db, "INSERT OR IGNORE INTO Z_33ASSETS VALUES (?, ?, ?)");
        // 100,000 assets give 100 user albums plus the 5 smart ones; the max keeps at least one
        // user album when there are fewer than 1,000 assets.
        const int albums = std::max(1, assets / 1000);
        for (int a = 1; a <= albums + 5; ++a) {
            const bool smart = a > albums;
            const QByteArray title = (smart ? QByteArray("Smart ") : QByteArray("Album ")) + QByteArray::number(a);
            sqlite3_bind_int(album.st, 1, a);
            sqlite3_bind_int(album.st, 2, smart ? 1505 : 2);
            sqlite3_bind_text(album.st, 3, title.constData(), int(title.size()), SQLITE_TRANSIENT);
            album.step();
            for (int m = 0; m < 100; ++m) {
                sqlite3_bind_int(member.st, 1, a);
                // bounded returns 0 to assets-1, so the +1 always names an existing pk.
                sqlite3_bind_int64(member.st, 2, 1 + rng.bounded(assets));
                sqlite3_bind_int(member.st, 3, m);
                member.step();
            }
        }
    }
    exec(db, "COMMIT;");
    sqlite3_close(db);
}

// The same database with the index that phones have.
void addIndex(const QString &from, const QString &to) {
    // QFile::copy does not overwrite, so any old copy is removed first.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        throw std::runtime_error("cannot copy the database");
    sqlite3 *db = nullptr;
    if (sqlite3_open(QFile::encodeName(to).constData(), &db) != SQLITE_OK)
        throw std::runtime_error("cannot open the copy");
    // The index is added only to a copy, so both files hold the same rows and differ in nothing
    // but this index.
    exec(db, "CREATE INDEX ZADDITIONALASSETATTRIBUTES_ZASSET_INDEX ON ZADDITIONALASSETATTRIBUTES (ZASSET);");
    sqlite3_close(db);
}

// The statements the reader runs on this schema, as it writes them.
const char *kShellScript =
    "SELECT name FROM sqlite_master WHERE type='table';\n"
    "PRAGMA table_info(\"ZASSET\");\n"
    "PRAGMA table_info(\"ZADDITIONALASSETATTRIBUTES\");\n"
    "SELECT max(Z_PK) AS n FROM \"ZADDITIONALASSETATTRIBUTES\";\n"
    "SELECT ZASSET AS asset, ZORIGINALFILESIZE AS size FROM ZADDITIONALASSETATTRIBUTES;\n"
    "SELECT max(Z_PK) AS n FROM \"ZASSET\";\n"
    "SELECT a.Z_PK AS pk, a.ZFILENAME AS filename, a.ZDIRECTORY AS directory, a.ZHIDDEN AS hidden, "
    "a.ZFAVORITE AS favorite, a.ZTRASHEDSTATE AS trashed, a.ZDATECREATED AS created, a.ZWIDTH AS width, "
    "a.ZHEIGHT AS height, a.ZDURATION AS duration, a.ZLATITUDE AS lat, a.ZLONGITUDE AS lon FROM \"ZASSET\" a "
    "WHERE a.ZFILENAME IS NOT NULL;\n"
    "PRAGMA table_info(\"ZGENERICALBUM\");\n"
    "SELECT Z_PK AS pk, ZTITLE AS title, ZKIND AS kind, ZTRASHEDSTATE AS trashed FROM ZGENERICALBUM;\n"
    "PRAGMA table_info(\"Z_33ASSETS\");\n"
    "SELECT \"Z_33ALBUMS\" AS al, \"Z_3ASSETS\" AS asset FROM \"Z_33ASSETS\";\n";

// Adds user and system time: 1 s of user time and 250,000 µs of system time give 1250 ms.
double cpuMs(const rusage &u) {
    return (double(u.ru_utime.tv_sec) + double(u.ru_stime.tv_sec)) * 1e3 +
           (double(u.ru_utime.tv_usec) + double(u.ru_stime.tv_usec)) / 1e3;
}

// Counts only children that have been waited for, so the shell must have finished before the
// second reading.
double childrenCpuMs() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return cpuMs(u);
}

// Counts only the calling thread, so other threads' work is left out.
double threadCpuMs() {
    rusage u{};
    getrusage(RUSAGE_THREAD, &u);
    return cpuMs(u);
}

// Wall-clock and processor time of the shell on the reader's statements, output thrown away.
std::pair<double, double> shellMs(const QString &sqlite3, const QString &db) {
    const double cpuBefore = childrenCpuMs();
    QProcess shell;
    shell.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer clock;
    clock.start();
    // The shell reads its statements from standard input.
    shell.start(sqlite3, {QStringLiteral("-readonly"), db});
    shell.waitForStarted();
    shell.write(kShellScript);
    // Closing the input gives the shell end-of-file, so it exits after the last statement.
    shell.closeWriteChannel();
    shell.waitForFinished(-1);
    const double ms = double(clock.nsecsElapsed()) / 1e6;
    // A nonzero exit throws, so no ratio is printed against a shell that did not run the whole
    // script.
    if (shell.exitCode() != 0)
        throw std::runtime_error("the sqlite3 shell failed");
    return {ms, childrenCpuMs() - cpuBefore};
}

// For a line such as "VmRSS:   123456 kB" it skips the field name, trims, and returns 123456 (kB);
// it returns 0 when the file or the field is missing.
qint64 statusKb(const char *field) {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qstrlen(field)).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

// On Linux, writing 5 here resets the peak resident size (VmHWM) to the current one, so the peak
// read after the parse belongs to that parse alone.
void resetPeak() {
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

// Takes a copy and assumes it is not empty; with an even count it picks the upper of the two
// middle values.
double median(QList<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The two databases of one size, made once (and kept with --keep): without and with the index.
std::pair<QString, QString> databases(const QString &dir, int assets) {
    // The asset count is part of the name, so both sizes can sit in one --keep folder.
    const QString plain = QDir(dir).filePath(QStringLiteral("Photos-%1.sqlite").arg(assets));
    const QString indexed = QDir(dir).filePath(QStringLiteral("Photos-%1-indexed.sqlite").arg(assets));
    QElapsedTimer g;
    g.start();
    // Only whether the file exists is checked; this is what lets --keep reuse earlier files.
    if (!QFileInfo::exists(plain))
        generate(plain, assets);
    if (!QFileInfo::exists(indexed))
        addIndex(plain, indexed);
    std::printf("databases of %d assets ready in %.1f s\n", assets, double(g.elapsed()) / 1000);
    return {plain, indexed};
}

void run(const QString &path, int assets, bool indexed, const QString &sqlite3) {
    // Warm the page cache, so that both sides read from memory.
    QFile warm(path);
    if (warm.open(QIODevice::ReadOnly))
        while (!warm.read(1 << 20).isEmpty()) {
        }

    QList<double> parse, shell, parseCpu, shellCpu;
    qint64 heldBytes = 0, peakBytes = 0;
    qsizetype parsed = 0, albums = 0;
    // The shell and the parser alternate in each round; the memory figures are overwritten each
    // round, so the last round's figures are the ones printed.
    for (int round = 0; round < kRounds; ++round) {
        const auto [shellWall, shellProcessor] = shellMs(sqlite3, path);
        shell << shellWall;
        shellCpu << shellProcessor;
        // The previous round's database was freed at the end of its pass; trimming hands that
        // memory back so the baseline does not include it.
        malloc_trim(0);
        const qint64 before = statusKb("VmRSS:");
        resetPeak();
        QElapsedTimer clock;
        clock.start();
        const double cpuBefore = threadCpuMs();
        PhotoDatabase db = PhotosDbParser::parse(path);
        parse << double(clock.nsecsElapsed()) / 1e6;
        parseCpu << threadCpuMs() - cpuBefore;
        // The parsed database is still alive here, so after the trim the growth in resident size
        // is what the result holds.
        malloc_trim(0);
        // The kB difference becomes bytes; the peak is the high-water mark since the reset, less
        // the same baseline.
        heldBytes = (statusKb("VmRSS:") - before) * 1024;
        peakBytes = (statusKb("VmHWM:") - before) * 1024;
        parsed = db.assets.size();
        albums = db.albums.size();
    }
    const double p = median(parse), s = median(shell);
    std::printf(
        "%d assets, %s index on ZADDITIONALASSETATTRIBUTES(ZASSET) (%lld parsed, %lld albums), median of "
        "%d rounds\n",
        assets, indexed ? "with the" : "without an", static_cast<long long>(parsed),
        static_cast<long long>(albums), kRounds);
    const double pc = median(parseCpu), sc = median(shellCpu);
    std::printf("  parse: %.0f ms, sqlite3 shell: %.0f ms, parse/shell = %.2f (aim: at most 1.5)\n", p, s, p / s);
    std::printf("  processor time (steadier on a busy machine): parse %.0f ms, shell %.0f ms, parse/shell = %.2f\n",
                pc, sc, pc / sc);
    std::printf("  resident memory held by the result: %.0f bytes per asset (aim: at most 200); peak during the "
                "parse: %.0f bytes per asset\n",
                double(heldBytes) / assets, double(peakBytes) / assets);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // indexOf gives -1 when the flag is absent; > 0 also skips the program name, and a flag with
    // no folder after it falls back to the temporary folder.
    const qsizetype keepAt = args.indexOf(QStringLiteral("--keep"));
    // The temporary folder and its databases are removed when main returns.
    QTemporaryDir temp;
    const QString dir = keepAt > 0 && keepAt + 1 < args.size() ? args.at(keepAt + 1) : temp.path();
    QDir().mkpath(dir);
    // Searches PATH and returns an empty string when no sqlite3 is found.
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    if (sqlite3.isEmpty()) {
        std::fprintf(stderr, "the sqlite3 shell is not installed\n");
        return 1;
    }
    try {
        // Each size is measured without the index first, then with it.
        for (const int assets : {100000, 1000000}) {
            const auto [plain, indexed] = databases(dir, assets);
            run(plain, assets, false, sqlite3);
            run(indexed, assets, true, sqlite3);
        }
    } catch (const std::exception &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
