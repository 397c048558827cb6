#pragma once

#include <QString>
#include <QStringList>

#include <optional>

enum class DbPhase {
    idle,
    checking,
    needPassword,
    readingDevice,
    disablingEncryption,
    backingUp,
    parsing,
    restoringEncryption,
    done,
    failed,
    cancelled
};

QString toString(DbPhase phase);

// Marks an explicit "none" in DbLoadState::copyWith, as opposed to an omitted argument.
struct DbNone {};
inline constexpr DbNone dbNone{};

// An argument of copyWith that may be omitted, given a value, or given an explicit none.
template <typename T> class DbField {
public:
    DbField() = default;                                     // omitted: keep
    DbField(DbNone) : _given(true) {}                        // explicit none
    template <typename U> DbField(U value) : _given(true), _value(T(value)) {}
    std::optional<T> apply(const std::optional<T> &current) const { return _given ? _value : current; }

private:
    bool _given = false;
    std::optional<T> _value;
};

// The progress of one photo-database load; immutable, replaced as a whole.
class DbLoadState {
public:
    DbLoadState() = default;

    DbPhase phase() const { return _phase; }
    std::optional<double> percent() const { return _percent; }
    const QString &message() const { return _message; }
    const QStringList &log() const { return _log; }
    const std::optional<QString> &error() const { return _error; }

    // The load is running (as opposed to at rest).
    bool busy() const;

    struct Changes {
        std::optional<DbPhase> phase;
        DbField<double> percent;
        std::optional<QString> message;
        std::optional<QStringList> log;
        DbField<QString> error;
    };
    DbLoadState copyWith(const Changes &changes) const;

    bool operator==(const DbLoadState &) const = default;

private:
    DbPhase _phase = DbPhase::idle;
    std::optional<double> _percent;
    QString _message;
    QStringList _log;
    std::optional<QString> _error;
};
