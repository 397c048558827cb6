#include "ui/app_shell.h"

#include "build_config.h"
#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/frame_callbacks.h"
#include "core/utils/localization.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/transfer_service.h"
#include "ui/widgets/common.h"
#include "ui/widgets/logo.h"

#include <QEasingCurve>
#include <QEvent>
#include <QFontMetricsF>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <optional>

namespace {

const QColor amber(0xF5, 0x9E, 0x0B);
const QColor sky(0x0E, 0xA5, 0xE9);
const QColor brandStart(0x5B, 0x5B, 0xF6);

AppShell::ScreenFactory &screenFactory() {
    static AppShell::ScreenFactory f;
    return f;
}
AppShell::OverlayFactory &bannerFactory() {
    static AppShell::OverlayFactory f;
    return f;
}
AppShell::OverlayFactory &barFactory() {
    static AppShell::OverlayFactory f;
    return f;
}

bool underPersian() {
    const Localization *loc = Localization::current();
    return loc && loc->isPersian();
}

bool isLibrarySection(AppSection s) {
    switch (s) {
    case AppSection::photos:
    case AppSection::videos:
    case AppSection::favorites:
    case AppSection::hidden:
    case AppSection::albums: return true;
    default: return false;
    }
}

QString titleKey(AppSection s) {
    switch (s) {
    case AppSection::device: return QStringLiteral("nav.device");
    case AppSection::photos: return QStringLiteral("nav.photos");
    case AppSection::videos: return QStringLiteral("nav.videos");
    case AppSection::favorites: return QStringLiteral("nav.favorites");
    case AppSection::hidden: return QStringLiteral("nav.hidden");
    case AppSection::albums: return QStringLiteral("nav.albums");
    case AppSection::transfers: return QStringLiteral("nav.transfers");
    case AppSection::settings: return QStringLiteral("nav.settings");
    case AppSection::about: return QStringLiteral("nav.about");
    }
    return {};
}

Icon sectionIcon(AppSection s) {
    switch (s) {
    case AppSection::device: return Icon::phoneIphone;
    case AppSection::photos: return Icon::photoLibrary;
    case AppSection::videos: return Icon::videocam;
    case AppSection::favorites: return Icon::favorite;
    case AppSection::hidden: return Icon::visibilityOff;
    case AppSection::albums: return Icon::collectionsBookmark;
    case AppSection::transfers: return Icon::swapVerticalCircle;
    case AppSection::settings: return Icon::settings;
    case AppSection::about: return Icon::info;
    }
    return Icon::info;
}

// Draws rect mirrored in a right-to-left widget.
QRectF mirrored(const QWidget *w, const QRectF &r, bool rtl) {
    return rtl ? QRectF(w->width() - r.right(), r.y(), r.width(), r.height()) : r;
}

// One entry of the navigation.
class NavItem : public InkWidget {
public:
    struct Params {
        Icon icon;
        QString label;
        bool selected = false;
        WidgetAction onTap;
        std::optional<int> badge;
        std::optional<QColor> badgeColor;
        bool enabled = true;
        bool attention = false;
    };

    NavItem(Params p, QWidget *parent) : InkWidget(parent), _p(std::move(p)), _bg(new QVariantAnimation(this)) {
        setFixedHeight(44);
        setEnabled(_p.enabled);
        if (_p.enabled)
            setOnTap(_p.onTap);
        setAccessibleName(_p.label);
        setProperty("selected", _p.selected);
        setProperty("attention", _p.attention);
        if (_p.badge)
            setProperty("badge", *_p.badge);
        setProperty("badgeText", badgeText());
        _hovered = underMouse();
        _bg->setDuration(140);
        _bg->setStartValue(targetBackground());
        _bg->setEndValue(targetBackground());
        connect(_bg, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    QString badgeText() const {
        if (_p.attention || !_p.badge)
            return {};
        return Fmt::number(*_p.badge, underPersian());
    }

protected:
    void enterEvent(QEnterEvent *event) override {
        InkWidget::enterEvent(event);
        _setHovered(true);
    }
    void leaveEvent(QEvent *event) override {
        InkWidget::leaveEvent(event);
        _setHovered(false);
    }

    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto &c = AppThemeX::colors(this);
        const auto &t = AppThemeX::tokens(this);
        const bool rtl = AppThemeX::isRtl(this);
        const QColor bg = _bg->state() == QAbstractAnimation::Running ? _bg->currentValue().value<QColor>()
                                                                       : targetBackground();
        if (bg.alpha() > 0) {
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), 12, 12);
            p.fillPath(path, bg);
        }
        const QColor fg = !_p.enabled ? t.subtle : (_p.selected ? c.primary : c.onSurface);
        const double pad = 12;
        MaterialIcons::paint(p, mirrored(this, QRectF(pad, (height() - 20) / 2.0, 20, 20), rtl), _p.icon, fg, 20);

