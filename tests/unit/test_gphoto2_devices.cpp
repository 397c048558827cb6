/*
 * Checks photo deletion from a phone through Gphoto2PortableDevices, using libgphoto2's directory
 * camera over a temporary folder in place of the phone. Each case builds a DirectoryCamera, plants
 * files under its DCIM folder, wraps the camera description in Gphoto2PortableDevices and calls
 * DeleteFromDevice with name and month pairs. It then checks the returned names, the failure word
 * written into the out string and which files remain on disk. The cases cover the matching rules,
 * a non-Apple manufacturer, a camera that can't be opened, a request that matches nothing, several
 * threads at once and the delete method channel end to end.
 */
#include "host/delete_channel.h"
#include "host/gphoto2_portable_devices.h"
#include "host/photo_deletion.h"
#include "test_support.h"

#include <QFileInfo>
#include <QTest>

#include <thread>

using namespace std::chrono_literals;

using portable::Gphoto2Camera;
using portable::Gphoto2PortableDevices;

namespace {

// The phone the directory camera stands for: its port reports the serial, which its UDID writes with a dash.
constexpr const char *kSerial = "00008030001A2D3E0C38802E";
// Every DeleteFromDevice call below names the phone by this dashed form, while each camera's
// serialNumber carries kSerial; the dash sits after the first eight characters.
const QString kUdid = QStringLiteral("00008030-001A2D3E0C38802E");

// libgphoto2's directory camera over a temporary folder: one storage with its DCIM folder.
struct DirectoryCamera {
    // Removed with all its files when the DirectoryCamera is destroyed, so each test starts from
    // an empty phone.
    QTemporaryDir root;
    // Files placed in store_00010001 but outside this folder are outside DCIM;
    // deletesRealFilesByNameAndMonth relies on that to check that such a file is kept.
    QString dcim() const { return root.filePath("store_00010001/DCIM"); }
    // Takes a path relative to DCIM and returns the full host path, so a test can later check
    // whether the file still exists; the contents never matter.
    QString put(const QString &relative) {
        const QString path = dcim() + u'/' + relative;
        writeFile(path, "not really a picture");
        return path;
    }
    // The disk: port points libgphoto2's directory driver at the temporary folder. Tests vary the
    // manufacturer (empty in notAnAppleCamera) and the model (an unknown one in
    // cameraThatCannotBeOpened) to reach the failure words.
    Gphoto2Camera camera(const QString &friendlyName, const QString &manufacturer,
                         const QString &model = QStringLiteral("Directory Browse")) const {
        return Gphoto2Camera{.model = model,
                             .port = QStringLiteral("disk:") + root.path(),
                             .friendlyName = friendlyName,
                             .manufacturer = manufacturer,
                             .serialNumber = QString::fromLatin1(kSerial)};
    }
};

} // namespace

