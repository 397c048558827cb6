// The thumbnail cache in a home that is a network share, or where a converter does not finish: the caller's
// loop never waits for the cache's files, and only a whole thumbnail ever lies under a thumbnail's name.
#include "core/utils/app_paths.h"
#include "folder_backend.h"
#include "services/thumbnail_service.h"
#include "share_fs.h"
#include "stall_watch.h"
#include "test_support.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QImage>
#include <QProcess>
#include <QTest>

#include <csignal>

using namespace std::chrono_literals;

namespace {

const char *const kConvertMode = "--make-a-thumbnail-and-wait";
const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");
const QString kPhoto = QStringLiteral("/DCIM/100APPLE/IMG_0001.HEIC");

MediaItemPtr photoItem(const QString &media, const QString &devicePath = kPhoto) {
    const QString local = media + devicePath;
    if (!QFileInfo::exists(local))
        writeFile(local, "a photo the stand-in converter reads no byte of");
    return std::make_shared<MediaItem>(devicePath, QFileInfo(devicePath).fileName(), QFileInfo(local).size(),
                                       QFileInfo(local).lastModified(), MediaType::photo);
}

// Every file under the folder, relative to it.
QStringList filesUnder(const QString &dir) {
    QStringList out;
    QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        out << QDir(dir).relativeFilePath(it.next());
    out.sort();
    return out;
}

// An image converter stand-in that writes the first half of a real JPEG where it is told to, then either
// exits as it likes or waits until it is killed (its process id in "pid", "half" once the half is written).
class HalfConverter {
public:
    enum class Then { exitZero, hang };
    explicit HalfConverter(Then then) {
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(QColor(40, 120, 200));
        QVERIFY(image.save(_dir.filePath("whole.jpg"), "JPEG"));
        const qint64 half = QFileInfo(_dir.filePath("whole.jpg")).size() / 2;
        QString script = QStringLiteral(R"(#!/bin/sh
PATH=/usr/bin:/bin
here=$(dirname "$0")
echo $$ > "$here/pid"
for out; do :; done
head -c HALF "$here/whole.jpg" > "$out"
touch "$here/half"
THEN
)");
        script.replace("HALF", QString::number(half));
        script.replace("THEN", then == Then::hang ? "exec sleep 3600" : "exit 0");
        const QString path = _dir.filePath("convert-im6.q16");
        writeFile(path, script.toUtf8());
        QFile::setPermissions(path, QFile::permissions(path) | QFileDevice::ExeOwner);
    }
    ~HalfConverter() {
        const qint64 pid = readFile(_dir.filePath("pid")).trimmed().toLongLong();
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    }
    QString dir() const { return _dir.path(); }
    bool wroteHalf() const { return QFileInfo::exists(_dir.filePath("half")); }

private:
    QTemporaryDir _dir;
};

// The child: asks for the thumbnail of the photo, whose converter never finishes, and waits to be killed.
int makeAThumbnailAndWait(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    AppPaths::applyNames();
    auto backend = std::make_shared<FolderBackend>(qEnvironmentVariable("THUMB_MEDIA"));
    auto service = ThumbnailService::create(kUdid, nullptr, backend);
    service->deviceThumbsOk = false;
    auto request = service->thumbnail(photoItem(backend->root));
    return app.exec();
}

} // namespace

