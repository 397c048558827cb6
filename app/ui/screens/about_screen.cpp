#include "ui/screens/about_screen.h"

#include "build_config.h"
#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "core/utils/platform.h"
#include "ui/platform_access.h"
#include "ui/screens/connect_screen_cards.h"
#include "ui/widgets/common.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/logo.h"

#include <QDate>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

using ConnectCards::IconView;
using ConnectCards::setStyledText;

namespace {

// The brand gradient's three stops, shared by the title and the initials tile; the violet also
// tints the logo glow, and the sky colour the platform pill.
const QColor kBrandStart(0x5B5BF6);
const QColor kViolet(0x7C3AED);
const QColor kSky(0x0EA5E9);
// The column's width cap; the stretches on either side of it take up whatever is left.
constexpr int kColumnMaxWidth = 760;

// The gradient runs from the top-left corner of r to its bottom-right, with violet at 55 %. A
// caller that passes only the text's bounds spreads the whole gradient over the glyphs rather than
// over the widget.
QLinearGradient threeColourGradient(const QRectF &r) {
    QLinearGradient g(r.topLeft(), r.bottomRight());
    g.setColorAt(0, kBrandStart);
    g.setColorAt(0.55, kViolet);
    g.setColorAt(1, kSky);
    return g;
}

// Used both for the title and as the subject of the contact mail.
QString productName() { return QString::fromUtf8(BuildConfig::productName); }

// The logo in a rounded frame over a soft violet glow.
class LogoFrame : public QWidget {
public:
    static constexpr int logoSize = 128;
    static constexpr int framePadding = 14;
    // 128 + 2 × 14 = 156 pixels square.
    static constexpr int frameSize = logoSize + 2 * framePadding;

    explicit LogoFrame(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("aboutLogo"));
        // The fixed size is 268 × 284: 56 pixels on each side and 56 above the frame, 72 below it,
        // leaving room for the glow painted beneath and around it. The size must be set before
        // _frame() is read on the next lines, because _frame() centres on width().
        setFixedSize(frameSize + 2 * 56, frameSize + 56 + 72);
        auto *logo = new AppLogo(logoSize, this);
        const QRect frame = _frame().toRect();
        logo->setGeometry(frame.x() + framePadding, frame.y() + framePadding, logoSize, logoSize);
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const double dpr = devicePixelRatioF();
        // The glow is blurred once per pixel ratio, not on every paint.
        if (_glow.isNull() || _glowDpr != dpr) {
            _glowDpr = dpr;
            // The image is allocated in device pixels and tagged with the ratio, so drawing it at
            // 0,0 maps it back to the widget's logical size. The widget's size is fixed, so only a
            // change of ratio can make the cache stale.
            _glow = QImage((size() * dpr), QImage::Format_ARGB32_Premultiplied);
            _glow.setDevicePixelRatio(dpr);
            _glow.fill(Qt::transparent);
            QPainter gp(&_glow);
            gp.setRenderHint(QPainter::Antialiasing);
            // The glow uses only the constant violet and not the theme, so a theme change does not
            // need to rebuild it.
            paintBoxShadow(gp, _frame(), 36, withOpacity(kViolet, 0.35), QPointF(0, 16), 40);
        }
        p.drawImage(QPointF(0, 0), _glow);
        // The frame's fill and border are read from the theme on every paint, so a theme switch
        // only needs a repaint.
        const AppTokens &t = AppThemeX::tokens(this);
        p.setPen(QPen(t.border, 1));
        p.setBrush(t.surface);
        // The half-pixel inset puts the 1-pixel border on pixel centres so that it stays sharp.
        p.drawRoundedRect(_frame().adjusted(0.5, 0.5, -0.5, -0.5), 36, 36);
    }

private:
    // Centred horizontally and placed 56 pixels from the top; with the fixed width of 268 that
    // gives x = (268 − 156) / 2 = 56.
    QRectF _frame() const { return QRectF((width() - frameSize) / 2.0, 56, frameSize, frameSize); }
    QImage _glow;
    double _glowDpr = 0;
};

