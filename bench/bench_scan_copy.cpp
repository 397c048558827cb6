// Scan and copy speed of the file layer against the plain tools, on a camera roll on local disk: the ifuse
// backend's scan of 20,000 files in 200 folders against `find` over the same tree, once reading the same
// facts as the scan (name, size and time of every file: `find -printf '%p %s %T@\n'`) and once only the
// folder entries (`find`); and the copy engine's copy of 2,000 of those files against `cp` of the same files.
// Prints the ratios (aims: scan/find-with-facts at most 1.3, copy/cp at most 1.2), and the copy against the
// system calls that its staging needs, made in one plain loop (what the engine adds). Every call through the
// mount and on the destination runs off the UI thread: the copy engine's worker copies each file, moves it
// into place and stamps its time in one step, is asked for the next files while the UI thread books the last
// ones, and hands small files' results back several at a time, since on a virtual machine each wake-up of
// another thread costs about as much as a small file's copy. The copies take turns round by round, on the
// same two processors, so that a busy moment or a slow processor weighs on each alike.
#include "bench_support.h"
#include "services/binary_locator.h"
#include "services/ifuse_backend.h"
#include "services/media_scanner.h"
#include "services/process_runner.h"
#include "services/transfer_service.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kFolders = 200;
constexpr int kFilesPerFolder = 100;
constexpr int kPairsPerFolder = 15; // live photos: HEIC + MOV
constexpr int kCopyCount = 2000;
constexpr int kFileSize = 32 * 1024;
constexpr int kRounds = 5; // the best of several rounds, since the machine may be busy
constexpr int kCopyRounds = 9; // the copies are short, so a pause of the machine weighs more

template <typename T> T await(QCoro::Task<T> task) {
    QEventLoop loop;
    std::optional<T> result;
    auto driver = [&]() -> QCoro::Task<> {
        result.emplace(co_await task);
        loop.quit();
    };
    auto running = driver();
    if (!result)
        loop.exec();
    return std::move(*result);
}

void await(QCoro::Task<> task) {
    QEventLoop loop;
    bool done = false;
    auto driver = [&]() -> QCoro::Task<> {
        co_await task;
        done = true;
        loop.quit();
    };
    auto running = driver();
    if (!done)
        loop.exec();
}

// Builds the camera roll; returns the plain (unpaired) photos in creation order.
QStringList buildRoll(const QString &root) {
    QStringList plain;
    const QByteArray content(kFileSize, 'p');
    int n = 0;
    for (int f = 0; f < kFolders; ++f) {
        const QString folder = QString("%1/DCIM/%2APPLE").arg(root).arg(100 + f);
        QDir().mkpath(folder);
        auto write = [&](const QString &name) {
            QFile file(folder + '/' + name);
            if (file.open(QIODevice::WriteOnly))
                file.write(content);
            return file.fileName();
        };
        for (int i = 0; i < kPairsPerFolder; ++i, ++n) {
            write(QString("IMG_%1.HEIC").arg(n, 5, 10, QChar('0')));
            write(QString("IMG_%1.MOV").arg(n, 5, 10, QChar('0')));
        }
        for (int i = 0; i < kFilesPerFolder - 2 * kPairsPerFolder; ++i, ++n)
            plain << write(QString("IMG_%1.JPG").arg(n, 5, 10, QChar('0')));
    }
    return plain;
}

// The fastest of a few rounds; prepare runs untimed before each.
double best(const std::function<void()> &fn, const std::function<void()> &prepare = {}) {
    double fastest = 1e18;
    for (int i = 0; i < kRounds; ++i) {
        if (prepare)
            prepare();
        QElapsedTimer t;
        t.start();
        fn();
        fastest = std::min(fastest, double(t.nsecsElapsed()) / 1e6);
    }
    return fastest;
}

void runTool(const QString &program, const QStringList &args) {
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    p.start(program, args);
    p.waitForFinished(-1);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        std::fprintf(stderr, "%s failed\n", qPrintable(program));
}

// What a staged, no-replace, time-stamped copy of each file costs in system calls alone, in one plain loop on
// one thread: the existence test, the stale staging file's removal, the copy into the staging name, the move
// into place and the time stamp. The engine cannot go below this; cp does none of the staging.
void stagedCopies(const QStringList &sources, const QString &dest) {
    QDir().mkpath(dest);
    for (const QString &source : sources) {
        const QByteArray target = QFile::encodeName(dest + '/' + QFileInfo(source).fileName());
        const QByteArray staging = target + ".part";
        struct stat st {};
        if (::lstat(target.constData(), &st) == 0)
            continue;
        ::unlink(staging.constData());
        const int in = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
        const int out = ::open(staging.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (in >= 0 && out >= 0 && ::fstat(in, &st) == 0)
            ::copy_file_range(in, nullptr, out, nullptr, size_t(st.st_size), 0);
        ::close(out);
        ::close(in);
        ::renameat2(AT_FDCWD, staging.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE);
        const struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim}};
        ::utimensat(AT_FDCWD, target.constData(), times, 0);
    }
}

