#include "file_backend_support.h"
#include "host/delete_channel.h"
#include "services/afc_client_backend.h"
#include "services/ifuse_backend.h"
#include "services/media_scanner.h"
#include "services/transfer_service.h"
#include "session_support.h"

#include "engine/binary_messenger.h"
#include "engine/standard_method_codec.h"

#include <QDirIterator>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>

using namespace std::chrono_literals;

namespace {

bool isFinished(const TransferJobPtr &job) {
    return job->status() != TransferStatus::queued && job->status() != TransferStatus::running;
}

QStringList errors(const TransferJobPtr &job) {
    QStringList out;
    for (const TransferFileResult &r : job->results())
        out << (r.error ? *r.error : QString("ok"));
    return out;
}

// Every file under a folder, relative to it, sorted.
QStringList filesUnder(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

MediaItemPtr itemAt(const QString &path, qint64 size = 1) {
    return std::make_shared<MediaItem>(path, path.section('/', -1), size, std::nullopt, MediaType::photo);
}

// Queues items and waits for the job to end; an empty destination stands for dest.
TransferJobPtr runToEnd(TransferService &service, const QString &dest, QList<MediaItemPtr> items,
                        TransferOptions options) {
    if (options.destination.isEmpty())
        options.destination = dest;
    TransferJobPtr job = service.enqueue(std::move(items), options);
    [&] { QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000); }();
    return job;
}

struct CopyRig : PhoneRig {
    CopyRig() { service.backend = backend; }
    std::shared_ptr<AfcClientBackend> backend = std::make_shared<AfcClientBackend>(runner, udid);
    TransferService service;
    QTemporaryDir dest;

    void add(const QString &path, const QByteArray &content,
             std::optional<QDateTime> modified = std::nullopt) {
        phone.addMedia(udid, path, content, modified);
    }
    // The phone's items, by device path.
    QMap<QString, MediaItemPtr> scan() {
        QMap<QString, MediaItemPtr> byPath;
        for (const MediaItemPtr &item : sync(MediaScanner(backend).scan()))
            byPath.insert(item->path(), item);
        return byPath;
    }
    TransferJobPtr run(QList<MediaItemPtr> items, TransferOptions options) {
        return runToEnd(service, dest.path(), std::move(items), std::move(options));
    }
};

// A copy queue over the fake phone through either file backend ("afcclient" or "ifuse").
struct BackendRig : PhoneRig {
    explicit BackendRig(const QString &tool)
        : PhoneRig(QStringList{tool, "idevice_id"}),
          path("PATH", phone.toolDir() + ":" + qEnvironmentVariable("PATH")) {
        if (tool == "ifuse")
            ifuse = std::make_shared<IfuseBackend>(runner, udid);
        else
            afc = std::make_shared<AfcClientBackend>(runner, udid);
        service.backend = backend();
    }
    ~BackendRig() {
        if (ifuse)
            sync(ifuse->close());
    }

    ScopedEnv path; // fusermount is found through it
    std::shared_ptr<AfcClientBackend> afc;
    std::shared_ptr<IfuseBackend> ifuse;
    TransferService service;
    QTemporaryDir dest;

    std::shared_ptr<AfcBackend> backend() const {
        return afc ? std::shared_ptr<AfcBackend>(afc) : std::shared_ptr<AfcBackend>(ifuse);
    }
    void add(const QString &path, const QByteArray &content) { phone.addMedia(udid, path, content); }
    TransferJobPtr run(QList<MediaItemPtr> items, TransferOptions options) {
        return runToEnd(service, dest.path(), std::move(items), std::move(options));
    }
    // Opens the backend over the media added so far and scans it; the phone's items by device path.
    QMap<QString, MediaItemPtr> scan() {
        sync(backend()->open());
        QMap<QString, MediaItemPtr> byPath;
        for (const MediaItemPtr &item : sync(MediaScanner(backend()).scan()))
            byPath.insert(item->path(), item);
        return byPath;
    }
};

void backendColumn() {
    QTest::addColumn<QString>("tool");
    QTest::newRow("afcclient") << "afcclient";
    QTest::newRow("ifuse") << "ifuse";
}

// The host's delete channel, holding every request until the test answers it.
struct HeldDeletes {
    struct AsDefault {
        explicit AsDefault(BinaryMessenger *m) { BinaryMessenger::setDefaultInstance(m); }
        ~AsDefault() { BinaryMessenger::setDefaultInstance(nullptr); }
    };
    BinaryMessenger messenger;
    AsDefault asDefault{&messenger};
    std::vector<BinaryMessenger::Reply> pending;
    HeldDeletes() {
        messenger.setMessageHandler(deleteChannelName, [this](QByteArray, BinaryMessenger::Reply reply) {
            pending.push_back(std::move(reply));
        });
    }
};

} // namespace

class TestTransferService : public QObject {
    Q_OBJECT
private slots:
    void copiesWithUniqueNamesAndTimes() {
        CopyRig rig;
        const QDateTime fileTime(QDate(2022, 1, 2), QTime(3, 4, 5));
        const QDateTime captured(QDate(2021, 6, 7), QTime(8, 9, 10));
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "first", fileTime);
        rig.add("/DCIM/101APPLE/IMG_0001.JPG", "second!", fileTime);
        rig.add("/DCIM/102APPLE/img_0001.jpg", "third!!!", fileTime);
        auto items = rig.scan();
        items["/DCIM/101APPLE/IMG_0001.JPG"]->created = captured;
        int notifications = 0;
        connect(&rig.service, &TransferService::changed, this, [&] { ++notifications; });

        const auto job = rig.run({items["/DCIM/100APPLE/IMG_0001.JPG"], items["/DCIM/101APPLE/IMG_0001.JPG"],
                                  items["/DCIM/102APPLE/img_0001.jpg"]},
                                 {});
        QCOMPARE(toString(job->status()), QString("TransferStatus.completed"));
        QCOMPARE(errors(job), QStringList({"ok", "ok", "ok"}));
        QCOMPARE(filesUnder(rig.dest.path()),
                 QStringList({"IMG_0001 (2).JPG", "IMG_0001.JPG", "img_0001 (3).jpg"}));
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001.JPG")), QByteArray("first"));
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001 (2).JPG")), QByteArray("second!"));
        QCOMPARE(QFileInfo(rig.dest.filePath("IMG_0001.JPG")).lastModified(), fileTime);
        QCOMPARE(QFileInfo(rig.dest.filePath("IMG_0001 (2).JPG")).lastModified(), captured);
        QCOMPARE(job->reservedPaths().size(), 3);