// The product name painted through the three-colour brand gradient.
class GradientTitle : public QWidget {
public:
    explicit GradientTitle(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("aboutName"));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The fixed size policy makes the layout follow sizeHint(), which depends on the text, so
    // updateGeometry() is needed for a new name to resize the widget.
    void setText(const QString &text) {
        _text = text;
        setProperty("text", text);
        updateGeometry();
        update();
    }
    // The font is built from the theme on each call, so the size hint and the painting always
    // measure with the same font.
    QFont textFont() const {
        return AppThemeX::text(this).displayLarge.withWeight(900).withFamily(QStringLiteral("Inter"))
            .withLetterSpacing(-0.5).font();
    }
    QSize sizeHint() const override {
        const QFontMetricsF fm(textFont());
        // The width is the text's advance rounded up plus 8 pixels of slack. The height is the
        // font's line height rounded up.
        return {int(std::ceil(fm.horizontalAdvance(_text))) + 8, int(std::ceil(fm.height()))};
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFont font = textFont();
        const QFontMetricsF fm(font);
        // These bounds cover only the text's horizontal extent, centred like the text drawn below,
        // so the gradient begins and ends with the glyphs.
        const QRectF bounds((width() - fm.horizontalAdvance(_text)) / 2, 0, fm.horizontalAdvance(_text), height());
        p.setFont(font);
        p.setPen(QPen(QBrush(threeColourGradient(bounds)), 1));
        p.drawText(QRectF(rect()), Qt::AlignCenter, _text);
    }

private:
    QString _text;
};

// The developer's initials on the three-colour gradient.
class InitialsTile : public QWidget {
public:
    explicit InitialsTile(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("aboutInitials"));
        setFixedSize(64, 64);
        // The initials are exposed as the widget's text property as well as painted.
        setProperty("text", QString::fromUtf8(BuildConfig::developerInitials));
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF box(rect());
        QPainterPath path;
        path.addRoundedRect(box, 18, 18);
        p.fillPath(path, threeColourGradient(box));
        QFont font(QStringLiteral("Inter"));
        font.setPixelSize(22);
        font.setWeight(QFont::Black);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(box, Qt::AlignCenter, QString::fromUtf8(BuildConfig::developerInitials));
    }
};

// One way to get in touch: icon, label, the value as selectable text, copy and open.
class ContactRow : public QWidget {
public:
    // The value is shown as-is and link is opened separately. When platform is null, copying only
    // shows the toast and opening does nothing.
    ContactRow(const QString &name, Icon icon, QString value, QUrl link, PlatformAccess *platform, QWidget *parent)
        : QWidget(parent), _value(std::move(value)), _link(std::move(link)), _platform(platform) {
        setObjectName(QStringLiteral("contact_") + name);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(12);
        _icon = new IconView(icon, 18, this);
        row->addWidget(_icon, 0, Qt::AlignVCenter);
        _label = new QLabel(this);
        // A fixed label width lines up the values of all contact rows.
        _label->setFixedWidth(90);
        row->addWidget(_label, 0, Qt::AlignVCenter);
        _valueLabel = new QLabel(this);
        _valueLabel->setObjectName(QStringLiteral("contactValue"));
        _valueLabel->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Addresses read left to right also under Persian.
        _valueLabel->setLayoutDirection(Qt::LeftToRight);
        _valueLabel->setAlignment(Qt::AlignVCenter | Qt::AlignLeft | Qt::AlignAbsolute);
        // With the Ignored horizontal policy a long address may be clipped instead of widening the
        // card; it never shrinks below 40 pixels.
        _valueLabel->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        _valueLabel->setMinimumWidth(40);
        row->addWidget(_valueLabel, 1, Qt::AlignVCenter);
        _copy = new ToolIconButton(Icon::contentCopy, QString(), [this] { _copyValue(); }, false, std::nullopt, this);
        _copy->setObjectName(QStringLiteral("contactCopy"));
        row->addWidget(_copy, 0, Qt::AlignVCenter);
        _open = new ToolIconButton(Icon::openInNew, QString(), [this] { _openLink(); }, false, std::nullopt, this);
        _open->setObjectName(QStringLiteral("contactOpen"));
        row->addWidget(_open, 0, Qt::AlignVCenter);
    }

