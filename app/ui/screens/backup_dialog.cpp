/*
 * Runs the dialog that loads the phone's photo database: an introduction for choosing the backup
 * folder and options, a progress view, a password step for encrypted backups, and a failed or done
 * view. Each view is derived afresh from the device provider's load state in _refresh, and bursts
 * of changes collapse into one zero-delay refresh through _scheduleRefresh. The work runs in
 * coroutines (_refreshRoot, _pickRoot, _start, _startWithPassword) that take a QPointer to the
 * dialog and check it after each await, because the dialog may close or switch phones meanwhile.
 * LogBox keeps the whole load's log across steps that restart it, and LinesLabel shows the
 * progress message in at most two lines.
 */
#include "ui/screens/backup_dialog.h"

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "models/photo_database.h"
#include "models/process_output.h"
#include "providers/device_provider.h"
#include "providers/settings_provider.h"
#include "services/backup_service.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog_parts.h"

#include <QAction>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

// Machine text of at most a few lines, left to right, the last shown line cut with an ellipsis.
class LinesLabel : public QWidget {
public:
    // maxLines caps how many lines are drawn. The expanding width lets the layout decide the
    // width, and the line count, and so the height, follow from it.
    LinesLabel(int maxLines, QWidget *parent = nullptr) : QWidget(parent), _maxLines(maxLines) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    void setText(const QString &text) {
        if (text == _text)
            return;
        _text = text;
        updateGeometry();
        update();
    }
    QString text() const { return _text; }
    void setStyle(const QFont &font, const QColor &color) {
        _font = font;
        _color = color;
        updateGeometry();
        update();
    }
    // The height is the number of laid-out lines at the current width times the line spacing,
    // rounded up. For example, 2 lines at 16.5 px spacing give ceil(33.0) = 33. The width of 200
    // is only a preference.
    QSize sizeHint() const override { return {200, int(std::ceil(_lines(width()).size() * _lineHeight()))}; }
    QSize minimumSizeHint() const override { return {40, sizeHint().height()}; }
    // With height-for-width, layouts ask heightForWidth, so the label grows or shrinks to the
    // number of wrapped lines that the offered width produces.
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int w) const override { return int(std::ceil(_lines(w).size() * _lineHeight())); }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setFont(_font);
        p.setPen(_color);
        double y = 0;
        // Each line gets its own row of one line spacing. Lines are forced left to right whatever
        // the widget's direction, since the text is machine output.
        for (const QString &line : _lines(width())) {
            p.drawText(QRectF(0, y, width(), _lineHeight()), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextForceLeftToRight,
                       line);
            y += _lineHeight();
        }
    }

private:
    double _lineHeight() const { return QFontMetricsF(_font).lineSpacing(); }
    // Breaks the text with QTextLayout at the given width and trims each line. When maxLines - 1
    // lines are already kept, the line being laid out takes all the remaining text from its start
    // instead, simplified so that newlines become spaces, and cut with an ellipsis at the width.
    // Empty text or a width of zero or less gives no lines and so a height of 0.
    QStringList _lines(int width) const {
        QStringList out;
        if (_text.isEmpty() || width <= 0)
            return out;
        QTextLayout layout(_text, _font);
        QTextOption option;
        option.setTextDirection(Qt::LeftToRight);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        for (;;) {
            QTextLine line = layout.createLine();
            if (!line.isValid())
                break;
            // The width must be set before textStart and textLength are read, because setting it
            // is what decides where this line breaks.
            line.setLineWidth(width);
            // With maxLines 2, the first line is kept as laid out, and the second holds everything
            // after it, elided. With maxLines 1, the whole text is elided onto a single line.
            if (out.size() == _maxLines - 1) {
                out << QFontMetricsF(_font).elidedText(_text.mid(line.textStart()).simplified(), Qt::ElideRight, width);
                break;
            }
            out << _text.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        return out;
    }
    int _maxLines;
    QString _text;
    QFont _font;
    QColor _color;
};

