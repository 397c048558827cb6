#include "models/db_load_state.h"

QString toString(DbPhase phase) {
    static const char *names[] = {"idle",    "checking",           "needPassword",        "readingDevice",
                                  "disablingEncryption", "backingUp", "parsing", "restoringEncryption",
                                  "done",    "failed",             "cancelled"};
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
    default:
        return false;
    }
}

DbLoadState DbLoadState::copyWith(const Changes &changes) const {
    DbLoadState next = *this;
    if (changes.phase)
        next._phase = *changes.phase;
    next._percent = changes.percent.apply(_percent);
    if (changes.message)
        next._message = *changes.message;
    if (changes.log)
        next._log = *changes.log;
    next._error = changes.error.apply(_error);
    return next;
}
