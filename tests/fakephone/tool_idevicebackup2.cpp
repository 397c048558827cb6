// idevicebackup2: "backup [--full] DIRECTORY" writes a backup of the device's media area in the layout the
// real tool uses (DIRECTORY/<udid>/Manifest.db and each file's content under the first two characters of its
// fileID), printing progress as the real tool does; "encryption on|off [PWD]" switches the device's backup
// encryption. Knobs: see README.md.
#include "fakephone.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <optional>

namespace {

// Written only by onTerminate and polled by pause; a volatile sig_atomic_t is the type a signal
// handler may portably write.
volatile std::sig_atomic_t terminated = 0;

// Installed for SIGTERM by backup unless the backup_ignore_term knob is set; it only raises the
// flag, so the copy loop stops between files rather than mid-write.
void onTerminate(int) {
    terminated = 1;
}

const QString kBackupDomain = QStringLiteral("com.apple.mobile.backup");

// The device's key-value file for the backup domain, read by willEncrypt and rewritten by
// setWillEncrypt.
QString domainFile(const QString &udid) {
    return fake::deviceDir(udid) + "/domains/" + kBackupDomain + ".txt";
}
// Holds the password that "encryption on" stored as raw UTF-8 bytes; "encryption off" compares
// against it and then removes it.
QString passwordFile(const QString &udid) {
    return fake::deviceDir(udid) + "/backup_password";
}

// The first WillEncrypt key decides, and it counts as on only when its value is "true" in any
// letter case; a missing key means off.
bool willEncrypt(const QString &udid) {
    for (const auto &[key, value] : fake::readKeyValues(domainFile(udid))) {
        if (key == "WillEncrypt")
            return value.toLower() == "true";
    }
    return false;
}

// Keeps the other keys of the domain, so that ideviceinfo answers the same.
void setWillEncrypt(const QString &udid, bool on) {
    // The whole file is rebuilt: the other keys in the order read, then WillEncrypt last, so
    // switching back and forth never duplicates the key.
    QByteArray text;
    for (const auto &[key, value] : fake::readKeyValues(domainFile(udid))) {
        if (key != "WillEncrypt")
            text += (key + ": " + value + "\n").toUtf8();
    }
    text += QByteArray("WillEncrypt: ") + (on ? "true" : "false") + "\n";
    fake::writeAll(domainFile(udid), text);
}

// The installed tool's version: 1.3.0 (Debian 12) unless the state folder names another.
QString version() {
    // Trimmed so a trailing newline in the file does not break the exact comparison in
    // readsPasswordEnvironment; an empty result falls back to the default.
    const QString v = QString::fromUtf8(fake::readAll(fake::stateDir() + "/idevicebackup2_version")).trimmed();
    return v.isEmpty() ? QStringLiteral("1.3.0") : v;
}

// From 1.4.0 on, passwords that no argument gives are read from the environment.
bool readsPasswordEnvironment() {
    // Any version text other than exactly "1.3.0", older or newer, turns on reading passwords from
    // the environment.
    return version() != "1.3.0";
}

// Prints to standard output and gives 255; the --help branch in run ignores the 255 and exits 0.
int usage() {
    QString text = "Usage: idevicebackup2 [OPTIONS] CMD [CMDOPTIONS] DIRECTORY\n\n"
                   "Create or restore backup in/from the specified directory.\n\n"
                   "CMD:\n"
                   "  backup\tcreate backup for the device\n"
                   "    --full\t\tforce full backup from device.\n"
                   "  encryption on|off [PWD]\tenable or disable backup encryption\n";
    if (readsPasswordEnvironment())
        text += "  NOTE: password will be requested in interactive mode (-i) if omitted, or it can\n"
                "  be passed via the environment variable BACKUP_PASSWORD (BACKUP_PASSWORD_NEW for a\n"
                "  new password).\n";
    fake::out(text);
    return 255;
}

// Empty under 1.3.0 whatever the environment holds, so encryption then falls back to interactive
// input or the "No backup password given" abort.
QString environmentPassword(const char *name) {
    return readsPasswordEnvironment() ? qEnvironmentVariable(name) : QString();
}

// Sleeps, but wakes for a termination request like the real tool's signal handler.
bool pause(int ms) {
    // Polls every 5 ms, so a termination request is noticed within about that long.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        if (terminated)
            return false;
        QThread::msleep(5);
    }
    // The flag is checked again after the last sleep, so a signal that arrived during it still
    // counts as an abort.
    return !terminated;
}