    // The screen passes in the translated label on each of its refreshes; colours and tooltips are
    // re-read here for the same reason.
    void refresh(const QString &label) {
        const TextTheme &text = AppThemeX::text(this);
        _icon->setColor(AppThemeX::colors(this).primary);
        setStyledText(_label, text.bodySmall.withColor(AppThemeX::tokens(this).muted), label);
        setStyledText(_valueLabel, text.bodyMedium.withWeight(600).withColor(AppThemeX::colors(this).onSurface),
                      _value);
        // Left-to-right text that starts beside its label in either direction.
        _valueLabel->setAlignment(Qt::AlignVCenter | Qt::AlignAbsolute |
                                  (AppThemeX::isRtl(this) ? Qt::AlignRight : Qt::AlignLeft));
        _copy->setTooltip(::tr("common.copy"));
        _open->setTooltip(::tr("common.open"));
    }

private:
    // The toast appears even when there is no platform to copy to.
    void _copyValue() {
        if (_platform)
            _platform->setClipboardText(_value);
        showToast(this, ::tr("common.copied"));
    }
    // The launch's outcome is neither awaited nor reported.
    void _openLink() {
        if (_platform)
            _platform->openUrl(_link);
    }

    QString _value;
    QUrl _link;
    PlatformAccess *_platform;
    IconView *_icon;
    QLabel *_label;
    QLabel *_valueLabel;
    ToolIconButton *_copy;
    ToolIconButton *_open;
};

// Wraps body in a card with a 24-pixel margin on every side.
QWidget *card(QWidget *body, QWidget *parent) {
    return new AppCard(body, QMargins(24, 24, 24, 24), 20, std::nullopt, {}, std::nullopt, parent);
}

// A wrapping label centred horizontally and aligned to the top, used for the tagline and the
// description.
QLabel *centredLabel(QWidget *parent) {
    auto *label = new QLabel(parent);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    return label;
}

} // namespace

// Only the widgets that refresh() rewrites are kept here. All of them are children of the screen,
// so Qt's parenting owns them and these pointers are only for access.
struct AboutScreen::Widgets {
    SectionHeader *header = nullptr;
    GradientTitle *name = nullptr;
    QLabel *tagline = nullptr;
    StatusPill *version = nullptr;
    StatusPill *platform = nullptr;
    QLabel *description = nullptr;
    QLabel *developerHeading = nullptr;
    QLabel *developerName = nullptr;
    QLabel *developerOtherName = nullptr;
    ContactRow *email = nullptr;
    ContactRow *website = nullptr;
    GradientButton *contact = nullptr;
    IconView *copyrightIcon = nullptr;
    QLabel *copyright = nullptr;
};

