#include "models/process_output.h"

#include <QStringList>

#include <algorithm>

namespace {

// Room kept at the end of a cut line for the note of what was cut, so that a cut line is never cut again.
constexpr qsizetype kCutNoteRoom = 40;

// One line, cut to at most length characters (never inside a surrogate pair), ending with the count of what
// was cut.
QString cutLine(QStringView line, qsizetype length) {
    if (line.size() <= length)
        return line.toString();
    qsizetype keep = std::max<qsizetype>(1, length - kCutNoteRoom);
    if (line.at(keep - 1).isHighSurrogate())
        --keep;
    const qsizetype cut = line.size() - keep;
    return line.left(keep).toString() + (cut == 1 ? QStringLiteral("… [1 more character]")
                                                  : QStringLiteral("… [%1 more characters]").arg(cut));
}

// Never fewer than two: a single line is shown instead.
QString leftOutNote(qsizetype lines) {
    return QStringLiteral("… [%1 more lines] …").arg(lines);
}

} // namespace

QString OutputExcerpt::of(QStringView text) const {
    // The text may be megabytes long: it is scanned for line breaks, never split into lines as a whole.
    QStringList head;
    qsizetype from = 0; // the start of the first line not in the head
    while (head.size() < headLines) {
        const qsizetype end = text.indexOf(u'\n', from);
        head << cutLine(text.mid(from, end < 0 ? text.size() - from : end - from), lineLength);
        if (end < 0)
            return head.join(u'\n');
        from = end + 1;
    }
    // The tail, taken with one line more than it keeps: a single line left out is shown rather than a note.
    QStringList tail;
    qsizetype to = text.size(); // the end of the last line not yet in the tail
    qsizetype extraTo = to;     // the end of the line taken last
    while (tail.size() <= tailLines && to >= from) {
        const qsizetype begin = to == 0 ? 0 : std::max(text.lastIndexOf(u'\n', to - 1) + 1, from);
        tail.prepend(cutLine(text.mid(begin, to - begin), lineLength));
        extraTo = to;
        to = begin - 1;
    }
    QStringList lines = head;
    if (to >= from) {
        tail.removeFirst();
        lines << leftOutNote(text.mid(from, extraTo - from).count(u'\n') + 1);
    }
    lines << tail;
    return lines.join(u'\n');
}
