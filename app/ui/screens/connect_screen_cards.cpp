/*
 * Builds the cards shown under the connect screen's main card and the small painted widgets they
 * are made of. Each card's constructor lays out its children once and ends by calling refresh()
 * (or setLibs() for the library card). That call reads the theme, the translations and, where
 * held, the DeviceProvider, and rewrites labels, colours and visibility in place. Labels go
 * through setStyledText, which skips a label already showing the same text and style, so repeated
 * refreshes keep selections intact. ToolsCard owns six ToolRow children and hands each its
 * BinaryInfo from the device's tool table. AppleDriverCard and ToolsCard hold a reference to the
 * DeviceProvider, so it must outlive them.
 */
#include "ui/screens/connect_screen_cards.h"

#include "build_config.h"
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "ui/platform_access.h"
#include "ui/screens/diagnostics_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/flow_layout.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace ConnectCards {

namespace {

// Inner margin on all four sides and corner radius shared by the four cards built below.
constexpr int kCardPadding = 20;
constexpr double kCardRadius = 16;

// A 30-pixel badge with the brand gradient holding a step number.
class StepBadge : public QWidget {
public:
    explicit StepBadge(QWidget *parent) : QWidget(parent) { setFixedSize(30, 30); }
    void setText(const QString &text) {
        // An unchanged text returns early, so a refresh that changes nothing schedules no repaint.
        if (text == _text)
            return;
        _text = text;
        // Mirrors the text into a dynamic property of the same name, so it can also be read
        // through property() without knowing the StepBadge type.
        setProperty("text", text);
        update();
    }
    QString text() const { return _text; }

protected:
    // Fills the whole 30-pixel box as a rounded rectangle of radius 9 with the brand gradient. It
    // then centres the text in white, taking labelLarge's font but forcing 13 pixels and
    // extra-bold weight.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(rect());
        const QLinearGradient g = brandGradient(box);
        QPainterPath path;
        path.addRoundedRect(box, 9, 9);
        p.fillPath(path, g);
        QFont font = AppThemeX::text(this).labelLarge.font();
        font.setPixelSize(13);
        font.setWeight(QFont::ExtraBold);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter, _text);
    }

private:
    QString _text;
};

// A null platform makes the click do nothing.
void openPage(PlatformAccess *platform, const char *address) {
    // The outcome of the launch is not reported.
    if (platform)
        platform->openUrl(QUrl(QString::fromUtf8(address)));
}

} // namespace

// Compares four things with what the label already has: the "plainText" property, the font, the
// palette's WindowText colour and the height remembered in "styledHeight". Only if any of them
// differs does it store the new height and let applyTo rewrite the label.
void setStyledText(QLabel *label, const TextStyle &style, const QString &text) {
    const QPalette pal = label->palette();
    if (label->property("plainText").toString() == text && label->font() == style.font() &&
        pal.color(QPalette::WindowText) == style.color &&
        label->property("styledHeight").toDouble() == style.height.value_or(0))
        return;
    // Stored before applyTo so the next call can compare heights. A style without a height is
    // stored as 0, so no height and a height of 0 count as equal.
    label->setProperty("styledHeight", style.height.value_or(0));
    style.applyTo(label, text);
}

// Used for tool names and library names, text shown exactly as the system reports it.
TextStyle machineText(const TextStyle &base) {
    // Plain text as it came: no line spacing, which would take the rich-text road and fold runs of blanks.
    TextStyle style = base.withFamily(AppFonts::monospaceFamily());
    style.height.reset();
    return style;
}

TextStyle machineTextFor(const TextStyle &base, const QString &text) {
    // Decides by the string's reading direction as Qt judges it: right-to-left text keeps base,
    // anything else gets the monospace style.
    return text.isRightToLeft() ? base : machineText(base);
}

// ---- IconView ----

IconView::IconView(Icon icon, int size, QWidget *parent) : QWidget(parent), _icon(icon), _size(size) {
    // Fixed at a size-by-size square, and paintEvent draws the glyph at that same size, so
    // sizeHint and the drawn icon agree.
    setFixedSize(size, size);
}

