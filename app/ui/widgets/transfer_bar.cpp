/*
 * Shows the transfer service's banner job as a compact glass panel: a status chip with done/total,
 * the status word, a detail line (current file, speed and time left while running; bytes and
 * counts afterwards), a progress bar and buttons that cancel, open the destination folder or
 * dismiss. TransferMiniBar follows the service's and the current job's change notifications,
 * folding each burst into one refresh on the next event-loop turn, while theme and language
 * changes refresh at once. Each refresh first picks up the banner job through _setJob, which moves
 * the job connection and hides the panel when there is none, then rewrites every child from the
 * job.
 */
#include "ui/widgets/transfer_bar.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "services/transfer_service.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The running colour is fixed rather than taken from the theme tokens, so it stays the same in
// every theme; the progress bar takes it while a job runs.
const QColor busyBlue(0x0E, 0xA5, 0xE9);

// A number with its unit stays one run, in the direction of its own words.
QString isolated(const QString &value) {
    // Wraps the value in the Unicode first-strong isolate and pop-directional-isolate marks, so a
    // run such as "12 MB" inside a Persian sentence keeps its own order and does not reorder the
    // words around it.
    return QChar(0x2068) + value + QChar(0x2069);
}

// The panel's padding: 16 at the start, 12 at the end, 10 above and below.
QMargins panelPadding(bool rtl) {
    // QMargins runs left, top, right, bottom, so under right-to-left the 16 of the start edge
    // moves to the right.
    return rtl ? QMargins(12, 10, 16, 10) : QMargins(16, 10, 12, 10);
}

} // namespace

TransferStatusLook transferStatusLook(TransferStatus status, const QWidget *context) {
    const AppTokens &t = AppThemeX::tokens(context);
    switch (status) {
    case TransferStatus::queued:
        return {t.muted, QStringLiteral("transfer.queued"), Icon::schedule};
    case TransferStatus::running:
        return {busyBlue, QStringLiteral("transfer.running"), Icon::downloading};
    case TransferStatus::completed:
        return {t.success, QStringLiteral("transfer.completed"), Icon::checkCircle};
    case TransferStatus::failed:
        return {t.danger, QStringLiteral("transfer.failed"), Icon::error};
    case TransferStatus::cancelled:
        return {t.warning, QStringLiteral("transfer.cancelled"), Icon::block};
    }
    // Reached only for a value outside the listed statuses; it then looks queued.
    return {t.muted, QStringLiteral("transfer.queued"), Icon::schedule};
}

// Active jobs show the cancel button; all others show open-folder and dismiss instead.
bool isActive(TransferStatus s) {
    return s == TransferStatus::queued || s == TransferStatus::running;
}

// The arguments are taken by value and the widget through QPointer because the coroutine outlives
// its caller: the widget may be destroyed while openFolder is awaited.
QCoro::Task<> openTransferDestination(QPointer<QWidget> context, AppContext app, QString folder) {
    if (!app.platform)
        co_return;
    // The platform pointer is taken before the await so the same object handles the clipboard
    // afterwards.
    PlatformAccess *platform = app.platform;
    const FolderOpening opening = co_await platform->openFolder(folder);
    // No toast once the widget is gone; the folder may still have opened.
    if (!context)
        co_return;
    switch (opening) {
    case FolderOpening::opened: break;
    case FolderOpening::noAnswer: showToast(context, ::tr("common.folder_unreachable", {{"folder", folder}}), true); break;
    case FolderOpening::failed: showToast(context, ::tr("common.folder_missing", {{"folder", folder}}), true); break;
    case FolderOpening::noOpener:
        // The path goes where the user can paste it into a file manager of their own.
        platform->setClipboardText(folder);
        showToast(context, ::tr("common.folder_no_opener", {{"folder", folder}}), true);
        break;
    }
}

// The pill with the status icon and "done/total": the brand gradient while running, else the status colour.
class TransferMiniBar::StatusChip : public QWidget {
public:
    explicit StatusChip(QWidget *parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }

    void set(const QString &text, const TransferStatusLook &look, bool running) {
        // The label key is not compared, so a look differing only in it does not repaint;
        // unchanged calls skip the geometry update that would relayout the bar.
        if (text == _text && look.color == _look.color && look.icon == _look.icon && running == _running)
            return;
        _text = text;
        _look = look;
        _running = running;
        updateGeometry();
        update();
    }
    QString text() const { return _text; }

