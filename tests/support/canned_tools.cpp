/*
 * Sets up, in a temporary folder, tool names that are symbolic links to one helper program, next
 * to the files that hold each tool's canned answer (.out, .err, .exit and .sleep, optionally per
 * run), its .vanish run count and its .args log of runs. set creates the link on first use, and
 * runs reads the log back.
 */
#include "canned_tools.h"

#include "test_support.h"

#include <QFile>

CannedTools::CannedTools(const QString &helper) : _helper(helper) {}

void CannedTools::set(const QString &tool, const CannedAnswer &answer, int run) {
    const QString link = _dir.filePath(tool);
    // The link is made only once, so later calls for other runs of the same tool reuse it.
    if (!QFile::exists(link))
        QFile::link(_helper, link);
    // Run 0 gives the base "dir/tool" for the answer of every run. Run 3 gives "dir/tool.3", so
    // per-run files sit beside the default ones.
    const QString base = run > 0 ? link + "." + QString::number(run) : link;
    writeFile(base + ".out", answer.out);
    writeFile(base + ".err", answer.err);
    writeFile(base + ".exit", QByteArray::number(answer.exitCode));
    writeFile(base + ".sleep", QByteArray::number(answer.sleepMs));
}

void CannedTools::vanishAfter(const QString &tool, int run) {
    writeFile(_dir.filePath(tool) + ".vanish", QByteArray::number(run));
}

QStringList CannedTools::runs(const QString &tool) const {
    // The log ends with a newline, so split leaves one empty last entry, which is dropped. An
    // empty log gives [""], which becomes an empty list.
    QStringList lines = QString::fromUtf8(readFile(_dir.filePath(tool) + ".args")).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}
