// Makes the sample phone's template once and a fresh run folder from it, for scripts/demo:
//   make_demo_phone TEMPLATE_DIR RUN_DIR PAIRING
// RUN_DIR/state is then the fake phone's state folder and RUN_DIR/tools its tool folder.
#include "demo_phone.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: make_demo_phone TEMPLATE_DIR RUN_DIR PAIRING\n");
        return 2;
    }
    QString error;
    if (!demo_phone::ensureTemplate(args[0], &error) ||
        !demo_phone::prepareRun(args[0], args[1], QStringLiteral(FAKEPHONE_BIN), args[2], &error)) {
        std::fprintf(stderr, "make_demo_phone: %s\n", qPrintable(error));
        return 1;
    }
    return 0;
}
