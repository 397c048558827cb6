/*
 * Parses the fake tools' command lines in two ways. takeOption and takeFlag pull single options
 * out of an argument list in place and leave the rest for the caller. getoptLong reads a whole
 * list the way GNU getopt_long with permutation does, collecting option key/value pairs and
 * operands into a Getopt. It stops at the first bad option with getopt's diagnostic text and never
 * changes its input.
 */
#include "args.h"

namespace fake {

// Takes the first occurrence only: "-u X" removes both words, while "--udid=X" removes one word
// and returns what follows the "=". A bare "-u" as the last word has no value, so the search goes
// on and may end with none.
std::optional<QString> takeOption(QStringList &args, const QString &shortName, const QString &longName) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString a = args.at(i);
        if ((a == shortName || a == longName) && i + 1 < args.size()) {
            const QString value = args.at(i + 1);
            // Both words are removed before returning, so a caller can call again to take a
            // repeated option.
            args.remove(i, 2);
            return value;
        }
        if (a.startsWith(longName + '=')) {
            args.removeAt(i);
            return a.mid(longName.size() + 1);
        }
    }
    return std::nullopt;
}

bool takeFlag(QStringList &args, const QString &shortName, const QString &longName) {
    bool seen = false;
    // Walks backwards so that removeAt does not shift the words still to be checked; every copy of
    // the flag is removed, not just the first.
    for (qsizetype i = args.size() - 1; i >= 0; --i) {
        if (args.at(i) == shortName || args.at(i) == longName) {
            args.removeAt(i);
            seen = true;
        }
    }
    return seen;
}

} // namespace fake

namespace fake {

namespace {

// known says whether the letter appears in optstring at all, and ':' itself is never a letter.
// With "du:nhv", 'u' is known and followed by ':' so it takes a value, 'd' is known and takes
// none, and 'x' is unknown.
bool shortTakesValue(const QString &optstring, QChar letter, bool *known) {
    const qsizetype at = optstring.indexOf(letter);
    *known = letter != u':' && at >= 0;
    return *known && at + 1 < optstring.size() && optstring.at(at + 1) == u':';
}

// The key an option is reported under is its letter when it has one, else its long name: "u" for
// --udid, "documents" for --documents.
QString keyOf(const LongOption &o) { return o.letter.isNull() ? o.name : QString(o.letter); }

} // namespace

Getopt getoptLong(const QStringList &args, const QString &optstring, const QList<LongOption> &longOptions) {
    Getopt g;
    // Records the error together with how many options were accepted before it; a non-empty error
    // also ends the loop on its next test.
    auto fail = [&g](const QString &message) {
        g.error = message;
        g.optionsBeforeError = int(g.options.size());
    };
    for (qsizetype i = 0; i < args.size() && g.error.isEmpty(); ++i) {
        const QString a = args.at(i);
        // Every word after "--" is an operand, even one that starts with "-".
        if (a == u"--") {
            g.operands += args.mid(i + 1);
            break;
        }
        if (a.startsWith(u"--")) {
            const qsizetype eq = a.indexOf(u'=');
            // The name without the dashes and without any "=value": "--ud=X" gives "ud".
            const QString name = a.mid(2, eq < 0 ? -1 : eq - 2);
            // An exact name wins; otherwise a unique abbreviation.
            QList<LongOption> matches;
            // An exact match replaces any prefix matches already collected and ends the search;
            // otherwise every option the name is a prefix of is kept. "--d" matches both debug and
            // documents and is ambiguous, while "--deb" matches only debug.
            for (const LongOption &o : longOptions) {
                if (o.name == name) {
                    matches = {o};
                    break;
                }
                if (o.name.startsWith(name))
                    matches << o;
            }
            if (matches.isEmpty()) {
                // The message quotes the word only up to its "=", leaving the value out.
                fail(QStringLiteral("unrecognized option '") + a.left(eq < 0 ? a.size() : eq) + u'\'');
                break;
            }
            if (matches.size() > 1) {
                QStringList names;
                for (const LongOption &o : matches)
                    names << QStringLiteral("'--") + o.name + u'\'';
                fail(QStringLiteral("option '") + a.left(eq < 0 ? a.size() : eq) +
                     QStringLiteral("' is ambiguous; possibilities: ") + names.join(u' '));
                break;
            }
            const LongOption &o = matches.first();
            if (!o.hasValue) {
                if (eq >= 0) {
                    fail(QStringLiteral("option '--") + o.name + QStringLiteral("' doesn't allow an argument"));
                    break;
                }
                g.options.append({keyOf(o), QString()});
            } else if (eq >= 0) {
                g.options.append({keyOf(o), a.mid(eq + 1)});
            } else if (i + 1 < args.size()) {
                g.options.append({keyOf(o), args.at(++i)});
            } else {
                fail(QStringLiteral("option '--") + o.name + QStringLiteral("' requires an argument"));
            }
            continue;
        }
        // A lone "-" is not an option and falls through to the operands. A cluster like "-dn"
        // yields one flag per letter; an unknown letter stops parsing, and the letters before it
        // stay recorded.
        if (a.startsWith(u'-') && a.size() > 1) {
            for (qsizetype c = 1; c < a.size(); ++c) {
                const QChar letter = a.at(c);
                bool known = false;
                const bool takesValue = shortTakesValue(optstring, letter, &known);
                if (!known) {
                    fail(QStringLiteral("invalid option -- '") + letter + u'\'');
                    break;
                }
                if (!takesValue) {
                    g.options.append({QString(letter), QString()});
                    continue;
                }
                // A value-taking letter ends the cluster. The rest of the word is its value
                // ("-uX"), or else the next word is, and the break leaves any remaining letters
                // unread.
                if (c + 1 < a.size()) {
                    g.options.append({QString(letter), a.mid(c + 1)});
                } else if (i + 1 < args.size()) {
                    g.options.append({QString(letter), args.at(++i)});
                } else {
                    fail(QStringLiteral("option requires an argument -- '") + letter + u'\'');
                }
                break;
            }
            continue;
        }
        // Plain words are operands wherever they appear, so options after a command are still
        // parsed as options.
        g.operands << a;
    }
    return g;
}

} // namespace fake
