/*
 * Unit tests for the photo deletion code, run against FakePortableDevices, an in-memory set of
 * devices, storages, folders and files that also records delete calls and folder listings. Helpers
 * build DeleteRequest lists from name and month pairs and run DeleteFromDevice for one device id,
 * returning the deleted names together with the status word it writes; Phone sets up a single
 * phone with one storage. The tests cover month arithmetic, recognising phones and folding the
 * case of names. They also check how month folders and the sweep of other folders find files, how
 * refusals and failures are reported, how the asking device is told apart from others, and the
 * limits on storages and listed objects.
 */
#include "fake_portable_devices.h"
#include "host/photo_deletion.h"

#include <QTest>

#include <map>

using portable::ContentType;

namespace {

// Default device id, used by Phone and by run.
const QString phone = QStringLiteral("phone");

// Each pair is a file name and a month; in these tests an empty month leaves the file to be found
// only by sweeping other folders.
std::vector<DeleteRequest> requests(std::initializer_list<std::pair<const char *, const char *>> list) {
    std::vector<DeleteRequest> out;
    for (const auto &[name, month] : list)
        out.push_back(DeleteRequest{QString::fromUtf8(name), QString::fromUtf8(month)});
    return out;
}

struct Outcome {
    QStringList deleted;
    // Status word written by DeleteFromDevice; the tests expect it empty in the successful cases
    // and a fixed word such as not_found or delete_refused otherwise.
    QString word;
};

// DeleteFromDevice writes the word through a std::string out-parameter; udid defaults to the id of
// the device that Phone adds.
Outcome run(FakePortableDevices &fake, const std::vector<DeleteRequest> &list, const QString &udid = phone) {
    std::string word;
    const QStringList deleted = DeleteFromDevice(fake, udid, list, word);
    return {deleted, QString::fromStdString(word)};
}

// An iPhone with one storage.
struct Phone {
    FakePortableDevices fake;
    QString storage;
    // Adds a phone-named device and one storage, and keeps the storage id so that folders can be
    // added to it.
    Phone() {
        fake.addDevice(phone, QStringLiteral("Apple iPhone"), QStringLiteral("Apple Inc."));
        storage = fake.addStorage(phone, QStringLiteral("Internal Storage"));
    }
    // Folders are created directly in the storage, with names converted from UTF-8.
    QString folder(const char *name) { return fake.addFolder(phone, storage, QString::fromUtf8(name)); }
    QString file(const QString &folder, const char *name) {
        return fake.addFile(phone, folder, QString::fromUtf8(name));
    }
};

} // namespace

class TestPhotoDeletion : public QObject {
    Q_OBJECT
private slots:
    // Months are six-character yyyymm strings; the rows expect a wrong length, month 0 or 13, year
    // 0 or letters to give an empty string, and shifts to wrap across year ends, for example
    // 202401 shifted by -13 gives 202212.
    void shiftMonth_data() {
        QTest::addColumn<QString>("month");
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("expected");
        QTest::newRow("January back") << "202401" << -1 << "202312";
        QTest::newRow("December on") << "202412" << 1 << "202501";
        QTest::newRow("same") << "202406" << 0 << "202406";
        QTest::newRow("back a year and more") << "202401" << -13 << "202212";
        QTest::newRow("four characters") << "2024" << 1 << "";
        QTest::newRow("month 13") << "202413" << -1 << "";
        QTest::newRow("month 0") << "202400" << 1 << "";
        QTest::newRow("year 0") << "000005" << 1 << "";
        QTest::newRow("letters") << "abcd01" << 1 << "";
        QTest::newRow("seven characters") << "2024011" << 1 << "";
        QTest::newRow("digits then junk") << "20x101" << 1 << "002002";
    }
    void shiftMonth() {
        QFETCH(QString, month);
        QFETCH(int, n);
        QFETCH(QString, expected);
        QCOMPARE(ShiftMonth(month, n), expected);
    }

