// A tool that answers from files beside it, for outputs that no real tool gives. Started as <dir>/<name> (a
// link to this program), on its Nth run (N counts from 1) it
//   - appends its arguments, joined by spaces, as one line to <dir>/<name>.args;
//   - writes <name>.out to stdout and <name>.err to stderr, then sleeps <name>.sleep milliseconds and exits
//     with <name>.exit (default 0), where <name>.N.<kind> wins over <name>.<kind> for each kind;
//   - removes <dir>/<name> itself after the run named in <name>.vanish, so the next run cannot start.
#include <QByteArray>
#include <QFile>
#include <QString>
#include <QThread>

#include <cstdio>

static QByteArray readAll(const QString &path, bool *exists = nullptr) {
    QFile f(path);
    const bool ok = f.open(QIODevice::ReadOnly);
    if (exists)
        *exists = ok;
    return ok ? f.readAll() : QByteArray();
}

int main(int argc, char **argv) {
    const QString self = QString::fromLocal8Bit(argv[0]);
    const QString &base = self; // <dir>/<name>
    QByteArray line;
    for (int i = 1; i < argc; ++i)
        line += (i > 1 ? " " : "") + QByteArray(argv[i]);

    const int run = readAll(base + ".args").count('\n') + 1;
    {
        QFile log(base + ".args");
        if (log.open(QIODevice::Append))
            log.write(line + '\n');
    }
    auto answer = [&](const char *kind, bool *exists = nullptr) {
        bool numbered = false;
        const QByteArray value = readAll(base + "." + QString::number(run) + "." + kind, &numbered);
        if (numbered) {
            if (exists)
                *exists = true;
            return value;
        }
        return readAll(base + "." + kind, exists);
    };

    const QByteArray out = answer("out");
    const QByteArray err = answer("err");
    fwrite(out.constData(), 1, size_t(out.size()), stdout);
    fwrite(err.constData(), 1, size_t(err.size()), stderr);
    fflush(stdout);
    fflush(stderr);
    if (const int ms = answer("sleep").trimmed().toInt(); ms > 0)
        QThread::msleep(ms);
    bool hasExit = false;
    const int code = answer("exit", &hasExit).trimmed().toInt();
    if (readAll(base + ".vanish").trimmed().toInt() == run)
        QFile::remove(self);
    return hasExit ? code : 0;
}
