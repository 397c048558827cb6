// Deleting from the phone end to end in one process: the device session's library over the fake phone's
// afcclient, the application's delete routine over the "zarnic/ptp" channel, and the host's handler over an
// in-memory portable-device layer that holds the same photos by name and month.
#include "fake_portable_devices.h"
#include "host/delete_channel.h"
#include "session_support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>

#include <map>

using namespace std::chrono_literals;

namespace {

const QString A = QStringLiteral("00008030-000A1B2C3D4E5F60");

QDateTime inMonth(int year, int month) { return QDateTime(QDate(year, month, 10), QTime(12, 0)); }

QStringList pathsOf(const MediaList &list) {
    QStringList out;
    for (const MediaItemPtr &item : list)
        out << item->path();
    return out;
}

// Installs the messenger as the engine's before the session makes its delete client.
struct DefaultMessenger {
    explicit DefaultMessenger(BinaryMessenger *m) { BinaryMessenger::setDefaultInstance(m); }
    ~DefaultMessenger() { BinaryMessenger::setDefaultInstance(nullptr); }
};

struct Rig {
    BinaryMessenger messenger;
    DefaultMessenger asDefault{&messenger};
    std::shared_ptr<FakePortableDevices> host = std::make_shared<FakePortableDevices>();
    QString storage;
    std::map<QString, QString> monthFolders; // "YYYYMM" -> folder id on the host's device
    Session s{fakephoneBinary()};
    // Host calls that are never answered.
    std::vector<BinaryMessenger::Reply> unanswered;

    Rig() {
        // The phone's serial number is its UDID without the dash.
        host->addDevice("phone", "Apple iPhone", "Apple Inc.", QString(A).remove(u'-'));
        storage = host->addStorage("phone", "Internal Storage");
        s.attachPaired({A});
    }

    // A file on the phone (seen by afcclient) with that month's file time; onHost: the host can find it too.
    // Answers its object id on the host, or "".
    QString media(const QString &path, const QDateTime &when, bool onHost = true) {
        s.phone.addMedia(A, path, "bytes of " + path.toUtf8(), when);
        if (!onHost)
            return {};
        const QString month = when.toString("yyyyMM");
        auto folder = monthFolders.find(month);
        if (folder == monthFolders.end())
            folder = monthFolders.emplace(month, host->addFolder("phone", storage, month + "__")).first;
        return host->addFile("phone", folder->second, path.mid(path.lastIndexOf('/') + 1));
    }

    void registerHost() { RegisterDeleteChannel(messenger, host); }
    void silentHost() {
        messenger.setMessageHandler(deleteChannelName, [this](QByteArray, BinaryMessenger::Reply reply) {
            unanswered.push_back(std::move(reply));
        });
    }

    bool open() {
        sync(s.device->init());
        sync(s.device->openLibrary());
        // The photo-database read started by the opening ends at once (the fake phone has none).
        return s.device->stage == ConnectionStage::ready &&
               QTest::qWaitFor([this] { return !s.device->dbState.busy(); }, 10000);
    }

    MediaItemPtr item(const QString &path) const {
        for (const MediaItemPtr &i : *s.device->items)
            if (i->path() == path)
                return i;
        return {};
    }
    MediaList itemsAt(const QStringList &paths) const {
        MediaList out;
        for (const QString &p : paths)
            out << item(p);
        return out;
    }
    QStringList libraryPaths() const {
        QStringList out = pathsOf(*s.device->items);
        out.sort();
        return out;
    }
    // A copy of the items at paths into the home's Pictures folder, deleting them from the phone afterwards.
    TransferJobPtr copyThenDelete(const QStringList &paths) {
        return s.device->transfers.enqueue(
            itemsAt(paths), TransferOptions{.destination = s.home.filePath("Pictures"), .deleteAfter = true});
    }
    // afcclient runs since the given log length.
    QStringList afcRunsSince(qsizetype from) const {
        QStringList out;
        const QStringList log = s.phone.log();
        for (qsizetype i = from; i < log.size(); ++i)
            if (log[i].startsWith("afcclient"))
                out << log[i];
        return out;
    }
};

} // namespace

