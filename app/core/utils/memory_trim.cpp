#include "core/utils/memory_trim.h"

#include "core/utils/worker.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace {

std::atomic<int> trims{0};
std::atomic<bool> trimming{false};

// Lives on the application's thread, as long as the application object.
QTimer *quietTimer() {
    static QTimer *timer = [] {
        auto *t = new QTimer(QCoreApplication::instance());
        t->setSingleShot(true);
        t->setInterval(MemoryTrim::quiet);
        QObject::connect(t, &QTimer::timeout, t, [t] {
            // One at a time: what was let go of while one runs is given back by the next.
            if (trimming.exchange(true)) {
                t->start();
                return;
            }
            try {
                worker_detail::startDetached([] {
                    MemoryTrim::trimNow();
                    trimming = false;
                });
            } catch (...) {
                trimming = false;
            }
        });
        return t;
    }();
    return timer;
}

} // namespace

void MemoryTrim::request() {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    if (QThread::currentThread() == app->thread()) {
        quietTimer()->start();
        return;
    }
    QMetaObject::invokeMethod(app, [] { quietTimer()->start(); }, Qt::QueuedConnection);
}

bool MemoryTrim::trimNow() {
    ++trims;
#if defined(__GLIBC__)
    return malloc_trim(0) != 0;
#else
    return false;
#endif
}

int MemoryTrim::trimsDone() { return trims.load(); }
