/*
 * Shows the transfer queue: one JobCard per job in a scrolling column, an empty state when there
 * are none, and a header button that clears finished jobs. TransfersScreen listens to the transfer
 * service and folds its notifications into one _refresh per event-loop turn. That _refresh keeps
 * cards in _cards keyed by job id, deletes cards whose job is gone, creates cards for new jobs and
 * moves existing widgets into the service's order. Each JobCard folds its own job's notifications
 * the same way and rewrites its labels, progress, facts and error list in place. TransferErrorList
 * keeps one text line per failed result, appends only results it has not yet seen, and paints only
 * the lines inside the dirty rect.
 */
#include "ui/screens/transfers_screen.h"

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "core/utils/reason.h"
#include "services/transfer_service.h"
#include "ui/screens/delete_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/transfer_bar.h"

#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Keeps the style's size and weight and swaps only the family.
QFont monospace(const TextStyle &style) {
    QFont f = style.font();
    f.setFamily(AppFonts::monospaceFamily());
    return f;
}

// The 42 × 42 status tile: the status colour at 14 % with the icon in the colour.
class StatusTile : public QWidget {
public:
    explicit StatusTile(QWidget *parent) : QWidget(parent) { setFixedSize(42, 42); }
    void set(const TransferStatusLook &look) {
        _look = look;
        update();
    }

protected:
    // The fill is the status colour at 14 % opacity in a box with 12 px corners; the icon is drawn
    // at 22 px inside a 10 px inset.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        p.fillPath(path, withOpacity(_look.color, 0.14));
        MaterialIcons::paint(p, QRectF(rect()).adjusted(10, 10, -10, -10), _look.icon, _look.color, 22);
    }

private:
    TransferStatusLook _look;
};

