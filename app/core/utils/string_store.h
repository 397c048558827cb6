#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

// Texts kept by key across runs; what the localization loader needs of the preferences store, which lives in
// a layer above it.
class StringStore {
public:
    virtual ~StringStore() = default;

    // A value of another kind than text reads as absent.
    virtual std::optional<QString> getString(const QString &key) const = 0;
    // Completes after the value was saved; a failed save throws.
    virtual QCoro::Task<> setString(const QString &key, const QString &value) = 0;

protected:
    StringStore() = default;
    StringStore(const StringStore &) = default;
    StringStore &operator=(const StringStore &) = default;
};
