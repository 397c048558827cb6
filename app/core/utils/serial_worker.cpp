#include "core/utils/serial_worker.h"

#include <QCoreApplication>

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

} // namespace

struct SerialWorker::Queue {
    struct Entry {
        std::function<void()> work;
        std::weak_ptr<std::coroutine_handle<>> waiting;
        Resume resume;
    };

    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Entry> calls;
    std::atomic<int> queued{0};
    bool started = false;
    bool stopping = false;
    // Owned by the SerialWorker alone: gone once it is destroyed.
    std::weak_ptr<void> owner;

    // The callers whose calls have ended, in that order, not yet resumed; taken by the caller's thread.
    std::mutex finishedMutex;
    std::vector<std::weak_ptr<std::coroutine_handle<>>> finished;
    bool resumeAsked = false;    // a turn of the caller's loop is on its way to resume them
    Clock::time_point heldSince; // worker thread only: when the oldest held result ended

    // Calls come one after another with a turn of the caller's event loop between them; waking a sleeping
    // thread for each costs about as much as a small file's copy, so the thread looks out for the next call for
    // a moment before it sleeps.
    void awaitBriefly() const {
        const auto until = Clock::now() + std::chrono::microseconds(300);
        while (queued.load(std::memory_order_acquire) == 0 && Clock::now() < until)
            std::this_thread::yield();
    }

    // Takes in a call's caller; true when the callers are to be handed back now, that is unless this one may
    // wait for the next call. Called with mutex held, which keeps calls as they are.
    bool finish(Entry &entry) {
        bool hold = entry.resume == Resume::together && calls.size() > kCallsLeftToHold &&
                    calls.front().resume == Resume::together;
        const std::lock_guard lock(finishedMutex);
        if (finished.empty())
            heldSince = Clock::now();
        else if (hold && Clock::now() - heldSince >= kLongestHold)
            hold = false;
        finished.push_back(std::move(entry.waiting));
        if (hold || resumeAsked)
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
                std::vector<std::weak_ptr<std::coroutine_handle<>>> ready;
                {
                    const std::lock_guard lock(self->finishedMutex);
                    ready.swap(self->finished);
                    self->resumeAsked = false;
                }
                // The worker and each waiting frame are owned on this thread, so none can go between the test
                // and the resumption; a caller resumed here may destroy the worker, which ends the others'
                // waits.
                for (const std::weak_ptr<std::coroutine_handle<>> &handle : ready) {
                    const std::shared_ptr<std::coroutine_handle<>> waiting = handle.lock();
                    if (self->owner.expired())
                        return;
                    if (waiting)
                        waiting->resume();
                }
            },
            Qt::QueuedConnection);
    }

    static void loop(const std::shared_ptr<Queue> &queue) {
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
            lock.unlock();
            entry.work();
            entry.work = nullptr; // its captures go before the lock is taken again
            lock.lock();
            if (queue->finish(entry)) {
                lock.unlock();
                askToResume(queue);
                lock.lock();
            }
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
    _queue->ready.notify_one();
}

void SerialWorker::_post(std::function<void()> work, std::weak_ptr<std::coroutine_handle<>> waiting,
                         Resume resume) {
    {
        const std::lock_guard lock(_queue->mutex);
        _queue->calls.push_back({std::move(work), std::move(waiting), resume});
        _queue->queued.fetch_add(1, std::memory_order_release);
        if (!_queue->started) {
            _queue->started = true;
            std::thread([queue = _queue] { Queue::loop(queue); }).detach();
        }
    }
    _queue->ready.notify_one();
}