class TestGphoto2Devices : public QObject {
    Q_OBJECT
private slots:
    // Traced case by case: IMG_0001 and IMG_0002 sit in the 202401__ folder their month names.
    // IMG_0100 is asked for with 202401 but lives in 202312__, and it is still deleted. IMG_0200,
    // with no month, is found in 100APPLE. IMG_0300 lies loose in DCIM and IMG_0400 lies outside
    // DCIM, and both are kept. IMG_9999 does not exist and is skipped without a failure word.
    // IMG_0003 was never asked for.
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
        // Out parameter for a failure word; it stays empty on success, while later cases see
        // no_camera, device_busy and not_found.
        std::string word;
        const QStringList deleted = DeleteFromDevice(devices, kUdid,
                                                     {{"IMG_0001.JPG", "202401"},
                                                      {"IMG_0002.MOV", "202401"},
                                                      {"IMG_0100.JPG", "202401"},
                                                      {"IMG_0200.JPG", ""},
                                                      {"IMG_0300.JPG", ""},
                                                      {"IMG_0400.JPG", ""},
                                                      {"IMG_9999.JPG", "202401"}},
                                                     word);
        QCOMPARE(word, std::string());
        // Sorted before comparing, since the test does not rely on the order in which the names
        // come back.
        QStringList sortedDeleted = deleted;
        sortedDeleted.sort();
        QCOMPARE(sortedDeleted,
                 QStringList({"IMG_0001.JPG", "IMG_0002.MOV", "IMG_0100.JPG", "IMG_0200.JPG"}));
        for (const QString &gone : {jan, video, dec, swept})
            QVERIFY2(!QFileInfo::exists(gone), qPrintable(gone));
        for (const QString &kept : {loose, other, dir.root.filePath("store_00010001/IMG_0400.JPG")})
            QVERIFY2(QFileInfo::exists(kept), qPrintable(kept));
    }

    // The request is passed through UpperWide while the camera stores Img_0042.Jpg: the match
    // ignores case, and the returned name is the camera's spelling, not the request's.
    void lowerCaseRequestGetsTheCameraSpelling() {
        DirectoryCamera dir;
        const QString photo = dir.put("202405__/Img_0042.Jpg");
        Gphoto2PortableDevices devices(dir.camera("Camera", "Apple Inc."));
        std::string word;
        QCOMPARE(DeleteFromDevice(devices, kUdid, {{UpperWide("img_0042.jpg"), "202405"}}, word),
                 QStringList({"Img_0042.Jpg"}));
        QVERIFY(!QFileInfo::exists(photo));
    }

    // An empty manufacturer makes the camera count as not Apple: AppleDeviceAttached is false, and
    // DeleteFromDevice reports no_camera and leaves the file in place.
    void notAnAppleCamera() {
        DirectoryCamera dir;
        const QString photo = dir.put("202401__/IMG_0001.JPG");
        Gphoto2PortableDevices devices(dir.camera("Directory Browse", ""));
        QVERIFY(!AppleDeviceAttached(devices));
        std::string word;
        QVERIFY(DeleteFromDevice(devices, kUdid, {{"IMG_0001.JPG", "202401"}}, word).isEmpty());
        QCOMPARE(word, std::string("no_camera"));
        QVERIFY(QFileInfo::exists(photo));
    }

    // An Apple camera whose model libgphoto2 cannot open: the deletion returns no names and
    // reports device_busy rather than no_camera.
    void cameraThatCannotBeOpened() {
        DirectoryCamera dir;
        dir.put("202401__/IMG_0001.JPG");
        Gphoto2PortableDevices devices(dir.camera("iPhone", "Apple Inc.", "No Such Camera Model"));
        std::string word;
        QVERIFY(DeleteFromDevice(devices, kUdid, {{"IMG_0001.JPG", "202401"}}, word).isEmpty());
        QCOMPARE(word, std::string("device_busy"));
    }

    // IMG_0005 exists in both 100APPLE and 101APPLE and is asked for with no month, so neither
    // copy is deleted; IMG_0404 does not exist. With nothing deleted at all, the word is
    // not_found, whereas a single missing name among deleted ones leaves it empty.
    void nothingMatches() {
        DirectoryCamera dir;
        dir.put("202401__/IMG_0001.JPG");
        dir.put("100APPLE/IMG_0005.JPG");
        dir.put("101APPLE/IMG_0005.JPG");
        Gphoto2PortableDevices devices(dir.camera("iPhone", "Apple Inc."));
        std::string word;
        QVERIFY(DeleteFromDevice(devices, kUdid, {{"IMG_0005.JPG", ""}, {"IMG_0404.JPG", "202401"}}, word)
                    .isEmpty());
        QCOMPARE(word, std::string("not_found"));
        QVERIFY(QFileInfo::exists(dir.dcim() + "/100APPLE/IMG_0005.JPG"));
        QVERIFY(QFileInfo::exists(dir.dcim() + "/101APPLE/IMG_0005.JPG"));
    }

    // Several threads open, list, delete in and close their own cameras at once while the main thread keeps
    // asking whether a device is attached: each gets its own files deleted and nothing else.
    void manyThreadsAtOnce() {
        constexpr int threadCount = 4;
        std::vector<std::unique_ptr<DirectoryCamera>> dirs;
        for (int i = 0; i < threadCount; ++i) {
            dirs.push_back(std::make_unique<DirectoryCamera>());
            // Each folder gets the file its thread asks for and IMG_0100 beside it, which must
            // survive; for i = 0 these are 202401__/IMG_0001.JPG and 202401__/IMG_0100.JPG.
            dirs.back()->put(QStringLiteral("20240%1__/IMG_000%1.JPG").arg(i + 1));
            dirs.back()->put(QStringLiteral("20240%1__/IMG_0100.JPG").arg(i + 1));
        }
        std::vector<QStringList> deleted(threadCount);
        std::vector<std::string> words(threadCount);
        std::vector<std::thread> threads;
        for (int i = 0; i < threadCount; ++i) {
            // Captures the vectors by reference, which holds because every thread is joined before
            // they go out of scope; each thread writes only its own index, so no lock is needed.
            threads.emplace_back([&, i] {
                Gphoto2PortableDevices devices(dirs[std::size_t(i)]->camera("iPhone", "Apple Inc."));
                deleted[std::size_t(i)] = DeleteFromDevice(
                    devices, kUdid,
                    {{QStringLiteral("IMG_000%1.JPG").arg(i + 1), QStringLiteral("20240%1").arg(i + 1)}},
                    words[std::size_t(i)]);
            });
        }
        // Runs on the main thread while the workers delete, over the same folder as the first
        // worker.
        Gphoto2PortableDevices asking(dirs.front()->camera("iPhone", "Apple Inc."));
        for (int k = 0; k < 5; ++k)
            QVERIFY(AppleDeviceAttached(asking));
        for (std::thread &thread : threads)
            thread.join();
        for (int i = 0; i < threadCount; ++i) {
            QCOMPARE(words[std::size_t(i)], std::string());
            QCOMPARE(deleted[std::size_t(i)], QStringList{QStringLiteral("IMG_000%1.JPG").arg(i + 1)});
            QVERIFY(!QFileInfo::exists(dirs[std::size_t(i)]->dcim() + QStringLiteral("/20240%1__/IMG_000%1.JPG").arg(i + 1)));
            QVERIFY(QFileInfo::exists(dirs[std::size_t(i)]->dcim() + QStringLiteral("/20240%1__/IMG_0100.JPG").arg(i + 1)));
        }
    }

    // The host channel over the directory camera, as the program runs it.
    void throughTheChannel() {
        DirectoryCamera dir;
        const QString photo = dir.put("202403__/IMG_0007.JPG");
        BinaryMessenger messenger;
        MethodChannel client(&messenger, deleteChannelName);
        RegisterDeleteChannel(messenger,
                              std::make_shared<Gphoto2PortableDevices>(dir.camera("iPhone", "Apple Inc.")));
        auto call = [&](const std::string &method, const EncodableValue &arguments) {
            std::optional<MethodResponse> response;
            client.invokeMethod(method, arguments, [&](MethodResponse r) { response = std::move(r); }, 20s);
            // On failure QVERIFY returns from the function it sits in, so it is placed in its own
            // void lambda. The outer lambda must still return a MethodResponse, and if the wait
            // fails, value_or gives a timedOut one.
            [&] { QVERIFY(QTest::qWaitFor([&] { return response.has_value(); }, 30000)); }();
            return response.value_or(MethodResponse{.kind = MethodResponse::Kind::timedOut});
        };
        QVERIFY(call("available", {}).value == EncodableValue(true));
        // Sent in lower case over the channel; the reply lists the camera's spelling, as in
        // lowerCaseRequestGetsTheCameraSpelling.
        const MethodResponse response =
            call("deleteFiles", EncodableMap{{"udid", kUdid.toStdString()},
                                             {"files", EncodableList{EncodableMap{{"name", "img_0007.jpg"},
                                                                                  {"month", "202403"}}}}});
        QVERIFY(response.kind == MethodResponse::Kind::success);
        QVERIFY(response.value == EncodableValue(EncodableList{"IMG_0007.JPG"}));
        QVERIFY(!QFileInfo::exists(photo));
        ShutdownDeleteChannel();
    }
};

// Runs the cases under a QCoreApplication without a GUI, whose event loop the qWaitFor calls turn.
QTEST_GUILESS_MAIN(TestGphoto2Devices)
#include "test_gphoto2_devices.moc"
