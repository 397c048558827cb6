// The fake afcclient answers as libimobiledevice 1.4.0's afcclient does: its option parsing (GNU argument
// permutation), its refusals, its output formats and its exit codes.
#include "test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <csignal>
#include <sys/stat.h>

namespace {

// Id of the phone attached in most tests; kOther is a second phone, used to check that the tool
// waits for the one it was asked for.
const QString kUdid = "00008030-001A2C3E0E38802E";
const QString kOther = "0123456789abcdef0123456789abcdef01234567";
// Compared in full, trailing newline included, so any change of wording fails the test.
const QString kNoDevice =
    "No device found. Plug in a device or pass UDID with -u to wait for device to be available.\n";

// Exit code and both output streams of one finished tool run.
struct Run {
    int exitCode = 0;
    QString out;
    QString err;
};

// Starts the fake tool from the phone's tool folder and waits up to timeoutMs. A run that does not
// finish in time is killed, reaped and reported with exit code -9, so a hang shows as a mismatch
// instead of blocking the test.
Run run(const FakePhone &phone, const QStringList &args, int timeoutMs = 10000) {
    QProcess p;
    p.start(phone.toolDir() + "/afcclient", args);
    Run r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        r.exitCode = -9;
    } else {
        r.exitCode = p.exitCode();
    }
    // Reads only after the process has ended, so each stream holds everything the run wrote,
    // including what a killed run wrote before it died.
    r.out = QString::fromUtf8(p.readAllStandardOutput());
    r.err = QString::fromUtf8(p.readAllStandardError());
    return r;
}

} // namespace

