// The user's work beside a scan, over the fake phone's afcclient, whose listings take 300 ms and then 1.5 s
// (a real phone's listing holds its run 30 to 150 times longer than a download). A phone of 13 folders of
// 1,000 photos each; the first holds the photos the copy takes, of 50 to 350 KB, and the gallery's 600 with
// their phone thumbnails, offscreen at 1280 × 820. In each round, once without a scan and once while one
// walks the other twelve folders: a copy runs, and a second into it the grid is scrolled by wheel steps, 30
// ms apart, and waits until every tile in view shows its picture.
// 1. Copies per second during a scan ÷ without. Aim: ≥ 0.6.
// 2. The time from the last wheel step to the last tile in view during a scan ÷ without. Aim: ≤ 1.5.
// The median of three rounds for each listing time, with the machine's load printed.
#include "bench_gallery_support.h"
#include "bench_support.h"
#include "core/utils/app_paths.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/afc_client_backend.h"
#include "services/binary_locator.h"
#include "services/media_scanner.h"
#include "services/preferences_store.h"
#include "services/process_runner.h"
#include "services/thumbnail_service.h"
#include "services/transfer_service.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/screens/gallery_screen.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr int kPhotosPerFolder = 1000;
constexpr int kScannedFolders = 12;
constexpr int kGalleryPhotos = 600;
constexpr int kRounds = 3;
constexpr int kWheelSteps = 12;
constexpr int kWarmUpMs = 500;    // from the copy's start to the window in which it is counted
constexpr int kScrollAtMs = 1000; // from the window's start to the scroll
constexpr int kWindowMs = 4000;
const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");

QString photoPath(int folder, int i) {
    return QString("/DCIM/%1APPLE/IMG_%2.JPG").arg(100 + folder).arg(i, 4, 10, QChar('0'));
}

// A file of the phone's media area of that size, its bytes left to the file system (sparse).
void putSized(FakePhone &phone, const QString &devicePath, qint64 bytes) {
    const QString local = phone.mediaDir(kUdid) + devicePath;
    QDir().mkpath(QFileInfo(local).absolutePath());
    QFile file(local);
    if (!file.open(QIODevice::WriteOnly) || !file.resize(bytes))
        std::fprintf(stderr, "could not make %s\n", qPrintable(local));
}

struct Phase {
    double copiesPerSecond = 0;
    double settleMs = 0;
    int tilesInView = 0;
};

struct Pair {
    Phase without;
    Phase during;
    double copyRatio() const {
        return without.copiesPerSecond > 0 ? during.copiesPerSecond / without.copiesPerSecond : 0;
    }
    double tileRatio() const { return without.settleMs > 0 ? during.settleMs / without.settleMs : 0; }
};

} // namespace

