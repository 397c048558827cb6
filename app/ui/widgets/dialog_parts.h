#pragma once

// Pieces that the transfer, delete and backup dialogs share: a tinted note box, a folder path box, a switch row
// with an optional hint, and a thin linear progress bar. Each restyles itself when the theme changes and has
// setters so that a dialog's refresh() updates it in place.

#include "core/theme/material_icons.h"

#include <QColor>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QTimer;
class AppSwitch;

// A box in a tone (fill at 8 %, border at 30 %, radius 12) with an icon in the tone and a text beside it.
class NoteBox : public QWidget {
    Q_OBJECT
public:
    NoteBox(Icon icon, QColor tone, QString text, QWidget *parent = nullptr);
    void setIcon(Icon icon);
    void setTone(const QColor &tone);
    void setText(const QString &text);
    QString text() const { return _text; }
    // Room for extra rows below the text (a switch, for instance).
    QWidget *extra() const { return _extra; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void _restyle();
    Icon _icon;
    QColor _tone;
    QString _text;
    QLabel *_iconLabel;
    QLabel *_label;
    QWidget *_extra;
};

// A folder path in a raised box with a folder icon, both on the start side: monospaced, left to right whatever
// the interface direction, one line cut with an ellipsis.
class PathBox : public QWidget {
    Q_OBJECT
public:
    explicit PathBox(QWidget *parent = nullptr);
    void setText(const QString &text);
    QString text() const { return _text; }
    QSize sizeHint() const override { return {200, 44}; }
    QSize minimumSizeHint() const override { return {80, 44}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString _text;
};

// A switch row: the title (in the danger colour at weight 600 for a danger row) and an optional hint under it,
// the switch at the end. onChanged gets the new value when the user flips it.
class OptionRow : public QWidget {
    Q_OBJECT
public:
    OptionRow(QString title, std::optional<QString> hint, bool value, bool danger,
              std::function<void(bool)> onChanged, QWidget *parent = nullptr);
    void setTitle(const QString &title);
    void setHint(std::optional<QString> hint);
    void setValue(bool value);
    void setEnabled(bool enabled);
    bool value() const;
    AppSwitch *toggle() const { return _switch; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void _restyle();
    QString _title;
    std::optional<QString> _hint;
    bool _danger;
    QLabel *_titleLabel;
    QLabel *_hintLabel;
    AppSwitch *_switch;
    std::function<void(bool)> _onChanged;
};

// A bar with rounded ends: determinate with a value in 0..1, or indeterminate (a sliding segment).
class ActivityBar : public QWidget {
    Q_OBJECT
public:
    ActivityBar(double height, std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);
    void setValue(std::optional<double> value);
    std::optional<double> value() const { return _value; }
    void setColor(std::optional<QColor> color);
    QSize sizeHint() const override { return {200, int(_height)}; }
    QSize minimumSizeHint() const override { return {20, int(_height)}; }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void _syncTimer();
    double _height;
    std::optional<QColor> _color;
    std::optional<double> _value;
    QTimer *_timer;
    double _phase = 0;
};

// The monospaced font for machine text ("Consolas" or its stand-in) at a pixel size.
QFont machineFont(double pixelSize);
// Whether the interface is in Persian (digits, dates and units then follow it).
bool interfaceIsPersian();
