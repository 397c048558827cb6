#pragma once

// Shared pieces of the tests: a private home and per-user folders, paths of the helper programs, and the
// fake phone's state folder with its tool folder.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <optional>

#include "services/binary_locator.h"

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const std::optional<QString> &value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;

private:
    QByteArray _name;
    std::optional<QByteArray> _old;
};

// The local time zone set for the lifetime of the object, then put back.
class LocalZone {
public:
    explicit LocalZone(const char *zone);
    ~LocalZone();
    LocalZone(const LocalZone &) = delete;
    LocalZone &operator=(const LocalZone &) = delete;

private:
    std::optional<ScopedEnv> _tz;
};

// Gives the offscreen platform one screen of this size. Call before the application object exists (from a
// test class's static initMain()); under any other platform it does nothing.
void useOffscreenScreen(QSize size);

// A temporary HOME with its own XDG data, cache and config folders, so tests never touch the user's files.
class TestHome {
public:
    TestHome();
    ~TestHome();
    QString path() const { return _dir.path(); }
    QString filePath(const QString &name) const { return _dir.filePath(name); }

private:
    QTemporaryDir _dir;
    std::vector<std::unique_ptr<ScopedEnv>> _env;
};

// A locator context that finds tools only in the custom folder: no search path, no install or program folders.
inline LocatorContext isolatedContext() {
    LocatorContext c = LocatorContext::fromProcess();
    c.env.insert(QStringLiteral("PATH"), QString());
    c.executableDir = QStringLiteral("/nonexistent");
    c.workingDir = QStringLiteral("/nonexistent");
    c.installDirs = {};
    return c;
}

// Writes text to a file, creating its folders.
bool writeFile(const QString &path, const QByteArray &content);
QByteArray readFile(const QString &path);

// A state folder for the fake phone (see tests/fakephone/README.md) and a tool folder whose programs are links
// to it under the tools' names. The object sets FAKEPHONE_STATE for its lifetime.
class FakePhone {
public:
    // The path of the fakephone program comes from the test's build (FAKEPHONE_BIN).
    explicit FakePhone(const QString &fakephoneBinary);
    ~FakePhone();

    QString stateDir() const { return _state.path(); }
    // Folder with idevice_id, ideviceinfo, idevicepair, idevicebackup2, afcclient, ifuse, fusermount.
    QString toolDir() const { return _tools.path(); }
    // A tool folder holding only the named tools.
    QString toolDirWith(const QStringList &tools);

    void setAttached(const QStringList &udids);
    QString deviceDir(const QString &udid) const;
    QString mediaDir(const QString &udid) const;
    // One of: paired, trust, passcode, denied, notpaired, pending:N (paired after N pair requests), error.
    void setPairing(const QString &udid, const QString &state);
    // The pair requests a pending:N device has seen since its pairing was set.
    int pairAttempts(const QString &udid) const;
    void setInfo(const QString &udid, const QMap<QString, QString> &keys);
    void setDomain(const QString &udid, const QString &domain, const QMap<QString, QString> &keys);
    // A test knob: a file under the device's knobs/ folder.
    void setKnob(const QString &udid, const QString &name, const QByteArray &value = {});
    void clearKnob(const QString &udid, const QString &name);
    // A file in the device's media area, with an optional modification time.
    QString addMedia(const QString &udid, const QString &devicePath, const QByteArray &content,
                     const std::optional<QDateTime> &modified = std::nullopt);
    // Every invocation of a fake tool: one line per run, the tool name and its arguments joined by spaces.
    QStringList log() const;
    // The fake tools still running with this state folder, in whatever process they were started: their ids
    // and command lines. One that has ended but is not reaped yet has no environment left and is not counted.
    QStringList liveTools() const;

private:
    QString _binary;
    QTemporaryDir _state;
    QTemporaryDir _tools;
    std::vector<std::unique_ptr<QTemporaryDir>> _extraToolDirs;
    std::unique_ptr<ScopedEnv> _env;
};

#ifdef TEST_HELPERS_DIR
// The path of a helper program built from tests/helpers/<name>.cpp.
inline QString helperPath(const QString &name) {
    return QStringLiteral(TEST_HELPERS_DIR "/helper_") + name;
}
#endif

#ifdef FAKEPHONE_BIN
inline QString fakephoneBinary() { return QStringLiteral(FAKEPHONE_BIN); }
#endif

// Runs a task to completion in a nested event loop and returns its value or rethrows its error. (QCoro's
// waitFor swallows errors.)
#include <QCoroTask>
#include <QEventLoop>
#include <exception>

namespace testdetail {
template <typename T>
QCoro::Task<> drive(QCoro::Task<T> &task, std::optional<T> &result, std::exception_ptr &error, bool &done,
                    QEventLoop &loop) {
    try {
        result.emplace(co_await task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
inline QCoro::Task<> driveVoid(QCoro::Task<> &task, std::exception_ptr &error, bool &done, QEventLoop &loop) {
    try {
        co_await task;
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}
} // namespace testdetail

template <typename T> T sync(QCoro::Task<T> &task) {
    QEventLoop loop;
    bool done = false;
    std::exception_ptr error;
    if constexpr (std::is_void_v<T>) {
        auto runner = testdetail::driveVoid(task, error, done, loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> result;
        auto runner = testdetail::drive(task, result, error, done, loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
        return std::move(*result);
    }
}

template <typename T> T sync(QCoro::Task<T> &&task) { return sync(task); }
