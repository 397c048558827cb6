#pragma once

// The settings section: language and theme, the gallery's hidden-items default, hardware video decoding, the
// copy options and folders, the backup folder, the extra tool folder with where each tool was found, the
// thumbnail cache, and resetting every preference. Every control writes through SettingsProvider or calls
// DeviceProvider at once; there is no Save button.

#include "app_context.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;
class AppSwitch;
class Segmented;
class SectionHeader;

namespace settings_screen_detail {
class Group;
class Row;
class PathRow;
class ToolStatusRow;
} // namespace settings_screen_detail

class SettingsScreen : public QWidget {
    Q_OBJECT
public:
    explicit SettingsScreen(AppContext context, QWidget *parent = nullptr);
    ~SettingsScreen() override;

    // The thumbnail cache's size in bytes; none until the first reading completes.
    std::optional<qint64> cacheSize() const { return _cacheSize; }

    // The six tools whose rows the tools group shows, in order.
    static const QStringList &toolNames();

    // Runs the clear-cache action (the cache row's button does the same); completes when it is done.
    static QCoro::Task<> clearCache(QPointer<SettingsScreen> self);

private:
    using PathSetter = std::function<QCoro::Task<>(std::optional<QString>)>;

    void _build();
    void _scheduleRefresh();
    void _refresh();
    // Runs a provider call; a failure shows as an error toast instead of going unseen.
    void _apply(QCoro::Task<> task);
    static QCoro::Task<> _applyTask(QPointer<SettingsScreen> self, QCoro::Task<> task);
    static QCoro::Task<> _loadCache(QPointer<SettingsScreen> self);
    static QCoro::Task<> _pickDir(QPointer<SettingsScreen> self, QString titleKey, std::optional<QString> current,
                                  PathSetter set);
    static QCoro::Task<> _confirmReset(QPointer<SettingsScreen> self);

    AppContext _context;
    std::optional<qint64> _cacheSize;
    bool _refreshQueued = false;

    SectionHeader *_header = nullptr;
    QWidget *_divider = nullptr;
    settings_screen_detail::Group *_general = nullptr;
    settings_screen_detail::Group *_transfer = nullptr;
    settings_screen_detail::Group *_tools = nullptr;
    settings_screen_detail::Group *_cache = nullptr;

    settings_screen_detail::Row *_languageRow = nullptr;
    settings_screen_detail::Row *_themeRow = nullptr;
    settings_screen_detail::Row *_hiddenRow = nullptr;
    settings_screen_detail::Row *_videoHwRow = nullptr;
    Segmented *_language = nullptr;
    Segmented *_theme = nullptr;
    AppSwitch *_showHidden = nullptr;
    AppSwitch *_videoHw = nullptr;

    settings_screen_detail::PathRow *_destination = nullptr;
    settings_screen_detail::Row *_keepRow = nullptr;
    settings_screen_detail::Row *_overwriteRow = nullptr;
    settings_screen_detail::Row *_deleteRow = nullptr;
    AppSwitch *_keepStructure = nullptr;
    AppSwitch *_overwrite = nullptr;
    AppSwitch *_deleteAfter = nullptr;
    settings_screen_detail::PathRow *_backup = nullptr;

    settings_screen_detail::PathRow *_customBin = nullptr;
    QList<settings_screen_detail::ToolStatusRow *> _toolRows;

    settings_screen_detail::Row *_cacheRow = nullptr;
    QPushButton *_clearCache = nullptr;
    QPushButton *_reset = nullptr;
};
