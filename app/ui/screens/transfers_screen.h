#pragma once

// The transfers section: one card per copy job, newest first, with status, progress, counts, speed, time
// left, the file being copied and the per-file errors; cancel, open the destination, clear finished jobs.

#include "app_context.h"
#include "models/transfer_file_result.h"

#include <QHash>
#include <QPixmap>
#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <memory>

class EmptyState;
class SectionHeader;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class TransferJob;

// The per-file errors of one job, a line each (an error icon, the file name, " — " and the error), painted
// for the lines in view only: a job that loses the phone fails every item, and its list grows by one line per
// notification without redoing the others.
class TransferErrorList : public QWidget {
    Q_OBJECT
public:
    explicit TransferErrorList(QWidget *parent = nullptr);

    // Takes up the results it has not seen yet; a job's results only ever grow.
    void follow(const QList<TransferFileResult> &results);
    const QStringList &lines() const { return _lines; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;

private:
    int _lineHeight() const;
    int _pitch() const { return _lineHeight() + 4; }
    QFont _font() const;

    QStringList _lines;
    qsizetype _seen = 0;
    QString _language; // of the lines taken up: another language takes them up again
};

class TransfersScreen : public QWidget {
    Q_OBJECT
public:
    explicit TransfersScreen(AppContext context, QWidget *parent = nullptr);

    QPushButton *clearButton() const { return _clear; }
    // The job cards in the order shown.
    QList<QWidget *> cards() const;

private:
    void _scheduleRefresh();
    void _refresh();
    void _restyle();

    AppContext _context;
    SectionHeader *_header;
    QPushButton *_clear;
    QWidget *_divider;
    EmptyState *_empty;
    QScrollArea *_scroll;
    QVBoxLayout *_list;
    QHash<QString, QWidget *> _cards; // by job id
    bool _refreshQueued = false;
};
