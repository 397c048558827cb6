// afcclient over the device's media folder, as libimobiledevice 1.4.0's tool behaves:
// - options are read by getopt_long ("du:nhv") with GNU argument permutation, so any word that starts with "-",
//   also after the command, is an option of afcclient itself; a "--" word ends the options;
// - nothing attached: "No device found. ..." (exit 1); with -u and only other devices attached it waits for that
//   device; a device that cannot be opened or has no lockdown session fails with "ERROR: ..." (exit 1);
// - once connected, a failed command prints a line starting "Error: " on standard output and exits with 0.
// Knobs (devices/<udid>/knobs/) are listed in README.md.
#include "args.h"
#include "fakephone.h"
#include "lockdown.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <dirent.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr qint64 kProgressAbove = 4 * 1024 * 1024;

qint64 nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

QString program() { return QCoreApplication::arguments().value(0, QStringLiteral("afcclient")); }

void usage(bool isError) {
    const QString text = QStringLiteral("Usage: afcclient [OPTIONS] [COMMAND ...]\n"
                                        "\n"
                                        "Interact with AFC/HouseArrest service on a connected device.\n"
                                        "\n"
                                        "OPTIONS:\n"
                                        "  -u, --udid UDID       target specific device by UDID\n"
                                        "  -n, --network         connect to network device\n"
                                        "      --container APPID access the container of the given app\n"
                                        "      --documents APPID access the Documents folder of the given app\n"
                                        "  -h, --help            prints usage information\n"
                                        "  -d, --debug           enable communication debugging\n"
                                        "  -v, --version         prints version information\n"
                                        "\n"
                                        "COMMANDS:\n"
                                        "  devinfo, info PATH, ls [-l] [PATH], get [-f] SRC [DST], rm PATH ...\n");
    if (isError)
        fake::err(text);
    else
        fake::out(text);
}

// Appends one line under an exclusive lock, since runs overlap.
void appendLine(const QString &path, const QByteArray &line) {
    QFile f(path);
    if (!f.open(QIODevice::Append))
        return;
    ::flock(f.handle(), LOCK_EX);
    f.write(line + '\n');
    f.flush();
    ::flock(f.handle(), LOCK_UN);
}

// Counts this device's runs; returns the number of this run.
int countRun(const QString &udid) {
    QDir().mkpath(fake::deviceDir(udid));
    QFile f(fake::deviceDir(udid) + "/afc_count");
    if (!f.open(QIODevice::ReadWrite))
        return 0;
    ::flock(f.handle(), LOCK_EX);
    const int n = f.readAll().trimmed().toInt() + 1;
    f.resize(0);
    f.seek(0);
    f.write(QByteArray::number(n));
    f.flush();
    ::flock(f.handle(), LOCK_UN);
    return n;
}

void detach(const QString &udid) {
    QStringList left = fake::attachedDevices();
    left.removeAll(udid);
    fake::writeAll(fake::stateDir() + "/attached", left.isEmpty() ? QByteArray() : (left.join('\n') + '\n').toUtf8());
}

// A knob that holds device paths, one per line; an empty knob matches every path.
bool knobMatches(const QString &udid, const QString &name, const QString &devicePath) {
    if (!fake::knob(udid, name))
        return false;
    const QString value = QString::fromUtf8(fake::knobValue(udid, name));
    if (value.isEmpty())
        return true;
    for (const QString &line : value.split('\n')) {
        if (line.trimmed() == devicePath)
            return true;
    }
    return false;
}

// afc_grow_after_get: lines "PATH" or "PATH N". Once a download of PATH has ended, the file on the phone
// grows by a page, as a database does that the phone's services write to meanwhile; with N, only after each
// of the first N downloads (counted in afc_grown).
void growAfterDownload(const QString &udid, const QString &devicePath, const QString &source) {
    if (!fake::knob(udid, "afc_grow_after_get"))
        return;
    for (const QString &line : QString::fromUtf8(fake::knobValue(udid, "afc_grow_after_get")).split('\n')) {
        const QStringList words = line.split(' ', Qt::SkipEmptyParts);
        if (words.isEmpty() || words.first() != devicePath)
            continue;
        const QString counter = fake::deviceDir(udid) + "/afc_grown";
        const QStringList grown = QString::fromUtf8(fake::readAll(counter)).split('\n');
        if (words.size() > 1 && grown.count(devicePath) >= words.at(1).toInt())
            return;
        QFile file(source);
        if (file.open(QIODevice::Append))
            file.write(QByteArray(4096, '\0'));
        appendLine(counter, devicePath.toUtf8());
        return;
    }
}