    QSize sizeHint() const override {
        const int w = QFontMetrics(_font()).horizontalAdvance(_text);
        // Start padding 10, icon 14, gap 5, the text and end padding 12; for text 30 pixels wide
        // the chip is 71 by 28.
        return {10 + 14 + 5 + w + 12, 28};
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF box(rect());
        // A radius of half the height makes both ends fully round.
        path.addRoundedRect(box, box.height() / 2, box.height() / 2);
        QColor ink = _look.color;
        if (_running) {
            p.fillPath(path, brandGradient(box));
            ink = Qt::white;
        } else {
            p.fillPath(path, withOpacity(_look.color, 0.16));
        }
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        // The icon sits 10 from the start edge: at x 10, or at width minus 24 under right-to-left.
        const QRectF iconRect(rtl ? width() - 10 - 14 : 10, (height() - 14) / 2.0, 14, 14);
        MaterialIcons::paint(p, iconRect, _look.icon, ink, 14);
        p.setFont(_font());
        p.setPen(ink);
        // The text box mirrors the icon's side, leaving the icon, its gap and the paddings outside
        // it.
        const QRectF textRect = rtl ? QRectF(12, 0, width() - 12 - 10 - 14 - 5, height())
                                    : QRectF(10 + 14 + 5, 0, width() - 10 - 14 - 5 - 12, height());
        p.drawText(textRect, Qt::AlignVCenter | Qt::AlignHCenter, _text);
    }

private:
    QFont _font() const {
        QFont f = AppThemeX::text(this).labelMedium.font();
        f.setPixelSize(12);
        f.setWeight(QFont::Weight(800));
        return f;
    }

    QString _text;
    TransferStatusLook _look;
    bool _running = false;
};

TransferMiniBar::TransferMiniBar(AppContext context, QWidget *parent) : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("transferMiniBar"));
    auto *content = new QWidget;
    auto *row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    _chip = new StatusChip(content);
    _chip->setObjectName(QStringLiteral("barChip"));
    row->addWidget(_chip, 0, Qt::AlignVCenter);

    auto *column = new QVBoxLayout;
    column->setSpacing(6);
    auto *line = new QHBoxLayout;
    line->setSpacing(8);
    _status = new QLabel(content);
    _detail = new ElidedLabel(content);
    _detail->setObjectName(QStringLiteral("transferDetail"));
    line->addWidget(_status);
    line->addWidget(_detail, 1);
    column->addLayout(line);
    _progress = new LinearProgress(5, content);
    column->addWidget(_progress);
    row->addLayout(column, 1);

    // The buttons hold the bar through QPointer and check for a job, so a click after the bar is
    // gone or while no job is shown does nothing.
    QPointer<TransferMiniBar> self(this);
    _cancel = new ToolIconButton(Icon::stop, QString(), [self] {
        if (self && self->_job)
            self->_job->cancel();
    });
    _openFolder = new ToolIconButton(Icon::folderOpen, QString(), [self] {
        if (self && self->_job)
            openTransferDestination(self.data(), self->_context, self->_job->options.destination);
    });
    _dismiss = new ToolIconButton(Icon::close, QString(), [self] {
        if (self && self->_job)
            self->_context.transfers->dismissBanner(self->_job->id);
    });
    _cancel->setObjectName(QStringLiteral("barCancel"));
    _openFolder->setObjectName(QStringLiteral("barOpenFolder"));
    _dismiss->setObjectName(QStringLiteral("barDismiss"));
    for (QWidget *b : {static_cast<QWidget *>(_cancel), static_cast<QWidget *>(_openFolder),
                       static_cast<QWidget *>(_dismiss)})
        row->addWidget(b, 0, Qt::AlignVCenter);

    // The padding follows the direction at construction; changeEvent updates it when the layout
    // direction changes later.
    _panel = new GlassPanel(content, panelPadding(AppThemeX::isRtl(this)), 18, this);
    _panel->setFixedWidth(barWidth);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_panel);

    // Service changes are coalesced; theme and language changes refresh at once since they come
    // rarely.
    connect(context.transfers, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
    _refresh();
}

void TransferMiniBar::changeEvent(QEvent *event) {
    if (event->type() == QEvent::LayoutDirectionChange && _panel)
        _panel->layout()->setContentsMargins(panelPadding(AppThemeX::isRtl(this)));
    QWidget::changeEvent(event);
}

