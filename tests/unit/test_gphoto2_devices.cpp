#include "host/gphoto2_portable_devices.h"
#include "host/photo_deletion.h"
#include "test_support.h"

#include <QFileInfo>
#include <QTest>

using portable::Gphoto2Camera;
using portable::Gphoto2PortableDevices;

namespace {

// libgphoto2's directory camera over a temporary folder: one storage with its DCIM folder.
struct DirectoryCamera {
    QTemporaryDir root;
    QString dcim() const { return root.filePath("store_00010001/DCIM"); }
    QString put(const QString &relative) {
        const QString path = dcim() + u'/' + relative;
        writeFile(path, "not really a picture");
        return path;
    }
    Gphoto2Camera camera(const QString &friendlyName, const QString &manufacturer,
                         const QString &model = QStringLiteral("Directory Browse")) const {
        return Gphoto2Camera{.model = model,
                             .port = QStringLiteral("disk:") + root.path(),
                             .friendlyName = friendlyName,
                             .manufacturer = manufacturer};
    }
};

} // namespace

class TestGphoto2Devices : public QObject {
    Q_OBJECT
private slots:
    void deletesRealFilesByNameAndMonth() {
        DirectoryCamera dir;
        const QString jan = dir.put("202401__/IMG_0001.JPG");
        const QString video = dir.put("202401__/IMG_0002.MOV");
        const QString dec = dir.put("202312__/IMG_0100.JPG");
        const QString swept = dir.put("100APPLE/IMG_0200.JPG");
        const QString loose = dir.put("IMG_0300.JPG");
        const QString other = dir.put("202401__/IMG_0003.JPG");
        writeFile(dir.root.filePath("store_00010001/IMG_0400.JPG"), "outside DCIM");

        Gphoto2PortableDevices devices(dir.camera("Test iPhone", "Apple Inc."));
        QVERIFY(AppleDeviceAttached(devices));
        std::string word;
        const QStringList deleted = DeleteFromDevice(devices,
                                                     {{"IMG_0001.JPG", "202401"},
                                                      {"IMG_0002.MOV", "202401"},
                                                      {"IMG_0100.JPG", "202401"},
                                                      {"IMG_0200.JPG", ""},
                                                      {"IMG_0300.JPG", ""},
                                                      {"IMG_0400.JPG", ""},
                                                      {"IMG_9999.JPG", "202401"}},
                                                     word);
        QCOMPARE(word, std::string());
        QStringList sortedDeleted = deleted;
        sortedDeleted.sort();
        QCOMPARE(sortedDeleted,
                 QStringList({"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0100.JPG", "IMG_0200.JPG"}));
        for (const QString &gone : {jan, video, dec, swept})
            QVERIFY2(!QFileInfo::exists(gone), qPrintable(gone));
        for (const QString &kept : {loose, other, dir.root.filePath("store_00010001/IMG_0400.JPG")})
            QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
    }

    void lowerCaseRequestGetsTheCameraSpelling() {
        DirectoryCamera dir;
        const QString photo = dir.put("202405__/Img_0042.Jpg");
        Gphoto2PortableDevices devices(dir.camera("Camera", "Apple Inc."));
        std::string word;
        QCOMPARE(DeleteFromDevice(devices, {{UpperWide("img_0042.jpg"), "202405"}}, word),
                 QStringList({"Img_0042.Jpg"}));
        QVERIFY(!QFileInfo::exists(photo));
    }

    void notAnAppleCamera() {
        DirectoryCamera dir;
        const QString photo = dir.put("202401__/IMG_0001.JPG");
        Gphoto2PortableDevices devices(dir.camera("Directory Browse", ""));
        QVERIFY(!AppleDeviceAttached(devices));
        std::string word;
        QVERIFY(DeleteFromDevice(devices, {{"IMG_0001.JPG", "202401"}}, word).isEmpty());
        QCOMPARE(word, std::string("no_camera"));
        QVERIFY(QFileInfo::exists(photo));
    }

    void cameraThatCannotBeOpened() {
        DirectoryCamera dir;
        dir.put("202401__/IMG_0001.JPG");
        Gphoto2PortableDevices devices(dir.camera("iPhone", "Apple Inc.", "No Such Camera Model"));
        std::string word;
        QVERIFY(DeleteFromDevice(devices, {{"IMG_0001.JPG", "202401"}}, word).isEmpty());
        QCOMPARE(word, std::string("device_busy"));
    }

    void nothingMatches() {
        DirectoryCamera dir;
        dir.put("202401__/IMG_0001.JPG");
        dir.put("100APPLE/IMG_0005.JPG");
        dir.put("101APPLE/IMG_0005.JPG");
        Gphoto2PortableDevices devices(dir.camera("iPhone", "Apple Inc."));
        std::string word;
        QVERIFY(
            DeleteFromDevice(devices, {{"IMG_0005.JPG", ""}, {"IMG_0404.JPG", "202401"}}, word).isEmpty());
        QCOMPARE(word, std::string("not_found"));
        QVERIFY(QFileInfo::exists(dir.dcim() + "/100APPLE/IMG_0005.JPG"));
        QVERIFY(QFileInfo::exists(dir.dcim() + "/101APPLE/IMG_0005.JPG"));
    }
};

QTEST_GUILESS_MAIN(TestGphoto2Devices)
#include "test_gphoto2_devices.moc"
