#pragma once

// One thread that runs the jobs handed to it, one after another in the order they came. A library that must
// be used from a single thread gets one of these, and every call into it goes through run(); work that must
// not overlap and whose caller does not wait goes through post().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

class DeviceThread {
public:
    DeviceThread();
    // Stops the thread (see stop()).
    ~DeviceThread();
    DeviceThread(const DeviceThread &) = delete;
    DeviceThread &operator=(const DeviceThread &) = delete;

    // Runs job on the thread after the jobs queued before it and waits for it; on the thread itself it runs
    // at once. False, with job not run, once the thread has stopped. An exception of the job reaches the
    // caller.
    bool run(const std::function<void()> &job);

    // Queues job after the jobs queued before it and returns at once. False, with job not queued, once the
    // thread has stopped. The job must not throw.
    bool post(std::function<void()> job);

    // Takes no more jobs, drops those not yet started (their callers get false), lets the running one finish
    // and joins the thread. Called on the thread itself, it only stops taking jobs.
    void stop();

    bool onThisThread() const { return std::this_thread::get_id() == _thread.get_id(); }

private:
    void loop();

    std::mutex _lock;
    std::condition_variable _wake;
    std::deque<std::function<void()>> _jobs;
    bool _stopping = false;
    std::thread _thread;
};
