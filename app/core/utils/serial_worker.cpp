#include "core/utils/serial_worker.h"

#include <QCoreApplication>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

struct SerialWorker::Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> calls;
    bool started = false;
    bool stopping = false;

    static void loop(const std::shared_ptr<Queue> &queue) {
        std::unique_lock lock(queue->mutex);
        while (true) {
            queue->ready.wait(lock, [&] { return queue->stopping || !queue->calls.empty(); });
            if (queue->calls.empty())
                return;
            std::function<void()> call = std::move(queue->calls.front());
            queue->calls.pop_front();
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
