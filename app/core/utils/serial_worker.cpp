#include "core/utils/serial_worker.h"

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct SerialWorker::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> calls;
    std::atomic<int> queued{0};
    bool started = false;
    bool stopping = false;

    // Calls come one after another with a turn of the caller's event loop between them; waking a sleeping
    // thread for each costs about as much as a small file's copy, so the thread looks out for the next call for
    // a moment before it sleeps.
    void awaitBriefly() const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(300);
        while (queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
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
            std::function<void()> call = std::move(queue->calls.front());
            queue->calls.pop_front();
            queue->queued.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
            call();
            call = nullptr; // its captures go before the lock is taken again
            lock.lock();
        }
    }
};

SerialWorker::SerialWorker() : _queue(std::make_shared<Queue>()) {}

SerialWorker::~SerialWorker() {
    {
        const std::lock_guard lock(_queue->mutex);
        _queue->stopping = true;
    }
    _queue->ready.notify_one();
}

void SerialWorker::_post(std::function<void()> call) {
    {
        const std::lock_guard lock(_queue->mutex);
        _queue->calls.push_back(std::move(call));
        _queue->queued.fetch_add(1, std::memory_order_release);
        if (!_queue->started) {
            _queue->started = true;
            std::thread([queue = _queue] { Queue::loop(queue); }).detach();
        }
    }
    _queue->ready.notify_one();
}

void SerialWorker::_resumeLater(std::weak_ptr<void> worker, std::weak_ptr<std::coroutine_handle<>> handle) {
    QCoreApplication *app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(
        app,
        [worker = std::move(worker), handle = std::move(handle)] {
            // Both are owned on this thread, so neither can go between the test and the resumption.
            const std::shared_ptr<std::coroutine_handle<>> waiting = handle.lock();
            if (waiting && !worker.expired())
                waiting->resume();
        },
        Qt::QueuedConnection);
}
