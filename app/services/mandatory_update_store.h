#pragma once

#include <QCoroTask>
#include <QString>

#include <optional>

class PreferencesStore;

// The required minimum version and its download address, kept in the preferences store so that a required
// update is known at the next start even without a network.
class MandatoryUpdateStore {
public:
    static constexpr const char *minKey = "mandatory_min";
    static constexpr const char *urlKey = "mandatory_url";

    // Empty until load().
    explicit MandatoryUpdateStore(PreferencesStore &preferences);

    // Reads the record from the preferences store.
    void load();

    // Records min and, when given, url (an earlier address stays otherwise); clears both when min is absent
    // or not above the application's version.
    QCoro::Task<> setMandatoryUpdate(std::optional<QString> min, std::optional<QString> url);
    // Clears a recorded minimum that the running version already meets.
    QCoro::Task<> reconcileMandatoryFlag();

    bool mandatoryUpdateRequired() const;
    std::optional<QString> mandatoryMinVersion() const { return _min; }
    std::optional<QString> mandatoryUrl() const { return _url; }

private:
    QCoro::Task<> _clear();

    PreferencesStore &_preferences;
    std::optional<QString> _min;
    std::optional<QString> _url;
};
