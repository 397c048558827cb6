/*
 * Drives moveNoReplace and moveReplacing through a PlacementCalls seam, whose calls a test
 * replaces with stubs. A stub can fail with a chosen errno, or let another program take the final
 * name at a chosen moment, while the remaining calls run for real on a temporary folder. The
 * expected call lists trace the order of fallbacks: no-replace rename, then a hard link, then an
 * exclusive reservation of the final name followed by a plain rename onto it. Each test checks the
 * result or the thrown MessageException text, the calls made, and which files remain. A name
 * already held keeps its content, and a failure leaves neither the staged file nor a reservation
 * behind.
 */
#include "core/utils/errors.h"
#include "services/file_placement.h"
#include "test_support.h"

#include <QDir>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Sets errno and returns -1, the way a failing POSIX call does, so moveNoReplace reads the stub
// exactly as the system call failing with that error.
int refuse(int error) {
    errno = error;
    return -1;
}

// Hidden and System entries are included so a dot-named or unusual leftover still shows and fails
// the list comparisons. Sorting by name keeps those comparisons stable.
QStringList namesIn(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
}

// Which calls refuse, and what another program does to the final name, at the moment that hurts most.
enum class Race {
    none,
    beforeLink,        // the name is taken right before the hard link
    beforeReservation, // right before the exclusive create
    overReservation,   // the reservation is replaced right after it was made
};

} // namespace

// Lets Race serve as a QTest column type.
Q_DECLARE_METATYPE(Race)