// The load's log: a toggle, and when open a box 180 high with the lines in the order they came, so that a
// tool's lines read as the tool wrote them, kept scrolled to the newest unless the user scrolled up to read.
// It keeps the log of the whole load: where a step of the load starts over with an empty log (asking for the
// password, starting the backup), the lines before it stay.
class LogBox : public QWidget {
public:
    // The toggle only reports the click through onToggle. Whether the box is open is decided by
    // the caller and passed to show().
    explicit LogBox(std::function<void()> onToggle, QWidget *parent = nullptr) : QWidget(parent) {
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(8);
        toggle = new QPushButton;
        AppTheme::setButtonKind(toggle, ButtonKind::text);
        QObject::connect(toggle, &QPushButton::clicked, this, [onToggle] { onToggle(); });
        auto *row = new QHBoxLayout;
        row->addWidget(toggle);
        row->addStretch(1);
        layout->addLayout(row);
        lines = new QPlainTextEdit;
        lines->setReadOnly(true);
        lines->setLayoutDirection(Qt::LeftToRight);
        lines->setFixedHeight(180);
        lines->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        // A long unbroken run (a path, a flood of output) breaks inside the box.
        lines->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        lines->setFont(machineFont(11));
        layout->addWidget(lines);
    }
    // Texts, icon and style sheet are set again on every call, because the language or theme may
    // have changed since the last one. The text itself is replaced only when the lines differ from
    // those shown.
    void show(const QStringList &log, bool open) {
        toggle->setText(::tr(QStringLiteral("backup.log")));
        toggle->setIcon(MaterialIcons::icon(open ? Icon::expandLess : Icon::expandMore,
                                            AppThemeX::colors(this).primary, 18));
        // The box counts as opening only on the call that makes a hidden box visible. That call
        // jumps to the newest line even when the log is unchanged.
        const bool opening = open && lines->isHidden();
        lines->setVisible(open);
        const bool dark = AppThemeX::isDark(this);
        const AppTokens &t = AppThemeX::tokens(this);
        const QColor fill = dark ? QColor(0, 0, 0, qRound(255 * 0.4)) : t.raised;
        // The rule names the machine font too: a style sheet's font wins over setFont.
        const QFont mono = machineFont(11);
        lines->setStyleSheet(QStringLiteral("QPlainTextEdit { background-color: %1; border: 1px solid %2;"
                                            " border-radius: 10px; padding: 10px; color: %3;"
                                            " font-family: \"%4\"; font-size: %5px; font-weight: 400; }")
                                 .arg(fill.name(QColor::HexArgb), t.border.name(QColor::HexArgb),
                                      AppThemeX::colors(this).onSurface.name(QColor::HexArgb), mono.family())
                                 .arg(mono.pixelSize()));
        // If the lines are unchanged, the text and the scroll position are left alone, so a user
        // reading older lines is not moved.
        if (log == _shown) {
            if (opening)
                _toNewest();
            return;
        }
        QScrollBar *bar = lines->verticalScrollBar();
        // The box sticks to the bottom when it has just opened, when it had nothing before, or
        // when it was already at the bottom. Otherwise the old scroll value is restored after
        // setPlainText resets it. For example, a user at 40 of 300 stays at 40 when a line
        // arrives.
        const bool atNewest = opening || _shown.isEmpty() || bar->value() >= bar->maximum();
        const int kept = bar->value();
        _shown = log;
        lines->setPlainText(log.join(QLatin1Char('\n')));
        if (atNewest)
            _toNewest();
        else
            bar->setValue(kept);
    }
    // Reads back what the box shows, split on newlines, with empty lines dropped.
    QStringList shownLines() const { return lines->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts); }

    // Called at every change of the load's state, so that no start over of its log goes unseen.
    void follow(const QStringList &log) {
        // A log that goes from some lines to none marks a step starting over. Its lines move to
        // _earlier, which keeps only the newest kLines. For example, 390 earlier lines plus 20
        // current ones make 410, cut to the last 400.
        if (log.isEmpty() && !_current.isEmpty()) {
            _earlier += _current;
            if (_earlier.size() > kLines)
                _earlier = _earlier.mid(_earlier.size() - kLines);
        }
        _current = log;
    }
    // A new load: its log starts empty.
    void restart() {
        // Clears both parts. The caller uses this when the dialog starts a fresh load or follows
        // another phone.
        _earlier.clear();
        _current.clear();
    }
    // The lines of the whole load, oldest first, at most as many as the load itself keeps.
    QStringList whole() const {
        // The earlier steps come first, then the current step, and only the newest kLines survive.
        // This is the list that show() is given.
        QStringList out = _earlier + _current;
        return out.size() > kLines ? out.mid(out.size() - kLines) : out;
    }

    QPushButton *toggle;
    QPlainTextEdit *lines;

private:
    // The newest line in sight, now and once the box has its width (a hidden box lays out on showing).
    void _toNewest() {
        // Scrolls now and again on the next event loop turn, because a box that was just shown
        // only gets its final scroll range after layout. The timer is tied to the box, so it does
        // not run if the box is gone.
        lines->moveCursor(QTextCursor::End);
        lines->verticalScrollBar()->setValue(lines->verticalScrollBar()->maximum());
        QTimer::singleShot(0, lines, [box = lines] {
            box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
        });
    }

    // The cap on lines kept across steps and on lines shown.
    static constexpr qsizetype kLines = 400;
    QStringList _shown;
    QStringList _earlier; // lines of earlier steps of this load
    QStringList _current; // the load's log as it stands
};

namespace {

QLabel *wrapped() {
    auto *l = new QLabel;
    l->setWordWrap(true);
    return l;
}

// Stacks the parts into one page, adds it to the layout and appends it to pages. The order of the
// page() calls sets the indices that _showPage uses: 0 introduction, 1 progress, 2 password, 3
// failed, 4 done.
QWidget *page(QList<QWidget *> &pages, QVBoxLayout *into, std::initializer_list<QWidget *> parts) {
    auto *w = new QWidget;
    auto *layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    for (QWidget *part : parts)
        layout->addWidget(part);
    into->addWidget(w);
    pages.append(w);
    return w;
}

// A load that ended with an error instead of a final phase would leave the dialog waiting: show it failed.
void failUnlessSettled(DeviceProvider *device, const std::exception &e) {
    // A phase that is already failed, cancelled or done is left as it is, so an exception thrown
    // after the provider recorded its own outcome does not overwrite that outcome.
    const DbPhase phase = device->dbState.phase();
    if (phase != DbPhase::failed && phase != DbPhase::cancelled && phase != DbPhase::done)
        device->failDbLoad(QString::fromUtf8(e.what()), exceptionReason(e));
}

} // namespace

