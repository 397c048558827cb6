#pragma once

// A tool folder whose tools are links to the canned helper program (tests/helpers/canned.cpp): each tool
// prints what the test told it and records the arguments of each run.

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

struct CannedAnswer {
    QByteArray out;
    QByteArray err;
    int exitCode = 0;
    int sleepMs = 0;
};

class CannedTools {
public:
    // The path of the helper program comes from the test's build (helperPath("canned")).
    explicit CannedTools(const QString &helper);

    QString dir() const { return _dir.path(); }
    // The answer of every run of the tool, or of its run-th run only (counting from 1).
    void set(const QString &tool, const CannedAnswer &answer, int run = 0);
    // The tool removes itself after its run-th run.
    void vanishAfter(const QString &tool, int run);
    // The arguments of each run so far, joined by spaces.
    QStringList runs(const QString &tool) const;

private:
    QString _helper;
    QTemporaryDir _dir;
};
