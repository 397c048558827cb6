/*
 * Builds the settings page: a header over a scrolling column of four grouped cards (general,
 * copying, phone tools, cache) and a reset button. _build creates every widget once, with no
 * texts. _refresh fills every text, selection, switch and status from the settings, device, theme
 * and language state. It runs deferred after any of their change signals, and _scheduleRefresh
 * merges those signals into one call. User actions pass the providers' coroutine tasks to _apply,
 * which shows an error toast when a task throws. Callbacks and coroutines hold a QPointer to the
 * screen and check it after each await, because the screen can be destroyed meanwhile.
 */
#include "ui/screens/settings_screen.h"

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/errors.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/settings_provider.h"
#include "ui/dialog_host.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/media_tile.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPixmapCache>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace settings_screen_detail {

namespace {

} // namespace

// A 1-pixel line in the border token.
class Divider : public QWidget {
public:
    // One pixel high and expanding sideways, so it takes the full width its layout gives it.
    explicit Divider(QWidget *parent) : QWidget(parent) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        // The colour is read from the theme on every paint, so a theme change shows after a
        // repaint, which _refresh requests, without rebuilding.
        p.fillRect(rect(), AppThemeX::tokens(this).border);
    }
};

// An icon of the icon font in the primary colour.
class IconBox : public QWidget {
public:
    // The widget is 4 pixels larger than the glyph, so a size of 20 gives a 24 by 24 box.
    IconBox(Icon icon, int size, QWidget *parent) : QWidget(parent), _icon(icon), _size(size) {
        setFixedSize(size + 4, size + 4);
    }
    void setIcon(Icon icon) {
        // Skips the repaint when the icon is unchanged; ToolStatusRow sets the icon on every
        // refresh.
        if (icon == _icon)
            return;
        _icon = icon;
        update();
    }
    Icon icon() const { return _icon; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        // The primary colour is also looked up at paint time, which is why Row::setTexts calls
        // update on the icon.
        MaterialIcons::paint(p, QRectF(rect()), _icon, AppThemeX::colors(this).primary, _size);
    }

private:
    Icon _icon;
    int _size;
};

// One setting: the icon, the title with an optional subtitle under it, and the trailing controls at the end.
class Row : public QWidget {
public:
    // The text column gets stretch 1, so it takes all free width between the icon and the trailing
    // layout that addTrailing fills. Both labels stay empty until setTexts runs.
    Row(Icon icon, QWidget *parent) : QWidget(parent) {
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(20, 14, 20, 14);
        row->setSpacing(14);
        _icon = new IconBox(icon, 20, this);
        row->addWidget(_icon, 0, Qt::AlignVCenter);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        _title = new QLabel(this);
        _title->setObjectName(QStringLiteral("rowTitle"));
        _title->setWordWrap(true);
        _subtitle = new QLabel(this);
        _subtitle->setObjectName(QStringLiteral("rowSubtitle"));
        _subtitle->setWordWrap(true);
        // Only the subtitle is selectable by mouse, so a folder path shown there can be copied.
        _subtitle->setTextInteractionFlags(Qt::TextSelectableByMouse);
        texts->addWidget(_title);
        texts->addWidget(_subtitle);
        row->addLayout(texts, 1);
        _trailing = new QHBoxLayout;
        _trailing->setSpacing(8);
        row->addLayout(_trailing);
    }

    void addTrailing(QWidget *w) { _trailing->addWidget(w, 0, Qt::AlignVCenter); }
    void setIcon(Icon icon) { _icon->setIcon(icon); }
    Icon icon() const { return _icon->icon(); }

    // What a title or subtitle holds: a sentence of the interface, or machine text (a tool's name, a path).
    enum class Text { prose, machine };

