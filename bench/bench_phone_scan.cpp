// The camera-roll scan over afcclient against the tool alone: a phone of 100 folders of 1,000 files each (as
// real phones keep them) through the fake phone's afcclient, against the same 101 listings ("ls -l" of /DCIM,
// then of each folder) run straight with QProcess, three at a time as the runner's limit allows.
// 1. MediaScanner over the afcclient backend, nothing else on the thread.
// 2. "Open library" as the user starts it: the device session opens the library (and reads it again in the
//    later rounds) while the connect screen is shown offscreen at 1280 × 820, painting its busy animations
//    and the scan's progress on the thread that also starts and ends the tool runs.
// The rounds alternate, the best of each counts. Prints each ratio (aim: at most 1.2) with the load, and for
// the fastest rounds how long none, one, two and three listings ran at once (from the fake tool's own time
// log, which starts once the tool has connected).
#include "bench_support.h"
#include "core/theme/app_theme.h"
#include "library_support.h"
#include "services/afc_client_backend.h"
#include "services/media_scanner.h"
#include "services/process_runner.h"
#include "test_support.h"
#include "ui/screens/connect_screen.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>

namespace {

constexpr int kFolders = 100;
constexpr int kFiles = 1000;
constexpr int kRounds = 3;
const QString kUdid = library::kUdid;

// The 100 folders of a camera roll; every tenth photo a live photo.
void buildRoll(FakePhone &phone) {
    const QString media = phone.mediaDir(kUdid);
    for (int f = 0; f < kFolders; ++f) {
        const QString folder = QString("%1/DCIM/%2APPLE").arg(media).arg(100 + f);
        QDir().mkpath(folder);
        for (int i = 0; i < kFiles; ++i) {
            const int n = f * kFiles + i;
            QFile(QString("%1/IMG_%2.HEIC").arg(folder).arg(n, 6, 10, QChar('0'))).open(QIODevice::WriteOnly);
            if (i % 10 == 0)
                QFile(QString("%1/IMG_%2.MOV").arg(folder).arg(n, 6, 10, QChar('0'))).open(QIODevice::WriteOnly);
        }
    }
}

// The listings run by the tool alone: /DCIM, then the folders, at most three at a time.
void toolListings(const QString &afcclient) {
    auto start = [&](const QString &folder) {
        auto *p = new QProcess;
        p->setStandardErrorFile(QProcess::nullDevice());
        p->start(afcclient, {"-u", kUdid, "--", "ls", "-l", folder});
        return p;
    };
    QProcess *root = start("/DCIM");
    root->waitForFinished(-1);
    delete root;
    std::deque<QString> queue;
    for (int f = 0; f < kFolders; ++f)
        queue.push_back(QString("/DCIM/%1APPLE").arg(100 + f));
    QEventLoop loop;
    int running = 0;
    std::function<void()> next = [&] {
        while (running < 3 && !queue.empty()) {
            QProcess *p = start(queue.front());
            queue.pop_front();
            ++running;
            QObject::connect(p, &QProcess::finished, &loop, [&, p] {
                p->readAllStandardOutput();
                p->deleteLater();
                --running;
                next();
                if (running == 0 && queue.empty())
                    loop.quit();
            });
        }
    };
    next();
    loop.exec();
}

// How long exactly 1, 2 and 3 runs were under way, from the fake tool's spans (ms since the epoch).
std::map<int, qint64> overlap(const QString &spansFile) {
    QFile f(spansFile);
    std::vector<std::pair<qint64, int>> edges;
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : f.readAll().split('\n')) {
            const QList<QByteArray> w = line.split(' ');
            if (w.size() < 2)
                continue;
            edges.push_back({w[0].toLongLong(), +1});
            edges.push_back({w[1].toLongLong(), -1});
        }
    }
    std::sort(edges.begin(), edges.end());
    std::map<int, qint64> at;
    int n = 0;
    for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
        n += edges[i].second;
        at[n] += edges[i + 1].first - edges[i].first;
    }
    return at;
}

} // namespace

int main(int argc, char **argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::install(AppTheme::light(QLocale("en")));
    Session session(QStringLiteral(FAKEPHONE_BIN));
    FakePhone &phone = session.phone;
    buildRoll(phone);
    library::bringUp(session);
    DeviceProvider &device = *session.device;
    BinaryLocator locator(phone.toolDir(), isolatedContext());
    ProcessRunner runner(locator);
    const QString afcclient = phone.toolDir() + "/afcclient";
    const QString spans = phone.deviceDir(kUdid) + "/afc_spans";

    QWidget window;
    window.resize(1280, 820);
    auto *screen = new ConnectScreen(AppContext{&session.settings, &device, nullptr, &device.transfers, nullptr},
                                     {}, &window);
    screen->resize(window.size());

    struct Best {
        double ms = 1e18;
        std::map<int, qint64> shares;
        void take(double t, const QString &spansFile) {
            if (t < ms) {
                ms = t;
                shares = overlap(spansFile);
            }
        }
    };
    auto timed = [&spans](auto &&work) {
        QFile::remove(spans);
        QElapsedTimer t;
        t.start();
        work();
        return double(t.nsecsElapsed()) / 1e6;
    };
    Best tool, scan, open;
    qsizetype found = 0, opened = 0;
    for (int round = 0; round < kRounds; ++round) {
        tool.take(timed([&] { toolListings(afcclient); }), spans);
        scan.take(timed([&] {
                      auto backend = std::make_shared<AfcClientBackend>(runner, kUdid);
                      found = sync(MediaScanner(backend).scan()).size();
                  }),
                  spans);
        window.show();
        (void)QTest::qWaitForWindowExposed(&window);
        QTest::qWait(200);
        open.take(timed([&] {
                      if (round == 0)
                          sync(device.openLibrary());
                      else
                          sync(device.refreshLibrary());
                  }),
                  spans);
        opened = device.items->size();
        window.hide();
        library::waitDbAtRest(device, 600000);
    }
    if (found == 0 || opened != found || device.stage != ConnectionStage::ready) {
        std::fprintf(stderr, "the scan found %lld items and the library opened %lld (stage %s): nothing measured\n",
                     static_cast<long long>(found), static_cast<long long>(opened), qPrintable(toString(device.stage)));
        return 1;
    }
    std::printf("load average %s\n", qPrintable(loadAverage()));
    std::printf("phone: %d folders of %d photos (every tenth live); %lld items scanned\n", kFolders, kFiles,
                static_cast<long long>(found));
    std::printf("the same %d listings by the tool three at a time: %.1f ms\n", kFolders + 1, tool.ms);
    std::printf("1. scan alone: %.1f ms, scan/tool = %.2f (aim: at most 1.2)\n", scan.ms, scan.ms / tool.ms);
    std::printf("2. open library with the connect screen painting: %.1f ms, open/tool = %.2f (aim: at most 1.2)\n",
                open.ms, open.ms / tool.ms);
    auto printShares = [](const char *who, std::map<int, qint64> &at) {
        std::printf("fastest %s, time with listings under way: none %lld ms, one %lld ms, two %lld ms, three %lld "
                    "ms\n",
                    who, static_cast<long long>(at[0]), static_cast<long long>(at[1]),
                    static_cast<long long>(at[2]), static_cast<long long>(at[3]));
    };
    printShares("tool", tool.shares);
    printShares("scan", scan.shares);
    printShares("open", open.shares);
    return 0;
}