// ---- texts ----

QString BackupDialog::phaseText(const DbLoadState &state, bool fa) {
    // Only backingUp with a known, positive percent shows a number. The percent is a fraction, so
    // 0.42 is shown as 42. A percent that is missing, NaN or 0 reads as starting, and phases not
    // listed here read as preparing.
    switch (state.phase()) {
    case DbPhase::readingDevice:
        return ::tr(QStringLiteral("backup.reading_device"));
    case DbPhase::backingUp: {
        const std::optional<double> percent = state.percent();
        if (percent && !std::isnan(*percent) && *percent > 0)
            return ::tr(QStringLiteral("backup.receiving"),
                        {{QStringLiteral("percent"), Fmt::percent(*percent * 100, fa)}});
        return ::tr(QStringLiteral("backup.starting"));
    }
    case DbPhase::parsing:
        return ::tr(QStringLiteral("backup.parsing"));
    default:
        return ::tr(QStringLiteral("backup.preparing"));
    }
}

QString BackupDialog::finishedText(qint64 assets, qint64 albums, qint64 hidden, bool fa) {
    // Each count goes through trCount, which picks the plural form for n, and the number itself is
    // formatted according to fa.
    const auto counted = [fa](const char *key, qint64 n) {
        return trCount(QString::fromLatin1(key), n, {{QStringLiteral("count"), Fmt::number(n, fa)}});
    };
    return ::tr(QStringLiteral("backup.finished"), {{QStringLiteral("assets"), counted("common.items", assets)},
                                                    {QStringLiteral("albums"), counted("backup.albums_count", albums)},
                                                    {QStringLiteral("hidden"), counted("backup.hidden_count", hidden)}});
}

namespace {

// The translation of a failure's word; none for a text that came as it is (a tool's output, an error).
std::optional<QString> failureKey(const QString &error) {
    // Only these three exact words have translations. Any other error text is shown as it came.
    if (error == QStringLiteral("wrong_password"))
        return QStringLiteral("backup.wrong_password");
    if (error == QStringLiteral("manifest_encrypted"))
        return QStringLiteral("backup.manifest_encrypted");
    if (error == QStringLiteral("backup_failed"))
        return QStringLiteral("backup.failed");
    return std::nullopt;
}

} // namespace

QString BackupDialog::failureText(const DbLoadState &state) {
    // A cancelled load has no failure text, so the failed view hides its detail when the load was
    // cancelled.
    if (state.phase() != DbPhase::failed)
        return {};
    const QString error = state.error().value_or(QString());
    if (error == QStringLiteral("backup_failed")) {
        // The title already says the backup failed: the body names why, in the tool's own lines and order.
        QStringList reason;
        // Keeps the log lines that isBackupFailureLine accepts, in log order. If none match, the
        // last log line stands in. If the log is empty, the text falls through to the translated
        // word for backup_failed.
        for (const QString &line : state.log())
            if (isBackupFailureLine(line))
                reason << line;
        if (reason.isEmpty() && !state.log().isEmpty())
            reason << state.log().last();
        if (!reason.isEmpty())
            return outputExcerpt(reason.join(QLatin1Char('\n')));
    }
    if (const std::optional<QString> key = failureKey(error))
        return ::tr(*key);
    // Precedence: a known word first, then the error's reason, then an excerpt of the raw error.
    if (!state.errorReason().isEmpty())
        return state.errorReason().shown();
    // Tool output may run to megabytes, which a wrapping label would lay out whole.
    return outputExcerpt(error);
}

// ---- BackupDialog ----

