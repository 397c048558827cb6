/*
 * Builds the confirmation dialog for deleting media items from the phone, and the red confirm
 * button it uses. showDeleteDialog opens a DeleteDialog, which asks the device at construction
 * whether the camera service is available. _refresh redraws every part from the fields
 * _cameraAvailable, _running, _doneCount and _failed, which the coroutines _askAvailable and _run
 * change before calling it again. A run deletes the items _runList returns and reports progress on
 * the bar. Full success closes the dialog and shows a toast on the context widget, while failures
 * keep it open with the failed names and a retry.
 */
#include "ui/screens/delete_dialog.h"

#include "core/theme/app_theme.h"
#include "core/utils/byte_sums.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "ui/widgets/common.h"
#include "ui/widgets/dialog_parts.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

// ---- DangerButton ----

DangerButton::DangerButton(Icon icon, QWidget *parent) : QAbstractButton(parent), _icon(icon), _spin(new QTimer(this)) {
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // 16 ms ticks, each adding 0.016 to the phase and wrapping at 1, so one spinner turn takes
    // about 62.5 ticks, roughly a second.
    _spin->setInterval(16);
    connect(_spin, &QTimer::timeout, this, [this] {
        _phase = std::fmod(_phase + 16.0 / 1000.0, 1.0);
        update();
    });
}

// The timer runs only while busy, so an idle button does no periodic repaints.
void DangerButton::setBusy(bool busy) {
    _busy = busy;
    if (busy)
        _spin->start();
    else
        _spin->stop();
    update();
}

QSize DangerButton::sizeHint() const {
    QFont f = font();
    f.setWeight(QFont::DemiBold);
    const double text = QFontMetricsF(f).horizontalAdvance(this->text());
    // Text advance plus 18 for the icon, 8 for the gap and 36 of padding, at a fixed height of 44.
    // E.g. a 100.2-pixel text gives 101 + 62 = 163.
    return {int(std::ceil(text)) + 18 + 8 + 36, 44};
}