// One job: rebuilt in place on each of the job's notifications.
class JobCard : public QWidget {
public:
    // The card shares ownership of the job, so the job stays readable for as long as the card
    // exists.
    JobCard(AppContext context, std::shared_ptr<TransferJob> job, QWidget *parent)
        : QWidget(parent), _context(context), _job(std::move(job)) {
        setObjectName(QStringLiteral("jobCard"));
        setProperty("jobId", _job->id);
        auto *body = new QWidget;
        auto *column = new QVBoxLayout(body);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(12);

        auto *top = new QHBoxLayout;
        top->setSpacing(14);
        _tile = new StatusTile(body);
        top->addWidget(_tile, 0, Qt::AlignTop);
        auto *middle = new QVBoxLayout;
        middle->setSpacing(6);
        auto *titleRow = new QWidget(body);
        auto *flow = new FlowLayout(titleRow, 8, 6);
        _count = new QLabel(titleRow);
        _statusPill = new StatusPill(QString(), QColor(), std::nullopt, false, titleRow);
        _errorPill = new StatusPill(QString(), QColor(), Icon::warning, false, titleRow);
        flow->addWidget(_count);
        flow->addWidget(_statusPill);
        flow->addWidget(_errorPill);
        middle->addWidget(titleRow);
        _destination = new ElidedLabel(body);
        _destination->setObjectName(QStringLiteral("jobDestination"));
        _destination->setTextFlow(ElidedLabel::TextFlow::leftToRight);
        middle->addWidget(_destination);
        top->addLayout(middle, 1);
        _action = new QPushButton(body);
        AppTheme::setButtonKind(_action, ButtonKind::outlined);
        // One button does two things: it cancels while the job is active and opens the destination
        // folder otherwise. _refresh changes its text and icon to match.
        QObject::connect(_action, &QPushButton::clicked, this, [this] {
            if (isActive(_job->status()))
                _job->cancel();
            else
                openTransferDestination(this, _context, _job->options.destination);
        });
        top->addWidget(_action, 0, Qt::AlignTop);
        column->addLayout(top);

        _progress = new LinearProgress(8, body);
        column->addWidget(_progress);

        auto *factsRow = new QWidget(body);
        _facts = new FlowLayout(factsRow, 14, 4);
        // All six fact labels are made once; _setFact shows or hides each one on every refresh.
        for (int i = 0; i < factCount; ++i) {
            _fact[i] = new QLabel(factsRow);
            _facts->addWidget(_fact[i]);
        }
        column->addWidget(factsRow);

        _currentPath = new ElidedLabel(body);
        _currentPath->setObjectName(QStringLiteral("jobCurrent"));
        _currentPath->setTextFlow(ElidedLabel::TextFlow::leftToRight);
        column->addWidget(_currentPath);

        _detailsToggle = new QPushButton(body);
        AppTheme::setButtonKind(_detailsToggle, ButtonKind::text);
        _detailsToggle->setObjectName(QStringLiteral("jobDetailsToggle"));
        QObject::connect(_detailsToggle, &QPushButton::clicked, this, [this] {
            _expanded = !_expanded;
            _refresh();
        });
        column->addWidget(_detailsToggle, 0, Qt::AlignLeading);
        _errors = new TransferErrorList(body);
        _errors->setObjectName(QStringLiteral("jobErrors"));
        column->addWidget(_errors);

        auto *card = new AppCard(body, QMargins(18, 18, 18, 18), 16, std::nullopt, {}, std::nullopt, this);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(card);

        // Job notifications are batched through _scheduleRefresh. Theme and language changes
        // refresh at once.
        QObject::connect(_job.get(), &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
        connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
        if (Localization *loc = Localization::current())
            connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
        _refresh();
    }

    const std::shared_ptr<TransferJob> &job() const { return _job; }

private:
    static constexpr int factCount = 6;

    // A job can notify many times in one event-loop turn. _queued lets only the first notification
    // schedule a zero-delay refresh, and _refresh clears the flag first, so a notification that
    // arrives later schedules a new one.
    void _scheduleRefresh() {
        if (_queued)
            return;
        _queued = true;
        QTimer::singleShot(0, this, [this] { _refresh(); });
    }

    // A nullopt hides the label and leaves its old text, which is rewritten when the fact returns.
    void _setFact(int i, const std::optional<QString> &text, const TextStyle &style) {
        _fact[i]->setVisible(bool(text));
        if (text)
            style.applyTo(_fact[i], *text);
    }

    void _refresh() {
        _queued = false;
        const bool fa = underPersian();
        const TransferJob &job = *_job;
        const TransferStatus status = job.status();
        const TransferStatusLook look = transferStatusLook(status, this);
        const AppTokens &t = AppThemeX::tokens(this);
        const TextTheme &text = AppThemeX::text(this);
        const QColor onSurface = AppThemeX::colors(this).onSurface;
        const bool running = status == TransferStatus::running;

        _tile->set(look);
        text.titleSmall.withWeight(700).withColor(onSurface).applyTo(
            _count,
            trCount("common.items", job.items.size(), {{"count", Fmt::number(job.items.size(), fa)}}));
        _statusPill->setLabel(::tr(look.labelKey));
        _statusPill->setColor(look.color);
        _statusPill->setPulsing(running);
        const int errors = job.errorCount();
        _errorPill->setVisible(errors > 0);
        _errorPill->setLabel(trCount("transfer.errors", errors, {{"count", Fmt::number(errors, fa)}}));
        _errorPill->setColor(t.danger);

        QFont mono = monospace(text.bodySmall);
        _destination->setFont(mono);
        _destination->setText(job.options.destination);
        _destination->setToolTip(job.options.destination);
        QPalette pal = _destination->palette();
        pal.setColor(QPalette::WindowText, t.muted);
        _destination->setPalette(pal);

        const bool active = isActive(status);
        _action->setText(active ? ::tr("transfer.cancel_job") : ::tr("transfer.open_folder"));
        _action->setIcon(active ? QIcon() : MaterialIcons::icon(Icon::folderOpen, onSurface, 18));

        _progress->setColor(look.color);
        // An empty job shows 0 without asking the job for its progress.
        _progress->setValue(job.items.isEmpty() ? 0.0 : job.displayProgress());

        const TextStyle small = text.bodySmall;
        const TextStyle muted = small.withColor(t.muted);
        _setFact(0,
                 ::tr("transfer.progress",
                      {{"done", Fmt::number(job.done(), fa)}, {"total", Fmt::number(job.items.size(), fa)}}),
                 small.withWeight(600).withColor(onSurface));
        // The byte fact shows only when the job knows a positive total.
        const qint64 total = job.totalBytes();
        _setFact(1,
                 total > 0 ? std::optional(Fmt::bytes(job.processedBytes(), fa) + QStringLiteral(" / ") +
                                           Fmt::bytes(total, fa))
                           : std::nullopt,
                 muted);
        _setFact(2,
                 job.skippedCount() > 0
                     ? std::optional(
                           ::tr("transfer.skipped_count", {{"count", Fmt::number(job.skippedCount(), fa)}}))
                     : std::nullopt,
                 muted);
        QStringList deleteFacts;
        if (job.deletedCount() > 0)
            deleteFacts << ::tr("transfer.deleted_count", {{"count", Fmt::number(job.deletedCount(), fa)}});
        // The kept count gets the reason text, or the generic failure hint when reasonText gives
        // none. It is then joined with the deleted count, for example "3 deleted · 2 kept —
        // reason".
        if (job.keptOnPhone() > 0)
            deleteFacts
                << ::tr("transfer.kept_count", {{"count", Fmt::number(job.keptOnPhone(), fa)}}) +
                       QStringLiteral(" \u2014 ") +
                       DeleteDialog::reasonText(job.keptReason()).value_or(::tr("delete.failed_hint"));
        _setFact(3,
                 deleteFacts.isEmpty() ? std::nullopt
                                       : std::optional(deleteFacts.join(QStringLiteral(" \u00B7 "))),
                 small.withColor(t.warning));
        // Speed and ETA show only while running. The rate is rounded to whole bytes before
        // formatting.
        const double rate = job.bytesPerSecond();
        _setFact(4,
                 running && rate > 0
                     ? std::optional(
                           ::tr("transfer.speed", {{"speed", Fmt::bytes(qint64(std::llround(rate)), fa)}}))
                     : std::nullopt,
                 muted);
        const auto eta = job.eta();
        _setFact(
            5,
            running && eta
                ? std::optional(::tr(
                      "transfer.eta",
                      {{"eta", Fmt::eta(std::chrono::duration_cast<std::chrono::milliseconds>(*eta), fa)}}))
                : std::nullopt,
            muted);

        // The current file path shows only while running and while the job has a current item.
        const bool showCurrent = running && job.current();
        _currentPath->setVisible(showCurrent);
        if (showCurrent) {
            _currentPath->setFont(monospace(text.labelSmall));
            QPalette cp = _currentPath->palette();
            cp.setColor(QPalette::WindowText, t.muted);
            _currentPath->setPalette(cp);
            _currentPath->setText(job.current()->path());
        }

        _detailsToggle->setVisible(errors > 0);
        _detailsToggle->setText(::tr("common.details"));
        _detailsToggle->setIcon(
            MaterialIcons::icon(_expanded ? Icon::expandLess : Icon::expandMore, t.muted, 18));
        // The list follows the results even while collapsed, so its lines are ready when it
        // expands.
        _errors->follow(job.results());
        _errors->setVisible(errors > 0 && _expanded);
    }

    AppContext _context;
    std::shared_ptr<TransferJob> _job;
    StatusTile *_tile;
    QLabel *_count;
    StatusPill *_statusPill;
    StatusPill *_errorPill;
    ElidedLabel *_destination;
    QPushButton *_action;
    LinearProgress *_progress;
    FlowLayout *_facts;
    QLabel *_fact[factCount];
    ElidedLabel *_currentPath;
    QPushButton *_detailsToggle;
    TransferErrorList *_errors;
    bool _expanded = false;
    bool _queued = false;
};

} // namespace

