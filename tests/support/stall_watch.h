#pragma once

// Watches the event loop of the thread it is made on: the longest it stood still, not counting the time the
// thread was ready to run but waited for a processor (a loaded machine). What is left is time the thread
// spent working or blocked in a call, which is what a window that does not answer is made of.

#include <QElapsedTimer>
#include <QFile>
#include <QTimer>

#include <algorithm>
#include <chrono>

class StallWatch {
public:
    explicit StallWatch(std::chrono::milliseconds interval = std::chrono::milliseconds(5)) {
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] { _tick(); });
        _clock.start();
        _lastWall = _clock.nsecsElapsed();
        _lastWait = _waited();
        _timer.start(interval);
    }
    StallWatch(const StallWatch &) = delete;
    StallWatch &operator=(const StallWatch &) = delete;

    void stop() {
        _tick();
        _timer.stop();
    }
    // The longest stand-still without the time spent waiting for a processor, and with it.
    qint64 longestStallMs() const { return _longestStall / 1000000; }
    qint64 longestPauseMs() const { return _longestPause / 1000000; }

private:
    // Nanoseconds this thread has waited on a run queue (0 where the kernel does not tell).
    static qint64 _waited() {
        QFile stats(QStringLiteral("/proc/thread-self/schedstat"));
        if (!stats.open(QIODevice::ReadOnly))
            return 0;
        const QList<QByteArray> fields = stats.readAll().split(' ');
        return fields.size() >= 2 ? fields[1].trimmed().toLongLong() : 0;
    }
    void _tick() {
        const qint64 wall = _clock.nsecsElapsed();
        const qint64 wait = _waited();
        const qint64 pause = wall - _lastWall;
        _longestPause = std::max(_longestPause, pause);
        _longestStall = std::max(_longestStall, pause - std::clamp(wait - _lastWait, qint64(0), pause));
        _lastWall = wall;
        _lastWait = wait;
    }

    QTimer _timer;
    QElapsedTimer _clock;
    qint64 _lastWall = 0;
    qint64 _lastWait = 0;
    qint64 _longestStall = 0;
    qint64 _longestPause = 0;
};
