// The transfers screen with a job's error list open while the job keeps failing, as one that lost the phone
// does: the CPU time from one more failed item to its line drawn, with 2,000 errors shown against 20 shown
// (the reference, measured in the same run). Prints both and their ratio (aim: at most 2).
#include "app_context.h"
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/change_notifier.h"
#include "core/utils/localization.h"
#include "core/utils/signal_wait.h"
#include "services/preferences_store.h"
#include "services/transfer_service.h"
#include "ui/screens/transfers_screen.h"

#include "bench_support.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr int kRounds = 41;

// Lets one download through per release. Releases are counted: on a busy machine the job may not have
// reached its next download when the release comes.
class Gate : public ChangeNotifier {
public:
    void release() {
        ++_released;
        notifyListeners();
    }
    QCoro::Task<> pass() {
        while (_released == 0)
            co_await SignalWait(this, &ChangeNotifier::changed);
        --_released;
    }

private:
    int _released = 0;
};

// Every download fails, the first ones at once, the others one per release of the gate.
class FailingBackend : public AfcBackend {
public:
    FailingBackend(Gate &gate, int failAtOnce) : _gate(gate), _atOnce(failAtOnce) {}
    QCoro::Task<> open() override { co_return; }
    QCoro::Task<QList<AfcEntry>> list(QString) override { co_return {}; }
    QCoro::Task<bool> get(QString, QString, AfcOwner, std::optional<qint64>) override {
        if (_atOnce > 0)
            --_atOnce;
        else
            co_await _gate.pass();
        co_return false;
    }
    QCoro::Task<bool> exists(QString) override { co_return false; }
    QCoro::Task<bool> remove(QString) override { co_return false; }

private:
    Gate &_gate;
    int _atOnce;
};

// Runs the event loop until done() holds (waiting, not spinning), then until nothing is left to lay out or
// paint.
template <class F> void runUntil(F done) {
    const QDeadlineTimer limit(20000);
    while (!done() && !limit.hasExpired()) {
        QTimer wake; // never wait past the limit
        wake.start(100);
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    if (!done()) {
        std::fprintf(stderr, "the screen did not follow the job\n");
        std::exit(1);
    }
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// CPU milliseconds from one more failure to its line on screen, median of kRounds, with `shown` errors open.
double measure(int shown) {
    QTemporaryDir dest;
    Gate gate;
    TransferService service;
    service.backend = std::make_shared<FailingBackend>(gate, shown);
    QList<MediaItemPtr> items;
    for (int i = 0; i < shown + kRounds + 2; ++i) {
        const QString name = QStringLiteral("IMG_%1.HEIC").arg(i, 5, 10, QLatin1Char('0'));
        items << std::make_shared<MediaItem>(QStringLiteral("/DCIM/100APPLE/") + name, name, 2'400'000,
                                             std::nullopt, MediaType::photo);
    }
    const TransferJobPtr job = service.enqueue(items, TransferOptions{.destination = dest.path()});

    TransfersScreen screen(AppContext{nullptr, nullptr, nullptr, &service, nullptr, nullptr});
    screen.resize(1000, 800);
    screen.show();
    if (!QTest::qWaitForWindowExposed(&screen))
        return -1;
    runUntil([&] { return job->results().size() == shown && !screen.cards().isEmpty(); });
    screen.cards().first()->findChild<QPushButton *>(QStringLiteral("jobDetailsToggle"))->click();
    auto *list = screen.cards().first()->findChild<TransferErrorList *>(QStringLiteral("jobErrors"));
    runUntil([&] { return list->isVisible() && list->lines().size() == shown; });

    QList<double> costs;
    for (int round = 0; round < kRounds + 1; ++round) {
        const qsizetype target = list->lines().size() + 1;
        const double start = cpuMs();
        gate.release();
        runUntil([&] { return list->lines().size() == target; });
        if (round > 0) // the first round warms caches
            costs << cpuMs() - start;
    }
    job->cancel();
    gate.release();
    runUntil([&] { return !service.pumping(); });
    return medianOf(costs);
}

} // namespace

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppAssets::setRoot(QStringLiteral(ZARNIC_SOURCE_DIR "/assets"));
    AppFonts::registerFrom(AppAssets::path(QStringLiteral("fonts")));
    QTemporaryDir home;
    PreferencesStore prefs(home.filePath(QStringLiteral("prefs.json")));
    Localization localization(prefs, AppAssets::path(QStringLiteral("translations")));
    AppTheme::install(AppTheme::light(localization.locale()));

    const double few = measure(20);
    const double many = measure(2000);
    if (few <= 0 || many < 0) {
        std::fprintf(stderr, "the screen did not show\n");
        return 1;
    }
    std::printf("one failure, its line drawn, 20 errors shown:    %8.3f ms CPU\n", few);
    std::printf("one failure, its line drawn, 2,000 errors shown: %8.3f ms CPU\n", many);
    std::printf("ratio 2,000 / 20: %.2f (aim: at most 2)\n", many / few);
    return 0;
}