    // Title and subtitle in the current theme; an empty subtitle hides its line.
    void setTexts(const QString &title, const std::optional<QString> &subtitle, Text titleKind = Text::prose,
                  Text subtitleKind = Text::prose) {
        // The kinds are stored before _align runs, so a later layout-direction change realigns
        // with the same kinds. The styles are taken from the current theme on each call, so
        // calling this again after a theme or language change restyles both labels.
        const TextTheme &x = AppThemeX::text(this);
        _titleKind = titleKind;
        _subtitleKind = subtitleKind;
        _align();
        styled(x.bodyLarge.withWeight(600), titleKind).applyTo(_title, title);
        const QString sub = subtitle.value_or(QString());
        styled(x.bodySmall.withColor(AppThemeX::tokens(this).muted), subtitleKind).applyTo(_subtitle, sub);
        // The subtitle line hides for an empty optional and for an empty string alike.
        _subtitle->setVisible(!sub.isEmpty());
        _icon->update();
    }
    QString title() const { return _title->property("plainText").toString(); }
    // isVisible is also false while the row or any ancestor is hidden, so this returns an empty
    // string until the row is actually shown.
    QString subtitle() const { return _subtitle->isVisible() ? _subtitle->property("plainText").toString() : QString(); }

protected:
    void changeEvent(QEvent *event) override {
        // The machine-text alignment depends on isRightToLeft at the moment _align ran, so it has
        // to be recomputed when the direction flips.
        if (event->type() == QEvent::LayoutDirectionChange)
            _align();
        QWidget::changeEvent(event);
    }

private:
    // Machine text is monospaced and plain: no line spacing, which would fold runs of blanks in a path.
    static TextStyle styled(const TextStyle &base, Text kind) {
        if (kind == Text::prose)
            return base;
        // Keeps the base size, weight and colour; only the family changes, and the line height is
        // dropped.
        TextStyle style = base.withFamily(AppFonts::monospaceFamily());
        style.height.reset();
        return style;
    }
    // Machine text reads left to right in both languages, yet sits on the row's start side like a sentence.
    void _align() {
        for (auto [label, kind] : {std::pair{_title, _titleKind}, std::pair{_subtitle, _subtitleKind}}) {
            if (kind == Text::machine) {
                label->setLayoutDirection(Qt::LeftToRight);
                // AlignAbsolute makes Left and Right mean screen sides, whatever the label's
                // forced direction. Under a right-to-left row a path is therefore right-aligned on
                // screen, while its characters still run left to right.
                label->setAlignment(Qt::AlignAbsolute | Qt::AlignVCenter |
                                    (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft));
            } else {
                // Prose labels inherit the row's direction again, undoing any earlier forced
                // left-to-right, and AlignLeading follows that direction.
                label->unsetLayoutDirection();
                label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
            }
        }
    }

    IconBox *_icon;
    QLabel *_title;
    QLabel *_subtitle;
    QHBoxLayout *_trailing;
    Text _titleKind = Text::prose;
    Text _subtitleKind = Text::prose;
};

// A titled card of rows: the header (bold title, muted subtitle, optional trailing button), a divider, then
// the rows separated by thin dividers indented 20 on both sides.
class Group : public QWidget {
public:
    // The header, its divider and later the rows all go into one column built on an inner widget
    // handed to AppCard. addRow parents rows to _card->child().
    Group(QWidget *parent) : QWidget(parent) {
        auto *outer = new QVBoxLayout(this);
        outer->setContentsMargins(0, 0, 0, 0);
        auto *inner = new QWidget;
        _column = new QVBoxLayout(inner);
        _column->setContentsMargins(0, 0, 0, 0);
        _column->setSpacing(0);
        auto *header = new QHBoxLayout;
        header->setContentsMargins(20, 16, 20, 14);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(3);
        _title = new QLabel(inner);
        _title->setObjectName(QStringLiteral("groupTitle"));
        _subtitle = new QLabel(inner);
        _subtitle->setObjectName(QStringLiteral("groupSubtitle"));
        _subtitle->setWordWrap(true);
        texts->addWidget(_title);
        texts->addWidget(_subtitle);
        header->addLayout(texts, 1);
        // The header layout is kept so setTrailing can append a widget after the title texts.
        _headerTrailing = header;
        _column->addLayout(header);
        _column->addWidget(new Divider(inner));
        _card = new AppCard(inner, QMargins(0, 0, 0, 0), 16, std::nullopt, {}, std::nullopt, this);
        outer->addWidget(_card);
    }

    void setTrailing(QWidget *w) { _headerTrailing->addWidget(w, 0, Qt::AlignVCenter); }

