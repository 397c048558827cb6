/*
 * Tests ThumbnailService, which turns a phone's media items into files in a per-device cache. An
 * item can end up as a phone-made thumbnail, a converted JPEG, the downloaded original, or a
 * preview. ".miss" and ".orig" markers record lasting outcomes so that later calls skip the phone.
 * Most tests build a World: a temporary home and cache, a folder playing the phone's media area
 * through TrackingBackend, and a service over it. Others use PhoneRig with the afcclient backend.
 * Fixtures are generated once in initTestCase, and ConverterPath, RecordingConverter or
 * CannedTools decide through PATH which converters the service finds.
 */
#include "canned_tools.h"
#include "core/utils/app_paths.h"
#include "core/utils/errors.h"
#include "core/utils/platform.h"
#include "file_backend_support.h"
#include "folder_backend.h"
#include "held_call.h"
#include "services/afc_client_backend.h"
#include "services/process_runner.h"
#include "services/thumbnail_service.h"
#include "test_support.h"

#include <QCoroTimer>
#include <QDirIterator>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <atomic>

namespace {

// A folder backend that also tracks how many downloads run at once and can fail with an error.
class TrackingBackend : public FolderBackend {
public:
    using FolderBackend::FolderBackend;
    // active counts downloads in progress; maxActive keeps the highest value seen, which
    // atMostTwoDownloads compares with the download gate's limit.
    int active = 0;
    int maxActive = 0;
    // Normalised remote paths for which get throws instead of returning false, so a lost
    // connection can be told apart from a refused file.
    QStringList throwingPaths;

    // The size argument is unnamed and never passed on; the base get always runs without it.
    QCoro::Task<bool> get(QString remote, QString local, AfcOwner owner = nullptr,
                          std::optional<qint64> = std::nullopt) override {
        // The throw comes before active is raised, so the counters stay balanced for throwing
        // paths.
        if (throwingPaths.contains(norm(remote)))
            throw MessageException("connection lost");
        ++active;
        maxActive = std::max(maxActive, active);
        const bool ok = co_await FolderBackend::get(remote, local, owner);
        --active;
        co_return ok;
    }

    // Fetches under "/PhotoData/" are phone thumbnail lookups, as opposed to original downloads.
    QStringList phoneThumbFetches() const { return fetched.filter("/PhotoData/"); }
};

// Holds the first download of one path half-written, the way a tool writing into an open file would, until
// released; then writes the rest into the same open file.
class HalfWayBackend : public TrackingBackend {
public:
    using TrackingBackend::TrackingBackend;
    // heldPath names the one remote path whose first download is held. holding becomes true once
    // half the file is on disk, and the test sets released to let the download finish.
    QString heldPath;
    bool holding = false;
    bool released = false;

    QCoro::Task<bool> get(QString remote, QString local, AfcOwner owner = nullptr,
                          std::optional<qint64> = std::nullopt) override {
        // Other paths, and any later download of the held path (holding or released already true),
        // take the normal route through the tracking counters.
        if (norm(remote) != heldPath || holding || released)
            co_return co_await TrackingBackend::get(remote, local, owner);
        // Recorded here because this branch does not go through the base get.
        fetched << norm(remote);
        const QByteArray content = readFile(localPath(remote));
        QFile out(local);
        if (!out.open(QIODevice::WriteOnly))
            co_return false;
        // Half of the bytes: a 1000-byte file leaves 500 on disk while held.
        out.write(content.left(content.size() / 2));
        out.flush();
        holding = true;
        // Polls every 5 ms with a single-shot timer. The event loop keeps turning meanwhile, which
        // lets the test clear the cache or start other requests during the hold.
        while (!released) {
            QTimer tick;
            tick.setSingleShot(true);
            tick.start(5);
            co_await tick;
        }
        // The rest goes through the same open handle, so on a POSIX file system it follows the
        // file wherever it was renamed meanwhile.
        out.write(content.mid(content.size() / 2));
        out.close();
        co_return true;
    }
};

// Every file under the cache folder, by path relative to it.
QStringList cacheFiles() {
    // Hidden files are included so dot-named leftovers count. The list is sorted so comparisons do
    // not depend on the order of iteration.
    QStringList files;
    const QDir base(AppPaths::cacheDir());
    QDirIterator it(base.path(), QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << base.relativeFilePath(it.next());
    files.sort();
    return files;
}

QString fixtures() {
    // One temporary folder serves the whole run: it is created on the first call and removed at
    // program exit.
    static QTemporaryDir dir;
    return dir.path();
}

QString fixture(const QString &name) {
    return fixtures() + "/" + name;
}

void run(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    // Allows 30 s per tool run; on failure, the message names the command line.
    QVERIFY2(p.waitForFinished(30000) && p.exitCode() == 0, qPrintable(program + " " + args.join(' ')));
}

QSize imageSize(const QString &path) {
    return QImageReader(path).size();
}
QByteArray imageFormat(const QString &path) {
    // format() is empty when Qt has no reader for the file, as initTestCase checks for the HEIC
    // fixture.
    return QImageReader(path).format();
}

// A folder with links to the converters that the tests mean, set as the only search path.
class ConverterPath {
public:
    // Links the ImageMagick 6 binary and ffmpeg into a private folder and points PATH at that
    // folder alone. With both flags false, no converter can be found.
    explicit ConverterPath(bool withImageMagick = true, bool withFfmpeg = true) {
        if (withImageMagick)
            QFile::link("/usr/bin/convert-im6.q16", _dir.filePath("convert-im6.q16"));
        if (withFfmpeg)
            QFile::link("/usr/bin/ffmpeg", _dir.filePath("ffmpeg"));
        // _env is declared after _dir, so it is destroyed before the folder is removed.
        _env = std::make_unique<ScopedEnv>("PATH", _dir.path());
    }
    QString path() const { return _dir.path(); }

private:
    QTemporaryDir _dir;
    std::unique_ptr<ScopedEnv> _env;
};

// An ImageMagick stand-in that records its arguments and how many runs overlap, then runs the real one.
// It reads a .dng as the TIFF the tests make (the raw delegate ImageMagick 6 wants is not packaged).
class RecordingConverter {
public:
    // Each run lasts at least holdSeconds, so that overlapping runs can be seen.
    explicit RecordingConverter(const QString &holdSeconds = "0") {
        // Each run creates a file named after its process id in "running", appends the number of
        // running copies to "overlap" and its arguments to "args", then sleeps HOLD seconds. It
        // then runs the real converter and removes its file, exiting with the converter's code.
        // PATH is reset inside so that sleep, ls and wc come from the system folders rather than
        // this one.
        QString script = QStringLiteral(R"(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
mkdir -p "$here/running"
touch "$here/running/$$"
ls "$here/running" | wc -l >> "$here/overlap"
echo "$@" >> "$here/args"
sleep HOLD
src=$1
shift
case "$src" in *.dng) src="tiff:$src" ;; esac
/usr/bin/convert-im6.q16 "$src" "$@"
code=$?
rm -f "$here/running/$$"
exit $code
)");
        // HOLD becomes the sleep length; "0.3" in atMostThreeConverterRuns keeps runs alive long
        // enough to overlap.
        script.replace("HOLD", holdSeconds);
        const QString path = _dir.filePath("convert-im6.q16");
        writeFile(path, script.toUtf8());
        // Owner execute permission, without which the service could not run the script.
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
        // ffmpeg is linked as well, so video items still convert while this PATH is set.
        QFile::link("/usr/bin/ffmpeg", _dir.filePath("ffmpeg"));
        _env = std::make_unique<ScopedEnv>("PATH", _dir.path());
    }
    QStringList args() const {
        // One line per run, in the order in which the runs wrote their arguments.
        return QString::fromUtf8(readFile(_dir.filePath("args"))).split('\n', Qt::SkipEmptyParts);
    }
    // The highest number of copies that any run saw running at its start, or 0 when nothing ran.
    int maxOverlap() const {
        int most = 0;
        for (const QString &n :
             QString::fromUtf8(readFile(_dir.filePath("overlap"))).split('\n', Qt::SkipEmptyParts))
            most = std::max(most, n.trimmed().toInt());
        return most;
    }

private:
    QTemporaryDir _dir;
    std::unique_ptr<ScopedEnv> _env;
};

// One test's world: a private cache folder, a phone media area and a service over it.
struct World {
    // Members are initialised in declaration order, so the home folder and media area exist before
    // the backend and service are built over them.
    TestHome home;
    QTemporaryDir media;
    std::shared_ptr<TrackingBackend> backend = std::make_shared<TrackingBackend>(media.path());
    // No runner is passed, so converters come from this process's own PATH.
    // convertersThroughTheRunnersEnvironment relies on this difference.
    std::shared_ptr<ThumbnailService> service =
        ThumbnailService::create("00008110-000A1B2C3D4E5F60", nullptr, backend);

