// Opening a library of 100,000 items with the gallery on screen: a phone of 100 folders of 1,000 files (90 %
// HEIC, 10 % MOV) over the fake phone's afcclient, its Photos.sqlite of 100,000 assets cached from an earlier
// run and on the phone, a gallery shown offscreen at 1280 × 820. "Open library" runs to the end of the database
// refresh that follows it, and until the gallery shows every item. Prints the longest time the UI thread's event
// loop stood still (a 1 ms timer watches it) against one frame of 16 ms (aim: at most 3), and how long it all
// took.
#include "bench_support.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_paths.h"
#include "library_support.h"
#include "loop_watch.h"
#include "photos_fixture.h"
#include "providers/library_provider.h"
#include "ui/screens/gallery_screen.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kFolders = 100;
constexpr int kFiles = 1000;
constexpr double kFrameMs = 16;

photos_fixture::PhotosDb buildRoll(FakePhone &phone) {
    using namespace photos_fixture;
    PhotosDb db;
    const QString media = phone.mediaDir(library::kUdid);
    const QDateTime start(QDate(2019, 1, 1), QTime(0, 0), Qt::UTC);
    qint64 pk = 1;
    for (int f = 0; f < kFolders; ++f) {
        const QString dir = QString("DCIM/%1APPLE").arg(100 + f);
        QDir().mkpath(media + '/' + dir);
        for (int i = 0; i < kFiles; ++i) {
            const int n = f * kFiles + i;
            const QString name = QString("IMG_%1.%2").arg(n, 6, 10, QChar('0')).arg(i % 10 ? "HEIC" : "MOV");
            QFile(media + '/' + dir + '/' + name).open(QIODevice::WriteOnly);
            db.assets.append({.pk = pk++, .filename = name, .directory = dir, .hidden = int(n % 97 == 0),
                              .favorite = int(n % 13 == 0), .created = coreDataSeconds(start.addSecs(qint64(n) * 1700)),
                              .width = 4032, .height = 3024});
        }
    }
    AlbumRow trip{.pk = 40, .title = "Trip"};
    for (qint64 a = 1; a < pk; a += 50)
        trip.members << a;
    db.albums = {trip};
    return db;
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::install(AppTheme::light(QLocale("en")));
    Session s(QStringLiteral(FAKEPHONE_BIN));
    const photos_fixture::PhotosDb db = buildRoll(s.phone);
    library::putDbOnPhone(s.phone, db);
    QDir().mkpath(library::workDir());
    db.write(library::workDir() + "/Photos.sqlite");
    library::bringUp(s);

    LibraryProvider lib(*s.device, s.settings);
    auto window = std::make_unique<QWidget>();
    window->resize(1280, 820);
    auto *gallery =
        new GalleryScreen(AppContext{&s.settings, s.device.get(), &lib, &s.device->transfers, nullptr}, {}, window.get());
    gallery->resize(window->size());
    window->show();
    // The window's first paint belongs to showing it, not to opening the library: it is done before the watch.
    if (!QTest::qWaitForWindowExposed(window.get()))
        return 1;
    QTest::qWait(100);

    QElapsedTimer clock;
    clock.start();
    LoopWatch watch(std::chrono::milliseconds(1));
    // Where the long stalls fell: the stage, the database phase and what the gallery showed just after.
    QStringList stalls;
    QElapsedTimer sinceTick;
    sinceTick.start();
    // The UI thread's own CPU time between two turns: what it worked in one go, whatever the machine's load
    // made the wall-clock pause.
    double cpuAtTick = threadCpuMs();
    double longestCpu = 0;
    QTimer probe;
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const qint64 pause = sinceTick.restart();
        const double cpuNow = threadCpuMs();
        const double cpu = cpuNow - cpuAtTick;
        cpuAtTick = cpuNow;
        longestCpu = std::max(longestCpu, cpu);
        if (pause > 40)
            stalls << QString("%1 ms (%7 ms of UI-thread CPU) at %2 ms: stage %3, db %4, gallery %5 of %6")
                          .arg(pause)
                          .arg(clock.elapsed())
                          .arg(toString(s.device->stage))
                          .arg(toString(s.device->dbState.phase()))
                          .arg(gallery->grid()->items().size())
                          .arg(s.device->items->size())
                          .arg(cpu, 0, 'f', 0);
    });
    probe.start(1);
    sync(s.device->openLibrary());
    library::waitDbAtRest(*s.device, 600000);
    while (gallery->grid()->items().size() != lib.visible().size() || lib.pending() || lib.visible().isEmpty())
        QTest::qWait(5);
    QTest::qWait(100);
    watch.stop();
    probe.stop();
    for (const QString &line : stalls)
        std::printf("stall %s\n", qPrintable(line));
    const double total = double(clock.elapsed());

    std::printf("library: %lld items shown of %lld scanned, %lld assets in the database, %d missing files\n",
                static_cast<long long>(lib.visible().size()), static_cast<long long>(s.device->items->size()),
                static_cast<long long>(s.device->photoDb ? s.device->photoDb->assets.size() : 0),
                s.device->missingFileCount);
    std::printf("open, database refresh and gallery: %.0f ms; longest stall of the UI thread %lld ms, "
                "stall/frame (16 ms) = %.2f (aim: at most 3)\n",
                total, static_cast<long long>(watch.longestPauseMs()), double(watch.longestPauseMs()) / kFrameMs);
    std::printf("longest UI-thread CPU time between two turns of its loop %.0f ms, /frame = %.2f (load %s)\n",
                longestCpu, longestCpu / kFrameMs, qPrintable(loadAverage()));
    return 0;
}
