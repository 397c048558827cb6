/*
 * Shows what UpdateProvider reports as a banner strip and a blocking dialog. Each widget
 * re-derives all its text, icons and colours in a private _refresh. That refresh runs once at
 * construction and again whenever the provider, the language or the theme reports a change. Both
 * download buttons read the provider's address only when tapped and pass it through
 * openDownloadAddress. That function forwards only http or https addresses with a host to
 * PlatformAccess. The dialog's Exit goes through one process-wide handler that setExitHandler can
 * replace.
 */
#include "ui/widgets/update_notices.h"

#include "build_config.h"
#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "providers/update_provider.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"

#include <QCoreApplication>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>
#include <QUrl>
#include <QVBoxLayout>

#include <cmath>

namespace {

// A fixed colour, not a theme token, so it stays the same in light and dark themes; maintenance
// uses the theme's warning token instead.
const QColor kSky(0x0E, 0xA5, 0xE9);

// Calls fn whenever the language or the theme changes, for as long as receiver lives.
void followLanguageAndTheme(QObject *receiver, const std::function<void()> &fn) {
    // Both connections use receiver as their context object, so Qt drops them when receiver is
    // destroyed and runs fn on receiver's thread.
    QObject::connect(AppThemeX::notifier(), &ChangeNotifier::changed, receiver, fn);
    // Without a current Localization only theme changes are followed.
    if (Localization *loc = Localization::current())
        QObject::connect(loc, &ChangeNotifier::changed, receiver, fn);
}

// A function-local static, so the default exists on first use even if setExitHandler is never
// called; callers get a reference they may assign to.
MandatoryUpdateDialog::ExitHandler &exitHandler() {
    static MandatoryUpdateDialog::ExitHandler handler = [](int code) { QCoreApplication::exit(code); };
    return handler;
}

// A flat button: its label (large label style, weight 600) in one colour, with an ink highlight, radius 10.
class TextButton : public InkWidget {
public:
    // color is evaluated on every paint with this button as argument, so a theme change shows on
    // the next repaint without storing a colour.
    TextButton(std::function<QColor(const QWidget *)> color, WidgetAction onTap, int height, QWidget *parent)
        : InkWidget(parent), _color(std::move(color)), _height(height) {
        setOnTap(std::move(onTap));
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    void setLabel(const QString &label) {
        // An unchanged label returns early, so a refresh that changes nothing causes no relayout
        // or repaint.
        if (label == _label)
            return;
        _label = label;
        setAccessibleName(label);
        setProperty("label", label);
        // sizeHint depends on the label's width, so the layout must ask again.
        updateGeometry();
        update();
    }
    QColor color() const { return _color(this); }

    QSize sizeHint() const override {
        const double w = QFontMetricsF(_style().font()).horizontalAdvance(_label);
        // The label's advance is rounded up and padded by 14 on each side; the height is fixed.
        // For example, a 61.3 px label gives a width of 62 + 28 = 90.
        return {int(std::ceil(w)) + 2 * 14, _height};
    }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintInk(p, QRectF(rect()), 10);
        p.setFont(_style().font());
        p.setPen(color());
        p.drawText(rect(), Qt::AlignCenter, _label);
    }

private:
    TextStyle _style() const { return AppThemeX::text(this).labelLarge.withWeight(600); }

    std::function<QColor(const QWidget *)> _color;
    int _height;
    QString _label;
};

// The 56 × 56 brand tile with the white system-update icon.
class UpdateTile : public QWidget {
public:
    // Fixed, so the dialog's layout never stretches the tile and the 16 px corners stay round.
    explicit UpdateTile(QWidget *parent) : QWidget(parent) { setFixedSize(56, 56); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 16, 16);
        p.fillPath(path, brandGradient(QRectF(rect())));
        MaterialIcons::paint(p, QRectF(rect()), Icon::systemUpdate, Qt::white, 28);
    }
};

} // namespace