        double markerW = 0;
        QRectF markerRect;
        const QString badge = badgeText();
        TextStyle badgeStyle = AppThemeX::text(this).labelSmall.withWeight(700);
        if (_p.attention) {
            markerW = 8;
            markerRect = QRectF(width() - pad - 8, (height() - 8) / 2.0, 8, 8);
        } else if (!badge.isEmpty()) {
            const double textW = QFontMetricsF(badgeStyle.font()).horizontalAdvance(badge);
            markerW = std::max(22.0, textW + 14);
            markerRect = QRectF(width() - pad - markerW, (height() - 20) / 2.0, markerW, 20);
        }
        const double labelX = pad + 20 + 12;
        const double labelRight = width() - pad - (markerW > 0 ? markerW + 8 : 0);
        TextStyle labelStyle = AppThemeX::text(this).labelLarge.withWeight(_p.selected ? 600 : 500);
        p.setFont(labelStyle.font());
        p.setPen(fg);
        const QRectF labelRect = mirrored(this, QRectF(labelX, 0, std::max(0.0, labelRight - labelX), height()), rtl);
        const QString elided =
            QFontMetricsF(labelStyle.font()).elidedText(_p.label, Qt::ElideRight, labelRect.width());
        p.drawText(labelRect, Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft), elided);

        if (_p.attention) {
            p.setPen(Qt::NoPen);
            p.setBrush(amber);
            p.drawEllipse(mirrored(this, markerRect, rtl));
        } else if (!badge.isEmpty()) {
            const QColor base = _p.badgeColor.value_or(t.muted);
            const QColor textColor = _p.badgeColor ? *_p.badgeColor : (_p.selected ? c.primary : t.muted);
            const QRectF r = mirrored(this, markerRect, rtl);
            p.setPen(Qt::NoPen);
            p.setBrush(withOpacity(base, _p.selected ? 0.18 : 0.12));
            p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
            p.setPen(textColor);
            p.setFont(badgeStyle.font());
            p.drawText(r, Qt::AlignCenter, badge);
        }
    }

private:
    QColor targetBackground() const {
        if (_p.selected)
            return withOpacity(AppThemeX::colors(this).primary, 0.14);
        if (_hovered && _p.enabled)
            return AppThemeX::tokens(this).raised;
        return QColor(0, 0, 0, 0);
    }
    void _setHovered(bool hovered) {
        if (_hovered == hovered)
            return;
        const QColor from = _bg->state() == QAbstractAnimation::Running ? _bg->currentValue().value<QColor>()
                                                                        : targetBackground();
        _hovered = hovered;
        _bg->stop();
        _bg->setStartValue(from);
        _bg->setEndValue(targetBackground());
        _bg->start();
    }

    Params _p;
    bool _hovered = false;
    QVariantAnimation *_bg;
};

class NavLabel : public QLabel {
public:
    NavLabel(const QString &text, QWidget *parent) : QLabel(parent) {
        const bool rtl = AppThemeX::isRtl(parent);
        TextStyle style = AppThemeX::text(parent).labelSmall.withWeight(700).withColor(AppThemeX::tokens(parent).muted);
        if (!rtl)
            style = style.withLetterSpacing(1.1);
        style.applyTo(this, rtl ? text : text.toUpper());
        setContentsMargins(12, 14, 12, 6);
    }
};

