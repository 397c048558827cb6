#pragma once

// What a widget draws as text: every run of text it hands to the painter, with where it goes, recorded by a
// paint device of its own. A run that reads right to left is one item with its text in logical order; the
// order of the items from left to right is the order in which a reader sees them.

#include <QGuiApplication>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainter>
#include <QTextItem>
#include <QTransform>
#include <QWidget>

#include <QRectF>
#include <QRegularExpression>

#include <algorithm>
#include <climits>
#include <cmath>

struct DrawnText {
    QPointF at; // the run's start on the baseline, in the widget's coordinates
    qreal width = 0;
    QString text;
    bool rightToLeft = false; // laid out right to left
};

namespace drawn_detail {

class Engine : public QPaintEngine {
public:
    Engine() : QPaintEngine(QPaintEngine::AllFeatures) {}
    QList<DrawnText> runs;
    bool begin(QPaintDevice *) override { return true; }
    bool end() override { return true; }
    void updateState(const QPaintEngineState &state) override {
        if (state.state() & QPaintEngine::DirtyTransform)
            _transform = state.transform();
    }
    void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
    void drawPath(const QPainterPath &) override {}
    void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
    void drawRects(const QRectF *, int) override {}
    void drawLines(const QLineF *, int) override {}
    void drawEllipse(const QRectF &) override {}
    void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override {}
    void drawTiledPixmap(const QRectF &, const QPixmap &, const QPointF &) override {}
    void drawTextItem(const QPointF &p, const QTextItem &item) override {
        if (!item.text().isEmpty())
            runs << DrawnText{_transform.map(p), item.width(), item.text(),
                              item.renderFlags().testFlag(QTextItem::RightToLeft)};
    }
    Type type() const override { return QPaintEngine::User; }

private:
    QTransform _transform;
};

// The measures of a plain 96 dpi screen of size, for a paint device that records what is drawn.
inline int screenLikeMetric(QPaintDevice::PaintDeviceMetric m, QSize size) {
    switch (m) {
    case QPaintDevice::PdmWidth:
        return size.width();
    case QPaintDevice::PdmHeight:
        return size.height();
    case QPaintDevice::PdmWidthMM:
        return size.width() * 254 / 960;
    case QPaintDevice::PdmHeightMM:
        return size.height() * 254 / 960;
    case QPaintDevice::PdmNumColors:
        return INT_MAX;
    case QPaintDevice::PdmDepth:
        return 32;
    case QPaintDevice::PdmDpiX:
    case QPaintDevice::PdmDpiY:
    case QPaintDevice::PdmPhysicalDpiX:
    case QPaintDevice::PdmPhysicalDpiY:
        return 96;
    case QPaintDevice::PdmDevicePixelRatio:
        return 1;
    case QPaintDevice::PdmDevicePixelRatioScaled:
        return int(QPaintDevice::devicePixelRatioFScale());
    default:
        return 0;
    }
}

class Device : public QPaintDevice {
public:
    explicit Device(QSize size) : _size(size) {}
    Engine engine;
    QPaintEngine *paintEngine() const override { return const_cast<Engine *>(&engine); }

protected:
    int metric(PaintDeviceMetric m) const override { return screenLikeMetric(m, _size); }

private:
    QSize _size;
};

} // namespace drawn_detail

// Every run of text widget (and its children) draws, in drawing order. The painter starts in the
// application's direction, as a widget's own painter on the screen does.
inline QList<DrawnText> drawnTexts(QWidget *widget) {
    drawn_detail::Device device(widget->size());
    {
        QPainter painter(&device);
        painter.setLayoutDirection(QGuiApplication::layoutDirection());
        widget->render(&painter, QPoint(), QRegion(), QWidget::DrawChildren);
    }
    return device.engine.runs;
}

// What a reader sees inside area from left to right: the runs that start in it, joined in the order of their
// places. rightToLeft: whether any of them was laid out right to left.
struct Seen {
    QString text;
    bool rightToLeft = false;
    qreal left = 0;  // where the first run starts
    qreal right = 0; // where the last one ends
};
inline Seen seenIn(const QList<DrawnText> &runs, const QRectF &area) {
    QList<DrawnText> inside;
    for (const DrawnText &run : runs)
        if (run.at.x() >= area.left() - 0.5 && run.at.x() < area.right() && run.at.y() >= area.top() &&
            run.at.y() <= area.bottom())
            inside << run;
    std::sort(inside.begin(), inside.end(),
              [](const DrawnText &a, const DrawnText &b) { return a.at.x() < b.at.x(); });
    Seen seen;
    for (const DrawnText &run : inside) {
        seen.text += run.text;
        seen.rightToLeft = seen.rightToLeft || run.rightToLeft;
    }
    if (!inside.isEmpty()) {
        seen.left = inside.first().at.x();
        seen.right = inside.last().at.x() + inside.last().width;
    }
    return seen;
}

// The runs of text as a reader sees them, from left to right: without the invisible marks of direction (and
// runs of nothing else), and with the pieces that Qt may hand over for one run (a leading slash apart) joined
// where they touch and go the same way.
inline QList<DrawnText> readerRuns(QList<DrawnText> runs) {
    static const QRegularExpression marks(
        QStringLiteral("[\\x{200E}\\x{200F}\\x{202A}-\\x{202E}\\x{2066}-\\x{2069}]"));
    QList<DrawnText> kept;
    for (DrawnText run : runs) {
        run.text.remove(marks);
        if (!run.text.isEmpty())
            kept << run;
    }
    std::sort(kept.begin(), kept.end(),
              [](const DrawnText &a, const DrawnText &b) { return a.at.x() < b.at.x(); });
    QList<DrawnText> seen;
    for (const DrawnText &run : kept) {
        if (!seen.isEmpty() && seen.last().rightToLeft == run.rightToLeft &&
            qAbs(seen.last().at.x() + seen.last().width - run.at.x()) < 0.5) {
            DrawnText &last = seen.last();
            last.text = run.rightToLeft ? run.text + last.text : last.text + run.text;
            last.width += run.width;
        } else {
            seen << run;
        }
    }
    return seen;
}
