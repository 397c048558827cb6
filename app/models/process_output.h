#pragma once

#include <QString>

// The result of one tool run.
struct ProcessOutput {
    int exitCode = 0;
    // stdout and stderr are macros in C, hence the names.
    QString stdOut;
    QString stdErr;

    // What callers test and show: both streams, trimmed.
    QString combined() const { return (stdOut + u'\n' + stdErr).trimmed(); }
};
