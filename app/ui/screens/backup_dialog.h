#pragma once

// The backup dialog: loads the phone's photo library database, first by the direct read and, when that is
// impossible, through a device backup (made anew or reused), with the password step for phones whose backups
// are encrypted. It follows the load's state in the device session and never shows or keeps the password.

#include "app_context.h"
#include "models/db_load_state.h"
#include "ui/dialog_host.h"

#include <QCoroTask>
#include <QDateTime>
#include <QPointer>

#include <optional>
#include <utility>

class QLabel;
class SelectableText;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class ActivityBar;
class DialogHeader;
class GradientButton;
class NoteBox;
class OptionRow;
class PathBox;
class LinesLabel;
class LogBox;

class BackupDialog : public AppDialog {
    Q_OBJECT
public:
    enum class View { introduction, progress, password, failed, done };
    // How the look at the backup folder stands: not answered yet, answered, not answered within the bound,
    // or answered with a Manifest.db of this phone that is no regular file.
    enum class RootLook { pending, answered, noAnswer, notAFile };

    BackupDialog(QWidget *context, AppContext app);
    ~BackupDialog() override;

    // The view on screen; it follows the load's state at the next turn of the event loop.
    View view() const { return _shownView; }
    // The backup folder, once it has answered and can take a backup.
    const std::optional<QString> &backupRoot() const { return _backupRoot; }
    RootLook rootLook() const { return _rootLook; }
    bool hasExisting() const { return _hasExisting; }
    bool useExisting() const { return _useExisting; }
    bool deleteAfter() const { return _deleteAfter; }
    bool keepEncryption() const { return _keepEncryption; }
    bool logOpen() const { return _logOpen; }
    bool started() const { return _started; }
    bool directReadDone() const { return _directReadDone; }
    bool passwordBusy() const { return _passwordBusy; }

    // The phase line of the progress view.
    static QString phaseText(const DbLoadState &state, bool fa);
    // The failed view's detail for an error word or text.
    static QString failureText(const DbLoadState &state);
    // The done view's summary: items, albums of the user's own and hidden items, each in its form for its
    // count.
    static QString finishedText(qint64 assets, qint64 albums, qint64 hidden, bool fa);

    DialogHeader *header() const { return _header; }
    PathBox *locationBox() const { return _location; }
    QPushButton *browseButton() const { return _browse; }
    // What is wrong with the backup folder, when something is.
    NoteBox *locationNote() const { return _locationNote; }
    NoteBox *existingBox() const { return _existing; }
    OptionRow *useExistingRow() const { return _useExistingRow; }
    OptionRow *deleteAfterRow() const { return _deleteAfterRow; }
    GradientButton *startButton() const { return _startButton; }
    QLabel *phaseLabel() const { return _phase; }
    ActivityBar *progressBar() const { return _bar; }
    QPushButton *cancelLoadButton() const { return _cancelLoad; }
    QLabel *noDeviceLabel() const { return _noDevice; }
    QLineEdit *passwordField() const { return _password; }
    OptionRow *keepEncryptionRow() const { return _keepRow; }
    GradientButton *runWithPasswordButton() const { return _runPassword; }
    // The failed view's detail: a sentence, or a tool's text broken anywhere inside the card.
    SelectableText *detailLabel() const { return _detail; }
    QLabel *finishedLabel() const { return _finished; }
    QPushButton *logToggle() const;
    QPlainTextEdit *logLines() const;
    QPushButton *cancelButton() const { return _cancel; }
    QPushButton *closeButton() const { return _close; }
    GradientButton *retryButton() const { return _retry; }
    GradientButton *doneButton() const { return _doneButton; }

private:
    // The session's phone as the dialog follows it: the device generation and the selected phone.
    using Phone = std::pair<int, std::optional<QString>>;
    Phone _phoneOfSession() const;
    // Back to the introduction when the session's phone is no longer the one the dialog showed.
    void _followPhone();
    void _scheduleRefresh();
    View _viewOfState() const;
    void _refresh();
    void _adopt();
    void _toggleLog();
    void _showPage(int index);
    static QCoro::Task<> _refreshRoot(QPointer<BackupDialog> self);
    static QCoro::Task<> _pickRoot(QPointer<BackupDialog> self);
    static QCoro::Task<> _start(QPointer<BackupDialog> self);
    static QCoro::Task<> _startWithPassword(QPointer<BackupDialog> self);
    void _retryLoad();
    void _closed();

    AppContext _app;
    std::optional<QString> _backupRoot;
    std::optional<QString> _rootAsked; // the folder looked at last
    RootLook _rootLook = RootLook::pending;
    int _lookRound = 0; // the newest look; the answers of older ones are dropped
    bool _hasExisting = false;
    std::optional<QDateTime> _existingTime;
    bool _useExisting = false;
    bool _deleteAfter = false;
    bool _keepEncryption = true;
    bool _logOpen = false;
    bool _started = false;
    bool _directReadDone = false;
    bool _passwordBusy = false;
    bool _starting = false; // _start is under way
    bool _refreshScheduled = false;
    View _shownView = View::introduction;
    QMetaObject::Connection _adoptListener;
    Phone _phone;

    DialogHeader *_header;
    QList<QWidget *> _pages; // one per view; only the current one shows
    // introduction
    QLabel *_intro;
    NoteBox *_direct;
    QLabel *_sizeIcon;
    QLabel *_sizeWarning;
    QLabel *_locationLabel;
    PathBox *_location;
    QPushButton *_browse;
    NoteBox *_locationNote;
    NoteBox *_existing;
    OptionRow *_useExistingRow;
    OptionRow *_deleteAfterRow;
    // progress
    QLabel *_phase;
    ActivityBar *_bar;
    LinesLabel *_message;
    QLabel *_noDevice;
    // password
    QLabel *_passwordHint;
    QLabel *_passwordLabel;
    QLineEdit *_password;
    OptionRow *_keepRow;
    // failed and done
    SelectableText *_detail;
    QLabel *_finished;
    LogBox *_log;
    // buttons
    QPushButton *_cancel;
    GradientButton *_startButton;
    QPushButton *_cancelLoad;
    GradientButton *_runPassword;
    QPushButton *_close;
    GradientButton *_retry;
    GradientButton *_doneButton;
};

// Opens the backup dialog and completes when it closes.
QCoro::Task<> showBackupDialog(QWidget *context, AppContext app);
