#pragma once

// The Material controls that Qt lacks, drawn in the theme's colours: an on/off switch, a circular progress
// indicator and a linear progress bar.

#include <QAbstractButton>
#include <QLabel>
#include <QColor>
#include <QWidget>

#include <optional>

class QTimer;

// A switch: a 52 × 32 track, primary with a white thumb when on; the raised colour with an outline in the
// border token when off. Checkable; Space toggles it, as a check box.
class AppSwitch : public QAbstractButton {
    Q_OBJECT
public:
    explicit AppSwitch(QWidget *parent = nullptr);
    QSize sizeHint() const override { return {52, 32}; }

protected:
    void paintEvent(QPaintEvent *event) override;
};

// An indeterminate spinner in color (default: primary), of the given diameter and stroke width.
class CircularProgress : public QWidget {
    Q_OBJECT
public:
    explicit CircularProgress(double diameter = 24, double strokeWidth = 3,
                              std::optional<QColor> color = std::nullopt, QWidget *parent = nullptr);
    void setColor(std::optional<QColor> color);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    double _diameter;
    double _stroke;
    std::optional<QColor> _color;
    QTimer *_timer;
    double _phase = 0;
};

// A determinate progress bar with rounded ends: the track in the border token, the value (0..1) in color.
class LinearProgress : public QWidget {
    Q_OBJECT
public:
    explicit LinearProgress(int thickness, QWidget *parent = nullptr);
    void setValue(double value);
    void setColor(const QColor &color);
    double value() const { return _value; }
    QColor color() const { return _color; }
    QSize sizeHint() const override { return {120, _thickness}; }
    QSize minimumSizeHint() const override { return {16, _thickness}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int _thickness;
    double _value = 0;
    QColor _color;
};

// A one-line label that cuts its text with an ellipsis to the width it gets (the text itself stays whole).
// Alignment follows the layout direction as QLabel's does; the paragraph's direction is set by TextFlow.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    // How the paragraph takes its direction: ownScript from the text's first strong character; leftToRight
    // for machine text (paths, names, tool output) whatever its script; layout from the widget's layout
    // direction, for a sentence of the interface into which names and numbers are set as isolated runs.
    enum class TextFlow { ownScript, leftToRight, layout };

    explicit ElidedLabel(QWidget *parent = nullptr);
    QSize minimumSizeHint() const override;
    // The text as drawn now, ellipsis included.
    QString shownText() const;
    void setTextFlow(TextFlow flow);
    // The direction the paragraph is laid out in now.
    Qt::LayoutDirection paragraphDirection() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    TextFlow _flow = TextFlow::ownScript;
};
