// Memory given back: two phones of 100,000 items each (100 folders of 1,000 files) over the fake phone's
// afcclient, with the library view ordering what the session holds, as the gallery reads it.
// 1. The resident memory after the library of phone A was opened and closed six times, and after four
//    switches between the two phones (each opening the library of the phone switched to), against the resident
//    memory after the first opening. Aim: at most 1.3.
// 2. The resident memory after the gallery (offscreen, 1032 × 820, the default tile size) was scrolled a page at
//    a time through all 100,000 items of the open library, each page until its thumbnails (all on disk) were
//    decoded. Aim: at most 350 MB.
// Every figure is taken once the program has been quiet for a moment (the library ordered, the database load
// at rest, nothing pending), as the user sees it: what the program itself gives back counts, the bench trims
// nothing.
#include "bench_support.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_paths.h"
#include "core/utils/memory_trim.h"
#include "library_support.h"
#include "providers/library_provider.h"
#include "services/thumbnail_service.h"
#include "ui/screens/gallery_screen.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QWindow>

#include <unistd.h>

#include <cstdio>

namespace {

constexpr int kFolders = 100;
constexpr int kFiles = 1000;
constexpr int kOpens = 6;
constexpr int kSwitches = 4;
const QString kPhoneA = QStringLiteral("00008110-000A1B2C3D4E5F60");
const QString kPhoneB = QStringLiteral("00008110-000B2C3D4E5F6071");

void buildRoll(FakePhone &phone, const QString &udid) {
    const QString media = phone.mediaDir(udid);
    for (int f = 0; f < kFolders; ++f) {
        const QString dir = QString("%1/DCIM/%2APPLE").arg(media).arg(100 + f);
        QDir().mkpath(dir);
        for (int i = 0; i < kFiles; ++i) {
            const int n = f * kFiles + i;
            QFile(QString("%1/IMG_%2.%3").arg(dir).arg(n, 6, 10, QChar('0')).arg(i % 10 ? "HEIC" : "MOV"))
                .open(QIODevice::WriteOnly);
        }
    }
}

double rssMb() {
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> fields = statm.readAll().split(' ');
    return fields.size() > 1 ? double(fields[1].toLongLong()) * double(::sysconf(_SC_PAGESIZE)) / (1024 * 1024) : 0;
}

// Waits until the library is open and ordered, its database load at rest, and the program quiet long enough
// to have given back what it let go of.
bool settle(DeviceProvider &device, LibraryProvider &library) {
    QElapsedTimer t;
    t.start();
    // visible() starts the ordering that pending() reports.
    while ((library.visible().size() != device.items->size() || library.pending() ||
            device.stage != ConnectionStage::ready) &&
           t.elapsed() < 600000)
        QTest::qWait(10);
    library::waitDbAtRest(device, 600000);
    QTest::qWait(int(MemoryTrim::quiet.count()) + 1500);
    return device.stage == ConnectionStage::ready && library.visible().size() == kFolders * kFiles;
}

QCoro::Task<> selectAndOpen(DeviceProvider &device, QString udid) {
    co_await device.selectDevice(udid);
    QElapsedTimer t;
    t.start();
    while ((device.busy || device.stage != ConnectionStage::paired) && t.elapsed() < 60000)
        co_await QCoro::sleepFor(std::chrono::milliseconds(10));
    co_await device.openLibrary();
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::install(AppTheme::light(QLocale("en")));
    Session s(QStringLiteral(FAKEPHONE_BIN));
    buildRoll(s.phone, kPhoneA);
    buildRoll(s.phone, kPhoneB);
    s.attachPaired({kPhoneA, kPhoneB});
    sync(s.device->init());
    DeviceProvider &device = *s.device;
    LibraryProvider library(device, s.settings);
    const double start = rssMb();

    // 1. Opening and closing, then switching.
    sync(selectAndOpen(device, kPhoneA));
    if (!settle(device, library)) {
        std::fprintf(stderr, "the library did not open: %lld items shown\n",
                     static_cast<long long>(library.visible().size()));
        return 1;
    }
    const double first = rssMb();
    std::printf("resident memory at the start %.0f MB, after the first opening %.0f MB\n", start, first);
    double worst = first;
    for (int round = 1; round <= kOpens; ++round) {
        sync(device.disconnect());
        sync(selectAndOpen(device, kPhoneA));
        if (!settle(device, library))
            return 1;
        const double now = rssMb();
        worst = std::max(worst, now);
        std::printf("after closing and opening it again (%d of %d): %.0f MB\n", round, kOpens, now);
    }
    for (int round = 1; round <= kSwitches; ++round) {
        sync(selectAndOpen(device, round % 2 ? kPhoneB : kPhoneA));
        if (!settle(device, library))
            return 1;
        const double now = rssMb();
        worst = std::max(worst, now);
        std::printf("after switching to phone %s (%d of %d): %.0f MB\n", round % 2 ? "B" : "A", round, kSwitches, now);
    }

    // 2. A full scroll of the open library with its thumbnails on disk.
    AppPaths::applyNames();
    device.thumbnails = std::make_shared<ThumbnailService>(QStringLiteral("bench"));
    const QString thumbs = QDir(AppPaths::cacheDir()).filePath("thumbs/bench");
    QDir().mkpath(thumbs);
    const QImage sample = sampleThumbnail();
    const QString sampleFile = QDir(thumbs).filePath("sample.jpg.src");
    sample.save(sampleFile, "JPG", 85);
    const MediaList visible = library.visible();
    for (const MediaItemPtr &item : visible)
        QFile::link(sampleFile, QDir(thumbs).filePath(ThumbnailService::keyFor(item->path()) + ".jpg"));
    QWidget window;
    window.resize(1032, 820);
    GalleryGrid grid(library, device, &window);
    grid.resize(window.size());
    grid.setItems(visible, s.settings.gridSize);
    window.show();
    (void)QTest::qWaitForWindowExposed(&window);
    QScrollBar *bar = grid.verticalScrollBar();
    const int decodesBefore = ThumbMemo::instance().decodesMade();
    // Each page stays until its thumbnails are in, as a user who looks at them would let it.
    for (int top = 0; top <= bar->maximum(); top += grid.viewport()->height()) {
        bar->setValue(top);
        grid.viewport()->repaint();
        QElapsedTimer frame;
        frame.start();
        do
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
        while (ThumbMemo::instance().pending() > 0 && frame.elapsed() < 2000);
        grid.viewport()->repaint();
    }
    QElapsedTimer wait;
    wait.start();
    while (ThumbMemo::instance().pending() > 0 && wait.elapsed() < 60000)
        QTest::qWait(10);
    QTest::qWait(int(MemoryTrim::quiet.count()) + 1500);
    const int decoded = ThumbMemo::instance().decodesMade() - decodesBefore;
    const double scrolled = rssMb();
    if (grid.items().size() != kFolders * kFiles || decoded < kFolders * kFiles / 10) {
        std::fprintf(stderr, "the grid held %lld items and decoded %d thumbnails: nothing measured\n",
                     static_cast<long long>(grid.items().size()), decoded);
        return 1;
    }

    std::printf("load average %s\n", qPrintable(loadAverage()));
    std::printf("1. the most after six openings and closings and four switches %.0f MB / after the first opening "
                "%.0f MB = %.2f (aim: at most 1.3)\n",
                worst, first, worst / first);
    std::printf("2. after a full scroll of %lld items, %d thumbnails decoded: %.0f MB (aim: at most 350 MB)\n",
                static_cast<long long>(grid.items().size()), decoded, scrolled);
    return 0;
}
