#pragma once

// The floating bar over the content area that follows the newest copy job the user has not dismissed, and the
// status look that it shares with the transfers screen.

#include "app_context.h"
#include "core/theme/material_icons.h"

#include <QColor>
#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>

class TransferJob;
class TransferService;
class ToolIconButton;
class QLabel;
class LinearProgress;
class ElidedLabel;

struct TransferStatusLook {
    QColor color;
    QString labelKey;
    Icon icon;
};
enum class TransferStatus;
TransferStatusLook transferStatusLook(TransferStatus status, const QWidget *context);
// Queued or running: the job can still be cancelled.
bool isActive(TransferStatus status);

// Opens a job's destination in the file manager. A folder that does not answer in time is reported with a toast
// over context; other failures are ignored by design.
QCoro::Task<> openTransferDestination(QPointer<QWidget> context, AppContext app, QString folder);

class TransferMiniBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int barWidth = 620;

    explicit TransferMiniBar(AppContext context, QWidget *parent = nullptr);

    // The job shown, or null when the bar is empty.
    std::shared_ptr<TransferJob> job() const { return _job; }
    // The one-line detail beside the status (for tests too); the file name and each number with its unit are
    // isolated runs (U+2066 or U+2068 … U+2069), so the line reads in the interface's direction.
    QString detailText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void changeEvent(QEvent *event) override;

private:
    void _scheduleRefresh();
    void _refresh();
    void _setJob(std::shared_ptr<TransferJob> job);

    AppContext _context;
    std::shared_ptr<TransferJob> _job;
    QMetaObject::Connection _jobConnection;
    QWidget *_panel = nullptr;
    class StatusChip;
    StatusChip *_chip = nullptr;
    QLabel *_status = nullptr;
    ElidedLabel *_detail = nullptr;
    LinearProgress *_progress = nullptr;
    ToolIconButton *_cancel = nullptr;
    ToolIconButton *_openFolder = nullptr;
    ToolIconButton *_dismiss = nullptr;
    bool _refreshQueued = false;
};
