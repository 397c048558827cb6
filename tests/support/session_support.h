#pragma once

// A device session over the fake phone: a private home, a preferences file, settings whose custom tool folder
// is the fake phone's, and a tool search that sees nothing of the machine's own tools.

#include "providers/device_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "test_support.h"

#include <QList>

// Shuts the session down and waits until none of its tool runs is left, so that nothing resumes against it
// once it is freed; its listeners are not told (they may be gone already).
void endSession(DeviceProvider &device);

struct Session {
    TestHome home;
    FakePhone phone;
    PreferencesStore prefs;
    SettingsProvider settings;
    std::unique_ptr<DeviceProvider> device;
    QList<ConnectionStage> stages; // every stage the session notified with, in order

    explicit Session(const QString &fakephone, std::optional<QString> toolDir = std::nullopt);
    // Ends the session and waits for its tool runs, so that none resumes against a freed session.
    ~Session();

    // A locator context that finds tools only in the custom folder.
    static LocatorContext isolatedContext();
    // The number of fake tool runs whose line starts with prefix ("idevicepair -u X validate").
    int runs(const QString &prefix) const;
    // A phone attached as paired, with a name and a model.
    void attachPaired(const QStringList &udids);
};