void openDownloadAddress(PlatformAccess *platform, const QString &address) {
    // Strict parsing rejects malformed addresses that tolerant mode would repair.
    const QUrl url(address, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // Rejects a null platform, an invalid address and one with no host. It also rejects any scheme
    // other than http or https, compared case-insensitively, so "HTTPS" passes but a file or
    // mailto address does not.
    if (!platform || !url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        return;
    platform->openUrl(url); // nothing to tell the user when no browser takes it
}

// ---- NoticeBanner ----

// The banner's icon and its one line of text, cut with an ellipsis.
class NoticeBanner::Line : public QWidget {
public:
    explicit Line(QWidget *parent) : QWidget(parent) {
        // Ignored horizontally, so the row gives the line whatever width is left beside the
        // button, and the paint code elides to fit.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        // Clicks pass through to the banner beneath.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void set(Icon icon, const QString &text, const QColor &color) {
        _icon = icon;
        _text = text;
        _color = color;
        updateGeometry();
        update();
    }
    // At least 20 px tall, else one line of the text style rounded up.
    QSize sizeHint() const override { return {100, std::max(20, int(std::ceil(_style().lineHeight())))}; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool rtl = AppThemeX::isRtl(this);
        const double icon = 18, gap = 10;
        // The icon sits on the leading edge: at the right in a right-to-left interface, at the
        // left otherwise.
        const QRectF iconBox(rtl ? width() - icon : 0, (height() - icon) / 2, icon, icon);
        MaterialIcons::paint(p, iconBox, _icon, _color, icon);
        const QRectF textBox = rtl ? QRectF(0, 0, width() - icon - gap, height())
                                   : QRectF(icon + gap, 0, width() - icon - gap, height());
        const TextStyle style = _style();
        p.setFont(style.font());
        p.setPen(_color);
        // Eliding happens before drawing because NoWrap would otherwise let long text run past the
        // box.
        const QString shown = QFontMetricsF(style.font()).elidedText(_text, Qt::ElideRight, textBox.width());
        // Beside the icon, but in the text's own direction: the vendor's message may be in either script.
        QTextOption option(Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft));
        option.setTextDirection(_text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
        option.setWrapMode(QTextOption::NoWrap);
        p.drawText(textBox, shown, option);
    }

private:
    TextStyle _style() const { return AppThemeX::text(this).bodySmall.withWeight(600); }

    Icon _icon = Icon::info;
    QString _text;
    QColor _color;
};

NoticeBanner::NoticeBanner(AppContext context, QWidget *parent)
    : QWidget(parent), _context(context), _line(new Line(this)) {
    setObjectName(QStringLiteral("noticeBanner"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setMinimumHeight(44); // the same strip with or without its button
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(20, 6, 14, 6);
    row->setSpacing(12);
    row->addWidget(_line, 1, Qt::AlignVCenter);
    PlatformAccess *platform = context.platform;
    UpdateProvider *update = context.update;
    // The tap captures the two pointers, not this, and asks for updateUrl at tap time, so it
    // always uses the provider's latest address.
    auto *button = new TextButton([](const QWidget *w) { return AppThemeX::colors(w).primary; },
                                  [platform, update] {
                                      if (update)
                                          openDownloadAddress(platform, update->updateUrl());
                                  },
                                  32, this);
    button->setObjectName(QStringLiteral("bannerDownload"));
    _button = button;
    row->addWidget(_button, 0, Qt::AlignVCenter);
    // Without an update provider only language and theme changes arrive, and _refresh always
    // settles on Kind::none.
    if (context.update)
        connect(context.update, &ChangeNotifier::changed, this, [this] { _refresh(); });
    followLanguageAndTheme(this, [this] { _refresh(); });
    _refresh();
}

QColor NoticeBanner::color() const {
    return _kind == Kind::maintenance ? AppThemeX::tokens(this).warning : kSky;
}

// The button widget always exists but is hidden outside update mode, so callers get null there
// rather than a hidden widget.
QWidget *NoticeBanner::downloadButton() const { return _kind == Kind::update ? _button : nullptr; }

// Maintenance wins over an update, and an empty maintenance message counts as none. An update
// needs both updateAvailable and a latestVersion. With neither, the banner hides before the line
// or the button is touched.
void NoticeBanner::_refresh() {
    const UpdateProvider *update = _context.update;
    const std::optional<QString> maintenance = update ? update->maintenanceMessage() : std::nullopt;
    if (maintenance && !maintenance->isEmpty()) {
        _kind = Kind::maintenance;
        _text = *maintenance; // the vendor's own words, not translated
    } else if (update && update->updateAvailable && update->latestVersion) {
        _kind = Kind::update;
        // The version's digits are localised when the interface is Persian.
        _text = ::tr("update.available", {{"version", Fmt::digits(*update->latestVersion, underPersian())}});
    } else {
        _kind = Kind::none;
        _text.clear();
    }
    // The "text" property is updated even when the banner is about to hide, so it reads empty
    // then.
    setProperty("text", _text);
    if (_kind == Kind::none) {
        hide();
        return;
    }
    _line->set(_kind == Kind::maintenance ? Icon::construction : Icon::newReleases, _text, color());
    // _button always holds the TextButton made in the constructor, which this cast relies on.
    auto *button = static_cast<TextButton *>(_button);
    button->setLabel(::tr("update.download"));
    // In maintenance mode the button hides, and the 44 px minimum height keeps the strip the same
    // height.
    button->setVisible(_kind == Kind::update);
    show();
    // Qualified because the local variable named update hides the member function.
    QWidget::update();
}

void NoticeBanner::paintEvent(QPaintEvent *) {
    if (_kind == Kind::none)
        return;
    QPainter p(this);
    // A 12% tint of the banner colour; nothing is painted while the banner has no kind.
    p.fillRect(rect(), withOpacity(color(), 0.12));
}

// ---- MandatoryUpdateDialog ----

void MandatoryUpdateDialog::setExitHandler(ExitHandler handler) {
    // An empty handler restores the default that calls QCoreApplication::exit.
    exitHandler() = handler ? std::move(handler) : [](int code) { QCoreApplication::exit(code); };
}

MandatoryUpdateDialog::MandatoryUpdateDialog(QWidget *context, AppContext app)
    : AppDialog(context, DialogOptions{.maxWidth = 420 + 2 * 24, .dismissOnOutsideClick = false}), _app(app) {
    setObjectName(QStringLiteral("mandatoryUpdateDialog"));
    // Nothing closes it: not Escape, not a click outside, not done().
    setBusy(true);

    _tile = new UpdateTile(this);
    body()->addWidget(_tile, 0, Qt::AlignHCenter);
    _title = new QLabel(this);
    _title->setObjectName(QStringLiteral("title"));
    _title->setAlignment(Qt::AlignCenter);
    _title->setWordWrap(true);
    body()->addWidget(_title);
    _body = new QLabel(this);
    _body->setObjectName(QStringLiteral("body"));
    _body->setAlignment(Qt::AlignCenter);
    _body->setWordWrap(true);
    _body->setMaximumWidth(420);
    body()->addWidget(_body);

    auto *exit = new TextButton([](const QWidget *w) { return AppThemeX::tokens(w).danger; },
                                [] { exitHandler()(0); }, 38, this);
    exit->setObjectName(QStringLiteral("exit"));
    _exit = exit;
    PlatformAccess *platform = app.platform;
    UpdateProvider *update = app.update;
    _download = new GradientButton(QString(), Icon::download, [platform, update] {
        if (update)
            openDownloadAddress(platform, update->updateUrl());
    });
    _download->setObjectName(QStringLiteral("download"));
    // The stretches on both sides centre the two buttons in the footer.
    footer()->addStretch(1);
    footer()->addWidget(_exit);
    footer()->addWidget(_download);
    footer()->addStretch(1);

    if (app.update)
        connect(app.update, &ChangeNotifier::changed, this, [this] { _refresh(); });
    followLanguageAndTheme(this, [this] { _refresh(); });
    _refresh();
}

// Reads the body label's "plainText" dynamic property rather than the label's displayed text.
QString MandatoryUpdateDialog::bodyText() const { return _body->property("plainText").toString(); }

void MandatoryUpdateDialog::_refresh() {
    const bool fa = underPersian();
    const TextTheme &text = AppThemeX::text(this);
    text.titleLarge.withWeight(700).withColor(AppThemeX::colors(this).onSurface)
        .applyTo(_title, ::tr("update.mandatory_title"));
    // Empty when there is no provider or it reports no minimum version; the body then shows an
    // empty "min".
    const QString min = _app.update ? _app.update->mandatoryMinVersion().value_or(QString()) : QString();
    const QString body = ::tr("update.mandatory_body",
                              {{"current", Fmt::digits(QString::fromLatin1(BuildConfig::appVersion), fa)},
                               {"min", Fmt::digits(min, fa)}});
    text.bodyMedium.withHeight(1.7).withColor(AppThemeX::tokens(this).muted).applyTo(_body, body);
    static_cast<TextButton *>(_exit)->setLabel(::tr("update.exit"));
    // setLabel already repaints on a change; this repaints also when the label is unchanged, for
    // example after a theme change.
    _exit->update();
    _download->setLabel(::tr("update.download"));
}

QCoro::Task<> showMandatoryUpdateDialog(QWidget *context, AppContext app) {
    // A null context returns at once without making a dialog.
    if (!context)
        co_return;
    // The QPointer becomes null if the dialog is destroyed with its window during the wait, so
    // deleteLater is only called on a dialog that still exists.
    QPointer<MandatoryUpdateDialog> dialog = new MandatoryUpdateDialog(context, app);
    co_await openDialog(QPointer<AppDialog>(dialog.data()));
    if (dialog)
        dialog->deleteLater();
}
