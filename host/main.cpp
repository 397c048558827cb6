// The host program: one window holding the engine that runs the application library from data/ beside it.
#include "host/entry_arguments.h"
#include "host/host_window.h"

#include <QApplication>
#include <QDir>
#include <QMessageBox>

#include <cstdio>

namespace {

// There is no screen to show a box on under the offscreen and minimal platforms.
void reportStartFailure(const QString &detail) {
    const QString message = QStringLiteral("Zarnic cannot start.\n%1").arg(detail);
    std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
    const QString platform = QGuiApplication::platformName();
    if (platform != QLatin1String("offscreen") && platform != QLatin1String("minimal"))
        QMessageBox::critical(nullptr, QStringLiteral("Zarnic"), message);
}

} // namespace

int main(int argc, char **argv) {
    // Read before Qt takes its own options out of argv.
    const std::vector<std::string> arguments = ReadEntryArguments(argc, argv);
    QApplication application(argc, argv);

    EngineProject project =
        EngineProject::fromDataFolder(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("data")));
    project.entryArguments = arguments;

    auto window = std::make_unique<HostWindow>(project);
    if (!window->CreateNativeWindow(QStringLiteral("Zarnic"), QPoint(10, 10), QSize(1280, 820))) {
        const QString error = window->error();
        window.reset();
        reportStartFailure(error);
        return 1;
    }
    window->SetQuitWhenClosed(true);
    application.exec();
    window.reset();
    return 0;
}
