/*
 * Keeps every user setting in memory, read from the preferences store once in the constructor.
 * Each setter assigns its field, awaits the store write, then notifies listeners; the shared
 * helpers do this for the string and bool settings. A failed write throws out of the await, so the
 * field keeps its new value and no notification is sent. reset removes this object's keys and
 * reloads the defaults. The two resolve methods return the chosen folder or create a default one
 * on a pool thread.
 */
#include "providers/settings_provider.h"

#include "core/utils/app_paths.h"
#include "core/utils/bounded_pool.h"
#include "core/utils/errors.h"
#include "core/utils/platform.h"

#include <QDir>
#include <QStandardPaths>

using namespace Qt::StringLiterals;

namespace {

// These are the store keys. A key that _load reads must also be in reset's list, or reset leaves
// its stored value in place.
const QString kThemeMode = u"theme_mode"_s;
const QString kDestinationDir = u"destination_dir"_s;
const QString kBackupDir = u"backup_dir"_s;
const QString kCustomBinDir = u"custom_bin_dir"_s;
const QString kKeepStructure = u"keep_structure"_s;
const QString kConvertHeic = u"convert_heic"_s;
const QString kOverwriteExisting = u"overwrite_existing"_s;
const QString kDeleteAfterTransfer = u"delete_after_transfer"_s;
const QString kShowHiddenDefault = u"show_hidden_default"_s;
const QString kVideoHwAccel = u"video_hw_accel"_s;
const QString kGridSize = u"grid_size"_s;
const QString kLanguageChosen = u"language_chosen"_s;

// An absent value, or any text other than "light" or "dark", falls back to system, so an unknown
// stored name never makes loading fail.
ThemeMode themeModeFrom(const std::optional<QString> &stored) {
    if (stored == u"light"_s)
        return ThemeMode::light;
    if (stored == u"dark"_s)
        return ThemeMode::dark;
    return ThemeMode::system;
}

// mkpath also succeeds when the folder already exists, so this throws only when the folder cannot
// be created.
QString ensureDir(const QString &path) {
    if (!QDir().mkpath(path))
        throw MessageException(u"Could not create the folder "_s + path,
                               Reason(u"failure.could_not_create_folder"_s).with(u"path"_s, path));
    return path;
}

} // namespace

// Loading here fills the fields before any listener can attach, so no notification is needed.
SettingsProvider::SettingsProvider(PreferencesStore &prefs, QObject *parent) : ChangeNotifier(parent), prefs(prefs) {
    _load();
}

// Absent keys take the same defaults as the header's initializers, so a fresh store and a reset
// give the same state.
void SettingsProvider::_load() {
    themeMode = themeModeFrom(prefs.getString(kThemeMode));
    destinationDir = prefs.getString(kDestinationDir);
    backupDir = prefs.getString(kBackupDir);
    customBinDir = prefs.getString(kCustomBinDir);
    keepStructure = prefs.getBool(kKeepStructure).value_or(true);
    convertHeic = prefs.getBool(kConvertHeic).value_or(false);
    overwriteExisting = prefs.getBool(kOverwriteExisting).value_or(false);
    deleteAfterTransfer = prefs.getBool(kDeleteAfterTransfer).value_or(false);
    showHiddenDefault = prefs.getBool(kShowHiddenDefault).value_or(true);
    videoHardwareAcceleration = prefs.getBool(kVideoHwAccel).value_or(false);
    gridSize = prefs.getDouble(kGridSize).value_or(160.0);
}

// ---- setters -----------------------------------------------------------------------------------------------

QCoro::Task<> SettingsProvider::setThemeMode(ThemeMode mode) {
    // The field changes before the await, so readers see the new value while the write is pending.
    themeMode = mode;
    co_await prefs.setString(kThemeMode, themeModeName(mode));
    notifyListeners();
}

// key and value are taken by value, so they live in the coroutine frame across the await. The
// referenced field must outlive the task.
QCoro::Task<> SettingsProvider::_setOptionalString(std::optional<QString> &field, QString key,
                                                   std::optional<QString> value, bool emptyRemoves) {
    field = value;
    // setCustomBinDir("") removes the key while the field holds "". setDestinationDir("") stores
    // "", which resolveDestinationDir then treats as unset.
    if (!value || (emptyRemoves && value->isEmpty()))
        co_await prefs.remove(key);
    else
        co_await prefs.setString(key, *value);
    notifyListeners();
}

QCoro::Task<> SettingsProvider::setDestinationDir(std::optional<QString> dir) {
    // Not a coroutine: it hands back the helper's task directly, moving dir into the helper's
    // parameter.
    return _setOptionalString(destinationDir, kDestinationDir, std::move(dir), false);
}

QCoro::Task<> SettingsProvider::setBackupDir(std::optional<QString> dir) {
    return _setOptionalString(backupDir, kBackupDir, std::move(dir), false);
}