// The command-line mode works from "/": relative paths are taken from there.
QString absolute(const QString &path) {
    const QString p = path.startsWith('/') ? path : "/" + path;
    return QDir::cleanPath(p);
}

QString baseName(const QString &path) {
    const QString p = absolute(path);
    return p == "/" ? p : p.mid(p.lastIndexOf('/') + 1);
}

// The local file for a device path, or empty when it would leave the media folder.
QString localFor(const QString &udid, const QString &devicePath) {
    const QString media = QDir::cleanPath(fake::mediaDir(udid));
    const QString local = QDir::cleanPath(media + '/' + absolute(devicePath));
    return (local == media || local.startsWith(media + '/')) ? local : QString();
}

std::optional<struct stat> lstatOf(const QString &local) {
    struct stat st {};
    if (local.isEmpty() || ::lstat(QFile::encodeName(local).constData(), &st) != 0)
        return std::nullopt;
    return st;
}

// A listing the test wrote for this folder, printed as it stands (names a real file system cannot hold).
std::optional<QByteArray> scriptedListing(const QString &udid, const QString &folder, bool longForm) {
    QString rel = absolute(folder).mid(1);
    const QString path = fake::deviceDir(udid) + "/knobs/" + (longForm ? "ls-l/" : "ls/") + rel + ".txt";
    if (!QFileInfo::exists(path))
        return std::nullopt;
    return fake::readAll(path);
}

QString modeOf(const struct stat &st) {
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("drwxr-xr-x");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("lrwxrwxrwx");
    return QStringLiteral("-rw-r--r--");
}

QString ifmtOf(const struct stat &st) {
    if (S_ISDIR(st.st_mode))
        return QStringLiteral("S_IFDIR");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("S_IFLNK");
    if (S_ISFIFO(st.st_mode))
        return QStringLiteral("S_IFIFO");
    return QStringLiteral("S_IFREG");
}

// strftime("%d %h %Y %H:%M:%S") in local time under the C locale.
QString listingTime(time_t seconds) {
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm t {};
    ::localtime_r(&seconds, &t);
    char text[64];
    std::snprintf(text, sizeof text, "%02d %s %04d %02d:%02d:%02d", t.tm_mday, months[t.tm_mon], t.tm_year + 1900,
                  t.tm_hour, t.tm_min, t.tm_sec);
    return QString::fromLatin1(text);
}

QString longLine(const struct stat &st, const QString &name) {
    char head[128];
    std::snprintf(head, sizeof head, "%s %4d mobile mobile %10lld ", qPrintable(modeOf(st)), int(st.st_nlink),
                  static_cast<long long>(st.st_size));
    return QString::fromLatin1(head) + listingTime(st.st_mtim.tv_sec) + u' ' + name + u'\n';
}

