// A copy job over afcclient against the tool alone: 2,000 photos of 50 to 350 KB (as a phone's are; 400 MB in
// all) copied by the copy queue through the fake phone's afcclient, against the same downloads run by the tool one after another from here (the
// reference, measured in the same run). Each file costs one tool run, most of it the tool's own start, so
// the queue's gain comes from running the next items' downloads within the runner's afcclient permits while
// it books the items in order. The same downloads three at a time show the best the permits can give on this
// machine: the fake tool's start is its own loading, processor time, which runs side by side only as far as
// the machine's processors allow. A second part has each get also wait for the phone, as the real tool's
// start mostly does. Prints the times and their ratios with the load (aims: queue / tool alone at most 0.45;
// queue / the same gets three at a time at most 1.1, and 1.05 with the phone's wait). An argument other than
// the default number of files shortens a trial run.
#include "bench_support.h"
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
#include <functional>

namespace {

constexpr int kDefaultFiles = 2000;
constexpr int kRounds = 5;
constexpr int kFilesPerFolder = 100;
// The photos' sizes, spread evenly over 50 to 350 KB.
constexpr qsizetype kSmallest = 50 * 1000;
constexpr qsizetype kLargest = 350 * 1000;
qsizetype fileSize(int n) {
    return kSmallest + qsizetype((qint64(n) * 7919) % (kLargest - kSmallest + 1));
}
// The second part: how long each get waits for the phone, and on how many of the files.
constexpr int kPhoneWaitMs = 100;
constexpr int kWaitedFiles = 300;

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

// The same downloads with three runs of the tool at all times, each begun as soon as one ends: what the
// runner's afcclient permits allow at best on this machine.
double toolThreeAtATime(const FakePhone &phone, const QString &udid, const QList<MediaItemPtr> &items,
                        const QString &dest) {
    QDir().mkpath(dest);
    QElapsedTimer timer;
    timer.start();
    QEventLoop loop;
    qsizetype next = 0;
    int running = 0;
    std::function<void()> startNext = [&] {
        if (next == items.size()) {
            if (running == 0)
                loop.quit();
            return;
        }
        const MediaItemPtr item = items[next++];
        auto *p = new QProcess(&loop);
        p->setStandardOutputFile(QProcess::nullDevice());
        const auto ended = [&, p, item](bool ok) {
            if (!ok)
                std::fprintf(stderr, "afcclient failed for %s\n", qPrintable(item->path()));
            p->deleteLater();
            --running;
            startNext();
        };
        QObject::connect(p, &QProcess::finished, &loop, [ended](int code, QProcess::ExitStatus status) {
            ended(status == QProcess::NormalExit && code == 0);
        });
        QObject::connect(p, &QProcess::errorOccurred, &loop, [ended](QProcess::ProcessError error) {
            if (error == QProcess::FailedToStart)
                ended(false);
        });
        ++running;
        p->start(phone.toolDir() + "/afcclient",
                 {"-u", udid, "--", "get", item->path(), dest + '/' + item->name()});
    };
    for (int i = 0; i < ProcessRunner::kAfcPermits; ++i)
        startNext();
    if (running > 0)
        loop.exec();
    return double(timer.nsecsElapsed()) / 1e6;
}

struct Times {
    double aloneMs = 0;
    double threeMs = 0;
    double queueMs = 0;
    bool ok = true;
};

// The items in rounds, each round by the tool alone, by the tool three at a time and then by the queue, so
// that a machine whose load changes meanwhile weighs on all alike.
Times measure(const FakePhone &phone, const QString &udid, const QList<MediaItemPtr> &items,
              TransferService &service) {
    QTemporaryDir work;
    Times times;
    const qsizetype files = items.size();
    for (int round = 0; round < kRounds; ++round) {
        const qsizetype from = files * round / kRounds;
        const qsizetype to = files * (round + 1) / kRounds;
        if (from == to)
            continue;
        const QList<MediaItemPtr> part = items.mid(from, to - from);
        times.aloneMs += toolAlone(phone, udid, part, work.filePath("alone"));
        times.threeMs += toolThreeAtATime(phone, udid, part, work.filePath("three"));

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
        times.queueMs += double(timer.nsecsElapsed()) / 1e6;
        if (job->errorCount() != 0 || job->done() != to - from) {
            std::fprintf(stderr, "the job ended with %d errors, %d of %lld done\n", job->errorCount(),
                         job->done(), static_cast<long long>(to - from));
            times.ok = false;
            return times;
        }
    }
    return times;
}

void report(const char *title, const Times &t, int files, double aim) {
    std::printf("%s\n", title);
    qint64 bytes = 0;
    for (int n = 0; n < files; ++n)
        bytes += fileSize(n);
    std::printf("  files: %d of %lld to %lld KB, %.0f MB in all\n", files, static_cast<long long>(kSmallest / 1000),
                static_cast<long long>(kLargest / 1000), double(bytes) / 1e6);
    std::printf("  afcclient alone, one after another: %.0f ms (%.1f ms per file)\n", t.aloneMs, t.aloneMs / files);
    std::printf("  afcclient three at a time:          %.0f ms (%.1f ms per file)\n", t.threeMs, t.threeMs / files);
    std::printf("  copy queue over afcclient:          %.0f ms (%.1f ms per file)\n", t.queueMs, t.queueMs / files);
    std::printf("  ratio tool three at a time / tool alone: %.3f (the best three runs at once give here)\n",
                t.threeMs / t.aloneMs);
    std::printf("  ratio copy queue / tool three at a time: %.3f (aim: at most %.2f)\n", t.queueMs / t.threeMs, aim);
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::max(1, std::atoi(argv[1])) : kDefaultFiles;
    TestHome home;
    FakePhone phone(fakephoneBinary());
    const QString udid = QStringLiteral("BENCH0001");
    phone.setAttached({udid});
    for (int n = 0; n < files; ++n)
        phone.addMedia(udid, devicePath(n), QByteArray(fileSize(n), 'p'));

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

    TransferService service;
    service.backend = backend;
    const Times cpu = measure(phone, udid, items, service);
    std::printf("load average %s\n", qPrintable(loadAverage()));
    report("The fake tool as it is (its start costs processor time, as its own loading does):", cpu, files, 1.1);
    if (!cpu.ok)
        return 1;
    std::printf("ratio copy queue / tool alone: %.3f (aim: at most 0.45)\n", cpu.queueMs / cpu.aloneMs);

    // The real tool spends most of its start waiting for the phone's answers, which runs at once do side by
    // side, whatever the machine's processors.
    phone.setKnob(udid, QStringLiteral("afc_get_slow"), QByteArray::number(kPhoneWaitMs));
    const QList<MediaItemPtr> waited = items.mid(0, std::min<qsizetype>(items.size(), kWaitedFiles));
    const Times wait = measure(phone, udid, waited, service);
    report(qPrintable(QStringLiteral("Each get also waits %1 ms for the phone, as the real tool's start does:")
                          .arg(kPhoneWaitMs)),
           wait, int(waited.size()), 1.05);
    std::printf("load average %s\n", qPrintable(loadAverage()));
    if (!wait.ok)
        return 1;
    std::printf("ratio copy queue / tool alone: %.3f (aim: at most 0.45)\n", wait.queueMs / wait.aloneMs);
    return 0;
}
