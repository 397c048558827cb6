// A scriptable child process for the runner's tests. Actions run in order:
//   out TEXT | err TEXT | hex HEXBYTES (to stdout) | sleep MS | exit CODE | close (closes stdout and stderr)
//   env NAME (prints the variable's value) | cr TEXT (TEXT then a bare carriage return)
//   flood BYTES (that many "x" to stdout, without a line break)
#include <QByteArray>
#include <QThread>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (!strcmp(a, "out")) {
            fputs(v, stdout);
            fflush(stdout);
            ++i;
        } else if (!strcmp(a, "err")) {
            fputs(v, stderr);
            fflush(stderr);
            ++i;
        } else if (!strcmp(a, "cr")) {
            fputs(v, stdout);
            fputc('\r', stdout);
            fflush(stdout);
            ++i;
        } else if (!strcmp(a, "hex")) {
            const QByteArray bytes = QByteArray::fromHex(v);
            fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
            fflush(stdout);
            ++i;
        } else if (!strcmp(a, "env")) {
            const char *value = getenv(v);
            printf("%s\n", value ? value : "<unset>");
            fflush(stdout);
            ++i;
        } else if (!strcmp(a, "flood")) {
            static const QByteArray block(65536, 'x');
            for (long long left = strtoll(v, nullptr, 10); left > 0; left -= block.size())
                fwrite(block.constData(), 1, size_t(std::min<long long>(left, block.size())), stdout);
            fflush(stdout);
            ++i;
        } else if (!strcmp(a, "sleep")) {
            QThread::msleep(strtoul(v, nullptr, 10));
            ++i;
        } else if (!strcmp(a, "close")) {
            fclose(stdout);
            fclose(stderr);
            close(1);
            close(2);
        } else if (!strcmp(a, "exit")) {
            return atoi(v);
        }
    }
    return 0;
}
