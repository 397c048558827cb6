#pragma once

#include "engine/binary_messenger.h"
#include "engine/engine_project.h"
#include "engine/plugin_registrar.h"

#include <QLibrary>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Engine;

// What the application's entry receives. Plain pointers: the engine outlives the application's use of them.
struct EngineContext {
    Engine *engine = nullptr;
    BinaryMessenger *messenger = nullptr;
    QWidget *view = nullptr; // the application puts its root widget in here
    QString assetsPath;
    std::vector<std::string> arguments;
};

// The one function the application library exports.
inline constexpr const char *engineEntryName = "zarnic_entry";
using EngineEntry = int (*)(EngineContext *context);

// Loads the application library of a project, gives it a view and runs its entry on the next turn of the
// event loop, so the host can register its plug-ins first.
class Engine : public QObject {
public:
    // Throws nothing: check ok() and error().
    explicit Engine(EngineProject project, QObject *parent = nullptr);
    ~Engine() override;

    bool ok() const { return _entry != nullptr; }
    QString error() const { return _error; }

    // The view (created once, parented by the host when it embeds it) at the given size.
    QWidget *createView(QSize size);
    QWidget *view() const { return _view; }
    BinaryMessenger &messenger() { return _messenger; }

    PluginRegistrar &registrarForPlugin(const std::string &name);
    // The registrar given to a plug-in so far, or null.
    const PluginRegistrar *registrar(const std::string &name) const {
        auto it = _registrars.find(name);
        return it == _registrars.end() ? nullptr : it->second.get();
    }
    // The service a plug-in left, or null.
    template <class T> T *service(const std::string &name) const {
        auto it = _registrars.find(name);
        return it == _registrars.end() ? nullptr : static_cast<T *>(it->second->service().get());
    }

    // Called once, after the view's next paint.
    void setNextFrameCallback(std::function<void()> callback);
    // Called after the view's next paint; every callback runs once.
    void addPostFrameCallback(std::function<void()> callback);

    // Schedules the entry (once). Its result is entryResult().
    void start();
    std::optional<int> entryResult() const { return _entryResult; }

    // The application's last work before the process ends; it calls done once that work is finished.
    using ExitHandler = std::function<void(std::function<void()> done)>;
    void setExitHandler(ExitHandler handler) { _exitHandler = std::move(handler); }
    // Runs the application's exit handler, once; done follows when the application has finished, at once when
    // it has no handler.
    void requestExit(std::function<void()> done);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _frame();
    void _scheduleFrame();

    EngineProject _project;
    QLibrary _library;
    EngineEntry _entry = nullptr;
    QString _error;
    BinaryMessenger _messenger;
    QPointer<QWidget> _view;
    std::map<std::string, std::unique_ptr<PluginRegistrar>> _registrars;
    std::function<void()> _nextFrame;
    std::vector<std::function<void()>> _postFrame;
    bool _frameScheduled = false;
    bool _started = false;
    std::optional<int> _entryResult;
    EngineContext _context;
    ExitHandler _exitHandler;
};
