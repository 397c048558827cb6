// The camera-roll scan over afcclient against the tool alone: a phone of 100 folders (kFiles each) through the
// fake phone's afcclient, scanned by MediaScanner over the afcclient backend, against the same 101 listings
// ("ls -l" of /DCIM, then of each folder) run straight with QProcess, three at a time as the runner's limit
// allows. The rounds alternate, the best of each counts. Prints scan/tool (aim: at most 1.2), and for the fastest
// scan and the fastest tool round how long none, one, two and three listings ran at once (from the fake tool's
// own time log, which starts once the tool has connected).
#include "services/afc_client_backend.h"
#include "services/media_scanner.h"
#include "services/process_runner.h"
#include "test_support.h"

#include <QCoreApplication>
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
constexpr int kFiles = 300;
constexpr int kRounds = 5;
const QString kUdid = QStringLiteral("BENCHSCAN0001");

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
    QCoreApplication app(argc, argv);
    TestHome home;
    FakePhone phone{QStringLiteral(FAKEPHONE_BIN)};
    phone.setAttached({kUdid});
    buildRoll(phone);
    BinaryLocator locator(phone.toolDir(), isolatedContext());
    ProcessRunner runner(locator);
    const QString afcclient = phone.toolDir() + "/afcclient";
    const QString spans = phone.deviceDir(kUdid) + "/afc_spans";

    double scanMs = 1e18, toolMs = 1e18;
    qsizetype found = 0;
    std::map<int, qint64> shares, toolShares;
    for (int round = 0; round < kRounds; ++round) {
        {
            QFile::remove(spans);
            QElapsedTimer t;
            t.start();
            toolListings(afcclient);
            const double ms = double(t.nsecsElapsed()) / 1e6;
            if (ms < toolMs) {
                toolMs = ms;
                toolShares = overlap(spans);
            }
        }
        {
            auto backend = std::make_shared<AfcClientBackend>(runner, kUdid);
            QFile::remove(spans);
            QElapsedTimer t;
            t.start();
            found = sync(MediaScanner(backend).scan()).size();
            const double ms = double(t.nsecsElapsed()) / 1e6;
            if (ms < scanMs) {
                scanMs = ms;
                shares = overlap(spans);
            }
        }
    }
    std::printf("phone: %d folders of %d photos (every tenth live); %lld items scanned\n", kFolders, kFiles,
                static_cast<long long>(found));
    std::printf("scan: %.1f ms, the same %d listings by the tool three at a time: %.1f ms, scan/tool = %.2f "
                "(aim: at most 1.2)\n",
                scanMs, kFolders + 1, toolMs, scanMs / toolMs);
    auto printShares = [](const char *who, std::map<int, qint64> &at) {
        std::printf("fastest %s, time with listings under way: none %lld ms, one %lld ms, two %lld ms, three %lld "
                    "ms\n",
                    who, static_cast<long long>(at[0]), static_cast<long long>(at[1]),
                    static_cast<long long>(at[2]), static_cast<long long>(at[3]));
    };
    printShares("scan", shares);
    printShares("tool", toolShares);
    return 0;
}
