#include "services/preferences_store.h"

#include "core/utils/app_paths.h"
#include "core/utils/serial_worker.h"
#include "core/utils/signal_wait.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>
#include <QTimer>

#include <mutex>

namespace {
// A failed write: the system's words, and a reason of the program's own where it has one.
struct WriteError {
    QString text;
    Reason why;
};
} // namespace

// What the store hands its writing thread: the newest values, and how the last write of them went.
struct PreferencesStore::Writes {
    std::mutex lock;
    QJsonObject latest;
    quint64 latestChange = 0;
    // The newest change a write has been tried for, and its failure, if it failed.
    quint64 triedChange = 0;
    std::optional<WriteError> triedError;
};

namespace {

// On the writing thread. The reason when it failed.
std::optional<WriteError> writeValues(const QString &filePath, const QJsonObject &values) {
    const QString dir = QFileInfo(filePath).absolutePath();
    if (!QDir().mkpath(dir))
        return WriteError{QStringLiteral("cannot create ") + dir,
                          Reason(QStringLiteral("failure.could_not_create_folder")).with(QStringLiteral("path"), dir)};
    QSaveFile file(filePath);
    if (!file.open(QIODevice::WriteOnly))
        return WriteError{file.errorString(), {}};
    file.write(QJsonDocument(values).toJson(QJsonDocument::Indented));
    if (!file.commit())
        return WriteError{file.errorString(), {}};
    return std::nullopt;
}

} // namespace

PreferencesStore::PreferencesStore(QString filePath)
    : _filePath(std::move(filePath)), _writes(std::make_shared<Writes>()),
      _worker(std::make_unique<SerialWorker>()) {
    QFile file(_filePath);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // A damaged file reads as empty: the program starts with its defaults instead of failing.
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (doc.isObject())
        _values = doc.object();
}

QString PreferencesStore::defaultFilePath() {
    return QDir(AppPaths::supportDir()).filePath(QStringLiteral("preferences.json"));
}

std::optional<QString> PreferencesStore::getString(const QString &key) const {
    const QJsonValue v = _values.value(key);
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<bool> PreferencesStore::getBool(const QString &key) const {
    const QJsonValue v = _values.value(key);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

std::optional<double> PreferencesStore::getDouble(const QString &key) const {
    const QJsonValue v = _values.value(key);
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

std::optional<qint64> PreferencesStore::getInt(const QString &key) const {
    const QJsonValue v = _values.value(key);
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    if (d != double(qint64(d)))
        return std::nullopt;
    return qint64(d);
}

QCoro::Task<> PreferencesStore::setString(const QString &key, const QString &value) { return _set(key, value); }
QCoro::Task<> PreferencesStore::setBool(const QString &key, bool value) { return _set(key, value); }
QCoro::Task<> PreferencesStore::setDouble(const QString &key, double value) { return _set(key, value); }
QCoro::Task<> PreferencesStore::setInt(const QString &key, qint64 value) { return _set(key, double(value)); }

PreferencesStore::~PreferencesStore() = default;

QCoro::Task<> PreferencesStore::remove(const QString &key) {
    _values.remove(key);
    co_await _save();
}

QCoro::Task<> PreferencesStore::_set(const QString &key, const QJsonValue &value) {
    _values.insert(key, value);
    co_await _save();
}

QCoro::Task<> PreferencesStore::_save() {
    const quint64 change = ++_changes;
    {
        const std::lock_guard lock(_writes->lock);
        _writes->latest = _values;
        _writes->latestChange = change;
    }
    // Writes what is newest when it runs; a write queued behind one that already wrote its change has nothing
    // left to do and answers with that write's outcome.
    auto write = [writes = _writes, path = _filePath, change]() -> std::optional<WriteError> {
        QJsonObject values;
        quint64 newest = 0;
        {
            const std::lock_guard lock(writes->lock);
            if (writes->triedChange >= change)
                return writes->triedError;
            values = writes->latest;
            newest = writes->latestChange;
        }
        std::optional<WriteError> error = writeValues(path, values);
        const std::lock_guard lock(writes->lock);
        writes->triedChange = newest;
        writes->triedError = error;
        return error;
    };
    ++_pending;
    std::optional<WriteError> error;
    try {
        error = co_await _worker->run(write);
    } catch (...) {
        --_pending;
        throw;
    }
    --_pending;
    if (error)
        throw PreferencesWriteException(error->text, error->why);
}

QCoro::Task<bool> PreferencesStore::written(std::chrono::milliseconds within) {
    const QDeadlineTimer deadline(within);
    QTimer check;
    check.start(std::chrono::milliseconds(10));
    while (_pending > 0 && !deadline.hasExpired())
        co_await SignalWait(&check, &QTimer::timeout);
    co_return _pending == 0;
}
