#include "file_backend_support.h"
#include "services/afc_client_backend.h"
#include "services/ifuse_backend.h"
#include "services/media_scanner.h"
#include "services/transfer_service.h"

#include <QDirIterator>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

QStringList filesUnder(const QString &root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(root).relativeFilePath(it.next());
    out.sort();
    return out;
}

QByteArray bytes(qsizetype n, char fill) { return QByteArray(n, fill); }

// A small tmpfs as the destination, where the test may mount one (root, and a kernel that lets it).
struct SmallDisk {
    SmallDisk(bool wanted, qint64 size) {
        if (!wanted || ::geteuid() != 0)
            return;
        const QByteArray options = "size=" + QByteArray::number(size);
        mounted = ::mount("tmpfs", QFile::encodeName(dir.path()).constData(), "tmpfs", 0, options.constData()) == 0;
    }
    ~SmallDisk() {
        if (mounted)
            ::umount2(QFile::encodeName(dir.path()).constData(), MNT_DETACH);
    }
    QTemporaryDir dir;
    bool mounted = false;
};

// Writes fail with ENOSPC once a file holds room bytes: a disk that fills up with it, and has room again once
// it is removed.
IfuseBackend::CopyCalls fillingUp(qint64 room, bool ranged) {
    IfuseBackend::CopyCalls calls = IfuseBackend::CopyCalls::system();
    const auto take = [room](int fd, size_t wanted) -> ssize_t {
        struct stat st {};
        ::fstat(fd, &st);
        const qint64 n = std::min<qint64>(qint64(wanted), room - st.st_size);
        if (n <= 0) {
            errno = ENOSPC;
            return -1;
        }
        return ssize_t(n);
    };
    calls.write = [take](int fd, const void *data, size_t length) -> ssize_t {
        const ssize_t n = take(fd, length);
        // A short write sets no errno; what the copy reports must come from the write that fails.
        return n < 0 ? n : ::write(fd, data, size_t(n));
    };
    if (ranged) {
        calls.copyRange = [take](int in, int out, size_t length) -> ssize_t {
            const ssize_t n = take(out, length);
            return n < 0 ? n : ::copy_file_range(in, nullptr, out, nullptr, size_t(n), 0);
        };
    } else {
        // Between two file systems: the kernel refuses, and the copy goes on with reads and writes.
        calls.copyRange = [](int, int, size_t) -> ssize_t {
            errno = EXDEV;
            return -1;
        };
    }
    return calls;
}

// A system call that fails with error (none when 0) once it has gone through after times.
template <typename R, typename... A>
std::function<R(A...)> failingAfter(int after, int error, std::function<R(A...)> call) {
    auto calls = std::make_shared<int>(0);
    return [=](A... args) -> R {
        if (error && ++*calls > after) {
            errno = error;
            return R(-1);
        }
        return call(args...);
    };
}

// The delete after copying only notes the names it was given, and says it deleted them all.
// The phone's items as a scan finds them, by name.
QMap<QString, MediaItemPtr> scannedByName(const std::shared_ptr<AfcBackend> &backend) {
    QMap<QString, MediaItemPtr> items;
    for (const MediaItemPtr &item : sync(MediaScanner(backend).scan()))
        items.insert(item->name(), item);
    return items;
}

void noteDeletes(TransferService &service, QStringList &deleted) {
    service.deleteAfterTransfer = [&deleted](QList<MediaItemPtr> list) -> QCoro::Task<AfterTransferDelete> {
        for (const MediaItemPtr &item : list)
            deleted << item->name();
        co_return AfterTransferDelete{.deleted = int(list.size())};
    };
}

} // namespace

