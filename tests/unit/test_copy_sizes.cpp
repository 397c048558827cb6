#include "core/utils/byte_sums.h"
#include "file_backend_support.h"
#include "folder_backend.h"
#include "providers/library_provider.h"
#include "services/afc_client_backend.h"
#include "services/ifuse_backend.h"
#include "services/media_scanner.h"
#include "services/transfer_service.h"
#include "session_support.h"

#include <QDirIterator>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <limits>

namespace {

constexpr qint64 kMax = std::numeric_limits<qint64>::max();

MediaItemPtr photo(const QString &path, qint64 size, MediaType type = MediaType::photo) {
    return std::make_shared<MediaItem>(path, path.section('/', -1), size, std::nullopt, type);
}

MediaItemPtr livePhoto(const QString &path, qint64 size, qint64 videoSize) {
    auto item = photo(path, size, MediaType::livePhoto);
    item->liveVideoPath = path.section('.', 0, -2) + ".MOV";
    item->liveVideoSize = videoSize;
    return item;
}

struct Library {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    LibraryProvider library{device, settings};

    void show(const MediaList &items) {
        device.items = std::make_shared<MediaList>(items);
        ++device.libraryVersion;
        emit device.changed();
    }
};

// A phone that has none of its files and, once asked for one, answers that it is gone.
struct LeavingBackend : FolderBackend {
    using FolderBackend::FolderBackend;
    bool deviceGone() const override { return getCalls > 0; }
};

} // namespace

