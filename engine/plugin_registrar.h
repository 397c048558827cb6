#pragma once

#include <memory>
#include <string>

class BinaryMessenger;
class QWidget;

// What the engine gives one native plug-in: its messenger, the view, and the place where the plug-in leaves
// the service object the application reaches it through.
class PluginRegistrar {
public:
    PluginRegistrar(std::string name, BinaryMessenger &messenger, QWidget *view)
        : _name(std::move(name)), _messenger(messenger), _view(view) {}

    const std::string &name() const { return _name; }
    BinaryMessenger &messenger() const { return _messenger; }
    QWidget *view() const { return _view; }

    void setService(std::shared_ptr<void> service) { _service = std::move(service); }
    const std::shared_ptr<void> &service() const { return _service; }

private:
    std::string _name;
    BinaryMessenger &_messenger;
    QWidget *_view;
    std::shared_ptr<void> _service;
};