class TestThumbnailsOnAShare : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { AppPaths::applyNames(); }

    // The program ends (here: is killed) while the converter writes: the next run finds no thumbnail under
    // the final name, and what the converter left is removed when the folder is first used.
    void converterEndedHalfwayLeavesNoThumbnail() {
        TestHome home;
        QTemporaryDir media;
        const MediaItemPtr item = photoItem(media.path());
        HalfConverter converter(HalfConverter::Then::hang);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", converter.dir());
        env.insert("THUMB_MEDIA", media.path());
        child.setProcessEnvironment(env);
        child.setStandardInputFile(QProcess::nullDevice());
        child.start(QCoreApplication::applicationFilePath(), {kConvertMode});
        QVERIFY(child.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(converter.wroteHalf(), 60000);
        child.kill();
        QVERIFY(child.waitForFinished());

        const QString thumbs = AppPaths::cacheDir() + "/thumbs/" + kUdid;
        QVERIFY2(!filesUnder(thumbs).isEmpty(), "the converter left nothing to test with");
        auto next = ThumbnailService::create(kUdid, nullptr, nullptr);
        QCOMPARE(sync(next->thumbnail(item)), std::optional<QString>());
        QCOMPARE(filesUnder(thumbs), QStringList());
    }

    // A converter that says it succeeded but wrote half a file: nothing is put under the final name.
    void halfOutputIsNotPutInPlace() {
        TestHome home;
        QTemporaryDir media;
        const MediaItemPtr item = photoItem(media.path());
        HalfConverter converter(HalfConverter::Then::exitZero);
        ScopedEnv path("PATH", converter.dir());
        auto service =
            ThumbnailService::create(kUdid, nullptr, std::make_shared<FolderBackend>(media.path()));
        service->deviceThumbsOk = false;
        QCOMPARE(sync(service->thumbnail(item)), std::optional<QString>());
        QVERIFY(converter.wroteHalf());
        const QString key = ThumbnailService::keyFor(item->path());
        QCOMPARE(filesUnder(sync(service->cacheDir())), QStringList({key + ".miss"}));
    }

    // With the share stopped, every cache call waits on the cache's own threads: the loop goes on, and the
    // answers come once the share answers again.
    void cacheOnAStoppedShareNeverHoldsTheLoop() {
        if (auto why = ShareFs::unavailable())
            QSKIP(qPrintable(*why));
        ShareFs share(SHAREFS_BIN);
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        ShareHome home(share);
        QTemporaryDir media;
        // Thumbnails made earlier, as phone thumbnails (no converter needed).
        QList<MediaItemPtr> items;
        {
            auto backend = std::make_shared<FolderBackend>(media.path());
            auto earlier = ThumbnailService::create(kUdid, nullptr, backend);
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(Qt::darkCyan);
            for (int i = 1; i <= 6; ++i) {
                const QString devicePath = QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0'));
                QDir().mkpath(media.path() + "/PhotoData/Thumbnails/V2" + devicePath);
                QVERIFY(
                    image.save(media.path() + "/PhotoData/Thumbnails/V2" + devicePath + "/5005.JPG", "JPEG"));
                items << photoItem(media.path(), devicePath);
                QVERIFY(sync(earlier->thumbnail(items.last())));
            }
        }

        auto service =
            ThumbnailService::create(kUdid, nullptr, std::make_shared<FolderBackend>(media.path()));
        QVERIFY(share.stop());
        share.goAfter(4s);
        StallWatch stalls;
        std::vector<QCoro::Task<std::optional<QString>>> asked;
        for (const MediaItemPtr &item : items)
            asked.push_back(service->thumbnail(item));
        auto size = service->cacheSize();
        QTest::qWait(500);
        stalls.stop();
        QVERIFY2(stalls.longestStallMs() < 100, qPrintable(QString::number(stalls.longestStallMs())));
        QVERIFY(share.waiting() >= 1);
        for (const auto &task : asked)
            QVERIFY(!task.isReady());

        QVERIFY(share.go());
        for (int i = 0; i < items.size(); ++i) {
            const std::optional<QString> file = sync(asked[i]);
            QVERIFY(file);
            QCOMPARE(*file,
                     sync(service->cacheDir()) + "/" + ThumbnailService::keyFor(items[i]->path()) + ".jpg");
        }
        QVERIFY(sync(size) > 0);
    }
};

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], kConvertMode) == 0)
        return makeAThumbnailAndWait(1, argv);
    QCoreApplication app(argc, argv);
    TestThumbnailsOnAShare test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_thumbnails_on_a_share.moc"