class TestDeleteFlow : public QObject {
    Q_OBJECT
private slots:
    void deletesThroughTheHostAndShrinksTheLibrary() {
        Rig rig;
        const QString plain = rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2024, 1));
        // The host deletes this photo but does not find its video.
        rig.media("/DCIM/100APPLE/IMG_0002.HEIC", inMonth(2024, 2));
        rig.media("/DCIM/100APPLE/IMG_0002.MOV", inMonth(2024, 2), false);
        // Both halves are on the host.
        rig.media("/DCIM/100APPLE/IMG_0003.HEIC", inMonth(2024, 2));
        rig.media("/DCIM/100APPLE/IMG_0003.MOV", inMonth(2024, 2));
        // Not on the host at all.
        rig.media("/DCIM/100APPLE/IMG_0004.JPG", inMonth(2024, 3), false);
        // The same name in two folders; the host holds one such file.
        rig.media("/DCIM/100APPLE/IMG_0005.JPG", inMonth(2024, 3));
        rig.media("/DCIM/101APPLE/IMG_0005.JPG", inMonth(2024, 3), false);
        rig.registerHost();
        QVERIFY(rig.open());
        QCOMPARE(rig.s.device->items->size(), qsizetype(8));
        QVERIFY(rig.item("/DCIM/100APPLE/IMG_0002.HEIC")->liveVideoPath.has_value());

        const QStringList asked = {"/DCIM/100APPLE/IMG_0001.JPG", "/DCIM/100APPLE/IMG_0002.HEIC",
                                   "/DCIM/100APPLE/IMG_0003.HEIC", "/DCIM/100APPLE/IMG_0004.JPG",
                                   "/DCIM/100APPLE/IMG_0005.JPG", "/DCIM/101APPLE/IMG_0005.JPG"};
        const int version = rig.s.device->libraryVersion;
        const qsizetype logBefore = rig.s.phone.log().size();
        QList<QPair<int, int>> progress;
        const MediaList failed = sync(rig.s.device->deleteItems(
            rig.itemsAt(asked), [&](int done, int total) { progress << qMakePair(done, total); }));

        QCOMPARE(pathsOf(failed), QStringList({"/DCIM/100APPLE/IMG_0004.JPG", "/DCIM/101APPLE/IMG_0005.JPG"}));
        // The paired videos' own entries stay until the next scan.
        QCOMPARE(rig.libraryPaths(),
                 QStringList({"/DCIM/100APPLE/IMG_0002.MOV", "/DCIM/100APPLE/IMG_0003.MOV",
                              "/DCIM/100APPLE/IMG_0004.JPG", "/DCIM/101APPLE/IMG_0005.JPG"}));
        QCOMPARE(pathsOf(rig.s.device->fileOnlyDeleted), QStringList({"/DCIM/100APPLE/IMG_0002.HEIC"}));
        QVERIFY(!rig.s.device->lastDeleteMessage.has_value());
        QCOMPARE(rig.s.device->libraryVersion, version + 1);
        QCOMPARE(progress, (QList<QPair<int, int>>{{1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));

        QVERIFY(!rig.host->exists("phone", plain));
        QCOMPARE(rig.host->deleteCalls().size(), std::size_t(1));
        QCOMPARE(rig.host->deleteCalls().front().second.size(), qsizetype(5)); // 1, 2, 3 and its video, one 5
        // The leftover video went over the file backend; the deleted pair needed no backend call.
        QVERIFY(!QFile::exists(rig.s.phone.mediaDir(A) + "/DCIM/100APPLE/IMG_0002.MOV"));
        const QStringList afc = rig.afcRunsSince(logBefore);
        QVERIFY2(afc.filter("IMG_0002.MOV").size() >= 1, qPrintable(afc.join('\n')));
        QVERIFY2(afc.filter("IMG_0003").isEmpty(), qPrintable(afc.join('\n')));
        QCOMPARE(afc.size(), afc.filter("IMG_0002.MOV").size());
    }

    void failuresDeleteNothing_data() {
        QTest::addColumn<int>("host"); // 0: no handler, 1: never answers, 2: no Apple device attached
        QTest::addColumn<QString>("message");
        QTest::newRow("no handler") << 0 << "unsupported";
        QTest::newRow("no answer") << 1
                                   << "Timed out after 300 ms waiting for the reply to \"deleteFiles\" on "
                                      "zarnic/ptp";
        QTest::newRow("host reason") << 2 << "no_camera";
    }
    void failuresDeleteNothing() {
        QFETCH(int, host);
        QFETCH(QString, message);
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0001.JPG", inMonth(2024, 1));
        rig.media("/DCIM/100APPLE/IMG_0002.HEIC", inMonth(2024, 2));
        rig.media("/DCIM/100APPLE/IMG_0002.MOV", inMonth(2024, 2));
        if (host == 1) {
            rig.silentHost();
        } else if (host == 2) {
            rig.host = std::make_shared<FakePortableDevices>();
            rig.registerHost();
        }
        rig.s.device->ptp.timeouts.deleteFiles = 300ms;
        QVERIFY(rig.open());
        const QStringList before = rig.libraryPaths();
        const int version = rig.s.device->libraryVersion;
        const qsizetype logBefore = rig.s.phone.log().size();

        const QStringList asked = {"/DCIM/100APPLE/IMG_0002.HEIC", "/DCIM/100APPLE/IMG_0001.JPG"};
        const MediaList failed = sync(rig.s.device->deleteItems(rig.itemsAt(asked)));

        QCOMPARE(pathsOf(failed), asked);
        QCOMPARE(rig.libraryPaths(), before);
        QCOMPARE(rig.s.device->lastDeleteMessage.value_or("<none>"), message);
        QVERIFY(rig.s.device->fileOnlyDeleted.isEmpty());
        QCOMPARE(rig.s.device->libraryVersion, version + 1);
        QVERIFY(rig.afcRunsSince(logBefore).isEmpty());
        QCOMPARE(rig.unanswered.size(), std::size_t(host == 1 ? 1 : 0));
    }

    void listenersSeeTheShrinkingLibraryAtMostEvery250ms() {
        Rig rig;
        QStringList asked;
        for (int i = 1; i <= 16; ++i) {
            const QString path = QStringLiteral("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0'));
            rig.media(path, inMonth(2024, 5));
            asked << path;
        }
        rig.registerHost();
        QVERIFY(rig.open());
        QCOMPARE(rig.s.device->timings.deleteNotifyMs, 250);

        struct Seen {
            qint64 atMs;
            int progressCalls;
            qsizetype items;
        };
        QList<Seen> seen;
        int progressCalls = 0;
        QElapsedTimer clock;
        clock.start();
        QObject::connect(rig.s.device.get(), &ChangeNotifier::changed, rig.s.device.get(), [&] {
            seen << Seen{clock.elapsed(), progressCalls, rig.s.device->items->size()};
        });
        const MediaList failed = sync(rig.s.device->deleteItems(rig.itemsAt(asked), [&](int, int) {
            ++progressCalls;
            QThread::msleep(40); // 16 items: 640 ms in the per-item pass
        }));
        QVERIFY(failed.isEmpty());
        QVERIFY(rig.s.device->items->isEmpty());

        // One at the start, one at the end, and in between only after more than 250 ms.
        QVERIFY(seen.size() >= 3);
        QCOMPARE(seen.first().progressCalls, 0);
        QCOMPARE(seen.first().items, qsizetype(16));
        QCOMPARE(seen.last().progressCalls, 16);
        QCOMPARE(seen.last().items, qsizetype(0));
        const QList<Seen> during = seen.mid(1, seen.size() - 2);
        QVERIFY(during.size() <= 3);
        qint64 last = seen.first().atMs;
        for (const Seen &s : during) {
            QVERIFY2(s.atMs - last > 250, qPrintable(QString::number(s.atMs - last)));
            QVERIFY(s.progressCalls > 0 && s.progressCalls < 16);
            QCOMPARE(s.items, qsizetype(16 - s.progressCalls));
            last = s.atMs;
        }
    }

    void copyJobDeletesExactlyItsCopiedItems() {
        Rig rig;
        const QString copied = rig.media("/DCIM/100APPLE/IMG_0010.JPG", inMonth(2024, 6));
        const QString live = rig.media("/DCIM/100APPLE/IMG_0011.HEIC", inMonth(2024, 6));
        const QString liveVideo = rig.media("/DCIM/100APPLE/IMG_0011.MOV", inMonth(2024, 6));
        // Its video is at the destination already, so the video is skipped and the photo stays.
        const QString kept = rig.media("/DCIM/100APPLE/IMG_0012.HEIC", inMonth(2024, 6));
        const QString keptVideo = rig.media("/DCIM/100APPLE/IMG_0012.MOV", inMonth(2024, 6));
        // Not part of the job.
        const QString other = rig.media("/DCIM/100APPLE/IMG_0013.JPG", inMonth(2024, 6));
        rig.registerHost();
        QVERIFY(rig.open());
        const QString destination = rig.s.home.filePath("Pictures");
        writeFile(destination + "/IMG_0012.MOV", "already here");
        const qsizetype logBefore = rig.s.phone.log().size();

        const MediaList job = rig.itemsAt(
            {"/DCIM/100APPLE/IMG_0010.JPG", "/DCIM/100APPLE/IMG_0011.HEIC", "/DCIM/100APPLE/IMG_0012.HEIC"});
        const TransferJobPtr running =
            rig.s.device->transfers.enqueue(job, TransferOptions{.destination = destination, .deleteAfter = true});
        QTRY_VERIFY_WITH_TIMEOUT(running->finishedAt().has_value(), 20000);

        QCOMPARE(toString(running->status()), toString(TransferStatus::completed));
        QCOMPARE(running->errorCount(), 0);
        QCOMPARE(running->deletedCount(), 2);
        QVERIFY(QFile::exists(destination + "/IMG_0010.JPG"));
        QVERIFY(QFile::exists(destination + "/IMG_0011.MOV"));
        QVERIFY(QFile::exists(destination + "/IMG_0012.HEIC"));

        QCOMPARE(rig.host->deleteCalls().size(), std::size_t(1));
        QStringList deletedIds = rig.host->deleteCalls().front().second;
        deletedIds.sort();
        QStringList expected = {copied, live, liveVideo};
        expected.sort();
        QCOMPARE(deletedIds, expected);
        for (const QString &id : {kept, keptVideo, other})
            QVERIFY(rig.host->exists("phone", id));
        QCOMPARE(rig.libraryPaths(),
                 QStringList({"/DCIM/100APPLE/IMG_0011.MOV", "/DCIM/100APPLE/IMG_0012.HEIC",
                              "/DCIM/100APPLE/IMG_0012.MOV", "/DCIM/100APPLE/IMG_0013.JPG"}));
        // Both halves went through the host: nothing was removed over the file backend.
        QVERIFY(rig.afcRunsSince(logBefore).filter(" rm ").isEmpty());
        QVERIFY(rig.s.device->fileOnlyDeleted.isEmpty());
    }

    // The camera interface does not see the phone (as with the demo's sample phone): the copy worked, the
    // delete did not, and the job says how many stayed on the phone and why.
    void aDeleteAfterCopyingThatDidNotHappenSaysSo() {
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0030.JPG", inMonth(2024, 8));
        rig.media("/DCIM/100APPLE/IMG_0031.JPG", inMonth(2024, 8));
        rig.host = std::make_shared<FakePortableDevices>();
        rig.registerHost();
        QVERIFY(rig.open());
        const TransferJobPtr running =
            rig.copyThenDelete({"/DCIM/100APPLE/IMG_0030.JPG", "/DCIM/100APPLE/IMG_0031.JPG"});
        QTRY_VERIFY_WITH_TIMEOUT(running->finishedAt().has_value(), 20000);

        QCOMPARE(toString(running->status()), toString(TransferStatus::completed));
        QCOMPARE(running->errorCount(), 0);
        QCOMPARE(running->deletedCount(), 0);
        QCOMPARE(running->keptOnPhone(), 2);
        QCOMPARE(running->keptReason().value_or("<none>"), QString("no_camera"));
        QCOMPARE(rig.libraryPaths().size(), 2);
    }

    // A live photo whose photo the host deleted, whose video it did not find and whose video the file backend
    // cannot remove either: the video stays on the phone, so the item counts as kept, with the reason.
    void aLivePhotoWhoseVideoStayedCountsAsKept() {
        Rig rig;
        rig.media("/DCIM/100APPLE/IMG_0040.HEIC", inMonth(2024, 9));
        rig.media("/DCIM/100APPLE/IMG_0040.MOV", inMonth(2024, 9), false);
        rig.media("/DCIM/100APPLE/IMG_0041.JPG", inMonth(2024, 9));
        rig.registerHost();
        QVERIFY(rig.open());
        rig.s.phone.setKnob(A, "afc_rm_fail", "");
        const TransferJobPtr running =
            rig.copyThenDelete({"/DCIM/100APPLE/IMG_0040.HEIC", "/DCIM/100APPLE/IMG_0041.JPG"});
        QTRY_VERIFY_WITH_TIMEOUT(running->finishedAt().has_value(), 20000);

        QCOMPARE(running->errorCount(), 0);
        QCOMPARE(running->deletedCount(), 1);
        QCOMPARE(running->keptOnPhone(), 1);
        QCOMPARE(running->keptReason().value_or("<none>"), QString("video_kept"));
        QVERIFY(QFile::exists(rig.s.phone.mediaDir(A) + "/DCIM/100APPLE/IMG_0040.MOV"));
        // The photo itself is gone from the phone, and from the library.
        QVERIFY(!rig.item("/DCIM/100APPLE/IMG_0040.HEIC"));
        QVERIFY(!rig.item("/DCIM/100APPLE/IMG_0041.JPG"));
    }

    // Two phones attached, both naming their photos alike, and the one the host lists first is the other: the
    // delete takes the photo off the session's phone alone.
    void deletesOnTheSessionsPhoneOnly() {
        Rig rig;
        rig.host = std::make_shared<FakePortableDevices>();
        rig.host->addDevice("other", "Apple iPhone", "Apple Inc.", "00008101001122334455667788");
        const QString theirs = rig.host->addFile(
            "other",
            rig.host->addFolder("other", rig.host->addStorage("other", "Internal Storage"), "202405__"),
            "IMG_0050.JPG");
        rig.host->addDevice("phone", "Apple iPhone", "Apple Inc.", QString(A).remove(u'-'));
        rig.storage = rig.host->addStorage("phone", "Internal Storage");
        const QString mine = rig.media("/DCIM/100APPLE/IMG_0050.JPG", inMonth(2024, 5));
        rig.registerHost();
        QVERIFY(rig.open());
        const MediaList failed =
            sync(rig.s.device->deleteItems(rig.itemsAt({"/DCIM/100APPLE/IMG_0050.JPG"})));
        QVERIFY(failed.isEmpty());
        QVERIFY(!rig.host->exists("phone", mine));
        QVERIFY(rig.host->exists("other", theirs));
    }

    void phoneUnpluggedDuringTheJobCountsNothingDeleted() {
        Rig rig;
        const QString first = rig.media("/DCIM/100APPLE/IMG_0020.JPG", inMonth(2024, 7));
        const QString second = rig.media("/DCIM/100APPLE/IMG_0021.JPG", inMonth(2024, 7));
        rig.registerHost();
        QVERIFY(rig.open());
        rig.s.phone.setKnob(A, "afc_get_slow", "1000");
        const QString destination = rig.s.home.filePath("Pictures");
        const TransferJobPtr running =
            rig.copyThenDelete({"/DCIM/100APPLE/IMG_0020.JPG", "/DCIM/100APPLE/IMG_0021.JPG"});
        // The slow download has written half of its staging file.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(destination + "/IMG_0020.JPG.part").size() > 0, 10000);
        // The first download is under way when the phone goes; the poll closes the library.
        rig.s.phone.setAttached({});
        sync(rig.s.device->_poll());
        QVERIFY(!rig.s.device->backend);
        QTRY_VERIFY_WITH_TIMEOUT(running->finishedAt().has_value(), 20000);

        // The session closed the phone's backend, which ended the running download: neither file came over.
        QVERIFY(!QFile::exists(destination + "/IMG_0020.JPG"));
        QVERIFY(!QFile::exists(destination + "/IMG_0020.JPG.part"));
        QCOMPARE(running->errorCount(), 2);
        QCOMPARE(running->deletedCount(), 0);
        QVERIFY(rig.host->deleteCalls().empty());
        QVERIFY(rig.host->exists("phone", first) && rig.host->exists("phone", second));
    }
};

QTEST_GUILESS_MAIN(TestDeleteFlow)
#include "test_delete_flow.moc"
