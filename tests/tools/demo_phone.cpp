/*
 * Builds a sample phone once as a template folder, then copies it for each run. ensureTemplate
 * trusts the folder only when its stamp file holds kTemplateVersion. Otherwise it clears the
 * folder, makes camera-roll photos and videos with ImageMagick and ffmpeg through runJobs, makes
 * thumbnails from those files, sets capture times, writes a Photos database and the fake phone's
 * state files, and writes the stamp last. prepareRun copies the template's state into a run
 * folder, replaces the pairing and links each tool name to the fakephone binary. Files and
 * database both come from the one cameraRoll list, so their names and times agree.
 */
#include "demo_phone.h"

#include "photos_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QSize>

#include <cstdio>
#include <deque>
#include <memory>
#include <unistd.h>

namespace demo_phone {
namespace {

// Raised whenever what the template holds changes, so older templates are made again.
const QByteArray kTemplateVersion = "demo-phone 3\n";

enum class Kind { jpeg, heic, live, video };

// One camera-roll entry; its file names, picture size, database row and album memberships are all
// derived from these fields.
struct Item {
    int number = 0;
    Kind kind = Kind::heic;
    QString folder; // DCIM/100APPLE
    QDateTime taken;
    bool portrait = false;
    bool favorite = false;
    bool hidden = false;
    bool phoneThumbnail = false;
    // A latitude and longitude pair, in that order, as database() reads it.
    std::optional<std::pair<double, double>> location;