    void addRow(QWidget *row) {
        // A divider goes before every row but the first, so three rows get two dividers. Each
        // divider is inset 20 on both sides.
        if (_rows > 0) {
            auto *line = new QHBoxLayout;
            line->setContentsMargins(20, 0, 20, 0);
            line->addWidget(new Divider(_card->child()));
            _column->addLayout(line);
        }
        // Rows are made with a null parent and are parented only here.
        row->setParent(_card->child());
        _column->addWidget(row);
        ++_rows;
    }

    void setTexts(const QString &title, const std::optional<QString> &subtitle) {
        const TextTheme &x = AppThemeX::text(this);
        x.titleMedium.withWeight(700).applyTo(_title, title);
        x.bodySmall.withColor(AppThemeX::tokens(this).muted).applyTo(_subtitle, subtitle.value_or(QString()));
        // Unlike Row, any value in the optional shows the subtitle line, even an empty string;
        // only std::nullopt hides it.
        _subtitle->setVisible(subtitle.has_value());
        _card->update();
    }
    QString title() const { return _title->property("plainText").toString(); }

private:
    AppCard *_card;
    QVBoxLayout *_column;
    QHBoxLayout *_headerTrailing;
    QLabel *_title;
    QLabel *_subtitle;
    int _rows = 0;
};

// A folder setting: the folder (or "not set") as subtitle; a reset button while one is stored, then Browse.
class PathRow : public Row {
public:
    // The callbacks are stored as given; the screen's own versions check the screen pointer before
    // they act.
    PathRow(Icon icon, QString titleKey, WidgetAction onBrowse, WidgetAction onReset, QWidget *parent)
        : Row(icon, parent), _titleKey(std::move(titleKey)) {
        _resetButton = new ToolIconButton(Icon::close, QString(), std::move(onReset), false, std::nullopt, this);
        _resetButton->setObjectName(QStringLiteral("pathReset"));
        _browse = new QPushButton(this);
        _browse->setObjectName(QStringLiteral("pathBrowse"));
        _browse->setCursor(Qt::PointingHandCursor);
        // The checked flag from clicked is dropped, and onBrowse is called with no arguments.
        QObject::connect(_browse, &QPushButton::clicked, this, [onBrowse = std::move(onBrowse)] { onBrowse(); });
        addTrailing(_resetButton);
        addTrailing(_browse);
    }

    void setFolder(const std::optional<QString> &folder) {
        // A stored folder shows as machine text, so its path reads left to right; with no folder
        // the not-set text shows as prose.
        if (folder)
            setTexts(::tr(_titleKey), *folder, Text::prose, Text::machine);
        else
            setTexts(::tr(_titleKey), ::tr(QStringLiteral("settings.not_set")));
        // Reset is visible only while a folder is stored. Its tooltip and colour, and the Browse
        // label, are set again on every call, so language and theme changes reach them.
        _resetButton->setVisible(folder.has_value());
        _resetButton->setTooltip(::tr(QStringLiteral("settings.reset")));
        _resetButton->setColor(AppThemeX::tokens(this).muted);
        _browse->setText(::tr(QStringLiteral("common.browse")));
    }

    const QString &titleKey() const { return _titleKey; }
    ToolIconButton *resetButton() const { return _resetButton; }
    QPushButton *browseButton() const { return _browse; }

private:
    QString _titleKey;
    ToolIconButton *_resetButton;
    QPushButton *_browse;
};

// Where one device tool was found: a check or a cancel icon, the tool's name and path, and a pill that names
// the source in the success or danger colour.
class ToolStatusRow : public Row {
public:
    // The object name is tool_ plus the tool's name, for example tool_ifuse. The row starts with
    // the cancel icon until setInfo runs.
    ToolStatusRow(QString tool, QWidget *parent) : Row(Icon::cancel, parent), _tool(std::move(tool)) {
        setObjectName(QStringLiteral("tool_") + _tool);
        _pill = new StatusPill(QString(), QColor(), std::nullopt, false, this);
        addTrailing(_pill);
    }

    void setInfo(const std::optional<BinaryInfo> &info) {
        // A tool counts as found only when info is present and found() is true. An absent entry
        // and one whose found() is false both show the cancel icon, an empty hidden subtitle and
        // the danger colour.
        const bool found = info && info->found();
        setIcon(found ? Icon::checkCircle : Icon::cancel);
        setTexts(_tool, found ? *info->path : QString(), Text::machine, Text::machine);
        // The pill names the source from sourceKey, which does not look at found().
        _pill->setLabel(::tr(sourceKey(info)));
        const AppTokens &t = AppThemeX::tokens(this);
        _pill->setColor(found ? t.success : t.danger);
    }

