#pragma once

#include "core/utils/reason.h"

#include <QList>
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
    bool given() const { return _given; }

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
    // What the screens show of the error, the message and each log line (one reason a line, in the log's
    // order) in the language shown; empty where the text is a word, a tool's output or shown as it is.
    const Reason &errorReason() const { return _errorReason; }
    const Reason &messageReason() const { return _messageReason; }
    const QList<Reason> &logReasons() const { return _logReasons; }
    // The log as a screen shows it: each of the program's own lines in the language shown, the rest as is.
    QStringList shownLog() const;

    // The load is running (as opposed to at rest).
    bool busy() const;

    struct Changes {
        std::optional<DbPhase> phase;
        DbField<double> percent;
        std::optional<QString> message;
        std::optional<QStringList> log;
        DbField<QString> error;
        // Given with the text they name; a text given alone names no reason (a log alone is the tool's).
        std::optional<Reason> errorReason;
        std::optional<Reason> messageReason;
        std::optional<QList<Reason>> logReasons;
    };
    DbLoadState copyWith(const Changes &changes) const;

    bool operator==(const DbLoadState &) const = default;

private:
    DbPhase _phase = DbPhase::idle;
    std::optional<double> _percent;
    QString _message;
    QStringList _log;
    std::optional<QString> _error;
    Reason _errorReason;
    Reason _messageReason;
    QList<Reason> _logReasons; // as many as _log has lines
};