    // The number is padded to four digits: 7 gives IMG_0007.
    QString base() const { return QStringLiteral("IMG_%1").arg(number, 4, 10, QLatin1Char('0')); }
    QString fileName(bool heicWritable) const {
        switch (kind) {
        case Kind::jpeg:
            return base() + ".JPG";
        case Kind::heic:
        case Kind::live:
            // When ImageMagick cannot write HEIC, the file is made as JPEG, so the name follows
            // it: item 2 is IMG_0002.HEIC or IMG_0002.JPG.
            return base() + (heicWritable ? ".HEIC" : ".JPG");
        case Kind::video:
            return base() + ".MOV";
        }
        return {};
    }
    // A live photo's companion movie shares the photo's base name, e.g. IMG_0006.MOV next to
    // IMG_0006.HEIC.
    QString pairedVideo() const { return base() + ".MOV"; }
    QSize size() const {
        if (kind == Kind::video)
            return portrait ? QSize(270, 480) : QSize(480, 270);
        // Portrait swaps width and height: a portrait photo is 480x640, a portrait video 270x480.
        return portrait ? QSize(480, 640) : QSize(640, 480);
    }
};

constexpr int kItemCount = 40;

// Forty shots from October to March, newest last: a live photo every sixth, a few videos, JPEGs and HEICs.
QList<Item> cameraRoll() {
    const QDateTime first(QDate(2024, 10, 2), QTime(9, 15), Qt::UTC);
    QList<Item> items;
    for (int n = 1; n <= kItemCount; ++n) {
        Item item;
        item.number = n;
        // The tests run in this order, so 13 is a video although 13 % 3 == 1. Items 4, 13, 22, 31
        // and 40 are videos, multiples of 6 are live, 1, 7, 10 and so on are JPEG, and the rest
        // keep the HEIC default.
        if (n % 6 == 0)
            item.kind = Kind::live;
        else if (n % 9 == 4)
            item.kind = Kind::video;
        else if (n % 3 == 1)
            item.kind = Kind::jpeg;
        item.folder = n <= 24 ? QStringLiteral("DCIM/100APPLE") : QStringLiteral("DCIM/101APPLE");
        // Items are four days apart plus (n*7919) % 36000 seconds, which is under ten hours, so
        // higher numbers are always newer: item 2 lands 8 days and 15838 seconds after the first
        // time.
        item.taken = first.addSecs(qint64(n) * 4 * 86400 + qint64((n * 7919) % 36000));
        item.portrait = n % 4 == 2;
        item.favorite = n == 3 || n == 8 || n == 14 || n == 22 || n == 30 || n == 37;
        item.hidden = n == 17;
        // The newest items carry the phone's own thumbnails: the gallery asks for those first.
        item.phoneThumbnail = n > 16;
        // Every fifth item gets a location that moves by 0.01 in each coordinate per number.
        if (n % 5 == 0)
            item.location = std::pair{32.6546 + n * 0.01, 51.6680 - n * 0.01};
        items << item;
    }
    return items;
}

const QStringList kColours{"#5B5BF6-#0EA5E9", "#F59E0B-#EF4444", "#10B981-#0EA5E9", "#8B5CF6-#EC4899",
                           "#F97316-#FACC15", "#14B8A6-#6366F1", "#84CC16-#059669", "#E11D48-#7C3AED"};

struct Job {
    QString program;
    QStringList arguments;
};

void note(const QString &text) { std::fprintf(stderr, "demo phone: %s\n", qPrintable(text)); }

// "made 12 of 47 what" as the jobs finish: in place on a terminal, else every tenth and the last on a line of
// its own.
class Progress {
public:
    // isatty(2) checks stderr, where every message of this file goes.
    Progress(QString what, qsizetype total) : _what(std::move(what)), _total(total), _terminal(isatty(2)) {}
    void step() {
        ++_done;
        if (_terminal) {
            std::fprintf(stderr, "\rdemo phone: made %lld of %lld %s", qint64(_done), qint64(_total),
                         qPrintable(_what));
            // The newline comes only at the end, so the carriage return keeps rewriting one line
            // until then.
            if (_done == _total)
                std::fprintf(stderr, "\n");
        } else if (_done % 10 == 0 || _done == _total) {
            note(QStringLiteral("made %1 of %2 %3").arg(_done).arg(_total).arg(_what));
        }
        std::fflush(stderr);
    }

private:
    QString _what;
    qsizetype _total;
    qsizetype _done = 0;
    bool _terminal;
};

// Runs the jobs, a few at a time, saying how many are done; false at the first failure.
bool runJobs(const QList<Job> &jobs, const QString &what, QString *error) {
    Progress progress(what, jobs.size());
    constexpr int parallel = 4;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Each job is held to one thread, so the four running at once do not each try to fill the
    // machine.
    env.insert("OMP_NUM_THREADS", "1");
    env.insert("MAGICK_THREAD_LIMIT", "1");
    std::deque<std::pair<std::unique_ptr<QProcess>, Job>> running;
    // Jobs are always awaited in the order they started, so a later job that fails is only noticed
    // once it reaches the front, and progress counts in start order.
    auto finishOldest = [&]() {
        auto [process, job] = std::move(running.front());
        running.pop_front();
        // Two minutes per job at most; a timeout counts as a failure.
        const bool done = process->waitForFinished(120000);
        if (!done || process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
            *error = QStringLiteral("%1 %2 failed: %3")
                         .arg(job.program, job.arguments.join(' '),
                              QString::fromLocal8Bit(process->readAllStandardError()).trimmed());
            return false;
        }
        progress.step();
        return true;
    };
    for (const Job &job : jobs) {
        // With four running, the oldest must finish before another starts, so at most four run at
        // once.
        if (int(running.size()) >= parallel && !finishOldest())
            return false;
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(env);
        process->setProcessChannelMode(QProcess::SeparateChannels);
        process->start(job.program, job.arguments);
        if (!process->waitForStarted(10000)) {
            *error = QStringLiteral("%1 cannot be started").arg(job.program);
            return false;
        }
        // The job is kept beside its process only to name it in an error.
        running.emplace_back(std::move(process), job);
    }
    // The jobs still running are awaited the same way before reporting success.
    while (!running.empty()) {
        if (!finishOldest())
            return false;
    }
    return true;
}

// ImageMagick under a name nothing else takes (a "convert" earlier on PATH may be something else).
QString imageMagick() {
    // magick is tried first; the first name found on PATH wins, and an empty result means neither
    // exists.
    for (const char *name : {"magick", "convert-im6.q16"}) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(name));
        if (!path.isEmpty())
            return path;
    }
    return {};
}

bool heicWritable(const QString &magick) {
    QProcess p;
    p.start(magick, {"-list", "format"});
    if (!p.waitForFinished(30000))
        return false;
    for (const QByteArray &line : p.readAllStandardOutput().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // A line whose first word starts with HEIC and whose third word, the mode column, holds a
        // 'w' means HEIC can be written. A listing that takes over thirty seconds counts as not
        // writable, which leads to the JPEG fallback.
        if (words.size() >= 3 && words[0].startsWith("HEIC") && words[2].contains('w'))
            return true;
    }
    return false;
}