class TestFilePlacement : public QObject {
    Q_OBJECT
private slots:
    void neverReplacesAName_data() {
        QTest::addColumn<int>("renameError"); // 0: the no-replace rename works
        QTest::addColumn<int>("linkError");   // 0: links work
        QTest::addColumn<Race>("race");
        QTest::addColumn<bool>("moved");
        QTest::addColumn<QStringList>("calls");

        // Each list stops at the call that settles the move, so a longer list means more fallbacks
        // were needed.
        const QStringList rename{"renameNoReplace"};
        const QStringList link{"renameNoReplace", "link"};
        const QStringList reserve{"renameNoReplace", "link", "createExclusive", "rename"};
        QTest::newRow("no-replace rename") << 0 << 0 << Race::none << true << rename;
        // EINVAL from the no-replace rename falls through to link, which succeeds.
        QTest::newRow("link stands in") << EINVAL << 0 << Race::none << true << link;
        // ENOSYS also falls through. Their file appears just before link, so the link finds the
        // name taken, and the move reports false without trying a reservation.
        QTest::newRow("link, name taken before it") << ENOSYS << 0 << Race::beforeLink << false << link;
        // For each of these link errors, and EOPNOTSUPP from the rename, the code goes on to
        // reserve the name and then rename onto it.
        for (const auto &[name, error] : {std::pair{"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP},
                                          {"ENOSYS", ENOSYS}, {"EROFS", EROFS}, {"EACCES", EACCES}}) {
            QTest::addRow("no links (%s): reservation", name) << EOPNOTSUPP << error << Race::none << true << reserve;
            // With the name taken before createExclusive, the exclusive create fails and no rename
            // is attempted.
            QTest::addRow("no links (%s): name taken before the reservation", name)
                << EOPNOTSUPP << error << Race::beforeReservation << false
                << QStringList{"renameNoReplace", "link", "createExclusive"};
        }
        // Another program renames its file over the fresh reservation; no rename follows, so their
        // file is left at the name.
        QTest::newRow("reservation replaced by another program")
            << EINVAL << EPERM << Race::overReservation << false
            << QStringList{"renameNoReplace", "link", "createExclusive"};
    }
    void neverReplacesAName() {
        QFETCH(int, renameError);
        QFETCH(int, linkError);
        QFETCH(Race, race);
        QFETCH(bool, moved);
        QFETCH(QStringList, calls);

        QTemporaryDir dir;
        const QString from = dir.filePath("IMG_0001.JPG.part");
        const QString to = dir.filePath("IMG_0001.JPG");
        writeFile(from, "ours");
        // Stands for another program writing the final name.
        const auto theirs = [&] { writeFile(to, "theirs"); };

        QStringList made;
        bool swapped = false;
        // Each stub records its name in made, then either refuses or forwards to the real call in
        // system.
        const PlacementCalls &system = PlacementCalls::system();
        PlacementCalls seam{
            .renameNoReplace =
                [&](const char *a, const char *b) {
                    made << "renameNoReplace";
                    return renameError ? refuse(renameError) : system.renameNoReplace(a, b);
                },
            .link =
                [&](const char *a, const char *b) {
                    made << "link";
                    if (race == Race::beforeLink)
                        theirs();
                    return linkError ? refuse(linkError) : system.link(a, b);
                },
            .createExclusive =
                [&](const char *path) {
                    made << "createExclusive";
                    if (race == Race::beforeReservation)
                        theirs();
                    // The real descriptor is returned even after the swap, so it refers to the
                    // reservation that no longer holds the name.
                    const int fd = system.createExclusive(path);
                    if (race == Race::overReservation) {
                        // Their own staged file, moved over the name as a replacing rename does.
                        writeFile(to + ".theirs", "theirs");
                        // swapped proves the replacing rename really happened, and is checked
                        // below so this row cannot pass without the race.
                        swapped = ::rename(QFile::encodeName(to + ".theirs"), path) == 0;
                    }
                    return fd;
                },
            .rename =
                [&](const char *a, const char *b) {
                    made << "rename";
                    return system.rename(a, b);
                },
        };

        // True when the file was placed, false when the name turned out taken. Other errors throw,
        // as aFailedPlacementLeavesNoStagedFile shows.
        QCOMPARE(moveNoReplace(from, to, seam), moved);
        QCOMPARE(made, calls);
        QCOMPARE(swapped, race == Race::overReservation);
        if (moved) {
            QCOMPARE(readFile(to), QByteArray("ours"));
            // Only the final name remains: the .part is gone and no reservation file is left.
            QCOMPARE(namesIn(dir.path()), QStringList{"IMG_0001.JPG"});
        } else {
            // Their file stays, and ours waits for the next name.
            QCOMPARE(readFile(to), QByteArray("theirs"));
            QCOMPARE(readFile(from), QByteArray("ours"));
            QCOMPARE(namesIn(dir.path()), QStringList({"IMG_0001.JPG", "IMG_0001.JPG.part"}));
        }
    }

    // Each row fails the earlier ways, so every way alone meets a name that already exists.
    void anExistingNameIsKeptByEveryWay_data() {
        QTest::addColumn<int>("renameError");
        QTest::addColumn<int>("linkError");
        QTest::newRow("no-replace rename") << 0 << 0;
        QTest::newRow("link") << EINVAL << 0;
        QTest::newRow("reservation") << EINVAL << EPERM;
    }
    void anExistingNameIsKeptByEveryWay() {
        QFETCH(int, renameError);
        QFETCH(int, linkError);
        QTemporaryDir dir;
        writeFile(dir.filePath("a.part"), "ours");
        writeFile(dir.filePath("a"), "theirs");
        // Starting from the system calls and replacing only the failing ones lets the later steps
        // run for real.
        PlacementCalls seam = PlacementCalls::system();
        if (renameError)
            seam.renameNoReplace = [=](const char *, const char *) { return refuse(renameError); };
        if (linkError)
            seam.link = [=](const char *, const char *) { return refuse(linkError); };
        QVERIFY(!moveNoReplace(dir.filePath("a.part"), dir.filePath("a"), seam));
        QCOMPARE(readFile(dir.filePath("a")), QByteArray("theirs"));
        QCOMPARE(readFile(dir.filePath("a.part")), QByteArray("ours"));
    }

    // Rows whose errno is not one the code falls through on, so moveNoReplace throws. %1 and %2 in
    // the message become the source and final paths.
    void aFailedPlacementLeavesNoStagedFile_data() {
        QTest::addColumn<int>("renameError");
        QTest::addColumn<int>("linkError");
        QTest::addColumn<int>("createError");
        QTest::addColumn<int>("finalRenameError");
        QTest::addColumn<QString>("message");
        // EACCES from the rename stops at once; "Permission denied" is the standard text for that
        // errno.
        QTest::newRow("rename refused") << EACCES << 0 << 0 << 0 << "Could not rename %1 to %2: Permission denied";
        // With links and the exclusive create both read-only, the message names the final path,
        // not the source.
        QTest::newRow("read-only, no links, no reservation")
            << EINVAL << EROFS << EROFS << 0 << "Could not create %2: Read-only file system";
        // The reservation is really made and only the rename onto it fails with EIO, so the
        // reservation too must be removed.
        QTest::newRow("reservation made, rename refused")
            << EINVAL << EPERM << 0 << EIO << "Could not rename %1 to %2: Input/output error";
    }
    void aFailedPlacementLeavesNoStagedFile() {
        QFETCH(int, renameError);
        QFETCH(int, linkError);
        QFETCH(int, createError);
        QFETCH(int, finalRenameError);
        QFETCH(QString, message);
        QTemporaryDir dir;
        const QString from = dir.filePath("IMG_0001.JPG.part");
        const QString to = dir.filePath("IMG_0001.JPG");
        writeFile(from, "ours");
        PlacementCalls seam = PlacementCalls::system();
        seam.renameNoReplace = [=](const char *, const char *) { return refuse(renameError); };
        if (linkError)
            seam.link = [=](const char *, const char *) { return refuse(linkError); };
        if (createError)
            seam.createExclusive = [=](const char *) { return refuse(createError); };
        if (finalRenameError)
            seam.rename = [=](const char *, const char *) { return refuse(finalRenameError); };
        QString thrown;
        // If nothing is thrown, thrown stays empty and the comparison below fails.
        try {
            moveNoReplace(from, to, seam);
        } catch (const MessageException &e) {
            thrown = e.message;
        }
        QCOMPARE(thrown, QString(message).replace("%1", from).replace("%2", to));
        // Neither the staged file nor the reservation stays behind.
        QCOMPARE(namesIn(dir.path()), QStringList());
    }

    void aReplacingMoveThatFailsLeavesNoStagedFile() {
        QTemporaryDir dir;
        writeFile(dir.filePath("a.part"), "new");
        writeFile(dir.filePath("a"), "old");
        // A plain replacing move first puts "new" at the final name, over "old".
        moveReplacing(dir.filePath("a.part"), dir.filePath("a"));
        QCOMPARE(readFile(dir.filePath("a")), QByteArray("new"));

        writeFile(dir.filePath("a.part"), "newer");
        PlacementCalls seam = PlacementCalls::system();
        // EXDEV from the rename makes the second move throw instead of replacing.
        seam.rename = [](const char *, const char *) { return refuse(EXDEV); };
        QVERIFY_THROWS_EXCEPTION(MessageException, moveReplacing(dir.filePath("a.part"), dir.filePath("a"), seam));
        // After the failed move only "a" remains, still holding "new": the staged "newer" file was
        // removed.
        QCOMPARE(namesIn(dir.path()), QStringList{"a"});
        QCOMPARE(readFile(dir.filePath("a")), QByteArray("new"));
    }
};

QTEST_GUILESS_MAIN(TestFilePlacement)
#include "test_file_placement.moc"