void IconView::setIcon(Icon icon) {
    // Both setters skip unchanged values, so refreshing with the same icon and colour causes no
    // repaint.
    if (icon == _icon)
        return;
    _icon = icon;
    update();
}

void IconView::setColor(const QColor &color) {
    if (color == _color)
        return;
    _color = color;
    update();
}

void IconView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // _color starts as a default QColor, so a colour is set after construction, as every card in
    // this file does in its refresh.
    MaterialIcons::paint(p, QRectF(rect()), _icon, _color, _size);
}

// ---- IconTile ----

IconTile::IconTile(Icon icon, int size, double radius, QWidget *parent)
    : QWidget(parent), _icon(icon), _radius(radius) {
    setFixedSize(size, size);
}

void IconTile::setIcon(Icon icon) {
    // Unlike IconView, these setters repaint even when the value is unchanged.
    _icon = icon;
    update();
}

void IconTile::setColor(const QColor &color) {
    _color = color;
    update();
}

void IconTile::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), _radius, _radius);
    // The background is the tile colour at 15 % opacity and the glyph the same colour at full
    // strength. The glyph is always 22 pixels, e.g. half of the 44-pixel tiles used below.
    p.fillPath(path, withOpacity(_color, 0.15));
    MaterialIcons::paint(p, QRectF(rect()), _icon, _color, 22);
}

// ---- buttons ----

QPushButton *outlinedButton(Icon icon, QWidget *parent) {
    // Only the icon id is stored, as an int in the "icon" property. The QIcon itself is built by
    // setOutlinedButton, so the button shows no icon until that is called.
    auto *button = new QPushButton(parent);
    button->setProperty("icon", int(icon));
    button->setIconSize(QSize(18, 18));
    button->setCursor(Qt::PointingHandCursor);
    AppTheme::setButtonKind(button, ButtonKind::outlined);
    return button;
}

void setOutlinedButton(QPushButton *button, Icon icon, const QString &text) {
    // Skipping an equal text avoids a needless relayout of the button on every refresh.
    if (button->text() != text)
        button->setText(text);
    const QColor color = AppThemeX::colors(button).primary;
    // The icon is rebuilt only when the primary colour or the icon id differs from what the
    // properties recorded, so a theme switch recolours it. On the first call after outlinedButton,
    // "iconColor" is still empty, so the comparison fails and the icon is built even though "icon"
    // already matches.
    if (button->property("iconColor").value<QColor>() != color || button->property("icon").toInt() != int(icon)) {
        button->setProperty("iconColor", color);
        button->setProperty("icon", int(icon));
        button->setIcon(MaterialIcons::icon(icon, color, 18));
    }
}

// ---- MissingLibsCard ----

MissingLibsCard::MissingLibsCard(QWidget *parent)
    : AppCard(new QWidget, QMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding), kCardRadius,
              std::nullopt, {}, std::nullopt, parent) {
    // The body is a column: a header row with a 44-pixel tile and the title, then the hint, then a
    // selectable label listing one library per line.
    setObjectName(QStringLiteral("missingLibsCard"));
    QWidget *body = child();
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setSpacing(14);
    _tile = new IconTile(Icon::linkOff, 44, 12, body);
    header->addWidget(_tile, 0, Qt::AlignVCenter);
    _title = new WrappedLabel(body);
    header->addWidget(_title, 1, Qt::AlignVCenter);
    column->addLayout(header);
    column->addSpacing(12);
    _hint = new WrappedLabel(body);
    column->addWidget(_hint);
    column->addSpacing(10);
    _list = new QLabel(body);
    _list->setObjectName(QStringLiteral("missingLibs"));
    // Selectable, which is why setStyledText skips an unchanged text: rewriting the label would
    // clear a selection the user is making.
    _list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Library names are machine text: left to right also under Persian.
    _list->setLayoutDirection(Qt::LeftToRight);
    // AlignAbsolute makes AlignLeft mean the physical left edge even in a right-to-left layout,
    // matching the left-to-right direction set above.
    _list->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignTop);
    column->addWidget(_list);
    // Fills the labels with an empty list, so the card has its texts and colours before any
    // library is known.
    setLibs({});
}

