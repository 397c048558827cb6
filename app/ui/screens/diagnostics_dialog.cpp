/*
 * Asks the device provider for a diagnostics report as soon as the dialog is built, and shows a
 * spinner in a framed area until the text arrives. The report then appears as a selectable
 * left-to-right label inside a scroll area that grows with the text up to a fixed height. _run
 * marks the dialog busy, clears the report and rebuilds the view, then stores the awaited text and
 * rebuilds again, unless the dialog was destroyed or finished meanwhile. Refresh and Copy work
 * only while a report is present. Copy puts the text on the clipboard, closes the dialog and shows
 * a toast over the widget that opened it.
 */
#include "ui/screens/diagnostics_dialog.h"

#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "ui/platform_access.h"
#include "ui/screens/connect_screen_cards.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace {

// Margin inside the frame on every side; ReportScroll subtracts twice this value from the dialog's
// content width and from the report's maximum height to get its own bounds.
constexpr int kAreaPadding = 12;

// The framed area that holds the spinner or the report.
class ReportFrame : public QWidget {
public:
    using QWidget::QWidget;

protected:
    // The rectangle is pulled in by half a pixel so the 1-pixel border falls on whole pixels; the
    // dark theme fills with translucent black instead of the raised colour.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        p.setPen(QPen(t.border, 1));
        p.setBrush(AppThemeX::isDark(this) ? withOpacity(Qt::black, 0.35) : t.raised);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    }
};

// A scroll area as tall as its text, up to the area's limit.
class ReportScroll : public QScrollArea {
public:
    explicit ReportScroll(QWidget *parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        setObjectName(QStringLiteral("diagnosticsScroll"));
        setStyleSheet(QStringLiteral("#diagnosticsScroll, #diagnosticsScroll > QWidget > QWidget"
                                     " { background: transparent; border: none; }"));
    }
    // Height is the label's wrapped height at the width left beside a vertical scroll bar, plus 2,
    // capped at the limit and never below 24. Example: limit is 340 - 24 = 316; before the first
    // layout the width is taken as 620 - 24 = 596. A report that wraps to 100 pixels asks for 102,
    // while one of 900 pixels asks for 316 and scrolls.
    QSize sizeHint() const override {
        const int limit = DiagnosticsDialog::reportMaxHeight - 2 * kAreaPadding;
        const int w = width() > 0 ? width() : DiagnosticsDialog::contentWidth - 2 * kAreaPadding;
        int h = limit;
        if (QWidget *content = widget())
            h = qMin(limit, content->heightForWidth(w - verticalScrollBar()->sizeHint().width()) + 2);
        return {w, qMax(h, 24)};
    }
    QSize minimumSizeHint() const override { return {48, 24}; }

protected:
    // A new width changes how the label wraps, so updateGeometry makes the dialog's layout ask
    // sizeHint again.
    void resizeEvent(QResizeEvent *event) override {
        QScrollArea::resizeEvent(event);
        updateGeometry();
    }
};

} // namespace

