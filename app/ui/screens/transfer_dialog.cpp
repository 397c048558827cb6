/*
 * Confirms a list of media items and starts their copy job. The constructor copies four options
 * from SettingsProvider into members, lays out the header, summary, destination box, option rows
 * and warning, then starts _resolve to fetch the default folder in the background. _loading stays
 * true until that finishes and keeps Start inert. _refresh rewrites every text and re-arms Start
 * from canStart() after each change. A folder picked through _runPick wins over a default that
 * resolves later. _startJob stores three options back, enqueues the job, clears the library
 * selection, closes the dialog and shows a toast on the page beneath it.
 */
#include "ui/screens/transfer_dialog.h"

#include "core/theme/app_theme.h"
#include "core/utils/byte_sums.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/transfer_service.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"
#include "ui/widgets/dialog_parts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Runs a settings write that nobody waits for; a failed write must not stop the job.
QCoro::Task<> unawaited(QCoro::Task<> write) {
    // Any exception from the write is caught and dropped here, so it never reaches _startJob.
    try {
        co_await write;
    } catch (...) {
    }
}

} // namespace

// Photos and live photos share one count and videos have their own. Items of other types join
// neither count but still add their bytes. For example, two photos, one live photo and one video
// give the photos text with 3, then the videos text with 1, then the size, joined by " · ". An
// empty list yields an empty string, and _refresh then hides the subtitle.
QString TransferDialog::summary(const MediaList &items, bool fa) {
    int photos = 0, videos = 0;
    qint64 bytes = 0;
    for (const MediaItemPtr &item : items) {
        if (item->type == MediaType::photo || item->type == MediaType::livePhoto)
            ++photos;
        else if (item->type == MediaType::video)
            ++videos;
        bytes = ByteSums::add(bytes, item->wholeSize());
    }
    QStringList parts;
    if (photos > 0)
        parts << trCount(QStringLiteral("common.photos_count"), photos,
                         {{QStringLiteral("count"), Fmt::number(photos, fa)}});
    if (videos > 0)
        parts << trCount(QStringLiteral("common.videos_count"), videos,
                         {{QStringLiteral("count"), Fmt::number(videos, fa)}});
    if (bytes > 0)
        parts << ::tr(QStringLiteral("transfer.confirm_size"),
                      {{QStringLiteral("size"), Fmt::bytes(bytes, fa)}});
    return parts.join(QStringLiteral(" · "));
}

// The options are copied from settings once. Toggling them changes only these members, and nothing
// is stored until Start writes keep-structure, HEIC conversion and overwrite back.
TransferDialog::TransferDialog(QWidget *context, AppContext app, MediaList items)
    : AppDialog(context, DialogOptions{.maxWidth = 560, .maxHeight = 0, .dismissOnOutsideClick = true}),
      _app(app), _items(std::move(items)), _context(context), _keepStructure(app.settings->keepStructure),
      _convertHeic(app.settings->convertHeic), _overwrite(app.settings->overwriteExisting),
      _deleteAfter(app.settings->deleteAfterTransfer) {
    setObjectName(QStringLiteral("transferDialog"));
    QVBoxLayout *b = body();
    b->setSpacing(14);

    _header = new DialogHeader(Icon::download, QString());
    b->addWidget(_header);
    _subtitle = new QLabel;
    _subtitle->setWordWrap(true);
    b->addWidget(_subtitle);

    _destinationLabel = new QLabel;
    b->addWidget(_destinationLabel);
    auto *pathRow = new QHBoxLayout;
    pathRow->setSpacing(10);
    _path = new PathBox;
    _browse = new QPushButton;
    AppTheme::setButtonKind(_browse, ButtonKind::outlined);
    connect(_browse, &QPushButton::clicked, this, [this] { _pick(); });
    pathRow->addWidget(_path, 1);
    pathRow->addWidget(_browse);
    b->addLayout(pathRow);

    // Each toggle updates its member and reruns _refresh, so the overwrite hint and the delete
    // warning follow the switch at once.
    _keepRow = new OptionRow(QString(), std::nullopt, _keepStructure, false, [this](bool on) {
        _keepStructure = on;
        _refresh();
    });
    _overwriteRow = new OptionRow(QString(), QString(), _overwrite, false, [this](bool on) {
        _overwrite = on;
        _refresh();
    });
    _deleteRow = new OptionRow(QString(), QString(), _deleteAfter, true, [this](bool on) {
        _deleteAfter = on;
        _refresh();
    });
    b->addWidget(_keepRow);
    b->addWidget(_overwriteRow);
    b->addWidget(_deleteRow);
    _warning = new NoteBox(Icon::warningAmber, AppThemeX::tokens().danger, QString());
    b->addWidget(_warning);
    b->addStretch(1);

    _cancel = new QPushButton;
    AppTheme::setButtonKind(_cancel, ButtonKind::text);
    connect(_cancel, &QPushButton::clicked, this, [this] { reject(); });
    _start = new GradientButton(QString(), Icon::playArrow);
    footer()->addStretch(1);
    footer()->addWidget(_cancel);
    footer()->addWidget(_start);

    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] { _refresh(); });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _refresh(); });
    _refresh();
    // The coroutine is not awaited; its second half runs after the settings call completes,
    // possibly after the user has already picked a folder.
    _resolve(this);
}

bool TransferDialog::canStart() const {
    const DeviceProvider *device = _app.device;
    // Start needs the default folder resolution to be finished and a device with both info and a
    // backend.
    return !_loading && device && device->info.has_value() && device->backend != nullptr;
}

