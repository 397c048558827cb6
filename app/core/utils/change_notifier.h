#pragma once

#include <QObject>

// A state object that tells its listeners after it changed; listeners connect to changed().
class ChangeNotifier : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    void changed();

protected:
    void notifyListeners() { emit changed(); }
};
