#pragma once

// A paired phone with a small camera roll and a photo-library database that describes it, for the tests of
// opening the library and loading the database.

#include "core/utils/app_paths.h"
#include "photos_fixture.h"
#include "session_support.h"

#include <QDir>
#include <QTest>


namespace library {

inline const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");

inline QString stageName(ConnectionStage s) { return toString(s).mid(QStringLiteral("ConnectionStage.").size()); }
inline QString phaseName(DbPhase p) { return toString(p).mid(QStringLiteral("DbPhase.").size()); }

inline const QDateTime kShot1(QDate(2023, 5, 1), QTime(10, 0), Qt::UTC);
inline const QDateTime kShot2(QDate(2022, 1, 2), QTime(8, 30), Qt::UTC);

// The device's database work folder.
inline QString workDir(const QString &udid = kUdid) {
    return QDir(AppPaths::supportDir()).filePath(QStringLiteral("PhotosDb/") + udid);
}

// Camera roll: a live photo whose video is its own library asset, a live photo whose video is not, a photo
// with no capture time in the database, an empty file in a folder of its own, and a video in another folder.
inline void addCameraRoll(FakePhone &phone, const QString &udid = kUdid) {
    phone.addMedia(udid, "/DCIM/100APPLE/IMG_0001.HEIC", "heic-1");
    phone.addMedia(udid, "/DCIM/100APPLE/IMG_0001.MOV", "mov-1");
    phone.addMedia(udid, "/DCIM/100APPLE/IMG_0002.HEIC", "heic-2");
    phone.addMedia(udid, "/DCIM/100APPLE/IMG_0002.MOV", "mov-2");
    phone.addMedia(udid, "/DCIM/100APPLE/IMG_0003.JPG", "jpg-3");
    // The afcclient listing of an empty file shows its link count where a size would be: the folder of
    // the empty file is listed as a phone that reports no sizes at all would.
    phone.addMedia(udid, "/DCIM/102APPLE/IMG_0004.JPG", "");
    phone.setKnob(udid, "ls-l/DCIM/102APPLE.txt", "-rw-r--r-- 0 mobile 0 2023-05-01 10:00:00 IMG_0004.JPG\n");
    phone.addMedia(udid, "/DCIM/101APPLE/IMG_0101.MP4", "mp4-101");
}

// The database of that camera roll, plus one asset the roll lacks and one trashed asset it lacks too.
inline photos_fixture::PhotosDb cameraRollDb() {
    using namespace photos_fixture;
    PhotosDb db;
    db.assets = {
        {.pk = 1, .filename = "IMG_0001.HEIC", .favorite = 1, .created = coreDataSeconds(kShot1), .width = 4032,
         .height = 3024},
        {.pk = 2, .filename = "IMG_0001.MOV", .created = coreDataSeconds(kShot1), .duration = 3.5},
        {.pk = 3, .filename = "IMG_0002.HEIC", .hidden = 1, .created = coreDataSeconds(kShot2)},
        {.pk = 4, .filename = "IMG_0003.JPG"},
        {.pk = 5, .filename = "IMG_0004.JPG", .directory = "DCIM/102APPLE", .created = coreDataSeconds(kShot2), .fileSize = 12345},
        {.pk = 6, .filename = "IMG_0101.MP4", .directory = "DCIM/101APPLE", .trashed = 1,
         .created = coreDataSeconds(kShot2)},
        {.pk = 7, .filename = "IMG_0999.JPG", .created = coreDataSeconds(kShot2)},
        {.pk = 8, .filename = "IMG_0998.JPG", .trashed = 1, .created = coreDataSeconds(kShot2)},
    };
    db.albums = {{.pk = 40, .title = "Trip", .members = {1, 6}}};
    return db;
}

// Photos.sqlite in the device's media area, where the direct read finds it.
inline QString putDbOnPhone(FakePhone &phone, const photos_fixture::PhotosDb &db, const QString &udid = kUdid) {
    const QString dir = phone.mediaDir(udid) + "/PhotoData";
    QDir().mkpath(dir);
    QFile::remove(dir + "/Photos.sqlite");
    return db.write(dir + "/Photos.sqlite");
}

// The item at a device path, or null.
inline MediaItemPtr itemAt(const DeviceProvider &device, const QString &path) {
    for (const MediaItemPtr &item : *device.items) {
        if (item->path() == path)
            return item;
    }
    return nullptr;
}

inline QStringList paths(const MediaList &list) {
    QStringList out;
    for (const MediaItemPtr &item : list)
        out << item->path();
    return out;
}

// Init with the phone attached and paired, optionally with only some tools; the session stands at "paired".
inline void bringUp(Session &s, const std::optional<QStringList> &tools = std::nullopt,
                    const QString &udid = kUdid) {
    s.attachPaired({udid});
    if (tools) {
        // Choosing a tool folder searches on its own; init must not overlap that search.
        sync(s.settings.setCustomBinDir(s.phone.toolDirWith(*tools)));
        QTRY_VERIFY(!s.device->busy && s.device->stage == ConnectionStage::paired);
    }
    sync(s.device->init());
    s.device->backups.killDelay = std::chrono::milliseconds(200);
}

inline QStringList toolsWith(const QString &backendTool) {
    QStringList tools{"idevice_id", "ideviceinfo", "idevicepair"};
    if (backendTool == "ifuse")
        tools << "ifuse" << "fusermount";
    else if (!backendTool.isEmpty())
        tools << backendTool;
    return tools;
}

// Waits until the database load is at rest.
inline bool waitDbAtRest(DeviceProvider &device, int timeoutMs = 10000) {
    QElapsedTimer t;
    t.start();
    while (device.dbState.busy() && t.elapsed() < timeoutMs)
        QTest::qWait(5);
    return !device.dbState.busy();
}

// The camera roll's library opened over an ifuse mount, its photo database at rest; whether it got there.
inline bool openedOverIfuse(Session &s) {
    addCameraRoll(s.phone);
    bringUp(s, toolsWith("ifuse"));
    sync(s.device->openLibrary());
    return s.device->stage == ConnectionStage::ready && waitDbAtRest(*s.device);
}

} // namespace library
