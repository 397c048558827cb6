#pragma once

// The two Material controls that Qt lacks, drawn in the theme's colours: an on/off switch and a circular
// progress indicator.

#include <QAbstractButton>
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