BackupDialog::BackupDialog(QWidget *context, AppContext app)
    : AppDialog(context, DialogOptions{.maxWidth = 600, .maxHeight = 0, .dismissOnOutsideClick = false, .sizeAnimationMs = 200}), _app(app) {
    // The dialog's width is capped at 600, it has no height cap, and a click outside does not
    // close it.
    setObjectName(QStringLiteral("backupDialog"));
    QVBoxLayout *b = body();
    b->setSpacing(14);
    _header = new DialogHeader(Icon::visibilityOff, QString());
    b->addWidget(_header);
    auto *pagesBox = new QWidget;
    auto *pagesLayout = new QVBoxLayout(pagesBox);
    pagesLayout->setContentsMargins(0, 0, 0, 0);
    pagesLayout->setSpacing(0);
    b->addWidget(pagesBox);

    // Introduction.
    _intro = wrapped();
    _direct = new NoteBox(Icon::bolt, AppThemeX::tokens().success, QString());
    auto *sizeRow = new QWidget;
    auto *sizeLayout = new QHBoxLayout(sizeRow);
    sizeLayout->setContentsMargins(0, 0, 0, 0);
    sizeLayout->setSpacing(8);
    _sizeIcon = new QLabel;
    _sizeIcon->setFixedSize(18, 18);
    _sizeWarning = wrapped();
    sizeLayout->addWidget(_sizeIcon, 0, Qt::AlignTop);
    sizeLayout->addWidget(_sizeWarning, 1);
    _locationLabel = new QLabel;
    auto *locationRow = new QWidget;
    auto *locationLayout = new QHBoxLayout(locationRow);
    locationLayout->setContentsMargins(0, 0, 0, 0);
    locationLayout->setSpacing(10);
    _location = new PathBox;
    _browse = new QPushButton;
    AppTheme::setButtonKind(_browse, ButtonKind::outlined);
    connect(_browse, &QPushButton::clicked, this, [this] { _pickRoot(this); });
    locationLayout->addWidget(_location, 1);
    locationLayout->addWidget(_browse);
    _locationNote = new NoteBox(Icon::warningAmber, AppThemeX::tokens().warning, QString());
    _existing = new NoteBox(Icon::checkCircleOutline, AppThemeX::tokens().success, QString());
    // Each OptionRow stores its choice and schedules a refresh. For this one the start button's
    // label and icon depend on _useExisting.
    _useExistingRow = new OptionRow(QString(), std::nullopt, false, false, [this](bool on) {
        _useExisting = on;
        _scheduleRefresh();
    });
    // The reuse switch sits inside the note about a found backup, so it is visible only when
    // _hasExisting is true.
    _existing->extra()->layout()->addWidget(_useExistingRow);
    _existing->extra()->show();
    _deleteAfterRow = new OptionRow(QString(), std::nullopt, false, false, [this](bool on) {
        _deleteAfter = on;
        _scheduleRefresh();
    });
    page(_pages, pagesLayout,
         {_intro, _direct, sizeRow, _locationLabel, locationRow, _locationNote, _existing, _deleteAfterRow});

    // Progress.
    _phase = wrapped();
    _bar = new ActivityBar(8);
    _message = new LinesLabel(2);
    _noDevice = wrapped();
    page(_pages, pagesLayout, {_phase, _bar, _message, _noDevice});

    // Password step.
    _passwordHint = wrapped();
    _passwordLabel = new QLabel;
    _password = new QLineEdit;
    // The field hides what is typed and has no input method and no context menu.
    _password->setEchoMode(QLineEdit::Password);
    _password->setStyleSheet(QStringLiteral("QLineEdit { lineedit-password-character: 8226; }"));
    _password->setAttribute(Qt::WA_InputMethodEnabled, false);
    _password->setContextMenuPolicy(Qt::NoContextMenu);
    _password->setMinimumHeight(44);
    _password->addAction(MaterialIcons::icon(Icon::key, AppThemeX::tokens().muted, 18), QLineEdit::LeadingPosition);
    // Pressing Enter in the field starts the same way as the run button does.
    connect(_password, &QLineEdit::returnPressed, this, [this] { _startWithPassword(this); });
    _keepRow = new OptionRow(QString(), std::nullopt, _keepEncryption, false, [this](bool on) {
        _keepEncryption = on;
        _scheduleRefresh();
    });
    page(_pages, pagesLayout, {_passwordHint, _passwordLabel, _password, _keepRow});

    // Failed and done.
    _detail = new SelectableText;
    _detail->setObjectName(QStringLiteral("backupDetail"));
    page(_pages, pagesLayout, {_detail});
    _finished = wrapped();
    page(_pages, pagesLayout, {_finished});

    _log = new LogBox([this] { _toggleLog(); });
    b->addWidget(_log);
    b->addStretch(1);

    // Buttons of every view; refresh shows those of the current one.
    _cancel = new QPushButton;
    AppTheme::setButtonKind(_cancel, ButtonKind::text);
    connect(_cancel, &QPushButton::clicked, this, [this] { reject(); });
    _startButton = new GradientButton(QString(), Icon::backup);
    _cancelLoad = new QPushButton;
    AppTheme::setButtonKind(_cancelLoad, ButtonKind::outlined);
    // Only asks the provider to cancel. The phase change that follows arrives through the changed
    // signal like any other.
    connect(_cancelLoad, &QPushButton::clicked, this, [this] {
        if (_app.device)
            _app.device->cancelDbLoad();
    });
    _runPassword = new GradientButton(QString(), Icon::backup, [this] { _startWithPassword(this); });
    _close = new QPushButton;
    AppTheme::setButtonKind(_close, ButtonKind::text);
    connect(_close, &QPushButton::clicked, this, [this] { reject(); });
    _retry = new GradientButton(QString(), Icon::refresh, [this] { _retryLoad(); });
    _doneButton = new GradientButton(QString(), Icon::check, [this] { accept(); });
    footer()->addStretch(1);
    for (QWidget *button : std::initializer_list<QWidget *>{_cancelLoad, _cancel, _close, _startButton, _runPassword,
                                                             _retry, _doneButton})
        footer()->addWidget(button);

    // Closing clears the password and drops the adopt listener. The destructor does the same, and
    // both steps are harmless to repeat.
    connect(this, &AppDialog::finished, this, [this] { _closed(); });
    if (Localization *loc = Localization::current())
        connect(loc, &ChangeNotifier::changed, this, [this] {
            if (_app.device)
                _log->follow(_app.device->dbState.shownLog());
            _scheduleRefresh();
        });
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _scheduleRefresh(); });
    if (_app.device) {
        // Records which phone the session has, so that _followPhone can tell when the window moves
        // to another one.
        _phone = _phoneOfSession();
        connect(_app.device, &ChangeNotifier::changed, this, [this] {
            // The order matters: _followPhone may restart the log for a new phone before follow
            // records that phone's current log.
            _followPhone();
            _log->follow(_app.device->dbState.shownLog());
            _scheduleRefresh();
        });
    }

    // A load already running when the dialog opens is adopted: the dialog shows its progress, and
    // _adopt watches for it to end.
    if (_app.device && _app.device->dbState.busy()) {
        _started = true;
        _log->follow(_app.device->dbState.shownLog());
        _adopt();
    } else if (_app.device) {
        // After the first frame, so that a previous result or log is not shown.
        QTimer::singleShot(0, this, [this] {
            if (!isFinished() && _app.device && !_app.device->dbState.busy() && !_started) {
                _log->restart();
                _app.device->resetDbState();
            }
        });
    }
    // The first refresh runs at once so that the dialog opens fully built, and the backup folder
    // is then looked up in the background.
    _refresh();
    _refreshRoot(this);
}

