#include "core/utils/serial_worker.h"

#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// How long a result of Resume::together may wait for the ones behind it.
constexpr auto kLongestHold = std::chrono::milliseconds(2);
// Held results are handed back once no more calls than this are queued, so that the caller can queue more
// while the worker goes on with these.
constexpr std::size_t kCallsLeftToHold = 3;
// How often the caller's thread looks for held results that have waited their longest, while calls asked
// together are under way.
constexpr auto kHeldCheck = std::chrono::milliseconds(1);

} // namespace

struct SerialWorker::Queue {
    struct Entry {
        std::function<void()> work;
        std::weak_ptr<std::coroutine_handle<>> waiting;
        Resume resume;
    };
    struct Finished {
        std::weak_ptr<std::coroutine_handle<>> waiting;
        Resume resume;
    };

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Entry> calls;
    std::atomic<int> queued{0};
    bool started = false;
    bool stopping = false;
    // The thread that takes the calls; a thread of an older generation ends after the call it runs.
    quint64 generation = 0;
    bool running = false; // a call of the current generation runs
    // Owned by the SerialWorker alone: gone once it is destroyed.
    std::weak_ptr<void> owner;
    // Calls asked together whose callers have not been resumed yet; read by the caller's thread to know when
    // to watch for held results.
    std::atomic<int> together{0};

    // The callers whose calls have ended, in that order, not yet resumed; taken by the caller's thread.
    std::mutex finishedMutex;
    std::vector<Finished> finished;
    bool resumeAsked = false;    // a turn of the caller's loop is on its way to resume them
    Clock::time_point heldSince; // when the oldest held result ended

    // Calls come one after another with a turn of the caller's event loop between them; waking a sleeping
    // thread for each costs about as much as a small file's copy, so the thread looks out for the next call for
    // a moment before it sleeps.
    void awaitBriefly() const {
        const auto until = Clock::now() + std::chrono::microseconds(300);
        while (queued.load(std::memory_order_acquire) == 0 && Clock::now() < until)
            std::this_thread::yield();
    }

    // Takes in a call's caller; true when the callers are to be handed back now, that is unless this one may
    // wait for the next call. Called with mutex held, which keeps calls as they are. The caller's thread
    // hands back what is held longer than allowed while the next call runs.
    bool finish(Entry &entry, bool current) {
        bool hold = current && entry.resume == Resume::together && calls.size() > kCallsLeftToHold &&
                    calls.front().resume == Resume::together;
        const std::lock_guard lock(finishedMutex);
        if (finished.empty())
            heldSince = Clock::now();
        else if (hold && Clock::now() - heldSince >= kLongestHold)
            hold = false;
        finished.push_back({std::move(entry.waiting), entry.resume});
        if (hold || resumeAsked)
            return false;
        resumeAsked = true;
        return true;
    }

    // True, and a resumption asked for, when a held result has waited its longest.
    bool releaseOverdue() {
        const std::lock_guard lock(finishedMutex);
        if (finished.empty() || resumeAsked || Clock::now() - heldSince < kLongestHold)
            return false;
        resumeAsked = true;
        return true;
    }

    // One turn of the caller's event loop resumes every caller that has been handed back by then.
    static void askToResume(const std::shared_ptr<Queue> &self) {
        QCoreApplication *app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [self] {
                std::vector<Finished> ready;
                {
                    const std::lock_guard lock(self->finishedMutex);
                    ready.swap(self->finished);
                    self->resumeAsked = false;
                }
                // The worker and each waiting frame are owned on this thread, so none can go between the test
                // and the resumption; a caller resumed here may destroy the worker, which ends the others'
                // waits.
                for (const Finished &done : ready) {
                    if (done.resume == Resume::together)
                        self->together.fetch_sub(1, std::memory_order_relaxed);
                    const std::shared_ptr<std::coroutine_handle<>> waiting = done.waiting.lock();
                    if (self->owner.expired())
                        return;
                    if (waiting)
                        waiting->resume();
                }
            },
            Qt::QueuedConnection);
    }

    // A thread for the calls of the current generation; called with mutex held.
    static void startThread(const std::shared_ptr<Queue> &queue) {
        queue->started = true;
        std::thread([queue, generation = queue->generation] { loop(queue, generation); }).detach();
    }

    static void loop(const std::shared_ptr<Queue> &queue, quint64 generation) {
        std::unique_lock lock(queue->mutex);
        while (true) {
            if (queue->calls.empty() && !queue->stopping) {
                lock.unlock();
                queue->awaitBriefly();
                lock.lock();
            }
            queue->ready.wait(lock, [&] { return queue->stopping || !queue->calls.empty(); });
            if (queue->calls.empty())
                return;
            Entry entry = std::move(queue->calls.front());
            queue->calls.pop_front();
            queue->queued.fetch_sub(1, std::memory_order_relaxed);
            queue->running = true;
            lock.unlock();
            entry.work();
            entry.work = nullptr; // its captures go before the lock is taken again
            lock.lock();
            // A thread that was left with its call hands it back and ends: the calls are another's now.
            const bool current = queue->generation == generation;
            if (current)
                queue->running = false;
            if (queue->finish(entry, current)) {
                lock.unlock();
                askToResume(queue);
                lock.lock();
            }
            if (!current)
                return;
        }
    }
};

SerialWorker::SerialWorker() : _queue(std::make_shared<Queue>()) {
    _queue->owner = _alive;
}

SerialWorker::~SerialWorker() {
    {
        const std::lock_guard lock(_queue->mutex);
        _queue->stopping = true;
    }
    _queue->ready.notify_all();
}

void SerialWorker::_post(std::function<void()> work, std::weak_ptr<std::coroutine_handle<>> waiting,
                         Resume resume) {
    if (resume == Resume::together) {
        _queue->together.fetch_add(1, std::memory_order_relaxed);
        _watchHeld();
    }
    {
        const std::lock_guard lock(_queue->mutex);
        _queue->calls.push_back({std::move(work), std::move(waiting), resume});
        _queue->queued.fetch_add(1, std::memory_order_release);
        if (!_queue->started)
            Queue::startThread(_queue);
    }
    _queue->ready.notify_one();
}

void SerialWorker::_watchHeld() {
    if (!_holdTimer) {
        _holdTimer = std::make_unique<QTimer>();
        _holdTimer->setTimerType(Qt::PreciseTimer);
        _holdTimer->setInterval(kHeldCheck);
        QObject::connect(_holdTimer.get(), &QTimer::timeout, [queue = _queue, timer = _holdTimer.get()] {
            // The resumption goes through a turn of the loop: a caller resumed may destroy this timer.
            if (queue->releaseOverdue())
                Queue::askToResume(queue);
            if (queue->together.load(std::memory_order_relaxed) == 0)
                timer->stop();
        });
    }
    if (!_holdTimer->isActive())
        _holdTimer->start();
}

void SerialWorker::abandonRunning() {
    const std::lock_guard lock(_queue->mutex);
    if (!_queue->running)
        return;
    ++_queue->generation;
    _queue->running = false;
    // Without calls waiting, the next one starts the new thread.
    _queue->started = false;
    if (!_queue->calls.empty())
        Queue::startThread(_queue);
}