// Keeps the calling thread, and the threads and processes it starts from now on, to two of its processors.
void keepToTwoProcessors() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &two);
            ++kept;
        }
    }
    ::sched_setaffinity(0, sizeof two, &two);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir work;
    qputenv("XDG_DATA_HOME", work.filePath("data").toUtf8());
    const QString udid = QStringLiteral("BENCH0001");

    // A "mount" that is already alive, so the backend opens without running ifuse.
    const QString mount = IfuseBackend::mountDirFor(udid);
    const QStringList plain = buildRoll(mount);
    BinaryLocator locator;
    ProcessRunner runner(locator);
    auto backend = std::make_shared<IfuseBackend>(runner, udid);
    await(backend->open());

    int found = 0;
    const QStringList findFacts{mount, "-printf", "%p %s %T@\n"};
    runTool("find", findFacts); // warm the caches for all
    const double findMs = best([&] { runTool("find", {mount}); });
    const double findFactsMs = best([&] { runTool("find", findFacts); });
    QList<MediaItemPtr> items;
    const double scanMs = best(
        [&] {
            items = await(MediaScanner(backend).scan());
            found = int(items.size());
        },
        [&] { items.clear(); });

    QList<MediaItemPtr> toCopy;
    for (const MediaItemPtr &item : items) {
        if (item->type == MediaType::photo && toCopy.size() < kCopyCount)
            toCopy << item;
    }
    QStringList sources;
    for (const MediaItemPtr &item : toCopy)
        sources << mount + item->path();

    // The copies run on the same two processors, the tools' as well (they inherit it): one slow processor of
    // a virtual machine then weighs on every side alike.
    keepToTwoProcessors();
    // The three copies take turns, each round from a settled disk: the previous round's folders removed and
    // everything written back, so that no copy pays for another's writeback.
    TransferService service;
    service.backend = backend;
    int copied = 0;
    double cpMs = 1e18, stagedMs = 1e18, copyMs = 1e18;
    const auto timed = [&](double &fastest, const QString &name, int round,
                           const std::function<void(QString)> &fn) {
        if (round > 0)
            QDir(work.filePath(QString("%1%2").arg(name).arg(round - 1))).removeRecursively();
        ::sync();
        const QString dest = work.filePath(QString("%1%2").arg(name).arg(round));
        QElapsedTimer t;
        t.start();
        fn(dest);
        fastest = std::min(fastest, double(t.nsecsElapsed()) / 1e6);
    };
    for (int round = 0; round < kCopyRounds; ++round) {
        timed(cpMs, "cp", round, [&](const QString &dest) {
            QDir().mkpath(dest);
            runTool("cp", QStringList(sources) << dest);
        });
        timed(stagedMs, "staged", round, [&](const QString &dest) { stagedCopies(sources, dest); });
        timed(copyMs, "copy", round, [&](const QString &dest) {
            TransferJobPtr job = service.enqueue(toCopy, {.destination = dest});
            QEventLoop loop;
            QObject::connect(job.get(), &TransferJob::changed, &loop, [&] {
                if (job->status() != TransferStatus::queued && job->status() != TransferStatus::running)
                    loop.quit();
            });
            if (job->status() == TransferStatus::running)
                loop.exec();
            copied = job->done() - job->errorCount();
        });
    }

    std::printf("load average %s\n", qPrintable(loadAverage()));
    std::printf("camera roll: %d files in %d folders, %d bytes each; %d media items scanned\n",
                kFolders * kFilesPerFolder, kFolders, kFileSize, found);
    std::printf("scan: %.1f ms, find -printf '%%p %%s %%T@': %.1f ms, scan/find-with-facts = %.2f (aim: at "
                "most 1.3)\n",
                scanMs, findFactsMs, scanMs / findFactsMs);
    std::printf("scan: %.1f ms, find (names only): %.1f ms, scan/find = %.2f\n", scanMs, findMs,
                scanMs / findMs);
    std::printf("copy: %d files in %.1f ms, cp: %.1f ms, copy/cp = %.2f (aim: at most 1.2)\n", copied, copyMs,
                cpMs, copyMs / cpMs);
    std::printf("copy: %.1f ms, the same staged system calls in one loop: %.1f ms, copy/staged calls = %.2f; "
                "staged calls/cp = %.2f\n",
                copyMs, stagedMs, copyMs / stagedMs, stagedMs / cpMs);
    return 0;
}
