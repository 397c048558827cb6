/*
 * Reduces version texts to three integers and compares them piece by piece, so suffixes never
 * affect the order. The one-argument compare measures the build's own version against another.
 */
#include "core/utils/sem_ver.h"

#include "build_config.h"

#include <QStringList>

SemVer::Parts SemVer::parse(const QString &text) {
    QString s = text.trimmed();
    if (s.startsWith(u'v') || s.startsWith(u'V'))
        s.remove(0, 1);
    // Example: "v1.2.3-beta+7" becomes "1.2.3", and "1.x" parses as {1, 0, 0}; any fourth piece is
    // ignored.
    s = s.section(u'+', 0, 0).section(u'-', 0, 0);
    Parts parts{0, 0, 0};
    const QStringList pieces = s.split(u'.');
    for (qsizetype i = 0; i < pieces.size() && i < 3; ++i) {
        bool ok = false;
        const qint64 n = pieces[i].toLongLong(&ok);
        parts[size_t(i)] = ok ? n : 0;
    }
    return parts;
}

int SemVer::compare(const QString &other) {
    return compare(QString::fromUtf8(BuildConfig::appVersion), other);
}

int SemVer::compare(const QString &a, const QString &b) {
    const Parts x = parse(a);
    const Parts y = parse(b);
    for (size_t i = 0; i < 3; ++i) {
        if (x[i] != y[i])
            return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}