QString labelFont() {
    // The first font file that exists is used; with neither present, photoJob leaves the pictures
    // unlabelled.
    for (const char *path : {"/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf",
                             "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"}) {
        if (QFileInfo::exists(QString::fromLatin1(path)))
            return QString::fromLatin1(path);
    }
    return {};
}

Job photoJob(const QString &magick, const Item &item, const QString &out) {
    const QSize s = item.size();
    // The seed comes from the item's number, so each build draws the same picture for the same
    // item, and the colour pair is chosen by number modulo the eight entries: item 9 takes the
    // second pair.
    QStringList args{"-size", QStringLiteral("%1x%2").arg(s.width()).arg(s.height()), "-seed",
                     QString::number(item.number * 31), QStringLiteral("plasma:") + kColours[item.number % kColours.size()]};
    const QString font = labelFont();
    if (!font.isEmpty()) {
        // The label is the base name and the capture day, drawn in the lower-left corner.
        args << "-font" << font << "-pointsize" << "28" << "-fill" << "white" << "-gravity" << "southwest"
             << "-annotate" << "+18+14" << item.base() + "  " + item.taken.toString("yyyy-MM-dd");
    }
    // ImageMagick chooses the output format from the file's extension, which is why fileName
    // decides between HEIC and JPEG.
    args << "-quality" << "80" << out;
    return {magick, args};
}

Job videoJob(const Item &item, const QString &out, double seconds) {
    const QSize s = item.size();
    const QString size = QStringLiteral("%1x%2").arg(s.width()).arg(s.height());
    // Odd numbers get one test pattern and even numbers the other, so neighbouring videos look
    // different; the tone for item 4 is 220 + 4*20 = 300 Hz.
    const QString source = item.number % 2 ? QStringLiteral("testsrc2=size=%1:rate=24").arg(size)
                                           : QStringLiteral("mandelbrot=size=%1:rate=24").arg(size);
    // Picture and tone are both generated for the given seconds, -shortest ends the file with the
    // shorter one, and creation_time records the item's capture time in ISO form.
    return {QStringLiteral("ffmpeg"),
            {"-nostdin", "-v", "error", "-y", "-f", "lavfi", "-t", QString::number(seconds), "-i", source, "-f",
             "lavfi", "-t", QString::number(seconds), "-i",
             QStringLiteral("sine=frequency=%1").arg(220 + item.number * 20), "-c:v", "libx264", "-preset",
             "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "-metadata",
             "creation_time=" + item.taken.toString(Qt::ISODate), "-f", "mov", out}};
}

bool writeText(const QString &path, const QByteArray &text) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // Makes the parent folders, then is true only when the file opened and every byte was written.
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(text) == text.size();
}

photos_fixture::PhotosDb database(const QList<Item> &items, bool heic) {
    using namespace photos_fixture;
    PhotosDb db(ios17());
    for (const Item &item : items) {
        // pk is the item number, so album members name items by number. The recorded size is six
        // times the generated one, e.g. 640x480 becomes 3840x2880, and 3.0 seconds matches the
        // length of the video files.
        AssetRow row{
            .pk = item.number,
            .filename = item.fileName(heic),
            .directory = item.folder,
            .hidden = item.hidden ? 1 : 0,
            .favorite = item.favorite ? 1 : 0,
            .created = coreDataSeconds(item.taken),
            .width = item.size().width() * 6,
            .height = item.size().height() * 6,
            .duration = item.kind == Kind::video ? 3.0 : 0.0,
        };
        if (item.location) {
            row.latitude = item.location->first;
            row.longitude = item.location->second;
        }
        db.assets << row;
    }
    // Collects the numbers of the items the predicate keeps, in camera-roll order.
    auto numbers = [&](auto keep) {
        QList<qint64> pks;
        for (const Item &item : items) {
            if (keep(item))
                pks << item.number;
        }
        return pks;
    };
    // Album 104 keeps the items taken in January or February, album 105 is empty, and album 106 is
    // trashed with items 1 and 2 as members.
    db.albums = {
        {.pk = 101, .title = "Isfahan trip",
         .members = numbers([](const Item &i) { return i.number >= 5 && i.number <= 14; })},
        {.pk = 102, .title = QStringLiteral("خانواده"),
         .members = numbers([](const Item &i) { return i.number % 4 == 1; })},
        {.pk = 103, .title = "Videos to share",
         .members = numbers([](const Item &i) { return i.kind == Kind::video || i.kind == Kind::live; })},
        {.pk = 104, .title = "Winter", .members = numbers([](const Item &i) { return i.taken.date().month() <= 2; })},
        {.pk = 105, .title = "Drafts", .members = {}},
        {.pk = 106, .title = "Old screenshots", .trashed = 1, .members = {1, 2}},
        {.pk = 110, .title = "Recents", .kind = 1505, .members = {}},
    };
    return db;
}

