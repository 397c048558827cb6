#pragma once

#include "core/utils/errors.h"
#include "core/utils/string_store.h"

#include <QCoroTask>
#include <QJsonObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class SerialWorker;

class PreferencesWriteException : public ZarnicException {
public:
    // why: the system's words, or null with a reason of its own.
    explicit PreferencesWriteException(const QString &reason, const Reason &why = {})
        : ZarnicException(QStringLiteral("Could not save the preferences: ") + reason,
                          Reason(QStringLiteral("failure.preferences_not_saved"))
                              .withCause(QStringLiteral("cause"), why, reason)) {}
};

// The key-value preferences store: one JSON object in a file, read once when opened; every write replaces the
// file atomically (a new file renamed over the old one), so a crash never leaves it half-written. The writes
// run one after another on a thread of their own, never on the caller's: the file may lie on a share that
// answers late or not at all. Each writes what the store holds when it runs, so the file ends with the last
// change.
class PreferencesStore : public StringStore {
public:
    explicit PreferencesStore(QString filePath);
    ~PreferencesStore() override;
    PreferencesStore(const PreferencesStore &) = delete;
    PreferencesStore &operator=(const PreferencesStore &) = delete;

    // The file in the per-user application-support folder.
    static QString defaultFilePath();

    const QString &filePath() const { return _filePath; }
    bool contains(const QString &key) const { return _values.contains(key); }
    // A value of another kind than asked for reads as absent.
    std::optional<QString> getString(const QString &key) const override;
    std::optional<bool> getBool(const QString &key) const;
    std::optional<double> getDouble(const QString &key) const;
    std::optional<qint64> getInt(const QString &key) const;

    // Each completes after the file was written; a failed write throws PreferencesWriteException and leaves
    // the value in memory.
    QCoro::Task<> setString(const QString &key, const QString &value) override;
    QCoro::Task<> setBool(const QString &key, bool value);
    QCoro::Task<> setDouble(const QString &key, double value);
    QCoro::Task<> setInt(const QString &key, qint64 value);
    QCoro::Task<> remove(const QString &key);

    // Completes once every change made so far is written (or its write failed), true; false when that has
    // not happened within `within`: for the end of the program, which waits that long at most.
    QCoro::Task<bool> written(std::chrono::milliseconds within);
    // Writes queued or running.
    int writesPending() const { return _pending; }

private:
    struct Writes;
    // Both read their arguments before their first suspension.
    QCoro::Task<> _set(const QString &key, const QJsonValue &value);
    QCoro::Task<> _save();

    QString _filePath;
    QJsonObject _values;
    std::shared_ptr<Writes> _writes;
    std::unique_ptr<SerialWorker> _worker;
    quint64 _changes = 0;
    int _pending = 0;
};