void TransferDialog::_refresh() {
    const bool fa = interfaceIsPersian();
    const TextTheme &text = AppThemeX::text(this);
    const AppTokens &tokens = AppThemeX::tokens(this);
    _header->setTitle(trCount(QStringLiteral("transfer.confirm_title"), _items.size(),
                              {{QStringLiteral("count"), Fmt::number(_items.size(), fa)}}));
    const QString sub = summary(_items, fa);
    text.bodyMedium.withColor(tokens.muted).applyTo(_subtitle, sub);
    _subtitle->setVisible(!sub.isEmpty());
    text.labelLarge.withColor(AppThemeX::colors(this).onSurface)
        .withWeight(600)
        .applyTo(_destinationLabel, ::tr(QStringLiteral("transfer.destination")));
    // While resolving, the box shows the loading text; afterwards it shows the folder, or the
    // not-set text when there is none.
    _path->setText(_loading ? ::tr(QStringLiteral("common.loading"))
                            : _destination.value_or(::tr(QStringLiteral("settings.not_set"))));
    _browse->setText(::tr(QStringLiteral("common.browse")));

    _keepRow->setTitle(::tr(QStringLiteral("transfer.keep_structure")));
    _keepRow->setValue(_keepStructure);
    _overwriteRow->setTitle(::tr(QStringLiteral("transfer.overwrite")));
    _overwriteRow->setHint(::tr(_overwrite ? QStringLiteral("transfer.overwrite_on_hint")
                                         : QStringLiteral("transfer.overwrite_off_hint")));
    _overwriteRow->setValue(_overwrite);
    _deleteRow->setTitle(::tr(QStringLiteral("transfer.delete_after")));
    _deleteRow->setHint(::tr(QStringLiteral("transfer.delete_after_hint")));
    _deleteRow->setValue(_deleteAfter);

    _warning->setTone(tokens.danger);
    _warning->setText(::tr(QStringLiteral("delete.note_after_transfer")));
    _warning->setVisible(_deleteAfter);

    _cancel->setText(::tr(QStringLiteral("common.cancel")));
    _start->setLabel(::tr(QStringLiteral("transfer.start")));
    // With an empty handler a press does nothing, so Start stays inert until a later _refresh
    // finds canStart() true.
    if (canStart())
        _start->setOnPressed([this] { _startJob(); });
    else
        _start->setOnPressed({});
}

QCoro::Task<> TransferDialog::_resolve(QPointer<TransferDialog> self) {
    // self is dereferenced before the first await, so it must be alive at the call, as it is when
    // the constructor calls it.
    SettingsProvider *settings = self->_app.settings;
    std::optional<QString> dir;
    try {
        dir = co_await settings->resolveDestinationDir();
    } catch (...) {
        dir.reset(); // shown as not set; Browse still offers a folder
    }
    // The dialog may be destroyed or already closed by the time the settings call returns, and
    // then nothing is touched.
    if (!self || self->isFinished())
        co_return;
    // A folder the user picked during resolution is kept. The loading state still ends either way.
    if (!self->_picked)
        self->_destination = dir;
    self->_loading = false;
    self->_refresh();
}

void TransferDialog::_pick() { _runPick(this); }

QCoro::Task<> TransferDialog::_runPick(QPointer<TransferDialog> self) {
    PlatformAccess *platform = self->_app.platform;
    SettingsProvider *settings = self->_app.settings;
    if (!platform)
        co_return;
    const std::optional<QString> chosen = co_await platform->pickFolder(
        self, ::tr(QStringLiteral("transfer.destination")), self->_destination.value_or(QString()));
    // A cancelled picker returns nullopt, and the earlier destination stays as it was.
    if (!chosen || !self || self->isFinished())
        co_return;
    self->_destination = *chosen;
    // Setting _picked before the await stops a still-pending _resolve from replacing this choice.
    self->_picked = true;
    self->_refresh();
    try {
        co_await settings->setDestinationDir(*chosen);
    } catch (...) {
        // The folder stays chosen for this job even when it could not be stored as the default.
    }
}

void TransferDialog::_startJob() {
    if (!canStart())
        return;
    // A missing or blank folder keeps the dialog open and shows an error toast instead of starting
    // a job.
    if (!_destination || _destination->trimmed().isEmpty()) {
        // Toasts live in the page below (the dialog sits over it).
        showToast(_context ? _context.data() : this, ::tr(QStringLiteral("transfer.no_destination")), true);
        return;
    }
    SettingsProvider *settings = _app.settings;
    unawaited(settings->setKeepStructure(_keepStructure));
    unawaited(settings->setConvertHeic(_convertHeic));
    unawaited(settings->setOverwriteExisting(_overwrite));
    // The job takes the items and the option values as they are now; the destination is passed
    // untrimmed.
    _app.transfers->enqueue(_items, TransferOptions{.destination = *_destination,
                                                    .keepStructure = _keepStructure,
                                                    .convertHeic = _convertHeic,
                                                    .overwrite = _overwrite,
                                                    .deleteAfter = _deleteAfter});
    if (_app.library)
        _app.library->clearSelection();
    // The context is copied to a local before accept() ends the dialog, so the toast does not
    // depend on the closing dialog's members.
    const QPointer<QWidget> context = _context;
    accept();
    if (context)
        showToast(context, ::tr(QStringLiteral("transfer.started")));
}

QCoro::Task<> showTransferDialog(QWidget *context, AppContext app, MediaList items) {
    // An empty list or a null context returns at once without creating a dialog.
    if (items.isEmpty() || !context)
        co_return;
    QPointer<TransferDialog> dialog = new TransferDialog(context, app, std::move(items));
    co_await openDialog(dialog.data());
    if (dialog)
        dialog->deleteLater();
}