class TestCopySizes : public QObject {
    Q_OBJECT
private slots:
    // A live photo is copied with its paired video, so every size the user sees holds both.
    void aLivePhotosVideoCountsWhereverThePairIsCopied_data() {
        QTest::addColumn<QString>("tool");
        QTest::newRow("afcclient") << "afcclient";
        QTest::newRow("ifuse") << "ifuse";
    }
    void aLivePhotosVideoCountsWhereverThePairIsCopied() {
        QFETCH(QString, tool);
        PhoneRig rig(QStringList{tool});
        const ScopedEnv path("PATH", rig.phone.toolDir() + ":" + qEnvironmentVariable("PATH"));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.HEIC", QByteArray(4773, 'p'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.MOV", QByteArray(682, 'v'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.HEIC", QByteArray(1000, 'q'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.MOV", QByteArray(300, 'w'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0003.JPG", QByteArray(45, 'j'));
        std::shared_ptr<AfcBackend> backend;
        if (tool == "ifuse")
            backend = std::make_shared<IfuseBackend>(rig.runner, rig.udid);
        else
            backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(backend->open());
        const MediaList scanned = sync(MediaScanner(backend).scan());
        MediaList chosen;
        for (const MediaItemPtr &item : scanned) {
            if (!item->isLiveCompanion)
                chosen.prepend(item);
        }
        QCOMPARE(chosen.size(), 3);
        QCOMPARE(chosen[0]->wholeSize(), 4773 + 682);
        QCOMPARE(chosen[2]->wholeSize(), 45);

        // The selection bar.
        Library lib;
        lib.show(scanned);
        lib.library.selectAllVisible();
        QCOMPARE(lib.library.selectedBytes(), 4773 + 682 + 1000 + 300 + 45);

        // The job: its totals, its progress and what it copied; IMG_0002's video is there already.
        QTemporaryDir dest;
        writeFile(dest.filePath("IMG_0002.MOV"), "already here");
        TransferService service;
        service.backend = backend;
        const TransferJobPtr job = service.enqueue(chosen, {.destination = dest.path()});
        QCOMPARE(job->totalBytes(), 6800);
        QTRY_VERIFY_WITH_TIMEOUT(job->status() == TransferStatus::completed, 30000);
        QCOMPARE(job->processedBytes(), 6800);
        QCOMPARE(job->copiedBytes(), 6800 - 300);
        QCOMPARE(job->displayProgress(), 1.0);
        if (tool == "ifuse")
            sync(backend->close());
    }

    // The phone leaves after one live photo and the next photo, before its video or after it: the items left
    // are booked in one pass, each with its pair's whole size, so the finished job's progress reaches its
    // end.
    void aPhoneGoneJobCountsWholePairs_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<bool>("videoCame"); // the second photo's video came before the phone left
        for (const char *tool : {"afcclient", "ifuse"}) {
            QTest::addRow("%s, before a video", tool) << QString(tool) << false;
            QTest::addRow("%s, before a photo", tool) << QString(tool) << true;
        }
    }
    void aPhoneGoneJobCountsWholePairs() {
        QFETCH(QString, tool);
        QFETCH(bool, videoCame);
        const int calls = videoCame ? 4 : 3; // downloads that come
        PhoneRig rig(QStringList{tool});
        const ScopedEnv path("PATH", rig.phone.toolDir() + ":" + qEnvironmentVariable("PATH"));
        for (int i = 1; i <= 5; ++i) {
            const QString base = QString("/DCIM/100APPLE/IMG_%1").arg(i, 4, 10, QChar('0'));
            rig.phone.addMedia(rig.udid, base + ".HEIC", QByteArray(1000 * i, 'p'));
            rig.phone.addMedia(rig.udid, base + ".MOV", QByteArray(300 * i, 'v'));
        }
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0006.JPG", QByteArray(45, 'j'));
        std::shared_ptr<AfcBackend> backend;
        std::shared_ptr<IfuseBackend> ifuse;
        if (tool == "ifuse")
            backend = ifuse = std::make_shared<IfuseBackend>(rig.runner, rig.udid);
        else
            backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(backend->open());
        MediaList chosen;
        for (const MediaItemPtr &item : sync(MediaScanner(backend).scan())) {
            if (!item->isLiveCompanion)
                chosen.prepend(item);
        }
        QCOMPARE(chosen.size(), 6);
        if (ifuse) {
            auto opens = std::make_shared<std::atomic<int>>(0);
            ifuse->copyCalls.openSource = [opens, calls](const char *file, int flags) {
                if (++*opens > calls) {
                    errno = ENOTCONN;
                    return -1;
                }
                return ::open(file, flags);
            };
        } else {
            rig.phone.setKnob(rig.udid, "afc_unplug_after", QByteArray::number(calls));
        }

        QTemporaryDir dest;
        TransferService service;
        service.backend = backend;
        const TransferJobPtr job = service.enqueue(chosen, {.destination = dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(job->status() == TransferStatus::completed, 30000);
        QCOMPARE(job->results().last().error.value_or(""), QString("Device not connected"));
        if (ifuse) {
            QCOMPARE(job->errorCount(), 4);
            QCOMPARE(job->copiedBytes(), 1300 + (videoCame ? 2600 : 2000));
        } else {
            // Over afcclient the next photo's download runs beside a video's, and either may be the one that
            // finds the phone gone: whatever came is counted, whole.
            QVERIFY2(job->errorCount() == 3 || job->errorCount() == 4, qPrintable(QString::number(job->errorCount())));
            qint64 came = 0;
            for (QDirIterator it(dest.path(), QDir::Files); it.hasNext();)
                came += QFileInfo(it.next()).size();
            QVERIFY(came >= 1300 + 2000);
            QCOMPARE(job->copiedBytes(), came);
        }
        QCOMPARE(job->totalBytes(), 1300 * 15 + 45);
        QCOMPARE(job->processedBytes(), job->totalBytes());
        QCOMPARE(job->displayProgress(), 1.0);
        if (ifuse)
            sync(ifuse->close());
    }

    // Sizes from the phone's records can be anything; no sum of them overflows (the sanitizer build traps
    // one that would).
    void noSumOverflows() {
        QCOMPARE(ByteSums::add(kMax, 1), kMax);
        QCOMPARE(ByteSums::add(kMax - 5, 5), kMax);
        QCOMPARE(ByteSums::add(std::numeric_limits<qint64>::min(), -1), std::numeric_limits<qint64>::min());
        QCOMPARE(ByteSums::add(40, 2), 42);

        const MediaList items{livePhoto("/DCIM/100APPLE/IMG_0001.HEIC", kMax, kMax),
                              photo("/DCIM/100APPLE/IMG_0002.HEIC", kMax), photo("/DCIM/100APPLE/IMG_0003.JPG", 7)};
        QCOMPARE(items[0]->wholeSize(), kMax);

        Library lib;
        lib.show(items);
        lib.library.selectAllVisible();
        QCOMPARE(lib.library.selectedBytes(), kMax);

        // The phone has none of them: every item fails, and each adds its size to what was processed.
        QTemporaryDir phone, dest;
        TransferService service;
        service.backend = std::make_shared<FolderBackend>(phone.path());
        const TransferJobPtr job = service.enqueue(items, {.destination = dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(job->status() == TransferStatus::failed, 30000);
        QCOMPARE(job->errorCount(), 3);
        QCOMPARE(job->totalBytes(), kMax);
        QCOMPARE(job->processedBytes(), kMax);
        QCOMPARE(job->displayProgress(), 1.0);

        // A phone that is gone once asked for the first file: the items after it are booked in one pass,
        // whose sum stops at the largest too.
        TransferService leaving;
        leaving.backend = std::make_shared<LeavingBackend>(phone.path());
        const TransferJobPtr gone = leaving.enqueue(items, {.destination = dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(gone->status() == TransferStatus::failed, 30000);
        for (const TransferFileResult &result : gone->results())
            QCOMPARE(result.error.value_or(""), QString("Device not connected"));
        QCOMPARE(gone->done(), 3);
        QCOMPARE(gone->processedBytes(), kMax);
        QCOMPARE(gone->displayProgress(), 1.0);
    }
};

QTEST_GUILESS_MAIN(TestCopySizes)
#include "test_copy_sizes.moc"