void MissingLibsCard::setLibs(const QStringList &libs) {
    // Also acts as the card's restyle: each call reapplies the border, the tile colour and all
    // three texts from the current theme and translations, not only the list.
    _libs = libs;
    const AppTokens &t = AppThemeX::tokens(this);
    const TextTheme &text = AppThemeX::text(this);
    setBorderColor(withOpacity(t.danger, 0.45));
    _tile->setColor(t.danger);
    setStyledText(_title, text.titleMedium.withWeight(700).withColor(AppThemeX::colors(this).onSurface),
                  ::tr("connect.missing_libs"));
    setStyledText(_hint, text.bodyMedium.withHeight(1.6).withColor(AppThemeX::colors(this).onSurface),
                  ::tr("connect.missing_libs_hint"));
    // One name per line, e.g. two libraries give two lines. An empty list leaves the list label
    // empty.
    setStyledText(_list, machineText(text.bodySmall).withColor(t.danger), libs.join(QLatin1Char('\n')));
}

// ---- AppleDriverCard ----

AppleDriverCard::AppleDriverCard(DeviceProvider &device, PlatformAccess *platform, QWidget *parent)
    : AppCard(new QWidget, QMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding), kCardRadius,
              std::nullopt, {}, std::nullopt, parent),
      _device(device), _platform(platform) {
    setObjectName(QStringLiteral("appleDriverCard"));
    QWidget *body = child();
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto *header = new QHBoxLayout;
    header->setSpacing(14);
    _tile = new IconTile(Icon::usb, 44, 12, body);
    header->addWidget(_tile, 0, Qt::AlignVCenter);
    _title = new WrappedLabel(body);
    _title->setObjectName(QStringLiteral("driverTitle"));
    header->addWidget(_title, 1, Qt::AlignVCenter);
    column->addLayout(header);
    column->addSpacing(12);
    _hint = new WrappedLabel(body);
    _hint->setObjectName(QStringLiteral("driverHint"));
    column->addWidget(_hint);
    column->addSpacing(16);

    auto *buttons = new QWidget(body);
    // A flow layout lets the three buttons wrap onto further lines when the card is narrow.
    auto *flow = new FlowLayout(buttons, 12, 12);
    flow->setContentsMargins(0, 0, 0, 0);
    // The lambdas capture the launcher and the provider as plain pointers rather than this, so a
    // click reads no card member.
    PlatformAccess *launcher = _platform;
    // The install label is left empty here and filled in by refresh().
    _install = new GradientButton(QString(), Icon::download, [launcher] { openPage(launcher, BuildConfig::driverDownloadUrl); },
                                  false, false, false, buttons);
    _install->setObjectName(QStringLiteral("driverInstall"));
    _help = outlinedButton(Icon::openInNew, buttons);
    _help->setObjectName(QStringLiteral("driverHelp"));
    connect(_help, &QPushButton::clicked, this, [launcher] { openPage(launcher, BuildConfig::driverHelpUrl); });
    _retry = outlinedButton(Icon::refresh, buttons);
    _retry->setObjectName(QStringLiteral("driverRetry"));
    DeviceProvider *session = &_device;
    // Retry only asks the provider to look for the tools again. The card's texts change only on a
    // later refresh() call.
    connect(_retry, &QPushButton::clicked, this, [session] { session->refreshTools(); });
    flow->addWidget(_install);
    flow->addWidget(_help);
    flow->addWidget(_retry);
    column->addWidget(buttons);
    refresh();
}

