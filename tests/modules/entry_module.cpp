// A small application library for the engine's tests: its entry answers on a channel, records its arguments
// and puts a label in the view. With ENTRY_EXIT_LOG set it also has exit work: it writes "exit requested" to
// that file and, ENTRY_EXIT_MS later ("never": not at all), "exit done" before it says it is done; with
// ENTRY_CLOSE set it closes its window once the window is shown.
#include "engine/binary_messenger.h"
#include "engine/engine.h"

#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QPointer>
#include <QTimer>

namespace {

void append(const QString &path, const QByteArray &line) {
    QFile file(path);
    if (file.open(QIODevice::Append))
        file.write(line + '\n');
}

void closeOnceShown(QPointer<QWidget> view) {
    QTimer::singleShot(50, [view] {
        if (!view)
            return;
        if (!view->window()->isVisible())
            closeOnceShown(view);
        else
            view->window()->close();
    });
}

} // namespace

extern "C" __attribute__((visibility("default"))) int zarnic_entry(EngineContext *context) {
    BinaryMessenger::setDefaultInstance(context->messenger);
    std::string joined;
    for (const auto &a : context->arguments)
        joined += a + "|";
    BinaryMessenger::defaultInstance()->setMessageHandler(
        "test/echo", [joined](QByteArray message, BinaryMessenger::Reply reply) {
            reply(message + "/" + QByteArray::fromStdString(joined));
        });
    auto *label = new QLabel(QStringLiteral("entry ran"));
    label->setObjectName(QStringLiteral("entryLabel"));
    context->view->layout()->addWidget(label);

    const QString exitLog = qEnvironmentVariable("ENTRY_EXIT_LOG");
    if (!exitLog.isEmpty()) {
        const QString wait = qEnvironmentVariable("ENTRY_EXIT_MS");
        context->engine->setExitHandler([exitLog, wait](std::function<void()> done) {
            append(exitLog, "exit requested");
            if (wait == QLatin1String("never"))
                return;
            QTimer::singleShot(wait.toInt(), [exitLog, done] {
                append(exitLog, "exit done");
                done();
            });
        });
    }
    if (qEnvironmentVariableIsSet("ENTRY_CLOSE"))
        closeOnceShown(context->view);
    return 7;
}