// Names in the folder, without "." and "..", in byte order.
QStringList entriesOf(const QString &local) {
    QList<QByteArray> names;
    if (DIR *dir = ::opendir(QFile::encodeName(local).constData())) {
        while (const dirent *d = ::readdir(dir)) {
            if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
                names << QByteArray(d->d_name);
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    QStringList out;
    for (const QByteArray &n : names)
        out << QFile::decodeName(n);
    return out;
}

void list(const QString &udid, const QStringList &args) {
    // ls [-l] [PATH]; without PATH the current folder, "/".
    const bool longForm = !args.isEmpty() && args.first() == "-l";
    const QStringList rest = longForm ? args.mid(1) : args;
    const QString folder = rest.isEmpty() ? QStringLiteral("/") : rest.first();
    if (fake::knob(udid, "afc_ls_slow"))
        QThread::msleep(fake::knobValue(udid, "afc_ls_slow").toULong());
    if (longForm && fake::knob(udid, "afc_no_long")) {
        fake::out("Error: Failed to read directory -l: Object not found (8)\n");
        return;
    }
    if (knobMatches(udid, "afc_ls_fail", absolute(folder))) {
        fake::out("Error: Failed to read directory " + folder + ": Object not found (8)\n");
        return;
    }
    if (const auto scripted = scriptedListing(udid, folder, longForm)) {
        fwrite(scripted->constData(), 1, size_t(scripted->size()), stdout);
        return;
    }
    const QString local = localFor(udid, folder);
    const auto st = lstatOf(local);
    if (!st) {
        fake::out("Error: Failed to read directory " + folder + ": Object not found (8)\n");
        return;
    }
    if (!S_ISDIR(st->st_mode)) {
        // A file is listed as itself.
        fake::out(longForm ? longLine(*st, baseName(folder)) : baseName(folder) + '\n');
        return;
    }
    QString text;
    for (const QString &name : entriesOf(local)) {
        if (!longForm) {
            text += name + '\n';
        } else if (const auto entry = lstatOf(local + '/' + name)) {
            text += longLine(*entry, name);
        }
    }
    fake::out(text);
}

// The file's attributes as the tool prints a dictionary: JSON, or "Key: value" lines with --plain.
void printDictionary(const QList<std::pair<QString, QString>> &pairs, bool plain) {
    QString text;
    if (plain) {
        for (const auto &[key, value] : pairs)
            text += key + ": " + (value.startsWith('"') ? value.mid(1, value.size() - 2) : value) + '\n';
    } else {
        text = "{\n";
        for (qsizetype i = 0; i < pairs.size(); ++i)
            text += "  \"" + pairs[i].first + "\": " + pairs[i].second + (i + 1 < pairs.size() ? ",\n" : "\n");
        text += "}\n";
    }
    fake::out(text);
}

QString quoted(const QString &s) { return '"' + s + '"'; }

QString linkTarget(const QString &local) {
    char buffer[4096];
    const ssize_t n = ::readlink(QFile::encodeName(local).constData(), buffer, sizeof buffer);
    return n > 0 ? QFile::decodeName(QByteArray(buffer, int(n))) : QString();
}

void info(const QString &udid, QStringList args) {
    const bool plain = args.removeAll("--plain") > 0;
    if (args.isEmpty()) {
        fake::out("Error: Missing PATH.\n");
        return;
    }
    const QString path = args.first();
    const QString local = localFor(udid, path);
    const auto st = lstatOf(local);
    if (!st) {
        fake::out("Error: Failed to get file info for " + path + ": Object not found (8)\n");
        return;
    }
    const QString ns = QString::number(qint64(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec);
    QList<std::pair<QString, QString>> pairs{{"st_size", QString::number(st->st_size)},
                                             {"st_blocks", QString::number(st->st_blocks)},
                                             {"st_nlink", QString::number(st->st_nlink)},
                                             {"st_ifmt", quoted(ifmtOf(*st))},
                                             {"st_mtime", ns},
                                             {"st_birthtime", ns}};
    if (S_ISLNK(st->st_mode))
        pairs.append({"LinkTarget", quoted(linkTarget(local))});
    printDictionary(pairs, plain);
}

void devinfo(QStringList args) {
    const bool plain = args.removeAll("--plain") > 0;
    printDictionary({{"Model", quoted("iPhone14,2")},
                     {"FSTotalBytes", "127989493760"},
                     {"FSFreeBytes", "52123123712"},
                     {"FSBlockSize", "4096"}},
                    plain);
}

// With the knob afc_local_space, the local file takes only that many bytes and every write beyond fails, as on
// a disk that fills up: the tool's stdio meets a failing write(2) as it would there (the tool prints no errno,
// so EFBIG from the file size limit reads as ENOSPC would).
class LocalSpace {
public:
    explicit LocalSpace(const QString &udid) {
        if (!fake::knob(udid, "afc_local_space") || ::getrlimit(RLIMIT_FSIZE, &_saved) != 0)
            return;
        struct rlimit limit = _saved;
        limit.rlim_cur = rlim_t(fake::knobValue(udid, "afc_local_space").trimmed().toLongLong());
        ::signal(SIGXFSZ, SIG_IGN);
        _set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~LocalSpace() {
        if (_set)
            ::setrlimit(RLIMIT_FSIZE, &_saved);
    }

private:
    struct rlimit _saved {};
    bool _set = false;
};

// afc_get_slow: milliseconds, then optionally the device paths it holds for, one a line, each of which may
// come after milliseconds of its own ("2000 /DCIM/100APPLE/IMG_0001.JPG"). How long get holds the path for.
std::optional<qulonglong> slowFor(const QString &udid, const QString &devicePath) {
    if (!fake::knob(udid, "afc_get_slow"))
        return std::nullopt;
    const QStringList lines = QString::fromUtf8(fake::knobValue(udid, "afc_get_slow")).split('\n', Qt::SkipEmptyParts);
    const qulonglong all = lines.value(0).trimmed().toULongLong();
    if (lines.size() < 2)
        return all;
    static const QRegularExpression own(QStringLiteral("^(\\d+) (/.*)$"));
    for (const QString &line : lines.mid(1)) {
        if (line == devicePath)
            return all;
        const QRegularExpressionMatch m = own.match(line);
        if (m.hasMatch() && m.captured(2) == devicePath)
            return m.captured(1).toULongLong();
    }
    return std::nullopt;
}

void get(const QString &udid, QStringList args) {
    // get [-f] [-r] SRC [DST]
    bool force = false;
    while (!args.isEmpty() && (args.first() == "-f" || args.first() == "-r")) {
        force = force || args.first() == "-f";
        args.removeFirst();
    }
    if (args.isEmpty()) {
        fake::out("Error: Missing source path.\n");
        return;
    }
    const QString remote = args.first();
    QString target = args.size() > 1 ? args.at(1) : baseName(remote);
    if (QFileInfo(target).isDir())
        target = QDir(target).filePath(baseName(remote));
    const QString source = localFor(udid, remote);
    const auto st = lstatOf(source);
    if (!st) {
        fake::out("Error: Failed to get file info for " + remote + ": Object not found (8)\n");
        return;
    }
    if (S_ISDIR(st->st_mode)) {
        fake::out("Error: Failed to download " + remote + ": Object is a directory (9)\n");
        return;
    }
    if (QFileInfo::exists(target) && !force) {
        fake::out("Error: Failed to overwrite existing file without '-f' option: " + target + "\n");
        return;
    }
    const QByteArray data = fake::readAll(source);
    const LocalSpace space(udid);
    FILE *out = fopen(QFile::encodeName(target).constData(), "wb");
    if (!out) {
        fake::out("Error: Failed to open local file " + target + "\n");
        return;
    }
    const qsizetype half = data.size() / 2;
    const bool progress = data.size() > kProgressAbove;
    const auto started = std::chrono::steady_clock::now();
    // As the tool does on its device's removal event (device_event_cb): a printf that is not flushed, then
    // SIGINT at its default action. Over a pipe the line is lost with the process; the part written stays in
    // the local file.
    const auto deviceLeft = [&] {
        if (fake::isAttached(udid))
            return false;
        fclose(out);
        static const char line[] = "\n[disconnected]\n";
        fwrite(line, 1, sizeof line - 1, stdout);
        ::signal(SIGINT, SIG_DFL);
        ::raise(SIGINT);
        return true;
    };
    // As the tool does: a write that fails is reported and reading goes on; the file is closed unchecked,
    // so what stdio still held when the disk filled up is lost without a word.
    auto writePart = [&](qsizetype from, qsizetype length) {
        constexpr qsizetype chunk = 1024 * 1024;
        for (qsizetype at = from; at < from + length && !deviceLeft(); at += chunk) {
            const qsizetype bytes = std::min(chunk, from + length - at);
            qsizetype written = 0;
            while (written < bytes) {
                const size_t wr = fwrite(data.constData() + at + written, 1, size_t(bytes - written), out);
                if (wr == 0) {
                    if (progress)
                        fake::out("\n");
                    fake::out("Error: Failed to write to local file\n");
                    break;
                }
                written += qsizetype(wr);
            }
            if (!progress)
                continue;
            const double seconds =
                std::max(1e-3, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
            const qsizetype done = std::min(at + chunk, from + length);
            char line[64];
            std::snprintf(line, sizeof line, "\r%d%% (%0.1f MB/s)   ", int(done * 100 / data.size()),
                          double(done) / seconds / 1e6);
            fake::out(QString::fromLatin1(line));
        }
    };
    if (knobMatches(udid, "afc_get_cut", absolute(remote))) {
        writePart(0, half);
        fclose(out);
        fake::out("Error: Failed to read from file " + remote + ": Input/output error (20)\n");
        return;
    }
    if (const std::optional<qulonglong> wait = slowFor(udid, absolute(remote))) {
        writePart(0, half);
        fflush(out);
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(*wait);
        while (std::chrono::steady_clock::now() < until && !deviceLeft())
            QThread::msleep(10);
        writePart(half, data.size() - half);
    } else {
        writePart(0, data.size());
    }
    if (progress)
        fake::out("\n");
    fclose(out);
    growAfterDownload(udid, absolute(remote), source);
}

void remove(const QString &udid, const QStringList &paths) {
    if (paths.isEmpty()) {
        fake::out("Error: Missing PATH.\n");
        return;
    }
    for (const QString &path : paths) {
        const QString local = localFor(udid, path);
        const auto st = lstatOf(local);
        QString failure;
        if (!st)
            failure = "Object not found (8)";
        else if (fake::knob(udid, "afc_rm_fail"))
            failure = "Permission denied (10)";
        else if (S_ISDIR(st->st_mode) && !QDir().rmdir(local))
            failure = "Directory not empty (33)";
        else if (!S_ISDIR(st->st_mode) && ::unlink(QFile::encodeName(local).constData()) != 0)
            failure = "Permission denied (10)";
        if (!failure.isEmpty())
            fake::out("Error: Failed to remove " + path + ": " + failure + "\n");
    }
}

void runCommand(const QString &udid, const QStringList &words) {
    const QString command = words.value(0);
    const QStringList args = words.mid(1);
    if (command == "devinfo" || command == "deviceinfo")
        devinfo(args);
    else if (command == "info" || command == "fileinfo")
        info(udid, args);
    else if (command == "ls" || command == "list")
        list(udid, args);
    else if (command == "get")
        get(udid, args);
    else if (command == "rm" || command == "remove")
        remove(udid, args);
    else if (command == "help" || command == "?")
        usage(false);
    else
        fake::out("Error: Unknown command '" + command + "'. Use 'help' to get a list of available commands.\n");
}

// Without a command the tool reads commands from standard input, one a line.
void interactive(const QString &udid) {
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly))
        return;
    while (!in.atEnd()) {
        const QStringList words = QString::fromUtf8(in.readLine()).split(' ', Qt::SkipEmptyParts);
        QStringList trimmed;
        for (const QString &w : words)
            trimmed << w.trimmed();
        trimmed.removeAll(QString());
        if (trimmed.isEmpty())
            continue;
        if (trimmed.first() == "exit" || trimmed.first() == "quit")
            break;
        runCommand(udid, trimmed);
    }
}

int afcclient(const QStringList &argsIn) {
    const fake::Getopt opts = fake::getoptLong(argsIn, "du:nhv",
                                               {{"help", 'h'},
                                                {"debug", 'd'},
                                                {"udid", 'u', true},
                                                {"network", 'n'},
                                                {"version", 'v'},
                                                {"documents", QChar(), true},
                                                {"container", QChar(), true}});
    QString udid;
    for (int i = 0; i < opts.options.size(); ++i) {
        const auto &[key, value] = opts.options[i];
        if (key == "h") {
            usage(false);
            return 0;
        }
        if (key == "v") {
            fake::out("afcclient 1.4.0\n");
            return 0;
        }
        if (key == "u") {
            if (value.isEmpty()) {
                fake::err("ERROR: UDID argument must not be empty!\n");
                usage(true);
                return 2;
            }
            udid = value;
        }
    }
    if (!opts.error.isEmpty()) {
        fake::err(program() + ": " + opts.error + "\n");
        usage(true);
        return 2;
    }

    // A device unplugged between two commands: this run no longer finds it.
    const QString target = udid.isEmpty() ? fake::attachedDevices().value(0) : udid;
    if (!target.isEmpty() && fake::knob(target, "afc_unplug_after") &&
        countRun(target) > fake::knobValue(target, "afc_unplug_after").toInt())
        detach(target);
    if (fake::attachedDevices().isEmpty()) {
        fake::err("No device found. Plug in a device or pass UDID with -u to wait for device to be available.\n");
        return 1;
    }
    if (udid.isEmpty())
        udid = fake::attachedDevices().first();
    // The tool waits for the device it was told to use; only the caller's time-out ends the wait.
    while (!fake::isAttached(udid))
        QThread::msleep(100);
    if (fake::knob(udid, "afc_open_fail")) {
        fake::err("ERROR: Device " + udid + " not found!\n");
        return 1;
    }
    if (const auto lockdown = fake::lockdownError(udid)) {
        fake::err(QString("ERROR: Could not connect to lockdownd: %1 (%2)\n").arg(lockdown->text).arg(lockdown->code));
        return 1;
    }

    const qint64 start = nowMs();
    if (opts.operands.isEmpty())
        interactive(udid);
    else
        runCommand(udid, opts.operands);
    fflush(stdout);
    appendLine(fake::deviceDir(udid) + "/afc_spans",
               QByteArray::number(start) + ' ' + QByteArray::number(nowMs()) + ' ' + opts.operands.value(0).toUtf8());
    return 0;
}

const bool registered = fake::registerTool("afcclient", afcclient);

} // namespace
