// A copy job over afcclient against the tool alone: 2,000 small files copied by the copy queue through the
// fake phone's afcclient, against the same downloads run by the tool one after another from here (the
// reference, measured in the same run). Each file costs one tool run, most of it the tool's own start, so
// the queue's gain comes from running the next items' downloads within the runner's afcclient permits while
// it books the items in order. The files are taken in rounds, each round by the tool alone and then by the
// queue, so that a machine whose load changes meanwhile weighs on both alike. Prints both times and their
// ratio (aim: at most 0.45). An argument other than the default number of files shortens a trial run.
#include "services/afc_client_backend.h"
#include "services/binary_locator.h"
#include "services/media_scanner.h"
#include "services/process_runner.h"
#include "services/transfer_service.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>

namespace {

constexpr int kDefaultFiles = 2000;
constexpr int kRounds = 5;
constexpr int kFilesPerFolder = 100;
constexpr int kFileSize = 64 * 1024;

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

QString devicePath(int n) {
    return QString("/DCIM/%1APPLE/IMG_%2.JPG").arg(100 + n / kFilesPerFolder).arg(n, 5, 10, QChar('0'));
}

// The downloads one after another, as a shell loop over the tool would run them.
double toolAlone(const FakePhone &phone, const QString &udid, const QList<MediaItemPtr> &items,
                 const QString &dest) {
    QDir().mkpath(dest);
    QElapsedTimer timer;
    timer.start();
    for (const MediaItemPtr &item : items) {
        QProcess p;
        p.setStandardOutputFile(QProcess::nullDevice());
        p.start(phone.toolDir() + "/afcclient",
                {"-u", udid, "--", "get", item->path(), dest + '/' + item->name()});
        p.waitForFinished(-1);
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            std::fprintf(stderr, "afcclient failed for %s\n", qPrintable(item->path()));
    }
    return double(timer.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultFiles;
    TestHome home;
    FakePhone phone(fakephoneBinary());
    const QString udid = QStringLiteral("BENCH0001");
    phone.setAttached({udid});
    const QByteArray content(kFileSize, 'p');
    for (int n = 0; n < files; ++n)
        phone.addMedia(udid, devicePath(n), content);

    BinaryLocator locator(phone.toolDir(), isolatedContext());
    ProcessRunner runner(locator);
    auto backend = std::make_shared<AfcClientBackend>(runner, udid);
    await(backend->open());
    // The listing gives each item its size, as the library's scan does; it is not timed.
    const QList<MediaItemPtr> items = await(MediaScanner(backend).scan());
    if (items.size() != files) {
        std::fprintf(stderr, "the scan found %lld of %d files\n", static_cast<long long>(items.size()),
                     files);
        return 1;
    }

    QTemporaryDir work;
    TransferService service;
    service.backend = backend;
    double aloneMs = 0;
    double queueMs = 0;
    for (int round = 0; round < kRounds; ++round) {
        const int from = int(qint64(files) * round / kRounds);
        const int to = int(qint64(files) * (round + 1) / kRounds);
        if (from == to)
            continue;
        const QList<MediaItemPtr> part = items.mid(from, to - from);
        aloneMs += toolAlone(phone, udid, part, work.filePath("alone"));

        QElapsedTimer timer;
        timer.start();
        const TransferJobPtr job = service.enqueue(part, {.destination = work.filePath("queue")});
        QEventLoop loop;
        QObject::connect(job.get(), &TransferJob::changed, &loop, [&] {
            if (job->status() != TransferStatus::queued && job->status() != TransferStatus::running)
                loop.quit();
        });
        if (job->status() == TransferStatus::queued || job->status() == TransferStatus::running)
            loop.exec();
        queueMs += double(timer.nsecsElapsed()) / 1e6;
        if (job->errorCount() != 0 || job->done() != to - from) {
            std::fprintf(stderr, "the job ended with %d errors, %d of %d done\n", job->errorCount(),
                         job->done(), to - from);
            return 1;
        }
    }

    std::printf("files: %d of %d KiB\n", files, kFileSize / 1024);
    std::printf("afcclient alone, one after another: %.0f ms (%.1f ms per file)\n", aloneMs, aloneMs / files);
    std::printf("copy queue over afcclient:          %.0f ms (%.1f ms per file)\n", queueMs, queueMs / files);
    std::printf("ratio copy queue / tool alone: %.3f (aim: at most 0.45)\n", queueMs / aloneMs);
    return 0;
}