// The horizontal size policy is Ignored, so long lines never widen the card; the height is fixed
// to sizeHint.
TransferErrorList::TransferErrorList(QWidget *parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    // Colours and fonts are read when painting; a new font changes the lines' height.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] {
        updateGeometry();
        update();
    });
}

void TransferErrorList::follow(const QList<TransferFileResult> &results) {
    const Localization *loc = Localization::current();
    const QString language = loc ? loc->languageCode() : QString();
    // Not the same job's results, or another language: start over.
    if (results.size() < _seen || language != _language) {
        _lines.clear();
        _seen = 0;
        _language = language;
    }
    const qsizetype before = _lines.size();
    for (; _seen < results.size(); ++_seen) {
        const TransferFileResult &r = results[_seen];
        // Successful results advance _seen without adding a line.
        if (r.error)
            _lines.append((r.item ? r.item->name() : QString()) + QStringLiteral(" \u2014 ") +
                          shownFailure(*r.error, r.reason));
    }
    // Nothing new means no relayout and no repaint.
    if (_lines.size() == before)
        return;
    updateGeometry();
    update(QRect(0, int(before) * _pitch(), width(), height()));
}

QFont TransferErrorList::_font() const {
    return AppThemeX::text(this).bodySmall.font();
}

int TransferErrorList::_lineHeight() const {
    // Never below 14 px, the icon's size, so the icon always fits its line.
    return std::max(14, QFontMetrics(_font()).height());
}

