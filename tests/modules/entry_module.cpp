// A small application library for the engine's tests: its entry answers on a channel, records its arguments
// and puts a label in the view.
#include "engine/binary_messenger.h"
#include "engine/engine.h"

#include <QLabel>
#include <QLayout>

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
    return 7;
}
