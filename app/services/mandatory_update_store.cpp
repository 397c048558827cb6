/*
 * Holds the required minimum version and its address in memory, mirroring each change into the
 * preferences store so that load() at the next start reads back the same record.
 */
#include "services/mandatory_update_store.h"

#include "core/utils/sem_ver.h"
#include "services/preferences_store.h"

MandatoryUpdateStore::MandatoryUpdateStore(PreferencesStore &preferences) : _preferences(preferences) {}

void MandatoryUpdateStore::load() {
    _min = _preferences.getString(QString::fromLatin1(minKey));
    _url = _preferences.getString(QString::fromLatin1(urlKey));
}

QCoro::Task<> MandatoryUpdateStore::setMandatoryUpdate(std::optional<QString> min,
                                                       std::optional<QString> url) {
    // This comparison mirrors mandatoryUpdateRequired, so a minimum that is recorded is always one
    // the running version does not yet meet.
    if (!min || SemVer::compare(*min) >= 0) {
        co_await _clear();
        co_return;
    }
    _min = min;
    co_await _preferences.setString(QString::fromLatin1(minKey), *min);
    if (url) {
        _url = url;
        co_await _preferences.setString(QString::fromLatin1(urlKey), *url);
    }
}

// load() does no comparison, so a minimum stored by an earlier, older run may already be met.
QCoro::Task<> MandatoryUpdateStore::reconcileMandatoryFlag() {
    if (_min && !mandatoryUpdateRequired())
        co_await _clear();
}

bool MandatoryUpdateStore::mandatoryUpdateRequired() const {
    return _min && SemVer::compare(*_min) < 0;
}

// Memory is reset first, so mandatoryUpdateRequired answers false even before the removals finish.
QCoro::Task<> MandatoryUpdateStore::_clear() {
    _min.reset();
    _url.reset();
    co_await _preferences.remove(QString::fromLatin1(minKey));
    co_await _preferences.remove(QString::fromLatin1(urlKey));
}