BackupDialog::~BackupDialog() { _closed(); }

QPushButton *BackupDialog::logToggle() const { return _log->toggle; }
QPlainTextEdit *BackupDialog::logLines() const { return _log->lines; }

void BackupDialog::_closed() {
    QObject::disconnect(_adoptListener);
    _password->clear(); // the password is not kept once the dialog is closed
}

void BackupDialog::_adopt() {
    DeviceProvider *device = _app.device;
    // A one-shot listener. It ignores changes while the load is busy and disconnects at the first
    // change that is not busy. Only an idle ending sends the dialog back to the introduction. A
    // failed or done ending keeps _started, so those views show.
    _adoptListener = connect(device, &ChangeNotifier::changed, this, [this, device] {
        if (device->dbState.busy())
            return;
        QObject::disconnect(_adoptListener);
        if (!isFinished() && device->dbState.phase() == DbPhase::idle) {
            _started = false;
            _directReadDone = true; // the direct read just ended without a result
            _scheduleRefresh();
        }
    });
}

BackupDialog::Phone BackupDialog::_phoneOfSession() const {
    // Either a new session generation or another selected device counts as a different phone.
    return {_app.device->generation(), _app.device->selectedUdid};
}

void BackupDialog::_followPhone() {
    const Phone now = _phoneOfSession();
    if (now == _phone)
        return;
    _phone = now;
    // The old phone's log is dropped before anything else is shown.
    _log->restart();
    // The session let go of its phone or took another one, as the window shows: what the dialog showed or
    // found belongs to the old one, and the new one starts from the introduction.
    QObject::disconnect(_adoptListener);
    _started = false;
    _directReadDone = false;
    _refreshRoot(this);
}

BackupDialog::View BackupDialog::_viewOfState() const {
    // Before a start, the dialog always shows the introduction. After one, the phase decides.
    // Every phase not listed, idle included, shows progress, where an idle phase counts as stuck.
    if (!_started || !_app.device)
        return View::introduction;
    switch (_app.device->dbState.phase()) {
    case DbPhase::needPassword:
        return View::password;
    case DbPhase::done:
        return View::done;
    case DbPhase::failed:
    case DbPhase::cancelled:
        return View::failed;
    default:
        return View::progress;
    }
}

void BackupDialog::_scheduleRefresh() {
    // std::exchange sets the flag and returns its old value, so only the first call in a turn
    // queues a refresh. _refresh clears the flag first, so changes made during a refresh queue
    // another one.
    if (std::exchange(_refreshScheduled, true))
        return;
    QTimer::singleShot(0, this, [this] { _refresh(); });
}

void BackupDialog::_showPage(int index) {
    // Shows only the page at index. An index outside the range hides every page.
    for (int i = 0; i < _pages.size(); ++i)
        _pages[i]->setVisible(i == index);
}

void BackupDialog::_toggleLog() {
    _logOpen = !_logOpen;
    // Refreshes at once instead of scheduling, so the box opens or closes with the click.
    _refresh();
}

