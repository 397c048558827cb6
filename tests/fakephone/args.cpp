#include "args.h"

namespace fake {

std::optional<QString> takeOption(QStringList &args, const QString &shortName, const QString &longName) {
    for (qsizetype i = 0; i < args.size(); ++i) {
        const QString a = args.at(i);
        if ((a == shortName || a == longName) && i + 1 < args.size()) {
            const QString value = args.at(i + 1);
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
    for (qsizetype i = args.size() - 1; i >= 0; --i) {
        if (args.at(i) == shortName || args.at(i) == longName) {
            args.removeAt(i);
            seen = true;
        }
    }
    return seen;
}

} // namespace fake
