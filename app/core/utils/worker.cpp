#include "core/utils/worker.h"

#include "core/utils/bounded_pool.h"
#include "core/utils/errors.h"

#include <atomic>

namespace {

std::atomic<int> running{0};

BoundedPool &workerPool() {
    // The callers bound their own work (decodes, parses) below its size. Its threads keep their queue alive
    // themselves, so they may outlive this object at the exit.
    static BoundedPool pool(workerThreadCount);
    return pool;
}

} // namespace

void worker_detail::startDetached(std::function<void()> job) {
    // Counted from the start, so that a call still waiting for a thread counts too.
    ++running;
    const bool started = workerPool().start([job = std::move(job)] {
        struct Done {
            ~Done() { --running; }
        } done;
        job();
    });
    if (!started) {
        --running;
        throw MessageException(QStringLiteral("Could not start a worker thread"),
                               Reason(QStringLiteral("failure.no_worker_thread")));
    }
}

int workerCallsRunning() {
    return running.load();
}