    // Maps the source to a translation key. No info and the missing source both fall through to
    // the missing key.
    static QString sourceKey(const std::optional<BinaryInfo> &info) {
        if (info) {
            switch (info->source) {
            case BinarySource::bundled: return QStringLiteral("settings.bundled");
            case BinarySource::custom: return QStringLiteral("settings.custom_bin_dir");
            case BinarySource::system: return QStringLiteral("settings.system");
            case BinarySource::missing: break;
            }
        }
        return QStringLiteral("settings.missing");
    }

    StatusPill *pill() const { return _pill; }

private:
    QString _tool;
    StatusPill *_pill;
};

// The reset confirmation: Cancel answers no, Reset yes; Escape or a click outside dismisses it (no answer).
class ResetConfirmDialog : public AppDialog {
public:
    // The width is capped at 460. The body holds the header and the warning text, and the footer
    // holds the two buttons pushed to the end edge.
    explicit ResetConfirmDialog(QWidget *context) : AppDialog(context, DialogOptions{.maxWidth = 460}) {
        setObjectName(QStringLiteral("resetConfirmDialog"));
        body()->addWidget(new DialogHeader(Icon::restartAlt, ::tr("settings.reset"), this));
        body()->addSpacing(14);
        auto *text = new QLabel(this);
        text->setWordWrap(true);
        AppThemeX::text(this).bodyMedium.withColor(AppThemeX::tokens(this).muted).applyTo(text,
                                                                                         ::tr("settings.reset_confirm"));
        body()->addWidget(text);
        footer()->addStretch(1);
        auto *cancel = new QPushButton(::tr("common.cancel"), this);
        cancel->setObjectName(QStringLiteral("resetCancel"));
        AppTheme::setButtonKind(cancel, ButtonKind::text);
        // done closes the dialog with the given code, and that code is what openDialog yields in
        // _confirmReset.
        connect(cancel, &QPushButton::clicked, this, [this] { done(answerNo); });
        auto *confirm = new QPushButton(::tr("settings.reset"), this);
        confirm->setObjectName(QStringLiteral("resetConfirm"));
        AppTheme::setButtonKind(confirm, ButtonKind::filled);
        connect(confirm, &QPushButton::clicked, this, [this] { done(answerYes); });
        footer()->addWidget(cancel);
        footer()->addWidget(confirm);
    }

    // Rejected (0) is the dismissal; the buttons answer with their own codes.
    static constexpr int answerNo = 2;
    // Only this code leads on to the reset; answerNo and a dismissal both end _confirmReset.
    static constexpr int answerYes = 3;
};

} // namespace settings_screen_detail

using namespace settings_screen_detail;

namespace {

// The icon colour is taken from the parent's theme at creation; _refresh sets the icon again so a
// theme change reaches it.
QPushButton *outlinedButton(Icon icon, QWidget *parent) {
    auto *b = new QPushButton(parent);
    b->setCursor(Qt::PointingHandCursor);
    b->setIcon(MaterialIcons::icon(icon, AppThemeX::colors(parent).onSurface, 18));
    AppTheme::setButtonKind(b, ButtonKind::outlined);
    return b;
}

} // namespace

// The order matters. _build makes one status row per name in this order, and _refresh matches rows
// to names by index.
const QStringList &SettingsScreen::toolNames() {
    static const QStringList names = {QStringLiteral("idevice_id"),     QStringLiteral("ideviceinfo"),
                                      QStringLiteral("idevicepair"),    QStringLiteral("idevicebackup2"),
                                      QStringLiteral("afcclient"),      QStringLiteral("ifuse")};
    return names;
}

