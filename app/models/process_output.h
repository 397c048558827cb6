#pragma once

#include <QString>
#include <QStringView>

// The result of one tool run.
struct ProcessOutput {
    int exitCode = 0;
    // stdout and stderr are macros in C, hence the names.
    QString stdOut;
    QString stdErr;

    // What callers test and show: both streams, trimmed.
    QString combined() const { return (stdOut + u'\n' + stdErr).trimmed(); }
};

// What an error message keeps of a tool's output, however much it printed: its first and its last lines, each
// cut to a bounded length, and between them a line that tells how many were left out. Output that fits is
// kept as it is.
struct OutputExcerpt {
    int headLines = 6;
    int tailLines = 6;
    qsizetype lineLength = 200;

    QString of(QStringView text) const;
};

inline QString outputExcerpt(QStringView text) {
    return OutputExcerpt{}.of(text);
}
