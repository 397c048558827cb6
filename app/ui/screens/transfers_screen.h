#pragma once

// The transfers section: one card per copy job, newest first, with status, progress, counts, speed, time left,
// the file being copied and the per-file errors; cancel, open the destination, clear finished jobs.

#include "app_context.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <memory>

class EmptyState;
class SectionHeader;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class TransferJob;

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
