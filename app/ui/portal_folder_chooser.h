#pragma once

// The desktop's own folder chooser, asked over D-Bus (the freedesktop portal's FileChooser). It runs in a
// process of the desktop's, so a folder that answers slowly holds that process and never our window. While it
// is open, a dialog of ours covers the window, as any dialog does, and can call the chooser off.

#include <QCoroTask>
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <chrono>
#include <optional>

class QWidget;

// How asking the desktop's chooser ended.
struct PortalAnswer {
    enum class Outcome { chosen, cancelled, failed };
    Outcome outcome = Outcome::failed;
    QString folder; // with chosen: the local folder picked
};

// The bus of the desktop's chooser where it offers one that picks folders; nothing when it does not, or does
// not say so within bound. busAddress names a bus; empty: the session bus. Asked off the UI thread, since
// joining a bus waits for its daemon.
QCoro::Task<std::optional<QDBusConnection>> findPortalChooser(QString busAddress, std::chrono::milliseconds bound);

// Asks the chooser on bus for a folder, over the window of context, starting in startFolder where given.
// failed: the chooser did not take the request or went away, so that another picker can be offered.
QCoro::Task<PortalAnswer> choosePortalFolder(QDBusConnection bus, QWidget *context, QString title,
                                             std::optional<QString> startFolder);

// One request to the chooser: its answer, the user's calling it off or the chooser's going away, whichever
// comes first (for choosePortalFolder).
class PortalRequest : public QObject {
    Q_OBJECT
public:
    PortalRequest(QDBusConnection bus, QObject *parent = nullptr);
    ~PortalRequest() override;

    // Listens for the answer on the request object at path (again, when the chooser names another one).
    void listen(const QString &path);
    QString path() const { return _path; }
    // Ends the request with outcome (the first end counts).
    void end(PortalAnswer answer);
    bool ended() const { return _ended; }
    const PortalAnswer &answer() const { return _answer; }

signals:
    void finished();

private slots:
    void _response(uint code, const QVariantMap &results);

private:
    QDBusConnection _bus;
    QString _path;
    bool _ended = false;
    PortalAnswer _answer;
};
