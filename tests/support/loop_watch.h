#pragma once

// Watches the event loop of the thread it is made on while something slow runs: how often it turned and the
// longest it stood still, so a test can tell that the window kept answering.

#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>

class LoopWatch {
public:
    explicit LoopWatch(std::chrono::milliseconds interval) {
        QObject::connect(&_timer, &QTimer::timeout, &_timer, [this] {
            ++_ticks;
            _longestPause = std::max(_longestPause, _sinceTick.restart());
        });
        _sinceTick.start();
        _timer.start(interval);
    }
    LoopWatch(const LoopWatch &) = delete;
    LoopWatch &operator=(const LoopWatch &) = delete;

    void stop() { _timer.stop(); }
    int ticks() const { return _ticks; }
    qint64 longestPauseMs() const { return _longestPause; }

private:
    QTimer _timer;
    QElapsedTimer _sinceTick;
    int _ticks = 0;
    qint64 _longestPause = 0;
};
