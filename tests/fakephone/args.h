#pragma once

// Command-line pieces shared by the fake tools.

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace fake {

// Removes an option and its value ("-u X", "--udid X" or "--udid=X") from args; none when it is absent.
std::optional<QString> takeOption(QStringList &args, const QString &shortName, const QString &longName);
// Removes a flag ("-l" or "--list") from args; true when it was there.
bool takeFlag(QStringList &args, const QString &shortName, const QString &longName);

} // namespace fake

namespace fake {

// One option of getopt_long: its long name, its short letter (0 for none) and whether it takes a value.
struct LongOption {
    QString name;
    QChar letter;
    bool hasValue = false;
};

// What getopt_long with GNU argument permutation makes of a command line: the options in the order given
// (by letter, or by long name for options without one) and every other word, in order. Any word that starts
// with "-" counts as an option, also after the first plain word; a "--" word ends the options.
struct Getopt {
    QList<std::pair<QString, QString>> options; // option key, value ("" for flags)
    QStringList operands;
    // The diagnostic getopt prints (without the program name) at the first bad option; empty when all are good.
    QString error;
    // The options seen before the bad one; getopt hands them to the program before it reports the error.
    int optionsBeforeError = 0;
};

// optstring as getopt's option string ("du:nhv": a letter followed by ":" takes a value).
Getopt getoptLong(const QStringList &args, const QString &optstring, const QList<LongOption> &longOptions);

} // namespace fake