QCoro::Task<> SettingsProvider::setCustomBinDir(std::optional<QString> dir) {
    return _setOptionalString(customBinDir, kCustomBinDir, std::move(dir), true);
}

QCoro::Task<> SettingsProvider::_setBool(bool &field, QString key, bool value) {
    field = value;
    co_await prefs.setBool(key, value);
    notifyListeners();
}

QCoro::Task<> SettingsProvider::setKeepStructure(bool value) { return _setBool(keepStructure, kKeepStructure, value); }
QCoro::Task<> SettingsProvider::setConvertHeic(bool value) { return _setBool(convertHeic, kConvertHeic, value); }
QCoro::Task<> SettingsProvider::setOverwriteExisting(bool value) {
    return _setBool(overwriteExisting, kOverwriteExisting, value);
}
QCoro::Task<> SettingsProvider::setDeleteAfterTransfer(bool value) {
    return _setBool(deleteAfterTransfer, kDeleteAfterTransfer, value);
}
QCoro::Task<> SettingsProvider::setShowHiddenDefault(bool value) {
    return _setBool(showHiddenDefault, kShowHiddenDefault, value);
}
QCoro::Task<> SettingsProvider::setVideoHardwareAcceleration(bool value) {
    return _setBool(videoHardwareAcceleration, kVideoHwAccel, value);
}

QCoro::Task<> SettingsProvider::setGridSize(double value) {
    gridSize = value;
    co_await prefs.setDouble(kGridSize, value);
    notifyListeners();
}

// This key is not in reset's list, so the user's language choice survives a reset.
QCoro::Task<> SettingsProvider::markLanguageChosen() { return prefs.setBool(kLanguageChosen, true); }

QCoro::Task<> SettingsProvider::reset() {
    // The language keys (language_chosen, the localization loader's locale) are not ours to reset.
    static const QStringList keys{kThemeMode,         kDestinationDir,       kBackupDir,         kCustomBinDir,
                                  kKeepStructure,     kConvertHeic,          kOverwriteExisting, kDeleteAfterTransfer,
                                  kShowHiddenDefault, kVideoHwAccel,         kGridSize};
    // Keys are removed one at a time in order. A failed removal stops the loop, leaving earlier
    // keys removed and the fields not reloaded.
    for (const QString &key : keys)
        co_await prefs.remove(key);
    // With the keys gone, _load reads only defaults.
    _load();
    notifyListeners();
}

// ---- default folders ---------------------------------------------------------------------------------------

std::optional<QString> SettingsProvider::platformDownloadsDir() {
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::DownloadLocation);
    // An empty location means Qt found none; nullopt lets the caller fall back to home.
    return dir.isEmpty() ? std::nullopt : std::optional<QString>(dir);
}

QCoro::Task<QString> SettingsProvider::resolveDestinationDir() {
    // An empty stored folder counts as unset here.
    if (destinationDir && !destinationDir->isEmpty())
        co_return QString(*destinationDir); // a copy: QCoro moves from an lvalue it is given
    // Platform is looked up on this thread; the lambda captures only the pointer and copied
    // strings, because it runs on a pool thread.
    const Platform *platform = &Platform::current();
    QString home;
    // HOME is tried before USERPROFILE; with neither set, home stays empty.
    if (qEnvironmentVariableIsSet("HOME"))
        home = qEnvironmentVariable("HOME");
    else if (qEnvironmentVariableIsSet("USERPROFILE"))
        home = qEnvironmentVariable("USERPROFILE");
    // An empty downloadsDir function, or one that returns none, leaves home as the fallback.
    const QString downloads = downloadsDir ? downloadsDir().value_or(home) : home;
    // Looking at and making folders may wait on a slow disk or a share that went away: off the UI thread, on
    // threads that the exit does not wait for.
    auto make = [platform, home, downloads] {
        // For example, home /home/a gives /home/a/Pictures as the base when that folder exists;
        // otherwise the base is the downloads folder.
        QString base = platform->join(home, {u"Pictures"_s});
        if (!QFileInfo(base).isDir())
            base = downloads;
        return ensureDir(platform->join(base, {u"Zarnic"_s}));
    };
    // A failure inside ensureDir is rethrown here to the caller.
    const QString dir = co_await runOnPool(outsideMediaPool(), make);
    co_return dir;
}

QCoro::Task<QString> SettingsProvider::resolveBackupDir() {
    if (backupDir && !backupDir->isEmpty())
        co_return QString(*backupDir);
    // The path is joined on the calling thread; only the folder creation runs on the pool.
    auto make = [dir = Platform::current().join(AppPaths::supportDir(), {u"Backups"_s})] {
        return ensureDir(dir);
    };
    const QString made = co_await runOnPool(outsideMediaPool(), make);
    co_return made;
}
