// The device session when the phone changes under a running operation: a disconnect or another phone while
// the library opens, is walked or rescanned, and while a delete waits for the host. The old operation must
// end without touching the new session.
#include "held_call.h"
#include "host/delete_channel.h"
#include "library_support.h"
#include "services/ifuse_backend.h"
#include "services/media_scanner.h"

#include "engine/binary_messenger.h"
#include "engine/standard_method_codec.h"

#include <QElapsedTimer>
#include <QTest>

#include <atomic>

using namespace library;
using namespace std::chrono_literals;

namespace {

const QString kOther = QStringLiteral("00008120-000B2C3D4E5F6071");

QStringList stageNames(const QList<ConnectionStage> &list) {
    QStringList out;
    for (ConnectionStage s : list)
        out << stageName(s);
    return out;
}

// fusermount is started by name through the inherited search path: the fake one must come first there.
struct FakeFusermount {
    explicit FakeFusermount(const FakePhone &phone)
        : path("PATH", phone.toolDir() + ":" + qEnvironmentVariable("PATH")) {}
    ScopedEnv path;
};

struct DefaultMessenger {
    explicit DefaultMessenger(BinaryMessenger *m) { BinaryMessenger::setDefaultInstance(m); }
    ~DefaultMessenger() { BinaryMessenger::setDefaultInstance(nullptr); }
};

// The host's delete channel, holding each request's reply until the test answers it.
struct HeldDeletes {
    BinaryMessenger messenger;
    DefaultMessenger asDefault{&messenger};
    std::vector<BinaryMessenger::Reply> pending;
    HeldDeletes() {
        messenger.setMessageHandler(deleteChannelName, [this](QByteArray, BinaryMessenger::Reply reply) {
            pending.push_back(std::move(reply));
        });
    }
};

// Waits, with the event loop running, until the condition holds.
bool waitFor(const std::function<bool()> &condition, int timeoutMs = 10000) {
    return QTest::qWaitFor(condition, timeoutMs);
}

} // namespace