int main(int argc, char **argv) {
    BenchPhoneApp bench(argc, argv, kUdid);
    TestHome &home = bench.home;
    FakePhone &phone = bench.phone;

    // The copy's folder, the gallery's photos with their thumbnails among them, and the folders the scan
    // walks.
    const QByteArray thumbnail = benchJpeg(QColor(90, 140, 200), QSize(256, 192));
    MediaList gallery;
    QList<MediaItemPtr> copyItems;
    const QDateTime start(QDate(2024, 5, 20), QTime(10, 0));
    for (int i = 0; i < kPhotosPerFolder; ++i) {
        const QString path = photoPath(0, i);
        const qint64 size = (50 + (i * 37) % 301) * 1024;
        putSized(phone, path, size);
        auto item = std::make_shared<MediaItem>(path, QFileInfo(path).fileName(), size,
                                                start.addSecs(-600 * i), MediaType::photo);
        item->created = start.addSecs(-600 * i);
        copyItems << item;
        if (i < kGalleryPhotos) {
            phone.addMedia(kUdid, "/PhotoData/Thumbnails/V2" + path + "/5005.JPG", thumbnail);
            gallery << item;
        }
    }
    for (int folder = 1; folder <= kScannedFolders; ++folder)
        for (int i = 0; i < kPhotosPerFolder; ++i)
            putSized(phone, photoPath(folder, i), 1024);

    BinaryLocator locator(phone.toolDirWith({"afcclient", "idevice_id"}), Session::isolatedContext());
    ProcessRunner runner(locator);
    auto backend = std::make_shared<AfcClientBackend>(runner, kUdid);
    sync(backend->open());
    TransferService transfers;
    transfers.backend = backend;

    PreferencesStore prefs(home.filePath("p.json"));
    Localization localization(prefs, ZARNIC_SOURCE_DIR "/assets/translations");
    sync(localization.setLanguage("en"));
    BenchGallery view(prefs, gallery);
    DeviceProvider &device = view.device;
    GalleryGrid *grid = view.grid;
    QScrollBar *bar = view.bar;
    ThumbMemo &memo = ThumbMemo::instance();
    auto waitUntil = [](const QElapsedTimer &clock, qint64 ms) {
        while (clock.elapsed() < ms)
            QTest::qWait(5);
    };

    // One copy with one scroll in it, with a scan beside it when listingMs is given.
    auto measure = [&](std::optional<int> listingMs) {
        Phase phase;
        memo.clear();
        sync(ThumbnailService::clearCacheVia(device.thumbnails));
        device.thumbnails = ThumbnailService::create(kUdid, &runner, backend);
        bar->setValue(0);
        view.waitFilled();
        MediaScanner scanner(backend);
        std::optional<QCoro::Task<QList<MediaItemPtr>>> scanning;
        bool stopScan = false;
        if (listingMs) {
            phone.setKnob(kUdid, "afc_ls_slow", QByteArray::number(*listingMs));
            scanning.emplace(scanner.scan([&stopScan] { return stopScan; }));
            QTest::qWait(*listingMs / 2);
        }
        QTemporaryDir destination;
        const TransferJobPtr job = transfers.enqueue(copyItems, {.destination = destination.path()});
        QTest::qWait(kWarmUpMs);
        QElapsedTimer window;
        window.start();
        const int doneBefore = job->done();
        waitUntil(window, kScrollAtMs);
        for (int step = 0; step < kWheelSteps; ++step) {
            benchWheel(grid->viewport(), -120);
            grid->viewport()->repaint();
            QTest::qWait(30);
        }
        phase.settleMs = view.waitFilled();
        const auto [first, last] = view.inView();
        phase.tilesInView = last - first + 1;
        waitUntil(window, kWindowMs);
        phase.copiesPerSecond = (job->done() - doneBefore) * 1000.0 / double(window.elapsed());
        if (job->errorCount() != 0)
            std::fprintf(stderr, "the copy had %d errors\n", job->errorCount());
        job->cancel();
        while (!job->finishedAt())
            QTest::qWait(10);
        if (scanning) {
            stopScan = true;
            sync(*scanning);
            phone.clearKnob(kUdid, "afc_ls_slow");
        }
        while (memo.pending() > 0 || !runner.idle())
            QTest::qWait(10);
        return phase;
    };

    std::printf("load at the start: %s\n", qPrintable(loadAverage()));
    bool measured = true;
    for (const int listingMs : {300, 1500}) {
        QList<Pair> pairs;
        for (int r = 0; r < kRounds; ++r) {
            Pair pair;
            pair.without = measure(std::nullopt);
            pair.during = measure(listingMs);
            pairs << pair;
            std::printf(
                "listings of %d ms, round %d: copies per second %.1f without a scan, %.1f during one "
                "(ratio %.2f); last tile in view %.0f ms without, %.0f ms during (ratio %.2f), %d tiles\n",
                listingMs, r + 1, pair.without.copiesPerSecond, pair.during.copiesPerSecond, pair.copyRatio(),
                pair.without.settleMs, pair.during.settleMs, pair.tileRatio(), pair.during.tilesInView);
            std::fflush(stdout);
            measured = measured && pair.without.copiesPerSecond > 0 && pair.during.copiesPerSecond > 0 &&
                       pair.without.tilesInView > 0 && pair.during.tilesInView > 0;
        }
        QList<double> copies, tiles;
        for (const Pair &pair : pairs) {
            copies << pair.copyRatio();
            tiles << pair.tileRatio();
        }
        std::printf(
            "listings of %d ms: copies per second during a scan / without: %.2f (median; aim >= 0.6)\n",
            listingMs, medianOf(copies));
        std::printf(
            "listings of %d ms: last tile in view after a scroll during a scan / without: %.2f (median; "
            "aim <= 1.5)\n",
            listingMs, medianOf(tiles));
    }
    std::printf("load at the end: %s\n", qPrintable(loadAverage()));
    memo.clear();
    if (!measured) {
        std::fprintf(stderr, "nothing was measured: no file copied or no tile in view\n");
        return 1;
    }
    return 0;
}