QSize TransferMiniBar::sizeHint() const {
    // Without a job the bar asks for no space at all.
    if (!_job)
        return {0, 0};
    return {barWidth, _panel->sizeHint().height()};
}

void TransferMiniBar::_scheduleRefresh() {
    if (_refreshQueued)
        return;
    // The flag is cleared at the top of _refresh, so a change arriving during a refresh queues
    // another one.
    _refreshQueued = true;
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void TransferMiniBar::_setJob(std::shared_ptr<TransferJob> job) {
    if (job == _job)
        return;
    // The old job's connection goes first, so its later changes no longer refresh the bar.
    disconnect(_jobConnection);
    _job = std::move(job);
    if (_job)
        _jobConnection = connect(_job.get(), &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    // updateGeometry lets the layout pick up the changed size hint, zero when there is no job.
    _panel->setVisible(bool(_job));
    updateGeometry();
}

QString TransferMiniBar::detailText() const {
    if (!_job)
        return {};
    const bool fa = underPersian();
    const TransferJob &job = *_job;
    QStringList parts;
    // While running the line tells about the work under way; otherwise it sums up the result.
    if (job.status() == TransferStatus::running) {
        // A file name is machine text: its own left-to-right run, which neither sets the line's direction nor
        // takes the numbers beside it into its order.
        if (job.current())
            parts << Localization::isolateMachineText(job.current()->name());
        if (job.bytesPerSecond() > 0)
            parts << ::tr("transfer.speed",
                          {{"speed", isolated(Fmt::bytes(qint64(std::llround(job.bytesPerSecond())), fa))}});
        if (const auto eta = job.eta())
            parts << ::tr("transfer.eta",
                          {{"eta", isolated(Fmt::eta(
                                       std::chrono::duration_cast<std::chrono::milliseconds>(*eta), fa))}});
    } else {
        if (job.totalBytes() > 0)
            parts << isolated(Fmt::bytes(job.processedBytes(), fa));
        if (job.deletedCount() > 0)
            parts << ::tr("transfer.deleted_count",
                          {{"count", isolated(Fmt::number(job.deletedCount(), fa))}});
        if (job.keptOnPhone() > 0)
            parts << ::tr("transfer.kept_count", {{"count", isolated(Fmt::number(job.keptOnPhone(), fa))}});
        if (job.errorCount() > 0)
            parts << trCount("transfer.errors", job.errorCount(),
                             {{"count", isolated(Fmt::number(job.errorCount(), fa))}});
    }
    // Parts are joined by a middle dot with two spaces on each side; none at all gives an empty
    // line.
    return parts.join(QStringLiteral("  \u00B7  "));
}

void TransferMiniBar::_refresh() {
    _refreshQueued = false;
    _setJob(_context.transfers->bannerJob());
    if (!_job)
        return;
    const bool fa = underPersian();
    const TransferJob &job = *_job;
    const TransferStatusLook look = transferStatusLook(job.status(), this);
    const bool running = job.status() == TransferStatus::running;
    // With 3 of 10 items done the chip reads 3/10, in Persian digits under Persian.
    _chip->set(Fmt::number(job.done(), fa) + QLatin1Char('/') + Fmt::number(job.items.size(), fa), look,
               running);
    const TextTheme &text = AppThemeX::text(this);
    text.bodyMedium.withWeight(700)
        .withColor(AppThemeX::colors(this).onSurface)
        .applyTo(_status, ::tr(look.labelKey));
    const QString detail = detailText();
    text.bodySmall.withColor(AppThemeX::tokens(this).muted).applyTo(_detail, detail);
    _detail->setText(detail);
    // The tooltip carries the whole line, which the label may elide.
    _detail->setToolTip(detail);
    _progress->setColor(look.color);
    // A job with no items shows an empty bar instead of asking for its progress.
    _progress->setValue(job.items.isEmpty() ? 0.0 : job.displayProgress());

    const bool active = isActive(job.status());
    _cancel->setVisible(active);
    // Colours and tooltips are set on every refresh so theme and language changes reach the
    // buttons too.
    _cancel->setColor(AppThemeX::tokens(this).danger);
    _cancel->setTooltip(::tr("transfer.cancel_job"));
    _openFolder->setVisible(!active);
    _openFolder->setTooltip(::tr("transfer.open_folder"));
    _dismiss->setVisible(!active);
    _dismiss->setColor(AppThemeX::tokens(this).muted);
    _dismiss->setTooltip(::tr("common.close"));
}
