/*
 * Draws the app's logo image in a fixed square, and a wordmark that pairs it with the product name
 * painted in a gradient and a muted subtitle. The image is loaded once from the assets and shared
 * by every logo; a null pixmap paints nothing. The wordmark restyles its subtitle and re-measures
 * the name each time the theme notifier reports a change.
 */
#include "ui/widgets/logo.h"

#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/change_notifier.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include <cmath>

namespace {

const QString kProductName = QStringLiteral("Zarnic");

// "Zarnic" filled with the brand gradient across the text's own bounds.
class GradientName : public QWidget {
public:
    explicit GradientName(QWidget *parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // The name keeps left-to-right layout under any interface direction.
        setLayoutDirection(Qt::LeftToRight);
    }
    QFont nameFont() const {
        return AppThemeX::text(this).titleMedium.withWeight(800).withLetterSpacing(-0.2).withFamily("Inter").font();
    }
    QSize sizeHint() const override {
        const QFontMetricsF fm(nameFont());
        // The width is the rounded-up advance of the name plus one pixel; the height is the title
        // style's line height, rounded up.
        return {int(std::ceil(fm.horizontalAdvance(kProductName))) + 1,
                int(std::ceil(AppThemeX::text(this).titleMedium.lineHeight()))};
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QFont font = nameFont();
        const QFontMetricsF fm(font);
        QPainterPath text;
        // The baseline centres the font's line box vertically: the top gap (height() -
        // fm.height()) / 2 plus the ascent.
        text.addText(QPointF(0, (height() - fm.height()) / 2 + fm.ascent()), font, kProductName);
        const QRectF bounds = text.boundingRect();
        // The gradient runs along the diagonal of the text path's bounds, so it spans the glyphs
        // rather than the whole widget.
        QLinearGradient g(bounds.topLeft(), bounds.bottomRight());
        g.setColorAt(0, QColor(0x5B5BF6));
        g.setColorAt(1, QColor(0x0EA5E9));
        p.fillPath(text, g);
    }
};

} // namespace

AppLogo::AppLogo(double size, QWidget *parent) : QWidget(parent), _size(size) {
    // Fixed to the rounded-up size on both sides, while drawing uses the exact size: 27.5 gives a
    // 28 px widget and a 27.5 px image.
    setFixedSize(sizeHint());
}

QSize AppLogo::sizeHint() const { return {int(std::ceil(_size)), int(std::ceil(_size))}; }

const QPixmap &AppLogo::image() {
    // Loaded on first use and kept for the process; a missing file leaves a null pixmap, which
    // paintEvent checks.
    static const QPixmap pixmap(AppAssets::path(QStringLiteral("images/logo_tight.png")));
    return pixmap;
}

void AppLogo::paintEvent(QPaintEvent *) {
    if (image().isNull())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.setRenderHint(QPainter::Antialiasing);
    // The whole image is scaled into the square with smoothing.
    p.drawPixmap(QRectF(0, 0, _size, _size), image(), QRectF(image().rect()));
}

AppWordmark::AppWordmark(double logoSize, QString subtitle, QWidget *parent)
    : QWidget(parent), _subtitle(std::move(subtitle)), _name(new GradientName(this)),
      _subtitleLabel(new QLabel(this)) {
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new AppLogo(logoSize, this), 0, Qt::AlignVCenter);
    auto *column = new QVBoxLayout;
    column->setSpacing(0);
    column->setContentsMargins(0, 0, 0, 0);
    // The stretches above and below centre the name and subtitle as a block against the logo.
    column->addStretch(1);
    column->addWidget(_name, 0, Qt::AlignLeading);
    column->addWidget(_subtitleLabel, 0, Qt::AlignLeading);
    column->addStretch(1);
    row->addLayout(column);
    // The trailing stretch keeps the block beside the logo instead of spreading it across a wider
    // row.
    row->addStretch(1);
    _restyle();
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _restyle(); });
}

void AppWordmark::setSubtitle(const QString &subtitle) {
    _subtitle = subtitle;
    _restyle();
}

void AppWordmark::_restyle() {
    AppThemeX::text(this).labelSmall.withColor(AppThemeX::tokens(this).muted).applyTo(_subtitleLabel, _subtitle);
    // The name's size hint depends on the theme's title style, so its geometry is refreshed as
    // well as repainted.
    _name->updateGeometry();
    _name->update();
}
