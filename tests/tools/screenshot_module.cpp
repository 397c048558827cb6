// The screenshot tool's half inside the application library: beside the real entry, it finds the root view the
// entry made, lets the device session pair and open the library, goes to the section, opens a dialog from the
// table, and waits until nothing runs any more.
#include "app.h"
#include "screenshot_dialogs.h"
#include "screenshot_driver.h"

#include "core/utils/signal_wait.h"
#include "core/utils/worker.h"
#include "providers/device_provider.h"
#include "ui/app_shell.h"

#include <QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QThreadPool>
#include <QTimer>

#include <unistd.h>

namespace {

// Waits without blocking: the coroutine yields to the event loop until the single-shot timer
// fires, so the window keeps painting and the device session keeps working during the wait.
QCoro::Task<> pause(int ms) {
    QTimer timer;
    timer.setSingleShot(true);
    timer.start(ms);
    co_await SignalWait(&timer, &QTimer::timeout);
}

// Tries the window itself and then each descendant with dynamic_cast rather than qobject_cast, so
// it also finds types that have no meta-object of their own; the first match wins.
template <class T> T *findIn(QWidget *window) {
    if (auto *self = dynamic_cast<T *>(window))
        return self;
    for (QWidget *w : window->findChildren<QWidget *>()) {
        if (auto *found = dynamic_cast<T *>(w))
            return found;
    }
    return nullptr;
}

// Whether this process has a child process (a tool or a converter) running.
bool hasChildProcess() {
    // The process id as text, to compare byte for byte with the parent-id field of each /proc
    // entry.
    const QByteArray self = QByteArray::number(qint64(getpid()));
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : entries) {
        // Only the numeric entries of /proc are processes.
        if (!pid.front().isDigit())
            continue;
        QFile stat(QStringLiteral("/proc/") + pid + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        // After the last ')' and its space come the state, then the parent id: "812 (ffmpeg x) S
        // 700 ..." gives fields "S" and "700". An exited child that is not yet reaped shows state
        // Z and does not count as running.
        if (fields.size() > 1 && fields[1] == self && fields[0] != "Z")
            return true;
    }
    return false;
}

// Settled: no child process and no background work for a while, after at least minimumMs.
QCoro::Task<> settle(int minimumMs, int limitMs) {
    // Polls every 100 ms, and any busy sign restarts the quiet stretch. With minimumMs 300 and
    // nothing busy, the first poll at about 100 ms marks the start of quiet, and the wait ends at
    // about 700 ms. Reaching limitMs ends the wait silently.
    QElapsedTimer clock;
    clock.start();
    qint64 quietSince = -1;
    while (clock.elapsed() < limitMs) {
        co_await pause(100);
        const bool busy = hasChildProcess() || QThreadPool::globalInstance()->activeThreadCount() > 0 ||
                          workerCallsRunning() > 0;
        if (busy) {
            quietSince = -1;
            continue;
        }
        if (quietSince < 0)
            quietSince = clock.elapsed();
        if (clock.elapsed() >= minimumMs && clock.elapsed() - quietSince >= 600)
            co_return;
    }
}

// The predicate is checked before the first pause, so a condition that already holds returns true
// at once. Otherwise it is polled every 50 ms, and the result is false once limitMs has passed.
template <class Pred> QCoro::Task<bool> waitUntil(Pred pred, int limitMs) {
    QElapsedTimer clock;
    clock.start();
    while (!pred()) {
        if (clock.elapsed() >= limitMs)
            co_return false;
        co_await pause(50);
    }
    co_return true;
}

std::optional<AppSection> sectionNamed(const QString &name) {
    // Tries each integer from 0 up to AppSection::about and matches its toString form, so "photos"
    // matches "AppSection.photos".
    for (int i = 0; i <= int(AppSection::about); ++i) {
        const auto section = AppSection(i);
        if (toString(section) == QStringLiteral("AppSection.") + name)
            return section;
    }
    return std::nullopt;
}

bool isLibrarySection(AppSection s) {
    return s == AppSection::photos || s == AppSection::videos || s == AppSection::favorites ||
           s == AppSection::hidden || s == AppSection::albums;
}

struct Reply {
    ScreenshotDone done;
    void *user;
    // The UTF-8 text is a temporary, so message is valid only during the done call.
    void operator()(int status, const QString &message) const { done(user, status, message.toUtf8().constData()); }
};

// Arguments are taken by value because the coroutine outlives the caller's request. The QPointer
// becomes null if the window is destroyed during any await, which is why window is checked again
// after the awaits.
QCoro::Task<> drive(QPointer<QWidget> window, QString sectionName, QString dialogName, int limitMs, Reply reply) {
    const std::optional<AppSection> section = sectionNamed(sectionName);
    if (!section) {
        reply(2, QStringLiteral("unknown section \"%1\"").arg(sectionName));
        co_return;
    }
    auto dialogs = screenshotDialogs();
    // The iterator points into the local copy, which lives as long as the coroutine frame.
    const auto dialog = dialogName.isEmpty() ? dialogs.end() : dialogs.find(dialogName);
    if (!dialogName.isEmpty() && dialog == dialogs.end()) {
        QStringList names;
        for (const auto &entry : dialogs)
            names << entry.first;
        reply(2, QStringLiteral("unknown dialog \"%1\"; known: %2")
                     .arg(dialogName, names.isEmpty() ? QStringLiteral("none yet") : names.join(u' ')));
        co_return;
    }

    const auto appFound = [window] { return window && findIn<ZarnicApp>(window) != nullptr; };
    if (!co_await waitUntil(appFound, limitMs) || !window) {
        reply(1, QStringLiteral("the program did not start (no root view)"));
        co_return;
    }
    ZarnicApp *app = findIn<ZarnicApp>(window);
    const AppContext context = app->context();
    QPointer<AppShell> shell(findIn<AppShell>(window));
    DeviceProvider *device = context.device;

    // The sample phone starts paired: the session finds and validates it by itself after the first frame.
    const auto paired = [device] {
        // toolsMissing and error also end the wait, so a failure is reported at once instead of
        // after the whole limit.
        return device->stage == ConnectionStage::paired || device->stage == ConnectionStage::ready ||
               device->stage == ConnectionStage::toolsMissing || device->stage == ConnectionStage::error;
    };
    // The result is ignored; the stage check below catches a timeout as well as a failure.
    co_await waitUntil(paired, limitMs);
    if (device->stage != ConnectionStage::paired && device->stage != ConnectionStage::ready) {
        reply(1, QStringLiteral("the sample phone did not pair: %1 %2")
                     .arg(toString(device->stage), device->errorText.value_or(QString())));
        co_return;
    }
    // Library sections, and dialog entries marked needsLibrary, need the stage to be ready before
    // they show items.
    const bool needsLibrary =
        isLibrarySection(*section) || (dialog != dialogs.end() && dialog->second.needsLibrary);
    if (needsLibrary && device->stage != ConnectionStage::ready) {
        co_await device->openLibrary();
        if (!window || device->stage != ConnectionStage::ready) {
            reply(1, QStringLiteral("the library did not open: %1 %2")
                         .arg(toString(device->stage), device->errorText.value_or(QString())));
            co_return;
        }
    }
    co_await settle(300, limitMs);
    if (!window || !shell) {
        reply(1, QStringLiteral("the window went away"));
        co_return;
    }
    shell->_go(*section);
    // The minimum covers the shell's section transition, so the picture is never taken in the
    // middle of an animation.
    co_await settle(AppShell::transitionMs + 500, limitMs);
    if (dialog != dialogs.end() && window) {
        // open only starts the dialog and returns; the settle that follows waits for the work the
        // dialog starts.
        dialog->second.open(window, context);
        co_await settle(800, limitMs);
    }
    if (!window) {
        reply(1, QStringLiteral("the window went away"));
        co_return;
    }
    reply(0, QString());
}

} // namespace

// This exported C symbol is resolved by name by the screenshot tool. It returns at once, while
// drive runs on through the event loop; each path through drive ends with exactly one call of
// done.
extern "C" __attribute__((visibility("default"))) void zarnic_screenshot_drive(QWidget *window,
                                                                              const ScreenshotRequest *request,
                                                                              ScreenshotDone done, void *user) {
    drive(QPointer<QWidget>(window), QString::fromUtf8(request->section),
          request->dialog ? QString::fromUtf8(request->dialog) : QString(), request->settleLimitMs, Reply{done, user});
}
