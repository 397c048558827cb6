#pragma once

// A call that does not return until the test lets it go, such as a file call into a share that went away. It
// is shared with the thread that makes the call, which may outlive the test's own objects.

#include <condition_variable>
#include <mutex>

class HeldCall {
public:
    // Blocks the calling thread until release().
    void hold() {
        std::unique_lock lock(_lock);
        ++_holding;
        _released.wait(lock, [this] { return _free; });
        --_holding;
    }
    void release() {
        {
            std::lock_guard lock(_lock);
            _free = true;
        }
        _released.notify_all();
    }
    // Threads held now.
    int holding() const {
        std::lock_guard lock(_lock);
        return _holding;
    }

private:
    mutable std::mutex _lock;
    std::condition_variable _released;
    bool _free = false;
    int _holding = 0;
};
