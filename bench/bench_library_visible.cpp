// The gallery's visible list over a library of 100,000 items (scope all, photos only, a search text, newest
// first) against a plain std::sort of the same items by date: a recompute over a new item list, a change of
// the search text (typing), a change of the sort, and a cached call. Prints each ratio to the plain sort.
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"

#include "bench_support.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kItems = 100000;
constexpr int kRounds = 7;

// 70% photos, 15% live photos with their companion videos, the rest plain videos; capture times over five
// years for most, file times only for the others, many sharing a second.
MediaList buildLibrary() {
    QRandomGenerator rng(20240101);
    const QDateTime start(QDate(2020, 1, 1), QTime(0, 0));
    MediaList items;
    items.reserve(kItems);
    int n = 0;
    while (items.size() < kItems) {
        ++n;
        const QString folder = QStringLiteral("/DCIM/%1APPLE/").arg(100 + n / 1000);
        const QString base = QStringLiteral("IMG_%1").arg(n % 10000, 4, 10, QChar('0'));
        const QDateTime when = start.addSecs(qint64(rng.bounded(5 * 365 * 24 * 360)) * 10);
        const int kind = int(rng.bounded(100));
        const MediaType type = kind < 70 ? MediaType::photo : kind < 85 ? MediaType::livePhoto : MediaType::video;
        const QString name = base + (type == MediaType::video ? QStringLiteral(".MOV") : QStringLiteral(".HEIC"));
        auto item = std::make_shared<MediaItem>(folder + name, name, qint64(rng.bounded(5000000)), when, type);
        if (rng.bounded(10) < 8)
            item->created = when.addSecs(-qint64(rng.bounded(3600)));
        if (type == MediaType::livePhoto && items.size() + 1 < kItems) {
            item->liveVideoPath = folder + base + QStringLiteral(".MOV");
            auto video = std::make_shared<MediaItem>(*item->liveVideoPath, base + QStringLiteral(".MOV"), 1000,
                                                     when, MediaType::video);
            video->isLiveCompanion = true;
            items.append(video);
        }
        items.append(item);
    }
    return items;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QTemporaryDir home;
    PreferencesStore prefs(home.filePath(QStringLiteral("prefs.json")));
    SettingsProvider settings(prefs);
    DeviceProvider device(settings);
    LibraryProvider library(device, settings);

    device.items = std::make_shared<MediaList>(buildLibrary());
    ++device.libraryVersion;
    library.setScope(LibraryScope::all);
    library.setTypeFilter(TypeFilter::photos);
    library.setQuery(QStringLiteral("img"));

    QList<double> recompute, plain, byQuery, bySort;
    QList<double> cached;
    qsizetype shown = 0;
    const QStringList queries{QStringLiteral("img_1"), QStringLiteral("img_12"), QStringLiteral("img_1"),
                              QStringLiteral("img")};
    for (int round = 0; round < kRounds; ++round) {
        // A new item list: entries, order and filter all from scratch.
        device.items = std::make_shared<MediaList>(*device.items);
        ++device.libraryVersion;
        emit device.changed();
        library.setSort(SortMode::newest);
        QElapsedTimer clock;
        clock.start();
        shown = library.visible().size();
        recompute << double(clock.nsecsElapsed()) / 1e6;

        clock.restart();
        const qsizetype again = library.visible().size();
        cached << double(clock.nsecsElapsed()) / 1e6;
        if (again != shown)
            return 1;

        // Typing in the search field: one key, one recompute.
        library.setQuery(queries[round % queries.size()]);
        clock.restart();
        library.visible();
        byQuery << double(clock.nsecsElapsed()) / 1e6;
        library.setQuery(QStringLiteral("img"));

        // Another sort over the same items.
        library.setSort(SortMode::oldest);
        clock.restart();
        library.visible();
        bySort << double(clock.nsecsElapsed()) / 1e6;

        MediaList copy = *device.items;
        copy.detach();
        clock.restart();
        std::sort(copy.begin(), copy.end(),
                  [](const MediaItemPtr &a, const MediaItemPtr &b) { return *a->modified() > *b->modified(); });
        plain << double(clock.nsecsElapsed()) / 1e6;
    }

    const double r = medianOf(recompute), p = medianOf(plain), c = medianOf(cached);
    const double q = medianOf(byQuery), o = medianOf(bySort);
    std::printf("library: %lld items, %lld visible (photos, \"img\" (every name), newest first); median of %d rounds\n",
                static_cast<long long>(device.items->size()), static_cast<long long>(shown), kRounds);
    std::printf("plain sort by date: %.2f ms\n", p);
    std::printf("new item list: %.2f ms, recompute/sort = %.2f (aim: at most 3)\n", r, r / p);
    std::printf("query change: %.2f ms, query/sort = %.2f (aim: at most 0.3)\n", q, q / p);
    std::printf("sort change: %.2f ms, sort change/sort = %.2f (aim: at most 1.2)\n", o, o / p);
    std::printf("cached visible(): %.4f ms\n", c);
    return 0;
}
