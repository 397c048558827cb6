#pragma once

// Small measuring helpers that several benches share.

#include <QFile>
#include <QImage>
#include <QLinearGradient>
#include <QList>
#include <QPainter>
#include <QString>

#include <algorithm>
#include <ctime>

// CPU time of the whole process so far, in milliseconds.
inline double cpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// CPU time of the calling thread so far, in milliseconds.
inline double threadCpuMs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

inline double medianOf(QList<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The machine's load average over the last minute, as uptime shows it.
inline QString loadAverage() {
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(u' ', 0, 0);
}

// A thumbnail as the phone keeps them: 400 × 300, a gradient.
inline QImage sampleThumbnail() {
    QImage sample(400, 300, QImage::Format_RGB32);
    QLinearGradient g(0, 0, 400, 300);
    g.setColorAt(0, QColor(0x33, 0x66, 0x99));
    g.setColorAt(1, QColor(0xCC, 0x99, 0x33));
    QPainter(&sample).fillRect(sample.rect(), g);
    return sample;
}