void BackupDialog::_refresh() {
    _refreshScheduled = false;
    const bool fa = interfaceIsPersian();
    const TextTheme &text = AppThemeX::text(this);
    const AppTokens &tokens = AppThemeX::tokens(this);
    const ColorScheme &colors = AppThemeX::colors(this);
    // A copy of the state, so the whole refresh reads one consistent snapshot. Without a device,
    // the default state is used.
    const DbLoadState state = _app.device ? _app.device->dbState : DbLoadState();
    const View v = _viewOfState();
    _shownView = v;
    // While the load runs only the dialog's own buttons may close it, and the progress view has none.
    setBusy(state.busy() || _passwordBusy);

    for (QWidget *button : std::initializer_list<QWidget *>{_cancelLoad, _cancel, _close, _startButton, _runPassword,
                                                             _retry, _doneButton})
        button->hide();
    const TextStyle bodyText = text.bodyLarge.withColor(colors.onSurface).withHeight(1.6);

    switch (v) {
    case View::introduction: {
        _showPage(0);
        _header->setIcon(Icon::visibilityOff);
        _header->setTone(std::nullopt);
        _header->setTitle(::tr(QStringLiteral("backup.title")));
        bodyText.applyTo(_intro, ::tr(QStringLiteral("backup.intro")));
        _direct->setTone(tokens.success);
        _direct->setText(::tr(QStringLiteral("backup.direct_first")));
        _sizeIcon->setPixmap(MaterialIcons::pixmap(Icon::schedule, tokens.warning, 18, devicePixelRatioF()));
        text.bodySmall.withColor(tokens.muted).withHeight(1.5).applyTo(_sizeWarning, ::tr(QStringLiteral("backup.size_warning")));
        text.labelLarge.withColor(colors.onSurface).withWeight(600).applyTo(_locationLabel, ::tr(QStringLiteral("backup.location")));
        // The field reads loading while the look is pending or no folder has been resolved yet.
        // Once an answer or timeout arrives, it shows the folder that was asked about.
        _location->setText(_rootLook == RootLook::pending || !_rootAsked
                               ? ::tr(QStringLiteral("common.loading"))
                               : *_rootAsked);
        _browse->setText(::tr(QStringLiteral("common.browse")));
        // The warning shows only when the folder did not answer in time or its manifest is not a
        // file, with text matching that case.
        _locationNote->setVisible(_rootLook == RootLook::noAnswer || _rootLook == RootLook::notAFile);
        _locationNote->setTone(tokens.warning);
        _locationNote->setText(::tr(_rootLook == RootLook::notAFile
                                        ? QStringLiteral("backup.manifest_not_file")
                                        : QStringLiteral("backup.location_unreachable")));
        _existing->setVisible(_hasExisting);
        _existing->setTone(tokens.success);
        _existing->setText(::tr(QStringLiteral("backup.existing_found"),
                                {{QStringLiteral("time"), _existingTime ? Fmt::date(_existingTime, fa, true) : QString()}}));
        _useExistingRow->setTitle(::tr(QStringLiteral("backup.use_existing")));
        _useExistingRow->setValue(_useExisting);
        _deleteAfterRow->setTitle(::tr(QStringLiteral("backup.delete_after")));
        _deleteAfterRow->setValue(_deleteAfter);
        _cancel->setText(::tr(QStringLiteral("common.cancel")));
        _cancel->show();
        _startButton->setLabel(::tr(_useExisting ? QStringLiteral("backup.reuse") : QStringLiteral("backup.run")));
        _startButton->setIcon(_useExisting ? Icon::folderOpen : Icon::backup);
        // Without a usable folder, the start button gets no handler, so pressing it does nothing.
        if (_backupRoot)
            _startButton->setOnPressed([this] { _start(this); });
        else
            _startButton->setOnPressed({});
        _startButton->show();
        break;
    }
    case View::progress: {
        _showPage(1);
        _header->setIcon(Icon::backup);
        _header->setTone(std::nullopt);
        _header->setTitle(::tr(QStringLiteral("backup.title")));
        text.titleSmall.withColor(colors.onSurface).withWeight(700).applyTo(_phase, phaseText(state, fa));
        const std::optional<double> percent = state.percent();
        // This uses the same test as phaseText, so the bar shows a fraction exactly when the text
        // shows a percent. Otherwise the bar is indeterminate.
        const bool determinate = state.phase() == DbPhase::backingUp && percent && !std::isnan(*percent) && *percent > 0;
        _bar->setValue(determinate ? percent : std::nullopt);
        _message->setStyle(machineFont(text.bodySmall.size), tokens.muted);
        // The message is cut to an excerpt first, because a tool's output may be very long.
        // LinesLabel then fits it into two lines.
        _message->setText(shownFailure(outputExcerpt(state.message()), state.messageReason()));
        _message->setVisible(!state.message().isEmpty());
        // Nothing could start (no phone selected): say so and offer a way out.
        const bool stuck = !state.busy() && state.phase() == DbPhase::idle && !_starting;
        _noDevice->setVisible(stuck);
        _bar->setVisible(!stuck);
        if (stuck) {
            text.bodyMedium.withColor(tokens.warning).withHeight(1.5).applyTo(_noDevice, ::tr(QStringLiteral("backup.no_device")));
            _close->setText(::tr(QStringLiteral("common.close")));
            _close->show();
        }
        // Cancel is offered only while reading the device or backing up, not while parsing.
        if (state.phase() == DbPhase::backingUp || state.phase() == DbPhase::readingDevice) {
            _cancelLoad->setText(::tr(QStringLiteral("common.cancel")));
            _cancelLoad->setIcon(MaterialIcons::icon(Icon::stop, colors.primary, 18));
            _cancelLoad->show();
        }
        break;
    }
    case View::password: {
        _showPage(2);
        _header->setIcon(Icon::lock);
        _header->setTone(tokens.warning);
        _header->setTitle(::tr(QStringLiteral("backup.encrypted_title")));
        bodyText.applyTo(_passwordHint, ::tr(QStringLiteral("backup.encrypted_hint")));
        text.labelLarge.withColor(colors.onSurface).withWeight(600).applyTo(_passwordLabel, ::tr(QStringLiteral("backup.password")));
        _password->setPlaceholderText(::tr(QStringLiteral("backup.password")));
        _password->setEnabled(!_passwordBusy);
        _keepRow->setTitle(::tr(QStringLiteral("backup.keep_encryption")));
        _keepRow->setValue(_keepEncryption);
        _keepRow->setEnabled(!_passwordBusy);
        _cancel->setText(::tr(QStringLiteral("common.cancel")));
        _cancel->show();
        _runPassword->setLabel(::tr(QStringLiteral("backup.run")));
        _runPassword->setLoading(_passwordBusy);
        _runPassword->show();
        if (!_passwordBusy && !_password->hasFocus())
            QTimer::singleShot(0, _password, [field = QPointer<QLineEdit>(_password)] {
                if (field && field->isVisible())
                    field->setFocus();
            });
        break;
    }
    case View::failed: {
        _showPage(3);
        const bool cancelled = state.phase() == DbPhase::cancelled;
        _header->setIcon(cancelled ? Icon::block : Icon::error);
        _header->setTone(cancelled ? tokens.muted : tokens.danger);
        _header->setTitle(::tr(cancelled ? QStringLiteral("backup.cancelled") : QStringLiteral("backup.failed")));
        const QString detail = failureText(state);
        // A tool's text reads left to right in its machine face, and a long unbroken run of it breaks inside
        // the card; a sentence follows the interface.
        const std::optional<QString> word = failureKey(state.error().value_or(QString()));
        // A detail equal to the translation of the error's word, or to its reason, is a sentence
        // in the interface's face and direction. Anything else is tool text. For example,
        // backup_failed with matching log lines gives an excerpt, which is tool text, while an
        // empty log gives the translated word, which is a sentence.
        const bool sentence = (word && detail == ::tr(*word)) ||
                              (!state.errorReason().isEmpty() && detail == state.errorReason().shown());
        const bool toolText = !sentence;
        TextStyle detailStyle = text.bodyLarge.withColor(colors.onSurface);
        if (toolText) {
            detailStyle = detailStyle.withFamily(AppFonts::monospaceFamily());
            _detail->setLayoutDirection(Qt::LeftToRight);
        } else {
            _detail->unsetLayoutDirection();
        }
        _detail->setFont(detailStyle.font());
        QPalette detailPalette = _detail->palette();
        detailPalette.setColor(QPalette::WindowText, detailStyle.color);
        _detail->setPalette(detailPalette);
        _detail->setText(detail);
        _detail->setVisible(!detail.isEmpty());
        _close->setText(::tr(QStringLiteral("common.close")));
        _close->show();
        _retry->setLabel(::tr(QStringLiteral("common.retry")));
        _retry->show();
        break;
    }
    case View::done: {
        _showPage(4);
        _header->setIcon(Icon::checkCircle);
        _header->setTone(tokens.success);
        _header->setTitle(::tr(QStringLiteral("common.done")));
        const std::shared_ptr<const PhotoDatabase> db = _app.device ? _app.device->photoDb : nullptr;
        // Only albums with positive ids are counted, so the built-in albums with negative ids are
        // left out.
        int albums = 0;
        if (db)
            for (const Album &album : db->albums)
                if (album.id > 0)
                    ++albums;
        bodyText.applyTo(_finished,
                         finishedText(db ? db->assets.size() : 0, albums, db ? db->hiddenCount() : 0, fa));
        _doneButton->setLabel(::tr(QStringLiteral("common.close")));
        _doneButton->show();
        break;
    }
    }
    // The log appears only once a load has begun. It always shows the whole load's lines, not just
    // the current step's.
    const bool withLog = v == View::progress || v == View::failed || v == View::done;
    _log->setVisible(withLog);
    if (withLog)
        _log->show(_log->whole(), _logOpen);
}

