#pragma once

// The diagnostics report of the device session (tools, driver, a raw device listing, the last poll error): shown
// as selectable machine text, built again on request, copied to the clipboard.

#include "ui/dialog_host.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>

#include <optional>

class DeviceProvider;
class PlatformAccess;
class QLabel;
class QPushButton;
class QScrollArea;

class DiagnosticsDialog : public AppDialog {
    Q_OBJECT
public:
    static constexpr int contentWidth = 620;
    static constexpr int reportMaxHeight = 340;

    DiagnosticsDialog(QWidget *context, DeviceProvider &device, PlatformAccess *platform);

    // Absent while a report is being built.
    const std::optional<QString> &report() const { return _report; }
    bool isRunning() const { return _running; }

    QWidget *spinner() const { return _spinner; }
    QLabel *reportLabel() const { return _text; }
    QWidget *reportArea() const { return _area; }
    QPushButton *refreshButton() const { return _refreshButton; }
    QPushButton *copyButton() const { return _copyButton; }
    QPushButton *closeButton() const { return _closeButton; }

private:
    // Builds the report; once when the dialog opens and again for each refresh.
    QCoro::Task<> _run();
    void _rebuild();
    void _copy();

    DeviceProvider &_device;
    PlatformAccess *_platform;
    QPointer<QWidget> _context;
    std::optional<QString> _report;
    bool _running = false;
    QLabel *_hint;
    QWidget *_area;
    QWidget *_spinner;
    QScrollArea *_scroll;
    QLabel *_text;
    QPushButton *_refreshButton;
    QPushButton *_copyButton;
    QPushButton *_closeButton;
};

// Opens the dialog over context's window; completes when it closes.
QCoro::Task<> showDiagnosticsDialog(QWidget *context, DeviceProvider &device, PlatformAccess *platform);
