// The phone's own thumbnails in the gallery, over the default file route: the fake phone's afcclient, a phone
// of 600 photos each with its thumbnail, the gallery offscreen at 1280 × 820 with the default tile size. In
// each round the cache starts empty; once the first view has filled in, the grid is scrolled by wheel steps,
// 30 ms apart, to the middle of the list, and then waits until every tile in view shows its picture.
// 1. Tool runs per tile shown: the afcclient runs of the round ÷ the thumbnails it fetched. Aim: 1.
// 2. The time from the last wheel step until the last tile in view begins to fade its picture in ÷ the same
//    thumbnails fetched by the tool alone, three at a time (the runner's limit). Aim: ≤ 1.3. Also printed: the
//    time until every tile in view has settled (its fade-in of MediaThumb::fadeMs ended).
// The median of five rounds, each against its own reference taken right after it.
#include "bench_gallery_support.h"
#include "bench_support.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_paths.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/afc_client_backend.h"
#include "services/binary_locator.h"
#include "services/preferences_store.h"
#include "services/process_runner.h"
#include "services/thumbnail_service.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/screens/gallery_screen.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QBuffer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace {

constexpr int kPhotos = 600;
constexpr int kRounds = 5;
constexpr int kWheelSteps = 12;
const QString kUdid = QStringLiteral("00008110-000A1B2C3D4E5F60");

int thumbnailFiles() {
    int n = 0;
    QDirIterator it(AppPaths::cacheDir() + "/thumbs", {"*.jpg"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

int afcclientRuns(const FakePhone &phone) {
    int n = 0;
    for (const QString &line : phone.log())
        n += line.startsWith(QLatin1String("afcclient ")) ? 1 : 0;
    return n;
}

// The tool alone: the remotes fetched into a fresh folder, three runs at a time.
double toolAlone(const QString &afcclient, const QStringList &remotes) {
    QTemporaryDir into;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QProcess>> running;
    int next = 0, finished = 0;
    while (finished < remotes.size()) {
        while (running.size() < 3 && next < remotes.size()) {
            auto p = std::make_unique<QProcess>();
            p->setStandardOutputFile(QProcess::nullDevice());
            p->start(afcclient, {"-u", kUdid, "--", "get", remotes[next],
                                 into.filePath(QString::number(next) + ".jpg")});
            running.push_back(std::move(p));
            ++next;
        }
        running.front()->waitForFinished(-1);
        running.erase(running.begin());
        ++finished;
    }
    return double(clock.nsecsElapsed()) / 1e6;
}

struct Round {
    double runsPerTile = 0;
    double ratio = 0;
    double settleMs = 0;
    double settledMs = 0;
    double aloneMs = 0;
    int inView = 0;
};

} // namespace

int main(int argc, char **argv) {
    BenchPhoneApp bench(argc, argv, kUdid);
    TestHome &home = bench.home;
    FakePhone &phone = bench.phone;
    MediaList items;
    const QDateTime start(QDate(2024, 5, 20), QTime(10, 0));
    for (int i = 0; i < kPhotos; ++i) {
        const QString path = QString("/DCIM/100APPLE/IMG_%1.JPG").arg(1000 + i);
        phone.addMedia(kUdid, path, "original");
        phone.addMedia(kUdid, "/PhotoData/Thumbnails/V2" + path + "/5005.JPG",
                       benchJpeg(QColor::fromHsv(i * 37 % 360, 180, 210), QSize(256, 192)));
        auto item = std::make_shared<MediaItem>(path, QFileInfo(path).fileName(), 8, start.addSecs(-600 * i),
                                                MediaType::photo);
        item->created = start.addSecs(-600 * i);
        items << item;
    }
    BinaryLocator locator(phone.toolDirWith({"afcclient"}), Session::isolatedContext());
    ProcessRunner runner(locator);
    auto backend = std::make_shared<AfcClientBackend>(runner, kUdid);
    sync(backend->open());
    const QString afcclient = phone.toolDirWith({"afcclient"}) + "/afcclient";

    PreferencesStore prefs(home.filePath("p.json"));
    Localization localization(prefs, ZARNIC_SOURCE_DIR "/assets/translations");
    sync(localization.setLanguage("en"));
    BenchGallery gallery(prefs, items);
    DeviceProvider &device = gallery.device;
    GalleryGrid *grid = gallery.grid;
    QScrollBar *bar = gallery.bar;
    ThumbMemo &memo = ThumbMemo::instance();
    auto inView = [&] { return gallery.inView(); };
    // Milliseconds since the clock started until every tile in view shows (or has settled) its picture.
    QElapsedTimer clock;
    auto waitFilled = [&](bool settled) {
        while (!gallery.filled(settled) && clock.elapsed() < 120000)
            QTest::qWait(10);
        return double(clock.nsecsElapsed()) / 1e6;
    };

    QList<Round> rounds;
    for (int r = 0; r < kRounds; ++r) {
        memo.clear();
        sync(ThumbnailService::clearCacheVia(device.thumbnails));
        device.thumbnails = ThumbnailService::create(kUdid, &runner, backend);
        bar->setValue(0);
        const int runsBefore = afcclientRuns(phone);
        clock.start();
        waitFilled(false);
        // Steps of a quick scroll, then the wait for the tiles where it stopped.
        for (int step = 0; step < kWheelSteps; ++step) {
            benchWheel(grid->viewport(), -120);
            grid->viewport()->repaint();
            QTest::qWait(30);
        }
        Round round;
        clock.start();
        round.settleMs = waitFilled(false);
        round.settledMs = waitFilled(true);
        QTest::qWait(300);
        while (memo.pending() > 0)
            QTest::qWait(10);
        const auto [first, last] = inView();
        round.inView = last - first + 1;
        round.runsPerTile = double(afcclientRuns(phone) - runsBefore) / std::max(1, thumbnailFiles());
        QStringList remotes;
        for (int i = first; i <= last; ++i)
            remotes << "/PhotoData/Thumbnails/V2" + grid->items()[i]->path() + "/5005.JPG";
        round.aloneMs = toolAlone(afcclient, remotes);
        round.ratio = round.settleMs / round.aloneMs;
        rounds << round;
        std::printf("round %d: %d tiles in view, last step to the last tile's fade-in begun %.0f ms (settled "
                    "%.0f ms), the tool alone %.0f ms (ratio %.2f), %.2f tool runs per tile shown\n",
                    r + 1, round.inView, round.settleMs, round.settledMs, round.aloneMs, round.ratio,
                    round.runsPerTile);
        std::fflush(stdout);
    }
    std::sort(rounds.begin(), rounds.end(), [](const Round &a, const Round &b) { return a.ratio < b.ratio; });
    const Round &median = rounds[rounds.size() / 2];
    double runs = 0;
    for (const Round &round : rounds)
        runs = std::max(runs, round.runsPerTile);
    std::printf("tool runs per tile shown: %.2f at most (aim 1)\n", runs);
    std::printf("load average %s\n", qPrintable(loadAverage()));
    std::printf("last wheel step to the last tile in view beginning its fade-in / the tool alone three at a time: "
                "%.2f (median; aim <= 1.3)\n",
                median.ratio);
    std::printf("the same to every tile in view settled (its fade-in of %d ms ended): %.2f (median round)\n",
                MediaThumb::fadeMs, median.settledMs / median.aloneMs);
    memo.clear();
    return 0;
}
