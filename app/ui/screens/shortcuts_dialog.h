#pragma once

// A small reference of the gallery's mouse and keyboard shortcuts: eight rows of an action and its key cap,
// and a button that closes it. It only shows text; the gallery and the preview handle the keys themselves.

#include "ui/dialog_host.h"

#include <QCoroTask>
#include <QList>
#include <QString>

class QLabel;
class GradientButton;

class ShortcutsDialog : public AppDialog {
    Q_OBJECT
public:
    static constexpr int maxWidth = 480;
    static constexpr int maxHeight = 560;

    // One line of the reference: the translation key of the action and its key-cap text in the current language.
    struct Shortcut {
        QString actionKey;
        QString keyCap;
    };
    // The eight shortcuts, in their order.
    static QList<Shortcut> shortcuts();

    explicit ShortcutsDialog(QWidget *context);

    // The rows as shown: action text and key cap.
    QList<QPair<QString, QString>> rows() const;
    QWidget *closeButton() const;

private:
    class Row;
    void _refresh();

    DialogHeader *_header;
    QList<Row *> _rows;
    GradientButton *_close;
};

// Opens the shortcuts reference over context; completes when it closes (Escape, a click outside, Close).
QCoro::Task<> showShortcutsDialog(QWidget *context);