void AppleDriverCard::refresh() {
    // Any state other than missing is shown as stopped. The title and hint switch on this one
    // flag, and the install button is visible only when the driver is missing.
    const bool missing = _device.appleDriver == AppleDriver::missing;
    const AppTokens &t = AppThemeX::tokens(this);
    const TextTheme &text = AppThemeX::text(this);
    const QColor onSurface = AppThemeX::colors(this).onSurface;
    // Border and tile use the warning colour in both states.
    setBorderColor(withOpacity(t.warning, 0.45));
    _tile->setColor(t.warning);
    setStyledText(_title, text.titleMedium.withWeight(700).withColor(onSurface),
                  ::tr(missing ? "connect.apple_driver_missing" : "connect.apple_driver_stopped"));
    setStyledText(_hint, text.bodyMedium.withHeight(1.6).withColor(onSurface),
                  ::tr(missing ? "connect.apple_driver_hint" : "connect.apple_driver_stopped_hint"));
    _install->setLabel(::tr("connect.apple_driver_install"));
    _install->setVisible(missing);
    setOutlinedButton(_help, Icon::openInNew, ::tr("connect.apple_driver_apple_page"));
    setOutlinedButton(_retry, Icon::refresh, ::tr("common.retry"));
}

// ---- StepsCard ----

StepsCard::StepsCard(QWidget *parent)
    : AppCard(new QWidget, QMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding), kCardRadius,
              std::nullopt, {}, std::nullopt, parent) {
    setObjectName(QStringLiteral("stepsCard"));
    QWidget *body = child();
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    _title = new WrappedLabel(body);
    column->addWidget(_title);
    // The wanted 14-pixel gap under the title minus the 7-pixel top margin every step row carries,
    // so the first row sits 14 pixels below the title.
    column->addSpacing(14 - 7);
    // Four steps, so one badge, icon and label are appended per step in the same order. refresh()
    // and badgeText() index the three lists in parallel.
    const Icon icons[] = {Icon::usb, Icon::verifiedUser, Icon::filter, Icon::downloadDone};
    for (Icon icon : icons) {
        auto *row = new QHBoxLayout;
        // 7 pixels above and below each row, so neighbouring rows end up 14 pixels apart.
        row->setContentsMargins(0, 7, 0, 7);
        row->setSpacing(0);
        auto *badge = new StepBadge(body);
        row->addWidget(badge, 0, Qt::AlignVCenter);
        row->addSpacing(12);
        auto *iconView = new IconView(icon, 18, body);
        row->addWidget(iconView, 0, Qt::AlignVCenter);
        row->addSpacing(8);
        auto *label = new WrappedLabel(body);
        row->addWidget(label, 1, Qt::AlignVCenter);
        column->addLayout(row);
        _badges.append(badge);
        _icons.append(iconView);
        _texts.append(label);
    }
    column->addStretch(1);
    refresh();
}

void StepsCard::refresh() {
    const TextTheme &text = AppThemeX::text(this);
    const QColor onSurface = AppThemeX::colors(this).onSurface;
    const bool fa = underPersian();
    setStyledText(_title, text.titleMedium.withWeight(700).withColor(onSurface), ::tr("connect.steps_title"));
    for (int i = 0; i < _texts.size(); ++i) {
        // Badges count from 1: i = 0 gives "1", which Fmt::digits writes in Persian digits when fa
        // holds. The cast holds because every entry of _badges is a StepBadge created in the
        // constructor.
        static_cast<StepBadge *>(_badges.at(i))->setText(Fmt::digits(QString::number(i + 1), fa));
        _icons.at(i)->setColor(AppThemeX::tokens(this).muted);
        setStyledText(_texts.at(i), text.bodyMedium.withColor(onSurface),
                      ::tr(QStringLiteral("connect.step_%1").arg(i + 1)));
    }
}

// i must be below the number of steps, 0 to 3 as built in the constructor.
QString StepsCard::badgeText(int i) const { return static_cast<StepBadge *>(_badges.at(i))->text(); }

// ---- ToolRow ----

