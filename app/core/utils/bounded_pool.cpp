#include "core/utils/bounded_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

struct BoundedPool::State {
    const int limit;
    const std::chrono::milliseconds idle;
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    int threads = 0;
    int waiting = 0; // threads idle in wait()

    State(int limit, std::chrono::milliseconds idle) : limit(limit), idle(idle) {}

    static void serve(std::shared_ptr<State> self) {
        std::unique_lock guard(self->lock);
        for (;;) {
            if (self->jobs.empty()) {
                ++self->waiting;
                const bool woken =
                    self->wake.wait_for(guard, self->idle, [&self] { return !self->jobs.empty(); });
                --self->waiting;
                if (!woken) {
                    --self->threads;
                    return;
                }
            }
            std::function<void()> job = std::move(self->jobs.front());
            self->jobs.pop_front();
            guard.unlock();
            job();
            job = nullptr; // what the job holds goes before the lock is taken again
            guard.lock();
        }
    }
};

BoundedPool::BoundedPool(int limit, std::chrono::milliseconds idle)
    : _state(std::make_shared<State>(std::max(1, limit), idle)) {}

bool BoundedPool::start(std::function<void()> job) {
    std::unique_lock guard(_state->lock);
    _state->jobs.push_back(std::move(job));
    // An idle thread for every job that waits, or as many threads as allowed: no new one.
    if (qsizetype(_state->jobs.size()) <= _state->waiting || _state->threads >= _state->limit) {
        guard.unlock();
        _state->wake.notify_one();
        return true;
    }
    ++_state->threads;
    try {
        std::thread(&State::serve, _state).detach();
    } catch (const std::system_error &) {
        --_state->threads;
        // The threads there are take the job in their turn; with none it would wait for good.
        if (_state->threads == 0) {
            _state->jobs.pop_back();
            return false;
        }
    }
    return true;
}

int BoundedPool::limit() const {
    return _state->limit;
}

int BoundedPool::threads() const {
    std::lock_guard guard(_state->lock);
    return _state->threads;
}

PlacePools::PlacePools(int perPlace, std::chrono::milliseconds idle) : _perPlace(perPlace), _idle(idle) {}

std::shared_ptr<BoundedPool> PlacePools::of(const QString &place) {
    std::lock_guard guard(_lock);
    // Places whose threads have all ended and that nobody holds are forgotten: a place that never answered
    // still has its thread, so its calls keep waiting behind that one.
    std::erase_if(_pools, [&place](const auto &entry) {
        return entry.first != place && entry.second.use_count() == 1 && entry.second->threads() == 0;
    });
    std::shared_ptr<BoundedPool> &pool = _pools[place];
    if (!pool)
        pool = std::make_shared<BoundedPool>(_perPlace, _idle);
    return pool;
}

int PlacePools::threads() const {
    std::lock_guard guard(_lock);
    int n = 0;
    for (const auto &entry : _pools)
        n += entry.second->threads();
    return n;
}

BoundedPool &outsideMediaPool() {
    // Its threads keep their queue alive themselves, so they may outlive this object at the exit.
    static BoundedPool pool(64);
    return pool;
}