QCoro::Task<> BackupDialog::_refreshRoot(QPointer<BackupDialog> self) {
    SettingsProvider *settings = self->_app.settings;
    DeviceProvider *device = self->_app.device;
    // Each lookup takes a new round number. A result or timeout from an older round no longer
    // matches _lookRound and is ignored.
    const int round = ++self->_lookRound;
    self->_backupRoot.reset();
    self->_rootLook = RootLook::pending;
    self->_scheduleRefresh();
    if (!device)
        co_return;
    // The folder may sit on a disk or share that does not answer, and the default one is made before it is
    // looked at: past the bound, which covers both, the dialog says so, and an answer that comes later still
    // counts.
    QTimer::singleShot(device->backups.folderLookBound, self.data(), [dialog = self.data(), round] {
        if (dialog->_lookRound == round && dialog->_rootLook == RootLook::pending) {
            dialog->_rootLook = RootLook::noAnswer;
            dialog->_scheduleRefresh();
        }
    });
    QString root;
    try {
        root = co_await settings->resolveBackupDir();
    } catch (...) {
        co_return; // stays "loading"; Browse can still choose a folder
    }
    // The dialog may be gone, closed, or looking again after each await. In any of these cases
    // this lookup stops.
    if (!self || self->isFinished() || self->_lookRound != round)
        co_return;
    const std::optional<QString> udid = device->selectedUdid;
    self->_rootAsked = root;
    self->_scheduleRefresh();
    BackupFolderLook look;
    try {
        look = co_await device->backups.lookAtBackupFolder(root, udid.value_or(QString()));
    } catch (...) {
        co_return; // no thread to look with: said as no answer once the bound has passed
    }
    if (!self || self->isFinished() || self->_lookRound != round)
        co_return;
    // The device selection is compared with the one the look was asked about, because the
    // selection may change while the folder is being looked at.
    if (device->selectedUdid != udid) {
        _refreshRoot(self); // another phone meanwhile: what was found belongs to the old one
        co_return;
    }
    // Only a manifest that is not a file makes the folder unusable. Otherwise the folder becomes
    // the root to start with.
    const bool usable = look.found != BackupFolderLook::Found::notAFile;
    self->_rootLook = usable ? RootLook::answered : RootLook::notAFile;
    self->_backupRoot = usable ? std::optional<QString>(root) : std::nullopt;
    self->_hasExisting = look.found == BackupFolderLook::Found::backup;
    self->_existingTime = look.time;
    // Reuse is switched on whenever a backup is found, and off otherwise, replacing the earlier
    // choice on each new look.
    self->_useExisting = self->_hasExisting;
    self->_refresh();
}