// Fifty cells, one '=' per 2 percent: 50 gives 25 '=' and 25 spaces; 33.3 gives 17 '='. The
// carriage return redraws the same line, and the width-3 number prints as " 50%"; a newline
// follows only at 100.
void progress(double percent) {
    QString bar;
    for (int i = 0; i < 50; ++i)
        bar += i < percent / 2 ? '=' : ' ';
    fake::out("\r[" + bar + "] " + QString("%1%").arg(percent, 3, 'f', 0));
    if (percent >= 100)
        fake::out("\n");
}

// One row of the manifest's Files table; folders get rows too, added before the first file inside
// them.
struct BackedUp {
    QString fileId;
    QString relativePath;
    int flags; // 1 file, 2 folder
};

// The fileID is the 40-character hex SHA-1 of "domain-relativePath"; backup files each content
// under the first two characters of it.
QString fileIdFor(const QString &domain, const QString &relativePath) {
    return QString::fromLatin1(
        QCryptographicHash::hash((domain + "-" + relativePath).toUtf8(), QCryptographicHash::Sha1).toHex());
}

// Media area paths map to the camera-roll domain under "Media/".
QString relativePathFor(const QString &mediaRelative) {
    // "DCIM/a.jpg" becomes "Media/DCIM/a.jpg", while a path already beginning "Media/" is kept, so
    // the prefix is never doubled.
    return mediaRelative.startsWith("Media/") ? mediaRelative : "Media/" + mediaRelative;
}