    // Copies the fixture to the media area at devicePath, which must start with "/". The returned
    // item carries the copy's size and modification time.
    MediaItemPtr add(const QString &devicePath, const QString &fixtureName, MediaType type) {
        const QString local = media.path() + devicePath;
        QDir().mkpath(QFileInfo(local).absolutePath());
        QFile::copy(fixture(fixtureName), local);
        return std::make_shared<MediaItem>(devicePath, QFileInfo(devicePath).fileName(),
                                           QFileInfo(local).size(), QFileInfo(local).lastModified(), type);
    }
    // Phone thumbnails lie at /PhotoData/Thumbnails/<version><device path>/<name>, for example
    // under V2 for "/DCIM/100APPLE/IMG_0001.HEIC" with the name "5005.JPG".
    void addPhoneThumb(const QString &version, const QString &devicePath, const QString &name,
                       const QByteArray &content) {
        writeFile(media.path() + "/PhotoData/Thumbnails/" + version + devicePath + "/" + name, content);
    }
    // cacheDir and fullDir are coroutines run to the end by sync. cacheFolders shows that they
    // also create the folders.
    QString thumbs() { return sync(service->cacheDir()); }
    QString full() { return sync(service->fullDir()); }
    QString inThumbs(const MediaItemPtr &item, const QString &suffix) {
        // Cache names are keyFor of the device path plus a suffix (".jpg", ".png", ".miss",
        // ".orig", "_preview.jpg") in the thumbnail folder, or plus the item's own extension in
        // the full folder.
        return thumbs() + "/" + ThumbnailService::keyFor(item->path()) + suffix;
    }
    QString inFull(const MediaItemPtr &item) {
        return full() + "/" + ThumbnailService::keyFor(item->path()) + item->extension();
    }
};

QCoro::Task<QList<std::optional<QString>>> originalsTogether(std::shared_ptr<ThumbnailService> service,
                                                             QList<MediaItemPtr> items) {
    // Every task is created before any is awaited, and QCoro tasks start running at creation, so
    // the requests overlap.
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (const MediaItemPtr &item : items)
        tasks.push_back(service->original(item));
    QList<std::optional<QString>> results;
    for (auto &task : tasks)
        results.append(co_await task);
    co_return results;
}

QCoro::Task<QList<std::optional<QString>>> thumbnailsTogether(std::shared_ptr<ThumbnailService> service,
                                                              QList<MediaItemPtr> items) {
    // Same pattern as originalsTogether, for thumbnails, so that conversions compete for the
    // converter gate.
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (const MediaItemPtr &item : items)
        tasks.push_back(service->thumbnail(item));
    QList<std::optional<QString>> results;
    for (auto &task : tasks)
        results.append(co_await task);
    co_return results;
}

// Two waiters on one failing download; both must see the error.
QCoro::Task<int> errorsOfTwo(std::shared_ptr<ThumbnailService> service, MediaItemPtr item) {
    // Both requests start before either is awaited, so both are waiting while the one failing
    // download runs.
    auto first = service->original(item);
    auto second = service->thumbnail(item);
    int errors = 0;
    try {
        // Only ZarnicException is counted; any other exception type escapes and fails the test.
        co_await first;
    } catch (const ZarnicException &) {
        ++errors;
    }
    try {
        co_await second;
    } catch (const ZarnicException &) {
        ++errors;
    }
    co_return errors;
}

} // namespace