class TestSessionRaces : public QObject {
    Q_OBJECT
private slots:
    void disconnectWhileOpening_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QString>("knob");
        QTest::addColumn<QString>("slowRun"); // a run of this kind is under way when the user disconnects
        QTest::newRow("afcclient, walking") << "afcclient"
                                            << "afc_ls_slow"
                                            << "afcclient -u " + kUdid + " -- ls";
        QTest::newRow("ifuse, mounting") << "ifuse"
                                         << "ifuse_slow"
                                         << "ifuse ";
    }
    void disconnectWhileOpening() {
        QFETCH(QString, tool);
        QFETCH(QString, knob);
        QFETCH(QString, slowRun);
        Session s(fakephoneBinary());
        FakeFusermount fusermount(s.phone);
        addCameraRoll(s.phone);
        s.phone.setKnob(kUdid, knob, "700");
        bringUp(s, toolsWith(tool));
        QCOMPARE(stageName(s.device->stage), QString("paired"));

        QCoro::Task<> opening = s.device->openLibrary();
        QCOMPARE(stageName(s.device->stage), QString("loadingLibrary"));
        QVERIFY(waitFor([&] { return s.runs(slowRun) > 0; }));
        s.stages.clear();
        sync(s.device->disconnect());
        // Searched again and found the phone still attached.
        QCOMPARE(stageNames(s.stages).first(), QString("searching"));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        QElapsedTimer clock;
        clock.start();
        sync(opening);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));

        // The old opening ended without a trace in the new session.
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        QVERIFY(!stageNames(s.stages).contains("ready"));
        QVERIFY(!stageNames(s.stages).contains("error"));
        QVERIFY(!s.device->busy);
        QVERIFY(!s.device->backend);
        QVERIFY(!s.device->transfers.backend);
        QVERIFY(!s.device->thumbnails);
        QVERIFY(s.device->items->isEmpty());
        QCOMPARE(s.device->scanFolder, QString());
        QCOMPARE(s.device->scanCount, 0);
        QVERIFY(s.device->info);
        if (tool == "ifuse") {
            // The mount that came up after the unmount was taken down again.
            QTRY_VERIFY(!QFileInfo(IfuseBackend::mountDirFor(kUdid)).isSymLink());
        }

        // The next opening starts afresh.
        s.phone.clearKnob(kUdid, knob);
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(s.device->items->size(), 7);
        QVERIFY(s.device->transfers.backend == s.device->backend);
        QVERIFY(waitDbAtRest(*s.device));
        sync(s.device->disconnect());
    }

    // Another phone chosen while the first one's camera roll is walked: its items never reach the new
    // session.
    void otherPhoneWhileWalking_data() {
        QTest::addColumn<bool>("rescan");
        QTest::newRow("opening") << false;
        QTest::newRow("rescanning") << true;
    }
    void otherPhoneWhileWalking() {
        QFETCH(bool, rescan);
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        s.phone.addMedia(kOther, "/DCIM/100APPLE/IMG_9000.JPG", "other");
        s.attachPaired({kUdid, kOther});
        sync(s.device->init());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        if (rescan) {
            sync(s.device->openLibrary());
            QVERIFY(waitDbAtRest(*s.device));
        }
        s.phone.setKnob(kUdid, "afc_ls_slow", "400");
        const int runsBefore = s.runs("afcclient -u " + kUdid + " -- ls");
        QCoro::Task<> walk = rescan ? s.device->refreshLibrary() : s.device->openLibrary();
        // A folder below /DCIM is under way: the walk has items to hand on by now.
        QVERIFY(waitFor([&] { return s.runs("afcclient -u " + kUdid + " -- ls") >= runsBefore + 3; }));

        sync(s.device->selectDevice(kOther));
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        const int version = s.device->libraryVersion;
        s.stages.clear();
        int notified = 0;
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] { ++notified; });
        QElapsedTimer clock;
        clock.start();
        sync(walk);
        QVERIFY(clock.elapsed() < 3000);
        QCOMPARE(notified, 0);
        QCOMPARE(s.device->libraryVersion, version);
        QVERIFY(s.device->items->isEmpty());
        QCOMPARE(s.device->scanFolder, QString());
        QVERIFY(!s.device->rescanning);
        QVERIFY(!s.device->busy);
        QVERIFY(!s.device->transfers.backend);

        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(paths(*s.device->items), QStringList{"/DCIM/100APPLE/IMG_9000.JPG"});
        QVERIFY(waitDbAtRest(*s.device));
    }

    // The phone being opened is unplugged while another stays attached. afcclient then waits for the missing
    // phone on every run, so the poll watches for it leaving even while the library opens.
    void unpluggedWhileOpeningWithAnotherPhone() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        s.attachPaired({kUdid, kOther});
        sync(s.device->init());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
        s.phone.setKnob(kUdid, "afc_ls_slow", "300");
        const QString listing = "afcclient -u " + kUdid + " -- ls";

        // A tick while the phone is still there changes nothing.
        QCoro::Task<> first = s.device->openLibrary();
        QVERIFY(waitFor([&] { return s.runs(listing) > 0; }));
        sync(s.device->_poll());
        QCOMPARE(stageName(s.device->stage), QString("loadingLibrary"));
        sync(first);
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(s.device->items->size(), 7);
        QVERIFY(waitDbAtRest(*s.device));

        sync(s.device->disconnect());
        if (s.device->selectedUdid != kUdid)
            sync(s.device->selectDevice(kUdid));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        const int runsBefore = s.runs(listing);
        QCoro::Task<> opening = s.device->openLibrary();
        QVERIFY(waitFor([&] { return s.runs(listing) > runsBefore; }));
        s.phone.setAttached({kOther});
        sync(s.device->_poll());
        QVERIFY(s.device->selectedUdid != std::optional<QString>(kUdid));
        QElapsedTimer clock;
        clock.start();
        sync(opening);
        QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(s.device->items->isEmpty());
        QVERIFY(!s.device->backend);
        QVERIFY(s.device->stage != ConnectionStage::loadingLibrary &&
                s.device->stage != ConnectionStage::ready);
    }

    // While a reset waits for a slow unmount, nothing of the old library can be reached: a delete asked for
    // then deletes nothing and says so, and no new opening mounts the folder that is being unmounted.
    void resetWaitingForTheUnmount() {
        HeldDeletes host;
        Session s(fakephoneBinary());
        FakeFusermount fusermount(s.phone);
        QVERIFY(openedOverIfuse(s));
        const MediaItemPtr item = itemAt(*s.device, "/DCIM/100APPLE/IMG_0003.JPG");
        QVERIFY(item);
        const QString mount = IfuseBackend::mountDirFor(kUdid);
        QVERIFY(QFileInfo(mount).isSymLink());
        const int mounts = s.runs("ifuse ");

        const int unmounts = s.runs("fusermount -u");
        s.phone.setKnob(kUdid, "fusermount_slow", "800");
        QCoro::Task<> leaving = s.device->disconnect();
        QVERIFY(waitFor([&] { return s.runs("fusermount -u") > unmounts; }));
        QVERIFY(s.device->busy);
        QVERIFY(!s.device->backend);
        QVERIFY(!s.device->transfers.backend);
        QVERIFY(!s.device->info);
        QVERIFY(s.device->items->isEmpty());
        QCOMPARE(sync(s.device->deleteItems({item})), MediaList{item});
        QVERIFY(host.pending.empty());
        sync(s.device->openLibrary());
        sync(s.device->refreshLibrary());
        QVERIFY(QFileInfo(mount).isSymLink()); // still being unmounted

        sync(leaving);
        QVERIFY(!QFileInfo(mount).isSymLink());
        QCOMPARE(s.runs("ifuse "), mounts);
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        QVERIFY(!s.device->busy);
        QVERIFY(s.device->info);
    }

    // A second reset while the first still waits for its unmount: the slower, older one leaves the newer
    // session alone, and the session stays busy until both are done.
    void overlappingResets() {
        Session s(fakephoneBinary());
        FakeFusermount fusermount(s.phone);
        addCameraRoll(s.phone);
        s.phone.addMedia(kOther, "/DCIM/100APPLE/IMG_9000.JPG", "other");
        s.attachPaired({kUdid, kOther});
        // Choosing a tool folder searches on its own; init must not overlap that search.
        sync(s.settings.setCustomBinDir(s.phone.toolDirWith(toolsWith("ifuse"))));
        QTRY_VERIFY(!s.device->busy && s.device->stage == ConnectionStage::paired);
        sync(s.device->init());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));

        const int unmounts = s.runs("fusermount -u");
        s.phone.setKnob(kUdid, "fusermount_slow", "800");
        QCoro::Task<> leaving = s.device->disconnect();
        QVERIFY(waitFor([&] { return s.runs("fusermount -u") > unmounts; }));
        QCoro::Task<> switching = s.device->selectDevice(kOther);
        QVERIFY(s.device->busy);
        QVERIFY(s.device->selectedUdid == std::optional<QString>(kUdid) || !s.device->selectedUdid);
        sync(switching);
        sync(leaving);
        // One unmount, by the reset that took the backend.
        QCOMPARE(s.runs("fusermount -u"), unmounts + 1);
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        QVERIFY(s.device->info);
        QVERIFY(!s.device->busy);
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(paths(*s.device->items), QStringList{"/DCIM/100APPLE/IMG_9000.JPG"});
        QVERIFY(waitDbAtRest(*s.device));
    }

    // The host answers a delete after the session moved to another phone holding the same paths.
    void deleteAnsweredAfterTheSwitch() {
        HeldDeletes host;
        std::vector<BinaryMessenger::Reply> &pending = host.pending;
        Session s(fakephoneBinary());
        for (const QString &udid : {kUdid, kOther}) {
            s.phone.addMedia(udid, "/DCIM/100APPLE/IMG_0001.JPG", "plain " + udid.toUtf8());
            s.phone.addMedia(udid, "/DCIM/100APPLE/IMG_0002.HEIC", "live " + udid.toUtf8());
            s.phone.addMedia(udid, "/DCIM/100APPLE/IMG_0002.MOV", "video " + udid.toUtf8());
        }
        s.attachPaired({kUdid, kOther});
        sync(s.device->init());
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        const MediaList doomed{itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.JPG"),
                               itemAt(*s.device, "/DCIM/100APPLE/IMG_0002.HEIC")};
        QVERIFY(doomed[0] && doomed[1] && doomed[1]->liveVideoPath);

        QCoro::Task<MediaList> deleting = s.device->deleteItems(doomed);
        QVERIFY(waitFor([&] { return !pending.empty(); }));
        sync(s.device->selectDevice(kOther));
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        const QStringList otherPaths = paths(*s.device->items);
        QCOMPARE(otherPaths.size(), 3);
        const int version = s.device->libraryVersion;
        const qsizetype logBefore = s.phone.log().size();
        int notified = 0;
        QObject::connect(s.device.get(), &ChangeNotifier::changed, s.device.get(), [&] { ++notified; });

        // The host deleted both photos on the first phone, but not the live photo's video.
        pending.front()(StandardMethodCodec::encodeSuccessEnvelope(
            EncodableValue(EncodableList{EncodableValue("IMG_0001.JPG"), EncodableValue("IMG_0002.HEIC")})));
        // The live photo's video stayed on the first phone: that item counts as kept.
        QCOMPARE(paths(sync(deleting)), QStringList{"/DCIM/100APPLE/IMG_0002.HEIC"});
        QCOMPARE(paths(*s.device->items), otherPaths);
        QCOMPARE(s.device->libraryVersion, version);
        QCOMPARE(notified, 0);
        QVERIFY(s.device->fileOnlyDeleted.isEmpty());
        QVERIFY(!s.device->lastDeleteMessage);
        // No leftover video was looked for or removed, on either phone.
        QCOMPARE(s.phone.log().mid(logBefore).filter("afcclient").size(), 0);
        QVERIFY(QFileInfo::exists(s.phone.mediaDir(kUdid) + "/DCIM/100APPLE/IMG_0002.MOV"));
        QVERIFY(QFileInfo::exists(s.phone.mediaDir(kOther) + "/DCIM/100APPLE/IMG_0002.MOV"));
    }

    // The phone left between two commands and the poll saw it: a delete still waiting for the host does not
    // shrink anything when it is answered.
    void deleteAnsweredAfterTheUnplug() {
        HeldDeletes host;
        std::vector<BinaryMessenger::Reply> &pending = host.pending;
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        bringUp(s);
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        QCoro::Task<MediaList> deleting =
            s.device->deleteItems({itemAt(*s.device, "/DCIM/100APPLE/IMG_0003.JPG")});
        QVERIFY(waitFor([&] { return !pending.empty(); }));
        s.phone.setAttached({});
        sync(s.device->_poll());
        QCOMPARE(stageName(s.device->stage), QString("noDevice"));
        const int version = s.device->libraryVersion;
        pending.front()(StandardMethodCodec::encodeSuccessEnvelope(
            EncodableValue(EncodableList{EncodableValue("IMG_0003.JPG")})));
        QVERIFY(sync(deleting).isEmpty());
        QCOMPARE(s.device->libraryVersion, version);
        QVERIFY(s.device->items->isEmpty());
        QCOMPARE(stageName(s.device->stage), QString("noDevice"));
    }

    // While a switch to another phone waits for the old one's unmount, the session belongs to no phone: the
    // window shows none as connected, and a database load asked meanwhile is refused. The next phone, whose
    // files have the same paths but which has no database, gets nothing of the old one's library.
    void loadAskedDuringTheSwitch() {
        Session s(fakephoneBinary());
        FakeFusermount fusermount(s.phone);
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        addCameraRoll(s.phone, kOther);
        s.attachPaired({kUdid, kOther});
        sync(s.settings.setCustomBinDir(s.phone.toolDirWith(toolsWith("ifuse") << "idevicebackup2")));
        QTRY_VERIFY(!s.device->busy && s.device->stage == ConnectionStage::paired);
        sync(s.device->init());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        // A backup of this phone is there to be reused.
        sync(s.device->loadPhotoDatabase(false, false));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        const int backupRuns = s.runs("idevicebackup2");

        s.phone.setKnob(kUdid, "fusermount_slow", "2500");
        const int unmounts = s.runs("fusermount -u");
        s.stages.clear();
        QCoro::Task<> switching = s.device->selectDevice(kOther);
        QVERIFY(waitFor([&] { return s.runs("fusermount -u") > unmounts; }));
        QCOMPARE(stageNames(s.stages), QStringList{"searching"});
        QVERIFY(!s.device->info);
        QVERIFY(s.device->items->isEmpty());
        QVERIFY(!s.device->photoDb);
        QVERIFY(!sync(s.device->prepareDbLoad(true)));
        QVERIFY(!sync(s.device->loadPhotoDatabaseFromDevice()));
        sync(s.device->loadPhotoDatabase(false, true));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QVERIFY(!s.device->photoDb);
        QCOMPARE(s.runs("idevicebackup2"), backupRuns);

        sync(switching);
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(!s.device->photoDb);
        QCOMPARE(s.device->items->size(), 7);
        for (const MediaItemPtr &item : *s.device->items)
            QVERIFY2(!item->favorite && !item->hidden && item->albumIds.isEmpty(), qPrintable(item->path()));
    }

    // After an unplug the poll resets the session, then lists the phones to pick the next one; a database
    // load asked in between is asked for the phone that left. Whether its result comes before the next phone
    // is chosen or only once that phone's library is open, none of it lands in the next phone's session,
    // whose files have the same paths.
    void loadAskedAfterTheUnplug_data() {
        QTest::addColumn<bool>("held"); // the load waits at the backup folder until the next library is open
        QTest::newRow("result before the next phone is chosen") << false;
        QTest::newRow("result after the next phone's library opened") << true;
    }
    void loadAskedAfterTheUnplug() {
        QFETCH(bool, held);
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        addCameraRoll(s.phone, kOther);
        s.attachPaired({kUdid, kOther});
        sync(s.device->init());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        // A backup of this phone is there to be reused.
        sync(s.device->loadPhotoDatabase(false, false));
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("done"));
        s.device->resetDbState();

        const auto backupFolder = std::make_shared<HeldCall>();
        struct Release {
            std::shared_ptr<HeldCall> call;
            ~Release() { call->release(); }
        } release{backupFolder};
        if (held) {
            s.device->backups.fileCallHook = [backupFolder,
                                              first = std::make_shared<std::atomic<bool>>(true)] {
                if (first->exchange(false))
                    backupFolder->hold();
            };
        }
        // Once the reset is done, the listing that looks for the next phone takes its time.
        const QString slowListing = s.phone.stateDir() + "/idevice_id_slow";
        std::optional<QCoro::Task<>> load;
        const int generation = s.device->generation();
        QObject::connect(s.device.get(), &DeviceProvider::_resetClosed, s.device.get(), [&] {
            if (load)
                return;
            writeFile(slowListing, "3000");
            QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
            load.emplace(s.device->loadPhotoDatabase(false, true));
        });
        s.phone.setAttached({kOther});
        QCoro::Task<> tick = s.device->_poll();
        QTRY_VERIFY(load.has_value());
        QCOMPARE(s.device->generation(), generation + 1);
        if (held) {
            QTRY_COMPARE(backupFolder->holding(), 1);
        } else {
            // The old phone's library came back while the next phone is looked for.
            QTRY_VERIFY(load->isReady());
            QVERIFY(s.device->photoDb);
            QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
        }
        sync(tick);
        QFile::remove(slowListing);
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        QVERIFY(!s.device->photoDb);
        QVERIFY(s.device->items->isEmpty());

        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QVERIFY(waitDbAtRest(*s.device));
        backupFolder->release();
        sync(*load);
        QVERIFY(!s.device->photoDb);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        QCOMPARE(s.device->dbState.log(), QStringList{"PhotoData is not readable over AFC on this device."});
        QCOMPARE(s.device->items->size(), 7);
        for (const MediaItemPtr &item : *s.device->items)
            QVERIFY2(!item->favorite && !item->hidden && item->albumIds.isEmpty(), qPrintable(item->path()));
    }

    // The phone left and the user asks for a refresh before the poll has seen it: the old phone's session
    // ends before the next phone is chosen, so its library opens over its own backend and with its own files.
    // Phone A is unplugged while its photo database is fetched, and phone B stays: afcclient would wait for A
    // on every run of the load until its time-out. The poll still watches, and the reset ends the load at
    // once: its tool runs stopped, nothing of it shown.
    void unpluggedWhileTheDatabaseLoads() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        s.attachPaired({kUdid, kOther});
        sync(s.device->init());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kUdid));
        s.phone.setKnob(kUdid, "afc_get_slow", "20000");
        sync(s.device->openLibrary());
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QTRY_COMPARE(phaseName(s.device->dbState.phase()), QString("readingDevice"));
        QTRY_VERIFY(s.runs("afcclient -u " + kUdid + " -- get") > 0);

        s.phone.setAttached({kOther});
        QElapsedTimer clock;
        clock.start();
        sync(s.device->_poll());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QVERIFY(!s.device->photoDb);
        QVERIFY(s.device->items->isEmpty());
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
        // No run for the phone that left is still waiting for it.
        QTRY_VERIFY_WITH_TIMEOUT(s.device->runner.idle(), 5000);
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY(!s.device->photoDb);
        QCOMPARE(phaseName(s.device->dbState.phase()), QString("idle"));
    }

    // The phone leaves in the middle of the walk, before the poll sees it: the failed listing asks once
    // whether it is still there, the scan ends as the phone gone, and the session lets the phone go at once,
    // without an empty library or a database read for it.
    void aScanWhosePhoneLeftEndsAsThePhoneGone() {
        Session s(fakephoneBinary());
        for (int i = 0; i < 60; ++i)
            s.phone.addMedia(kUdid, QString("/DCIM/%1APPLE/IMG_%2.JPG").arg(100 + i).arg(1000 + i), "photo");
        bringUp(s);
        // The open and the first few listings reach the phone; it is gone for every later run.
        const int before = s.runs("afcclient -u " + kUdid);
        s.phone.setKnob(kUdid, "afc_unplug_after", QByteArray::number(before + 4));
        s.stages.clear();
        sync(s.device->openLibrary());

        QVERIFY2(!s.stages.contains(ConnectionStage::ready), qPrintable(stageNames(s.stages).join(' ')));
        QCOMPARE(stageName(s.device->stage), QString("noDevice"));
        QVERIFY(!s.device->selectedUdid);
        QVERIFY(s.device->items->isEmpty());
        QVERIFY(!s.device->backend);
        QCOMPARE(s.runs("afcclient -u " + kUdid + " -- info"), 0);
        // A few rounds of the listings under way when the phone left, each with its short retry: far from a
        // run for each of the 60 folders.
        QVERIFY2(s.runs("afcclient -u " + kUdid) <= before + 4 + 4 * (MediaScanner::kListingsAhead + 1),
                 qPrintable(QString::number(s.runs("afcclient -u " + kUdid) - before)));
    }

    void refreshAfterAnUnplugThePollMissed() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        s.phone.addMedia(kOther, "/DCIM/100APPLE/IMG_0001.HEIC", "heic-other");
        s.attachPaired({kUdid, kOther});
        sync(s.device->init());
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        const int generation = s.device->generation();

        s.phone.setAttached({kOther});
        sync(s.device->refreshDevices());
        QVERIFY(s.device->generation() > generation);
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        QVERIFY(!s.device->backend);
        QVERIFY(!s.device->photoDb);
        QVERIFY(s.device->items->isEmpty());

        QElapsedTimer clock;
        clock.start();
        sync(s.device->openLibrary());
        QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(stageName(s.device->stage), QString("ready"));
        QCOMPARE(paths(*s.device->items), QStringList{"/DCIM/100APPLE/IMG_0001.HEIC"});
        QVERIFY(!itemAt(*s.device, "/DCIM/100APPLE/IMG_0001.HEIC")->favorite);
        QVERIFY(waitDbAtRest(*s.device));
        QVERIFY(!s.device->photoDb);
    }

    // Every field of the session that describes the phone goes back to its initial value when the phone
    // leaves, compared as a whole, so that a field added later is covered too; the next phone's library then
    // shows nothing of the first one (its missing files above all).
    void nothingOfOnePhoneStaysForTheNext() {
        Session s(fakephoneBinary());
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        for (int i = 1; i <= 4; ++i)
            s.phone.addMedia(kOther, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), "other");
        s.attachPaired({kUdid});
        sync(s.device->init());
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        QCOMPARE(s.device->missingFileCount, 1);
        // What a delete and a rescan leave behind, as they would have for this phone.
        s.device->fileOnlyDeleted = {s.device->items->first()};
        s.device->lastDeleteMessage = QStringLiteral("partial");
        s.device->rescanning = true;
        const PhoneSession &session = *s.device;
        QVERIFY(s.device->info && s.device->backend && s.device->thumbnails && s.device->photoDb);
        QVERIFY(!s.device->scanFolder.isEmpty() && s.device->scanCount > 0);
        QVERIFY(!s.device->dbState.log().isEmpty());

        s.phone.setAttached({});
        sync(s.device->_poll());
        QCOMPARE(stageName(s.device->stage), QString("noDevice"));
        QVERIFY(s.device->items->isEmpty());
        PhoneSession expected;
        expected.items = s.device->items; // a new empty list; its identity is the views' concern
        QVERIFY(session == expected);

        s.attachPaired({kOther});
        sync(s.device->_poll());
        QCOMPARE(s.device->selectedUdid, std::optional<QString>(kOther));
        QCOMPARE(stageName(s.device->stage), QString("paired"));
        sync(s.device->openLibrary());
        QVERIFY(waitDbAtRest(*s.device));
        QCOMPARE(s.device->items->size(), 4);
        QVERIFY(!s.device->photoDb);
        QCOMPARE(s.device->missingFileCount, 0);
    }
};

QTEST_GUILESS_MAIN(TestSessionRaces)
#include "test_session_races.moc"
