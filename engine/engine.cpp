/*
 * Loads the application library, builds the view it draws into, hands out plug-in registrars and
 * runs frame callbacks. The constructor records an error instead of throwing when the file is
 * missing, cannot be loaded or lacks the entry. start queues the entry with a context that holds
 * the messenger, the view and the project's data. Callbacks from setNextFrameCallback and
 * addPostFrameCallback run in _frame, which a paint seen by eventFilter triggers, or, while the
 * view is hidden, the addition of its first child.
 */
#include "engine/engine.h"

#include <QEvent>
#include <QFileInfo>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

Engine::Engine(EngineProject project, QObject *parent) : QObject(parent), _project(std::move(project)) {
    const QString path = _project.applicationLibraryPath;
    if (!QFileInfo::exists(path)) {
        _error = QStringLiteral("The application library %1 is missing.").arg(path);
        return;
    }
    _library.setFileName(path);
    if (!_library.load()) {
        _error = QStringLiteral("The application library %1 cannot be loaded: %2").arg(path, _library.errorString());
        return;
    }
    // resolve gives null when the library lacks the symbol, which leaves ok() false.
    _entry = reinterpret_cast<EngineEntry>(_library.resolve(engineEntryName));
    if (!_entry)
        _error = QStringLiteral("The application library %1 has no entry %2.")
                     .arg(path, QString::fromLatin1(engineEntryName));
}

Engine::~Engine() {
    // The application's widgets live in code of the library: they go before it does.
    delete _view.data();
    _registrars.clear();
    // The library stays loaded: objects it made (statics, Qt's registered types) may outlive the engine.
}

QWidget *Engine::createView(QSize size) {
    if (!_view) {
        _view = new QWidget;
        _view->setObjectName(QStringLiteral("engineView"));
        auto *layout = new QVBoxLayout(_view);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        _view->installEventFilter(this);
    }
    _view->resize(size);
    return _view;
}

PluginRegistrar &Engine::registrarForPlugin(const std::string &name) {
    // operator[] inserts an empty slot on first use, so the first call with a name makes the
    // registrar and later calls return that same one. It is given whatever view exists at that
    // moment.
    auto &slot = _registrars[name];
    if (!slot)
        slot = std::make_unique<PluginRegistrar>(name, _messenger, _view);
    return *slot;
}

void Engine::setNextFrameCallback(std::function<void()> callback) {
    _nextFrame = std::move(callback);
    _scheduleFrame();
}

void Engine::addPostFrameCallback(std::function<void()> callback) {
    _postFrame.push_back(std::move(callback));
    _scheduleFrame();
}

void Engine::start() {
    if (_started || !_entry)
        return;
    _started = true;
    _context = EngineContext{
        .engine = this,
        .messenger = &_messenger,
        .view = _view,
        .assetsPath = _project.assetsPath,
        .arguments = _project.entryArguments,
    };
    // Queued, so the entry runs only after the host has had the rest of this turn to register its
    // plug-ins.
    QTimer::singleShot(0, this, [this] { _entryResult = _entry(&_context); });
}

void Engine::requestExit(std::function<void()> done) {
    // The handler is emptied before it runs, so a second requestExit finds none and calls done at
    // once.
    ExitHandler handler = std::exchange(_exitHandler, {});
    if (handler)
        handler(std::move(done));
    else if (done)
        done();
}

// A frame: a paint of the view while it is shown; while it is hidden (the host shows its window only after
// the first frame), the first turn of the event loop after the view holds content.
void Engine::_scheduleFrame() {
    if (!_view || _frameScheduled || (!_nextFrame && _postFrame.empty()))
        return;
    if (_view->isVisible()) {
        // update only requests a paint; eventFilter sees that paint and queues _frame.
        _view->update();
        return;
    }
    // A hidden view with no children has nothing to show yet; the ChildAdded branch of eventFilter
    // comes back here once content arrives.
    if (_view->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly).isEmpty())
        return;
    _frameScheduled = true;
    QTimer::singleShot(0, this, [this] { _frame(); });
}

bool Engine::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _view) {
        if (event->type() == QEvent::Paint && !_frameScheduled && (_nextFrame || !_postFrame.empty())) {
            _frameScheduled = true;
            QTimer::singleShot(0, this, [this] { _frame(); });
        } else if (event->type() == QEvent::ChildAdded) {
            QTimer::singleShot(0, this, [this] { _scheduleFrame(); });
        }
    }
    return QObject::eventFilter(watched, event);
}

void Engine::_frame() {
    _frameScheduled = false;
    // Both are taken out before any of them runs, so a callback that registers another one
    // schedules it for the next frame instead of running it now.
    auto next = std::exchange(_nextFrame, {});
    auto post = std::exchange(_postFrame, {});
    if (next)
        next();
    for (auto &callback : post)
        callback();
}
