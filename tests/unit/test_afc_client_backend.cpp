/*
 * Checks the backend that reads a phone's files through the afcclient tool: its text parsers on
 * fixed output, and listing, downloading, probing, removing, aborting and closing against the
 * rig's phone, whose knobs make folders fail, make files cut, grow or go slow, and make the phone
 * leave. Tests read back the command lines the runner recorded and the local files left behind.
 * Two pieces of state carry across calls: the backend's longListing flag, which turns false once
 * the tool is seen to ignore "ls -l", and the runner's semaphore, whose three permits bound how
 * many runs go at once. Tasks run to their end through sync.
 */
#include "file_backend_support.h"
#include "loop_watch.h"
#include "services/afc_client_backend.h"
#include "services/ifuse_backend.h"
#include "services/media_scanner.h"
#include "services/transfer_service.h"

#include <QCoroTimer>
#include <QRegularExpression>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Joins entry names with commas and marks folders with a trailing slash: a folder 100APPLE and a
// file A give "100APPLE/,A"; an empty list gives "".
QString names(const QList<AfcEntry> &entries) {
    QStringList out;
    for (const AfcEntry &e : entries)
        out << e.name + (e.isDir ? "/" : "");
    return out.join(',');
}

// Largest number of afcclient runs of the device that overlapped in time.
int maxOverlap(const QString &spansFile) {
    // Each line of the spans file holds a run's start and end in milliseconds, separated by a
    // space.
    QList<std::pair<qint64, int>> events;
    for (const QString &line : QString::fromUtf8(readFile(spansFile)).split('\n', Qt::SkipEmptyParts)) {
        const QStringList f = line.split(' ');
        events.append({f[0].toLongLong(), +1});
        events.append({f[1].toLongLong(), -1});
    }
    std::sort(events.begin(), events.end()); // an end sorts before a start at the same millisecond
    // A running sum of starts minus ends, whose peak is the overlap. Spans 0–10, 5–15 and 10–20
    // give sums 1, 2, 1, 2, 1, 0, so the result is 2: the run ending at 10 is closed before the
    // one starting at 10 opens.
    int now = 0, most = 0;
    for (const auto &[t, d] : events)
        most = std::max(most, now += d);
    return most;
}

// Takes the strings by value so the coroutine keeps its own copies after the caller's temporaries,
// such as out.filePath(...), are gone; the result is a task the tests can hold and await later.
QCoro::Task<bool> getLater(AfcClientBackend *backend, QString remote, QString local, AfcOwner owner) {
    co_return co_await backend->get(remote, local, owner);
}

} // namespace

class TestAfcClientBackend : public QObject {
    Q_OBJECT
private slots:
    // Backslashes become slashes and a leading slash is added; an already normal path comes back
    // unchanged.
    void normalisesPaths() {
        QCOMPARE(AfcBackend::norm("DCIM\\100APPLE\\IMG_0001.JPG"), QString("/DCIM/100APPLE/IMG_0001.JPG"));
        QCOMPARE(AfcBackend::norm("/DCIM/100APPLE"), QString("/DCIM/100APPLE"));
    }

    void parsesShortListing() {
        // The output mixes a "total" line, dot entries, CRLF and blank lines, padded names and
        // lines from the tool itself; only the five real names survive, trimmed.
        const auto entries = AfcClientBackend::_parseShort(
            "total 3\r\n.\n..\n100APPLE\r\n\r\nDCIM\nPhotoData\nThumbnails\n  IMG_0001.JPG  \nafc: note\nUsage x\n",
            "/DCIM");
        QCOMPARE(names(entries), QString("100APPLE/,DCIM/,PhotoData/,Thumbnails,IMG_0001.JPG"));
        QCOMPARE(entries[4].path, QString("/DCIM/IMG_0001.JPG"));
        // At the root, the parent and the name are joined with a single slash.
        QCOMPARE(AfcClientBackend::_parseShort("IMG.JPG\n", "/")[0].path, QString("/IMG.JPG"));
        // A plain listing knows neither size nor date, so they stay zero and empty.
        QCOMPARE(entries[4].size, 0);
        QVERIFY(!entries[4].modified);
    }

    void parsesLongListing_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QString>("names");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<QString>("modified");

