#pragma once

// The Material controls that Qt lacks, drawn in the theme's colours: an on/off switch, a circular progress
// indicator, a linear progress bar, a one-line elided label and selectable text that wraps anywhere.

#include <QAbstractButton>
#include <QColor>
#include <QLabel>
#include <QWidget>

#include <memory>
#include <optional>

class QTextLayout;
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
    // How the paragraph takes its direction: ownScript from the text's first strong character outside its
    // isolated runs (a sentence of the interface with names and numbers set in as such runs reads in the
    // sentence's own direction); leftToRight for machine text (paths, names, tool output) whatever its
    // script.
    enum class TextFlow { ownScript, leftToRight };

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

// A label of text that wraps at spaces. Under right to left Qt draws a line that ends in a blank shifted
// towards its end by that blank, so its last letter would cross the label's left edge and be cut off; the
// label keeps that much room on its left.
class WrappedLabel : public QLabel {
    Q_OBJECT
public:
    explicit WrappedLabel(QWidget *parent = nullptr);

protected:
    void changeEvent(QEvent *event) override;

private:
    void _keepRoom();
};

// Plain text that wraps at spaces and, where a line has none (a long path), anywhere, so its characters stay
// exactly as given. The mouse selects it (a double click selects all); Ctrl+C and the context menu copy the
// selection as it is. Keys it does not use go on to the widgets around it.
class SelectableText : public QWidget {
    Q_OBJECT
public:
    explicit SelectableText(QWidget *parent = nullptr);
    ~SelectableText() override;
    void setText(const QString &text);
    QString text() const { return _text; }
    QString selectedText() const;
    bool hasSelection() const { return _anchor != _cursor; }
    void selectAll();
    void copy() const;
    // The text of each laid-out line at the current width.
    QStringList shownLines() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void changeEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    // Lays text out at width into layout; returns the height it takes.
    double _layoutInto(QTextLayout &layout, int width) const;
    const QTextLayout &_shown() const;
    int _positionAt(QPointF point) const;
    void _select(int anchor, int cursor);

    QString _text;
    int _anchor = 0;
    int _cursor = 0;
    bool _dragging = false;
    mutable std::unique_ptr<QTextLayout> _layout;
    mutable int _layoutWidth = -1;
};
