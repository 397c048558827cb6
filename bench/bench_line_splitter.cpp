// The tool-output line splitter over 8 MiB that arrives in 16 KiB chunks: output with no line break at all
// (a tool that never ends its line) against the same amount in 80-character lines, in the same run. Prints
// unbroken / lines (aim: at most 2; a splitter that rescans what it holds on every chunk is quadratic here).
#include "services/process_runner.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <limits>

namespace {

constexpr qsizetype kTotal = 8 * 1024 * 1024;
constexpr qsizetype kChunk = 16 * 1024;
constexpr int kRounds = 5;

// Best of the rounds, in nanoseconds; lines counts what came out, so the work cannot be left out.
qint64 measure(const QString &chunk, qsizetype &lines) {
    qint64 best = std::numeric_limits<qint64>::max();
    for (int round = 0; round < kRounds; ++round) {
        CrLfSplitter splitter(2 * kTotal);
        lines = 0;
        QElapsedTimer timer;
        timer.start();
        for (qsizetype sent = 0; sent < kTotal; sent += chunk.size())
            lines += splitter.push(chunk).size();
        lines += splitter.finish().size();
        best = std::min(best, timer.nsecsElapsed());
    }
    return best;
}

} // namespace

int main() {
    const QString unbroken(kChunk, u'x');
    QString broken;
    while (broken.size() < kChunk)
        broken += QString(79, u'y') + u'\n';
    broken.truncate(kChunk);
    qsizetype unbrokenLines = 0, lines = 0;
    const qint64 reference = measure(broken, lines);
    const qint64 unbrokenTime = measure(unbroken, unbrokenLines);
    std::printf("lines: %.1f ms (%lld lines)\n", double(reference) / 1e6, qlonglong(lines));
    std::printf("unbroken: %.1f ms (%lld line)\n", double(unbrokenTime) / 1e6, qlonglong(unbrokenLines));
    std::printf("unbroken / lines: %.2f\n", double(unbrokenTime) / double(reference));
    return 0;
}