        // Each row gives tool output, whether it is accepted as a long listing, and the expected
        // names, size and ISO date of the first entry.
        QTest::newRow("size before date") << "-rw-r--r-- 1 mobile 4096 2024-05-01 10:22:33 IMG_0001.HEIC\n" << true
                                          << "IMG_0001.HEIC" << qint64(4096) << "2024-05-01T10:22:33";
        // With no date, the larger number is taken as the size: 20480, not 7.
        QTest::newRow("largest without date") << "-rw-r--r-- 7 20480 IMG_0002.JPG" << true << "IMG_0002.JPG"
                                              << qint64(20480) << "";
        // An empty file's size is the 0 before the date, and everything after the time is the name.
        QTest::newRow("zero before date") << "-rw 1 mobile 0 2024-05-01 10:22 77 123 IMG.JPG" << true
                                          << "77 123 IMG.JPG" << qint64(0) << "2024-05-01T10:22:00";
        // A date without a time is read as midnight.
        QTest::newRow("date without time") << "-rw 1 mobile 55 2024-05-01 IMG.JPG" << true << "IMG.JPG" << qint64(55)
                                           << "2024-05-01T00:00:00";
        // An impossible date drops only the date; the size and the name are still taken.
        QTest::newRow("bad date") << "-rw 1 mobile 55 2024-13-45 IMG.JPG" << true << "IMG.JPG" << qint64(55) << "";
        QTest::newRow("folder") << "drwxr-xr-x 2 mobile 64 2024-05-01 10:22:33 100APPLE\ntotal 8\n" << true
                                << "100APPLE/" << qint64(64) << "2024-05-01T10:22:33";
        QTest::newRow("S_IFDIR") << "S_IFDIR 64 Media" << true << "Media/" << qint64(64) << "";
        // Dot entries are dropped, leaving an accepted but empty listing, as blank output does.
        QTest::newRow("dots only") << "drwx 2 . \ndrwx 3 ..\n" << true << "" << qint64(0) << "";
        QTest::newRow("blank") << "  \r\n\n" << true << "" << qint64(0) << "";
        // A line of a single token makes the whole text no long listing, even after a good line.
        QTest::newRow("one token") << "-rw 1 mobile 5 2024-05-01 10:00 A.JPG\nB.JPG\n" << false << "" << qint64(0)
                                   << "";
        // Unlike blank output, text made only of skipped lines is refused.
        QTest::newRow("only skipped") << "total 0\n" << false << "" << qint64(0) << "";
    }

    void parsesLongListing() {
        QFETCH(QString, output);
        QFETCH(bool, accepted);
        QFETCH(QString, names);
        QFETCH(qint64, size);
        QFETCH(QString, modified);
        // The parent ends in a slash, yet each path must join it with the name without doubling
        // the slash.
        const auto entries = AfcClientBackend::_parseLong(output, "/DCIM/");
        // No value means the text is not a long listing at all; an empty list is a valid empty
        // folder.
        QCOMPARE(entries.has_value(), accepted);
        if (!entries)
            return;
        QCOMPARE(::names(*entries), names);
        // The dots-only and blank rows have no entry to inspect.
        if (entries->isEmpty())
            return;
        const AfcEntry &e = entries->first();
        QCOMPARE(e.path, "/DCIM/" + e.name);
        QCOMPARE(e.size, size);
        QCOMPARE(e.modified ? e.modified->toString(Qt::ISODate) : QString(), modified);
    }

    void listsLong() {
        PhoneRig rig;
        // The phone reports this time for the file, and the listing must give it back unchanged.
        const QDateTime when(QDate(2024, 3, 4), QTime(5, 6, 7));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.HEIC", "12345", when);
        AfcClientBackend backend(rig.runner, rig.udid);
        sync(backend.open());

        // A relative folder name is normalised before listing.
        const auto top = sync(backend.list("DCIM"));
        QCOMPARE(names(top), QString("100APPLE/"));
        QCOMPARE(top[0].path, QString("/DCIM/100APPLE"));
        const auto files = sync(backend.list("/DCIM/100APPLE"));
        QCOMPARE(files.size(), 1);
        // Five bytes, the length of the content added above.
        QCOMPARE(files[0].size, 5);
        QCOMPARE(files[0].modified, std::optional<QDateTime>(when));
        QVERIFY(backend.longListing == true);
        // " ls /" matches only a plain listing, because a long one has "-l" between ls and the
        // path; zero matches means no fallback run happened.
        QCOMPARE(rig.runsOf("afcclient").filter(QRegularExpression(" ls /")).size(), 0);
    }

    // A listing that fails for any reason of its own fails alone: no plain listing is tried for it, and the
    // next folder is listed with sizes and dates again.
    void aFailedListingFailsAlone_data() {
        QTest::addColumn<QString>("setup");
        // Each row breaks the listing a different way: an absent folder, a knob that makes the
        // tool fail on that folder, or no phone attached.
        QTest::newRow("missing folder") << "missing";
        QTest::newRow("folder that cannot be read") << "afc_ls_fail";
        QTest::newRow("phone left") << "detach";
    }
    void aFailedListingFailsAlone() {
        QFETCH(QString, setup);
        PhoneRig rig;
        const QDateTime when(QDate(2024, 3, 4), QTime(5, 6, 7));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.HEIC", "12345", when);
        rig.phone.addMedia(rig.udid, "/DCIM/101APPLE/IMG_0002.JPG", "xy", when.addDays(1));
        AfcClientBackend backend(rig.runner, rig.udid);
        // A first good listing, so the later failure happens with long listing already known to
        // work.
        QCOMPARE(sync(backend.list("/DCIM/100APPLE"))[0].size, 5);

        // The missing case lists a folder that never existed; the other two cases fail the folder
        // just listed.
        const QString failing = setup == "missing" ? "/DCIM/999MISSING" : "/DCIM/100APPLE";
        if (setup == "afc_ls_fail")
            rig.phone.setKnob(rig.udid, "afc_ls_fail", failing.toUtf8());
        // An empty list detaches every phone.
        if (setup == "detach")
            rig.phone.setAttached({});
        QVERIFY_THROWS_EXCEPTION(ToolFailedException, sync(backend.list(failing)));
        // The failure is not taken as a sign that the tool lacks "ls -l".
        QVERIFY(backend.longListing == true);
        QCOMPARE(rig.runsOf("afcclient").filter(QRegularExpression(" ls /")).size(), 0);

        // Reattached so the next folder can be listed, which must still come with sizes and dates.
        rig.phone.setAttached({rig.udid});
        const auto again = sync(backend.list("/DCIM/101APPLE"));
        QCOMPARE(names(again), QString("IMG_0002.JPG"));
        QCOMPARE(again[0].size, 2);
        QCOMPARE(again[0].modified, std::optional<QDateTime>(when.addDays(1)));
    }

    // One unreadable folder, then a scan and a copy of the others: every item keeps its size and date, and
    // each copy carries the phone's time, not the time of the copy.
    void sizesAndDatesSurviveAFailedListing() {
        PhoneRig rig;
        const QDateTime when(QDate(2023, 7, 8), QTime(9, 10, 11));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "one", when);
        rig.phone.addMedia(rig.udid, "/DCIM/101APPLE/IMG_0002.JPG", "second", when.addDays(1));
        rig.phone.addMedia(rig.udid, "/DCIM/101APPLE/IMG_0003.MOV", "third!!", when.addDays(2));
        // Every listing of 100APPLE fails from the start.
        rig.phone.setKnob(rig.udid, "afc_ls_fail", "/DCIM/100APPLE");
        auto backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        QVERIFY_THROWS_EXCEPTION(ToolFailedException, sync(backend->list("/DCIM/100APPLE")));

        // The scanner goes on past the failing folder and returns only the two files of 101APPLE.
        const auto items = sync(MediaScanner(backend).scan());
        QStringList seen;
        for (const MediaItemPtr &item : items)
            seen << QString("%1 %2 %3")
                        .arg(item->path())
                        .arg(item->size)
                        .arg(item->modified() ? item->modified()->toString(Qt::ISODate) : "none");
        // Sorted so the comparison does not depend on the order in which the scanner returns
        // items.
        seen.sort();
        // Sizes 6 and 7 are the byte counts of "second" and "third!!".
        QCOMPARE(seen, QStringList({"/DCIM/101APPLE/IMG_0002.JPG 6 2023-07-09T09:10:11",
                                    "/DCIM/101APPLE/IMG_0003.MOV 7 2023-07-10T09:10:11"}));

        TransferService service;
        service.backend = backend;
        QTemporaryDir dest;
        // Copies the scanned items into the temporary folder; the job runs while the next line
        // polls for up to 20 seconds.
        const TransferJobPtr job = service.enqueue(items, {.destination = dest.path()});
        QTRY_VERIFY_WITH_TIMEOUT(job->status() == TransferStatus::completed, 20000);
        // The copy's modification time is the one the phone gave, one day after the base time.
        QCOMPARE(QFileInfo(dest.filePath("IMG_0002.JPG")).lastModified(), when.addDays(1));
        QCOMPARE(QFileInfo(dest.filePath("IMG_0003.MOV")).lastModified(), when.addDays(2));
        QVERIFY(backend->longListing == true);
    }

    void fallsBackWithoutLongListing() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.HEIC", "1");
        // This knob makes the tool answer "ls -l" as it answers "ls".
        rig.phone.setKnob(rig.udid, "afc_no_long");
        AfcClientBackend backend(rig.runner, rig.udid);
        // The first listing costs two runs: "ls -l", found to be ignored, then a plain "ls".
        QCOMPARE(names(sync(backend.list("/DCIM"))), QString("100APPLE/"));
        QVERIFY(backend.longListing == false);
        // From here on only plain listings run, so a file comes without size or date.
        QCOMPARE(names(sync(backend.list("/DCIM/100APPLE"))), QString("IMG_0001.HEIC"));
        QCOMPARE(rig.runsOf("afcclient").filter(" ls -l ").size(), 1);
        // The exact run list shows one long listing in all, and no retry of it for the second
        // folder.
        QCOMPARE(rig.runsOf("afcclient"),
                 QStringList({"afcclient -u U1 -- ls -l /DCIM", "afcclient -u U1 -- ls /DCIM",
                              "afcclient -u U1 -- ls /DCIM/100APPLE"}));
        // A folder that fails now fails in the plain listing.
        rig.phone.setKnob(rig.udid, "afc_ls_fail", "/DCIM/100APPLE");
        // No long listing is tried again for it either.
        QVERIFY_THROWS_EXCEPTION(ToolFailedException, sync(backend.list("/DCIM/100APPLE")));
    }

    void toolsWithoutLongListing_data() {
        // Each row holds the tool's standard output, standard error and exit code, and whether
        // that shows the tool does not understand "-l".
        QTest::addColumn<QString>("stdOut");
        QTest::addColumn<QString>("stdErr");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("lacks");
        // The tool took "-l" for a folder name.
        QTest::newRow("option taken for a folder")
            << "Error: Failed to read directory -l: Object not found (8)\n"
            << "" << 0 << true;
        QTest::newRow("quoted option") << "Error: Failed to list '-l': Object not found (8)\n"
                                       << "" << 0 << true;
        QTest::newRow("unknown command")
            << "Error: Unknown command 'ls'. Use 'help' to get a list of available commands.\n"
            << "" << 0 << true;
        // The option is rejected before any listing, with a usage text on standard error and exit
        // code 2.
        QTest::newRow("usage on standard error")
            << ""
            << "afcclient: invalid option -- 'l'\nUsage: afcclient [OPTIONS]\n"
            << 2 << true;
        // An error about a real folder says nothing about the option.
        QTest::newRow("folder that cannot be read")
            << "Error: Failed to read directory /DCIM/100APPLE: Object not found (8)\n"
            << "" << 0 << false;
        // A folder whose name contains "-l" is not mistaken for the option.
        QTest::newRow("folder named like the option")
            << "Error: Failed to read directory /DCIM/-l-: Permission denied (10)\n"
            << "" << 0 << false;
        // A run killed on a timeout, with exit code -9, gives no answer about the option.
        QTest::newRow("time-out") << ""
                                  << "Timed out after 120000 ms" << -9 << false;
        QTest::newRow("phone left") << ""
                                    << "No device found. Plug in a device or pass UDID with -u to wait.\n"
                                    << 1 << false;
        // A real listing whose file name contains "Usage:" is no sign either.
        QTest::newRow("a listing")
            << "-rw-r--r--    1 mobile mobile          5 05 Mar 2024 14:07:09 Usage: x\n"
            << "" << 0 << false;
    }
    void toolsWithoutLongListing() {
        QFETCH(QString, stdOut);
        QFETCH(QString, stdErr);
        QFETCH(int, exitCode);
        QFETCH(bool, lacks);
        // Built by hand, so the check runs on this text alone, without any process.
        ProcessOutput out;
        out.stdOut = stdOut;
        out.stdErr = stdErr;
        out.exitCode = exitCode;
        QCOMPARE(AfcClientBackend::_lacksLongListing(out), lacks);
    }

    // An answer to "ls -l" that is no long listing: that folder is listed by name. Only a tool that answers
    // "ls -l" as it answers "ls" is taken to ignore the option.
    void answersThatAreNoLongListing() {
        PhoneRig rig;
        const QDateTime when(QDate(2024, 3, 4), QTime(5, 6, 7));
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.HEIC", "12345", when);
        rig.phone.addMedia(rig.udid, "/DCIM/101APPLE/IMG_0002.JPG", "xy", when);
        // The long answer for 100APPLE holds a good line and then a one-token line, so it is no
        // long listing and that folder falls back to names.
        rig.phone.setKnob(rig.udid, "ls-l/DCIM/100APPLE.txt",
                          "-rw-r--r--    1 mobile mobile          5 04 Mar 2024 05:06:07 IMG\nbroken.HEIC\n");
        AfcClientBackend backend(rig.runner, rig.udid);
        QCOMPARE(names(sync(backend.list("/DCIM/100APPLE"))), QString("IMG_0001.HEIC"));
        // One odd answer does not switch the whole backend to plain listings.
        QVERIFY(backend.longListing != false);
        // The next folder is still listed long, with its size of 2 bytes.
        QCOMPARE(sync(backend.list("/DCIM/101APPLE"))[0].size, 2);

        // Now "ls -l" for 101APPLE answers just like "ls", the one sign taken to mean the tool
        // ignores the option.
        rig.phone.setKnob(rig.udid, "ls-l/DCIM/101APPLE.txt", "IMG_0002.JPG\n");
        QCOMPARE(names(sync(backend.list("/DCIM/101APPLE"))), QString("IMG_0002.JPG"));
        QVERIFY(backend.longListing == false);
        // Counted after the switch, so the next listing can be checked to add no long run.
        const int longRuns = int(rig.runsOf("afcclient").filter(" ls -l ").size());
        QCOMPARE(names(sync(backend.list("/DCIM"))), QString("100APPLE/,101APPLE/"));
        // Listing /DCIM after the switch uses a plain "ls" only.
        QCOMPARE(rig.runsOf("afcclient").filter(" ls -l ").size(), longRuns);
    }

    void openFails_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("text");
        // Each row is a setup and the exact exception text: the tool's name, its exit code and its
        // message.
        QTest::newRow("nothing attached")
            << "detach"
            << "afcclient exited with 1: No device found. Plug in a device or pass UDID with -u to wait for device "
               "to be available.";
        QTest::newRow("cannot be opened") << "afc_open_fail" << "afcclient exited with 1: ERROR: Device U1 not found!";
        QTest::newRow("locked") << "passcode"
                                << "afcclient exited with 1: ERROR: Could not connect to lockdownd: Password "
                                   "protected (-17)";
    }
    void openFails() {
        QFETCH(QString, setup);
        QFETCH(QString, text);
        PhoneRig rig;
        // Detaches every phone, requires a passcode for pairing, or sets the named failure knob.
        if (setup == "detach")
            rig.phone.setAttached({});
        else if (setup == "passcode")
            rig.phone.setPairing(rig.udid, "passcode");
        else
            rig.phone.setKnob(rig.udid, setup);
        AfcClientBackend backend(rig.runner, rig.udid);
        // Caught by hand because the exit code and the text must be inspected, not only the type.
        try {
            sync(backend.open());
            QFAIL("expected ToolFailedException");
        } catch (const ToolFailedException &e) {
            QCOMPARE(e.output.exitCode, 1);
            // Trimmed so a trailing newline from the tool does not matter.
            QCOMPARE(e.text().trimmed(), text);
        }
    }

    void openNeedsTheTool() {
        // The rig's tool list names only ifuse, so afcclient cannot be found.
        PhoneRig noTool(QStringList{"ifuse"});
        AfcClientBackend missing(noTool.runner, noTool.udid);
        QVERIFY_THROWS_EXCEPTION(ToolNotFoundException, sync(missing.open()));
    }

    void getsFiles() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "photo-bytes");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/EMPTY.JPG", "");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/CUT.JPG", "0123456789");
        // This knob makes the tool stop reading CUT.JPG part way through.
        rig.phone.setKnob(rig.udid, "afc_get_cut", "/DCIM/100APPLE/CUT.JPG");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;

        const QString local = out.filePath("a/b/IMG_0001.JPG");
        // Backslashes in the remote path are normalised, and the missing local folders a/b are
        // created.
        QVERIFY(sync(backend.get("DCIM\\100APPLE\\IMG_0001.JPG", local)));
        QCOMPARE(readFile(local), QByteArray("photo-bytes"));

        // A file the phone lacks gives false and leaves no local file.
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/NOPE.JPG", out.filePath("nope"))));
        QVERIFY(!QFileInfo::exists(out.filePath("nope")));
        // Fetched, but empty: complete only when the phone's file is empty (as the caller knows, or as the tool's
        // info tells), else a failure that leaves nothing behind.
        QVERIFY(sync(backend.get("/DCIM/100APPLE/EMPTY.JPG", out.filePath("empty"))));
        QCOMPARE(QFileInfo(out.filePath("empty")).size(), 0);
        // The fourth argument is the expected size: an empty copy of a file said to hold 5 bytes
        // throws and is removed.
        QVERIFY_THROWS_EXCEPTION(MessageException,
                                 sync(backend.get("/DCIM/100APPLE/EMPTY.JPG", out.filePath("empty"), nullptr, 5)));
        QVERIFY(!QFileInfo::exists(out.filePath("empty")));
        // With 0 given, the empty copy counts as whole.
        QVERIFY(sync(backend.get("/DCIM/100APPLE/EMPTY.JPG", out.filePath("empty"), nullptr, 0)));
        QVERIFY(QFileInfo(out.filePath("empty")).isFile());
        QCOMPARE(QFileInfo(out.filePath("empty")).size(), 0);
        // Cut short: the tool exits with 0 and reports "Error:"; the half copy must not count, whatever the
        // size.
        for (const std::optional<qint64> size : {std::optional<qint64>(), std::optional<qint64>(0)}) {
            QVERIFY(!sync(backend.get("/DCIM/100APPLE/CUT.JPG", out.filePath("cut"), nullptr, size)));
            QVERIFY(!QFileInfo::exists(out.filePath("cut")));
        }
        // A given size of 0 does not make a missing file count as an empty one.
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/NOPE.JPG", out.filePath("nope"), nullptr, 0)));
        QVERIFY(!QFileInfo::exists(out.filePath("nope")));
        // No run stays registered once the downloads are over.
        QVERIFY(backend.active().empty());
    }

    // The size asked after a download is a run of that download: the phone that run finds gone is gone for
    // the job, and the copy does not count.
    void aPhoneThatLeavesBeforeTheSizeIsAsked() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "photo-bytes");
        // The get is the first run; the phone is gone for the next.
        rig.phone.setKnob(rig.udid, "afc_unplug_after", "1");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        // No size is given, so an info run follows the download to ask for it, and that run finds
        // no phone.
        const AfcBackend::Fetch fetched =
            sync(backend.fetch("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("a"), nullptr, std::nullopt));
        QCOMPARE(rig.runsOf("afcclient").filter(" info ").size(), 1);
        // The result is phoneGone rather than a plain failure, so the job learns that the phone is
        // away.
        QVERIFY(fetched == AfcBackend::Fetch::phoneGone);
        QVERIFY(!QFileInfo::exists(out.filePath("a")));
    }

    // A file that grows on the phone between its download and the size check is refused as any other copy
    // at the wrong size, and told as a size change, which a caller may fetch again.
    void aFileThatChangedOnThePhone() {
        // Only afcclient is installed in this rig.
        PhoneRig rig(QStringList{"afcclient"});
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.MOV", QByteArray(10000, 'x'));
        // The knob grows the file after its first download, from 10000 to 14096 bytes, as the
        // message shows.
        rig.phone.setKnob(rig.udid, "afc_grow_after_get", "/DCIM/100APPLE/IMG_0001.MOV 1");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        const QString local = out.filePath("IMG_0001.MOV");
        try {
            sync(backend.get("/DCIM/100APPLE/IMG_0001.MOV", local));
            QFAIL("the copy counted");
        } catch (const CopySizeMismatch &e) {
            // The phone's side is what changed, not a local write that failed.
            QCOMPARE(e.message, "The file /DCIM/100APPLE/IMG_0001.MOV changed on the phone while it was read, or "
                                "the end of its copy did not reach " +
                                    local + " (10000 of 14096 bytes)");
        }
        // The copy of the wrong size is removed.
        QVERIFY(!QFileInfo::exists(local));
        // It grew once: the next download is whole.
        QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.MOV", local)));
        QCOMPARE(QFileInfo(local).size(), 14096);
    }

    // The local side of a download (its folder, a stale file, the check of the copy) is worked on off the UI
    // thread, whose event loop keeps turning while a slow destination answers.
    void localCallsStayOffTheUiThread() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "photo-bytes");
        AfcClientBackend backend(rig.runner, rig.udid);
        // Shared atomics, because the hook is copied into the backend and may run on another
        // thread.
        auto onMain = std::make_shared<std::atomic<int>>(0);
        auto calls = std::make_shared<std::atomic<int>>(0);
        QThread *main = QThread::currentThread();
        // Counts each local call, notes those made on the UI thread, and sleeps 150 ms as a slow
        // destination would.
        backend.localCallHook = [=] {
            ++*calls;
            if (QThread::currentThread() == main)
                ++*onMain;
            std::this_thread::sleep_for(150ms);
        };
        // Ticks every 10 ms while the UI thread's event loop turns.
        LoopWatch loop(10ms);
        QTemporaryDir out;
        // A stale file at the target must be replaced by the download.
        writeFile(out.filePath("a/one.part"), "stale");
        QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("a/one.part"))));
        // A download that fails still passes through its local calls.
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/NOPE.JPG", out.filePath("b/nope"))));
        loop.stop();
        QCOMPARE(readFile(out.filePath("a/one.part")), QByteArray("photo-bytes"));
        QCOMPARE(onMain->load(), 0);
        QCOMPARE(calls->load(), 4); // before and after each download
        // Four calls of 150 ms would block the loop for 600 ms if they ran on the UI thread; at
        // least 20 ticks shows that it kept turning.
        QVERIFY2(loop.ticks() >= 20, qPrintable(QString::number(loop.ticks())));
    }

    void existsAndRemoves() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.MOV", "v");
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0002.MOV", "v");
        AfcClientBackend backend(rig.runner, rig.udid);
        // exists answers for a present file and for an absent one alike.
        QVERIFY(sync(backend.exists("/DCIM/100APPLE/IMG_0001.MOV")));
        QVERIFY(!sync(backend.exists("/DCIM/100APPLE/IMG_0009.MOV")));

        // A relative path is normalised before removal.
        QVERIFY(sync(backend.remove("DCIM/100APPLE/IMG_0001.MOV")));
        QVERIFY(!QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0001.MOV"));
        // The tool reports an error for a file that is already gone: removed all the same.
        QVERIFY(sync(backend.remove("/DCIM/100APPLE/IMG_0001.MOV")));

        // This knob makes the tool's removal fail, which gives false.
        rig.phone.setKnob(rig.udid, "afc_rm_fail");
        QVERIFY(!sync(backend.remove("/DCIM/100APPLE/IMG_0002.MOV")));
        // Cleared so the next check depends only on the phone being away.
        rig.phone.clearKnob(rig.udid, "afc_rm_fail");

        // The device leaves: nothing can be said about the file, so it does not count as removed.
        rig.phone.setAttached({});
        QVERIFY(!sync(backend.remove("/DCIM/100APPLE/IMG_0002.MOV")));
        // With no phone, exists gives false as well, even though the file is still there.
        QVERIFY(!sync(backend.exists("/DCIM/100APPLE/IMG_0002.MOV")));
        QVERIFY(QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/100APPLE/IMG_0002.MOV"));
    }

    void deviceLeavesBetweenCommands() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "abc");
        // The phone leaves after two runs: the open and the first download.
        rig.phone.setKnob(rig.udid, "afc_unplug_after", "2");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        sync(backend.open());
        // The size 3 is given, so no info run follows the download.
        QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("one"), nullptr, 3)));
        // The second download finds no phone and leaves no file.
        QVERIFY(!sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", out.filePath("two"), nullptr, 3)));
        QVERIFY(!QFileInfo::exists(out.filePath("two")));
        // Listing with no phone throws instead of returning an empty folder.
        QVERIFY_THROWS_EXCEPTION(ToolFailedException, sync(backend.list("/DCIM")));
    }

    // The phone leaves while the tool downloads: it ends itself by SIGINT, leaving part of the file. That is no
    // copy and no fault of the destination, but the phone gone.
    void deviceLeavesDuringADownload() {
        PhoneRig rig;
        const QByteArray big(5 * 1024 * 1024 + 3, 'b'); // with progress lines before the tool's own
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/BIG.MOV", big);
        // The knob slows the download so the test can unplug the phone in the middle of it.
        rig.phone.setKnob(rig.udid, "afc_get_slow", "20000");
        AfcClientBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        QTemporaryDir out;
        const QString local = out.filePath("BIG.MOV.part");
        // With the size known from the listing, as the copy queue asks: no further run tells of the phone.
        auto fetch = backend.get("/DCIM/100APPLE/BIG.MOV", local, nullptr, big.size());
        // Waits until the first bytes reach the local file.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(local).size() > 0, 20000);
        QVERIFY(!backend.deviceGone());
        QElapsedTimer timer;
        timer.start();
        rig.phone.setAttached({});
        QVERIFY(!sync(fetch));
        // The failure is seen long before the slow download could have ended.
        QVERIFY(timer.elapsed() < 10000);
        // deviceGone now reports the phone as gone.
        QVERIFY(backend.deviceGone());
        // The partial file is removed.
        QVERIFY(!QFileInfo::exists(local));
        // The tool died by its own SIGINT, its line lost over the pipe: the device list told.
        QCOMPARE(rig.runsOf("idevice_id").size(), 1);
    }

    // A tool that another program ended by a signal, while the phone stays: the device list is asked, and the
    // download is only this file's failure.
    void aSignalWhileThePhoneStaysIsNoPhoneGone() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", QByteArray(4000, 'x'));
        rig.phone.setKnob(rig.udid, "afc_get_slow", "20000");
        AfcClientBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        QTemporaryDir out;
        const QString local = out.filePath("IMG_0001.JPG.part");
        auto fetch = backend.get("/DCIM/100APPLE/IMG_0001.JPG", local, nullptr, 4000);
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(local).size() > 0, 20000);
        // The one running download is registered together with its process.
        QCOMPARE(int(backend.active().size()), 1);
        const qint64 pid = backend.active().front().process.processId();
        QVERIFY(pid > 0);
        // Counted before the SIGINT sent from outside on the next line, so the single device
        // listing it causes can be checked.
        const qsizetype listingsBefore = rig.runsOf("idevice_id").size();
        ::kill(pid_t(pid), SIGINT);
        QVERIFY(!sync(fetch));
        // The device list still shows the phone, so it is not reported gone.
        QVERIFY(!backend.deviceGone());
        QVERIFY(!QFileInfo::exists(local));
        // Exactly one device listing is needed to tell an outside signal apart from a phone that
        // left.
        QCOMPARE(rig.runsOf("idevice_id").size(), listingsBefore + 1);
    }

    // A file whose size nobody knows is taken in one run on the tool's word; what it could not give leaves
    // nothing at local, and only the phone's own answer says that it has none.
    void unsizedGetInOneRun_data() {
        // Each row pairs a setup with its outcome: whole, refused when the phone says it cannot
        // give the file, or unknown when the phone is away.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<int>("outcome"); // AfcBackend::UnsizedGet
        QTest::newRow("whole") << "" << int(AfcBackend::UnsizedGet::whole);
        QTest::newRow("not on the phone") << "missing" << int(AfcBackend::UnsizedGet::refused);
        QTest::newRow("cut off while read") << "afc_get_cut" << int(AfcBackend::UnsizedGet::refused);
        QTest::newRow("phone away") << "detached" << int(AfcBackend::UnsizedGet::unknown);
        QTest::newRow("phone left during it") << "leaves" << int(AfcBackend::UnsizedGet::unknown);
    }
    void unsizedGetInOneRun() {
        QFETCH(QString, setup);
        QFETCH(int, outcome);
        PhoneRig rig;
        // A thumbnail path, standing for a file whose size no listing gave.
        const QString remote = "/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0001.JPG/5005.JPG";
        const QByteArray content(20000, 't');
        // Only the missing case leaves the file off the phone.
        if (setup != "missing")
            rig.phone.addMedia(rig.udid, remote, content);
        if (setup == "afc_get_cut")
            rig.phone.setKnob(rig.udid, "afc_get_cut", remote.toUtf8());
        if (setup == "leaves")
            rig.phone.setKnob(rig.udid, "afc_get_slow", "20000");
        AfcClientBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        // Detached after open, so the download itself finds no phone.
        if (setup == "detached")
            rig.phone.setAttached({});
        QTemporaryDir out;
        const QString local = out.filePath("thumb.jpg.part");
        // Runs are counted first, so the checks below look only at this download's runs.
        const int before = rig.runsOf("afcclient").size();
        auto fetch = backend.getUnsized(remote, local);
        // Waits for bytes, then unplugs while the tool is still reading.
        if (setup == "leaves") {
            QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(local).size() > 0, 20000);
            rig.phone.setAttached({});
        }
        QCOMPARE(int(sync(fetch)), outcome);
        const bool whole = outcome == int(AfcBackend::UnsizedGet::whole);
        // The local file exists only for a whole copy.
        QCOMPARE(QFileInfo::exists(local), whole);
        if (whole)
            QCOMPARE(readFile(local), content);
        // A phone away at the start leaves no log line: the tool found nothing to connect to.
        QVERIFY(rig.runsOf("afcclient").size() - before <= 1);
        // No info run follows: the outcome rests on the single get run.
        QCOMPARE(rig.runsOf("afcclient").mid(before).filter(" info ").size(), 0);
    }

    void abortsOnlyTheOwnersDownloads() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", QByteArray(4000, 'x'));
        rig.phone.setKnob(rig.udid, "afc_get_slow", "1500");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        // Only the addresses of these ints are used, as owner identities.
        int ownerA = 0, ownerB = 0;

        backend.abortActive(&ownerA); // nothing running: nothing happens
        auto a = getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath("a"), &ownerA);
        auto b = getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath("b"), &ownerB);
        // A download with no owner, which no owner's abort touches.
        auto none = getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath("none"), nullptr);
        // All three are running at once.
        QTRY_COMPARE(int(backend.active().size()), 3);
        QTRY_VERIFY(QFileInfo(out.filePath("a")).size() > 0); // the download is under way

        QElapsedTimer timer;
        timer.start();
        // Ends only owner A's run, and at once: its entry has left the active list by the next
        // line.
        backend.abortActive(&ownerA);
        QCOMPARE(int(backend.active().size()), 2);
        QVERIFY(!sync(a));
        // Well under the slowed download's time, so the run was ended and not waited out.
        QVERIFY(timer.elapsed() < 1000);
        QVERIFY(!QFileInfo::exists(out.filePath("a")));
        // B and the ownerless download finish normally.
        QVERIFY(sync(b));
        QVERIFY(sync(none));
        QCOMPARE(readFile(out.filePath("none")).size(), 4000);
        QVERIFY(backend.active().empty());
    }

    void atMostThreeRunsAtOnce() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "abcdef");
        rig.phone.setKnob(rig.udid, "afc_get_slow", "1200"); // long enough to overlap on a loaded machine
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        // Five downloads of the same file to different local names.
        std::vector<QCoro::Task<bool>> gets;
        for (int i = 0; i < 5; ++i)
            gets.push_back(getLater(&backend, "/DCIM/100APPLE/IMG_0001.JPG", out.filePath(QString::number(i)), nullptr));
        // Three run while the other two wait on the runner's semaphore.
        QTRY_COMPARE(int(backend.active().size()), 3);
        QCOMPARE(rig.runner.semaphore.waiting(), 2);
        for (auto &g : gets)
            QVERIFY(sync(g));
        // The spans file shows exactly three runs overlapping, so the limit was reached and never
        // passed.
        QCOMPARE(maxOverlap(rig.phone.deviceDir(rig.udid) + "/afc_spans"), 3);
        // All permits are back after the runs.
        QCOMPARE(rig.runner.semaphore.permits(), 3);
    }

    // Lines as afcclient 1.4.0 prints them: "%s %4d mobile mobile %10lld " then "%d %h %Y %H:%M:%S" and the name.
    void parsesToolListing_data() {
        QTest::addColumn<QString>("output");
        QTest::addColumn<QStringList>("entries"); // name|d or f|size|time
        // The same day, month, year and time fields, with their spaces, used by most rows.
        const QString at = " 05 Mar 2024 14:07:09 ";
        const QString t = "2024-03-05T14:07:09";
        // A size of 0 right before the day is still read as the size.
        QTest::newRow("empty file") << "-rw-r--r--    1 mobile mobile          0" + at + "EMPTY.JPG\n"
                                    << QStringList{"EMPTY.JPG|f|0|" + t};
        QTest::newRow("size below the year") << "-rw-r--r--    1 mobile mobile        512" + at + "IMG_0001.JPG\n"
                                             << QStringList{"IMG_0001.JPG|f|512|" + t};
        // A size of 2023 is not taken for a year.
        QTest::newRow("size like a year") << "-rw-r--r--    1 mobile mobile       2023" + at + "IMG_0002.JPG"
                                          << QStringList{"IMG_0002.JPG|f|2023|" + t};
        // A size wider than its ten-character field pushes the date along, yet is read whole.
        QTest::newRow("size wider than its field")
            << "-rw-r--r--    1 mobile mobile 98765432101 31 Dec 2023 23:59:59 BIG.MOV\n"
            << QStringList{"BIG.MOV|f|98765432101|2023-12-31T23:59:59"};
        // Everything after the time is the name, spaces included.
        QTest::newRow("name with spaces") << "-rw-r--r--    1 mobile mobile       1234" + at + "Copy of IMG_0001.JPG\n"
                                          << QStringList{"Copy of IMG_0001.JPG|f|1234|" + t};
        // Leading and trailing spaces in a name are kept.
        QTest::newRow("spaces around the name") << "-rw-r--r--    1 mobile mobile          7" + at + " two  spaces \n"
                                                << QStringList{" two  spaces |f|7|" + t};
        // Text inside a name that looks like a listing stays part of the name.
        QTest::newRow("name that looks like a listing")
            << "-rw-r--r--    1 mobile mobile          9" + at + "1 mobile 5 2024-01-01 10:00:00 X.JPG\n"
            << QStringList{"1 mobile 5 2024-01-01 10:00:00 X.JPG|f|9|" + t};
        QTest::newRow("folder") << "drwxr-xr-x  125 mobile mobile       4000 01 Jan 2024 00:00:00 100APPLE\n"
                                << QStringList{"100APPLE|d|4000|2024-01-01T00:00:00"};
        // A link is listed as a file.
        QTest::newRow("link") << "lrwxrwxrwx    1 mobile mobile         12" + at + "IMG_0001.JPG\n"
                              << QStringList{"IMG_0001.JPG|f|12|" + t};
        // Dot entries are dropped and CRLF line ends are stripped.
        QTest::newRow("dots and CRLF")
            << "drwxr-xr-x    2 mobile mobile         64" + at + ".\r\ndrwxr-xr-x    5 mobile mobile        160" + at +
                   "..\r\n-rw-r--r--    1 mobile mobile          3" + at + "A.JPG\r\n"
            << QStringList{"A.JPG|f|3|" + t};
        QString months;
        QStringList monthEntries;
        const QStringList names{"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        // One line per month: m = 3 gives day 13, "Mar" and hour 03, and the expected ISO time has
        // month 03, day 13 and hour 03; for m = 10 to 12 the hour is 00, 01 and 02.
        for (int m = 1; m <= 12; ++m) {
            months += QString("-rw-r--r--    1 mobile mobile          1 %1 %2 2022 0%3:10:20 M%4.JPG\n")
                          .arg(m + 10)
                          .arg(names[m - 1])
                          .arg(m % 10)
                          .arg(m);
            monthEntries << QString("M%1.JPG|f|1|2022-%2-%3T0%4:10:20")
                                .arg(m)
                                .arg(m, 2, 10, QChar('0'))
                                .arg(m + 10)
                                .arg(m % 10);
        }
        QTest::newRow("every month") << months << monthEntries;
        // Lines in the other format can appear in the same listing and are parsed as before.
        QTest::newRow("with ISO lines") << "-rw-r--r-- 1 mobile 0 2024-05-01 10:22:33 OLD.JPG\n"
                                           "-rw-r--r--    1 mobile mobile         10" + at + "NEW.JPG\n"
                                        << QStringList{"OLD.JPG|f|0|2024-05-01T10:22:33", "NEW.JPG|f|10|" + t};
    }
    void parsesToolListing() {
        QFETCH(QString, output);
        QFETCH(QStringList, entries);
        // The parent has no trailing slash here; paths still get one slash between parent and
        // name.
        const auto parsed = AfcClientBackend::_parseLong(output, "/DCIM/100APPLE");
        QVERIFY(parsed);
        QStringList got;
        for (const AfcEntry &e : *parsed) {
            QCOMPARE(e.path, "/DCIM/100APPLE/" + e.name);
            got << QString("%1|%2|%3|%4")
                       .arg(e.name, e.isDir ? "d" : "f")
                       .arg(e.size)
                       .arg(e.modified ? e.modified->toString(Qt::ISODate) : QString());
        }
        QCOMPARE(got, entries);
    }

    void failuresAreTheToolsErrorLines_data() {
        QTest::addColumn<QString>("stdOut");
        QTest::addColumn<bool>("failed");
        // A line starting with "Error:" counts as a failure.
        QTest::newRow("error line") << "Error: Failed to read directory /X: Object not found (8)\n" << true;
        // A carriage return from a progress line also starts a line, so the error after it counts.
        QTest::newRow("after progress") << "\r12% (3.4 MB/s)   \rError: Failed to read from file /X.MOV\n" << true;
        QTest::newRow("after lines") << "{\n}\nError: Failed to remove /X\n" << true;
        // "Error:" inside a value, not at the start of a line, is no failure.
        QTest::newRow("word in a name") << "{\n  \"LinkTarget\": \"Error: not really.JPG\"\n}\n" << false;
        // Only "Error:" with that capitalisation counts.
        QTest::newRow("lower case") << "error while reading\n" << false;
        // Progress lines alone are no failure.
        QTest::newRow("progress only") << "\r50% (10.0 MB/s)   \r100% (10.0 MB/s)   \n" << false;
        QTest::newRow("nothing") << "" << false;
    }
    void failuresAreTheToolsErrorLines() {
        QFETCH(QString, stdOut);
        QFETCH(bool, failed);
        ProcessOutput out;
        // Only standard output is set; the exit code and standard error keep their defaults.
        out.stdOut = stdOut;
        QCOMPARE(AfcClientBackend::_reportsFailure(out), failed);
    }

    void namesWithErrorInThemAreFine() {
        PhoneRig rig;
        // A folder and a file whose names hold "error" and "Error:".
        rig.phone.addMedia(rig.udid, "/DCIM/error/Error: x.JPG", "e");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        QCOMPARE(names(sync(backend.list("/DCIM/error"))), QString("Error: x.JPG"));
        // The listing output holds "Error:" in a name, yet it is still accepted as a long listing.
        QVERIFY(backend.longListing == true);
        QVERIFY(sync(backend.exists("/DCIM/error/Error: x.JPG")));
        // Download, probe and removal all succeed despite the name.
        QVERIFY(sync(backend.get("/DCIM/error/Error: x.JPG", out.filePath("error.JPG"))));
        QVERIFY(sync(backend.remove("/DCIM/error/Error: x.JPG")));
        QVERIFY(!QFileInfo::exists(rig.phone.mediaDir(rig.udid) + "/DCIM/error/Error: x.JPG"));
    }

    void replacesAStaleLocalFile() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "fresh");
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        // afcclient refuses to write over a file; a ".part" left by a crash must not block the download.
        const QString part = out.filePath("IMG_0001.JPG.part");
        // The stale file is longer than the new content, so a leftover tail would show.
        writeFile(part, "stale and longer");
        QVERIFY(sync(backend.get("/DCIM/100APPLE/IMG_0001.JPG", part, nullptr, 5)));
        QCOMPARE(readFile(part), QByteArray("fresh"));
        // The only run is the get itself: the stale file was removed locally, and with the size
        // given no info run follows.
        QCOMPARE(rig.runsOf("afcclient"), QStringList{"afcclient -u U1 -- get /DCIM/100APPLE/IMG_0001.JPG " + part});
    }

    void bigDownloadsWithProgress() {
        PhoneRig rig;
        const QByteArray big(5 * 1024 * 1024 + 3, 'b'); // the tool prints progress above 4 MiB
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/BIG.MOV", big);
        AfcClientBackend backend(rig.runner, rig.udid);
        QTemporaryDir out;
        QVERIFY(sync(backend.get("/DCIM/100APPLE/BIG.MOV", out.filePath("BIG.MOV"))));
        // The progress lines printed for a file this big do not spoil the download.
        QCOMPARE(readFile(out.filePath("BIG.MOV")), big);
    }

    // afcclient waits for the phone it was told to use while another is attached; closing the backend ends
    // those runs at once, so they do not hold the shared permits.
    void closeEndsRunsForAPhoneThatLeft() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "x");
        auto backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(backend->open());
        // Only another phone is attached, so each run waits for the phone it was given.
        rig.phone.setAttached({"U2"});
        QTemporaryDir out;
        auto listing = backend->list("/DCIM");
        auto fetch = getLater(backend.get(), "/DCIM/100APPLE/IMG_0001.JPG", out.filePath("a"), nullptr);
        // Each call starts a tool run of its own.
        auto probe = backend->exists("/DCIM/100APPLE/IMG_0001.JPG");
        auto queued = backend->exists("/DCIM"); // waits for a permit
        QTRY_COMPARE(rig.runsOf("afcclient").size(), 4); // open and three waiting runs
        // Gives the runs time to settle, so the waiting count below is stable.
        QTest::qWait(300);
        // After the pause, the three runs hold every permit and the fourth call still waits.
        QCOMPARE(rig.runner.semaphore.waiting(), 1);

        QElapsedTimer timer;
        timer.start();
        // Ends the three waiting runs and the queued call together.
        sync(backend->close());
        // The listing throws, while the other three calls answer false.
        QVERIFY_THROWS_EXCEPTION(ZarnicException, sync(listing));
        QVERIFY(!sync(fetch));
        QVERIFY(!sync(probe));
        QVERIFY(!sync(queued));
        // Well before the runs could have ended on their own.
        QVERIFY(timer.elapsed() < 3000);
        QCOMPARE(rig.runsOf("afcclient").size(), 4); // nothing new ran after the close
        // All three permits are back.
        QCOMPARE(rig.runner.semaphore.permits(), 3);
        QVERIFY(!QFileInfo::exists(out.filePath("a")));

        // The other phone's backend gets the permits at once.
        rig.phone.addMedia("U2", "/DCIM/100APPLE/IMG_0002.JPG", "y");
        AfcClientBackend other(rig.runner, "U2");
        // With the permits free, the other phone's listing runs at once.
        QCOMPARE(names(sync(other.list("/DCIM/100APPLE"))), QString("IMG_0002.JPG"));
    }

    // A run whose tool is still starting when the backend closes is ended as it comes up.
    void closeEndsARunStillStarting() {
        PhoneRig rig;
        rig.phone.addMedia(rig.udid, "/DCIM/100APPLE/IMG_0001.JPG", "x");
        AfcClientBackend backend(rig.runner, rig.udid);
        sync(backend.open());
        rig.phone.setAttached({"U2"});
        QElapsedTimer timer;
        timer.start();
        // Started but not awaited, so the close below runs while its tool is starting.
        auto listing = backend.list("/DCIM");
        // Queued behind the listing's permit, so it runs once the tool is launched and before it is seen up.
        QTimer::singleShot(0, [&backend] { backend.close(); });
        QVERIFY_THROWS_EXCEPTION(ZarnicException, sync(listing));
        // Prints the elapsed time if the check fails.
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        // The listing's permit is returned.
        QCOMPARE(rig.runner.semaphore.permits(), 3);
    }

    void createPicksABackend() {
        {
            PhoneRig rig;
            // With every tool in place, the afcclient backend is chosen.
            auto backend = sync(AfcBackend::create(rig.runner, rig.udid));
            QVERIFY(dynamic_cast<AfcClientBackend *>(backend.get()));
        }
        {
            // With only ifuse installed, the ifuse backend is chosen.
            PhoneRig rig(QStringList{"ifuse"});
            auto backend = sync(AfcBackend::create(rig.runner, rig.udid));
            QVERIFY(dynamic_cast<IfuseBackend *>(backend.get()));
        }
        {
            PhoneRig rig(QStringList{"idevice_id"});
            // With neither tool installed, create gives no backend.
            QVERIFY(!sync(AfcBackend::create(rig.runner, rig.udid)));
        }
    }
};

// Creates the application and runs each private slot in order.
QTEST_MAIN(TestAfcClientBackend)
#include "test_afc_client_backend.moc"