void DangerButton::enterEvent(QEnterEvent *event) {
    _hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void DangerButton::leaveEvent(QEvent *event) {
    _hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void DangerButton::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fill = AppThemeX::tokens(this).danger;
    // A busy button is also disabled but keeps full colour, so the spinner sits on normal red.
    // Only disabled and idle is faded to 55 %, and hover or focus darkens it by a factor of 110.
    if (!isEnabled() && !_busy)
        fill = withOpacity(fill, 0.55);
    else if (_hovered || hasFocus())
        fill = fill.darker(110);
    p.setPen(Qt::NoPen);
    p.setBrush(fill);
    p.drawRoundedRect(QRectF(rect()), 12, 12);

    QFont f = font();
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const double textWidth = QFontMetricsF(f).horizontalAdvance(text());
    // The icon, the gap and the text are centred as one group of width 18 + 8 + textWidth.
    const double total = 18 + 8 + textWidth;
    const bool rtl = layoutDirection() == Qt::RightToLeft;
    double x = (width() - total) / 2;
    // Under right-to-left, x is mirrored from the right edge, so the icon sits to the right of the
    // text.
    const QRectF iconRect(rtl ? width() - x - 18 : x, (height() - 18) / 2.0, 18, 18);
    if (_busy)
        paintSpinner(p, iconRect.adjusted(1, 1, -1, -1), Qt::white, 2, _phase);
    else
        MaterialIcons::paint(p, iconRect, _icon, Qt::white, 18);
    // 26 = 18 for the icon + 8 for the gap, moving x to where the text starts. It is mirrored
    // again for right-to-left.
    x += 26;
    p.setPen(Qt::white);
    p.drawText(QRectF(rtl ? width() - x - textWidth : x, 0, textWidth + 1, height()), Qt::AlignVCenter, text());
}

// ---- DeleteDialog ----

std::optional<QString> DeleteDialog::reasonText(const std::optional<QString> &message) {
    // Null or empty gives no reason. A known code gets its own key, e.g. "timeout" gives
    // delete.reason.timeout, and anything else gets the generic sentence with the raw message
    // inserted.
    if (!message || message->isEmpty())
        return std::nullopt;
    static const QStringList known = {
        QStringLiteral("no_camera"),       QStringLiteral("not_found"),
        QStringLiteral("device_busy"),     QStringLiteral("device_locked"),
        QStringLiteral("delete_refused"),  QStringLiteral("timeout"),
        QStringLiteral("catalog_timeout"), QStringLiteral("device_disconnected"),
        QStringLiteral("wpd_unavailable"), QStringLiteral("unsupported"),
        QStringLiteral("phone_unknown"),   QStringLiteral("video_kept")};
    if (known.contains(*message))
        return ::tr(QStringLiteral("delete.reason.") + *message);
    return ::tr(QStringLiteral("delete.reason.other"), {{QStringLiteral("message"), *message}});
}

DeleteDialog::DeleteDialog(QWidget *context, AppContext app, MediaList items)
    : AppDialog(context, DialogOptions{.maxWidth = 520, .maxHeight = 0, .dismissOnOutsideClick = false}),
      _app(app), _items(std::move(items)), _context(context) {
    setObjectName(QStringLiteral("deleteDialog"));
    QVBoxLayout *b = body();
    b->setSpacing(14);
    _header = new DialogHeader(Icon::deleteForever, QString());
    b->addWidget(_header);
    _size = new QLabel;
    b->addWidget(_size);
    _warning = new QLabel;
    _warning->setWordWrap(true);
    b->addWidget(_warning);
    // Hidden by _refresh until _askAvailable has an answer.
    _note = new NoteBox(Icon::infoOutline, AppThemeX::tokens().warning, QString());
    b->addWidget(_note);

    _progressBox = new QWidget;
    auto *progressLayout = new QVBoxLayout(_progressBox);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    progressLayout->setSpacing(8);
    _bar = new ActivityBar(6, AppThemeX::tokens().danger);
    _progress = new QLabel;
    progressLayout->addWidget(_bar);
    progressLayout->addWidget(_progress);
    b->addWidget(_progressBox);

    _failedBox = new QWidget;
    auto *failedLayout = new QVBoxLayout(_failedBox);
    failedLayout->setContentsMargins(0, 0, 0, 0);
    failedLayout->setSpacing(8);
    _failedTitle = new QLabel;
    _reason = new QLabel;
    _reason->setWordWrap(true);
    _reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    _names = new QLabel;
    // Plain text, so file names containing markup characters show literally.
    _names->setTextFormat(Qt::PlainText);
    _namesScroll = new QScrollArea;
    _namesScroll->setWidgetResizable(true);
    _namesScroll->setFrameShape(QFrame::NoFrame);
    _namesScroll->setWidget(_names);
    // Caps the failed-names list at 110 pixels, and the scroll area takes over beyond that.
    _namesScroll->setMaximumHeight(110);
    _namesScroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    _hint = new NoteBox(Icon::phoneIphone, AppThemeX::tokens().warning, QString());
    failedLayout->addWidget(_failedTitle);
    failedLayout->addWidget(_reason);
    failedLayout->addWidget(_namesScroll);
    failedLayout->addWidget(_hint);
    b->addWidget(_failedBox);
    b->addStretch(1);

    _close = new QPushButton;
    AppTheme::setButtonKind(_close, ButtonKind::text);
    connect(_close, &QPushButton::clicked, this, [this] { reject(); });
    _confirm = new DangerButton(Icon::deleteForever);
    connect(_confirm, &QAbstractButton::clicked, this, [this] {
        // Ignores clicks while a run is going. _run checks the same flag.
        if (!_running)
            _run(this);
    });
    footer()->addStretch(1);
    footer()->addWidget(_close);
    footer()->addWidget(_confirm);

    // Language and theme changes both redraw all texts and colours through _refresh.
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
    _refresh();
    // Runs after the first _refresh, which keeps the note hidden until the device answers.
    _askAvailable(this);
}

void DeleteDialog::_refresh() {
    const bool fa = interfaceIsPersian();
    const TextTheme &text = AppThemeX::text(this);
    const AppTokens &tokens = AppThemeX::tokens(this);
    const QColor onSurface = AppThemeX::colors(this).onSurface;

    _header->setTone(tokens.danger);
    _header->setTitle(trCount(QStringLiteral("delete.title"), _items.size(),
                              {{QStringLiteral("count"), Fmt::number(_items.size(), fa)}}));
    // The delete takes each live photo's paired video with it.
    qint64 bytes = 0;
    // Sums every item's whole size, and a total of 0 hides the size line.
    for (const MediaItemPtr &item : _items)
        bytes = ByteSums::add(bytes, item->wholeSize());
    text.bodyMedium.withColor(tokens.muted)
        .applyTo(_size, ::tr(QStringLiteral("gallery.total_size"),
                             {{QStringLiteral("size"), Fmt::bytes(bytes, fa)}}));
    _size->setVisible(bytes > 0);
    text.bodyLarge.withColor(onSurface).withHeight(1.6).applyTo(_warning,
                                                                ::tr(QStringLiteral("delete.warning")));

    _note->setVisible(_cameraAvailable.has_value());
    if (_cameraAvailable) {
        _note->setTone(*_cameraAvailable ? tokens.success : tokens.warning);
        _note->setIcon(*_cameraAvailable ? Icon::checkCircleOutline : Icon::infoOutline);
        _note->setText(::tr(*_cameraAvailable ? QStringLiteral("delete.note_camera")
                                              : QStringLiteral("delete.note_file_only")));
    }

    // The bar shows done over total, e.g. 3 of 12 done gives 0.25. An empty run list passes
    // nullopt instead of dividing by zero.
    const qsizetype runSize = _runList().size();
    _progressBox->setVisible(_running);
    _bar->setColor(tokens.danger);
    _bar->setValue(runSize > 0 ? std::optional<double>(double(_doneCount) / runSize) : std::nullopt);
    text.bodyMedium.withColor(tokens.muted)
        .applyTo(_progress, ::tr(QStringLiteral("transfer.progress"),
                                 {{QStringLiteral("done"), Fmt::number(_doneCount, fa)},
                                  {QStringLiteral("total"), Fmt::number(runSize, fa)}}));

    // _failed holds a value only after a run finished, and the failure block appears only when
    // that list is non-empty.
    const bool hasFailed = _failed && !_failed->isEmpty();
    _failedBox->setVisible(hasFailed);
    if (hasFailed) {
        text.bodyLarge.withColor(tokens.danger)
            .withWeight(600)
            .applyTo(_failedTitle, trCount(QStringLiteral("delete.failed"), _failed->size(),
                                           {{QStringLiteral("count"), Fmt::number(_failed->size(), fa)}}));
        // The device's last delete message becomes the reason, and there is none without a device.
        const std::optional<QString> reason =
            _app.device ? reasonText(_app.device->lastDeleteMessage) : std::nullopt;
        // File names and a tool's words stand beside their heading, on the start side.
        for (QLabel *label : {_failedTitle, _reason, _names})
            label->setAlignment(Qt::AlignTop | startSide(label));
        _reason->setVisible(reason.has_value());
        if (reason)
            text.bodySmall.withColor(tokens.muted).withHeight(1.6).applyTo(_reason, *reason);
        QStringList names;
        for (const MediaItemPtr &item : *_failed)
            names << item->name();
        _names->setFont(text.bodySmall.font());
        QPalette pal = _names->palette();
        pal.setColor(QPalette::WindowText, tokens.muted);
        _names->setPalette(pal);
        _names->setText(names.join(QLatin1Char('\n')));
        // Fits the names up to the 110-pixel cap. E.g. names 60 pixels tall give 62, and longer
        // lists scroll.
        _namesScroll->setFixedHeight(qMin(110, _names->sizeHint().height() + 2));
        _hint->setTone(tokens.warning);
        _hint->setText(::tr(QStringLiteral("delete.failed_hint")));
    }

    // Once any run has finished, the buttons read Close and Retry instead of Cancel and Delete.
    // Both are disabled while running.
    _close->setText(::tr(_failed ? QStringLiteral("common.close") : QStringLiteral("common.cancel")));
    _close->setEnabled(!_running);
    _confirm->setText(::tr(_failed ? QStringLiteral("common.retry") : QStringLiteral("delete.confirm")));
    _confirm->setBusy(_running);
    _confirm->setEnabled(!_running);
    // The new text changes sizeHint, so the layout is told to ask again.
    _confirm->updateGeometry();
}

// The QPointer lets the coroutine notice a dialog deleted during the await. A throwing query
// counts as unavailable, and nothing is written once the dialog is gone or finished.
QCoro::Task<> DeleteDialog::_askAvailable(QPointer<DeleteDialog> self) {
    DeviceProvider *device = self->_app.device;
    if (!device)
        co_return;
    bool available = false;
    try {
        available = co_await device->ptp.available();
    } catch (...) {
        available = false;
    }
    if (!self || self->isFinished())
        co_return;
    self->_cameraAvailable = available;
    self->_refresh();
}

QCoro::Task<> DeleteDialog::_run(QPointer<DeleteDialog> self) {
    DeviceProvider *device = self->_app.device;
    LibraryProvider *library = self->_app.library;
    // Also guards against a second run started while one is still awaiting.
    if (!device || self->_running)
        co_return;
    // Snapshots the list before the run starts, so the success message counts this run's items.
    const MediaList list = self->_runList();
    self->_running = true;
    self->_doneCount = 0;
    self->setBusy(true);
    self->_refresh();

    // Only the done count is kept, and the total comes from _runList in _refresh.
    const auto onProgress = [self](int done, int) {
        if (self && !self->isFinished()) {
            self->_doneCount = done;
            self->_refresh();
        }
    };
    MediaList remaining;
    try {
        // Items the device could not delete come back in remaining.
        remaining = co_await device->deleteItems(list, onProgress);
    } catch (...) {
        // The run ends here and the dialog can be closed or started again.
        if (self) {
            self->_running = false;
            self->setBusy(false);
            self->_refresh();
        }
        co_return;
    }
    // Runs before the dialog check, so the selection is cleared even if the dialog closed during
    // the delete.
    if (library)
        library->clearSelection();
    if (!self || self->isFinished())
        co_return;
    self->_running = false;
    self->setBusy(false);
    self->_failed = remaining;
    self->_refresh();
    if (!remaining.isEmpty())
        co_return;
    const bool fa = interfaceIsPersian();
    // If the device recorded items that were deleted only as files, the message counts those.
    // Otherwise it counts the whole run.
    const QString message =
        device->fileOnlyDeleted.isEmpty()
            ? trCount(QStringLiteral("delete.done"), list.size(),
                      {{QStringLiteral("count"), Fmt::number(list.size(), fa)}})
            : trCount(QStringLiteral("delete.done_file_only"), device->fileOnlyDeleted.size(),
                      {{QStringLiteral("count"), Fmt::number(device->fileOnlyDeleted.size(), fa)}});
    // Read before accept(), and checked again before the toast because the context widget may be
    // gone.
    const QPointer<QWidget> context = self->_context;
    self->accept();
    if (context)
        showToast(context, message);
}

QCoro::Task<> showDeleteDialog(QWidget *context, AppContext app, MediaList items) {
    // An empty item list or a null context opens nothing.
    if (items.isEmpty() || !context)
        co_return;
    QPointer<DeleteDialog> dialog = new DeleteDialog(context, app, std::move(items));
    co_await openDialog(dialog.data());
    // Deleted only after openDialog returns, and only if it still exists.
    if (dialog)
        dialog->deleteLater();
}