class QuickToggle : public InkWidget {
public:
    QuickToggle(Icon icon, QString label, WidgetAction onTap, QWidget *parent)
        : InkWidget(parent), _icon(icon), _label(std::move(label)) {
        setOnTap(std::move(onTap));
        setFixedHeight(38);
        setAccessibleName(_label);
        setProperty("label", _label);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto &t = AppThemeX::tokens(this);
        const QRectF box(rect());
        QPainterPath path;
        path.addRoundedRect(box, 10, 10);
        p.fillPath(path, t.raised);
        paintInk(p, box, 10);
        const TextStyle style = AppThemeX::text(this).labelMedium.withWeight(600);
        const double textW = QFontMetricsF(style.font()).horizontalAdvance(_label);
        const double total = 16 + 6 + textW;
        const bool rtl = AppThemeX::isRtl(this);
        const double x = (width() - total) / 2;
        MaterialIcons::paint(p, mirrored(this, QRectF(x, (height() - 16) / 2.0, 16, 16), rtl), _icon, t.muted, 16);
        p.setFont(style.font());
        p.setPen(t.muted);
        p.drawText(mirrored(this, QRectF(x + 22, 0, textW + 1, height()), rtl), Qt::AlignCenter, _label);
    }

private:
    Icon _icon;
    QString _label;
};

class PhoneTile : public QWidget {
public:
    PhoneTile(bool present, QWidget *parent) : QWidget(parent), _present(present) { setFixedSize(38, 38); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 10, 10);
        const auto &t = AppThemeX::tokens(this);
        if (_present) {
            QLinearGradient g(rect().topLeft(), rect().bottomRight());
            g.setColorAt(0, brandStart);
            g.setColorAt(1, sky);
            p.fillPath(path, g);
        } else {
            p.fillPath(path, t.raised);
        }
        MaterialIcons::paint(p, QRectF(rect()), Icon::phoneIphone, _present ? QColor(Qt::white) : t.muted, 20);
    }

private:
    bool _present;
};

class Dot : public QWidget {
public:
    Dot(QColor color, QWidget *parent) : QWidget(parent), _color(color) { setFixedSize(8, 8); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(_color);
        p.drawEllipse(QRectF(rect()));
    }

private:
    QColor _color;
};

struct StageLook {
    QColor color;
    QString key;
};

StageLook stageLook(ConnectionStage stage, const AppTokens &t) {
    switch (stage) {
    case ConnectionStage::ready:
    case ConnectionStage::paired: return {t.success, "connect.paired"};
    case ConnectionStage::loadingLibrary: return {sky, "connect.loading_library"};
    case ConnectionStage::trustRequired: return {t.warning, "connect.trust_required"};
    case ConnectionStage::locked: return {t.warning, "connect.password_protected"};
    case ConnectionStage::pairing: return {sky, "connect.pairing"};
    case ConnectionStage::deviceFound: return {sky, "connect.device_found"};
    case ConnectionStage::toolsMissing: return {t.danger, "connect.tools_missing"};
    case ConnectionStage::error: return {t.danger, "common.error"};
    case ConnectionStage::noDevice: return {t.muted, "connect.no_device"};
    case ConnectionStage::checkingTools:
    case ConnectionStage::searching: break;
    }
    return {t.muted, "connect.searching"};
}

QWidget *deviceCard(const DeviceProvider &device, QWidget *parent) {
    const auto &t = AppThemeX::tokens(parent);
    const auto &text = AppThemeX::text(parent);
    const bool fa = underPersian();
    auto *body = new QWidget;
    auto *row = new QHBoxLayout(body);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new PhoneTile(device.info.has_value(), body));
    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    auto *name = new QLabel(body);
    name->setObjectName(QStringLiteral("deviceName"));
    text.titleSmall.withWeight(700).withColor(AppThemeX::colors(parent).onSurface)
        .applyTo(name, device.info ? device.info->displayName() : ::tr("nav.device"));
    column->addWidget(name);
    const StageLook look = stageLook(device.stage, t);
    QString status = ::tr(look.key);
    if (device.stage == ConnectionStage::ready && device.info) {
        status = device.info->modelName();
        if (device.info->batteryPercent)
            status += QStringLiteral(" · ") + Fmt::digits(QString::number(*device.info->batteryPercent), fa) + "%";
    }
    auto *statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    statusRow->addWidget(new Dot(look.color, body), 0, Qt::AlignVCenter);
    auto *statusLabel = new QLabel(body);
    statusLabel->setObjectName(QStringLiteral("deviceStatus"));
    text.labelSmall.withColor(t.muted).applyTo(statusLabel, status);
    statusRow->addWidget(statusLabel, 1);
    column->addLayout(statusRow);
    row->addLayout(column, 1);
    for (QLabel *l : {name, statusLabel}) {
        l->setMinimumWidth(1);
        l->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    }
    auto *card = new AppCard(body, QMargins(12, 12, 12, 12), 14, std::nullopt, {}, std::nullopt, parent);
    card->setObjectName(QStringLiteral("deviceCard"));
    return card;
}