ToolRow::ToolRow(QString name, bool optional, QWidget *parent)
    : QWidget(parent), _name(std::move(name)), _optional(optional) {
    // The object name is toolRow_ plus the tool name, e.g. toolRow_ifuse.
    setObjectName(QStringLiteral("toolRow_") + _name);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 5, 0, 5);
    row->setSpacing(0);
    // The cancel icon is only a placeholder, since restyle() at the end of the constructor sets
    // the check or block icon.
    _icon = new IconView(Icon::cancel, 16, this);
    row->addWidget(_icon, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    _label = new QLabel(this);
    row->addWidget(_label, 0, Qt::AlignVCenter);
    row->addStretch(1);
    _source = new QLabel(this);
    _source->setObjectName(QStringLiteral("toolSource"));
    row->addWidget(_source, 0, Qt::AlignVCenter);
    // _info is still empty here, so the row starts out styled as missing.
    restyle();
}

void ToolRow::setInfo(std::optional<BinaryInfo> info) {
    // An empty optional means the tool table had no entry for this name, and the row shows as
    // missing.
    _info = std::move(info);
    restyle();
}

QColor ToolRow::color() const {
    const AppTokens &t = AppThemeX::tokens(this);
    // E.g. a missing optional tool such as ifuse is muted, while a missing required one such as
    // ideviceinfo is danger.
    if (found())
        return t.success;
    return _optional ? t.muted : t.danger;
}

void ToolRow::restyle() {
    const AppTokens &t = AppThemeX::tokens(this);
    const TextTheme &text = AppThemeX::text(this);
    _icon->setIcon(found() ? Icon::checkCircle : Icon::block);
    _icon->setColor(color());
    setStyledText(_label, machineText(text.bodyMedium).withWeight(600).withColor(AppThemeX::colors(this).onSurface),
                  _name);
    if (found()) {
        QString key;
        // Maps the source to a settings translation key. The missing case leaves the key empty,
        // which leaves the source label blank.
        switch (_info->source) {
        case BinarySource::bundled: key = QStringLiteral("settings.bundled"); break;
        case BinarySource::custom: key = QStringLiteral("settings.custom_bin_dir"); break;
        case BinarySource::system: key = QStringLiteral("settings.system"); break;
        case BinarySource::missing: break;
        }
        setStyledText(_source, text.labelSmall.withColor(t.muted), key.isEmpty() ? QString() : ::tr(key));
        // found() implies _info holds a value, so the tooltip can show where the tool was found.
        _source->setToolTip(*_info->path);
    } else {
        // The "missing" text takes color(): muted for an optional tool, danger for a required one.
        setStyledText(_source, text.labelSmall.withColor(color()), ::tr("settings.missing"));
        _source->setToolTip(QString());
    }
}

// ---- ToolsCard ----

