/*
 * Builds and ends test device sessions. The constructor points the settings at the fake phone's
 * tool folder, or at toolDir when given. It then makes the provider with an isolated locator
 * context and records every stage the provider notifies. endSession shuts the provider down and
 * pumps events until it stays quiet.
 */
#include "session_support.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>

Session::Session(const QString &fakephone, std::optional<QString> toolDir)
    : phone(fakephone), prefs(home.filePath("prefs.json")), settings(prefs) {
    sync(settings.setCustomBinDir(toolDir.value_or(phone.toolDir())));
    device = std::make_unique<DeviceProvider>(settings, isolatedContext());
    // The poll is driven by the tests, one tick at a time.
    device->timings.pollInterval = std::chrono::hours(1);
    QObject::connect(device.get(), &ChangeNotifier::changed, device.get(),
                     [this] { stages << device->stage; });
}

void endSession(DeviceProvider &device) {
    device.blockSignals(true);
    try {
        // Errors from shutdown are swallowed, so the session's destructor never throws.
        sync(device.shutdown());
    } catch (...) {
    }
    // Quiet for a little while: what ends a run may start the next step of its operation.
    QDeadlineTimer deadline(std::chrono::seconds(30));
    QElapsedTimer quiet;
    quiet.start();
    // Any sign of work restarts the quiet clock. The loop ends once the runner is idle and the
    // device is not busy for 100 ms in a row, or after 30 s overall.
    while (quiet.elapsed() < 100 && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!device.runner.idle() || device.busy)
            quiet.restart();
    }
}

Session::~Session() {
    if (device)
        endSession(*device);
}

LocatorContext Session::isolatedContext() { return ::isolatedContext(); }

// Counts log lines that start with prefix; the match is on the start of the line only.
int Session::runs(const QString &prefix) const {
    int n = 0;
    for (const QString &line : phone.log())
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

void Session::attachPaired(const QStringList &udids) {
    for (const QString &udid : udids) {
        phone.setPairing(udid, "paired");
        phone.setInfo(udid, {{"DeviceName", "Phone " + udid.left(4)}, {"ProductType", "iPhone15,2"},
                             {"ProductVersion", "17.1"}});
    }
    phone.setAttached(udids);
}
