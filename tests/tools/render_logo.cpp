// Draws the program's logo, assets/images/logo_tight.png: a rounded square in the brand gradient with a white
// "Z" and a spark. Build the render_logo target and run it with the output path.
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

int main(int argc, char **argv) {
    QGuiApplication app(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("logo_tight.png");
    const int size = 512;
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient brand(0, 0, size, size);
    brand.setColorAt(0.0, QColor(0x5B5BF6));
    brand.setColorAt(0.55, QColor(0x7C3AED));
    brand.setColorAt(1.0, QColor(0x0EA5E9));
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0, 0, size, size), size * 0.23, size * 0.23);
    p.fillPath(tile, brand);

    // A soft highlight over the upper half gives the tile some depth.
    QLinearGradient shine(0, 0, 0, size * 0.6);
    shine.setColorAt(0.0, QColor(255, 255, 255, 56));
    shine.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.fillPath(tile, shine);

    const double s = size / 512.0;
    QPainterPath z;
    z.moveTo(150 * s, 150 * s);
    z.lineTo(352 * s, 150 * s);
    z.lineTo(160 * s, 362 * s);
    z.lineTo(362 * s, 362 * s);
    QPen pen(Qt::white, 58 * s, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.strokePath(z, pen);

    // A spark beyond the top stroke.
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(404 * s, 104 * s), 21 * s, 21 * s);
    p.end();
    return image.save(out) ? 0 : 1;
}
