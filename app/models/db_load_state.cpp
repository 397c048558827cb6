/*
 * Names each load phase for display, tells running phases from resting ones, and builds each next
 * state from a Changes record. It does so by copying the current state and applying only what was
 * given.
 */
#include "models/db_load_state.h"

QString toString(DbPhase phase) {
    static const char *names[] = {"idle",    "checking",           "needPassword",        "readingDevice",
                                  "disablingEncryption", "backingUp", "parsing", "restoringEncryption",
                                  "done",    "failed",             "cancelled"};
    // Indexes the names by the enum's value, so the list must keep the enum's order; idle gives
    // "DbPhase.idle".
    return QStringLiteral("DbPhase.") + QLatin1String(names[int(phase)]);
}

bool DbLoadState::busy() const {
    switch (_phase) {
    case DbPhase::checking:
    case DbPhase::readingDevice:
    case DbPhase::disablingEncryption:
    case DbPhase::backingUp:
    case DbPhase::parsing:
    case DbPhase::restoringEncryption:
        return true;
    // idle, needPassword and the three end phases count as at rest.
    default:
        return false;
    }
}

DbLoadState DbLoadState::copyWith(const Changes &changes) const {
    DbLoadState next = *this;
    if (changes.phase)
        next._phase = *changes.phase;
    next._percent = changes.percent.apply(_percent);
    if (changes.message) {
        next._message = *changes.message;
        next._messageReason = changes.messageReason.value_or(Reason());
    }
    if (changes.log) {
        next._log = *changes.log;
        next._logReasons = changes.logReasons.value_or(QList<Reason>());
        // Padding or cutting keeps one reason per log line; a log given alone gets empty reasons,
        // so shownLog shows its lines as they are.
        next._logReasons.resize(next._log.size());
    }
    next._error = changes.error.apply(_error);
    if (changes.error.given())
        next._errorReason = changes.errorReason.value_or(Reason());
    return next;
}

QStringList DbLoadState::shownLog() const {
    QStringList shown = _log;
    for (qsizetype i = 0; i < shown.size() && i < _logReasons.size(); ++i) {
        if (!_logReasons[i].isEmpty())
            shown[i] = _logReasons[i].shown();
    }
    return shown;
}