class TestFakePhoneAfcclient : public QObject {
    Q_OBJECT
private slots:
    // Each row holds the arguments, the exit code, a prefix of standard output (empty meaning no
    // output at all) and a prefix of standard error (empty meaning none).
    void options_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("errStart"); // standard error starts with this
        // The refusal's first line, followed by the start of the usage text.
        const QString invalid = QStringLiteral("afcclient: invalid option -- 'l'\nUsage: afcclient [OPTIONS]");
        // getopt_long permutes: a "-l" after the command is still an option of afcclient's own.
        QTest::newRow("ls -l without --") << QStringList{"-u", kUdid, "ls", "-l", "/DCIM"} << 2 << "" << invalid;
        // After "--" option scanning stops, so "-l" reaches the ls command and gives a long
        // listing whose first column is the folder's mode.
        QTest::newRow("ls -l with --") << QStringList{"-u", kUdid, "--", "ls", "-l", "/DCIM"} << 0
                                       << "drwxr-xr-x" << "";
        // The get command's own -f flag is refused in the same way when no "--" shields it.
        QTest::newRow("get -f without --")
            << QStringList{"-u", kUdid, "get", "-f", "/DCIM/100APPLE/A.JPG", "/tmp/x"} << 2 << ""
            << "afcclient: invalid option -- 'f'\n";
        // An unknown long option is reported in a different wording from an unknown short one.
        QTest::newRow("info --plain without --")
            << QStringList{"-u", kUdid, "info", "--plain", "/DCIM"} << 2 << ""
            << "afcclient: unrecognized option '--plain'\n";
        QTest::newRow("long udid") << QStringList{"--udid=" + kUdid, "--", "ls", "/DCIM"} << 0 << "100APPLE\n"
                                   << "";
        // An unambiguous prefix of --udid is taken as the full option.
        QTest::newRow("abbreviated long option") << QStringList{"--ud", kUdid, "--", "ls", "/DCIM"} << 0
                                                 << "100APPLE\n"
                                                 << "";
        QTest::newRow("attached udid") << QStringList{"-u" + kUdid, "--", "ls", "/DCIM"} << 0 << "100APPLE\n" << "";
        // Because of permutation, -u may also come after the command and its path.
        QTest::newRow("options after the command") << QStringList{"ls", "/DCIM", "-u", kUdid} << 0 << "100APPLE\n"
                                                   << "";
        // A missing argument is refused by option parsing with exit code 2.
        QTest::newRow("udid missing") << QStringList{"-u"} << 2 << ""
                                      << "afcclient: option requires an argument -- 'u'\n";
        // An empty id passes option parsing but is rejected by the tool's own check, also with
        // exit code 2.
        QTest::newRow("udid empty") << QStringList{"-u", "", "ls"} << 2 << ""
                                    << "ERROR: UDID argument must not be empty!\n";
        QTest::newRow("help") << QStringList{"-h"} << 0 << "Usage: afcclient [OPTIONS] [COMMAND ...]" << "";
        // -h is acted on as soon as it is seen, so the later bad option is never reached and the
        // exit code is 0.
        QTest::newRow("help before a bad option") << QStringList{"-h", "-x"} << 0 << "Usage:" << "";
        QTest::newRow("version") << QStringList{"-v"} << 0 << "afcclient 1.4.0\n" << "";
        // Without -u the first attached phone is used.
        QTest::newRow("first device") << QStringList{"ls", "/DCIM"} << 0 << "100APPLE\n" << "";
    }
    void options() {
        QFETCH(QStringList, args);
        QFETCH(int, exitCode);
        QFETCH(QString, out);
        QFETCH(QString, errStart);
        // Each row gets a fresh fake phone with one device and a single file, so listing /DCIM
        // yields exactly one folder.
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        phone.addMedia(kUdid, "/DCIM/100APPLE/A.JPG", "a");
        const Run r = run(phone, args);
        QCOMPARE(r.exitCode, exitCode);
        // An empty expected output means the run must print nothing, not merely match an empty
        // prefix.
        if (out.isEmpty())
            QCOMPARE(r.out, QString());
        else
            QVERIFY2(r.out.startsWith(out), qPrintable(r.out));
        // getopt names the program as it was started, a full path here.
        const QString err = QString(r.err).replace(phone.toolDir() + "/afcclient", "afcclient");
        // Only the start of standard error is compared, because the usage text that follows is
        // long.
        QVERIFY2(errStart.isEmpty() ? err.isEmpty() : err.startsWith(errStart), qPrintable(err));
    }

    void devices() {
        FakePhone phone(fakephoneBinary());
        // With no phone attached, devinfo fails before connecting, with exit code 1.
        Run r = run(phone, {"-u", kUdid, "--", "devinfo"});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, kNoDevice);

        phone.setAttached({kUdid});
        // A pairing state of "passcode" makes the lockdownd connection fail with the exact message
        // below.
        phone.setPairing(kUdid, "passcode");
        r = run(phone, {"-u", kUdid, "--", "devinfo"});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, QString("ERROR: Could not connect to lockdownd: Password protected (-17)\n"));
        phone.setPairing(kUdid, "paired");

        // The afc_open_fail knob makes the fake report the device as not found. The knob is
        // cleared afterwards so that later runs connect.
        phone.setKnob(kUdid, "afc_open_fail");
        r = run(phone, {"-u", kUdid, "--", "devinfo"});
        QCOMPARE(r.exitCode, 1);
        QCOMPARE(r.err, "ERROR: Device " + kUdid + " not found!\n");
        phone.clearKnob(kUdid, "afc_open_fail");

        r = run(phone, {"-u", kUdid, "--", "devinfo"});
        QCOMPARE(r.exitCode, 0);
        // devinfo prints indented JSON by default and "key: value" lines when given --plain.
        QVERIFY(r.out.startsWith("{\n  \"Model\": \""));
        QVERIFY(r.out.contains("\"FSFreeBytes\": "));
        r = run(phone, {"-u", kUdid, "--", "devinfo", "--plain"});
        QVERIFY(r.out.contains(QRegularExpression("^FSBlockSize: 4096$", QRegularExpression::MultilineOption)));

        // Told to use a phone that is not attached while another is: it waits for that phone.
        phone.setAttached({kOther});
        // Started directly rather than through run, because the attached phones must change while
        // the tool is still waiting.
        QProcess waiting;
        waiting.start(phone.toolDir() + "/afcclient", {"-u", kUdid, "--", "ls", "/"});
        QVERIFY(waiting.waitForStarted());
        // Still running after 600 ms shows that the tool waits for the requested id instead of
        // failing or taking the other phone.
        QVERIFY(!waiting.waitForFinished(600));
        phone.setAttached({kOther, kUdid});
        // Attaching the requested phone lets the waiting run finish with exit code 0.
        QVERIFY(waiting.waitForFinished(5000));
        QCOMPARE(waiting.exitCode(), 0);
    }

    void listings() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        // A fixed local time, so the date column of the listing can be compared as text.
        const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 9));
        phone.addMedia(kUdid, "/DCIM/100APPLE/Copy of IMG_0001.JPG", "12345", when);
        phone.addMedia(kUdid, "/DCIM/100APPLE/EMPTY.JPG", "", when);
        phone.addMedia(kUdid, "/DCIM/100APPLE/.hidden", "h", when);
        const QString folder = phone.mediaDir(kUdid) + "/DCIM/100APPLE";
        QDir().mkpath(folder + "/sub");
        // A relative symbolic link to EMPTY.JPG. Its listed size is the length of the target name,
        // 9 characters, not the size of the file it points to.
        QFile::link("EMPTY.JPG", folder + "/link.JPG");
        // A real folder's link count and size depend on the file system, so they are read with
        // lstat and used to build the expected line.
        struct stat sub {};
        QCOMPARE(::lstat(QFile::encodeName(folder + "/sub").constData(), &sub), 0);

        Run r = run(phone, {"-u", kUdid, "--", "ls", "-l", "/DCIM/100APPLE"});
        QCOMPARE(r.exitCode, 0);
        const QStringList lines = r.out.split('\n', Qt::SkipEmptyParts);
        // Five entries are expected: three files, the link and the folder. The hidden file is
        // included, and the names run in byte order ('.' before upper case before lower case).
        QCOMPARE(lines.size(), 5);
        // Each long line has the mode, the link count right-aligned in 4 columns, owner and group,
        // the size right-aligned in 10 columns, the date and time, then the name. For example, the
        // 1-byte file shows nine spaces before its 1.
        QCOMPARE(lines[0], "-rw-r--r--    1 mobile mobile          1 05 Mar 2024 14:07:09 .hidden");
        QCOMPARE(lines[1], "-rw-r--r--    1 mobile mobile          5 05 Mar 2024 14:07:09 Copy of IMG_0001.JPG");
        QCOMPARE(lines[2], "-rw-r--r--    1 mobile mobile          0 05 Mar 2024 14:07:09 EMPTY.JPG");
        QVERIFY2(lines[3].startsWith("lrwxrwxrwx    1 mobile mobile          9 "), qPrintable(lines[3]));
        QVERIFY(lines[3].endsWith(" link.JPG"));
        // Built with the same widths, so a link count of 2 becomes "   2" and the size fills 10
        // columns.
        const QString folderHead =
            QString("drwxr-xr-x %1 mobile mobile %2 ").arg(int(sub.st_nlink), 4).arg(qlonglong(sub.st_size), 10);
        QVERIFY2(lines[4].startsWith(folderHead), qPrintable(lines[4]));
        QVERIFY(lines[4].endsWith(" sub"));

        r = run(phone, {"-u", kUdid, "--", "ls", "/DCIM/100APPLE"});
        // Without -l, only the names are printed, one per line, in the same order.
        QCOMPARE(r.out, QString(".hidden\nCopy of IMG_0001.JPG\nEMPTY.JPG\nlink.JPG\nsub\n"));
        // A file is listed as itself.
        r = run(phone, {"-u", kUdid, "--", "ls", "-l", "/DCIM/100APPLE/EMPTY.JPG"});
        QCOMPARE(r.out, QString("-rw-r--r--    1 mobile mobile          0 05 Mar 2024 14:07:09 EMPTY.JPG\n"));
        // Once connected, a failed command is an "Error:" line and exit code 0.
        r = run(phone, {"-u", kUdid, "--", "ls", "-l", "/DCIM/999NONE"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.startsWith("Error: "));
        // Nothing goes to standard error in that case.
        QCOMPARE(r.err, QString());
    }

    void info() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        // Time in seconds. info reports st_mtime in nanoseconds, so the same number is expected
        // followed by nine zeros.
        const QDateTime when = QDateTime::fromSecsSinceEpoch(1709647629);
        phone.addMedia(kUdid, "/DCIM/100APPLE/A.JPG", "12345", when);
        Run r = run(phone, {"-u", kUdid, "--", "info", "/DCIM/100APPLE/A.JPG"});
        QCOMPARE(r.exitCode, 0);
        // st_size comes first in the JSON; after that, only selected keys and the closing brace
        // are checked.
        QVERIFY2(r.out.startsWith("{\n  \"st_size\": 5,\n"), qPrintable(r.out));
        QVERIFY(r.out.contains("\"st_ifmt\": \"S_IFREG\""));
        QVERIFY(r.out.contains("\"st_mtime\": 1709647629000000000"));
        QVERIFY(r.out.endsWith("}\n"));
        // --plain comes after "--", so it reaches the info command instead of being refused as in
        // the options test.
        r = run(phone, {"-u", kUdid, "--", "info", "--plain", "/DCIM"});
        QVERIFY(r.out.contains(QRegularExpression("^st_ifmt: S_IFDIR$", QRegularExpression::MultilineOption)));
        // A missing path is again an "Error:" line on standard output with exit code 0.
        r = run(phone, {"-u", kUdid, "--", "info", "/DCIM/NONE.JPG"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY(r.out.startsWith("Error: "));
    }

    void getAndRemove() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        phone.addMedia(kUdid, "/DCIM/100APPLE/A.JPG", "small");
        // 9 MiB, above the 4 MiB at which the tool starts to print progress.
        const QByteArray big(9 * 1024 * 1024, 'b');
        phone.addMedia(kUdid, "/DCIM/100APPLE/BIG.MOV", big);
        QTemporaryDir out;

        Run r = run(phone, {"-u", kUdid, "--", "get", "/DCIM/100APPLE/A.JPG", out.filePath("a")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QString());
        // A successful get prints nothing and writes the remote bytes to the local path.
        QCOMPARE(readFile(out.filePath("a")), QByteArray("small"));
        // An existing local file is refused without -f.
        writeFile(out.filePath("a"), "old");
        r = run(phone, {"-u", kUdid, "--", "get", "/DCIM/100APPLE/A.JPG", out.filePath("a")});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, "Error: Failed to overwrite existing file without '-f' option: " + out.filePath("a") + "\n");
        // The refused run leaves the old local content in place; the next run, with -f, replaces
        // it.
        QCOMPARE(readFile(out.filePath("a")), QByteArray("old"));
        r = run(phone, {"-u", kUdid, "--", "get", "-f", "/DCIM/100APPLE/A.JPG", out.filePath("a")});
        QCOMPARE(readFile(out.filePath("a")), QByteArray("small"));
        // A folder as the target gets the file under its own name.
        r = run(phone, {"-u", kUdid, "--", "get", "/DCIM/100APPLE/A.JPG", out.path()});
        QCOMPARE(readFile(out.filePath("A.JPG")), QByteArray("small"));

        // Over 4 MiB: progress lines rewritten with carriage returns, then a newline.
        r = run(phone, {"-u", kUdid, "--", "get", "/DCIM/100APPLE/BIG.MOV", out.filePath("big")});
        QCOMPARE(r.exitCode, 0);
        // The first progress update starts with a carriage return, then a percentage, a rate with
        // one decimal and padding spaces.
        QVERIFY2(r.out.contains(QRegularExpression("^\\r\\d+% \\(\\d+\\.\\d MB/s\\)   ")), qPrintable(r.out));
        QVERIFY(r.out.contains("\r100% ("));
        // The last update ends with padding and a newline, so the output closes on a complete
        // line.
        QVERIFY(r.out.endsWith("   \n"));
        QCOMPARE(readFile(out.filePath("big")), big);

        r = run(phone, {"-u", kUdid, "--", "get", "/DCIM/100APPLE/NONE.JPG", out.filePath("n")});
        QVERIFY(r.out.startsWith("Error: "));
        // A failed get leaves no local file behind.
        QVERIFY(!QFileInfo::exists(out.filePath("n")));

        r = run(phone, {"-u", kUdid, "--", "rm", "/DCIM/100APPLE/A.JPG"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QString());
        QVERIFY(!QFileInfo::exists(phone.mediaDir(kUdid) + "/DCIM/100APPLE/A.JPG"));
        // Removing a file that is already gone gives an "Error:" line that names the path.
        r = run(phone, {"-u", kUdid, "--", "rm", "/DCIM/100APPLE/A.JPG"});
        QVERIFY(r.out.startsWith("Error: Failed to remove /DCIM/100APPLE/A.JPG: "));
        // rm on a folder that still holds BIG.MOV fails and leaves its contents in place.
        r = run(phone, {"-u", kUdid, "--", "rm", "/DCIM/100APPLE"});
        QVERIFY(r.out.startsWith("Error: "));
        QVERIFY(QFileInfo::exists(phone.mediaDir(kUdid) + "/DCIM/100APPLE/BIG.MOV"));
    }

    // As the 1.4 tool's removal event handler does: "[disconnected]" is printed but not flushed, and SIGINT at
    // its default action ends the process. Over a pipe the line is lost; the part written stays.
    void aPhoneThatLeavesDuringADownloadEndsTheToolBySigint() {
        FakePhone phone(fakephoneBinary());
        phone.setAttached({kUdid});
        phone.addMedia(kUdid, "/DCIM/100APPLE/A.MOV", QByteArray(4000, 'v'));
        // Slows the fake's download so the phone can be detached while the copy is still running.
        phone.setKnob(kUdid, "afc_get_slow", "20000");
        QTemporaryDir out;
        QProcess p;
        p.start(phone.toolDir() + "/afcclient", {"-u", kUdid, "--", "get", "/DCIM/100APPLE/A.MOV", out.filePath("a")});
        QVERIFY(p.waitForStarted());
        // Waits until some bytes are on disk, so the removal falls during the copy and not before
        // it starts.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(out.filePath("a")).size() > 0, 10000);
        // Detaching every phone sets off the removal handling that ends the tool.
        phone.setAttached({});
        QVERIFY(p.waitForFinished(10000));
        // QProcess reports a death by signal as a crash exit, with the signal number as its exit
        // code.
        QCOMPARE(p.exitStatus(), QProcess::CrashExit);
        QCOMPARE(p.exitCode(), SIGINT);
        // The unflushed "[disconnected]" line never reaches the pipe, so standard output is empty.
        QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), QString());
        // 2000 of the 4000 bytes were written before the phone left, and that part stays on disk.
        QCOMPARE(QFileInfo(out.filePath("a")).size(), 2000);
    }
};

// Uses a core application only: the tests start processes and create no widgets.
QTEST_GUILESS_MAIN(TestFakePhoneAfcclient)
#include "test_fakephone_afcclient.moc"