QSize TransferErrorList::sizeHint() const {
    // An empty list asks for zero height and takes no room.
    return {0, _lines.isEmpty() ? 0 : int(_lines.size()) * _pitch() - 4};
}

void TransferErrorList::paintEvent(QPaintEvent *event) {
    if (_lines.isEmpty())
        return;
    QPainter p(this);
    const QColor danger = AppThemeX::tokens(this).danger;
    const QFont font = _font();
    const QFontMetrics fm(font);
    p.setFont(font);
    p.setPen(danger);
    const QPixmap icon = MaterialIcons::pixmap(Icon::errorOutline, danger, 14, devicePixelRatioF());
    const bool rtl = AppThemeX::isRtl(this);
    const int pitch = _pitch(), line = _lineHeight();
    const int textWidth = std::max(0, width() - 14 - 6);
    // The file name and the tool's message are machine text: laid out left to right at the start side.
    QTextOption option(Qt::AlignVCenter | Qt::AlignAbsolute | (rtl ? Qt::AlignRight : Qt::AlignLeft));
    option.setTextDirection(Qt::LeftToRight);
    option.setWrapMode(QTextOption::NoWrap);
    // Only the lines that meet the dirty rect are drawn, so appending repaints just the new rows.
    const int first = std::max(0, event->rect().top() / pitch);
    const int last = std::min(int(_lines.size()) - 1, event->rect().bottom() / pitch);
    for (int i = first; i <= last; ++i) {
        const int y = i * pitch;
        // The icon sits on the start side, with the text 6 px past it. For example, at a width of
        // 300 the text is 280 px wide; under right-to-left layout the text starts at x 0 and the
        // icon at x 286.
        const int iconX = rtl ? width() - 14 : 0;
        p.drawPixmap(QPointF(iconX, y + (line - 14) / 2.0), icon);
        const QRectF text(rtl ? 0 : 14 + 6, y, textWidth, line);
        p.drawText(text, fm.elidedText(_lines[i], Qt::ElideRight, textWidth), option);
    }
}

