#pragma once

#include <QString>
#include <QStringView>

#include <utility>

// The result of one tool run.
struct ProcessOutput {
    int exitCode = 0;
    // stdout and stderr are macros in C, hence the names.
    QString stdOut;
    QString stdErr;

    // What callers test and show: both streams, trimmed. Built in one allocation: a tool that flooded its
    // output leaves megabytes here.
    QString combined() const {
        QString both;
        both.reserve(stdOut.size() + 1 + stdErr.size());
        both += stdOut;
        both += u'\n';
        both += stdErr;
        return std::move(both).trimmed();
    }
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