// The dialog is as wide as the report plus 24 on each side, and a click outside it dismisses it.
DiagnosticsDialog::DiagnosticsDialog(QWidget *context, DeviceProvider &device, PlatformAccess *platform)
    : AppDialog(context, DialogOptions{.maxWidth = contentWidth + 2 * 24, .dismissOnOutsideClick = true}),
      _device(device), _platform(platform), _context(context) {
    setObjectName(QStringLiteral("diagnosticsDialog"));
    body()->addWidget(new DialogHeader(Icon::medicalInformation, ::tr("connect.diagnostics")));
    body()->addSpacing(16);
    _hint = new QLabel;
    _hint->setWordWrap(true);
    AppThemeX::text(this).bodySmall.withHeight(1.5).withColor(AppThemeX::tokens(this).muted)
        .applyTo(_hint, ::tr("connect.diagnostics_hint"));
    body()->addWidget(_hint);
    body()->addSpacing(12);

    _area = new ReportFrame;
    _area->setObjectName(QStringLiteral("diagnosticsArea"));
    _area->setMaximumHeight(reportMaxHeight);
    _area->setMinimumWidth(qMin(contentWidth, 320));
    auto *areaLayout = new QVBoxLayout(_area);
    areaLayout->setContentsMargins(kAreaPadding, kAreaPadding, kAreaPadding, kAreaPadding);
    areaLayout->setSpacing(0);

    // The spinner and the scroll area sit in the same layout; _rebuild shows one or the other,
    // depending on whether a report is present.
    _spinner = new QWidget(_area);
    _spinner->setObjectName(QStringLiteral("diagnosticsSpinner"));
    auto *spinnerLayout = new QHBoxLayout(_spinner);
    spinnerLayout->setContentsMargins(24, 24, 24, 24);
    spinnerLayout->addStretch(1);
    spinnerLayout->addWidget(new CircularProgress(24, 2, std::nullopt, _spinner));
    spinnerLayout->addStretch(1);
    areaLayout->addWidget(_spinner);

    _scroll = new ReportScroll(_area);
    _text = new QLabel;
    _text->setObjectName(QStringLiteral("diagnosticsReport"));
    _text->setWordWrap(true);
    _text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Machine text: left to right also under Persian.
    _text->setLayoutDirection(Qt::LeftToRight);
    _text->setAlignment(Qt::AlignLeft | Qt::AlignAbsolute | Qt::AlignTop);
    _scroll->setWidget(_text);
    // Set on the scroll area as well as the label, so the text and its scroll bar keep the
    // left-to-right arrangement under a right-to-left language.
    _scroll->setLayoutDirection(Qt::LeftToRight);
    areaLayout->addWidget(_scroll);
    body()->addWidget(_area);

    _refreshButton = new QPushButton(::tr("common.refresh"));
    _refreshButton->setObjectName(QStringLiteral("diagnosticsRefresh"));
    AppTheme::setButtonKind(_refreshButton, ButtonKind::text);
    _copyButton = new QPushButton(::tr("common.copy"));
    _copyButton->setObjectName(QStringLiteral("diagnosticsCopy"));
    AppTheme::setButtonKind(_copyButton, ButtonKind::text);
    _closeButton = new QPushButton(::tr("common.close"));
    _closeButton->setObjectName(QStringLiteral("diagnosticsClose"));
    AppTheme::setButtonKind(_closeButton, ButtonKind::filled);
    footer()->addStretch(1);
    footer()->addWidget(_refreshButton);
    footer()->addWidget(_copyButton);
    footer()->addWidget(_closeButton);
    // The button is already disabled while a run is in flight; the flag check also drops a click
    // that arrives before that state is repainted.
    connect(_refreshButton, &QPushButton::clicked, this, [this] {
        if (!_running)
            _run();
    });
    connect(_copyButton, &QPushButton::clicked, this, [this] { _copy(); });
    connect(_closeButton, &QPushButton::clicked, this, [this] { reject(); });

    // The first run starts from the constructor; the returned task is not kept, and the run goes
    // on by itself.
    _run();
}

QCoro::Task<> DiagnosticsDialog::_run() {
    QPointer<DiagnosticsDialog> self(this);
    DeviceProvider &device = _device;
    // Clearing the report before _rebuild brings the spinner back and disables Refresh and Copy
    // until the new text arrives.
    _running = true;
    _report.reset();
    _rebuild();
    const QString text = co_await device.buildDiagnostics();
    // A run that ends after the dialog closed changes nothing.
    if (!self || self->isFinished())
        co_return;
    // After the await every member is reached through self, which the check above has proved still
    // alive.
    self->_running = false;
    self->_report = text;
    self->_rebuild();
}

// The whole view follows from whether _report holds a value, so calling this again at any time is
// harmless.
void DiagnosticsDialog::_rebuild() {
    const bool ready = _report.has_value();
    _spinner->setVisible(!ready);
    _scroll->setVisible(ready);
    _refreshButton->setEnabled(ready);
    _copyButton->setEnabled(ready);
    if (ready) {
        ConnectCards::setStyledText(
            _text, ConnectCards::machineText(AppThemeX::text(this).bodySmall).withColor(AppThemeX::colors(this).onSurface),
            *_report);
        // A new text changes the label's height and with it the scroll area's size hint.
        _scroll->updateGeometry();
    }
}

// Without a platform the clipboard step is skipped, but the dialog still closes and the toast is
// still shown.
void DiagnosticsDialog::_copy() {
    if (!_report)
        return;
    if (_platform)
        _platform->setClipboardText(*_report);
    // The opener is copied to a guarded local before accept; the toast is shown only if that
    // widget still exists after the dialog closes.
    const QPointer<QWidget> below = _context;
    accept();
    if (below)
        showToast(below, ::tr("common.copied"));
}

QCoro::Task<> showDiagnosticsDialog(QWidget *context, DeviceProvider &device, PlatformAccess *platform) {
    if (!context)
        co_return;
    // Held in a QPointer so that deleteLater runs only if the dialog was not already destroyed
    // while it was open.
    QPointer<AppDialog> dialog = new DiagnosticsDialog(context, device, platform);
    co_await openDialog(dialog);
    if (dialog)
        dialog->deleteLater();
}