bool setTimes(const QString &path, const QDateTime &time) {
    QFile f(path);
    if (!f.open(QIODevice::ReadWrite))
        return false;
    // Both times are set; true only when the file opened and both calls succeeded.
    return f.setFileTime(time, QFileDevice::FileModificationTime) &&
           f.setFileTime(time, QFileDevice::FileAccessTime);
}

bool copyTree(const QString &from, const QString &to) {
    QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    const auto entries = source.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    for (const QFileInfo &info : entries) {
        const QString target = to + "/" + info.fileName();
        // Folders are copied by recursion; a symlink to a folder is not followed but passed to
        // QFile::copy like a file. The first failure stops the copy and leaves what was already
        // copied.
        if (info.isDir() && !info.isSymLink()) {
            if (!copyTree(info.filePath(), target))
                return false;
        } else if (!QFile::copy(info.filePath(), target)) {
            return false;
        } else {
            // Keep the capture times that the listings show.
            QFile f(target);
            if (f.open(QIODevice::ReadWrite))
                f.setFileTime(info.lastModified(), QFileDevice::FileModificationTime);
        }
    }
    return true;
}

} // namespace

const QStringList &toolNames() {
    // Built once on first call; the same seven names that the test helpers link for FakePhone.
    static const QStringList names{"idevice_id", "ideviceinfo", "idevicepair", "idevicebackup2",
                                   "afcclient",  "ifuse",       "fusermount"};
    return names;
}