class TestShortCopies : public QObject {
    Q_OBJECT
private slots:
    // A job onto a destination that fills up part-way: a file that did not arrive whole is no copy, leaves
    // nothing behind, is not deleted from the phone, and says why.
    void aFullDestinationNeverYieldsACopy_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("destination"); // "tmpfs" or "seam"
        QTest::addColumn<bool>("ranged");         // ifuse seam: the kernel's copy runs until the disk is full
        for (const char *tool : {"afcclient", "ifuse"})
            QTest::addRow("%s, small tmpfs", tool) << QString(tool) << "tmpfs" << false;
        QTest::newRow("afcclient, writes fail") << "afcclient" << "seam" << false;
        QTest::newRow("ifuse, writes fail after a short write") << "ifuse" << "seam" << false;
        QTest::newRow("ifuse, kernel copy fails") << "ifuse" << "seam" << true;
    }
    void aFullDestinationNeverYieldsACopy() {
        QFETCH(QString, tool);
        QFETCH(QString, destination);
        QFETCH(bool, ranged);

        PhoneRig rig(QStringList{tool});
        const ScopedEnv path("PATH", rig.phone.toolDir() + ":" + qEnvironmentVariable("PATH"));
        constexpr qint64 room = 160 * 1024;
        SmallDisk disk(destination == "tmpfs", room);
        if (destination == "tmpfs" && !disk.mounted)
            QSKIP("no tmpfs can be mounted here; the seam rows cover this");
        const QString dest = disk.dir.path();

        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", bytes(20 * 1024, 'a'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0024.HEIC", bytes(600 * 1024 + 123, 'b'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0025.JPG", bytes(8 * 1024, 'c'));

        std::shared_ptr<AfcBackend> backend;
        if (tool == "ifuse") {
            auto ifuse = std::make_shared<IfuseBackend>(rig.runner, rig.udid);
            if (destination == "seam")
                ifuse->copyCalls = fillingUp(room, ranged);
            backend = ifuse;
        } else {
            backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
            if (destination == "seam")
                rig.phone.setKnob(rig.udid, "afc_local_space", QByteArray::number(room));
        }
        sync(backend->open());
        const QMap<QString, MediaItemPtr> items = scannedByName(backend);
        QCOMPARE(items.size(), 3);

        TransferService service;
        service.backend = backend;
        QStringList deleted;
        noteDeletes(service, deleted);
        const TransferJobPtr job =
            service.enqueue({items["IMG_0001.JPG"], items["IMG_0024.HEIC"], items["IMG_0025.JPG"]},
                            {.destination = dest, .deleteAfter = true});
        QTRY_VERIFY_WITH_TIMEOUT(job->status() != TransferStatus::running && job->status() != TransferStatus::queued,
                                 30000);
        if (tool == "ifuse")
            sync(backend->close());

        QCOMPARE(job->results().size(), 3);
        QVERIFY(!job->results()[0].error);
        const QString error = job->results()[1].error.value_or("copied");
        QVERIFY2(error.startsWith("Exception: Could not ") || error.startsWith("Exception: The file "),
                 qPrintable(error));
        QVERIFY2(error.contains("IMG_0024.HEIC"), qPrintable(error));
        // On a disk that is really full, or a write that said so, the message says it. The fake afcclient's
        // destination only refuses writes, and the tool's stdio may not even report them.
        if (destination == "tmpfs" || tool == "ifuse")
            QVERIFY2(error.contains("No space left on device"), qPrintable(error));
        else
            QVERIFY2(QRegularExpression("(IMG_0024.HEIC.part: afcclient could not write to it \\(163840 of 614523 "
                                        "bytes written\\)|IMG_0024.HEIC changed on the phone while it was read, or "
                                        "the end of its copy did not reach .*IMG_0024.HEIC.part \\(163840 of "
                                        "614523 bytes\\))$")
                         .match(error)
                         .hasMatch(),
                     qPrintable(error));
        QVERIFY2(!error.contains("cross-device") && !error.contains("read failed"), qPrintable(error));
        QVERIFY(!job->results()[2].error);

        QCOMPARE(filesUnder(dest), QStringList({"IMG_0001.JPG", "IMG_0025.JPG"}));
        QCOMPARE(readFile(QDir(dest).filePath("IMG_0001.JPG")), bytes(20 * 1024, 'a'));
        QCOMPARE(deleted, QStringList({"IMG_0001.JPG", "IMG_0025.JPG"}));
        QCOMPARE(job->copiedBytes(), 28 * 1024);
        QCOMPARE(job->errorCount(), 1);
    }

    // Over afcclient the next items' downloads run beside the one in hand, and may take the room it needs: it
    // is fetched once more on its own and the later ones after it, so the results are those of one file after
    // the other. The item in hand is held half-written until the big one after it has filled the disk, while
    // that one is still downloading (held longer) or already lies staged.
    void theItemInHandKeepsItsRoom_data() {
        QTest::addColumn<int>("atOnce");    // downloads of the job at once; 1: one file after the other
        QTest::addColumn<qint64>("small");  // the item in hand
        QTest::addColumn<qint64>("big");    // the item after it, which does not fit after the first
        QTest::addColumn<QByteArray>("slow"); // afc_get_slow
        const QByteArray downloading = "0\n1500 /DCIM/100APPLE/IMG_0001.JPG\n3000 /DCIM/100APPLE/IMG_0024.HEIC";
        const QByteArray staged = "0\n2000 /DCIM/100APPLE/IMG_0001.JPG";
        for (const int atOnce : {1, ProcessRunner::kAfcPermits}) {
            QTest::addRow("%d at once, the big one downloading", atOnce)
                << atOnce << qint64(20 * 1024) << qint64(600 * 1024 + 123) << downloading;
            QTest::addRow("%d at once, the big one staged", atOnce)
                << atOnce << qint64(40 * 1024) << qint64(130 * 1024) << staged;
        }
    }
    void theItemInHandKeepsItsRoom() {
        QFETCH(int, atOnce);
        QFETCH(qint64, small);
        QFETCH(qint64, big);
        QFETCH(QByteArray, slow);

        PhoneRig rig(QStringList{"afcclient"});
        constexpr qint64 room = 160 * 1024;
        SmallDisk disk(true, room);
        if (!disk.mounted)
            QSKIP("no tmpfs can be mounted here");
        const QString dest = disk.dir.path();
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", bytes(small, 'a'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0024.HEIC", bytes(big, 'b'));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0025.JPG", bytes(8 * 1024, 'c'));
        const auto backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        backend->downloadsOfOneJob = atOnce;
        sync(backend->open());
        const QMap<QString, MediaItemPtr> items = scannedByName(backend);
        QCOMPARE(items.size(), 3);
        rig.phone.setKnob(rig.udid, "afc_get_slow", slow);

        TransferService service;
        service.backend = backend;
        QStringList deleted;
        noteDeletes(service, deleted);
        const TransferJobPtr job =
            service.enqueue({items["IMG_0001.JPG"], items["IMG_0024.HEIC"], items["IMG_0025.JPG"]},
                            {.destination = dest, .deleteAfter = true});
        // Downloads given up never count: the bytes only grow, up to those of the job.
        qint64 lastCopied = 0, lastProcessed = 0;
        bool counted = true;
        connect(job.get(), &TransferJob::changed, this, [&] {
            counted = counted && job->copiedBytes() >= lastCopied && job->processedBytes() >= lastProcessed &&
                      job->processedBytes() <= job->totalBytes();
            lastCopied = job->copiedBytes();
            lastProcessed = job->processedBytes();
        });
        QTRY_VERIFY_WITH_TIMEOUT(job->status() != TransferStatus::running && job->status() != TransferStatus::queued,
                                 60000);

        QCOMPARE(job->results().size(), 3);
        QVERIFY2(!job->results()[0].error, qPrintable(job->results()[0].error.value_or("")));
        const QString error = job->results()[1].error.value_or("copied");
        QVERIFY2(error.startsWith("Exception: Could not write ") && error.contains("IMG_0024.HEIC.part") &&
                     error.contains("No space left on device"),
                 qPrintable(error));
        QVERIFY2(!job->results()[2].error, qPrintable(job->results()[2].error.value_or("")));
        QCOMPARE(toString(job->status()), QString("TransferStatus.completed"));
        QCOMPARE(filesUnder(dest), QStringList({"IMG_0001.JPG", "IMG_0025.JPG"}));
        QCOMPARE(readFile(QDir(dest).filePath("IMG_0001.JPG")), bytes(small, 'a'));
        QCOMPARE(readFile(QDir(dest).filePath("IMG_0025.JPG")), bytes(8 * 1024, 'c'));
        QCOMPARE(deleted, QStringList({"IMG_0001.JPG", "IMG_0025.JPG"}));
        QVERIFY(counted);
        QCOMPARE(job->copiedBytes(), small + 8 * 1024);
        QCOMPARE(job->processedBytes(), job->totalBytes());
    }

    // afcclient says nothing when the end of the file did not reach the disk, and may write more than the
    // listing said: only the size tells.
    void afcclientCopiesCountOnlyAtThePhonesSize_data() {
        QTest::addColumn<qint64>("space");       // afc_local_space; -1: unlimited
        QTest::addColumn<qint64>("listed");      // the size the caller knows; -1: none, "info" tells
        QTest::addColumn<QString>("outcome");    // "copied", or the error as a pattern; %1: the local file
        const qint64 size = 3 * 8192 + 100;
        QTest::newRow("whole, listed size") << qint64(-1) << size << "copied";
        QTest::newRow("whole, size from info") << qint64(-1) << qint64(-1) << "copied";
        // With room on the disk, a short copy that the tool said nothing of may as well be a file that changed
        // on the phone: the message names both.
        const QString shortCopy = "The file /DCIM/100APPLE/IMG_0001.JPG changed on the phone while it was read, or "
                                  "the end of its copy did not reach %1 \\(%2 of 24676 bytes\\)";
        QTest::newRow("the end lost at close, listed size") << size - 50 << size << shortCopy.arg("%1", "24626");
        QTest::newRow("the end lost at close, size from info") << size - 50 << qint64(-1) << shortCopy.arg("%1", "24626");
        QTest::newRow("a failed write") << qint64(4096) << size
                                        << "(Could not write %1: afcclient could not write to it \\(4096 of 24676 "
                                           "bytes written\\)|" + shortCopy.arg("%1", "4096") + ")";
        QTest::newRow("longer than listed")
            << qint64(-1) << size - 1 << "The copy of %1 is longer than the file on the phone \\(24676 of 24675 bytes\\)";
    }
    void afcclientCopiesCountOnlyAtThePhonesSize() {
        QFETCH(qint64, space);
        QFETCH(qint64, listed);
        QFETCH(QString, outcome);
        PhoneRig rig(QStringList{"afcclient"});
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", bytes(3 * 8192 + 100, 'x'));
        if (space >= 0)
            rig.phone.setKnob(rig.udid, "afc_local_space", QByteArray::number(space));
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        const QString local = out.filePath("IMG_0001.JPG.part");
        const std::optional<qint64> size = listed >= 0 ? std::optional<qint64>(listed) : std::nullopt;
        QString error;
        bool fetched = false;
        try {
            fetched = sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", local, nullptr, size));
        } catch (const MessageException &e) {
            error = e.message;
        }
        if (outcome == "copied") {
            QVERIFY2(fetched, qPrintable(error));
            QCOMPARE(QFileInfo(local).size(), 3 * 8192 + 100);
        } else {
            const QRegularExpression pattern("^" + QString(outcome).replace("%1", QRegularExpression::escape(local)) + "$");
            QVERIFY2(pattern.match(error).hasMatch(), qPrintable(error));
            QVERIFY(!QFileInfo::exists(local));
        }
        // The phone is asked for the size only when the caller had none.
        QCOMPARE(rig.runsOf("afcclient").filter(" info ").size(), listed < 0 ? 1 : 0);
    }

    // The fake tool as the real one: a write that fails does not stop the reading, the run ends with 0, and
    // the file holds what the disk took.
    void theFakeToolWritesAsTheRealOne() {
        PhoneRig rig(QStringList{"afcclient"});
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/BIG.MOV", bytes(5 * 1024 * 1024, 'm'));
        rig.phone.setKnob(rig.udid, "afc_local_space", "1000");
        QTemporaryDir out;
        const ProcessOutput run = sync(rig.runner.run(
            "afcclient", {"-u", rig.udid, "--", "get", "/DCIM/100APPLE/BIG.MOV", out.filePath("BIG.MOV")}, 30s));
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.stdOut.contains("100%"), qPrintable(run.stdOut.right(200)));
        QCOMPARE(QFileInfo(out.filePath("BIG.MOV")).size(), 1000);
        QVERIFY(!run.stdOut.contains("Failed to read"));
    }

    // The ifuse copy reports the write that failed, never an errno left from an earlier call.
    void ifuseCopiesSayWhatFailed_data() {
        QTest::addColumn<int>("copyRangeError"); // 0: the kernel's copy works
        QTest::addColumn<QList<qint64>>("writes"); // what each write takes; -errno fails it
        QTest::addColumn<QString>("error");        // empty: copied
        QTest::newRow("short writes then full")
            << int(EXDEV) << QList<qint64>{4096, 100, -ENOSPC} << "No space left on device";
        QTest::newRow("a write that takes nothing") << int(EOPNOTSUPP) << QList<qint64>{0} << "No space left on device";
        QTest::newRow("short writes, all taken in the end") << int(EXDEV) << QList<qint64>{1, 10, 100} << "";
        QTest::newRow("an I/O error") << int(ENOSYS) << QList<qint64>{-EIO} << "Input/output error";
    }
    void ifuseCopiesSayWhatFailed() {
        QFETCH(int, copyRangeError);
        QFETCH(QList<qint64>, writes);
        QFETCH(QString, error);
        PhoneRig rig(QStringList{"ifuse"});
        const ScopedEnv path("PATH", rig.phone.toolDir() + ":" + qEnvironmentVariable("PATH"));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", bytes(10000, 'i'));
        IfuseBackend backend(rig.runner, rig.udid);
        auto next = std::make_shared<qsizetype>(0);
        backend.copyCalls.copyRange = [copyRangeError](int, int, size_t) -> ssize_t {
            errno = copyRangeError;
            return -1;
        };
        backend.copyCalls.write = [writes, next](int fd, const void *data, size_t length) -> ssize_t {
            // The scripted writes, then writes that take all.
            const qint64 take = *next < writes.size() ? writes[(*next)++] : qint64(length);
            if (take < 0) {
                errno = int(-take);
                return -1;
            }
            return ::write(fd, data, std::min(length, size_t(take)));
        };
        sync(backend.open());
        QTemporaryDir out;
        const QString local = out.filePath("x.part");
        QString thrown;
        try {
            QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", local)));
        } catch (const MessageException &e) {
            thrown = e.message;
        }
        sync(backend.close());
        if (error.isEmpty()) {
            QCOMPARE(thrown, QString());
            QCOMPARE(readFile(local), bytes(10000, 'i'));
        } else {
            QCOMPARE(thrown, "Could not copy /DCIM/100APPLE/IMG_0001.JPG to " + local + ": " + error);
            QVERIFY(!QFileInfo::exists(local));
        }
    }

    // A mount whose phone left answers ENOTCONN or EIO when its file is opened or read: the copy fails as the
    // phone gone, and the backend says so until a copy works again. EIO is also ifuse's answer for one file
    // that the phone cannot read: while the mount's root still answers, it is that file's failure. The same
    // errors from the destination's side are plain failures of the copy.
    void ifuseCopiesTellAPhoneThatLeft_data() {
        QTest::addColumn<int>("openError");
        QTest::addColumn<int>("readError");  // the kernel's copy then fails with EIO, so the copy reads
        QTest::addColumn<int>("writeError"); // likewise, and writes
        QTest::addColumn<bool>("rootAnswers");
        QTest::addColumn<bool>("gone");
        QTest::newRow("mount not connected") << int(ENOTCONN) << 0 << 0 << true << true;
        QTest::newRow("phone does not answer the mount") << int(EIO) << 0 << 0 << false << true;
        QTest::newRow("one file the phone cannot open") << int(EIO) << 0 << 0 << true << false;
        QTest::newRow("read part-way") << 0 << int(ENOTCONN) << 0 << true << true;
        QTest::newRow("read fails") << 0 << int(EIO) << 0 << false << true;
        QTest::newRow("one file the phone cannot read") << 0 << int(EIO) << 0 << true << false;
        QTest::newRow("destination fails") << 0 << 0 << int(EIO) << false << false;
        QTest::newRow("file refused") << int(EACCES) << 0 << 0 << false << false;
    }
    void ifuseCopiesTellAPhoneThatLeft() {
        QFETCH(int, openError);
        QFETCH(int, readError);
        QFETCH(int, writeError);
        QFETCH(bool, rootAnswers);
        QFETCH(bool, gone);
        PhoneRig rig(QStringList{"ifuse"});
        const ScopedEnv path("PATH", rig.phone.toolDir() + ":" + qEnvironmentVariable("PATH"));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", bytes(200 * 1024, 'i'));
        IfuseBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        if (!rootAnswers)
            backend.readFirstEntry = [](const QString &) { return false; };
        const IfuseBackend::CopyCalls &system = IfuseBackend::CopyCalls::system();
        backend.copyCalls.openSource = failingAfter(0, openError, system.openSource);
        backend.copyCalls.copyRange = failingAfter(0, readError || writeError ? EIO : 0, system.copyRange);
        // The first read and write go through: the file breaks off part-way.
        backend.copyCalls.read = failingAfter(1, readError, system.read);
        backend.copyCalls.write = failingAfter(1, writeError, system.write);

        QTemporaryDir out;
        const QString local = out.filePath("x.part");
        const int error = openError | readError | writeError;
        for (const bool onTheWorker : {false, true}) {
            bool phoneGone = false;
            QString thrown;
            try {
                if (onTheWorker)
                    backend.localCopy()("/DCIM/100APPLE/IMG_0001.JPG", local);
                else
                    sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", local));
            } catch (const DeviceGoneException &e) {
                phoneGone = true;
                thrown = e.message;
            } catch (const MessageException &e) {
                thrown = e.message;
            }
            QCOMPARE(thrown,
                     "Could not copy /DCIM/100APPLE/IMG_0001.JPG to " + local + ": " + std::strerror(error));
            QCOMPARE(phoneGone, gone);
            QCOMPARE(backend.deviceGone(), gone);
            QVERIFY(!QFileInfo::exists(local));
        }

        // The phone answers again: a copy that works says so.
        backend.copyCalls = system;
        QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", local)));
        QVERIFY(!backend.deviceGone());
        sync(backend.close());
    }
};

QTEST_GUILESS_MAIN(TestShortCopies)
#include "test_short_copies.moc"