bool TransferErrorList::event(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        // The painted lines may be elided, so the tooltip shows the hovered line in full. Its rect
        // limits the tip to that line, and a point below the last line hides it. The event is
        // consumed either way.
        const int i = help->pos().y() / _pitch();
        if (i >= 0 && i < _lines.size())
            QToolTip::showText(help->globalPos(), _lines[i], this,
                               QRect(0, i * _pitch(), width(), _lineHeight()));
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

TransfersScreen::TransfersScreen(AppContext context, QWidget *parent) : QWidget(parent), _context(context) {
    setObjectName(QStringLiteral("transfersScreen"));
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _clear = new QPushButton;
    _clear->setObjectName(QStringLiteral("clearFinished"));
    AppTheme::setButtonKind(_clear, ButtonKind::outlined);
    connect(_clear, &QPushButton::clicked, this, [this] { _context.transfers->clearFinished(); });
    auto *headerBox = new QWidget(this);
    auto *headerLayout = new QVBoxLayout(headerBox);
    headerLayout->setContentsMargins(28, 24, 28, 18);
    _header = new SectionHeader(::tr("transfer.title"), std::nullopt, _clear, headerBox);
    headerLayout->addWidget(_header);
    column->addWidget(headerBox);

    _divider = new QWidget(this);
    _divider->setFixedHeight(1);
    _divider->setAutoFillBackground(true);
    column->addWidget(_divider);

    _empty =
        new EmptyState(Icon::swapHoriz, ::tr("transfer.empty"), ::tr("transfer.empty_hint"), nullptr, this);
    column->addWidget(_empty, 1);

    _scroll = new QScrollArea(this);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *listBox = new QWidget;
    listBox->setObjectName(QStringLiteral("transferList"));
    _list = new QVBoxLayout(listBox);
    _list->setContentsMargins(28, 20, 28, 28);
    _list->setSpacing(14);
    // The trailing stretch keeps the cards at the top; _refresh inserts cards at indices before
    // it, and cards() skips it because it has no widget.
    _list->addStretch(1);
    _scroll->setWidget(listBox);
    column->addWidget(_scroll, 1);

    // Service changes are batched, language changes refresh at once, and theme changes only
    // restyle the divider and the icon here, since each card restyles itself.
    connect(context.transfers, &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _restyle(); });
    _restyle();
    _refresh();
}

QList<QWidget *> TransfersScreen::cards() const {
    QList<QWidget *> shown;
    for (int i = 0; i < _list->count(); ++i)
        if (QWidget *w = _list->itemAt(i)->widget())
            shown.append(w);
    return shown;
}

void TransfersScreen::_scheduleRefresh() {
    if (_refreshQueued)
        return;
    _refreshQueued = true;
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void TransfersScreen::_restyle() {
    QPalette p = _divider->palette();
    p.setColor(QPalette::Window, AppThemeX::tokens(this).border);
    _divider->setPalette(p);
    _clear->setIcon(MaterialIcons::icon(Icon::cleaningServices, AppThemeX::colors(this).onSurface, 18));
}

void TransfersScreen::_refresh() {
    _refreshQueued = false;
    const QList<TransferJobPtr> &jobs = _context.transfers->jobs();
    _header->setTitle(::tr("transfer.title"));
    _empty->setTitle(::tr("transfer.empty"));
    _empty->setSubtitle(::tr("transfer.empty_hint"));
    _clear->setText(::tr("transfer.clear_done"));
    // Clear is offered only when at least one job is no longer active.
    _clear->setVisible(std::any_of(jobs.begin(), jobs.end(),
                                   [](const TransferJobPtr &j) { return !isActive(j->status()); }));
    _empty->setVisible(jobs.isEmpty());
    _scroll->setVisible(!jobs.isEmpty());

    // Cards of jobs that are gone leave; the others keep their widgets and take the list's order.
    QSet<QString> ids;
    for (const TransferJobPtr &job : jobs)
        ids.insert(job->id);
    for (auto it = _cards.begin(); it != _cards.end();) {
        if (!ids.contains(it.key())) {
            // Deleting the card widget also takes it out of the layout.
            delete it.value();
            it = _cards.erase(it);
        } else {
            ++it;
        }
    }
    for (int i = 0; i < jobs.size(); ++i) {
        // operator[] adds a null entry for an unseen id, which the next line fills with a new
        // card.
        QWidget *&card = _cards[jobs[i]->id];
        if (!card)
            card = new JobCard(_context, jobs[i], _list->parentWidget());
        // A card is moved only when it is out of place. For example, a list of B, A, C with jobs
        // in the order A, B, C moves A to 0, after which B and C already sit at 1 and 2.
        if (_list->indexOf(card) != i) {
            _list->removeWidget(card);
            _list->insertWidget(i, card);
        }
    }
}
