// Time from starting the program to its first painted frame, against a minimal Qt Widgets window started the
// same way in the same run. Each start is a fresh process (this program again, in one of two child modes) over
// a throw-away home, offscreen; the figures are medians of several alternating starts. Aim: program/minimal
// at most 2.
#include "bench_support.h"
#include "host/host_window.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// Prints "frame" and ends the process at the first paint of the watched widget.
class FirstPaint : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() == QEvent::Paint && static_cast<QWidget *>(watched)->isVisible()) {
            std::printf("frame\n");
            std::fflush(stdout);
            std::_Exit(0);
        }
        return false;
    }
};

int runProgram(int argc, char **argv) {
    QApplication application(argc, argv);
    HostWindow window(EngineProject::fromDataFolder(QStringLiteral(ZARNIC_DATA_DIR)));
    FirstPaint watch;
    window.installEventFilter(&watch);
    if (!window.CreateNativeWindow(QStringLiteral("Zarnic"), QPoint(10, 10), QSize(1280, 820))) {
        std::fprintf(stderr, "%s\n", qPrintable(window.error()));
        return 1;
    }
    window.SetQuitWhenClosed(true);
    return application.exec();
}

int runMinimal(int argc, char **argv) {
    QApplication application(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Minimal"));
    auto *layout = new QVBoxLayout(&window);
    layout->addWidget(new QLabel(QStringLiteral("Hello")));
    window.resize(1280, 820);
    FirstPaint watch;
    window.installEventFilter(&watch);
    window.show();
    return application.exec();
}

// Milliseconds from starting a child to its "frame" line; -1 when it failed.
double timeStart(const QString &mode, const QString &home) {
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BENCH_STARTUP_CHILD", mode);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/config");
    env.insert("XDG_DATA_HOME", home + "/data");
    env.insert("XDG_CACHE_HOME", home + "/cache");
    env.remove("DBUS_SESSION_BUS_ADDRESS");
    child.setProcessEnvironment(env);
    QElapsedTimer clock;
    clock.start();
    child.start(QCoreApplication::applicationFilePath(), {});
    while (child.waitForReadyRead(30000)) {
        if (child.readAll().contains("frame")) {
            const double ms = clock.nsecsElapsed() / 1e6;
            child.waitForFinished(10000);
            return ms;
        }
    }
    std::fprintf(stderr, "%s start failed: %s\n", qPrintable(mode), child.readAllStandardError().constData());
    child.kill();
    child.waitForFinished();
    return -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    const QByteArray mode = qgetenv("BENCH_STARTUP_CHILD");
    if (mode == "program")
        return runProgram(argc, argv);
    if (mode == "minimal")
        return runMinimal(argc, argv);

    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    std::vector<double> program, minimal;
    for (int i = 0; i < runs + 1; ++i) {
        QTemporaryDir home; // a first start every time: no preferences, no caches
        const double p = timeStart("program", home.path());
        const double m = timeStart("minimal", home.path());
        if (p < 0 || m < 0)
            return 1;
        if (i == 0)
            continue; // the first pair warms the file cache
        program.push_back(p);
        minimal.push_back(m);
    }
    const double p = median(program), m = median(minimal);
    std::printf("start to first frame (median of %d): program %.1f ms, minimal Qt Widgets window %.1f ms\n", runs, p,
                m);
    std::printf("load average %s\n", qPrintable(loadAverage()));
    std::printf("ratio program/minimal: %.2f (aim: at most 2)\n", m > 0 ? p / m : 0.0);
    return 0;
}