        QCOMPARE(job->done(), 3);
        QCOMPARE(job->copiedBytes(), 20);
        QCOMPARE(job->processedBytes(), 20);
        QCOMPARE(job->totalBytes(), 20);
        QCOMPARE(job->progress(), 1.0);
        QCOMPARE(job->displayProgress(), 1.0);
        // The rate of a finished job: its copied bytes over its own run time, in whole milliseconds.
        const qint64 ms = job->startedAt()->msecsTo(*job->finishedAt());
        QVERIFY(ms > 0); // three tool runs take longer than that
        QCOMPARE(job->bytesPerSecond(), 20.0 / (double(ms) / 1000.0));
        QCOMPARE(job->eta(), std::optional<std::chrono::seconds>(0s));
        QVERIFY(!job->current());
        QVERIFY(job->startedAt() && job->finishedAt());
        QCOMPARE(job->errorCount(), 0);
        QCOMPARE(notifications, 3); // queued, started, ended
        QVERIFY(!rig.service.pumping());
    }

    // While a job runs, its rate is its copied bytes over the time since its start, and the time left is the
    // bytes still to go at that rate; both are bracketed by the clock read just before and after asking.
    // Once it has ended they stand still, measured to its end.
    void rateAndTimeLeftFollowTheBytes() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", QByteArray(1000, 'a'));
        rig.add("/DCIM/100APPLE/IMG_0002.JPG", QByteArray(1000, 'b'));
        rig.add("/DCIM/100APPLE/IMG_0003.JPG", QByteArray(3000, 'c'));
        const auto items = rig.scan();
        rig.phone.setKnob(rig.udid, "afc_get_slow", "300");
        const auto job = rig.service.enqueue(items.values(), {.destination = rig.dest.path()});
        QCOMPARE(job->totalBytes(), 5000);

        struct Sample {
            qint64 earliestMs = 0;
            qint64 latestMs = 0;
            double rate = 0;
            std::optional<std::chrono::seconds> eta;
        };
        std::optional<Sample> sample;
        connect(job.get(), &TransferJob::changed, this, [&] {
            if (sample || job->done() != 1 || job->status() != TransferStatus::running)
                return;
            Sample taken;
            taken.earliestMs = job->startedAt()->msecsTo(QDateTime::currentDateTime());
            taken.rate = job->bytesPerSecond();
            taken.eta = job->eta();
            taken.latestMs = job->startedAt()->msecsTo(QDateTime::currentDateTime());
            sample = taken;
            job->cancel(); // the third item is never started
        });
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        QVERIFY(sample);
        // The second item's download ran beside the first: the cancel aborted it, unless it had come whole.
        const qint64 copied = job->copiedBytes();
        QVERIFY2(copied == 1000 || copied == 2000, qPrintable(QString::number(copied)));
        QCOMPARE(job->processedBytes(), copied);
        QVERIFY(sample->earliestMs >= 300); // the first item alone took that long
        QVERIFY(sample->rate >= 1000.0 / (double(sample->latestMs) / 1000.0));
        QVERIFY(sample->rate <= 1000.0 / (double(sample->earliestMs) / 1000.0));
        QVERIFY(sample->eta);
        // 4000 bytes to go at the rate: four times the time taken so far.
        QVERIFY(*sample->eta >=
                std::chrono::seconds(std::llround(4.0 * double(sample->earliestMs) / 1000.0)));
        QVERIFY(*sample->eta <= std::chrono::seconds(std::llround(4.0 * double(sample->latestMs) / 1000.0)));
        QVERIFY(*sample->eta >= 1s);

        QCOMPARE(toString(job->status()), QString("TransferStatus.cancelled"));
        const qint64 ms = job->startedAt()->msecsTo(*job->finishedAt());
        const double rate = double(copied) / (double(ms) / 1000.0);
        QCOMPARE(job->bytesPerSecond(), rate);
        QCOMPARE(job->eta(), std::optional<std::chrono::seconds>(
                                 std::chrono::seconds(std::llround(double(5000 - copied) / rate))));
        QTest::qWait(20);
        QCOMPARE(job->bytesPerSecond(), rate); // no longer moves with the clock
    }

    void skipsOrOverwritesExistingFiles_data() { backendColumn(); }
    void skipsOrOverwritesExistingFiles() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "new-one");
        rig.add("/DCIM/101APPLE/IMG_0001.JPG", "new-two");
        const auto items = rig.scan();
        writeFile(rig.dest.filePath("IMG_0001.JPG"), "old");

        const auto skipped = rig.run(items.values(), {});
        QCOMPARE(toString(skipped->status()), QString("TransferStatus.completed"));
        QCOMPARE(skipped->skippedCount(), 2);
        QCOMPARE(errors(skipped), QStringList({"ok", "ok"}));
        QCOMPARE(skipped->copiedBytes(), 0);
        QCOMPARE(skipped->processedBytes(), 14);
        QVERIFY(!skipped->eta()); // nothing copied: no rate
        QCOMPARE(filesUnder(rig.dest.path()), QStringList{"IMG_0001.JPG"});
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001.JPG")), QByteArray("old"));

        const auto replaced = rig.run({items["/DCIM/100APPLE/IMG_0001.JPG"]}, {.overwrite = true});
        QCOMPARE(replaced->skippedCount(), 0);
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001.JPG")), QByteArray("new-one"));
        QCOMPARE(filesUnder(rig.dest.path()), QStringList{"IMG_0001.JPG"});
    }

    void keepsTheFolderStructure() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.HEIC", "h1");
        rig.add("/DCIM/101APPLE/IMG_0001.HEIC", "h2");
        auto item = std::make_shared<MediaItem>("//DCIM/100APPLE/IMG_0001.HEIC", "IMG_0001.HEIC", 2,
                                                std::nullopt, MediaType::photo);
        const auto job = rig.run({item, rig.scan()["/DCIM/101APPLE/IMG_0001.HEIC"]}, {.keepStructure = true});
        QCOMPARE(errors(job), QStringList({"ok", "ok"}));
        QCOMPARE(filesUnder(rig.dest.path()),
                 QStringList({"DCIM/100APPLE/IMG_0001.HEIC", "DCIM/101APPLE/IMG_0001.HEIC"}));
    }

    // A destination that answers a change of the modification time alone with success and drops it, as
    // libfuse 2's high-level layer does under exFAT and NTFS drivers: every file still gets its capture time,
    // or without one the phone's file time; a live photo's video gets its photo's.
    void timesReachADestinationThatDropsAModificationTimeAlone_data() { backendColumn(); }
    void timesReachADestinationThatDropsAModificationTimeAlone() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        const QDateTime fileTime(QDate(2022, 1, 2), QTime(3, 4, 5));
        const QDateTime captured(QDate(2021, 6, 7), QTime(8, 9, 10));
        const QDateTime livePhotoCaptured(QDate(2020, 2, 3), QTime(4, 5, 6));
        for (const char *path : {"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.JPG",
                                 "/DCIM/100APPLE/IMG_0003.HEIC", "/DCIM/100APPLE/IMG_0003.MOV"})
            rig.phone.addMedia(rig.udid, path, QByteArray(path), fileTime);
        auto items = rig.scan();
        items["/DCIM/100APPLE/IMG_0001.JPG"]->created = captured;
        items["/DCIM/100APPLE/IMG_0003.HEIC"]->created = livePhotoCaptured;
        auto dropped = std::make_shared<std::atomic<int>>(0);
        rig.service.placementCalls.setTimes = [dropped, system = PlacementCalls::system().setTimes](
                                                  const char *path, const struct timespec *times) {
            if (times[0].tv_nsec == UTIME_OMIT || times[1].tv_nsec == UTIME_OMIT) {
                ++*dropped;
                return 0;
            }
            return system(path, times);
        };

        const auto job = rig.run({items["/DCIM/100APPLE/IMG_0001.JPG"], items["/DCIM/100APPLE/IMG_0002.JPG"],
                                  items["/DCIM/100APPLE/IMG_0003.HEIC"]},
                                 {});
        QCOMPARE(errors(job), QStringList({"ok", "ok", "ok"}));
        QCOMPARE(dropped->load(), 0);
        const auto modified = [&](const char *name) {
            return QFileInfo(rig.dest.filePath(name)).lastModified().toMSecsSinceEpoch();
        };
        QCOMPARE(modified("IMG_0001.JPG"), captured.toMSecsSinceEpoch());
        QCOMPARE(modified("IMG_0002.JPG"), fileTime.toMSecsSinceEpoch());
        QCOMPARE(modified("IMG_0003.HEIC"), livePhotoCaptured.toMSecsSinceEpoch());
        QCOMPARE(modified("IMG_0003.MOV"), livePhotoCaptured.toMSecsSinceEpoch());
    }

    void livePhotoVideosAndDeleteAfter_data() { backendColumn(); }
    void livePhotoVideosAndDeleteAfter() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.add("/DCIM/100APPLE/IMG_0001.HEIC", "photo1");
        rig.add("/DCIM/100APPLE/IMG_0001.MOV", "video1");
        rig.add("/DCIM/100APPLE/IMG_0002.HEIC", "photo2");
        rig.add("/DCIM/100APPLE/IMG_0002.MOV", "video2");
        rig.add("/DCIM/100APPLE/IMG_0003.JPG", "plain");
        auto items = rig.scan();
        items["/DCIM/100APPLE/IMG_0001.HEIC"]->created = QDateTime(QDate(2020, 2, 3), QTime(4, 5, 6));
        writeFile(rig.dest.filePath("IMG_0002.MOV"), "already here");
        QList<QStringList> deleteCalls;
        rig.service.deleteAfterTransfer = [&](QList<MediaItemPtr> list) -> QCoro::Task<AfterTransferDelete> {
            QStringList paths;
            for (const auto &i : list)
                paths << i->path();
            deleteCalls << paths;
            co_return AfterTransferDelete{.deleted = int(list.size())};
        };

        const auto job =
            rig.run({items["/DCIM/100APPLE/IMG_0001.HEIC"], items["/DCIM/100APPLE/IMG_0002.HEIC"],
                     items["/DCIM/100APPLE/IMG_0003.JPG"]},
                    {.deleteAfter = true});
        QCOMPARE(toString(job->status()), QString("TransferStatus.completed"));
        QCOMPARE(job->results().size(), 3); // the paired videos get no results of their own
        QCOMPARE(filesUnder(rig.dest.path()), QStringList({"IMG_0001.HEIC", "IMG_0001.MOV", "IMG_0002.HEIC",
                                                           "IMG_0002.MOV", "IMG_0003.JPG"}));
        QCOMPARE(readFile(rig.dest.filePath("IMG_0002.MOV")), QByteArray("already here"));
        QCOMPARE(QFileInfo(rig.dest.filePath("IMG_0001.MOV")).lastModified(),
                 QDateTime(QDate(2020, 2, 3), QTime(4, 5, 6)));
        // IMG_0002's video was skipped, so the photo stays on the phone.
        QCOMPARE(deleteCalls,
                 (QList<QStringList>{{"/DCIM/100APPLE/IMG_0001.HEIC", "/DCIM/100APPLE/IMG_0003.JPG"}}));
        QCOMPARE(job->deletedCount(), 2);
        QCOMPARE(job->skippedCount(), 0);

        // A delete routine that fails leaves the count at 0.
        rig.service.deleteAfterTransfer = [](QList<MediaItemPtr>) -> QCoro::Task<AfterTransferDelete> {
            throw MessageException("host gone");
            co_return AfterTransferDelete{.deleted = 1};
        };
        const auto again =
            rig.run({items["/DCIM/100APPLE/IMG_0003.JPG"]}, {.overwrite = true, .deleteAfter = true});
        QCOMPARE(again->deletedCount(), 0);
        QCOMPARE(toString(again->status()), QString("TransferStatus.completed"));
    }

    void statusesAndErrors() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "aaaa");
        rig.add("/DCIM/100APPLE/IMG_0002.JPG", "bbbb");
        rig.add("/DCIM/100APPLE/IMG_0003.JPG", "cccc");
        const auto items = rig.scan().values();
        rig.phone.setKnob(rig.udid, "afc_get_cut",
                          "/DCIM/100APPLE/IMG_0001.JPG\n/DCIM/100APPLE/IMG_0002.JPG");

        const auto some = rig.run(items, {});
        QCOMPARE(toString(some->status()), QString("TransferStatus.completed"));
        QCOMPARE(errors(some), QStringList({"Exception: read failed", "Exception: read failed", "ok"}));
        QCOMPARE(some->errorCount(), 2);
        QCOMPARE(some->copiedBytes(), 4);
        QCOMPARE(some->processedBytes(), 12);
        QCOMPARE(filesUnder(rig.dest.path()), QStringList{"IMG_0003.JPG"}); // no half copies, no .part files

        rig.phone.setKnob(rig.udid, "afc_get_cut");
        const auto all = rig.run(items, {.overwrite = true});
        QCOMPARE(toString(all->status()), QString("TransferStatus.failed"));
        QCOMPARE(all->errorCount(), 3);

        QCOMPARE(toString(rig.run({}, {})->status()), QString("TransferStatus.completed"));
        rig.service.backend = nullptr;
        QCOMPARE(toString(rig.run({}, {})->status()), QString("TransferStatus.failed"));
        const auto offline = rig.run(items, {});
        QCOMPARE(toString(offline->status()), QString("TransferStatus.failed"));
        QCOMPARE(errors(offline), QStringList(3, "Device not connected"));
        QCOMPARE(offline->done(), 0);
        QCOMPARE(offline->processedBytes(), 0);
    }

    void refusesNamesThatLeaveTheDestination() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "good");
        rig.phone.setKnob(rig.udid, "ls-l/DCIM/100APPLE.txt",
                          "-rw-r--r-- 1 mobile 4 2024-01-01 10:00:00 ../../../evil.JPG\n"
                          "-rw-r--r-- 1 mobile 4 2024-01-01 10:00:00 ..\\..\\evil.JPG\n"
                          "-rw-r--r-- 1 mobile 4 2024-01-01 10:00:00 ..\n"
                          "-rw-r--r-- 1 mobile 4 2024-01-01 10:00:00 IMG_0001.JPG\n");
        QList<MediaItemPtr> items;
        for (const AfcEntry &e : sync(rig.backend->list("/DCIM/100APPLE")))
            items << std::make_shared<MediaItem>(e.path, e.name, e.size, e.modified, MediaType::photo);
        QCOMPARE(items.size(), 3); // the listing itself hands the names on; ".." is not an entry
        // A folder part that climbs out, under keep-structure.
        items.insert(0, itemAt("/DCIM/../../../../outside/IMG_0002.JPG"));
        QTemporaryDir root;
        const QString dest = root.filePath("a/b/c/dest");

        const auto flat = rig.run(items, {.destination = dest});
        // Flat, the climbing folders do not matter here; the phone itself finds no such file.
        QCOMPARE(errors(flat), QStringList({"Exception: read failed",
                                            "Exception: Refused unsafe file name from the phone: "
                                            "/DCIM/100APPLE/../../../evil.JPG",
                                            "Exception: Refused unsafe file name from the phone: "
                                            "/DCIM/100APPLE/..\\..\\evil.JPG",
                                            "ok"}));
        const auto kept = rig.run(items, {.destination = dest, .keepStructure = true, .overwrite = true});
        QCOMPARE(errors(kept).first(), QString("Exception: Refused unsafe file name from the phone: "
                                               "/DCIM/../../../../outside/IMG_0002.JPG"));
        QCOMPARE(errors(kept).last(), QString("ok"));
        QCOMPARE(filesUnder(root.path()),
                 QStringList({"a/b/c/dest/DCIM/100APPLE/IMG_0001.JPG", "a/b/c/dest/IMG_0001.JPG"}));
        QCOMPARE(rig.runsOf("afcclient").filter("evil").size(), 0);
    }

    void cancelsQueuedAndRunningJobs() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", QByteArray(1000, 'a'));
        rig.add("/DCIM/100APPLE/IMG_0002.JPG", QByteArray(1000, 'b'));
        const auto items = rig.scan().values();
        rig.phone.setKnob(rig.udid, "afc_get_slow", "20000");
        bool deleteCalled = false;
        rig.service.deleteAfterTransfer = [&](QList<MediaItemPtr>) -> QCoro::Task<AfterTransferDelete> {
            deleteCalled = true;
            co_return AfterTransferDelete{};
        };

        const auto first =
            rig.service.enqueue(items, {.destination = rig.dest.filePath("1"), .deleteAfter = true});
        QCOMPARE(toString(first->status()),
                 QString("TransferStatus.running")); // taken up before enqueue returned
        const auto second = rig.service.enqueue(items, {.destination = rig.dest.filePath("2")});
        const auto third = rig.service.enqueue({items[0]}, {.destination = rig.dest.filePath("3")});
        int secondNotified = 0;
        connect(second.get(), &TransferJob::changed, this, [&] { ++secondNotified; });
        second->cancel();
        QCOMPARE(toString(second->status()), QString("TransferStatus.cancelled"));
        QCOMPARE(secondNotified, 1);

        QTRY_VERIFY(QFileInfo(rig.dest.filePath("1/IMG_0001.JPG.part")).size() > 0); // downloading, slowly
        // The next item's download runs beside it; the cancel aborts both, and only the one in hand says so.
        QTRY_VERIFY(QFileInfo(rig.dest.filePath("1/IMG_0002.JPG.part")).size() > 0);
        QElapsedTimer timer;
        timer.start();
        first->cancel();
        rig.phone.clearKnob(rig.udid, "afc_get_slow"); // before the pump can start the next job
        QTRY_VERIFY(isFinished(first));
        QVERIFY(timer.elapsed() < 5000);
        QCOMPARE(toString(first->status()), QString("TransferStatus.cancelled"));
        QCOMPARE(errors(first), QStringList{"Exception: read failed"});
        QVERIFY(!deleteCalled);
        QCOMPARE(filesUnder(rig.dest.filePath("1")), QStringList()); // the half download is gone

        QTRY_VERIFY_WITH_TIMEOUT(isFinished(third), 10000);
        QCOMPARE(toString(third->status()), QString("TransferStatus.completed"));
        QVERIFY(second->results().isEmpty());
        QVERIFY(!second->startedAt());
        QVERIFY(!QFileInfo::exists(rig.dest.filePath("2")));
        first->cancel(); // finished jobs stay as they are
        QCOMPARE(toString(first->status()), QString("TransferStatus.cancelled"));
    }

    // Cancelled while the first file is being copied through the mount: the copy cannot be stopped, so it
    // ends, but it is not put in place, and nothing else begins.
    void ifuseCopyInHandIsNotPlacedAfterACancel() {
        PhoneRig rig(QStringList{"ifuse"});
        ScopedEnv path("PATH", rig.phone.toolDir() + ":" + qEnvironmentVariable("PATH"));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "one");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.JPG", "two");
        auto backend = std::make_shared<IfuseBackend>(rig.runner, rig.udid);
        sync(backend->open());
        TransferService service;
        service.backend = backend;
        QTemporaryDir dest;
        const auto items = sync(MediaScanner(backend).scan());
        auto copying = std::make_shared<std::atomic<int>>(0);
        auto release = std::make_shared<std::atomic<bool>>(false);
        backend->fileCallHook = [=] {
            ++*copying;
            while (!*release)
                std::this_thread::sleep_for(2ms);
        };
        auto places = std::make_shared<std::atomic<int>>(0);
        service.destinationHook = [=](TransferService::DestinationStep step, const QString &) {
            if (step == TransferService::DestinationStep::place)
                ++*places;
        };
        const auto job = service.enqueue(items, {.destination = dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(copying->load() == 1, 20000);
        job->cancel();
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        QCOMPARE(toString(job->status()), QString("TransferStatus.cancelled"));
        QVERIFY(job->results().isEmpty());
        QCOMPARE(filesUnder(dest.path()), QStringList());
        QCOMPARE(copying->load(), 1);
        QCOMPARE(places->load(), 0);
        QVERIFY(QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0001.JPG"));
        sync(backend->close());
    }

    // With a mounted phone the worker is asked for items ahead of the one being booked. Cancelled while the
    // fifth file is being prepared: the five begun before the cancel are all that is ever begun, the four
    // done by then are copied and booked, and nothing is copied after it.
    void aCancelLeavesTheItemsAskedAheadAlone() {
        BackendRig rig("ifuse");
        for (int i = 1; i <= 30; ++i)
            rig.add(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), "photo");
        const auto items = rig.scan().values();
        auto begun = std::make_shared<std::atomic<int>>(0);
        auto placed = std::make_shared<std::atomic<int>>(0);
        auto held = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        rig.service.destinationHook = [=](TransferService::DestinationStep step, const QString &) {
            if (step == TransferService::DestinationStep::place) {
                ++*placed;
            } else if (++*begun == 5) {
                *held = true;
                while (!*release)
                    std::this_thread::sleep_for(2ms);
            }
        };
        const TransferJobPtr job = rig.service.enqueue(items, {.destination = rig.dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(held->load(), 20000);
        QCOMPARE(placed->load(), 4);
        job->cancel();
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        QCOMPARE(toString(job->status()), QString("TransferStatus.cancelled"));
        QCOMPARE(begun->load(), 5);
        QCOMPARE(placed->load(), 4);
        QCOMPARE(filesUnder(rig.dest.path()),
                 QStringList({"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG", "IMG_0004.JPG"}));
        QCOMPARE(errors(job), QStringList(4, "ok"));
        QCOMPARE(job->done(), 4);
    }

    // A cancel while a destination call hangs (a share that went away): the job ends as cancelled without it,
    // the next job runs and completes, and when the call returns at last nothing more of the first job
    // happens: no further step, no download, no result.
    void aCancelEndsAJobWhoseDestinationHangs_data() { backendColumn(); }
    void aCancelEndsAJobWhoseDestinationHangs() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "one");
        rig.add("/DCIM/100APPLE/IMG_0002.JPG", "two");
        const auto items = rig.scan().values();
        const QString stalled = rig.dest.filePath("stalled");
        auto held = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto returned = std::make_shared<std::atomic<bool>>(false);
        auto lateSteps = std::make_shared<std::atomic<int>>(0);
        rig.service.destinationHook = [=](TransferService::DestinationStep, const QString &path) {
            if (!path.startsWith(stalled))
                return;
            if (held->exchange(true)) {
                ++*lateSteps;
                return;
            }
            while (!*release)
                std::this_thread::sleep_for(5ms);
            *returned = true;
        };
        const auto first = rig.service.enqueue(items, {.destination = stalled});
        QTRY_VERIFY_WITH_TIMEOUT(held->load(), 20000);
        const auto next = rig.service.enqueue(items, {.destination = rig.dest.filePath("next")});
        QCOMPARE(toString(next->status()), QString("TransferStatus.queued"));
        first->cancel();
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(first), 20000);
        QCOMPARE(toString(first->status()), QString("TransferStatus.cancelled"));
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(next), 20000);
        QCOMPARE(toString(next->status()), QString("TransferStatus.completed"));
        QCOMPARE(errors(next), QStringList({"ok", "ok"}));
        QCOMPARE(filesUnder(rig.dest.filePath("next")), QStringList({"IMG_0001.JPG", "IMG_0002.JPG"}));
        QVERIFY(!returned->load()); // both jobs ended while the call was held

        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(returned->load(), 20000);
        QTest::qWait(300); // what the returning call would set off has happened by now
        QVERIFY(first->results().isEmpty());
        QCOMPARE(first->done(), 0);
        QCOMPARE(toString(first->status()), QString("TransferStatus.cancelled"));
        QCOMPARE(lateSteps->load(), 0);
        QCOMPARE(filesUnder(stalled), QStringList());
        QVERIFY(rig.phone.log().filter(" get ").filter("stalled").isEmpty());
    }

    // Staging files that an earlier copy left (the program ended during it, the destination stopped
    // answering) are removed by the next job into the folder, for each of its items under the item's name and
    // the numbered ones, also when the item itself is skipped. Staging files of other names stay.
    void theNextJobRemovesStaleStagingOfItsItems_data() { backendColumn(); }
    void theNextJobRemovesStaleStagingOfItsItems() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "one");
        rig.add("/DCIM/101APPLE/IMG_0001.JPG", "uno");
        rig.add("/DCIM/100APPLE/IMG_0002.JPG", "two");
        const auto items = rig.scan().values();
        writeFile(rig.dest.filePath("IMG_0001.JPG"), "kept");
        for (const char *left : {"IMG_0001.JPG.part", "IMG_0001 (2).JPG.part", "IMG_0002 (3).JPG.part"})
            writeFile(rig.dest.filePath(left), "left by an earlier copy");
        const QStringList others{"IMG_0003.JPG.part", "IMG_0001.JPG.tmp", "IMG_0001 (x).JPG.part",
                                 "IMG_0002.JPG (2).part", "notes.part"};
        for (const QString &other : others)
            writeFile(rig.dest.filePath(other), "not ours");

        const auto job = rig.run(items, {});
        QCOMPARE(errors(job), QStringList({"ok", "ok", "ok"}));
        QCOMPARE(job->skippedCount(), 2);
        QStringList expected = others + QStringList{"IMG_0001.JPG", "IMG_0002.JPG"};
        expected.sort();
        QCOMPARE(filesUnder(rig.dest.path()), expected);
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001.JPG")), QByteArray("kept"));
        QCOMPARE(readFile(rig.dest.filePath("IMG_0002.JPG")), QByteArray("two"));
    }

    // A cancel while the download's local side is being made ready: the tool never starts.
    void aCancelBeforeTheToolStartsKeepsItFromRunning() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "one");
        const auto items = rig.scan().values();
        auto held = std::make_shared<std::atomic<bool>>(false);
        auto release = std::make_shared<std::atomic<bool>>(false);
        rig.backend->localCallHook = [=] {
            *held = true;
            while (!*release)
                std::this_thread::sleep_for(2ms);
        };
        const auto job = rig.service.enqueue(items, {.destination = rig.dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(held->load(), 20000);
        job->cancel();
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        QCOMPARE(toString(job->status()), QString("TransferStatus.cancelled"));
        QCOMPARE(rig.runsOf("afcclient").filter(" get ").size(), 0);
        QCOMPARE(filesUnder(rig.dest.path()), QStringList());
    }

    // The phone leaves part-way: unplugged before the session noticed (the download that finds it gone is
    // the last one started), or let go by the session. Every item left gets "Device not connected" in one
    // pass, added to the results booked so far.
    void aJobWhosePhoneLeftEndsAtOnce_data() { backendColumn(); }
    void aJobWhosePhoneLeftEndsAtOnce() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        constexpr int kItems = 30;
        for (int i = 1; i <= kItems; ++i)
            rig.add(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), "photo");
        const auto items = rig.scan().values();
        if (rig.afc) {
            rig.phone.setKnob(rig.udid, "afc_unplug_after", "3");
        } else {
            rig.service.destinationHook = [](TransferService::DestinationStep step, const QString &) {
                if (step == TransferService::DestinationStep::prepare)
                    std::this_thread::sleep_for(5ms);
            };
        }
        const TransferJobPtr job = rig.service.enqueue(items, {.destination = rig.dest.path()});
        QList<qsizetype> seen; // results at each notification
        connect(job.get(), &TransferJob::changed, this, [&] {
            if (seen.isEmpty() || seen.last() != job->results().size())
                seen << job->results().size();
            if (rig.ifuse && job->done() == 3)
                rig.service.backend.reset();
        });
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);

        const QStringList got = errors(job);
        const qsizetype copied = got.count("ok");
        QCOMPARE(got, QStringList(copied, "ok") + QStringList(kItems - copied, "Device not connected"));
        QCOMPARE(filesUnder(rig.dest.path()).size(), copied);
        QCOMPARE(job->done(), kItems);
        QCOMPARE(toString(job->status()), QString("TransferStatus.completed"));
        // Before the pass, at most the downloads that ran beside the one that found the phone gone are booked
        // one by one.
        const qsizetype beside = rig.afc ? 3 : 1;
        QVERIFY2(seen.size() >= 2 && seen.last() == kItems && seen[seen.size() - 2] <= copied + beside,
                 qPrintable(QString::number(seen.size())));
        if (rig.afc) {
            // The phone leaves as the fourth run starts: the downloads still beside it end with it.
            QVERIFY2(copied >= 1 && copied <= 3, qPrintable(QString::number(copied)));
            // The downloads beside the one that found the phone gone were asked for before it did.
            const qsizetype gets = rig.runsOf("afcclient").filter(" get ").size();
            QVERIFY2(gets > copied && gets <= copied + ProcessRunner::kAfcPermits,
                     qPrintable(QString::number(gets)));
        } else {
            // Items asked ahead of the third may have been copied; none after the session let go.
            QVERIFY2(copied >= 3 && copied <= 11, qPrintable(QString::number(copied)));
        }
    }

    // The phone leaves while the job copies, before the session notices: the mount answers the next file
    // with ENOTCONN or EIO, or afcclient says "[disconnected]" in the download it was in. No further item
    // starts, and that one and all after it get "Device not connected" in one pass; nothing partial is left.
    void aPhoneThatLeavesMidJobEndsIt_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<int>("error"); // the mount's answer
        QTest::newRow("ifuse, not connected") << "ifuse" << int(ENOTCONN);
        QTest::newRow("ifuse, I/O error") << "ifuse" << int(EIO);
        QTest::newRow("ifuse, connection aborted") << "ifuse" << int(ECONNABORTED);
        QTest::newRow("afcclient, disconnected") << "afcclient" << 0;
    }
    void aPhoneThatLeavesMidJobEndsIt() {
        QFETCH(QString, tool);
        QFETCH(int, error);
        BackendRig rig(tool);
        constexpr int kItems = 30;
        constexpr int kCopied = 5;
        for (int i = 1; i <= kItems; ++i)
            rig.add(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), "photo");
        const auto items = rig.scan().values();
        auto begun = std::make_shared<std::atomic<int>>(0);
        rig.service.destinationHook = [begun](TransferService::DestinationStep step, const QString &) {
            if (step == TransferService::DestinationStep::prepare)
                ++*begun;
        };
        auto opens = std::make_shared<std::atomic<int>>(0);
        if (rig.ifuse) {
            rig.ifuse->copyCalls.openSource = [opens, error](const char *file, int flags) {
                if (++*opens > kCopied) {
                    errno = error;
                    return -1;
                }
                return ::open(file, flags);
            };
            // A mount whose phone left answers no listing either.
            rig.ifuse->readFirstEntry = [opens](const QString &folder) {
                return *opens <= kCopied && IfuseBackend::defaultReadFirstEntry(folder);
            };
        }
        if (rig.afc) {
            // The downloads after the first kCopied are slow; the phone leaves while the tool is in them.
            QStringList slow{"20000"};
            for (int i = kCopied + 1; i <= kItems; ++i)
                slow << QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0'));
            rig.phone.setKnob(rig.udid, "afc_get_slow", slow.join('\n').toUtf8());
        }
        const TransferJobPtr job = rig.service.enqueue(items, {.destination = rig.dest.path()});
        if (rig.afc) {
            const QString staging =
                rig.dest.filePath(QString("IMG_%1.JPG.part").arg(kCopied + 1, 4, 10, QChar('0')));
            QTRY_VERIFY_WITH_TIMEOUT(job->done() == kCopied && QFileInfo(staging).size() > 0, 20000);
            rig.phone.setAttached({});
        }
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 10000);

        QCOMPARE(errors(job),
                 QStringList(kCopied, "ok") + QStringList(kItems - kCopied, "Device not connected"));
        QCOMPARE(filesUnder(rig.dest.path()).size(), kCopied);
        QCOMPARE(job->done(), kItems);
        QCOMPARE(toString(job->status()), QString("TransferStatus.completed"));
        QVERIFY(rig.backend()->deviceGone());
        if (rig.ifuse) {
            QCOMPARE(begun->load(), kCopied + 1);
            QCOMPARE(opens->load(), kCopied + 1);
        } else {
            // The downloads beside the one in hand were under way, and ended with it.
            QVERIFY2(begun->load() > kCopied && begun->load() <= kCopied + ProcessRunner::kAfcPermits,
                     qPrintable(QString::number(begun->load())));
            QVERIFY(rig.runsOf("afcclient").filter(" get ").size() <= begun->load());
        }
    }

    // The phone was away for a moment before the job (a run found no phone, a copy met a mount without its
    // phone) and is back. The job judges the phone by its own calls only: the items it skips without a call
    // leave no room for the earlier answer.
    void anEarlierVerdictDoesNotEndTheJob_data() { backendColumn(); }
    void anEarlierVerdictDoesNotEndTheJob() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        // More at the destination already than the copy worker is asked for ahead of the one being booked.
        constexpr int kItems = 14;
        constexpr int kThere = 11;
        for (int i = 1; i <= kItems; ++i) {
            const QString name = QString("IMG_%1.JPG").arg(i, 4, 10, QChar('0'));
            rig.add("/DCIM/100APPLE/" + name, "photo");
            if (i <= kThere)
                writeFile(rig.dest.filePath(name), "here");
        }
        const auto items = rig.scan().values();
        QTemporaryDir scratch;
        if (rig.afc) {
            rig.phone.setAttached({});
            QVERIFY(!sync(rig.afc->exists("/DCIM/100APPLE/IMG_0014.JPG")));
            rig.phone.setAttached({rig.udid});
        } else {
            rig.ifuse->copyCalls.openSource = [](const char *, int) {
                errno = ENOTCONN;
                return -1;
            };
            bool gone = false;
            try {
                sync(rig.ifuse->get("/DCIM/100APPLE/IMG_0014.JPG", scratch.filePath("x")));
            } catch (const DeviceGoneException &) {
                gone = true;
            }
            QVERIFY(gone);
            rig.ifuse->copyCalls = IfuseBackend::CopyCalls::system();
        }
        QVERIFY(rig.backend()->deviceGone());

        const TransferJobPtr job = rig.run(items, {});
        QCOMPARE(errors(job), QStringList(kItems, "ok"));
        QCOMPARE(job->skippedCount(), kThere);
        QCOMPARE(filesUnder(rig.dest.path()).size(), kItems);
        QVERIFY(!rig.backend()->deviceGone());
    }

    // A live photo's video finds the phone gone: the photo counts as copied, and no further item starts; they
    // are booked "Device not connected" in one pass.
    void aPairedVideoThatFindsThePhoneGoneEndsTheJob_data() { backendColumn(); }
    void aPairedVideoThatFindsThePhoneGoneEndsTheJob() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.add("/DCIM/100APPLE/IMG_0001.HEIC", "photo1");
        rig.add("/DCIM/100APPLE/IMG_0001.MOV", "the video of the first photo");
        for (int i = 2; i <= 5; ++i)
            rig.add(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), "photo");
        auto byPath = rig.scan();
        QList<MediaItemPtr> items{byPath.take("/DCIM/100APPLE/IMG_0001.HEIC")};
        QVERIFY(items.first()->liveVideoPath);
        byPath.remove("/DCIM/100APPLE/IMG_0001.MOV");
        items += byPath.values();
        QCOMPARE(items.size(), 5);
        auto opens = std::make_shared<std::atomic<int>>(0);
        if (rig.ifuse) {
            rig.ifuse->copyCalls.openSource = [opens](const char *file, int flags) {
                ++*opens;
                if (QByteArray(file).endsWith(".MOV")) {
                    errno = ENOTCONN;
                    return -1;
                }
                return ::open(file, flags);
            };
        } else {
            // The video's download is slow; the phone leaves while the tool is in it.
            rig.service.destinationHook = [&rig](TransferService::DestinationStep step, const QString &path) {
                if (step == TransferService::DestinationStep::prepare && path.endsWith(".MOV"))
                    rig.phone.setKnob(rig.udid, "afc_get_slow", "20000");
            };
        }
        bool deleteCalled = false;
        rig.service.deleteAfterTransfer = [&](QList<MediaItemPtr>) -> QCoro::Task<AfterTransferDelete> {
            deleteCalled = true;
            co_return AfterTransferDelete{};
        };
        const TransferJobPtr job =
            rig.service.enqueue(items, {.destination = rig.dest.path(), .deleteAfter = true});
        if (rig.afc) {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(rig.dest.filePath("IMG_0001.MOV.part")).size() > 0, 20000);
            rig.phone.setAttached({});
        }
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);

        QCOMPARE(errors(job), QStringList{"ok"} + QStringList(4, "Device not connected"));
        QCOMPARE(filesUnder(rig.dest.path()), QStringList{"IMG_0001.HEIC"});
        QCOMPARE(job->done(), 5);
        QVERIFY(!deleteCalled);
        if (rig.ifuse) {
            QCOMPARE(opens->load(), 2);
        } else {
            // The photo, its video, and what ran beside the video before it found the phone gone.
            const qsizetype gets = rig.runsOf("afcclient").filter(" get ").size();
            QVERIFY2(gets >= 2 && gets <= 2 + ProcessRunner::kAfcPermits - 1,
                     qPrintable(QString::number(gets)));
        }
    }

    // ifuse answers EIO also for one file that the phone cannot read, and ECONNABORTED for one call cut
    // short: while the mount's root still answers, that is the file's error, and the job goes on.
    void oneUnreadableFileIsNotThePhoneGone_data() {
        QTest::addColumn<int>("error");
        QTest::newRow("I/O error") << int(EIO);
        QTest::newRow("connection aborted") << int(ECONNABORTED);
    }
    void oneUnreadableFileIsNotThePhoneGone() {
        QFETCH(int, error);
        BackendRig rig("ifuse");
        constexpr int kItems = 5;
        for (int i = 1; i <= kItems; ++i)
            rig.add(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), "photo");
        const auto items = rig.scan().values();
        rig.ifuse->copyCalls.openSource = [error](const char *file, int flags) {
            if (QByteArray(file).endsWith("IMG_0003.JPG")) {
                errno = error;
                return -1;
            }
            return ::open(file, flags);
        };
        const TransferJobPtr job = rig.run(items, {});
        const QStringList got = errors(job);
        QCOMPARE(got.size(), kItems);
        QCOMPARE(got.count("ok"), kItems - 1);
        QVERIFY2(got[2].contains(QString::fromLocal8Bit(std::strerror(error))), qPrintable(got[2]));
        QCOMPARE(filesUnder(rig.dest.path()).size(), kItems - 1);
        QVERIFY(!rig.ifuse->deviceGone());
    }

    // A live photo whose video did not copy (not for a phone that left): the photo counts as copied, the
    // video is named in the job's errors with its own message, and the photo stays on the phone.
    void aPairedVideoThatFailsIsNamed_data() { backendColumn(); }
    void aPairedVideoThatFailsIsNamed() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.add("/DCIM/100APPLE/IMG_0001.HEIC", "photo1");
        rig.add("/DCIM/100APPLE/IMG_0001.MOV", "video1");
        rig.add("/DCIM/100APPLE/IMG_0002.JPG", "plain");
        auto byPath = rig.scan();
        const QList<MediaItemPtr> items{byPath["/DCIM/100APPLE/IMG_0001.HEIC"],
                                        byPath["/DCIM/100APPLE/IMG_0002.JPG"]};
        QVERIFY(items.first()->liveVideoPath);
        if (rig.afc) {
            rig.phone.setKnob(rig.udid, "afc_get_cut", "/DCIM/100APPLE/IMG_0001.MOV");
        } else {
            rig.ifuse->copyCalls.openSource = [](const char *file, int flags) {
                if (QByteArray(file).endsWith(".MOV")) {
                    errno = EACCES;
                    return -1;
                }
                return ::open(file, flags);
            };
        }
        QList<QStringList> deleteCalls;
        rig.service.deleteAfterTransfer = [&](QList<MediaItemPtr> list) -> QCoro::Task<AfterTransferDelete> {
            QStringList names;
            for (const MediaItemPtr &i : list)
                names << i->name();
            deleteCalls << names;
            co_return AfterTransferDelete{.deleted = int(list.size())};
        };
        const TransferJobPtr job = rig.run(items, {.deleteAfter = true});

        QCOMPARE(toString(job->status()), QString("TransferStatus.completed"));
        QCOMPARE(job->done(), 2);
        QCOMPARE(job->errorCount(), 1);
        QCOMPARE(job->results().size(), 3);
        QCOMPARE(job->results()[0].item, items[0]);
        QVERIFY(!job->results()[0].error);
        QCOMPARE(job->results()[1].item->path(), QString("/DCIM/100APPLE/IMG_0001.MOV"));
        const QString error = job->results()[1].error.value_or("");
        QVERIFY2(!error.isEmpty() && error != "Device not connected", qPrintable(error));
        QCOMPARE(job->results()[2].item, items[1]);
        QCOMPARE(job->copiedBytes(), items[0]->size + items[1]->size);
        QCOMPARE(deleteCalls, QList<QStringList>{{"IMG_0002.JPG"}});
        QVERIFY(QFileInfo::exists(rig.dest.filePath("IMG_0001.HEIC")));
        QVERIFY(!QFileInfo::exists(rig.dest.filePath("IMG_0001.MOV")));
    }

    // The delete after the job removed fewer items than it was given: the job says how many stayed and why.
    void aDeleteThatDidNotHappenSaysSo() {
        BackendRig rig("afcclient");
        for (int i = 1; i <= 3; ++i)
            rig.add(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), "photo");
        const auto items = rig.scan().values();
        rig.service.deleteAfterTransfer = [](QList<MediaItemPtr>) -> QCoro::Task<AfterTransferDelete> {
            co_return AfterTransferDelete{.deleted = 1, .reason = QString("no_camera")};
        };
        const TransferJobPtr job = rig.run(items, {.deleteAfter = true});
        QCOMPARE(job->deletedCount(), 1);
        QCOMPARE(job->keptOnPhone(), 2);
        QCOMPARE(job->keptReason().value_or(""), QString("no_camera"));

        // None given back, the routine failing: all stayed, with its text.
        rig.service.deleteAfterTransfer = [](QList<MediaItemPtr>) -> QCoro::Task<AfterTransferDelete> {
            throw MessageException("host gone");
            co_return AfterTransferDelete{};
        };
        const TransferJobPtr failing = rig.run(items, {.overwrite = true, .deleteAfter = true});
        QCOMPARE(failing->deletedCount(), 0);
        QCOMPARE(failing->keptOnPhone(), 3);
        QVERIFY(failing->keptReason().value_or("").contains("host gone"));

        // Everything deleted: nothing to say.
        rig.service.deleteAfterTransfer = [](QList<MediaItemPtr> list) -> QCoro::Task<AfterTransferDelete> {
            co_return AfterTransferDelete{.deleted = int(list.size())};
        };
        const TransferJobPtr whole = rig.run(items, {.overwrite = true, .deleteAfter = true});
        QCOMPARE(whole->keptOnPhone(), 0);
        QVERIFY(!whole->keptReason());
    }

    // Over afcclient the next items' downloads run beside the one in hand, at most one per permit, while the
    // items are booked in the job's order and take their names in that order: a live photo's video before
    // any later item of the same name, as if one file were copied after the other.
    void downloadsRunAheadWithinThePermits() {
        CopyRig rig;
        const QDateTime when(QDate(2023, 4, 5), QTime(6, 7, 8));
        const QStringList paths{"/DCIM/100APPLE/IMG_0001.HEIC", "/DCIM/101APPLE/IMG_0001.MOV",
                                "/DCIM/102APPLE/IMG_0001.HEIC", "/DCIM/100APPLE/IMG_0002.JPG",
                                "/DCIM/101APPLE/IMG_0002.JPG",  "/DCIM/100APPLE/IMG_0003.JPG",
                                "/DCIM/100APPLE/IMG_0004.JPG",  "/DCIM/100APPLE/IMG_0005.JPG",
                                "/DCIM/100APPLE/IMG_0006.JPG",  "/DCIM/100APPLE/IMG_0007.JPG"};
        for (int i = 0; i < paths.size(); ++i)
            rig.add(paths[i], "content of " + paths[i].toUtf8(), when.addSecs(i));
        rig.add("/DCIM/100APPLE/IMG_0001.MOV", "the live photo's video", when.addDays(1));
        auto byPath = rig.scan();
        QList<MediaItemPtr> items;
        for (const QString &path : paths)
            items << byPath.value(path);
        QVERIFY(items.first()->liveVideoPath);
        // Long enough that the next runs have started before the first ends, also when starting a process
        // under the sanitizers on a busy machine takes a good part of that.
        rig.phone.setKnob(rig.udid, "afc_get_slow", "600");

        const TransferJobPtr job = rig.run(items, {});
        QCOMPARE(errors(job), QStringList(paths.size(), "ok"));
        for (int i = 0; i < paths.size(); ++i)
            QCOMPARE(job->results()[i].item, items[i]);
        // Each item's name at the destination, in the job's order.
        const QStringList names{"IMG_0001.HEIC",    "IMG_0001 (2).MOV", "IMG_0001 (2).HEIC", "IMG_0002.JPG",
                                "IMG_0002 (2).JPG", "IMG_0003.JPG",     "IMG_0004.JPG",      "IMG_0005.JPG",
                                "IMG_0006.JPG",     "IMG_0007.JPG"};
        for (int i = 0; i < paths.size(); ++i) {
            QCOMPARE(readFile(rig.dest.filePath(names[i])),
                     readFile(rig.phone.mediaDir(rig.udid) + paths[i]));
            QCOMPARE(QFileInfo(rig.dest.filePath(names[i])).lastModified(), when.addSecs(i));
        }
        // The video took the name after its photo's, before the later item of the same name, and its time.
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001.MOV")), QByteArray("the live photo's video"));
        QCOMPARE(QFileInfo(rig.dest.filePath("IMG_0001.MOV")).lastModified(), when);
        QCOMPARE(filesUnder(rig.dest.path()).size(), paths.size() + 1);

        // Never more downloads at once than the runner has permits, and that many while the job ran.
        QList<std::pair<qint64, int>> edges;
        for (const QByteArray &line : readFile(rig.phone.deviceDir(rig.udid) + "/afc_spans").split('\n')) {
            const QList<QByteArray> words = line.split(' ');
            if (words.size() == 3 && words[2] == "get") {
                edges.append({words[0].toLongLong(), 1});
                edges.append({words[1].toLongLong(), -1});
            }
        }
        QCOMPARE(edges.size(), 2 * (paths.size() + 1));
        std::sort(edges.begin(), edges.end(), [](const auto &a, const auto &b) {
            return a.first < b.first || (a.first == b.first && a.second < b.second);
        });
        int running = 0, most = 0;
        for (const auto &[at, step] : edges)
            most = std::max(most, running += step);
        QCOMPARE(most, ProcessRunner::kAfcPermits);
    }

    void bannerAndClearing() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "a");
        const auto items = rig.scan().values();
        const auto a = rig.run(items, {.destination = rig.dest.filePath("a")});
        const auto b = rig.run(items, {.destination = rig.dest.filePath("b")});
        QVERIFY(a->id != b->id);
        QCOMPARE(rig.service.jobs(), QList<TransferJobPtr>({b, a}));
        QCOMPARE(rig.service.bannerJob(), b);
        rig.service.dismissBanner(b->id);
        QCOMPARE(rig.service.bannerJob(), a);
        rig.service.dismissBanner(a->id);
        QVERIFY(!rig.service.bannerJob());

        rig.phone.setKnob(rig.udid, "afc_get_slow", "1000");
        const auto running = rig.service.enqueue(items, {.destination = rig.dest.filePath("c")});
        const auto queued = rig.service.enqueue(items, {.destination = rig.dest.filePath("d")});
        rig.service.clearFinished();
        QCOMPARE(rig.service.jobs(), QList<TransferJobPtr>({queued, running}));
        QVERIFY(rig.service.dismissedBanners().isEmpty());
        QCOMPARE(rig.service.bannerJob(), queued);
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(queued), 10000);
    }

    // End to end over afcclient's own long listing: names with spaces stay whole, an empty file is size 0 and
    // is copied as such, the times come from the listing, and a ".part" left by a crash does not stop the
    // download.
    void scansAndCopiesOverTheToolsListing() {
        CopyRig rig;
        const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "first", when);
        rig.add("/DCIM/100APPLE/Copy of IMG_0001.JPG", "second copy", when.addDays(1));
        rig.add("/DCIM/100APPLE/EMPTY.JPG", "", when);
        rig.add("/DCIM/101APPLE/IMG_0002.HEIC", "live", when);
        rig.add("/DCIM/101APPLE/IMG_0002.MOV", "live video", when);
        const auto items = sync(MediaScanner(rig.backend).scan());
        QVERIFY(rig.backend->longListing == true);
        QStringList seen;
        for (const MediaItemPtr &item : items)
            seen << QString("%1 %2 %3")
                        .arg(item->path())
                        .arg(item->size)
                        .arg(item->modified()->toString(Qt::ISODate));
        QCOMPARE(seen, QStringList({"/DCIM/101APPLE/IMG_0002.MOV 10 2024-03-05T14:07:09",
                                    "/DCIM/101APPLE/IMG_0002.HEIC 4 2024-03-05T14:07:09",
                                    "/DCIM/100APPLE/IMG_0001.JPG 5 2024-03-05T14:07:09",
                                    "/DCIM/100APPLE/EMPTY.JPG 0 2024-03-05T14:07:09",
                                    "/DCIM/100APPLE/Copy of IMG_0001.JPG 11 2024-03-06T14:07:09"}));
        QCOMPARE(rig.runsOf("afcclient").filter(" ls ").size(),
                 3); // one long listing per folder, no fallback

        writeFile(rig.dest.filePath("IMG_0001.JPG.part"), "left by a crash");
        QList<MediaItemPtr> photos;
        for (const MediaItemPtr &item : items) {
            if (!item->isLiveCompanion)
                photos << item;
        }
        const auto job = rig.run(photos, {});
        QCOMPARE(errors(job), QStringList({"ok", "ok", "ok", "ok"}));
        QCOMPARE(filesUnder(rig.dest.path()), QStringList({"Copy of IMG_0001.JPG", "EMPTY.JPG",
                                                           "IMG_0001.JPG", "IMG_0002.HEIC", "IMG_0002.MOV"}));
        QCOMPARE(QFileInfo(rig.dest.filePath("EMPTY.JPG")).size(), 0);
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001.JPG")), QByteArray("first"));
        QCOMPARE(readFile(rig.dest.filePath("Copy of IMG_0001.JPG")), QByteArray("second copy"));
        QCOMPARE(readFile(rig.dest.filePath("IMG_0002.MOV")), QByteArray("live video"));
        QCOMPARE(QFileInfo(rig.dest.filePath("Copy of IMG_0001.JPG")).lastModified(), when.addDays(1));
    }

    // A job waits behind another while the user leaves the phone for another one holding the same paths: it
    // fails without copying or deleting anything there.
    void aQueuedJobRunsOnlyOnItsOwnPhone() {
        const QString a = "00008030-000A1B2C3D4E5F60";
        const QString b = "00008120-000B2C3D4E5F6071";
        HeldDeletes host;
        Session s(fakephoneBinary());
        for (const QString &udid : {a, b}) {
            s.phone.addMedia(udid, "/DCIM/100APPLE/IMG_0001.JPG", "first of " + udid.toUtf8());
            s.phone.addMedia(udid, "/DCIM/100APPLE/IMG_0002.JPG", "second of " + udid.toUtf8());
        }
        s.attachPaired({a, b});
        sync(s.device->init());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(a));
        sync(s.device->openLibrary());
        QCOMPARE(toString(s.device->stage), QString("ConnectionStage.ready"));
        QVERIFY(QTest::qWaitFor([&] { return !s.device->dbState.busy(); }, 10000));
        MediaItemPtr first, second;
        for (const MediaItemPtr &item : *s.device->items)
            (item->name() == "IMG_0001.JPG" ? first : second) = item;
        QTemporaryDir dest;
        TransferService &queue = s.device->transfers;

        const auto waiting = queue.enqueue({first}, {.destination = dest.filePath("1"), .deleteAfter = true});
        const auto queued = queue.enqueue({second}, {.destination = dest.filePath("2"), .deleteAfter = true});
        // The first job has copied its file and waits for the host's delete; the second waits behind it.
        QVERIFY(QTest::qWaitFor([&] { return !host.pending.empty(); }, 20000));
        QCOMPARE(toString(queued->status()), QString("TransferStatus.queued"));

        sync(s.device->selectDevice(b));
        sync(s.device->openLibrary());
        QCOMPARE(toString(s.device->stage), QString("ConnectionStage.ready"));
        QVERIFY(QTest::qWaitFor([&] { return !s.device->dbState.busy(); }, 10000));
        const qsizetype logBefore = s.phone.log().size();
        host.pending.front()(StandardMethodCodec::encodeSuccessEnvelope(EncodableValue(EncodableList{})));
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(queued), 10000);

        QCOMPARE(toString(waiting->status()), QString("TransferStatus.completed"));
        QCOMPARE(readFile(dest.filePath("1/IMG_0001.JPG")), "first of " + a.toUtf8());
        QCOMPARE(toString(queued->status()), QString("TransferStatus.failed"));
        QCOMPARE(errors(queued), QStringList{"Device not connected"});
        QCOMPARE(queued->deletedCount(), 0);
        QVERIFY(!QFileInfo::exists(dest.filePath("2")));
        QCOMPARE(host.pending.size(), std::size_t(1)); // no second delete request
        QVERIFY(s.phone.log().mid(logBefore).filter(" get ").isEmpty());
        QVERIFY(QFileInfo::exists(s.phone.mediaDir(b) + "/DCIM/100APPLE/IMG_0002.JPG"));
    }

    void emptyFilesAreCopied_data() { backendColumn(); }
    void emptyFilesAreCopied() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/EMPTY.JPG", "");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "full");
        const auto items = rig.scan();
        QCOMPARE(items["/DCIM/100APPLE/EMPTY.JPG"]->size, 0);
        const auto job = rig.service.enqueue(items.values(), {.destination = rig.dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        QCOMPARE(errors(job), QStringList({"ok", "ok"}));
        QCOMPARE(filesUnder(rig.dest.path()), QStringList({"EMPTY.JPG", "IMG_0001.JPG"}));
        QCOMPARE(QFileInfo(rig.dest.filePath("EMPTY.JPG")).size(), 0);
    }

    // Every call on the destination (making the folder, the existence test, clearing a stale staging file,
    // the move into place, the time stamp) runs off the UI thread, whose event loop keeps turning meanwhile.
    void destinationCallsStayOffTheUiThread_data() { backendColumn(); }
    void destinationCallsStayOffTheUiThread() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "one");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.JPG", "two");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0003.JPG", "three");
        auto items = rig.scan();
        items["/DCIM/100APPLE/IMG_0001.JPG"]->created = QDateTime(QDate(2021, 6, 7), QTime(8, 9, 10));
        auto missing = itemAt("/DCIM/100APPLE/GONE.JPG");
        writeFile(rig.dest.filePath("sub/IMG_0002.JPG"), "already here");
        writeFile(rig.dest.filePath("sub/IMG_0003.JPG.part"), "left by a crash");

        auto onMain = std::make_shared<std::atomic<int>>(0);
        auto calls = std::make_shared<std::atomic<int>>(0);
        QThread *main = QThread::currentThread();
        auto slow = [=] {
            ++*calls;
            if (QThread::currentThread() == main)
                ++*onMain;
            std::this_thread::sleep_for(100ms); // a disk that wakes up slowly
        };
        rig.service.destinationHook = [slow](TransferService::DestinationStep, const QString &) { slow(); };
        if (rig.afc)
            rig.afc->localCallHook = slow;
        else
            rig.ifuse->fileCallHook = slow; // its copy runs in the same step as the destination's calls
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(10);

        const auto job =
            rig.service.enqueue({items["/DCIM/100APPLE/IMG_0001.JPG"], items["/DCIM/100APPLE/IMG_0002.JPG"],
                                 items["/DCIM/100APPLE/IMG_0003.JPG"], missing},
                                {.destination = rig.dest.filePath("sub")});
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        ticker.stop();
        QCOMPARE(errors(job), QStringList({"ok", "ok", "ok", "Exception: read failed"}));
        QCOMPARE(job->skippedCount(), 1);
        QCOMPARE(filesUnder(rig.dest.path()),
                 QStringList({"sub/IMG_0001.JPG", "sub/IMG_0002.JPG", "sub/IMG_0003.JPG"}));
        QCOMPARE(readFile(rig.dest.filePath("sub/IMG_0003.JPG")), QByteArray("three"));
        QCOMPARE(QFileInfo(rig.dest.filePath("sub/IMG_0001.JPG")).lastModified(),
                 QDateTime(QDate(2021, 6, 7), QTime(8, 9, 10)));
        QCOMPARE(onMain->load(), 0);
        // Before and after each of the two downloads that came, before the skipped and the missing one.
        QVERIFY2(calls->load() >= 6, qPrintable(QString::number(calls->load())));
        // At least 600 ms of slow calls, and the event loop kept turning through them.
        QVERIFY2(ticks >= 25, qPrintable(QString::number(ticks)));
    }

    // A destination call that does not come back (a share that went away) holds neither the window nor
    // Cancel: the job is cancelled meanwhile and stops once the call returns.
    void aHeldDestinationCallLeavesTheWindowFree() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "one");
        rig.add("/DCIM/100APPLE/IMG_0002.JPG", "two");
        const auto items = rig.scan().values();
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto held = std::make_shared<std::atomic<bool>>(false);
        rig.service.destinationHook = [=](TransferService::DestinationStep step, const QString &) {
            if (step != TransferService::DestinationStep::place)
                return;
            *held = true;
            while (!*release)
                std::this_thread::sleep_for(5ms);
        };
        const auto job = rig.service.enqueue(items, {.destination = rig.dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(held->load(), 20000);
        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(10);
        QTRY_VERIFY(ticks >= 5);
        job->cancel();
        QCOMPARE(toString(job->status()), QString("TransferStatus.running"));
        QVERIFY(job->cancelRequested());
        *release = true;
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        QCOMPARE(toString(job->status()), QString("TransferStatus.cancelled"));
        QCOMPARE(errors(job), QStringList{"ok"});
        QCOMPARE(filesUnder(rig.dest.path()), QStringList{"IMG_0001.JPG"});
    }

    // With overwrite off, a file that takes the name between the existence test and the move stays as it is;
    // the copy takes the next free numbered name, past the names this job has reserved.
    void aFileThatAppearsMeanwhileIsKept_data() { backendColumn(); }
    void aFileThatAppearsMeanwhileIsKept() {
        QFETCH(QString, tool);
        BackendRig rig(tool);
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "from the phone");
        rig.phone.addMedia(rig.udid, "/DCIM/101APPLE/IMG_0001.JPG", "from the phone, too");
        rig.phone.addMedia(rig.udid, "/DCIM/102APPLE/IMG_0002.JPG", "replacing");
        const auto items = rig.scan();
        writeFile(rig.dest.filePath("IMG_0002.JPG"), "to be replaced");
        QStringList raced;
        rig.service.destinationHook = [&raced](TransferService::DestinationStep step, const QString &path) {
            // Another program writes the name once, right before the first move into it.
            if (step == TransferService::DestinationStep::place && !raced.contains(path) &&
                path.endsWith("/IMG_0001.JPG")) {
                raced << path;
                writeFile(path, "another program's");
            }
        };
        const auto job =
            rig.service.enqueue({items["/DCIM/100APPLE/IMG_0001.JPG"], items["/DCIM/101APPLE/IMG_0001.JPG"]},
                                {.destination = rig.dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 20000);
        QCOMPARE(errors(job), QStringList({"ok", "ok"}));
        QCOMPARE(raced, QStringList{rig.dest.filePath("IMG_0001.JPG")});
        QCOMPARE(filesUnder(rig.dest.path()),
                 QStringList({"IMG_0001 (2).JPG", "IMG_0001 (3).JPG", "IMG_0001.JPG", "IMG_0002.JPG"}));
        QCOMPARE(readFile(rig.dest.filePath("IMG_0001.JPG")), QByteArray("another program's"));
        // A download run ahead chose its name while the first one downloaded, before the first found its name
        // taken: the first then takes the next name free of the job's.
        const bool ranAhead = rig.service.backend->downloadsAtOnce() > 1;
        const QString first = ranAhead ? "IMG_0001 (3).JPG" : "IMG_0001 (2).JPG";
        const QString second = ranAhead ? "IMG_0001 (2).JPG" : "IMG_0001 (3).JPG";
        QCOMPARE(readFile(rig.dest.filePath(first)), QByteArray("from the phone"));
        QCOMPARE(readFile(rig.dest.filePath(second)), QByteArray("from the phone, too"));
        QCOMPARE(job->skippedCount(), 0);

        // With overwrite on, the name is replaced as asked.
        const auto replace = rig.service.enqueue({items["/DCIM/102APPLE/IMG_0002.JPG"]},
                                                 {.destination = rig.dest.path(), .overwrite = true});
        QTRY_VERIFY_WITH_TIMEOUT(isFinished(replace), 20000);
        QCOMPARE(errors(replace), QStringList{"ok"});
        QCOMPARE(readFile(rig.dest.filePath("IMG_0002.JPG")), QByteArray("replacing"));
    }

    void refusesDestinationsThatAreNoFullPath_data() {
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("error");
        QTest::newRow("empty") << ""
                               << "Exception: No destination folder was chosen";
        QTest::newRow("relative") << "Pictures/phone"
                                  << "Exception: The destination folder is not a full path: Pictures/phone";
        QTest::newRow("dot") << "."
                             << "Exception: The destination folder is not a full path: .";
    }
    void refusesDestinationsThatAreNoFullPath() {
        QFETCH(QString, destination);
        QFETCH(QString, error);
        CopyRig rig;
        const QString name = "ZARNIC_DESTINATION_TEST.JPG";
        rig.add("/DCIM/100APPLE/" + name, "x");
        const auto items = rig.scan().values();
        QTemporaryDir cwd;
        const QString before = QDir::currentPath();
        QDir::setCurrent(cwd.path());
        for (bool keep : {false, true}) {
            TransferJobPtr job =
                rig.service.enqueue(items, {.destination = destination, .keepStructure = keep});
            QTRY_VERIFY(isFinished(job));
            QCOMPARE(toString(job->status()), QString("TransferStatus.failed"));
            QCOMPARE(errors(job), QStringList{error});
        }
        QDir::setCurrent(before);
        QVERIFY(!QFileInfo::exists("/" + name));
        QVERIFY(!QFileInfo::exists("/DCIM/100APPLE/" + name));
        QVERIFY(QDir(cwd.path()).isEmpty());
        QCOMPARE(rig.runsOf("afcclient").filter(" get ").size(), 0);
    }

    // Deleting after a copy goes only to the phone the files came from.
    void deletesAfterOnlyOnTheSamePhone() {
        CopyRig rig;
        rig.add("/DCIM/100APPLE/IMG_0001.JPG", "a");
        const auto items = rig.scan().values();
        int calls = 0;
        rig.service.deleteAfterTransfer =
            [&calls](QList<MediaItemPtr> list) -> QCoro::Task<AfterTransferDelete> {
            ++calls;
            co_return AfterTransferDelete{.deleted = int(list.size())};
        };
        const auto same = rig.run(items, {.destination = rig.dest.filePath("same"), .deleteAfter = true});
        QCOMPARE(calls, 1);
        QCOMPARE(same->deletedCount(), 1);

        rig.phone.setKnob(rig.udid, "afc_get_slow", "600");
        const auto other = std::make_shared<AfcClientBackend>(rig.runner, "U2");
        for (const auto &next : {std::shared_ptr<AfcBackend>(other), std::shared_ptr<AfcBackend>()}) {
            const auto job = rig.service.enqueue(
                items, {.destination = rig.dest.filePath(next ? "other" : "gone"), .deleteAfter = true});
            QTRY_VERIFY(job->current());
            rig.service.backend = next; // the session moved on while the file came over
            QTRY_VERIFY_WITH_TIMEOUT(isFinished(job), 10000);
            QCOMPARE(errors(job), QStringList{"ok"});
            QCOMPARE(job->deletedCount(), 0);
            rig.service.backend = rig.backend;
        }
        QCOMPARE(calls, 1);
    }
};

QTEST_MAIN(TestTransferService)
#include "test_transfer_service.moc"
