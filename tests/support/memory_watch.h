#pragma once

// Watches the resident memory of the test process from a thread of its own: the most it grew above what it
// was when the watch began, sampled every millisecond or two.

#include <QFile>

#include <algorithm>
#include <atomic>
#include <thread>
#include <unistd.h>

class MemoryWatch {
public:
    MemoryWatch() : _start(residentBytes()), _peak(_start) {
        _sampler = std::thread([this] {
            while (!_stop) {
                const qint64 now = residentBytes();
                qint64 peak = _peak;
                while (now > peak && !_peak.compare_exchange_weak(peak, now)) {
                }
                std::this_thread::sleep_for(std::chrono::microseconds(1500));
            }
        });
    }
    ~MemoryWatch() { stop(); }
    MemoryWatch(const MemoryWatch &) = delete;
    MemoryWatch &operator=(const MemoryWatch &) = delete;

    // The most the process grew, in bytes, up to now.
    qint64 stop() {
        if (_sampler.joinable()) {
            _stop = true;
            _sampler.join();
        }
        return std::max<qint64>(_peak - _start, 0);
    }

    static qint64 residentBytes() {
        QFile statm(QStringLiteral("/proc/self/statm"));
        if (!statm.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = statm.readAll().split(' ');
        return fields.size() > 1 ? fields[1].toLongLong() * ::sysconf(_SC_PAGESIZE) : 0;
    }

private:
    qint64 _start;
    std::atomic<qint64> _peak;
    std::atomic<bool> _stop = false;
    std::thread _sampler;
};
