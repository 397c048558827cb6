/*
 * Turns an Icon's code point into text, font, painted glyph, pixmap or QIcon, each step built on
 * the one before: text and font feed paint, paint draws into pixmap, and icon gathers two pixmaps
 * of different pixel density.
 */
#include "core/theme/material_icons.h"

#include <QPainter>

namespace MaterialIcons {

QString family() { return QStringLiteral("Material Icons"); }

QFont font(double pixelSize) {
    QFont f(family());
    // Rounds to whole pixels but never below 1, so a size of 0.4 still gives a 1-pixel font.
    f.setPixelSize(qMax(1, qRound(pixelSize)));
    f.setStyleStrategy(QFont::NoFontMerging); // a missing glyph must not come from another font
    return f;
}

// The enum's value is itself the glyph's code point, so the text is that one UTF-16 unit.
QString text(Icon icon) { return QString(QChar(char16_t(icon))); }

void paint(QPainter &painter, const QRectF &rect, Icon icon, const QColor &color, double pixelSize) {
    painter.save();
    painter.setFont(font(pixelSize));
    painter.setPen(color);
    painter.drawText(rect, Qt::AlignCenter, text(icon));
    painter.restore();
}

QPixmap pixmap(Icon icon, const QColor &color, int pixelSize, qreal devicePixelRatio) {
    // The backing store is pixelSize times the ratio in device pixels: 24 at 2.0 gives 48x48,
    // while painting still uses 24-unit coordinates.
    QPixmap pm(QSize(pixelSize, pixelSize) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::TextAntialiasing);
    paint(p, QRectF(0, 0, pixelSize, pixelSize), icon, color, pixelSize);
    return pm;
}

QIcon icon(Icon icon, const QColor &color, int pixelSize) {
    QIcon result;
    // Both densities go in so Qt can pick the sharp one per screen.
    result.addPixmap(pixmap(icon, color, pixelSize, 1.0));
    result.addPixmap(pixmap(icon, color, pixelSize, 2.0));
    return result;
}

} // namespace MaterialIcons
