#pragma once

#include "core/theme/theme_mode.h"
#include "core/utils/change_notifier.h"
#include "services/preferences_store.h"

#include <QCoroTask>
#include <QString>

#include <functional>
#include <optional>

// The typed front of the preferences store: every user setting in memory, loaded once when made; each setter
// writes through to the store and tells the listeners once the write is done.
class SettingsProvider : public ChangeNotifier {
    Q_OBJECT
public:
    explicit SettingsProvider(PreferencesStore &prefs, QObject *parent = nullptr);

    PreferencesStore &prefs;
    ThemeMode themeMode = ThemeMode::system;
    std::optional<QString> destinationDir;
    std::optional<QString> backupDir;
    std::optional<QString> customBinDir;
    bool keepStructure = true;
    bool convertHeic = false;
    bool overwriteExisting = false;
    bool deleteAfterTransfer = false;
    bool showHiddenDefault = true;
    bool videoHardwareAcceleration = false;
    double gridSize = 160.0;

    // The platform's Downloads folder, or none when it has none; tests replace it.
    std::function<std::optional<QString>()> downloadsDir = &SettingsProvider::platformDownloadsDir;

    // Each assigns the field, waits for the write, then notifies. A failed write reaches the caller and does
    // not notify (the field keeps the new value).
    QCoro::Task<> setThemeMode(ThemeMode mode);
    QCoro::Task<> setDestinationDir(std::optional<QString> dir);
    QCoro::Task<> setBackupDir(std::optional<QString> dir);
    // None or "" removes the stored folder; the field takes the value given either way.
    QCoro::Task<> setCustomBinDir(std::optional<QString> dir);
    QCoro::Task<> setKeepStructure(bool value);
    QCoro::Task<> setConvertHeic(bool value);
    QCoro::Task<> setOverwriteExisting(bool value);
    QCoro::Task<> setDeleteAfterTransfer(bool value);
    QCoro::Task<> setShowHiddenDefault(bool value);
    QCoro::Task<> setVideoHardwareAcceleration(bool value);
    QCoro::Task<> setGridSize(double value);

    // Records that the user picked a language; no field, no notification.
    QCoro::Task<> markLanguageChosen();
    // Removes every setting of this object from the store (not the language keys) and loads the defaults.
    QCoro::Task<> reset();

    // The chosen copy destination, else "Zarnic" under Pictures, Downloads or home (created).
    QCoro::Task<QString> resolveDestinationDir();
    // The chosen backup root, else "Backups" in the application-support folder (created).
    QCoro::Task<QString> resolveBackupDir();

    static std::optional<QString> platformDownloadsDir();

private:
    void _load();
    QCoro::Task<> _setBool(bool &field, QString key, bool value);
    QCoro::Task<> _setOptionalString(std::optional<QString> &field, QString key, std::optional<QString> value,
                                     bool emptyRemoves);
};