class TestThumbnailService : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppPaths::applyNames();
        QImage small(64, 48, QImage::Format_RGB32);
        small.fill(QColor(200, 40, 40));
        QVERIFY(small.save(fixture("small.jpg"), "JPEG"));
        QVERIFY(small.save(fixture("small.png"), "PNG"));
        // Quality 50 makes phone_a's bytes differ from small.jpg's. phone_b is green rather than
        // red, so a byte comparison shows which file was served.
        QVERIFY(small.save(fixture("phone_a.jpg"), "JPEG", 50));
        small.fill(QColor(20, 200, 40));
        QVERIFY(small.save(fixture("phone_b.jpg"), "JPEG", 50));
        // Noise does not compress: a 1000 x 1000 JPEG at full quality is well above 1,536,000 bytes.
        QImage noise(1000, 1000, QImage::Format_RGB32);
        auto *rng = QRandomGenerator::global();
        for (int y = 0; y < noise.height(); ++y) {
            // Each pixel is opaque, with 24 random bits of colour.
            auto *line = reinterpret_cast<quint32 *>(noise.scanLine(y));
            for (int x = 0; x < noise.width(); ++x)
                line[x] = 0xff000000u | (rng->generate() & 0xffffffu);
        }
        QVERIFY(noise.save(fixture("large.jpg"), "JPEG", 100));
        QVERIFY(QFileInfo(fixture("large.jpg")).size() > ThumbnailService::largePhotoBytes);
        const QString im = "/usr/bin/convert-im6.q16";
        // A 640x480 gradient written under a .heic name. Qt cannot read the result (checked
        // below), so only a converter can shrink it.
        run(im, {"-size", "640x480", "gradient:red-blue", fixture("photo.heic")});
        run(im, {"-size", "640x480", "gradient:yellow-green", "-compress", "zip", fixture("photo.tif")});
        // The "tiff:" prefix writes TIFF under the .dng name; RecordingConverter reads .dng
        // sources back the same way. At 2100x700, it shows how previews shrink wide images.
        run(im,
            {"-size", "2100x700", "gradient:white-black", "-compress", "zip", "tiff:" + fixture("raw.dng")});
        // Half a second of a 160x120 test pattern at 10 frames a second. Video thumbnails and
        // previews of it come out larger than the source.
        run("/usr/bin/ffmpeg",
            {"-y", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "0.5",
             "-pix_fmt", "yuv420p", "-c:v", "mpeg4", fixture("clip.mov")});
        QCOMPARE(imageFormat(fixture("photo.heic")),
                 QByteArray()); // Qt cannot read it; only the converter can
    }

    void keyFor_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("key");
        // Each key is 16 lowercase hex digits. The rows cover the empty path, a value whose top
        // bit is cleared, a key with a leading zero digit kept, and non-ASCII characters hashed as
        // their UTF-8 bytes.
        QTest::newRow("empty") << ""
                               << "4bf29ce484222325";
        QTest::newRow("abc, top bit cleared") << "abc"
                                              << "671fa2190541574b";
        QTest::newRow("padded") << "/DCIM/100APPLE/IMG_0081.JPG"
                                << "0046b1b2b59e5b9e";
        QTest::newRow("utf-8 bytes") << "/DCIM/100APPLE/عکس_۱.JPG"
                                     << "5a213ff5d79edfa1";
    }
    void keyFor() {
        QFETCH(QString, path);
        QFETCH(QString, key);
        QCOMPARE(ThumbnailService::keyFor(path), key);
    }

    void cacheFolders() {
        World w;
        const QString base = AppPaths::cacheDir();
        QVERIFY(base.startsWith(w.home.path()));
        // The folders are per device: <cache>/thumbs/<udid> and <cache>/full/<udid>.
        QCOMPARE(w.thumbs(), base + "/thumbs/00008110-000A1B2C3D4E5F60");
        QCOMPARE(w.full(), base + "/full/00008110-000A1B2C3D4E5F60");
        QVERIFY(QFileInfo(w.thumbs()).isDir());
        QVERIFY(QFileInfo(w.full()).isDir());
        // A udid containing "../" must raise ZarnicException and create nothing outside the cache
        // folder.
        ThumbnailService hostile("../escape");
        QVERIFY_THROWS_EXCEPTION(ZarnicException, sync(hostile.cacheDir()));
        QVERIFY(!QFileInfo::exists(base + "/escape"));
    }

    void phoneThumbnailInFileOrder() {
        World w;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.HEIC", "photo.heic", MediaType::photo);
        // Only the names 5003 and 5004 exist. The fetch list below shows the service asks for 5005
        // first, then 5003, stops at the first it finds, and never asks for 5004.
        w.addPhoneThumb("V2", item->path(), "5003.JPG", readFile(fixture("phone_a.jpg")));
        w.addPhoneThumb("V2", item->path(), "5004.JPG", readFile(fixture("phone_b.jpg")));

        const auto thumb = sync(w.service->thumbnail(item));
        QCOMPARE(thumb, std::optional<QString>(w.inThumbs(item, ".jpg")));
        QCOMPARE(readFile(*thumb), readFile(fixture("phone_a.jpg")));
        QCOMPARE(w.backend->fetched,
                 (QStringList{"/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0001.HEIC/5005.JPG",
                              "/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0001.HEIC/5003.JPG"}));
        // A found phone thumbnail sets deviceThumbsOk and remembers the version folder that held
        // it.
        QCOMPARE(w.service->deviceThumbsOk, std::optional<bool>(true));
        QCOMPARE(w.service->deviceThumbVersion, QString("V2"));

        // The second call is answered from the cache; getCalls stays at 2, the missing 5005 and
        // the found 5003.
        QCOMPARE(sync(w.service->thumbnail(item)), thumb);
        QCOMPARE(w.backend->getCalls, 2);
    }

    void phoneThumbnailsUnderV1Only() {
        World w;
        const auto first = w.add("/DCIM/100APPLE/IMG_0001.JPG", "small.jpg", MediaType::photo);
        const auto second = w.add("/DCIM/100APPLE/IMG_0002.JPG", "small.jpg", MediaType::photo);
        w.addPhoneThumb("V1", first->path(), "5005.JPG", readFile(fixture("phone_a.jpg")));
        w.addPhoneThumb("V2", second->path(), "5005.JPG", readFile(fixture("phone_b.jpg")));
        w.addPhoneThumb("V1", second->path(), "5005.JPG", readFile(fixture("phone_a.jpg")));

        QVERIFY(sync(w.service->thumbnail(first)));
        QCOMPARE(w.backend->phoneThumbFetches().size(), 4); // three names under V2, then V1's first
        // The version that answered is remembered for later items.
        QCOMPARE(w.service->deviceThumbVersion, QString("V1"));

        w.backend->fetched.clear();
        const auto thumb = sync(w.service->thumbnail(second));
        // Only V1 is asked for the second item, even though V2 holds a thumbnail for it. The
        // content check confirms that phone_a, from V1, was served.
        QCOMPARE(w.backend->fetched,
                 QStringList{"/PhotoData/Thumbnails/V1/DCIM/100APPLE/IMG_0002.JPG/5005.JPG"});
        QCOMPARE(readFile(*thumb), readFile(fixture("phone_a.jpg")));
    }

    void phoneThumbnailsGivenUpAfterEightItems() {
        ConverterPath converters;
        World w;
        QList<MediaItemPtr> items;
        // Nine small PNGs with no phone thumbnails at all. Each serves as its own thumbnail once
        // downloaded, as the inFull comparison shows.
        for (int i = 1; i <= 9; ++i)
            items << w.add(QString("/DCIM/100APPLE/IMG_%1.PNG").arg(i, 4, 10, QChar('0')), "small.png",
                           MediaType::photo);
        // Each of the first eight items misses under both versions: three names under each, six
        // fetches per item, 48 in all. The verdict stays unset until the eighth miss and then
        // turns false.
        for (int i = 0; i < 8; ++i) {
            QCOMPARE(w.service->deviceThumbsOk, std::optional<bool>());
            QCOMPARE(sync(w.service->thumbnail(items[i])), std::optional<QString>(w.inFull(items[i])));
            QCOMPARE(w.service->deviceThumbMisses, i + 1);
        }
        QCOMPARE(w.backend->phoneThumbFetches().size(), 8 * 6);
        QCOMPARE(w.service->deviceThumbsOk, std::optional<bool>(false));

        w.backend->fetched.clear();
        QVERIFY(sync(w.service->thumbnail(items[8])));
        // With the verdict false, the ninth item costs one download, its original, and no
        // thumbnail lookups.
        QCOMPARE(w.backend->fetched, QStringList{items[8]->path()});

        // clearCache forgets the verdict and the miss count, so the next item is looked up on the
        // phone again: six fetches.
        sync(w.service->clearCache());
        QCOMPARE(w.service->deviceThumbsOk, std::optional<bool>());
        QCOMPARE(w.service->deviceThumbMisses, 0);
        w.backend->fetched.clear();
        QVERIFY(sync(w.service->thumbnail(items[0])));
        QCOMPARE(w.backend->phoneThumbFetches().size(), 6);
    }

    // Fetches that failed because the phone was away say nothing about its thumbnails: nine items asked while
    // it is unplugged give up nothing, fetch no original and leave no marker; once it is back its own
    // thumbnails are used.
    void phoneAwayIsNoMissingPhoneThumbnail() {
        // The rig runs a simulated phone behind the "afcclient" tool. Its media area holds both
        // the originals and V2 thumbnails for nine items.
        PhoneRig rig(QStringList{"afcclient"});
        AppPaths::applyNames();
        QList<MediaItemPtr> items;
        for (int i = 1; i <= 9; ++i) {
            const QString path = QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0'));
            rig.phone.addMedia(rig.udid, path, readFile(fixture("small.jpg")));
            rig.phone.addMedia(rig.udid, "/PhotoData/Thumbnails/V2" + path + "/5005.JPG",
                               readFile(fixture("phone_a.jpg")));
            items << std::make_shared<MediaItem>(path, QFileInfo(path).fileName(),
                                                 QFileInfo(fixture("small.jpg")).size(),
                                                 QDateTime::currentDateTime(), MediaType::photo);
        }
        auto backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(backend->open());
        auto service = ThumbnailService::create(rig.udid, &rig.runner, backend);

        // No device attached: every afcclient run now fails as if the phone were away.
        rig.phone.setAttached({});
        for (const MediaItemPtr &item : items) {
            const ThumbnailService::Answer answer = sync(service->thumbnailAnswer(item));
            QCOMPARE(answer.file, std::optional<QString>());
            // retry true marks the empty answer as one that may change when asked again.
            QVERIFY2(answer.retry, qPrintable(item->path()));
        }
        QCOMPARE(service->deviceThumbsOk, std::optional<bool>());
        QCOMPARE(service->deviceThumbMisses, 0);
        // No original download was even attempted while the phone was away.
        QCOMPARE(rig.runsOf("afcclient").filter(" get /DCIM/").size(), 0);
        QCOMPARE(cacheFiles().filter(QRegularExpression("\\.(miss|orig)$")), QStringList());

        rig.phone.setAttached({rig.udid});
        for (const MediaItemPtr &item : items) {
            const std::optional<QString> thumb = sync(service->thumbnail(item));
            QVERIFY2(thumb, qPrintable(item->path()));
            QCOMPARE(readFile(*thumb), readFile(fixture("phone_a.jpg")));
        }
        // Once the phone is back, each item's own V2 thumbnail is served and the verdict becomes
        // true.
        QCOMPARE(service->deviceThumbsOk, std::optional<bool>(true));
    }

    // A fetch that failed with the phone away counts as no missing phone thumbnail, also when another run
    // finds the phone back before that fetch has ended (its copy's check is held meanwhile).
    void phoneAwayStaysAwayWhenAnotherRunFindsThePhone() {
        PhoneRig rig(QStringList{"afcclient"});
        AppPaths::applyNames();
        const QString path = "/DCIM/100APPLE/IMG_0001.JPG";
        rig.phone.addMedia(rig.udid, path, readFile(fixture("small.jpg")));
        const auto item = std::make_shared<MediaItem>(path, "IMG_0001.JPG", QFileInfo(fixture("small.jpg")).size(),
                                                      QDateTime::currentDateTime(), MediaType::photo);
        auto backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(backend->open());
        auto service = ThumbnailService::create(rig.udid, &rig.runner, backend);
        // The first fetch's local calls: the target made ready, then its check, which waits for the test.
        const auto held = std::make_shared<HeldCall>();
        const auto calls = std::make_shared<std::atomic<int>>(0);
        // The hook counts the backend's local calls from zero. The second one, numbered 1, is the
        // check that follows the first fetch, and it is held until the test releases it. The
        // counter is shared with the hook through an atomic.
        backend->localCallHook = [held, calls] {
            if (calls->fetch_add(1) == 1)
                held->hold();
        };
        rig.phone.setAttached({});
        auto asking = service->thumbnailAnswer(item);
        QVERIFY(QTest::qWaitFor([&] { return held->holding() == 1; }, 20000));
        // The first fetch has already failed with the phone away, so the backend reports the
        // device gone.
        QVERIFY(backend->deviceGone());
        rig.phone.setAttached({rig.udid});
        // A successful run from outside the held request clears deviceGone before the held check
        // resumes. The service must still treat the earlier failure as the phone being away.
        QVERIFY(sync(backend->exists(path)));
        QVERIFY(!backend->deviceGone());
        held->release();
        QVERIFY(QTest::qWaitFor([&] { return asking.isReady(); }, 20000));
        const ThumbnailService::Answer answer = sync(asking);
        // An empty answer that asks for a retry, with neither the miss count nor the verdict
        // changed.
        QVERIFY(!answer.file && answer.retry);
        QCOMPARE(service->deviceThumbMisses, 0);
        QCOMPARE(service->deviceThumbsOk, std::optional<bool>());
    }

    // A phone thumbnail costs one tool run: its whole file lies under the thumbnail's name, with no question
    // for its size; one that the tool could not give leaves nothing there.
    void phoneThumbnailInOneRun() {
        PhoneRig rig(QStringList{"afcclient"});
        AppPaths::applyNames();
        QList<MediaItemPtr> items;
        for (int i = 1; i <= 2; ++i) {
            const QString path = QString("/DCIM/100APPLE/IMG_000%1.JPG").arg(i);
            rig.phone.addMedia(rig.udid, path, readFile(fixture("small.jpg")));
            items << std::make_shared<MediaItem>(path, QFileInfo(path).fileName(),
                                                 QFileInfo(fixture("small.jpg")).size(),
                                                 QDateTime::currentDateTime(), MediaType::photo);
        }
        rig.phone.addMedia(rig.udid, "/PhotoData/Thumbnails/V2" + items[0]->path() + "/5005.JPG",
                           readFile(fixture("phone_a.jpg")));
        rig.phone.addMedia(rig.udid, "/PhotoData/Thumbnails/V2" + items[1]->path() + "/5005.JPG",
                           readFile(fixture("phone_a.jpg")));
        // Makes the rig cut short the tool's download of the second item's 5005 thumbnail.
        rig.phone.setKnob(rig.udid, "afc_get_cut", ("/PhotoData/Thumbnails/V2" + items[1]->path() + "/5005.JPG").toUtf8());
        auto backend = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(backend->open());
        auto service = ThumbnailService::create(rig.udid, &rig.runner, backend);
        // A true verdict sends the service straight to the phone thumbnail.
        service->deviceThumbsOk = true;
        const int before = rig.runsOf("afcclient").size();
        const std::optional<QString> thumb = sync(service->thumbnail(items[0]));
        QVERIFY(thumb);
        QCOMPARE(readFile(*thumb), readFile(fixture("phone_a.jpg")));
        // Exactly one tool run: a get straight to the thumbnail's name plus ".part", with no size
        // query beforehand.
        QCOMPARE(rig.runsOf("afcclient").mid(before),
                 QStringList{"afcclient -u U1 -- get /PhotoData/Thumbnails/V2" + items[0]->path() +
                             "/5005.JPG " + *thumb + ".part"});

        // Cut off half-way: the tool says so, the other names are not there, and the original is fetched
        // instead (with the listing's size, so without a question either).
        const int cutBefore = rig.runsOf("afcclient").size();
        const std::optional<QString> other = sync(service->thumbnail(items[1]));
        QVERIFY(other);
        QCOMPARE(readFile(*other), readFile(fixture("small.jpg")));
        const QStringList runs = rig.runsOf("afcclient").mid(cutBefore);
        // Four runs: the cut-off 5005 fetch, two fetches of names that do not exist, then the
        // original by its device path.
        QCOMPARE(runs.size(), 4);
        QCOMPARE(runs.filter(" get /PhotoData/").size(), 3);
        QVERIFY2(runs[3].contains(" get " + items[1]->path() + " "), qPrintable(runs.join('\n')));
        // Nothing is left under the thumbnail's .jpg name. The small original itself serves, as
        // its content shows.
        QVERIFY(!QFileInfo::exists(sync(service->cacheDir()) + "/" + ThumbnailService::keyFor(items[1]->path()) +
                                   ".jpg"));
        // Leftover ".part" files are removed as well.
        QCOMPARE(cacheFiles().filter(".part"), QStringList());
    }

    // Whether an answer of nothing may change when asked again: a failed download may, a marker or a
    // converter that failed on the file may not.
    void answersTellWhetherAskingAgainMayHelp() {
        World w;
        // A false verdict skips phone thumbnails, so each item goes straight to its original.
        w.service->deviceThumbsOk = false;
        const auto refused = w.add("/DCIM/100APPLE/IMG_0001.JPG", "small.jpg", MediaType::photo);
        const auto marked = w.add("/DCIM/100APPLE/IMG_0002.JPG", "small.jpg", MediaType::photo);
        const auto converted = w.add("/DCIM/100APPLE/IMG_0003.HEIC", "photo.heic", MediaType::photo);
        w.backend->failingPaths << refused->path();
        writeFile(w.inThumbs(marked, ".miss"), {});
        // Scripted tools: convert-im6.q16 exits with 1 and a decode-delegate error. With PATH
        // pointing only there, the HEIC item cannot convert.
        CannedTools canned(helperPath("canned"));
        canned.set("convert-im6.q16", {.err = "convert-im6.q16: no decode delegate", .exitCode = 1});
        ScopedEnv path("PATH", canned.dir());
        const ThumbnailService::Answer failed = sync(w.service->thumbnailAnswer(refused));
        QVERIFY(!failed.file && failed.retry);
        const ThumbnailService::Answer missing = sync(w.service->thumbnailAnswer(marked));
        // A ".miss" marker is a lasting answer: nothing is fetched and no retry is offered.
        QVERIFY(!missing.file && !missing.retry);
        const ThumbnailService::Answer unconvertible = sync(w.service->thumbnailAnswer(converted));
        // A converter that failed on the file is lasting too, unlike a download that was refused.
        QVERIFY(!unconvertible.file && !unconvertible.retry);
        w.backend->failingPaths.clear();
        // Once refusals stop, the same item downloads. Being a small JPEG, it serves as itself and
        // the answer is final.
        const ThumbnailService::Answer fetched = sync(w.service->thumbnailAnswer(refused));
        QCOMPARE(fetched.file, std::optional<QString>(w.inFull(refused)));
        QVERIFY(!fetched.retry);
    }

    // A request that gives its converter turn up runs no converter and leaves no marker; one that lets the
    // others go first converts after them.
    void converterTurnGivenUpOrPassedOn() {
        World w;
        w.service->deviceThumbsOk = false;
        QList<MediaItemPtr> items;
        for (int i = 1; i <= 3; ++i)
            items << w.add(QString("/DCIM/100APPLE/IMG_000%1.HEIC").arg(i), "photo.heic", MediaType::photo);
        // Originals are downloaded first, so the conversions below wait only on the converter
        // gate.
        for (const MediaItemPtr &item : items)
            QVERIFY(sync(w.service->original(item)));
        RecordingConverter converter;
        // One converter free: the turns are taken one after the other.
        auto take = [](AsyncSemaphore &gate) -> QCoro::Task<> { co_await gate.acquire(); };
        sync(take(w.service->toolGate));
        sync(take(w.service->toolGate));
        using Decision = ThumbnailService::ConverterTurn::Decision;
        int asked = 0;
        ThumbnailService::ConverterTurn giveUp;
        giveUp.decide = [] { return Decision::giveUp; };
        ThumbnailService::ConverterTurn laterOnce;
        // Answers later on the first ask and take on the second, so asked ends at 2.
        laterOnce.decide = [&asked] { return ++asked == 1 ? Decision::later : Decision::take; };
        // Started in order: the first gives up when its turn comes, the second passes its turn on,
        // and the third takes it. The second is then asked again and converts. The recorded
        // arguments show the third ran before the second.
        auto first = w.service->thumbnailAnswer(items[0], giveUp);
        auto second = w.service->thumbnailAnswer(items[1], laterOnce);
        auto third = w.service->thumbnailAnswer(items[2]);
        QVERIFY(
            QTest::qWaitFor([&] { return first.isReady() && second.isReady() && third.isReady(); }, 60000));
        const ThumbnailService::Answer gaveUp = sync(first);
        QVERIFY(!gaveUp.file && gaveUp.retry);
        // Giving up writes no marker and leaves the answer open to a retry.
        QVERIFY(!QFileInfo::exists(w.inThumbs(items[0], ".miss")));
        QCOMPARE(sync(second).file, std::optional<QString>(w.inThumbs(items[1], ".jpg")));
        QCOMPARE(sync(third).file, std::optional<QString>(w.inThumbs(items[2], ".jpg")));
        QCOMPARE(asked, 2);
        // The third went before the second, which had passed its turn on.
        const QStringList args = converter.args();
        QCOMPARE(args.size(), 2);
        QVERIFY(args[0].contains(ThumbnailService::keyFor(items[2]->path())));
        QVERIFY(args[1].contains(ThumbnailService::keyFor(items[1]->path())));
        // Returns the two permits taken above, so the gate is back to three.
        w.service->toolGate.release();
        w.service->toolGate.release();
    }

    void smallPhotoIsItsOwnThumbnail_data() {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("devicePath");
        QTest::newRow("jpeg") << "small.jpg"
                              << "/DCIM/100APPLE/IMG_0001.JPG";
        QTest::newRow("png") << "small.png"
                             << "/DCIM/100APPLE/IMG_0002.PNG";
    }
    void smallPhotoIsItsOwnThumbnail() {
        QFETCH(QString, fixtureName);
        QFETCH(QString, devicePath);
        ConverterPath converters;
        World w;
        w.service->deviceThumbsOk = false;
        const auto item = w.add(devicePath, fixtureName, MediaType::photo);

        const auto thumb = sync(w.service->thumbnail(item));
        // A small JPEG or PNG is its own thumbnail. The answer is the downloaded original, marked
        // by ".orig", with no converted .jpg and no ".part" left over.
        QCOMPARE(thumb, std::optional<QString>(w.inFull(item)));
        QCOMPARE(readFile(*thumb), readFile(fixture(fixtureName)));
        QVERIFY(QFileInfo::exists(w.inThumbs(item, ".orig")));
        QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".jpg")));
        QVERIFY(!QFileInfo::exists(*thumb + ".part"));

        // The marker sends the next call to the original, which is on disk already.
        QCOMPARE(sync(w.service->thumbnail(item)), thumb);
        // The second call follows the marker to the original already on disk, with no new
        // download.
        QCOMPARE(w.backend->getCalls, 1);
        // With the original deleted, the marker still applies. The service downloads the original
        // again (getCalls 2) instead of converting.
        QFile::remove(*thumb);
        QCOMPARE(sync(w.service->thumbnail(item)), thumb);
        QCOMPARE(w.backend->getCalls, 2);
        QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".jpg")));
    }

    void convertedThumbnails_data() {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<MediaType>("type");
        QTest::addColumn<QSize>("size");
        // Thumbnails fit within 512x512 and keep their aspect. The 1000x1000 noise image becomes
        // 512x512, 640x480 becomes 512x384, and the 160x120 video is enlarged to 512x384.
        QTest::newRow("large jpeg") << "large.jpg"
                                    << "/DCIM/100APPLE/IMG_0001.JPG" << MediaType::photo << QSize(512, 512);
        QTest::newRow("heic") << "photo.heic"
                              << "/DCIM/100APPLE/IMG_0002.HEIC" << MediaType::photo << QSize(512, 384);
        QTest::newRow("live photo heic")
            << "photo.heic"
            << "/DCIM/100APPLE/IMG_0003.HEIC" << MediaType::livePhoto << QSize(512, 384);
        QTest::newRow("tiff") << "photo.tif"
                              << "/DCIM/100APPLE/IMG_0004.TIF" << MediaType::photo << QSize(512, 384);
        QTest::newRow("video") << "clip.mov"
                               << "/DCIM/100APPLE/IMG_0005.MOV" << MediaType::video << QSize(512, 384);
    }
    void convertedThumbnails() {
        QFETCH(QString, fixtureName);
        QFETCH(QString, devicePath);
        QFETCH(MediaType, type);
        QFETCH(QSize, size);
        ConverterPath converters;
        World w;
        w.service->deviceThumbsOk = false;
        const auto item = w.add(devicePath, fixtureName, type);

        const auto thumb = sync(w.service->thumbnail(item));
        QCOMPARE(thumb, std::optional<QString>(w.inThumbs(item, ".jpg")));
        QCOMPARE(imageFormat(*thumb), QByteArray("jpeg"));
        QCOMPARE(imageSize(*thumb), size);
        // A converted thumbnail leaves no marker, and the original stays whole in the full folder.
        QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".orig")));
        QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".miss")));
        QCOMPARE(readFile(w.inFull(item)), readFile(fixture(fixtureName)));
    }

    void convertersMissing_data() {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<MediaType>("type");
        QTest::addColumn<bool>("originalServes");
        // Without converters, a large JPEG falls back to its own original with a ".orig" marker.
        // HEIC, TIFF, video and other kinds get no answer and an empty ".miss" marker.
        QTest::newRow("large jpeg") << "large.jpg"
                                    << "/DCIM/100APPLE/IMG_0001.JPG" << MediaType::photo << true;
        QTest::newRow("heic") << "photo.heic"
                              << "/DCIM/100APPLE/IMG_0002.HEIC" << MediaType::photo << false;
        QTest::newRow("tiff") << "photo.tif"
                              << "/DCIM/100APPLE/IMG_0004.TIFF" << MediaType::photo << false;
        QTest::newRow("video") << "clip.mov"
                               << "/DCIM/100APPLE/IMG_0005.MOV" << MediaType::video << false;
        QTest::newRow("other kind") << "small.png"
                                    << "/DCIM/100APPLE/IMG_0006.AAE" << MediaType::other << false;
    }
    void convertersMissing() {
        QFETCH(QString, fixtureName);
        QFETCH(QString, devicePath);
        QFETCH(MediaType, type);
        QFETCH(bool, originalServes);
        // Neither converter is reachable. The verdict is left unset, so phone lookups run too; the
        // World's media area holds no thumbnails, so they miss.
        ConverterPath converters(false, false);
        World w;
        const auto item = w.add(devicePath, fixtureName, type);

        const auto thumb = sync(w.service->thumbnail(item));
        QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".jpg")));
        if (originalServes) {
            QCOMPARE(thumb, std::optional<QString>(w.inFull(item)));
            QVERIFY(QFileInfo::exists(w.inThumbs(item, ".orig")));
            QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".miss")));
        } else {
            QCOMPARE(thumb, std::optional<QString>());
            QCOMPARE(QFileInfo(w.inThumbs(item, ".miss")).size(), 0);
            QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".orig")));
        }
        // The next call answers from the marker, without asking the phone again.
        const int calls = w.backend->getCalls;
        QCOMPARE(sync(w.service->thumbnail(item)), thumb);
        QCOMPARE(w.backend->getCalls, calls);
    }

    // A converter that never ends is killed after its time-out and gives its permit back. That says nothing
    // about the file: no marker, and the next request converts it. One that fails on the file marks it.
    void converterCutShortOrFailing_data() {
        QTest::addColumn<CannedAnswer>("answer");
        QTest::addColumn<bool>("lasting");
        // The time-out leaves a converter time to start, also in a sanitizer build on a busy machine.
        QTest::newRow("out of time") << CannedAnswer{.sleepMs = 3600 * 1000} << false;
        QTest::newRow("fails") << CannedAnswer{.err = "convert-im6.q16: no decode delegate", .exitCode = 1} << true;
    }
    void converterCutShortOrFailing() {
        QFETCH(CannedAnswer, answer);
        QFETCH(bool, lasting);
        World w;
        w.service->deviceThumbsOk = false;
        // A 3 s time-out kills the sleeping converter. The failing one gets 60 s, so it ends by
        // its own failure and not by a kill.
        w.service->toolTimeout = lasting ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(3000);
        QList<MediaItemPtr> items;
        for (int i = 1; i <= 4; ++i)
            items << w.add(QString("/DCIM/100APPLE/IMG_000%1.HEIC").arg(i), "photo.heic", MediaType::photo);
        const auto large = w.add("/DCIM/100APPLE/IMG_0005.JPG", "large.jpg", MediaType::photo);
        {
            CannedTools canned(helperPath("canned"));
            canned.set("convert-im6.q16", answer);
            ScopedEnv path("PATH", canned.dir());
            // Four HEICs and one large JPEG are requested at once. All five reach the converter
            // (checked below), with toolGate limiting how many run together.
            auto all = thumbnailsTogether(w.service, items + QList<MediaItemPtr>{large});
            QVERIFY(QTest::qWaitFor([&] { return all.isReady(); }, 60000));
            const auto results = sync(all);
            for (int i = 0; i < items.size(); ++i)
                QCOMPARE(results[i], std::optional<QString>());
            // A large photo that could not be shrunk serves as it is.
            QCOMPARE(results[4], std::optional<QString>(w.inFull(large)));
            QCOMPARE(canned.runs("convert-im6.q16").size(), 5);
            // Every permit is back after the kills or failures.
            QCOMPARE(w.service->toolGate.permits(), 3);
            for (const auto &item : items)
                QCOMPARE(QFileInfo::exists(w.inThumbs(item, ".miss")), lasting);
            // The large photo serves as its original either way, but only a lasting failure writes
            // its ".orig" marker.
            QCOMPARE(QFileInfo::exists(w.inThumbs(large, ".orig")), lasting);
            // The tile's memo asks again only after a run that said nothing about the file.
            const ThumbnailService::Answer answer = sync(w.service->thumbnailAnswer(items[0]));
            QVERIFY(!answer.file);
            QCOMPARE(answer.retry, !lasting);
        }
        // Real converters and a long time-out. Items that were cut short now convert, and marked
        // items stay unanswered. The large photo gets its own .jpg only when no ".orig" marker was
        // written.
        ConverterPath converters;
        w.service->toolTimeout = std::chrono::seconds(120);
        for (const auto &item : items) {
            const auto again = sync(w.service->thumbnail(item));
            QCOMPARE(again.has_value(), !lasting);
            if (again)
                QCOMPARE(*again, w.inThumbs(item, ".jpg"));
        }
        QCOMPARE(sync(w.service->thumbnail(large)),
                 std::optional<QString>(lasting ? w.inFull(large) : w.inThumbs(large, ".jpg")));
    }

    // A download cut short because the phone went away (its backend closed) leaves no marker: the tile is
    // made once the phone is back.
    void noMarkerWhenThePhoneLeaves() {
        PhoneRig rig(QStringList{"afcclient"});
        AppPaths::applyNames();
        const QString devicePath = "/DCIM/100APPLE/IMG_0001.JPG";
        rig.phone.addMedia(rig.udid, devicePath, readFile(fixture("small.jpg")));
        // Slows the rig's downloads so that the backend can be closed while one is running.
        rig.phone.setKnob(rig.udid, "afc_get_slow", "60000");
        const auto item =
            std::make_shared<MediaItem>(devicePath, "IMG_0001.JPG", QFileInfo(fixture("small.jpg")).size(),
                                        QDateTime::currentDateTime(), MediaType::photo);
        auto gone = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(gone->open());
        auto service = ThumbnailService::create(rig.udid, &rig.runner, gone);
        service->deviceThumbsOk = false;
        auto pending = service->thumbnail(item);
        // Waits until the backend has a tool run in progress.
        QTRY_VERIFY_WITH_TIMEOUT(!gone->active().empty(), 10000);
        // Closing the backend ends that run. The request answers nothing and must leave no
        // ".miss".
        sync(gone->close());
        QVERIFY(QTest::qWaitFor([&] { return pending.isReady(); }, 10000));
        QCOMPARE(sync(pending), std::optional<QString>());
        const QString thumbs = sync(service->cacheDir());
        const QString key = ThumbnailService::keyFor(devicePath);
        QVERIFY(!QFileInfo::exists(thumbs + "/" + key + ".miss"));

        rig.phone.clearKnob(rig.udid, "afc_get_slow");
        // A new backend and service over the same cache find no marker. They download the item,
        // which as a small JPEG is marked ".orig".
        auto back = std::make_shared<AfcClientBackend>(rig.runner, rig.udid);
        sync(back->open());
        auto next = ThumbnailService::create(rig.udid, &rig.runner, back);
        next->deviceThumbsOk = false;
        const auto thumb = sync(next->thumbnail(item));
        QVERIFY(thumb);
        QCOMPARE(readFile(*thumb), readFile(fixture("small.jpg")));
        QVERIFY(QFileInfo::exists(thumbs + "/" + key + ".orig"));
    }

    void cachedFilesAndMarkers() {
        World w;
        const auto withPng = w.add("/DCIM/100APPLE/IMG_0001.JPG", "small.jpg", MediaType::photo);
        const auto missed = w.add("/DCIM/100APPLE/IMG_0002.JPG", "small.jpg", MediaType::photo);
        // An empty .jpg does not count as a thumbnail, so the non-empty .png beside it is served.
        writeFile(w.inThumbs(withPng, ".jpg"), {}); // empty: not a thumbnail
        writeFile(w.inThumbs(withPng, ".png"), readFile(fixture("small.png")));
        writeFile(w.inThumbs(missed, ".miss"), {});
        QCOMPARE(sync(w.service->thumbnail(withPng)), std::optional<QString>(w.inThumbs(withPng, ".png")));
        QCOMPARE(sync(w.service->thumbnail(missed)), std::optional<QString>());
        // Both answers come from the cache folder alone; the backend is never called.
        QCOMPARE(w.backend->getCalls, 0);
    }

    // A refused download leaves nothing behind, and no marker: the phone may serve the file the next time.
    void refusedDownload() {
        World w;
        w.service->deviceThumbsOk = false;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.JPG", "small.jpg", MediaType::photo);
        w.backend->failingPaths << item->path();
        // A refused download is an empty answer, not an exception.
        QCOMPARE(sync(w.service->original(item)), std::optional<QString>());
        QCOMPARE(sync(w.service->thumbnail(item)), std::optional<QString>());
        QCOMPARE(QDir(w.thumbs()).entryList(QDir::Files), QStringList());
        QCOMPARE(QDir(w.full()).entryList(QDir::Files), QStringList());
        QCOMPARE(sync(w.service->preview(item)), std::optional<QString>());
        // No record of the download is left behind to be joined later.
        QVERIFY(w.service->inFlightOriginals.isEmpty());
        w.backend->failingPaths.clear();
        // Once refusals stop, the thumbnail request downloads the original and marks it ".orig".
        QCOMPARE(sync(w.service->thumbnail(item)), std::optional<QString>(w.inFull(item)));
        QVERIFY(QFileInfo::exists(w.inThumbs(item, ".orig")));
    }

    void withoutBackend() {
        ConverterPath converters;
        World w;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.HEIC", "photo.heic", MediaType::photo);
        // With no backend, every request answers nothing and the backend object sees no call.
        w.service->backend.reset();
        QCOMPARE(sync(w.service->thumbnail(item)), std::optional<QString>());
        QCOMPARE(sync(w.service->original(item)), std::optional<QString>());
        QCOMPARE(sync(w.service->preview(item)), std::optional<QString>());
        QCOMPARE(QDir(w.thumbs()).entryList(QDir::Files), QStringList());
        QCOMPARE(w.backend->getCalls, 0);
    }

    void backendErrorReachesEveryWaiter() {
        World w;
        w.service->deviceThumbsOk = false;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.JPG", "small.jpg", MediaType::photo);
        w.backend->throwingPaths << item->path();
        // The exception reaches both waiters, the original request and the thumbnail request.
        QCOMPARE(sync(errorsOfTwo(w.service, item)), 2);
        QVERIFY_THROWS_EXCEPTION(ZarnicException, sync(w.service->preview(item)));
        QVERIFY(w.service->inFlightOriginals.isEmpty());
        QCOMPARE(QDir(w.full()).entryList(QDir::Files), QStringList());
        // Not an ordinary failure: no marker, so the item is tried again once the phone answers.
        QVERIFY(!QFileInfo::exists(w.inThumbs(item, ".miss")));
        w.backend->throwingPaths.clear();
        QCOMPARE(sync(w.service->original(item)), std::optional<QString>(w.inFull(item)));
    }

    void oneDownloadForConcurrentRequests() {
        World w;
        // 100 ms per download keeps the first running while the second request arrives, so the
        // second joins it instead of starting its own.
        w.backend->getDelayMs = 100;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.MOV", "clip.mov", MediaType::video);
        const auto results = sync(originalsTogether(w.service, {item, item}));
        QCOMPARE(w.backend->getCalls, 1);
        QCOMPARE(results[0], std::optional<QString>(w.inFull(item)));
        QCOMPARE(results[1], results[0]);
        QCOMPARE(readFile(*results[0]), readFile(fixture("clip.mov")));
        QVERIFY(w.service->inFlightOriginals.isEmpty());
        // Later requests find the file on disk.
        QCOMPARE(sync(w.service->original(item)), results[0]);
        QCOMPARE(w.backend->getCalls, 1);
    }

    void atMostTwoDownloads() {
        World w;
        // 60 ms per download makes all five requests overlap. maxActive of 2 shows the download
        // gate's limit, and the gate has both permits back afterwards.
        w.backend->getDelayMs = 60;
        QList<MediaItemPtr> items;
        for (int i = 1; i <= 5; ++i)
            items << w.add(QString("/DCIM/100APPLE/IMG_000%1.JPG").arg(i), "small.jpg", MediaType::photo);
        const auto results = sync(originalsTogether(w.service, items));
        for (int i = 0; i < items.size(); ++i)
            QCOMPARE(results[i], std::optional<QString>(w.inFull(items[i])));
        QCOMPARE(w.backend->maxActive, 2);
        QCOMPARE(w.service->downloadGate.permits(), 2);
    }

    void atMostThreeConverterRuns() {
        // Each run lasts 0.3 s, so four requests overlap, and the gate admits three at a time.
        RecordingConverter converter("0.3");
        World w;
        w.service->deviceThumbsOk = false;
        QList<MediaItemPtr> items;
        for (int i = 1; i <= 4; ++i)
            items << w.add(QString("/DCIM/100APPLE/IMG_000%1.TIF").arg(i), "photo.tif", MediaType::photo);
        const auto results = sync(thumbnailsTogether(w.service, items));
        for (int i = 0; i < items.size(); ++i)
            QCOMPARE(results[i], std::optional<QString>(w.inThumbs(items[i], ".jpg")));
        QCOMPARE(converter.args().size(), 4);
        QCOMPARE(converter.maxOverlap(), 3);
        // Written under a staging name beside the thumbnail's, with its extension, and put in place whole.
        const QString pattern =
            QRegularExpression::escape(w.inFull(items[0]) + " -resize 512x512> -quality 85 " +
                                       w.inThumbs(items[0], ".staging-")) +
            "[0-9a-f]+\\.jpg";
        QVERIFY(!converter.args().filter(QRegularExpression("^" + pattern + "$")).isEmpty());
    }

    void previews_data() {
        QTest::addColumn<QString>("fixtureName");
        QTest::addColumn<QString>("devicePath");
        QTest::addColumn<MediaType>("type");
        QTest::addColumn<bool>("isOriginal");
        QTest::addColumn<QSize>("size");
        // JPEG, PNG and TIFF previews are the original itself. HEIC, DNG and video become
        // "_preview.jpg". HEIC keeps 640x480, the 2100x700 DNG becomes 2048x683 (700 × 2048 / 2100
        // ≈ 682.7), and the 160x120 video becomes 2048x1536.
        QTest::newRow("jpeg") << "large.jpg"
                              << "/DCIM/100APPLE/IMG_0001.JPG" << MediaType::photo << true << QSize();
        QTest::newRow("png") << "small.png"
                             << "/DCIM/100APPLE/IMG_0002.PNG" << MediaType::photo << true << QSize();
        QTest::newRow("tiff") << "photo.tif"
                              << "/DCIM/100APPLE/IMG_0003.TIF" << MediaType::photo << true << QSize();
        QTest::newRow("heic, never enlarged")
            << "photo.heic"
            << "/DCIM/100APPLE/IMG_0004.HEIC" << MediaType::photo << false << QSize(640, 480);
        QTest::newRow("live photo heic")
            << "photo.heic"
            << "/DCIM/100APPLE/IMG_0005.HEIC" << MediaType::livePhoto << false << QSize(640, 480);
        QTest::newRow("dng") << "raw.dng"
                             << "/DCIM/100APPLE/IMG_0006.DNG" << MediaType::photo << false
                             << QSize(2048, 683);
        QTest::newRow("video") << "clip.mov"
                               << "/DCIM/100APPLE/IMG_0007.MOV" << MediaType::video << false
                               << QSize(2048, 1536);
    }
    void previews() {
        QFETCH(QString, fixtureName);
        QFETCH(QString, devicePath);
        QFETCH(MediaType, type);
        QFETCH(bool, isOriginal);
        QFETCH(QSize, size);
        std::optional<QString> first;
        World w;
        const auto item = w.add(devicePath, fixtureName, type);
        {
            // Real converters behind a recorder, so the rows that serve the original can show that
            // no converter ran.
            RecordingConverter converter;
            first = sync(w.service->preview(item));
            QVERIFY(first);
            if (isOriginal) {
                QCOMPARE(*first, w.inFull(item));
                QCOMPARE(converter.args(), QStringList());
            } else {
                QCOMPARE(*first, w.inThumbs(item, "_preview.jpg"));
                QCOMPARE(imageFormat(*first), QByteArray("jpeg"));
                QCOMPARE(imageSize(*first), size);
            }
        }
        // A preview made once is served from the cache, converters or not.
        ConverterPath none(false, false);
        // The cached preview comes back without converters, and getCalls of 1 shows no second
        // download.
        QCOMPARE(sync(w.service->preview(item)), first);
        QCOMPARE(w.backend->getCalls, 1);
    }

    void previewOfOtherKindAndFailedConversion() {
        ConverterPath none(false, false);
        World w;
        const auto other = w.add("/DCIM/100APPLE/IMG_0001.AAE", "small.png", MediaType::other);
        const auto heic = w.add("/DCIM/100APPLE/IMG_0002.HEIC", "photo.heic", MediaType::photo);
        // Another kind of item has no preview. A HEIC without converters has none either, and no
        // file or marker is written.
        QCOMPARE(sync(w.service->preview(other)), std::optional<QString>());
        QCOMPARE(sync(w.service->preview(heic)), std::optional<QString>());
        QVERIFY(!QFileInfo::exists(w.inThumbs(heic, "_preview.jpg")));
        QVERIFY(!QFileInfo::exists(w.inThumbs(heic, ".miss"))); // previews write no markers
    }

    void convertersThroughTheRunnersEnvironment() {
        ConverterPath converters;
        // none sets PATH after converters did, so this process finds no converter while both live.
        ConverterPath none(false, false); // the process itself finds no converter
        World w;
        w.service->deviceThumbsOk = false;
        // The runner's environment gets the converters folder as PATH, and its other search places
        // are cleared. The service built on this runner converts, while w.service, which searches
        // the process's PATH, finds nothing.
        LocatorContext context = LocatorContext::fromProcess();
        context.env.insert("PATH", converters.path());
        context.executableDir = context.workingDir = "/nonexistent";
        context.installDirs = {};
        BinaryLocator locator(std::nullopt, context);
        ProcessRunner runner(locator);
        auto service = ThumbnailService::create(w.service->udid, &runner, w.backend);
        service->deviceThumbsOk = false;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.HEIC", "photo.heic", MediaType::photo);
        QCOMPARE(sync(service->thumbnail(item)), std::optional<QString>(w.inThumbs(item, ".jpg")));
        const auto other = w.add("/DCIM/100APPLE/IMG_0002.HEIC", "photo.heic", MediaType::photo);
        QCOMPARE(sync(w.service->thumbnail(other)), std::optional<QString>());
    }

    void unsafeNameStaysOutOfTheFileSystem() {
        World w;
        w.service->deviceThumbsOk = false;
        // The item's name carries "/../" parts. original must throw before any download and create
        // nothing outside the cache.
        const auto item = std::make_shared<MediaItem>(
            "/DCIM/100APPLE/IMG_0001.JPG", "x.jpg/../../../../escaped", 10, std::nullopt, MediaType::photo);
        writeFile(w.backend->localPath(item->path()), "0123456789");
        QVERIFY_THROWS_EXCEPTION(ZarnicException, sync(w.service->original(item)));
        QCOMPARE(w.backend->getCalls, 0);
        QVERIFY(!QFileInfo::exists(AppPaths::cacheDir() + "/escaped"));
        QVERIFY(!QFileInfo::exists(w.home.path() + "/escaped"));
    }

    void cacheSizeAndClearing() {
        World w;
        // There are no cache folders yet: the size is 0, and counting does not create them.
        QCOMPARE(sync(w.service->cacheSize()), qint64(0));
        QCOMPARE(sync(ThumbnailService::cacheSizeVia(nullptr)), qint64(0));
        QVERIFY(!QFileInfo::exists(AppPaths::cacheDir() + "/thumbs"));

        const QString base = AppPaths::cacheDir();
        writeFile(base + "/thumbs/A/one.jpg", QByteArray(10, 'a'));
        writeFile(base + "/thumbs/B/two.miss", {});
        writeFile(base + "/thumbs/B/nested/three", QByteArray(20, 'b'));
        writeFile(base + "/full/A/four.mov", QByteArray(30, 'c'));
        writeFile(base + "/elsewhere.bin", QByteArray(1000, 'd'));
        QVERIFY(QFile::link(base + "/elsewhere.bin", base + "/full/A/link.bin"));
        // 10 + 0 + 20 + 30 = 60: files under thumbs and full count, nested ones included.
        // elsewhere.bin, outside both, does not count, and neither do the 1000 bytes behind the
        // link.
        QCOMPARE(sync(w.service->cacheSize()), qint64(60));
        QCOMPARE(sync(ThumbnailService::cacheSizeVia(nullptr)), qint64(60));
        QCOMPARE(sync(ThumbnailService::cacheSizeVia(w.service)), qint64(60));

        const QString thumbs = w.thumbs();
        w.service->deviceThumbsOk = true;
        w.service->deviceThumbMisses = 3;
        w.service->deviceThumbVersion = "V1";
        // Both trees go, while files beside them stay. The verdict and miss count reset, but the
        // remembered version V1 is kept.
        sync(w.service->clearCache());
        QVERIFY(!QFileInfo::exists(base + "/thumbs"));
        QVERIFY(!QFileInfo::exists(base + "/full"));
        QVERIFY(QFileInfo::exists(base + "/elsewhere.bin"));
        QCOMPARE(w.service->deviceThumbsOk, std::optional<bool>());
        QCOMPARE(w.service->deviceThumbMisses, 0);
        QCOMPARE(w.service->deviceThumbVersion, QString("V1"));
        QCOMPARE(sync(w.service->cacheSize()), qint64(0));
        // The folders come back at the next use.
        QCOMPARE(w.thumbs(), thumbs);
        QVERIFY(QFileInfo(thumbs).isDir());

        writeFile(base + "/full/C/five", QByteArray(5, 'e'));
        // clearCacheVia works without a service.
        sync(ThumbnailService::clearCacheVia(nullptr));
        QVERIFY(!QFileInfo::exists(base + "/thumbs"));
        QVERIFY(!QFileInfo::exists(base + "/full"));
    }

    // Counting and clearing happen off the event loop: neither is done by the time the call returns to it.
    // Clearing sets the folders aside first and leaves nothing of them behind.
    void cacheSizeAndClearingOffTheEventLoop() {
        World w;
        const QString base = AppPaths::cacheDir();
        // 200 × 3 + 400 = 1000 bytes. The 7 bytes in full.cleared-old are outside the count.
        for (int i = 0; i < 200; ++i)
            writeFile(base + QStringLiteral("/thumbs/A/%1.jpg").arg(i), QByteArray(3, 'a'));
        writeFile(base + "/full/A/big.mov", QByteArray(400, 'b'));
        // A folder that an earlier, interrupted clearing set aside.
        writeFile(base + "/full.cleared-old/A/left.mov", QByteArray(7, 'c'));

        auto size = w.service->cacheSize();
        // Not ready right after the call, because the counting runs away from the event loop.
        QVERIFY(!size.isReady());
        QCOMPARE(sync(std::move(size)), qint64(1000));

        auto clearing = w.service->clearCache();
        QVERIFY(!clearing.isReady());
        sync(std::move(clearing));
        // The cache folder ends completely empty, including the folder left by the earlier
        // interrupted clearing.
        QCOMPARE(QDir(base).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList());
    }

    // A download that the clearing overtakes finishes into the folder set aside: nothing half-written, no
    // marker, no staging file reaches the fresh cache, and the next request fetches the item whole.
    void clearingWhileAnOriginalDownloads() {
        World w;
        auto backend = std::make_shared<HalfWayBackend>(w.media.path());
        w.service->backend = backend;
        w.service->deviceThumbsOk = false;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.JPG", "small.jpg", MediaType::photo);
        backend->heldPath = item->path();

        // The download is held half-written while the cache is cleared. After release, the request
        // answers nothing and nothing at all is left in the cache.
        auto pending = w.service->thumbnail(item);
        QVERIFY(QTest::qWaitFor([&] { return backend->holding; }, 10000));
        sync(w.service->clearCache());
        backend->released = true;
        QCOMPARE(sync(std::move(pending)), std::optional<QString>());
        QCOMPARE(cacheFiles(), QStringList());

        // The next request downloads the item whole and marks it ".orig".
        const auto again = sync(w.service->thumbnail(item));
        QCOMPARE(again, std::optional<QString>(w.inFull(item)));
        QCOMPARE(readFile(*again), readFile(fixture("small.jpg")));
        QVERIFY(QFileInfo::exists(w.inThumbs(item, ".orig")));
    }

    // A request made after the clearing does not join the download still running from before it, and that
    // download, finishing later, leaves the newer result whole.
    void requestAfterClearingDoesNotJoinTheOldDownload() {
        World w;
        auto backend = std::make_shared<HalfWayBackend>(w.media.path());
        w.service->backend = backend;
        w.service->deviceThumbsOk = false;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.JPG", "small.jpg", MediaType::photo);
        backend->heldPath = item->path();

        auto old = w.service->thumbnail(item);
        QVERIFY(QTest::qWaitFor([&] { return backend->holding; }, 10000));
        sync(w.service->clearCache());
        // The hold is already used, so this new request downloads on its own while the old one
        // waits.
        const auto fresh = sync(w.service->thumbnail(item));
        QCOMPARE(fresh, std::optional<QString>(w.inFull(item)));
        backend->released = true;
        // Released afterwards, the old request answers nothing and does not disturb the newer
        // copy.
        QCOMPARE(sync(std::move(old)), std::optional<QString>());

        QCOMPARE(readFile(w.inFull(item)), readFile(fixture("small.jpg")));
        const QString key = ThumbnailService::keyFor(item->path());
        const QString udid = w.service->udid;
        // Exactly the fresh original and its ".orig" marker remain.
        QCOMPARE(cacheFiles(),
                 QStringList({"full/" + udid + "/" + key + ".jpg", "thumbs/" + udid + "/" + key + ".orig"}));
    }

    // A phone thumbnail being fetched when the cache is cleared never lies half-written under the thumbnail's
    // name.
    void clearingWhileAPhoneThumbnailIsFetched() {
        World w;
        auto backend = std::make_shared<HalfWayBackend>(w.media.path());
        w.service->backend = backend;
        const auto item = w.add("/DCIM/100APPLE/IMG_0001.HEIC", "small.jpg", MediaType::photo);
        w.addPhoneThumb("V2", item->path(), "5005.JPG", readFile(fixture("phone_a.jpg")));
        backend->heldPath = "/PhotoData/Thumbnails/V2/DCIM/100APPLE/IMG_0001.HEIC/5005.JPG";

        auto pending = w.service->thumbnail(item);
        QVERIFY(QTest::qWaitFor([&] { return backend->holding; }, 10000));
        // While held, no .jpg exists anywhere in the cache: the phone thumbnail is written under
        // another name until it is complete.
        QCOMPARE(cacheFiles().filter(QRegularExpression("\\.jpg$")), QStringList());
        sync(w.service->clearCache());
        backend->released = true;
        QCOMPARE(sync(std::move(pending)), std::optional<QString>());
        QCOMPARE(cacheFiles(), QStringList());

        // With the hold used up, the request fetches the phone thumbnail again and serves it under
        // .jpg.
        const auto again = sync(w.service->thumbnail(item));
        QCOMPARE(again, std::optional<QString>(w.inThumbs(item, ".jpg")));
        QCOMPARE(readFile(*again), readFile(fixture("phone_a.jpg")));
    }

    void converterNames() {
        QTemporaryDir dir;
        // Writes a shell script at folder/name, executable unless executable is false.
        const auto tool = [&](const QString &folder, const QString &name, bool executable = true) {
            const QString path = dir.filePath(folder + "/" + name);
            writeFile(path, "#!/bin/sh\n");
            if (executable)
                QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
            return path;
        };
        // magick holds magick alone; im6 holds convert-im6.q16 and convert; plain holds convert
        // and a magick that cannot be executed.
        tool("magick", "magick");
        tool("im6", "convert-im6.q16");
        tool("im6", "convert");
        tool("plain", "convert");
        tool("plain", "magick", false);
        const Platform posix = Platform::posix();
        const auto envWith = [&](const QStringList &folders) {
            QStringList paths;
            for (const QString &f : folders)
                paths << dir.filePath(f);
            return Environment{{"PATH", paths.join(':')}};
        };
        // magick wins even when im6 comes first in PATH. With plain first, its non-executable
        // magick is skipped and convert-im6.q16 is chosen over plain's convert. With only plain,
        // convert is used. When nothing is found, and on Windows, the answer is "magick".
        QCOMPARE(posix.imageConverter(envWith({"im6", "magick"})), QString("magick"));
        QCOMPARE(posix.imageConverter(envWith({"plain", "im6"})), QString("convert-im6.q16"));
        QCOMPARE(posix.imageConverter(envWith({"plain"})), QString("convert"));
        QCOMPARE(posix.imageConverter(envWith({"none"})), QString("magick"));
        QCOMPARE(posix.imageConverter({}), QString("magick"));
        QCOMPARE(Platform::windows().imageConverter(envWith({"im6"})), QString("magick"));
        // findOnPath returns the first PATH folder, in order, that holds an executable of that
        // name. A non-executable file of that name is never found.
        QCOMPARE(posix.findOnPath("convert", envWith({"none", "plain", "im6"})),
                 std::optional<QString>(dir.filePath("plain/convert")));
        QCOMPARE(posix.findOnPath("magick", envWith({"plain"})), std::optional<QString>());
    }
};

QTEST_GUILESS_MAIN(TestThumbnailService)
#include "test_thumbnail_service.moc"