// The sidebar: rebuilt in place from the providers.
class Sidebar : public QWidget {
public:
    Sidebar(AppContext context, std::function<void(AppSection)> onSelect, QWidget *parent)
        : QWidget(parent), _context(context), _onSelect(std::move(onSelect)) {
        setObjectName(QStringLiteral("sidebar"));
        setFixedWidth(AppShell::sidebarWidth);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
    }

    void rebuild(AppSection section, bool libraryEnabled) {
        if (_body)
            delete _body;
        _body = new QWidget(this);
        layout()->addWidget(_body);
        auto *col = new QVBoxLayout(_body);
        col->setContentsMargins(14, 18, 14, 14);
        col->setSpacing(0);
        const bool fa = underPersian();

        auto *wordmark = new AppWordmark(
            40, ::tr("app.version", {{"version", Fmt::digits(QString::fromLatin1(BuildConfig::appVersion), fa)}}),
            _body);
        wordmark->setObjectName(QStringLiteral("wordmark"));
        col->addWidget(wordmark);
        col->addSpacing(18);
        col->addWidget(deviceCard(*_context.device, _body));
        col->addSpacing(10);

        auto *scroll = new QScrollArea(_body);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setWidgetResizable(true);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto *list = new QWidget;
        list->setObjectName(QStringLiteral("navList"));
        scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget, #navList { background: transparent; }"));
        auto *items = new QVBoxLayout(list);
        items->setContentsMargins(0, 0, 0, 0);
        items->setSpacing(2);

        const DeviceProvider &device = *_context.device;
        const LibraryProvider &library = *_context.library;
        const bool db = device.photoDb != nullptr;
        auto item = [&](AppSection s, std::optional<int> badge = std::nullopt, bool enabled = true,
                        bool attention = false, std::optional<QColor> badgeColor = std::nullopt) {
            auto *w = new NavItem(
                NavItem::Params{
                    .icon = sectionIcon(s),
                    .label = ::tr(titleKey(s)),
                    .selected = s == section,
                    .onTap = [this, s] { _onSelect(s); },
                    .badge = badge,
                    .badgeColor = badgeColor,
                    .enabled = enabled,
                    .attention = attention,
                },
                list);
            w->setObjectName(titleKey(s));
            return w;
        };
        auto libraryItem = [&](AppSection s, std::optional<int> badge, bool attention = false) {
            return libraryEnabled ? item(s, badge, true, attention) : item(s, std::nullopt, false, false);
        };
        items->addWidget(item(AppSection::device));
        items->addWidget(new NavLabel(::tr("nav.library"), list));
        items->addWidget(libraryItem(AppSection::photos, library.totalCount()));
        items->addWidget(libraryItem(AppSection::videos, library.videoCount()));
        items->addWidget(libraryItem(AppSection::favorites,
                                     db ? std::optional<int>(library.favoriteCount()) : std::nullopt));
        items->addWidget(libraryItem(AppSection::hidden,
                                     db ? std::optional<int>(library.hiddenCount()) : std::nullopt, !db));
        std::optional<int> albums;
        if (db) {
            int n = 0;
            for (const Album &a : device.photoDb->albums)
                if (a.id > 0)
                    ++n;
            albums = n;
        }
        items->addWidget(libraryItem(AppSection::albums, albums));
        items->addWidget(new NavLabel(::tr("nav.activity"), list));
        int active = 0;
        for (const auto &job : _context.transfers->jobs())
            if (job->status() == TransferStatus::queued || job->status() == TransferStatus::running)
                ++active;
        items->addWidget(item(AppSection::transfers, active > 0 ? std::optional<int>(active) : std::nullopt, true,
                              false, amber));
        items->addStretch(1);
        scroll->setWidget(list);
        col->addWidget(scroll, 1);

        col->addSpacing(8);
        col->addWidget(item(AppSection::settings));
        col->addWidget(item(AppSection::about));
        col->addSpacing(10);
        auto *toggles = new QHBoxLayout;
        toggles->setSpacing(8);
        const bool dark = AppThemeX::isDark(this);
        SettingsProvider *settings = _context.settings;
        auto *theme = new QuickToggle(dark ? Icon::lightMode : Icon::darkMode,
                                      ::tr(dark ? "settings.theme_light" : "settings.theme_dark"),
                                      [settings, dark] { settings->setThemeMode(dark ? ThemeMode::light : ThemeMode::dark); },
                                      _body);
        theme->setObjectName(QStringLiteral("themeToggle"));
        auto *language = new QuickToggle(Icon::translate, fa ? QStringLiteral("EN") : QStringLiteral("فا"),
                                         [fa] {
                                             if (Localization *loc = Localization::current())
                                                 loc->setLanguage(fa ? QStringLiteral("en") : QStringLiteral("fa"));
                                         },
                                         _body);
        language->setObjectName(QStringLiteral("languageToggle"));
        toggles->addWidget(theme, 1);
        toggles->addWidget(language, 1);
        col->addLayout(toggles);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        const auto &t = AppThemeX::tokens(this);
        p.fillRect(rect(), t.sidebar);
        const int x = AppThemeX::isRtl(this) ? 0 : width() - 1;
        p.fillRect(QRect(x, 0, 1, height()), t.border);
    }

private:
    AppContext _context;
    std::function<void(AppSection)> _onSelect;
    QWidget *_body = nullptr;
};

} // namespace