// Builds a mailto URL for the configured address. With withSubject the product name is
// percent-encoded into the query, so a name such as "My App" becomes subject=My%20App.
QUrl AboutScreen::mailLink(bool withSubject) {
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    url.setPath(QString::fromUtf8(BuildConfig::contactEmail));
    if (withSubject)
        url.setQuery(QStringLiteral("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(productName())));
    return url;
}

QUrl AboutScreen::websiteLink() { return QUrl(QString::fromUtf8(BuildConfig::websiteUrl)); }

AboutScreen::AboutScreen(const AppContext &context, QWidget *parent)
    : QWidget(parent), _context(context), _widgets(std::make_unique<Widgets>()) {
    setObjectName(QStringLiteral("aboutScreen"));
    Widgets &w = *_widgets;
    auto *outerLayout = new QVBoxLayout(this);
    outerLayout->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("aboutScroll"));
    scroll->setFrameShape(QFrame::NoFrame);
    // A resizable content widget follows the viewport's width, and with the horizontal bar off,
    // the column and its labels wrap instead of scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The scroll area, its viewport and the content widget are all made transparent so the
    // window's background shows through.
    scroll->setStyleSheet(QStringLiteral("#aboutScroll, #aboutScroll > QWidget, #aboutContent { background: transparent; }"));
    outerLayout->addWidget(scroll);

    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("aboutContent"));
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(28, 28, 28, 28);
    auto *column = new QWidget(content);
    column->setMaximumWidth(kColumnMaxWidth);
    auto *cards = new QVBoxLayout(column);
    cards->setContentsMargins(0, 0, 0, 0);
    cards->setSpacing(20);
    row->addStretch(1);
    // A stretch factor of 1000 against 1 on each side gives the column almost all the width until
    // it reaches kColumnMaxWidth. After that the two stretches split the rest equally, which keeps
    // the column centred.
    row->addWidget(column, 1000);
    row->addStretch(1);

    // Created without a title; refresh() supplies it.
    w.header = new SectionHeader(QString(), std::nullopt, nullptr, column);
    cards->addWidget(w.header);

    // The product.
    auto *product = new QWidget;
    auto *productColumn = new QVBoxLayout(product);
    productColumn->setContentsMargins(0, 0, 0, 0);
    productColumn->setSpacing(0);
    // The logo frame is not kept in Widgets: it reads the theme itself when it paints.
    productColumn->addWidget(new LogoFrame(product), 0, Qt::AlignHCenter);
    w.name = new GradientTitle(product);
    productColumn->addWidget(w.name, 0, Qt::AlignHCenter);
    productColumn->addSpacing(6);
    w.tagline = centredLabel(product);
    w.tagline->setObjectName(QStringLiteral("aboutTagline"));
    productColumn->addWidget(w.tagline);
    productColumn->addSpacing(16);
    // Side by side, wrapping when the card is too narrow for both.
    auto *pills = new QWidget(product);
    auto *pillFlow = new FlowLayout(pills, 10, 10);
    // An invalid colour until refresh() sets it to the primary colour; the platform pill keeps its
    // constant sky colour.
    w.version = new StatusPill(QString(), QColor(), Icon::verified, false, pills);
    w.version->setObjectName(QStringLiteral("aboutVersion"));
    w.platform = new StatusPill(QString(), kSky, Icon::desktopWindows, false, pills);
    w.platform->setObjectName(QStringLiteral("aboutPlatform"));
    pillFlow->addWidget(w.version);
    pillFlow->addWidget(w.platform);
    productColumn->addWidget(pills, 0, Qt::AlignHCenter);
    productColumn->addSpacing(18);
    w.description = centredLabel(product);
    w.description->setObjectName(QStringLiteral("aboutDescription"));
    productColumn->addWidget(w.description);
    cards->addWidget(card(product, column));

    // The developer.
    auto *developer = new QWidget;
    auto *devColumn = new QVBoxLayout(developer);
    devColumn->setContentsMargins(0, 0, 0, 0);
    devColumn->setSpacing(0);
    w.developerHeading = new QLabel(developer);
    devColumn->addWidget(w.developerHeading);
    devColumn->addSpacing(16);
    auto *who = new QHBoxLayout;
    who->setSpacing(16);
    who->addWidget(new InitialsTile(developer), 0, Qt::AlignVCenter);
    auto *names = new QVBoxLayout;
    names->setSpacing(2);
    w.developerName = new QLabel(developer);
    w.developerName->setObjectName(QStringLiteral("developerName"));
    w.developerOtherName = new QLabel(developer);
    w.developerOtherName->setObjectName(QStringLiteral("developerOtherName"));
    names->addWidget(w.developerName);
    names->addWidget(w.developerOtherName);
    who->addLayout(names, 1);
    devColumn->addLayout(who);
    devColumn->addSpacing(16);
    // The same address is shown in the row and used as the path of both mail links.
    const QString email = QString::fromUtf8(BuildConfig::contactEmail);
    w.email = new ContactRow(QStringLiteral("email"), Icon::mail, email, mailLink(false), _context.platform,
                             developer);
    devColumn->addWidget(w.email);
    w.website =
        new ContactRow(QStringLiteral("website"), Icon::globe, QString::fromUtf8(BuildConfig::websiteUrl),
                       websiteLink(), _context.platform, developer);
    devColumn->addWidget(w.website);
    devColumn->addSpacing(16);
    // The lambda copies the platform pointer rather than capturing the screen. Without a platform
    // the button does nothing.
    PlatformAccess *platform = _context.platform;
    w.contact = new GradientButton(
        QString(), Icon::send,
        [platform] {
            if (platform)
                platform->openUrl(mailLink(true));
        },
        false, false, false, developer);
    w.contact->setObjectName(QStringLiteral("aboutContact"));
    // AlignLeading puts the button at the start edge in either layout direction.
    devColumn->addWidget(w.contact, 0, Qt::AlignLeading);
    cards->addWidget(card(developer, column));

    // The notice.
    auto *notice = new QWidget;
    auto *noticeRow = new QHBoxLayout(notice);
    noticeRow->setContentsMargins(0, 0, 0, 0);
    noticeRow->setSpacing(10);
    w.copyrightIcon = new IconView(Icon::copyright, 18, notice);
    noticeRow->addWidget(w.copyrightIcon, 0, Qt::AlignVCenter);
    w.copyright = new QLabel(notice);
    w.copyright->setObjectName(QStringLiteral("aboutCopyright"));
    w.copyright->setWordWrap(true);
    noticeRow->addWidget(w.copyright, 1, Qt::AlignVCenter);
    cards->addWidget(card(notice, column));
    // The trailing stretch keeps the cards at the top when the viewport is taller than they are.
    cards->addStretch(1);
    scroll->setWidget(content);

    // Theme and language changes only schedule a refresh, so several signals in one event-loop
    // turn are handled once.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    // The first refresh runs at once, so the screen never shows empty texts.
    refresh();
}