bool ensureTemplate(const QString &dir, QString *error) {
    const QString stamp = dir + "/complete";
    {
        QFile f(stamp);
        // Only a readable stamp with exactly the current version means the template can be reused;
        // a missing or older stamp leads to a full rebuild.
        if (f.open(QIODevice::ReadOnly) && f.readAll() == kTemplateVersion)
            return true;
    }
    // The tools are checked before anything is removed, so a missing tool leaves an existing
    // template as it was.
    const QString magick = imageMagick();
    if (magick.isEmpty()) {
        *error = QStringLiteral("ImageMagick (convert-im6.q16 or magick) is not installed");
        return false;
    }
    if (QStandardPaths::findExecutable("ffmpeg").isEmpty()) {
        *error = QStringLiteral("ffmpeg is not installed");
        return false;
    }
    const bool heic = heicWritable(magick);
    if (!heic)
        note("this ImageMagick cannot write HEIC; the HEIC photos are made as JPEG files instead");

    note("making the sample phone in " + dir + " (once, about a minute)");
    // Wiping the folder keeps files from an older template version from remaining among the new
    // ones.
    QDir(dir).removeRecursively();
    const QString device = dir + "/state/devices/" + kUdid;
    const QString media = device + "/media";
    const QList<Item> items = cameraRoll();

    QList<Job> originals;
    for (const Item &item : items) {
        // The folder is made first because neither program is asked to make it.
        QDir().mkpath(media + "/" + item.folder);
        const QString out = media + "/" + item.folder + "/" + item.fileName(heic);
        if (item.kind == Kind::video)
            originals << videoJob(item, out, 3.0);
        else
            originals << photoJob(magick, item, out);
        // A live photo adds a second, 1.5-second video job for its companion movie.
        if (item.kind == Kind::live)
            originals << videoJob(item, media + "/" + item.folder + "/" + item.pairedVideo(), 1.5);
    }
    // The originals must all exist before the thumbnail jobs start, because those jobs read them.
    if (!runJobs(originals, QStringLiteral("camera-roll files"), error))
        return false;

    // The phone's thumbnails: PhotoData/Thumbnails/V2/<device path>/5005.JPG.
    QList<Job> thumbs;
    for (const Item &item : items) {
        if (!item.phoneThumbnail)
            continue;
        const QString original = media + "/" + item.folder + "/" + item.fileName(heic);
        // Each thumbnail gets a folder named after its original's file name, holding 5005.JPG.
        const QString folder = media + "/PhotoData/Thumbnails/V2/" + item.folder + "/" + item.fileName(heic);
        QDir().mkpath(folder);
        if (item.kind == Kind::video) {
            // A video's thumbnail is its frame at 0.5 seconds, 256 wide, with -2 keeping the
            // height even; photos are fitted within 256x256.
            thumbs << Job{"ffmpeg", {"-nostdin", "-v", "error", "-y", "-ss", "0.5", "-i", original, "-frames:v", "1",
                                     "-vf", "scale=256:-2", folder + "/5005.JPG"}};
        } else {
            thumbs << Job{magick, {original, "-thumbnail", "256x256", "-quality", "80", folder + "/5005.JPG"}};
        }
    }
    if (!runJobs(thumbs, QStringLiteral("phone thumbnails"), error))
        return false;

    // Times are set after all jobs have run, since writing the files put them at the moment of
    // making; the thumbnails keep their making time.
    for (const Item &item : items) {
        QStringList names{item.fileName(heic)};
        if (item.kind == Kind::live)
            names << item.pairedVideo();
        for (const QString &name : names) {
            if (!setTimes(media + "/" + item.folder + "/" + name, item.taken)) {
                *error = "cannot set the time of " + name;
                return false;
            }
        }
    }

    QDir().mkpath(media + "/PhotoData");
    // The database is made from the same items and HEIC flag as the files, so its file names match
    // the ones on disk.
    database(items, heic).write(media + "/PhotoData/Photos.sqlite");

    // The chain stops at the first failed write; the stamp comes last, so a build that fails part
    // way is never taken as complete.
    bool ok = writeText(dir + "/state/attached", kUdid.toUtf8() + "\n") &&
              writeText(device + "/pairing", "paired\n") &&
              writeText(device + "/info.txt",
                        "ActivationState: Activated\nDeviceClass: iPhone\nDeviceName: Sara's iPhone\n"
                        "ProductType: iPhone15,2\nProductVersion: 17.4.1\nBuildVersion: 21E236\n"
                        "SerialNumber: F2LDEMO0PHNE\nUniqueDeviceID: " +
                            kUdid.toUtf8() + "\n") &&
              writeText(device + "/domains/com.apple.disk_usage.txt",
                        "TotalDiskCapacity: 128000000000\nTotalDataCapacity: 110000000000\n"
                        "TotalDataAvailable: 41234567890\nAmountDataAvailable: 41234567890\n") &&
              writeText(device + "/domains/com.apple.mobile.battery.txt",
                        "BatteryCurrentCapacity: 82\nBatteryIsCharging: false\nExternalConnected: true\n") &&
              writeText(device + "/domains/com.apple.mobile.backup.txt", "WillEncrypt: false\n") &&
              // The backup tool spends a short while on each file, so its progress can be seen.
              writeText(device + "/knobs/backup_slow", "40\n") && writeText(stamp, kTemplateVersion);
    if (!ok)
        *error = "cannot write the state of the sample phone in " + dir;
    else
        note("the sample phone is ready");
    return ok;
}

bool prepareRun(const QString &templateDir, const QString &runDir, const QString &fakephoneBinary,
                const QString &pairing, QString *error) {
    // The run folder starts empty, so nothing from an earlier run remains.
    QDir(runDir).removeRecursively();
    if (!copyTree(templateDir + "/state", runDir + "/state")) {
        *error = "cannot copy the sample phone into " + runDir;
        return false;
    }
    // The requested pairing replaces the template's "paired", letting each run start in any
    // pairing state.
    if (!writeText(runDir + "/state/devices/" + kUdid + "/pairing", pairing.toUtf8() + "\n")) {
        *error = "cannot write the pairing state";
        return false;
    }
    QDir().mkpath(runDir + "/tools");
    for (const QString &tool : toolNames()) {
        // QFile::link fails when the name already exists, which the cleared run folder rules out.
        if (!QFile::link(fakephoneBinary, runDir + "/tools/" + tool)) {
            *error = "cannot link " + tool + " to " + fakephoneBinary;
            return false;
        }
    }
    return true;
}

} // namespace demo_phone