bool writeManifest(const QString &path, const QList<BackedUp> &rows) {
    // An old file is removed first, since the CREATE TABLE statements would fail against an
    // existing schema.
    QFile::remove(path);
    sqlite3 *db = nullptr;
    // sqlite3_open can return a handle even when it fails, hence the close before giving up.
    if (sqlite3_open(QFile::encodeName(path).constData(), &db) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    // The trailing BEGIN puts every insert into one transaction, committed after the loop.
    bool ok =
        sqlite3_exec(db,
                     "CREATE TABLE Files (fileID TEXT PRIMARY KEY, domain TEXT, relativePath TEXT, flags "
                     "INTEGER, file BLOB);"
                     "CREATE INDEX FilesDomainIdx ON Files(domain);"
                     "CREATE INDEX FilesRelativePathIdx ON Files(relativePath);"
                     "CREATE INDEX FilesFlagsIdx ON Files(flags);"
                     "CREATE TABLE Properties (key TEXT PRIMARY KEY, value BLOB);"
                     "BEGIN;",
                     nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_stmt *st = nullptr;
    // Each row gets the fixed domain and the same constant blob; only fileID, path and flags vary.
    ok = ok &&
         sqlite3_prepare_v2(db, "INSERT INTO Files VALUES (?, 'CameraRollDomain', ?, ?, X'62706c6973743030')",
                            -1, &st, nullptr) == SQLITE_OK;
    // After the first failed step the loop stops; the statement is still finalized, COMMIT is
    // skipped and false is returned.
    for (const BackedUp &row : rows) {
        if (!ok)
            break;
        const QByteArray id = row.fileId.toUtf8(), rel = row.relativePath.toUtf8();
        // SQLITE_TRANSIENT makes SQLite copy the bytes, since id and rel are destroyed at the end
        // of each iteration.
        sqlite3_bind_text(st, 1, id.constData(), int(id.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, rel.constData(), int(rel.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int(st, 3, row.flags);
        ok = sqlite3_step(st) == SQLITE_DONE;
        // Resetting lets the one prepared statement run again with the next row's bindings.
        sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
    // The manifest a phone sends is in WAL mode (header bytes 18 and 19 are 2), with nothing beside it.
    ok = ok && sqlite3_exec(db, "PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

// What an encrypted backup's manifest looks like from outside: no SQLite header, no readable pages.
QByteArray scrambled(const QByteArray &data) {
    // Each byte is XORed with the top byte of a state stepped once per byte from a fixed seed; the
    // mask depends only on position, so scrambling twice gives the input back.
    QByteArray out = data;
    quint32 state = 0x9E3779B9u;
    for (char &c : out) {
        state = state * 1664525u + 1013904223u;
        c = char(c ^ char(state >> 24));
    }
    return out;
}

int backup(const QString &udid, const QString &directory) {
    // A missing folder is reported before any signal handler is installed or any file is touched.
    if (!QFileInfo(directory).isDir()) {
        fake::out("ERROR: Backup directory \"" + directory + "\" does not exist!\n");
        return 255;
    }
    // With SIG_IGN a SIGTERM leaves the backup running to its end; otherwise the handler lets
    // pause abort it.
    std::signal(SIGTERM, fake::knob(udid, "backup_ignore_term") ? SIG_IGN : onTerminate);
    const bool encrypt = willEncrypt(udid);
    fake::out("Backup directory is \"" + directory + "\"\n");
    fake::out("Started \"com.apple.mobilebackup2\" service on port 49152.\n");
    fake::out("Negotiated Protocol Version 2.1\n");
    fake::out("Starting backup...\n");
    fake::out(encrypt ? "Backup will be encrypted.\n" : "Backup will be unencrypted.\n");
    fake::out("Requesting backup from device...\n");
    fake::out("Full backup mode.\n");

    // Content goes to DIRECTORY/<udid>; the stale manifest is removed first, so an aborted or
    // failed run leaves none behind.
    const QString target = directory + "/" + udid;
    QDir().mkpath(target);
    QFile::remove(target + "/Manifest.db");

    const QString media = fake::mediaDir(udid);
    QStringList files;
    // Only regular files are listed, recursively, so an empty folder gets no row; sorting makes
    // the order, the progress and the failure point repeatable.
    QDirIterator it(media, QDir::Files | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(media).relativeFilePath(it.next());
    files.sort();

    const bool slow = fake::knob(udid, "backup_slow");
    const QByteArray slowValue = fake::knobValue(udid, "backup_slow");
    // backup_slow with no value waits 200 ms per file; a value is milliseconds, at least 1, so a
    // non-number gives 1. Without the knob each file waits 1 ms.
    const int delay = slowValue.isEmpty() ? 200 : qMax(1, slowValue.toInt());
    // With 10 files the failure comes at index 5, after five were written; with one file it comes
    // before any; with none the loop never runs, so nothing fails.
    const int failAt = fake::knob(udid, "backup_fail") ? int(files.size()) / 2 : -1;
    QList<BackedUp> rows;
    QSet<QString> folders;
    fake::out("Receiving files\n");
    progress(0);
    for (int i = 0; i < files.size(); ++i) {
        // Termination is checked only here, between files, so no content file is left half
        // written.
        if (!pause(slow ? delay : 1)) {
            fake::out("\nBackup Aborted.\n");
            return 255;
        }
        if (i == failAt) {
            const QByteArray code = fake::knobValue(udid, "backup_fail");
            fake::out("\nErrorCode 105: Insufficient free disk space on drive to perform backup\n");
            fake::out(QString("Received %1 files from device.\n").arg(i));
            fake::out("Backup Failed (Error Code 105).\n");
            // The exit code is the knob's value, or 1 if it has none; content files already
            // written stay, but no manifest is written.
            return code.isEmpty() ? 1 : code.toInt();
        }
        const QString relative = relativePathFor(files[i]);
        // Walks up from the file's folder: "Media/DCIM/100/a.jpg" adds "Media/DCIM/100",
        // "Media/DCIM" and "Media", stopping at "." or at a folder already added, so each folder
        // gets exactly one row.
        for (QString folder = QFileInfo(relative).path(); folder != "." && !folders.contains(folder);
             folder = QFileInfo(folder).path()) {
            folders.insert(folder);
            rows.append({fileIdFor("CameraRollDomain", folder), folder, 2});
        }
        const QString id = fileIdFor("CameraRollDomain", relative);
        const QByteArray content = fake::readAll(media + "/" + files[i]);
        // Whether content is scrambled follows the encryption state read when the backup started.
        fake::writeAll(target + "/" + id.left(2) + "/" + id, encrypt ? scrambled(content) : content);
        rows.append({id, relative, 1});
        progress(100.0 * (i + 1) / files.size());
    }
    // An empty media area still draws the full bar, so the output ends with its newline.
    if (files.isEmpty())
        progress(100);

    const QString manifest = target + "/Manifest.db";
    if (!writeManifest(manifest, rows)) {
        fake::out("ERROR: Could not write Manifest.db\n");
        return 255;
    }
    // Scrambling happens after SQLite has closed the file; with encryption or the
    // backup_encrypted_manifest knob the manifest no longer opens as a database.
    if (encrypt || fake::knob(udid, "backup_encrypted_manifest"))
        fake::writeAll(manifest, scrambled(fake::readAll(manifest)));
    fake::out(QString("Received %1 files from device.\n").arg(files.size()));
    fake::out("Backup Successful.\n");
    return 0;
}

// The interactive reader of 1.3.0 (get_hidden_input): one byte at a time up to a line break (CR or LF) or a
// NUL byte; printable characters of the C locale (isprint: 0x20 to 0x7e) are kept, at most 255, a backspace
// takes the last one back, every other byte is dropped (so are the bytes of a non-ASCII letter). At the end
// of the input it goes on reading for good: only the caller's time-out ends it.
QByteArray hiddenInput() {
    QByteArray line;
    for (;;) {
        const int c = std::getchar();
        if (c == EOF) {
            QThread::msleep(20); // the real one spins; this one only waits to be killed
            continue;
        }
        if (c == 0 || c == '\r' || c == '\n')
            break;
        if (c >= 0x20 && c <= 0x7e) {
            if (line.size() < 255)
                line += char(c);
            // A star is echoed for every printable byte, including those past the 255 that are
            // kept.
            fake::err("*");
        } else if (c == 8 && !line.isEmpty()) {
            line.chop(1);
            // Backspace, space, backspace erases the last star on a terminal.
            fake::err("\b \b");
        }
    }
    return line;
}

// ask_for_password: the prompt on standard error, and with repeat a second line that must be the same.
std::optional<QByteArray> askForPassword(const QString &message, bool repeat) {
    // The prompts and stars go to standard error, while the mismatch message goes to standard
    // output.
    fake::err(message + ": ");
    const QByteArray first = hiddenInput();
    fake::err("\n");
    if (repeat) {
        fake::err(message + " (repeat): ");
        const QByteArray again = hiddenInput();
        fake::err("\n");
        if (first != again) {
            fake::out("ERROR: passwords don't match\n");
            // encryption turns this into an empty password, which then aborts with "No backup
            // password given".
            return std::nullopt;
        }
    }
    return first;
}

int encryption(const QString &udid, const QString &mode, QString password, bool interactive) {
    // The delay comes before the state is read, so tests can act on the device meanwhile.
    const QByteArray slow = fake::knobValue(udid, "encryption_slow");
    if (!slow.isEmpty())
        QThread::msleep(slow.toUInt());
    const bool on = willEncrypt(udid);
    if (mode == "on") {
        if (on) {
            fake::out("ERROR: Backup encryption is already enabled. Aborting.\n");
            // Switching on when already on, and off when already off, prints an error yet exits 0.
            return 0;
        }
        if (password.isEmpty() && interactive)
            password = QString::fromLatin1(askForPassword("Enter new backup password", true).value_or(""));
        if (password.isEmpty()) {
            fake::out("No backup password given. Aborting.\n");
            return 255;
        }
        fake::writeAll(passwordFile(udid), password.toUtf8());
        setWillEncrypt(udid, true);
        fake::out("Backup encryption has been enabled successfully.\n");
        return 0;
    }
    if (!on) {
        fake::out("ERROR: Backup encryption is not enabled. Aborting.\n");
        return 0;
    }
    if (password.isEmpty() && interactive)
        password = QString::fromLatin1(askForPassword("Enter current backup password", false).value_or(""));
    if (password.isEmpty()) {
        fake::out("No backup password given. Aborting.\n");
        return 255;
    }
    // Compared byte for byte with the stored file, so any extra byte such as a newline makes it
    // wrong.
    if (password.toUtf8() != fake::readAll(passwordFile(udid))) {
        fake::out("ErrorCode 207: The password is incorrect.\n");
        fake::out("Could not disable backup encryption.\n");
        return 255;
    }
    QFile::remove(passwordFile(udid));
    setWillEncrypt(udid, false);
    fake::out("Backup encryption has been disabled successfully.\n");
    return 0;
}

// Arguments are read one after another as 1.3.0 does: options anywhere, the command word with its own
// arguments; after "encryption on|off" the next word, whatever it is, is the password.
int run(const QStringList &args) {
    QString udid;
    QStringList rest;
    bool interactive = false;
    std::optional<QString> encryptionMode;
    QString password;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        if (a == "-u" || a == "--udid") {
            // "-u" as the last word prints usage and exits 255.
            if (++i >= args.size())
                return usage();
            udid = args[i];
        } else if (a == "-s" || a == "--source") {
            // Skips the source's value without using it.
            ++i;
        } else if (a == "-i" || a == "--interactive") {
            interactive = true;
        } else if (a == "-n" || a == "--network" || a == "-d" || a == "--debug") {
        } else if (a == "-h" || a == "--help") {
            // The usage text goes out, but --help exits 0.
            usage();
            return 0;
        } else if (a == "-v" || a == "--version") {
            fake::out("idevicebackup2 " + version() + "\n");
            return 0;
        } else if (a == "encryption") {
            if (++i >= args.size()) {
                fake::out("No argument given for encryption command; requires either 'on' or 'off'.\n");
                return usage();
            }
            encryptionMode = args[i];
            // The next word becomes the password whatever it is: "encryption on -i" sets the
            // password "-i" and does not turn on interactive mode.
            if (i + 1 < args.size())
                password = args[++i];
        } else {
            rest << a;
        }
    }
    // Without -u the first attached device is used.
    if (udid.isEmpty() && !fake::attachedDevices().isEmpty())
        udid = fake::attachedDevices().first();
    // The idevicebackup2_output knob replaces the whole run, before any argument check: the file
    // is printed and idevicebackup2_exit, or 0, is returned.
    if (!udid.isEmpty() && fake::knob(udid, "idevicebackup2_output")) {
        fake::out(QString::fromUtf8(fake::readAll(fake::deviceDir(udid) + "/knobs/idevicebackup2_output")));
        const QByteArray code = fake::knobValue(udid, "idevicebackup2_exit");
        return code.isEmpty() ? 0 : code.toInt();
    }
    // Missing both a command and an encryption request gives usage and 255, even with no device
    // attached.
    if (rest.isEmpty() && !encryptionMode)
        return usage();
    if (udid.isEmpty() || !fake::isAttached(udid)) {
        fake::out(udid.isEmpty() ? QString("No device found.\n")
                                 : "No device found with udid " + udid + ".\n");
        return 255;
    }
    if (encryptionMode) {
        if (*encryptionMode != "on" && *encryptionMode != "off") {
            fake::out("Invalid argument '" + *encryptionMode +
                      "' for encryption command; must be either 'on' or 'off'.\n");
            return usage();
        }
        // The environment is consulted only when no word followed on|off; turning on reads the
        // new-password variable.
        if (password.isEmpty())
            password =
                environmentPassword(*encryptionMode == "on" ? "BACKUP_PASSWORD_NEW" : "BACKUP_PASSWORD");
        return encryption(udid, *encryptionMode, password, interactive);
    }
    // The first leftover word is the command, and the remaining ones are its arguments.
    const QString command = rest.takeFirst();
    if (command == "backup") {
        // --full is dropped wherever it stands; exactly one directory must remain, so "backup a b"
        // prints usage.
        rest.removeAll("--full");
        if (rest.size() != 1)
            return usage();
        return backup(udid, rest.first());
    }
    return usage();
}

// The registration runs as a namespace-scope initializer, before any tool is called.
const bool registered = fake::registerTool("idevicebackup2", run);

} // namespace