// Every change source only schedules a refresh, so several signals in one event-loop pass cause a
// single _refresh.
SettingsScreen::SettingsScreen(AppContext context, QWidget *parent) : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("settingsScreen"));
    _build();
    connect(_context.settings, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    connect(_context.device, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    // Without a current Localization, language changes are not followed here.
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    // The first refresh runs at once so the screen has its texts before it is shown. The cache
    // size then loads on its own, and the row shows the loading text until it arrives.
    _refresh();
    _loadCache(this);
}

SettingsScreen::~SettingsScreen() = default;

// Widgets are made once; the object names set here are what _refresh's findChild lookup relies on.
void SettingsScreen::_build() {
    SettingsProvider *settings = _context.settings;
    DeviceProvider *device = _context.device;
    // Callbacks capture this guarded pointer rather than this, since segment callbacks and resumed
    // tasks can run after the screen is gone.
    QPointer<SettingsScreen> self(this);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _header = new SectionHeader(QString(), std::nullopt, nullptr, this);
    auto *headerBox = new QVBoxLayout;
    headerBox->setContentsMargins(28, 22, 28, 14);
    headerBox->addWidget(_header);
    column->addLayout(headerBox);
    _divider = new Divider(this);
    column->addWidget(_divider);

    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("settingsScroll"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *list = new QWidget;
    list->setObjectName(QStringLiteral("settingsList"));
    list->setAutoFillBackground(false);
    auto *groups = new QVBoxLayout(list);
    groups->setContentsMargins(28, 22, 28, 40);
    groups->setSpacing(18);
    scroll->setWidget(list);
    scroll->viewport()->setAutoFillBackground(false);
    column->addWidget(scroll, 1);

    // General.
    _general = new Group(list);
    _general->setObjectName(QStringLiteral("group_general"));
    // Rows are created without a parent; Group::addRow parents them.
    _languageRow = new Row(Icon::translate, nullptr);
    _language = new Segmented({}, -1,
                              [self](int i) {
                                  if (!self)
                                      return;
                                  // The segment index picks a code from supportedLanguages.
                                  // QList::value gives an empty string for an index outside the
                                  // list.
                                  const QString code = Localization::supportedLanguages().value(i);
                                  if (Localization *loc = Localization::current())
                                      self->_apply(loc->setLanguage(code));
                                  // Marking the language as chosen happens even when there is no
                                  // Localization.
                                  self->_apply(self->_context.settings->markLanguageChosen());
                              },
                              _languageRow);
    _language->setObjectName(QStringLiteral("languageChoice"));
    _languageRow->addTrailing(_language);
    _general->addRow(_languageRow);

    _themeRow = new Row(Icon::palette, nullptr);
    _theme = new Segmented({}, -1,
                           [self](int i) {
                               if (self)
                                   self->_apply(self->_context.settings->setThemeMode(ThemeMode(i)));
                           },
                           _themeRow);
    _theme->setObjectName(QStringLiteral("themeChoice"));
    _themeRow->addTrailing(_theme);
    _general->addRow(_themeRow);

    // The click handler reads isChecked after the click, so set receives the switch's new state.
    // The result goes through _apply for error reporting.
    auto switchRow = [&](Row *&row, AppSwitch *&sw, Icon icon, const char *name,
                         std::function<QCoro::Task<>(bool)> set) {
        row = new Row(icon, nullptr);
        sw = new AppSwitch(row);
        sw->setObjectName(QString::fromLatin1(name));
        AppSwitch *control = sw;
        connect(sw, &AppSwitch::clicked, this, [self, control, set = std::move(set)] {
            if (self)
                self->_apply(set(control->isChecked()));
        });
        row->addTrailing(sw);
    };
    switchRow(_hiddenRow, _showHidden, Icon::visibilityOff, "showHiddenSwitch",
              [settings](bool v) { return settings->setShowHiddenDefault(v); });
    _general->addRow(_hiddenRow);
    switchRow(_videoHwRow, _videoHw, Icon::memory, "videoHwSwitch",
              [settings](bool v) { return settings->setVideoHardwareAcceleration(v); });
    _general->addRow(_videoHwRow);
    groups->addWidget(_general);

    // Copying.
    _transfer = new Group(list);
    _transfer->setObjectName(QStringLiteral("group_transfer"));
    // current is called when Browse is clicked, so the picker opens at the folder stored then, not
    // at build time.
    auto pathRow = [&](Icon icon, const QString &titleKey, std::function<std::optional<QString>()> current,
                       PathSetter set) {
        auto browse = [self, titleKey, current, set] {
            if (self)
                _pickDir(self, titleKey, current(), set);
        };
        // Reset passes std::nullopt to the setter, which clears the stored folder.
        auto reset = [self, set] {
            if (self)
                self->_apply(set(std::nullopt));
        };
        return new PathRow(icon, titleKey, browse, reset, nullptr);
    };
    _destination = pathRow(
        Icon::folder, QStringLiteral("settings.default_destination"), [settings] { return settings->destinationDir; },
        [settings](std::optional<QString> d) { return settings->setDestinationDir(std::move(d)); });
    _destination->setObjectName(QStringLiteral("destinationRow"));
    _transfer->addRow(_destination);
    switchRow(_keepRow, _keepStructure, Icon::accountTree, "keepStructureSwitch",
              [settings](bool v) { return settings->setKeepStructure(v); });
    _transfer->addRow(_keepRow);
    switchRow(_overwriteRow, _overwrite, Icon::fileCopy, "overwriteSwitch",
              [settings](bool v) { return settings->setOverwriteExisting(v); });
    _transfer->addRow(_overwriteRow);
    switchRow(_deleteRow, _deleteAfter, Icon::cleaningServices, "deleteAfterSwitch",
              [settings](bool v) { return settings->setDeleteAfterTransfer(v); });
    _transfer->addRow(_deleteRow);
    _backup = pathRow(
        Icon::backup, QStringLiteral("settings.backup_dir"), [settings] { return settings->backupDir; },
        [settings](std::optional<QString> d) { return settings->setBackupDir(std::move(d)); });
    _backup->setObjectName(QStringLiteral("backupRow"));
    _transfer->addRow(_backup);
    groups->addWidget(_transfer);

    // Phone tools.
    _tools = new Group(list);
    _tools->setObjectName(QStringLiteral("group_tools"));
    // The button is created without a parent; setTrailing puts it in the header layout. Any change
    // the device provider signals afterwards reaches the rows through _scheduleRefresh.
    auto *refresh = new ToolIconButton(Icon::refresh, QString(), [self] {
        if (self)
            self->_apply(self->_context.device->refreshTools());
    });
    refresh->setObjectName(QStringLiteral("refreshTools"));
    _tools->setTrailing(refresh);
    _customBin = pathRow(
        Icon::terminal, QStringLiteral("settings.custom_bin_dir"), [settings] { return settings->customBinDir; },
        [settings](std::optional<QString> d) { return settings->setCustomBinDir(std::move(d)); });
    _customBin->setObjectName(QStringLiteral("customBinRow"));
    _tools->addRow(_customBin);
    for (const QString &tool : toolNames()) {
        auto *row = new ToolStatusRow(tool, nullptr);
        _toolRows << row;
        _tools->addRow(row);
    }
    groups->addWidget(_tools);

    // Cache.
    _cache = new Group(list);
    _cache->setObjectName(QStringLiteral("group_cache"));
    _cacheRow = new Row(Icon::image, nullptr);
    _cacheRow->setObjectName(QStringLiteral("cacheRow"));
    _clearCache = outlinedButton(Icon::cleaningServices, _cacheRow);
    _clearCache->setObjectName(QStringLiteral("clearCache"));
    // clearCache receives the guarded pointer and checks it itself; the returned task is not kept.
    connect(_clearCache, &QPushButton::clicked, this, [self] { clearCache(self); });
    _cacheRow->addTrailing(_clearCache);
    _cache->addRow(_cacheRow);
    groups->addWidget(_cache);

    // Reset, at the start edge.
    auto *resetLine = new QHBoxLayout;
    _reset = new QPushButton(list);
    _reset->setObjectName(QStringLiteral("resetSettings"));
    _reset->setCursor(Qt::PointingHandCursor);
    AppTheme::setButtonKind(_reset, ButtonKind::text);
    connect(_reset, &QPushButton::clicked, this, [self] {
        if (self)
            _confirmReset(self);
    });
    resetLine->addWidget(_reset);
    resetLine->addStretch(1);
    groups->addLayout(resetLine);
    // The final stretch keeps the groups at the top when the list is shorter than the view.
    groups->addStretch(1);
    Q_UNUSED(device);
}

// The flag stays set until _refresh runs on a later event-loop pass, so any number of signals
// before then queue one call. The timer has this as context, so it does not fire once the screen
// is destroyed.
void SettingsScreen::_scheduleRefresh() {
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void SettingsScreen::_refresh() {
    // The flag is cleared first, so a change signalled during or after this refresh queues another
    // one.
    _refreshQueued = false;
    const SettingsProvider &s = *_context.settings;
    const DeviceProvider &d = *_context.device;
    const bool fa = ::underPersian();
    const ColorScheme &c = AppThemeX::colors(this);

    _header->setTitle(::tr("settings.title"));
    _divider->update();

    _general->setTexts(::tr("settings.general"), std::nullopt);
    _languageRow->setTexts(::tr("settings.language"), std::nullopt);
    const QList<Segment> languages = {{::tr("settings.language_fa"), std::nullopt},
                                      {::tr("settings.language_en"), std::nullopt}};
    // Without a Localization the code is empty, so indexOf gives -1, the same value the control
    // was built with.
    const QString code = Localization::current() ? Localization::current()->languageCode() : QString();
    // Segments are rebuilt only when the count or the labels differ from those saved in the
    // dynamic labels property. For example, switching language changes both labels and triggers a
    // rebuild, while a theme change keeps the segments.
    if (_language->count() != languages.size() || _language->property("labels").toStringList() !=
                                                      QStringList{languages[0].label, languages[1].label}) {
        _language->setSegments(languages);
        _language->setProperty("labels", QStringList{languages[0].label, languages[1].label});
    }
    // This uses the same mapping as the click handler: a code's position in supportedLanguages.
    _language->setSelectedIndex(int(Localization::supportedLanguages().indexOf(code)));

    _themeRow->setTexts(::tr("settings.theme"), std::nullopt);
    const QList<Segment> themes = {{::tr("settings.theme_system"), Icon::brightnessAuto},
                                   {::tr("settings.theme_light"), Icon::lightMode},
                                   {::tr("settings.theme_dark"), Icon::darkMode}};
    const QStringList themeLabels = {themes[0].label, themes[1].label, themes[2].label};
    // On the first pass the property is empty, so the three segments are always set once.
    if (_theme->property("labels").toStringList() != themeLabels) {
        _theme->setSegments(themes);
        _theme->setProperty("labels", themeLabels);
    }
    _theme->setSelectedIndex(int(s.themeMode));

    _hiddenRow->setTexts(::tr("settings.show_hidden_default"), std::nullopt);
    _showHidden->setChecked(s.showHiddenDefault);
    _videoHwRow->setTexts(::tr("settings.video_hw"), ::tr("settings.video_hw_hint"));
    _videoHw->setChecked(s.videoHardwareAcceleration);

    _transfer->setTexts(::tr("settings.transfer"), std::nullopt);
    _destination->setFolder(s.destinationDir);
    _keepRow->setTexts(::tr("transfer.keep_structure"), std::nullopt);
    _keepStructure->setChecked(s.keepStructure);
    // The overwrite hint follows the stored value, so it changes whenever the switch does.
    _overwriteRow->setTexts(::tr("transfer.overwrite"),
                            ::tr(s.overwriteExisting ? "transfer.overwrite_on_hint" : "transfer.overwrite_off_hint"));
    _overwrite->setChecked(s.overwriteExisting);
    _deleteRow->setTexts(::tr("transfer.delete_after"), ::tr("transfer.delete_after_hint"));
    _deleteAfter->setChecked(s.deleteAfterTransfer);
    _backup->setFolder(s.backupDir);

    _tools->setTexts(::tr("settings.tools"), ::tr("settings.tools_hint"));
    // The refresh button is found by its object name, because _build keeps no member for it.
    if (auto *refresh = _tools->findChild<ToolIconButton *>(QStringLiteral("refreshTools")))
        refresh->setTooltip(::tr("common.refresh"));
    _customBin->setFolder(s.customBinDir);
    // Row i belongs to toolNames()[i]. Each pass scans the device's tool entries for that name.
    // With duplicates the last match wins, and with no match the row shows the missing state.
    for (int i = 0; i < _toolRows.size(); ++i) {
        const QString &name = toolNames().at(i);
        std::optional<BinaryInfo> info;
        for (const auto &[tool, value] : d.tools.entries)
            if (tool == name)
                info = value;
        _toolRows[i]->setInfo(info);
    }

    _cache->setTexts(::tr("settings.cache"), std::nullopt);
    // Until _loadCache stores a size, the row shows the loading text. After that, the size goes
    // through Fmt::bytes with the underPersian flag.
    _cacheRow->setTexts(::tr("settings.thumbnail_cache"),
                        _cacheSize ? ::tr("settings.cache_size", {{"size", Fmt::bytes(*_cacheSize, fa)}})
                                   : ::tr("common.loading"));
    _clearCache->setText(::tr("settings.clear_cache"));
    _clearCache->setIcon(MaterialIcons::icon(Icon::cleaningServices, c.onSurface, 18));
    _reset->setText(::tr("settings.reset"));
    _reset->setIcon(MaterialIcons::icon(Icon::restartAlt, c.primary, 18));
    update();
}

// The returned task is not kept. QCoro tasks start running when called, so the wrapper still
// awaits the given task and turns a thrown exception into a toast.
void SettingsScreen::_apply(QCoro::Task<> task) { _applyTask(this, std::move(task)); }

QCoro::Task<> SettingsScreen::_applyTask(QPointer<SettingsScreen> self, QCoro::Task<> task) {
    try {
        // Only std::exception is caught. The toast is skipped when the screen was destroyed while
        // waiting.
        co_await task;
    } catch (const std::exception &e) {
        if (self)
            showToast(self, shownException(e), true);
    }
}

// On failure the stored size keeps its previous value, so a first load that fails leaves the
// loading text in place.
QCoro::Task<> SettingsScreen::_loadCache(QPointer<SettingsScreen> self) {
    if (!self)
        co_return;
    DeviceProvider *device = self->_context.device;
    qint64 size = 0;
    try {
        size = co_await device->thumbnailCacheSize();
    } catch (const std::exception &e) {
        if (self)
            showToast(self, shownException(e), true);
        co_return;
    }
    if (!self)
        co_return;
    self->_cacheSize = size;
    // Refreshes directly, not through _scheduleRefresh, so the size appears at once.
    self->_refresh();
}

// The order is: the device cache is cleared first, then the in-memory caches, then the size is
// reloaded; the confirmation toast comes after the reload.
QCoro::Task<> SettingsScreen::clearCache(QPointer<SettingsScreen> self) {
    if (!self)
        co_return;
    DeviceProvider *device = self->_context.device;
    co_await device->clearThumbnailCache();
    // Forget every remembered request and every decoded picture, so nothing stale is shown again.
    ThumbMemo::instance().clear();
    QPixmapCache::clear();
    // _loadCache checks the pointer itself, so it is awaited even if the screen has gone.
    co_await _loadCache(self);
    if (self)
        showToast(self, ::tr("settings.cache_cleared"));
}

// Nothing happens without a platform layer. The stored folder, or an empty string when none is
// set, is the picker's start. A cancelled picker yields no value and leaves the setting unchanged.
QCoro::Task<> SettingsScreen::_pickDir(QPointer<SettingsScreen> self, QString titleKey,
                                       std::optional<QString> current, PathSetter set) {
    if (!self || !self->_context.platform)
        co_return;
    PlatformAccess *platform = self->_context.platform;
    const std::optional<QString> chosen = co_await platform->pickFolder(self, ::tr(titleKey), current.value_or(QString()));
    if (!self || !chosen)
        co_return;
    // The setter goes through _apply so a failure shows as a toast; a successful change refreshes
    // the row through the settings change signal.
    self->_apply(set(*chosen));
}

// The dialog is parented to the screen and held by a QPointer, since it can be destroyed while
// openDialog is awaited. Once answered it is deleted later rather than at once.
QCoro::Task<> SettingsScreen::_confirmReset(QPointer<SettingsScreen> self) {
    if (!self)
        co_return;
    auto *dialog = new ResetConfirmDialog(self);
    QPointer<ResetConfirmDialog> guard(dialog);
    const int answer = co_await openDialog(guard.data());
    if (guard)
        guard->deleteLater();
    // Only the Reset button goes on; Cancel and a dismissal both return here.
    if (answer != ResetConfirmDialog::answerYes || !self)
        co_return;
    SettingsProvider *settings = self->_context.settings;
    try {
        // A failure shows an error toast and skips the success toast. The settings change signal,
        // not this code, refreshes the page after the reset.
        co_await settings->reset();
    } catch (const std::exception &e) {
        if (self)
            showToast(self, shownException(e), true);
        co_return;
    }
    if (self)
        showToast(self, ::tr("settings.reset_done"));
}