    // Each row is checked twice: directly from name and maker, and through a fake that lists a
    // non-phone camera first and then the row's device. AppleDeviceAttached must therefore look
    // past the first device, and must report nothing for the camera alone. A matching name in any
    // case, or the maker alone, is enough.
    void appleDevices_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("maker");
        QTest::addColumn<bool>("apple");
        QTest::newRow("iphone by name") << "Mina's iphone"
                                        << "" << true;
        QTest::newRow("ipad by name") << "iPad"
                                      << "" << true;
        QTest::newRow("by maker") << "Camera"
                                  << "Apple Inc." << true;
        QTest::newRow("other") << "Pixel 8"
                               << "Google" << false;
        QTest::newRow("nothing") << ""
                                 << "" << false;
    }
    void appleDevices() {
        QFETCH(QString, name);
        QFETCH(QString, maker);
        QFETCH(bool, apple);
        QCOMPARE(IsAppleDevice(name, maker), apple);
        FakePortableDevices fake;
        fake.addDevice("other", "Nikon D750", "Nikon");
        fake.addDevice("d", name, maker);
        QCOMPARE(AppleDeviceAttached(fake), apple);
    }

    // Each UTF-16 unit must map to exactly one unit, so a six-unit name stays six units even where
    // full case mapping would turn one letter into two.
    void upperWideKeepsLength() {
        QCOMPARE(UpperWide(QStringLiteral("img_0001.heic")), QStringLiteral("IMG_0001.HEIC"));
        QCOMPARE(UpperWide(QStringLiteral("straße")).size(), 6); // one unit for one unit, no "SS"
    }

    // Every request names month 202401, but the files lie in folders for 202312, 202402 and 202401
    // with a suffix. The neighbouring months are therefore searched too, and names match whatever
    // their case.
    void monthFoldersAndNeighbours() {
        Phone p;
        const QString dec = p.folder("202312__");
        const QString feb = p.folder("202402__");
        const QString jan = p.folder("202401_a");
        const QString other = p.folder("202305__");
        p.file(other, "IMG_0003.JPG");
        const QString a = p.file(dec, "IMG_0001.JPG");
        const QString b = p.file(feb, "img_0002.heic");
        const QString c = p.file(jan, "IMG_0003.JPG");
        const Outcome out = run(
            p.fake,
            requests({{"IMG_0001.JPG", "202401"}, {"IMG_0002.HEIC", "202401"}, {"IMG_0003.JPG", "202401"}}));
        // Listing order, the device's spelling.
        QCOMPARE(out.deleted, QStringList({"IMG_0001.JPG", "img_0002.heic", "IMG_0003.JPG"}));
        QCOMPARE(out.word, QString());
        // One delete call for the device; the folder of another month was not even listed.
        QCOMPARE(p.fake.deleteCalls().size(), std::size_t(1));
        // The single delete call carries all three object ids in request order.
        QCOMPARE(p.fake.deleteCalls()[0].second, QStringList({a, b, c}));
        QCOMPARE(p.fake.listings(other), 0);
    }

    // Two folders for the same month both hold IMG_0001.JPG: only the one in 202401__ is deleted
    // and the other copy stays. The request with no month is found in an ordinary camera folder by
    // the sweep.
    void firstInMonthFoldersWinsAndSweepFindsTheRest() {
        Phone p;
        const QString first = p.folder("202401__");
        const QString second = p.folder("202401_b");
        const QString camera = p.folder("100APPLE");
        const QString kept = p.file(second, "IMG_0001.JPG");
        const QString taken = p.file(first, "IMG_0001.JPG");
        const QString swept = p.file(camera, "IMG_0009.MOV");
        const Outcome out = run(p.fake, requests({{"IMG_0001.JPG", "202401"}, {"IMG_0009.MOV", ""}}));
        QCOMPARE(out.deleted, QStringList({"IMG_0001.JPG", "IMG_0009.MOV"}));
        QVERIFY(!p.fake.exists(phone, taken));
        QVERIFY(p.fake.exists(phone, kept));
        QVERIFY(!p.fake.exists(phone, swept));
        // Both passes went through the month folder; it was listed once.
        QCOMPARE(p.fake.listings(first), 1);
        // The camera folder is listed once, by the sweep.
        QCOMPARE(p.fake.listings(camera), 1);
    }

    // The same name in two ordinary folders, differing only in case, is ambiguous: nothing is
    // deleted, no delete call is made and the word is not_found.
    void duplicatesOutsideMonthFoldersAreLeftAlone() {
        Phone p;
        const QString a = p.file(p.folder("100APPLE"), "IMG_0005.JPG");
        const QString b = p.file(p.folder("101APPLE"), "img_0005.jpg");
        const Outcome out = run(p.fake, requests({{"IMG_0005.JPG", ""}}));
        QCOMPARE(out.deleted, QStringList());
        QCOMPARE(out.word, QString("not_found"));
        QVERIFY(p.fake.deleteCalls().empty());
        QVERIFY(p.fake.exists(phone, a) && p.fake.exists(phone, b));
    }

    // A file placed straight in the storage, outside every folder, is not found even though the
    // request has no month.
    void objectsDirectlyInTheStorageAreNeverMatched() {
        Phone p;
        p.file(p.storage, "IMG_0007.JPG");
        QCOMPARE(run(p.fake, requests({{"IMG_0007.JPG", ""}})).word, QString("not_found"));
        QVERIFY(p.fake.deleteCalls().empty());
    }

    void namesAndFolderKinds() {
        Phone p;
        // A functional object counts as a folder; a name comes from the original file name, else the name.
        const QString functional =
            p.fake.add(phone, p.storage, "202403 photos", ContentType::functionalObject);
        // The file is added under a placeholder name; its original file name is then cleared, so
        // its plain name must be used.
        const QString byName = p.file(functional, "ignored");
        p.fake.object(phone, byName).originalFileName.reset();
        p.fake.object(phone, byName).name = QStringLiteral("IMG_0010.JPG");
        const QString unreadable = p.file(functional, "IMG_0011.JPG");
        // Reading this object's values fails, so it is skipped without any status word while the
        // other request still succeeds.
        p.fake.object(phone, unreadable).valuesFail = true;
        const Outcome out = run(p.fake, requests({{"IMG_0010.JPG", "202403"}, {"IMG_0011.JPG", "202403"}}));
        QCOMPARE(out.deleted, QStringList({"IMG_0010.JPG"}));
        QCOMPARE(out.word, QString());
    }

    // One object refuses deletion: the others are still deleted and the word reports
    // delete_refused.
    void perObjectRefusal() {
        Phone p;
        const QString folder = p.folder("202401__");
        p.file(folder, "A.JPG");
        const QString refused = p.file(folder, "B.JPG");
        p.file(folder, "C.JPG");
        p.fake.object(phone, refused).refuseDelete = true;
        const Outcome out =
            run(p.fake, requests({{"A.JPG", "202401"}, {"B.JPG", "202401"}, {"C.JPG", "202401"}}));
        QCOMPARE(out.deleted, QStringList({"A.JPG", "C.JPG"}));
        QCOMPARE(out.word, QString("delete_refused"));
    }

    // The whole delete call on the device fails, so nothing counts as deleted.
    void wholeDeleteRefused() {
        Phone p;
        p.file(p.folder("202401__"), "A.JPG");
        p.fake.device(phone).deleteFails = true;
        const Outcome out = run(p.fake, requests({{"A.JPG", "202401"}}));
        QCOMPARE(out.deleted, QStringList());
        QCOMPARE(out.word, QString("delete_refused"));
    }

    // Every phone names its photos alike: with two attached, a delete for one touches only that one,
    // whichever the camera interface lists first.
    void onlyTheAskingPhone_data() {
        QTest::addColumn<bool>("askingListedFirst");
        QTest::addColumn<QString>("udid");
        QTest::addColumn<QString>("serial");
        const QString older = QStringLiteral("7f3a9c1e5b2d4f60a8e1c3b5d7f9a0b2c4d6e8f1");
        QTest::newRow("listed first") << true << older << older;
        // When the asking phone is listed second its serial is in upper case, so the match against
        // the udid must ignore case.
        QTest::newRow("listed second") << false << older << older.toUpper();
        // Newer UDIDs carry a dash that the serial number leaves out.
        QTest::newRow("dashed udid, listed second") << false << QStringLiteral("00008030-001A2D3E0C38802E")
                                                    << QStringLiteral("00008030001A2D3E0C38802E");
    }
    // Two phones have identical folders and file names; only the phone whose serial matches the
    // udid may lose its photo, and every recorded delete call must be for it.
    void onlyTheAskingPhone() {
        QFETCH(bool, askingListedFirst);
        QFETCH(QString, udid);
        QFETCH(QString, serial);
        FakePortableDevices fake;
        std::map<QString, QString> photo;
        // Each phone gets its own storage and month folder holding IMG_0001.JPG; the file ids are
        // kept per device id so that existence can be checked afterwards.
        const auto addPhone = [&](const QString &id, const QString &number) {
            fake.addDevice(id, "iPhone", "Apple Inc.", number);
            const QString month = fake.addFolder(id, fake.addStorage(id, "Internal Storage"), "202401__");
            photo[id] = fake.addFile(id, month, "IMG_0001.JPG");
        };
        const QString otherSerial = QStringLiteral("00008101-000A1B2C3D4E5F60");
        if (askingListedFirst) {
            addPhone("mine", serial);
            addPhone("theirs", otherSerial);
        } else {
            addPhone("theirs", otherSerial);
            addPhone("mine", serial);
        }
        const Outcome out = run(fake, requests({{"IMG_0001.JPG", "202401"}}), udid);
        QCOMPARE(out.deleted, QStringList({"IMG_0001.JPG"}));
        QVERIFY(!fake.exists("mine", photo["mine"]));
        QVERIFY(fake.exists("theirs", photo["theirs"]));
        // Checks every recorded delete call, so a call on the other device fails the test even if
        // that call deleted nothing.
        for (const auto &[device, ids] : fake.deleteCalls())
            QCOMPARE(device, QString("mine"));
    }

    // Which device is the phone: its USB serial number, else the serial number of its device information;
    // where neither tells, or two devices claim the phone, nothing is deleted anywhere.
    void whereThePhoneCannotBeTold_data() {
        QTest::addColumn<bool>("mineUsb");
        QTest::addColumn<bool>("mineInformation");
        QTest::addColumn<bool>("theirsClaims");
        QTest::addColumn<QStringList>("deleted");
        QTest::addColumn<QString>("word");
        QTest::newRow("serial unreadable anywhere")
            << false << false << false << QStringList() << "phone_unknown";
        QTest::newRow("only the device information tells")
            << false << true << false << QStringList({"IMG_0001.JPG"}) << "";
        QTest::newRow("two devices claim the phone")
            << true << true << true << QStringList() << "phone_unknown";
    }
    // Both devices get the udid as their serial unless theirsClaims is false, which gives the
    // other device a different serial; the row then removes the serial readings of mine.
    void whereThePhoneCannotBeTold() {
        QFETCH(bool, mineUsb);
        QFETCH(bool, mineInformation);
        QFETCH(bool, theirsClaims);
        QFETCH(QStringList, deleted);
        QFETCH(QString, word);
        const QString udid = QStringLiteral("00008030-001A2D3E0C38802E");
        FakePortableDevices fake;
        QStringList files;
        // theirs is added first, so files[0] is its photo and files[1] is mine's.
        for (const QString &id : {QStringLiteral("theirs"), QStringLiteral("mine")}) {
            fake.addDevice(id, "iPhone", "Apple Inc.",
                           id == "theirs" && !theirsClaims ? QStringLiteral("OTHER") : udid);
            const QString month = fake.addFolder(id, fake.addStorage(id, "Internal Storage"), "202401__");
            files << fake.addFile(id, month, "IMG_0001.JPG");
        }
        if (!mineUsb)
            fake.device("mine").usbSerial.reset();
        if (!mineInformation)
            fake.device("mine").informationSerial.reset();
        const Outcome out = run(fake, requests({{"IMG_0001.JPG", "202401"}}), udid);
        QCOMPARE(out.deleted, deleted);
        QCOMPARE(out.word, word);
        QVERIFY(fake.exists("theirs", files[0]));
        // Mine's photo survives exactly when the row expects nothing to be deleted.
        QCOMPARE(fake.exists("mine", files[1]), deleted.isEmpty());
        if (deleted.isEmpty())
            QVERIFY(fake.deleteCalls().empty());
    }

    // An unknown udid gives no_camera, while an empty udid gives phone_unknown; neither deletes
    // anything.
    void noPhoneOfThatUdid() {
        Phone p;
        p.file(p.folder("202401__"), "A.JPG");
        QCOMPARE(run(p.fake, requests({{"A.JPG", "202401"}}), "someone-else").word, QString("no_camera"));
        QCOMPARE(run(p.fake, requests({{"A.JPG", "202401"}}), "").word, QString("phone_unknown"));
        QVERIFY(p.fake.deleteCalls().empty());
    }

    void thePhoneBusy() {
        Phone p;
        p.file(p.folder("202401__"), "A.JPG");
        // A failure to open the device is reported as device_busy.
        p.fake.device(phone).openFails = true;
        QCOMPARE(run(p.fake, requests({{"A.JPG", "202401"}})).word, QString("device_busy"));
    }

    // An empty file name gives not_found before any device manager is created. With no devices, or
    // when listing devices fails, the word is no_camera; only a failure to create the manager
    // gives wpd_unavailable, and no phone is detected then either.
    void failuresBeforeAnyDevice() {
        FakePortableDevices fake;
        QCOMPARE(run(fake, requests({{"", "202401"}})).word, QString("not_found"));
        QCOMPARE(fake.managersCreated(), 0);
        QCOMPARE(run(fake, requests({{"A.JPG", ""}})).word, QString("no_camera"));
        fake.addDevice("d", "iPhone", "Apple");
        fake.deviceListFails = true;
        QCOMPARE(run(fake, requests({{"A.JPG", ""}})).word, QString("no_camera"));
        fake.managerFails = true;
        QCOMPARE(run(fake, requests({{"A.JPG", ""}})).word, QString("wpd_unavailable"));
        QVERIFY(!AppleDeviceAttached(fake));
    }

    // Each of 21 storages holds one file in a camera folder; only the file on storage 20 is
    // deleted, so storages after the twentieth are not searched.
    void atMostTwentyStorages() {
        FakePortableDevices fake;
        fake.addDevice(phone, "iPhone", "Apple");
        for (int i = 1; i <= 21; ++i) {
            const QString folder =
                fake.addFolder(phone, fake.addStorage(phone, QString::number(i)), "100APPLE");
            fake.addFile(phone, folder, qPrintable(QStringLiteral("S%1.JPG").arg(i)));
        }
        const Outcome out = run(fake, requests({{"S20.JPG", ""}, {"S21.JPG", ""}}));
        QCOMPARE(out.deleted, QStringList({"S20.JPG"}));
    }

    // With maxListedObjectsPerStorage objects in the first folder the sweep still reaches the next
    // folder; with one more it stops before that folder is even listed.
    void sweepStopsAfterFifteenThousandObjects_data() {
        QTest::addColumn<int>("filler");
        QTest::addColumn<bool>("found");
        QTest::newRow("15000 listed: go on") << maxListedObjectsPerStorage << true;
        QTest::newRow("15001 listed: stop") << maxListedObjectsPerStorage + 1 << false;
    }
    void sweepStopsAfterFifteenThousandObjects() {
        QFETCH(int, filler);
        QFETCH(bool, found);
        Phone p;
        const QString big = p.folder("100APPLE");
        for (int i = 0; i < filler; ++i)
            p.fake.addFile(phone, big, QStringLiteral("F%1.JPG").arg(i));
        const QString later = p.folder("101APPLE");
        p.file(later, "TARGET.JPG");
        const Outcome out = run(p.fake, requests({{"TARGET.JPG", ""}}));
        QCOMPARE(out.deleted.size(), found ? 1 : 0);
        QCOMPARE(p.fake.listings(later), found ? 1 : 0);
    }
};

QTEST_GUILESS_MAIN(TestPhotoDeletion)
#include "test_photo_deletion.moc"
