/*
 * Keeps one process-wide scheduler that setScheduler replaces; addPostFrameCallback hands each
 * callback to it, or, while none is set, to a zero-delay timer on the application.
 */
#include "core/utils/frame_callbacks.h"

#include <QCoreApplication>
#include <QTimer>

namespace {
FrameCallbacks::Scheduler &scheduler() {
    static FrameCallbacks::Scheduler s;
    return s;
}
} // namespace

namespace FrameCallbacks {

void setScheduler(Scheduler s) { scheduler() = std::move(s); }

void addPostFrameCallback(Callback callback) {
    if (scheduler())
        scheduler()(std::move(callback));
    else
        QTimer::singleShot(0, QCoreApplication::instance(), std::move(callback));
}

} // namespace FrameCallbacks