QCoro::Task<> BackupDialog::_pickRoot(QPointer<BackupDialog> self) {
    PlatformAccess *platform = self->_app.platform;
    SettingsProvider *settings = self->_app.settings;
    if (!platform)
        co_return;
    // A folder that did not answer is still where the picker starts: its own look says so there.
    const std::optional<QString> chosen = co_await platform->pickFolder(
        self, ::tr(QStringLiteral("backup.location")), self->_rootAsked.value_or(QString()));
    if (!chosen || !self || self->isFinished())
        co_return;
    try {
        co_await settings->setBackupDir(*chosen);
    } catch (...) {
        // Not stored; the folder below is still the one resolved.
    }
    if (!self || self->isFinished())
        co_return;
    // Looks at the folder again through settings, so the root shown is whatever settings now
    // resolve.
    co_await _refreshRoot(self);
}

QCoro::Task<> BackupDialog::_start(QPointer<BackupDialog> self) {
    DeviceProvider *device = self->_app.device;
    // Nothing starts while a load is busy or another _start is between its steps.
    if (!device || device->dbState.busy() || self->_starting)
        co_return;
    // The options and the phone are captured now, so changes made while awaiting do not alter this
    // load.
    const bool useExisting = self->_useExisting;
    const bool deleteAfter = self->_deleteAfter;
    const Phone phone = self->_phone;
    // The dialog went back to the introduction for another phone meanwhile: nothing more starts for it.
    const auto gone = [&self, phone] { return !self || self->isFinished() || self->_phone != phone; };
    self->_started = true;
    self->_starting = true;
    // Refreshes at once so that the progress view replaces the introduction before the first
    // await.
    self->_refresh();
    const auto finish = [&self] {
        if (self) {
            self->_starting = false;
            self->_scheduleRefresh();
        }
    };
    // A direct read from the device is tried first, unless the user reuses a backup or a direct
    // read already ran. A direct read that handled the load ends here. An exception counts as not
    // handled.
    if (!useExisting && !self->_directReadDone) {
        bool handled = false;
        try {
            handled = co_await device->loadPhotoDatabaseFromDevice();
        } catch (...) {
            handled = false;
        }
        if (handled || gone()) {
            finish();
            co_return;
        }
        // Marked as tried, so that a retry or a later start goes straight to the backup.
        self->_directReadDone = true;
    }
    bool ready = false;
    try {
        ready = co_await device->prepareDbLoad(useExisting);
    } catch (const std::exception &e) {
        // An exception while preparing is recorded as the load's failure, which shows the failed
        // view.
        device->failDbLoad(QString::fromUtf8(e.what()), exceptionReason(e));
        finish();
        co_return;
    }
    if (gone()) {
        finish();
        co_return;
    }
    if (ready) {
        // _starting is cleared before the long load, so the views follow the provider's state from
        // here on. If preparing did not succeed, finish clears it instead, and an idle phase then
        // shows as stuck.
        self->_starting = false;
        try {
            co_await device->loadPhotoDatabase(deleteAfter, useExisting);
        } catch (const std::exception &e) {
            failUnlessSettled(device, e);
        }
    }
    finish();
}

QCoro::Task<> BackupDialog::_startWithPassword(QPointer<BackupDialog> self) {
    DeviceProvider *device = self->_app.device;
    if (!device || self->_passwordBusy || device->dbState.busy())
        co_return;
    // While this is set, the field, the keep switch and the run button are disabled or loading,
    // and a second press is ignored.
    self->_passwordBusy = true;
    const bool deleteAfter = self->_deleteAfter;
    const bool restore = self->_keepEncryption;
    // The password is copied out of the field for the load. The field is cleared afterwards
    // whether the load succeeded or failed.
    std::optional<QString> password = self->_password->text();
    self->_refresh();
    try {
        co_await device->loadPhotoDatabase(deleteAfter, false, std::move(password), restore);
    } catch (const std::exception &e) {
        failUnlessSettled(device, e);
    }
    if (self) {
        self->_passwordBusy = false;
        self->_password->clear();
        self->_scheduleRefresh();
    }
}

void BackupDialog::_retryLoad() {
    // Starts over at the introduction with an empty log and reset state. _directReadDone is kept,
    // so a retry does not repeat a direct read that already ran.
    _log->restart();
    if (_app.device)
        _app.device->resetDbState();
    _started = false;
    _scheduleRefresh();
}

QCoro::Task<> showBackupDialog(QWidget *context, AppContext app) {
    // Without a context widget, no dialog is shown.
    if (!context)
        co_return;
    QPointer<BackupDialog> dialog = new BackupDialog(context, app);
    co_await openDialog(dialog.data());
    // The dialog is deleted later once openDialog returns, if it still exists.
    if (dialog)
        dialog->deleteLater();
}