AboutScreen::~AboutScreen() = default;

void AboutScreen::_scheduleRefresh() {
    // A refresh is already queued; it will pick up this change as well.
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    // The timer has the screen as its context, so the call is dropped if the screen is destroyed
    // before the timer fires.
    QTimer::singleShot(0, this, [this] { refresh(); });
}

void AboutScreen::refresh() {
    // The flag is cleared first, so a change signalled during this refresh can queue another one.
    _refreshQueued = false;
    Widgets &w = *_widgets;
    // Selects Persian digits for the version and year, and decides which of the developer's names
    // comes first.
    const bool fa = underPersian();
    const TextTheme &text = AppThemeX::text(this);
    const AppTokens &t = AppThemeX::tokens(this);
    const ColorScheme &colors = AppThemeX::colors(this);
    w.header->setTitle(::tr("about.title"));
    w.name->setText(productName());
    setStyledText(w.tagline, text.bodyLarge.withColor(t.muted), ::tr("app.tagline"));
    w.version->setLabel(
        ::tr("app.version", {{"version", Fmt::digits(QString::fromLatin1(BuildConfig::appVersion), fa)}}));
    w.version->setColor(colors.primary);
    // Only the label is translated; the system name is appended as the platform reports it.
    w.platform->setLabel(::tr("about.platform") + QStringLiteral(": ") + Platform::current().systemName());
    setStyledText(w.description, text.bodyMedium.withHeight(1.7).withColor(colors.onSurface),
                  ::tr("about.description"));

    setStyledText(w.developerHeading, text.titleMedium.withWeight(700).withColor(colors.onSurface),
                  ::tr("about.developer"));
    const QString nameFa = QString::fromUtf8(BuildConfig::developerNameFa);
    const QString nameEn = QString::fromUtf8(BuildConfig::developerNameEn);
    // The name in the current language is shown large, and the other one small beneath it: under
    // Persian, the Persian name leads and the English one follows, and the reverse otherwise.
    setStyledText(w.developerName, text.titleLarge.withWeight(700).withColor(colors.onSurface),
                  fa ? nameFa : nameEn);
    setStyledText(w.developerOtherName, text.bodyMedium.withColor(t.muted), fa ? nameEn : nameFa);
    // Both names start where the row's text starts, whatever their own script.
    const Qt::Alignment start = Qt::AlignAbsolute | (AppThemeX::isRtl(this) ? Qt::AlignRight : Qt::AlignLeft);
    for (QLabel *label : {w.developerName, w.developerOtherName, w.copyright, w.developerHeading})
        label->setAlignment(start | Qt::AlignVCenter);
    w.email->refresh(::tr("about.email"));
    w.website->refresh(::tr("about.website"));
    w.contact->setLabel(::tr("about.contact"));

    w.copyrightIcon->setColor(t.muted);
    // The year from the local clock, each time the texts are set.
    const QString year = Fmt::digits(QString::number(QDate::currentDate().year()), fa);
    setStyledText(w.copyright, text.bodyMedium.withWeight(600).withColor(colors.onSurface),
                  ::tr("about.copyright", {{"year", year}}));
}
