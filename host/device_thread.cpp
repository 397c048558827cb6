/*
 * Runs queued jobs on one owned thread in arrival order. run() queues a wrapper that fulfils a
 * shared promise and blocks on its future, while post() queues the job and returns. loop() keeps
 * taking jobs until _stopping is set and the queue is empty. stop() swaps the queue out and
 * destroys it outside the lock, so each dropped run() wrapper destroys its promise, and the
 * waiting caller gets broken_promise, which run() turns into false.
 */
#include "host/device_thread.h"

#include <future>
#include <memory>

DeviceThread::DeviceThread() : _thread([this] { loop(); }) {}

DeviceThread::~DeviceThread() {
    stop();
    if (_thread.joinable())
        _thread.detach(); // only when stop() ran on the thread itself, which is ending anyway
}

bool DeviceThread::run(const std::function<void()> &job) {
    if (onThisThread()) {
        job();
        return true;
    }
    // A job dropped unrun breaks its promise, which wakes the caller.
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    {
        std::lock_guard guard(_lock);
        if (_stopping)
            return false;
        // Capturing job by reference holds because run() does not return until this wrapper has
        // run or been destroyed unrun.
        _jobs.emplace_back([done, &job] {
            try {
                job();
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        });
    }
    _wake.notify_one();
    try {
        // A job's own exception is rethrown here and is not a future_error, so it passes on to the
        // caller.
        finished.get();
    } catch (const std::future_error &) {
        return false;
    }
    return true;
}

bool DeviceThread::post(std::function<void()> job) {
    {
        std::lock_guard guard(_lock);
        if (_stopping)
            return false;
        _jobs.push_back(std::move(job));
    }
    _wake.notify_one();
    return true;
}

void DeviceThread::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard guard(_lock);
        _stopping = true;
        dropped.swap(_jobs);
    }
    _wake.notify_one();
    dropped.clear(); // outside the lock: their callers wake up now
    if (!onThisThread() && _thread.joinable())
        _thread.join();
}

void DeviceThread::loop() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock guard(_lock);
            _wake.wait(guard, [this] { return _stopping || !_jobs.empty(); });
            // After stop() the queue was swapped out, so only the running job finishes before the
            // loop ends.
            if (_jobs.empty())
                return;
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        job();
    }
}