ToolsCard::ToolsCard(DeviceProvider &device, PlatformAccess *platform, QWidget *parent)
    : AppCard(new QWidget, QMargins(kCardPadding, kCardPadding, kCardPadding, kCardPadding), kCardRadius,
              std::nullopt, {}, std::nullopt, parent),
      _device(device), _platform(platform) {
    setObjectName(QStringLiteral("toolsCard"));
    QWidget *body = child();
    auto *column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto *header = new QHBoxLayout;
    header->setSpacing(4);
    _title = new WrappedLabel(body);
    header->addWidget(_title, 1, Qt::AlignVCenter);
    DeviceProvider *session = &_device;
    // The diagnostics lambda checks this QPointer before opening the dialog, so it does nothing
    // once the card is gone.
    QPointer<ToolsCard> self(this);
    _diagnostics = new ToolIconButton(Icon::medicalInformation, QString(), [self, session] {
        if (self)
            showDiagnosticsDialog(self, *session, self->_platform);
    }, false, std::nullopt, body);
    _diagnostics->setObjectName(QStringLiteral("diagnosticsButton"));
    header->addWidget(_diagnostics, 0, Qt::AlignVCenter);
    // Only asks the provider to rescan. The rows change when refresh() runs next.
    _refresh = new ToolIconButton(Icon::refresh, QString(), [session] { session->refreshTools(); }, false,
                                  std::nullopt, body);
    _refresh->setObjectName(QStringLiteral("toolsRefresh"));
    header->addWidget(_refresh, 0, Qt::AlignVCenter);
    column->addLayout(header);
    // The wanted 10-pixel gap minus the 5-pixel top margin each ToolRow adds. The same sum recurs
    // below the rows for their bottom margin.
    column->addSpacing(10 - 5);

    // The first four tools are required and the last two optional. The flag only changes how a
    // missing tool is coloured.
    const std::pair<const char *, bool> tools[] = {{"idevice_id", false},     {"ideviceinfo", false},
                                                   {"idevicepair", false},    {"idevicebackup2", false},
                                                   {"afcclient", true},       {"ifuse", true}};
    for (const auto &[name, optional] : tools) {
        auto *row = new ToolRow(QString::fromLatin1(name), optional, body);
        column->addWidget(row);
        _rows.append(row);
    }
    column->addSpacing(10 - 5);

    auto *backendRow = new QHBoxLayout;
    backendRow->setSpacing(6);
    _folder = new IconView(Icon::folder, 16, body);
    backendRow->addWidget(_folder, 0, Qt::AlignVCenter);
    _backend = new WrappedLabel(body);
    _backend->setObjectName(QStringLiteral("backendLabel"));
    backendRow->addWidget(_backend, 1, Qt::AlignVCenter);
    column->addLayout(backendRow);

    // The hint sits in its own box with a 14-pixel top margin, so hiding the box removes the gap
    // along with the text.
    _hintBox = new QWidget(body);
    auto *hintLayout = new QVBoxLayout(_hintBox);
    hintLayout->setContentsMargins(0, 14, 0, 0);
    _hint = new WrappedLabel(_hintBox);
    _hint->setObjectName(QStringLiteral("installHint"));
    hintLayout->addWidget(_hint);
    column->addWidget(_hintBox);
    column->addStretch(1);
    refresh();
}

// Returns a translation key, not text, and afcclient wins over ifuse. E.g. a table where both are
// found gives connect.afc_afcclient, and one where neither is found gives connect.afc_none.
QString ToolsCard::_backendLabel(const ToolTable &tools) {
    if (tools.value(QStringLiteral("afcclient")).found())
        return QStringLiteral("connect.afc_afcclient");
    if (tools.value(QStringLiteral("ifuse")).found())
        return QStringLiteral("connect.afc_ifuse");
    return QStringLiteral("connect.afc_none");
}

// A linear search by name over the six rows, giving nullptr for a tool name that has no row.
ToolRow *ToolsCard::row(const QString &tool) const {
    for (ToolRow *r : _rows)
        if (r->name() == tool)
            return r;
    return nullptr;
}

void ToolsCard::refresh() {
    const AppTokens &t = AppThemeX::tokens(this);
    const TextTheme &text = AppThemeX::text(this);
    setStyledText(_title, text.titleMedium.withWeight(700).withColor(AppThemeX::colors(this).onSurface),
                  ::tr("connect.tool_status"));
    _diagnostics->setTooltip(::tr("connect.diagnostics"));
    _refresh->setTooltip(::tr("common.refresh"));
    // For each row, searches the device's entries for the same name. With duplicates the last
    // match wins, and with none the row gets an empty optional and shows as missing.
    for (ToolRow *r : _rows) {
        std::optional<BinaryInfo> info;
        for (const auto &[name, entry] : _device.tools.entries)
            if (name == r->name())
                info = entry;
        r->setInfo(info);
    }
    _folder->setColor(t.muted);
    setStyledText(_backend, text.bodySmall.withColor(t.muted),
                  ::tr("connect.afc_backend") + QStringLiteral(": ") + ::tr(_backendLabel(_device.tools)));
    // The install hint shows when the tools aren't ready or there is no file backend. It hides
    // only when both conditions hold.
    _hintBox->setVisible(!_device.toolsReady() || !_device.hasFileBackend());
    setStyledText(_hint, text.bodySmall.withHeight(1.5).withColor(t.muted), ::tr("connect.tools_install_windows"));
}

} // namespace ConnectCards