QString toString(AppSection section) {
    static const char *names[] = {"device", "photos", "videos", "favorites", "hidden",
                                  "albums", "transfers", "settings", "about"};
    return QStringLiteral("AppSection.") + QString::fromLatin1(names[int(section)]);
}

void AppShell::setScreenFactory(ScreenFactory factory) { screenFactory() = std::move(factory); }
void AppShell::setNoticeBannerFactory(OverlayFactory factory) { bannerFactory() = std::move(factory); }
void AppShell::setTransferBarFactory(OverlayFactory factory) { barFactory() = std::move(factory); }

AppShell::AppShell(AppContext context, QWidget *parent)
    : QWidget(parent), _context(context), _transition(new QVariantAnimation(this)) {
    setObjectName(QStringLiteral("appShell"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    _sidebar = new Sidebar(context, [this](AppSection s) { _go(s); }, this);
    row->addWidget(_sidebar);
    auto *rest = new QWidget(this);
    auto *column = new QVBoxLayout(rest);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (bannerFactory())
        if (QWidget *banner = bannerFactory()(context))
            column->addWidget(banner);
    _contentArea = new QWidget(rest);
    _contentArea->setObjectName(QStringLiteral("contentArea"));
    _contentArea->installEventFilter(this);
    column->addWidget(_contentArea, 1);
    row->addWidget(rest, 1);
    setToastHost(this);

    if (barFactory()) {
        _transferBar = barFactory()(context);
        if (_transferBar)
            _transferBar->setParent(_contentArea);
    }

    _transition->setDuration(transitionMs);
    _transition->setStartValue(0.0);
    _transition->setEndValue(1.0);
    connect(_transition, &QVariantAnimation::valueChanged, this, [this] { _layoutContent(); });
    connect(_transition, &QVariantAnimation::finished, this, [this] {
        delete _leaving.data();
        if (_screen)
            _screen->setGraphicsEffect(nullptr);
        _layoutContent();
    });

    for (ChangeNotifier *n : std::initializer_list<ChangeNotifier *>{
             context.device, context.library, context.settings, context.transfers, AppThemeX::notifier()})
        connect(n, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });

    _refresh();
    _showScreen();
}

bool AppShell::libraryEnabled() const {
    return _context.device->stage == ConnectionStage::ready || _context.device->rescanning;
}

void AppShell::_go(AppSection section) {
    switch (section) {
    case AppSection::photos: _context.library->setScope(LibraryScope::all); break;
    case AppSection::videos: _context.library->setScope(LibraryScope::videos); break;
    case AppSection::favorites: _context.library->setScope(LibraryScope::favorites); break;
    case AppSection::hidden: _context.library->setScope(LibraryScope::hidden); break;
    default: break;
    }
    _setSection(section);
}

void AppShell::_openAlbum(int albumId) {
    _context.library->setScope(LibraryScope::album, albumId);
    _setSection(AppSection::photos);
}

void AppShell::_setSection(AppSection section) {
    if (section == _section)
        return;
    _section = section;
    _refresh();
    _showScreen();
}

QWidget *AppShell::_content() {
    QPointer<AppShell> self(this);
    const ShellNavigation nav{
        .openLibrary = [self] { if (self) self->_go(AppSection::photos); },
        .backToAlbums = [self] { if (self) self->_go(AppSection::albums); },
        .openAlbum = [self](int id) { if (self) self->_openAlbum(id); },
    };
    if (screenFactory())
        if (QWidget *screen = screenFactory()(_section, _context, nav))
            return screen;
    auto *page = new EmptyState(sectionIcon(_section), ::tr(titleKey(_section)));
    page->setProperty("titleKey", titleKey(_section));
    return page;
}

void AppShell::_showScreen() {
    const bool first = !_screen;
    if (_transition->state() == QAbstractAnimation::Running) {
        _transition->stop();
        delete _leaving.data();
    }
    _leaving = _screen;
    QWidget *screen = _content();
    screen->setParent(_contentArea);
    screen->setObjectName(QStringLiteral("screen_") + toString(_section).mid(11));
    _screen = screen;
    if (_leaving)
        _leaving->setGraphicsEffect(new QGraphicsOpacityEffect(_leaving));
    screen->show();
    if (_transferBar) {
        _transferBar->setVisible(_section != AppSection::transfers);
        _transferBar->raise();
    }
    if (first) {
        _layoutContent();
        return;
    }
    screen->setGraphicsEffect(new QGraphicsOpacityEffect(screen));
    _layoutContent();
    _transition->start();
}

void AppShell::_layoutContent() {
    const QRect area = _contentArea->rect();
    const bool running = _transition->state() == QAbstractAnimation::Running;
    const double t = running ? _transition->currentValue().toDouble() : 1.0;
    if (_screen) {
        const double in = QEasingCurve(QEasingCurve::OutCubic).valueForProgress(t);
        _screen->setGeometry(area.translated(0, int((1 - in) * 0.01 * area.height())));
        if (auto *e = qobject_cast<QGraphicsOpacityEffect *>(_screen->graphicsEffect()))
            e->setOpacity(in);
    }
    if (_leaving) {
        _leaving->setGeometry(area);
        if (auto *e = qobject_cast<QGraphicsOpacityEffect *>(_leaving->graphicsEffect()))
            e->setOpacity(1 - QEasingCurve(QEasingCurve::InCubic).valueForProgress(t));
        _leaving->stackUnder(_screen);
    }
    if (_transferBar && _transferBar->isVisible()) {
        const QSize hint = _transferBar->sizeHint().boundedTo(area.size());
        _transferBar->setGeometry((area.width() - hint.width()) / 2,
                                  area.height() - hint.height() - transferBarBottomGap, hint.width(), hint.height());
        _transferBar->raise();
    }
}

void AppShell::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    _layoutContent();
}

bool AppShell::eventFilter(QObject *watched, QEvent *event) {
    // The transfer bar asks for a new size (a job appeared or left) through a layout request.
    if (watched == _contentArea && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        _layoutContent();
    return QWidget::eventFilter(watched, event);
}

void AppShell::_scheduleRefresh() {
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void AppShell::_refresh() {
    _refreshQueued = false;
    static_cast<Sidebar *>(_sidebar)->rebuild(_section, libraryEnabled());
    if (_screen) {
        const QString key = _screen->property("titleKey").toString();
        if (!key.isEmpty())
            static_cast<EmptyState *>(_screen.data())->setTitle(::tr(key));
    }
    _checkFallback();
}

void AppShell::_checkFallback() {
    if (libraryEnabled() || !isLibrarySection(_section) || _fallbackQueued)
        return;
    _fallbackQueued = true;
    QPointer<AppShell> self(this);
    FrameCallbacks::addPostFrameCallback([self] {
        if (!self)
            return;
        self->_fallbackQueued = false;
        self->_setSection(AppSection::device);
    });
}
