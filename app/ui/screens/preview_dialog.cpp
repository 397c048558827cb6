/*
 * Shows a list of media items one at a time over the whole window, with a top bar, a zoomable
 * still image or a video view, previous and next buttons, and an optional information panel.
 * PreviewDialog holds the list and the current index, and _rebuild refreshes every part from the
 * current item. _rebuild runs at construction, on each step, when the panel is toggled and on
 * every theme change. The media view is kept while the current item's path stays the same and is
 * replaced when it changes. Each PreviewImage uses the dialog's ZoomController by reference, so
 * _go resets the zoom before rebuilding. showPreviewDialog picks the starting item by path, opens
 * the dialog, waits for it to close and then deletes it.
 */
#include "ui/screens/preview_dialog.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "core/utils/worker.h"
#include "models/photo_database.h"
#include "providers/device_provider.h"
#include "services/thumbnail_service.h"
#include "ui/screens/transfer_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog_parts.h"
#include "ui/widgets/flow_layout.h"
#include "ui/widgets/media_tile.h"
#include "ui/widgets/video_preview.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <cmath>

// ---- ZoomController ----

void ZoomController::zoomAt(double factor, QPointF at, QSizeF view) {
    // The scale is held within [minScale, maxScale]. When the clamp leaves it unchanged, for
    // example zooming in further while already at maxScale, the offset must not move either, so
    // the method returns.
    const double next = qBound(minScale, scale * factor, maxScale);
    if (next == scale)
        return;
    // The point under the pointer stays where it is.
    offset = at - (at - offset) * (next / scale);
    // The offset is computed with the old scale, so the scale may only change after it. For
    // example, with the pointer at x = 100, offset 0 and a zoom from 1 to 1.2, the offset becomes
    // 100 − 100·1.2 = −20, and content x 100 then lands at −20 + 100·1.2 = 100.
    scale = next;
    // The new offset may push the content past an edge, so it is clamped again for the current
    // view size.
    clamp(view);
}

void ZoomController::pan(QPointF delta, QSizeF view) {
    // Dragging moves the content by the pointer's delta, and the clamp then stops it at the edges.
    offset += delta;
    clamp(view);
}

// Each axis is handled on its own. When the scaled content is at least as large as the view, the
// offset is kept between extent − content and 0, so no empty strip opens at either edge. Otherwise
// the content is centred. For example, with a view 400 wide, scale 1.5 gives content 600 and an
// offset within [−200, 0], while scale 0.8 gives content 320 and an offset of 40.
void ZoomController::clamp(QSizeF view) {
    auto axis = [&](double extent, double &t) {
        const double content = extent * scale;
        if (content >= extent)
            t = qBound(extent - content, t, 0.0);
        else
            t = (extent - content) / 2;
    };
    double x = offset.x(), y = offset.y();
    axis(view.width(), x);
    axis(view.height(), y);
    offset = {x, y};
}

namespace preview_dialog_detail {

namespace {

// Tints of the hidden and the favourite pills in the top bar.
const QColor kAmber(0xF59E0B);
const QColor kRose(0xF43F5E);

// Plain white at the given opacity, used for the button fills, the secondary text and the
// placeholder icon.
QColor white(double opacity) { return withOpacity(QColor(Qt::white), opacity); }

// A label that takes its own clicks, so they never reach the background that closes the preview.
QLabel *ownLabel(QWidget *parent) {
    auto *l = new QLabel(parent);
    l->setAttribute(Qt::WA_NoMousePropagation);
    return l;
}

// Both WindowText and Text are set, so the colour holds whichever of the two roles a widget paints
// its text with.
void setColour(QWidget *label, const QColor &colour) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    label->setPalette(p);
}

// size fitted inside box without cropping, centred.
QRectF containedRect(QSizeF size, const QRectF &box) {
    // An empty source size gives an empty rect instead of a scaled zero size.
    if (size.isEmpty())
        return {};
    // For example, a 4000 × 3000 image in an 800 × 800 box fits as 800 × 600, and its top left is
    // the box centre minus (400, 300).
    const QSizeF fitted = size.scaled(box.size(), Qt::KeepAspectRatio);
    return QRectF(box.center() - QPointF(fitted.width() / 2, fitted.height() / 2), fitted);
}

// Falls back to modified() when the item has no creation time.
std::optional<QDateTime> itemTime(const MediaItem &item) {
    return item.created ? item.created : item.modified();
}

// The largest edge a decoded preview keeps; enough for zooming in without decoding again.
constexpr int kMaxDecodedEdge = 4096;
// An album chip's title, in characters: what fits the 320 wide information panel beside its icon.
constexpr qsizetype kChipTitleLength = 32;

// The reader learns the size from the file before decoding. An image whose longer edge is over
// 4096 is decoded directly at a reduced size, so 8000 × 6000 becomes 4096 × 3072. setAutoTransform
// applies the orientation stored in the file. If reading fails, a null QImage is returned.
QImage decodePreview(const QString &file) {
    QImageReader reader(file);
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    if (size.isValid() && qMax(size.width(), size.height()) > kMaxDecodedEdge)
        reader.setScaledSize(size.scaled(kMaxDecodedEdge, kMaxDecodedEdge, Qt::KeepAspectRatio));
    return reader.read();
}

} // namespace

// A round previous or next button: white at 12 % with a white icon; a disabled one fades to 25 %.
class NavButton : public QWidget {
public:
    // The fade animation is the only thing that changes _opacity. Each step repaints and mirrors
    // the value in the "fade" property.
    NavButton(Icon icon, QWidget *parent) : QWidget(parent), _icon(icon), _fade(new QVariantAnimation(this)) {
        setFixedSize(52, 52);
        setAttribute(Qt::WA_NoMousePropagation);
        setCursor(Qt::PointingHandCursor);
        _fade->setDuration(150);
        connect(_fade, &QVariantAnimation::valueChanged, this, [this](const QVariant &v) {
            _opacity = v.toDouble();
            setProperty("fade", _opacity);
            update();
        });
    }

    // A null action makes the button inert and fades it to 0.25. A fade starts again when the
    // button's actionability changes or when no fade is running. A fade already running toward an
    // unchanged target is left to finish, so repeated rebuilds do not restart it. The icon and the
    // tooltip change at once.
    void setup(Icon icon, const QString &tooltip, std::function<void()> action) {
        _icon = icon;
        setToolTip(tooltip);
        const bool was = bool(_action);
        _action = std::move(action);
        const double target = _action ? 1.0 : 0.25;
        if (was != bool(_action) || _fade->state() != QAbstractAnimation::Running) {
            _fade->stop();
            _fade->setStartValue(_opacity);
            _fade->setEndValue(target);
            _fade->start();
        }
        setCursor(_action ? Qt::PointingHandCursor : Qt::ArrowCursor);
        setProperty("actionable", bool(_action));
        update();
    }
    bool isActionable() const { return bool(_action); }
    double opacity() const { return _opacity; }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(_opacity);
        p.setPen(Qt::NoPen);
        // The fill brightens on hover only when there is an action.
        p.setBrush(white(_hover && _action ? 0.2 : 0.12));
        p.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
        MaterialIcons::paint(p, QRectF(rect()), _icon, Qt::white, 30);
    }
    void enterEvent(QEnterEvent *) override {
        _hover = true;
        update();
    }
    void leaveEvent(QEvent *) override {
        _hover = false;
        update();
    }
    // The press is accepted so it never reaches the dialog, which closes on a press.
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }
    void mouseReleaseEvent(QMouseEvent *e) override {
        e->accept();
        // The action runs only when the release happens inside the button, so dragging off the
        // button cancels it.
        if (_action && rect().contains(e->position().toPoint())) {
            const auto action = _action; // it may rebuild this button
            action();
        }
    }

private:
    Icon _icon;
    std::function<void()> _action;
    // The button starts fully opaque, and each fade begins from the current value.
    double _opacity = 1;
    bool _hover = false;
    QVariantAnimation *_fade;
};

// The bar above the media: close, the file name with the position and date, the hidden and favourite pills,
// the information toggle and the copy button.
class TopBar : public QWidget {
public:
    // The three callbacks are given to the close button, the information toggle and the transfer
    // button. The texts and labels stay empty until set() runs.
    TopBar(std::function<void()> onClose, std::function<void()> onInfo, std::function<void()> onTransfer,
           QWidget *parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("previewTopBar"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(16, 14, 16, 6);
        row->setSpacing(10);
        _close = new ToolIconButton(Icon::close, QString(), std::move(onClose), false, QColor(Qt::white), this);
        _close->setObjectName(QStringLiteral("previewClose"));
        row->addWidget(_close);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        _name = ownLabel(this);
        _name->setObjectName(QStringLiteral("previewName"));
        // An Ignored horizontal policy keeps a long name from widening the bar. _elide then
        // shortens the text to whatever width the label is given.
        _name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        _position = ownLabel(this);
        _position->setObjectName(QStringLiteral("previewPosition"));
        _position->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        texts->addWidget(_name);
        texts->addWidget(_position);
        row->addLayout(texts, 1);
        _hidden = new StatusPill(QString(), kAmber, Icon::visibilityOff, false, this);
        _hidden->setObjectName(QStringLiteral("previewHiddenPill"));
        _hidden->setAttribute(Qt::WA_NoMousePropagation);
        _favorite = new StatusPill(QString(), kRose, Icon::favorite, false, this);
        _favorite->setObjectName(QStringLiteral("previewFavoritePill"));
        _favorite->setAttribute(Qt::WA_NoMousePropagation);
        row->addWidget(_hidden);
        row->addWidget(_favorite);
        _info = new ToolIconButton(Icon::infoOutline, QString(), std::move(onInfo), true, QColor(Qt::white), this);
        _info->setObjectName(QStringLiteral("previewInfo"));
        row->addWidget(_info);
        _transfer = new GradientButton(QString(), Icon::download, std::move(onTransfer), false, false, true, this);
        _transfer->setObjectName(QStringLiteral("previewTransfer"));
        _transfer->setAttribute(Qt::WA_NoMousePropagation);
        row->addWidget(_transfer);
    }

    // Fonts, colours and translated texts are applied again on every call, so a theme or language
    // change reaches the bar through the dialog's rebuild. The index is zero based and shown from
    // one: index 0 of 12 reads "1 / 12", followed by "  ·  " and the date when the item has a
    // time. fa is passed through to the formatters.
    void set(const MediaItem &item, int index, int count, bool fa, bool infoShown) {
        const TextTheme &x = AppThemeX::text(this);
        _fullName = item.name();
        _name->setFont(x.titleMedium.withWeight(700).font());
        setColour(_name, Qt::white);
        _position->setFont(x.bodySmall.font());
        setColour(_position, white(0.7));
        QString position = Fmt::digits(QString::number(index + 1), fa) + QStringLiteral(" / ") + Fmt::number(count, fa);
        if (const auto t = itemTime(item))
            position += QStringLiteral("  ·  ") + Fmt::date(t, fa, true);
        _positionText = position;
        // A label aligns its text by the text's own direction: a file name would sit at the far end of the
        // bar under right to left, away from its position line.
        const Qt::Alignment start =
            Qt::AlignAbsolute | Qt::AlignVCenter | (isRightToLeft() ? Qt::AlignRight : Qt::AlignLeft);
        _name->setAlignment(start);
        _position->setAlignment(start);
        // Elision runs after the fonts are set, because it measures with them.
        _elide();
        _hidden->setLabel(::tr("gallery.hidden_badge"));
        _hidden->setVisible(item.hidden);
        _favorite->setLabel(::tr("gallery.favorite_badge"));
        _favorite->setVisible(item.favorite);
        _close->setTooltip(::tr("common.close"));
        _info->setTooltip(::tr("gallery.info"));
        // The information button is shown active while the panel is shown.
        _info->setActive(infoShown);
        _transfer->setLabel(::tr("gallery.transfer"));
    }

    QString positionText() const { return _positionText; }

protected:
    // The label width changes with the bar, so the texts are elided again.
    void resizeEvent(QResizeEvent *e) override {
        QWidget::resizeEvent(e);
        _elide();
    }

private:
    // Before layout the label may have no width yet, so at least 40 is used. The full texts are
    // kept in the "plainText" property while the labels show the shortened ones.
    void _elide() {
        const int w = qMax(40, _name->width());
        _name->setText(QFontMetrics(_name->font()).elidedText(_fullName, Qt::ElideRight, w));
        _name->setProperty("plainText", _fullName);
        _position->setText(QFontMetrics(_position->font()).elidedText(_positionText, Qt::ElideRight, w));
        _position->setProperty("plainText", _positionText);
    }

    ToolIconButton *_close;
    QLabel *_name;
    QLabel *_position;
    StatusPill *_hidden;
    StatusPill *_favorite;
    ToolIconButton *_info;
    GradientButton *_transfer;
    QString _fullName;
    QString _positionText;
};

// The zoomable still image of one item: the memoised thumbnail (or a large image icon) with a loading panel
// until the preview file is decoded, then the preview, fitted without cropping; the wheel or a pinch zooms
// between 0.8 and 6 times and a drag pans, within the view's bounds.
class PreviewImage : public QWidget {
public:
    // The widget registers as wanting this item's thumbnail in ThumbMemo and repaints when that
    // path's thumbnail is ready. For photos and live photos it also starts loading the larger
    // preview. The zoom controller belongs to the dialog and must outlive this widget.
    PreviewImage(MediaItemPtr item, std::shared_ptr<ThumbnailService> thumbnails, ZoomController &zoom,
                 QWidget *parent)
        : QWidget(parent), _item(std::move(item)), _thumbnails(std::move(thumbnails)), _zoom(zoom) {
        setObjectName(QStringLiteral("previewImage"));
        setAttribute(Qt::WA_NoMousePropagation);
        setAttribute(Qt::WA_AcceptTouchEvents);
        setCursor(Qt::OpenHandCursor);
        auto *content = new QWidget;
        auto *row = new QHBoxLayout(content);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(10);
        row->addWidget(new CircularProgress(16, 2, std::nullopt, content));
        _loadingText = new QLabel(content);
        row->addWidget(_loadingText);
        // The loading panel is not in a layout. _placeLoading positions it by hand whenever it is
        // shown or the widget resizes.
        _loadingPanel = new GlassPanel(content, QMargins(14, 10, 16, 10), 18, this);
        _loadingPanel->setObjectName(QStringLiteral("previewLoading"));
        _loadingPanel->hide();
        if (_thumbnails) {
            ThumbMemo &memo = ThumbMemo::instance();
            memo.setWanted(this, {_item->path()});
            connect(&memo, &ThumbMemo::thumbReady, this, [this](const QString &path) {
                if (path == _item->path())
                    update();
            });
        }
        // A preview is asked for photos and live photos only; other kinds show their thumbnail alone.
        const bool still = _item->type == MediaType::photo || _item->type == MediaType::livePhoto;
        // Pending is set before the load starts, so the _syncLoading below shows the loading panel
        // at once.
        if (_thumbnails && still) {
            _previewPending = true;
            _loadPreview(this, _thumbnails, _item);
        }
        _syncLoading();
    }

    // Withdraws this widget's wish for thumbnails, so the memo stops working on its behalf.
    ~PreviewImage() override {
        if (_thumbnails)
            ThumbMemo::instance().setWanted(this, {});
    }

    bool loadingShown() const { return _previewPending; }
    bool previewShown() const { return !_preview.isNull(); }
    QSize previewSize() const { return _preview.size(); }

protected:
    // The clip is a rounded rect in widget coordinates. After it, the content is translated by the
    // offset and then scaled, so a content point p is drawn at offset + p·scale, which is the
    // mapping ZoomController computes with. The decoded preview takes priority over the thumbnail,
    // and a large dim image icon stands in when neither exists.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        QPainterPath clip;
        clip.addRoundedRect(QRectF(rect()), 16, 16);
        p.setClipPath(clip);
        p.translate(_zoom.offset);
        p.scale(_zoom.scale, _zoom.scale);
        const QRectF box(rect());
        if (!_preview.isNull()) {
            // deviceIndependentSize divides by the pixmap's device pixel ratio, so a high density
            // pixmap is fitted by its logical size.
            p.drawPixmap(containedRect(_preview.deviceIndependentSize(), box), _preview, QRectF(_preview.rect()));
            return;
        }
        const ThumbLook look = _thumbnails ? MediaThumb::look(_thumbnails, _item, this) : ThumbLook{};
        if (!look.pixmap.isNull()) {
            p.drawPixmap(containedRect(look.pixmap.deviceIndependentSize(), box), look.pixmap,
                         QRectF(look.pixmap.rect()));
        } else {
            MaterialIcons::paint(p, box, Icon::image, white(0.24), 96);
        }
    }

    // After a resize the old offset may leave a gap or no longer centre the content, so it is
    // clamped to the new size.
    void resizeEvent(QResizeEvent *e) override {
        QWidget::resizeEvent(e);
        _zoom.clamp(size());
        _placeLoading();
    }

    // One wheel notch is 120 units of angle delta and zooms by 1.2 around the pointer. Two notches
    // give 1.44, and a notch back divides by 1.2. The event is accepted even when there is no
    // vertical delta, so it does not pass on to other widgets.
    void wheelEvent(QWheelEvent *e) override {
        const double steps = e->angleDelta().y() / 120.0;
        if (steps != 0) {
            _zoom.zoomAt(std::pow(1.2, steps), e->position(), size());
            update();
        }
        e->accept();
    }

    // A pinch reports the change in scale, so a value of 0.05 zooms by 1.05 around the gesture's
    // position. All other events go to the default handling.
    bool event(QEvent *e) override {
        if (e->type() == QEvent::NativeGesture) {
            auto *g = static_cast<QNativeGestureEvent *>(e);
            if (g->gestureType() == Qt::ZoomNativeGesture) {
                _zoom.zoomAt(1.0 + g->value(), g->position(), size());
                update();
                return true;
            }
        }
        return QWidget::event(e);
    }

    // Every press is accepted so it never closes the dialog, but only the left button starts a
    // drag.
    void mousePressEvent(QMouseEvent *e) override {
        e->accept();
        if (e->button() == Qt::LeftButton) {
            _dragFrom = e->position();
            setCursor(Qt::ClosedHandCursor);
        }
    }
    // Each move pans by the distance since the previous event and then takes the new position as
    // the anchor, so the deltas do not add up twice.
    void mouseMoveEvent(QMouseEvent *e) override {
        if (_dragFrom) {
            _zoom.pan(e->position() - *_dragFrom, size());
            _dragFrom = e->position();
            update();
        }
        e->accept();
    }
    // Any release ends the drag.
    void mouseReleaseEvent(QMouseEvent *e) override {
        _dragFrom.reset();
        setCursor(Qt::OpenHandCursor);
        e->accept();
    }

private:
    // Static, and holding the widget only through a QPointer, because the widget can be deleted
    // while either await is suspended. After each await the method checks whether the widget still
    // exists and stops if it does not. A thrown error or an empty result still clears the pending
    // state, so the loading panel goes away and the thumbnail remains.
    static QCoro::Task<> _loadPreview(QPointer<PreviewImage> self, std::shared_ptr<ThumbnailService> service,
                                      MediaItemPtr item) {
        std::optional<QString> file;
        try {
            file = co_await service->preview(item);
        } catch (const std::exception &) {
            // A failed preview leaves the thumbnail standing, without a message.
        }
        if (!self)
            co_return;
        QImage image;
        if (file) {
            const QString path = *file;
            // The lambda captures only the path, so the worker never touches the widget.
            auto decode = [path] { return decodePreview(path); };
            image = co_await runOnWorker(decode);
            if (!self)
                co_return;
        }
        self->_previewPending = false;
        if (!image.isNull())
            self->_preview = QPixmap::fromImage(image);
        self->_syncLoading();
        self->update();
    }

    // The font, colour and text are applied again each time, so they follow the current theme and
    // language.
    void _syncLoading() {
        _loadingText->setFont(AppThemeX::text(this).bodySmall.font());
        setColour(_loadingText, AppThemeX::colors(this).onSurface);
        _loadingText->setText(::tr("gallery.thumbnail_loading"));
        _loadingPanel->setVisible(_previewPending);
        _placeLoading();
    }

    // The panel is centred horizontally and sits 16 above the bottom edge. Its size is bounded to
    // the widget. For example, an 800 × 600 widget and a 200 × 40 hint place it at (300, 544).
    void _placeLoading() {
        if (_loadingPanel->isHidden())
            return;
        const QSize hint = _loadingPanel->sizeHint().boundedTo(size());
        _loadingPanel->setGeometry((width() - hint.width()) / 2, height() - 16 - hint.height(), hint.width(),
                                   hint.height());
    }

    MediaItemPtr _item;
    std::shared_ptr<ThumbnailService> _thumbnails;
    ZoomController &_zoom;
    QPixmap _preview;
    bool _previewPending = false;
    std::optional<QPointF> _dragFrom;
    GlassPanel *_loadingPanel;
    QLabel *_loadingText;
};

// The media area: the item's view with a free margin of 24, and over it the previous and next buttons, 12 in
// from the start and end edges and centred vertically.
class MediaArea : public QWidget {
public:
    explicit MediaArea(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("previewMedia"));
        _previous = new NavButton(Icon::chevronLeft, this);
        _previous->setObjectName(QStringLiteral("previewPrevious"));
        _next = new NavButton(Icon::chevronRight, this);
        _next->setObjectName(QStringLiteral("previewNext"));
    }

    // Replaces the view (the old one goes with its state).
    void setView(QWidget *view) {
        // The QPointer gives null when the old view is already gone, and deleting null does
        // nothing.
        delete _view.data();
        _view = view;
        if (view) {
            // A PreviewImage is created without a parent, so it is adopted here and shown.
            view->setParent(this);
            view->show();
        }
        _layout();
    }
    QWidget *view() const { return _view; }

    // A null function disables that button, which is how the first and the last item show an inert
    // arrow.
    void setNav(bool rtl, std::function<void()> previous, std::function<void()> next) {
        _rtl = rtl;
        // Each chevron points to the edge it sits at.
        _previous->setup(rtl ? Icon::chevronRight : Icon::chevronLeft, ::tr("gallery.previous"), std::move(previous));
        _next->setup(rtl ? Icon::chevronLeft : Icon::chevronRight, ::tr("gallery.next"), std::move(next));
        _layout();
    }

protected:
    void resizeEvent(QResizeEvent *e) override {
        QWidget::resizeEvent(e);
        _layout();
    }

private:
    // The view is inset 24 on every side. The buttons are centred vertically, and under right to
    // left they swap sides. At a width of 1000 the start button sits at x 12 and the end button at
    // 1000 − 12 − 52 = 936. Both are raised so a newly set view never covers them.
    void _layout() {
        if (_view)
            _view->setGeometry(rect().adjusted(24, 24, -24, -24));
        const int y = (height() - _previous->height()) / 2;
        const int startX = 12;
        const int endX = width() - 12 - _next->width();
        _previous->move(_rtl ? endX : startX, y);
        _next->move(_rtl ? startX : endX, y);
        _previous->raise();
        _next->raise();
    }

    QPointer<QWidget> _view;
    NavButton *_previous;
    NavButton *_next;
    bool _rtl = false;
};

// One labelled fact: the label (small, muted, at most two lines) in a column 116 wide, the value selectable.
class InfoRow : public QWidget {
public:
    // The label column is 116 wide and wraps to at most two lines through twoLines, with the full
    // label kept in "plainText". A monospace value uses machineFont at the small body size.
    InfoRow(const QString &label, const QString &value, bool monospace, QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("infoRow"));
        setAttribute(Qt::WA_NoMousePropagation);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(10);
        const TextTheme &x = AppThemeX::text(this);
        auto *l = new QLabel(this);
        l->setObjectName(QStringLiteral("infoLabel"));
        l->setFixedWidth(116);
        l->setWordWrap(true);
        l->setAlignment(Qt::AlignTop | Qt::AlignLeading);
        const QFont lf = x.bodySmall.font();
        l->setFont(lf);
        setColour(l, AppThemeX::tokens(this).muted);
        l->setText(twoLines(label, lf, 116));
        l->setProperty("plainText", label);
        auto *v = new SelectableText(this);
        v->setObjectName(QStringLiteral("infoValue"));
        v->setFont(monospace ? machineFont(x.bodySmall.size) : x.bodyMedium.font());
        setColour(v, AppThemeX::colors(this).onSurface);
        // Machine text reads left to right in both languages.
        if (monospace)
            v->setLayoutDirection(Qt::LeftToRight);
        v->setText(value);
        row->addWidget(l, 0, Qt::AlignTop);
        row->addWidget(v, 1);
    }

    // Text that fits on one line is returned as it is. Otherwise the cut moves back from space to
    // space until the text before it fits. When no such space exists, lastIndexOf gives −1 and the
    // whole text is elided on a single line. When one does, the text before the space is the first
    // line and the rest after the space is elided as the second.
    static QString twoLines(const QString &text, const QFont &font, int width) {
        const QFontMetrics fm(font);
        if (fm.horizontalAdvance(text) <= width)
            return text;
        // The first line as far as it fits at a space, the second cut with an ellipsis.
        int cut = int(text.size());
        while (cut > 0 && fm.horizontalAdvance(text.left(cut)) > width)
            cut = int(text.lastIndexOf(QLatin1Char(' '), cut - 1));
        if (cut <= 0)
            return fm.elidedText(text, Qt::ElideRight, width);
        return text.left(cut) + QLatin1Char('\n') + fm.elidedText(text.mid(cut + 1), Qt::ElideRight, width);
    }
};

// The panel's list scrolls with the wheel; keys pass on to the dialog (the arrows step, I hides the panel),
// also while a value has the keys for copying.
class PanelScroll : public QScrollArea {
public:
    using QScrollArea::QScrollArea;

protected:
    // The key is ignored so it passes up through the parents to the dialog's key handling.
    void keyPressEvent(QKeyEvent *event) override { event->ignore(); }
};

// The facts of the item: a scrolling list on a rounded surface, the rows, then the item's albums as chips.
class InfoPanel : public QWidget {
public:
    // The panel is 320 wide. Its list scrolls only vertically over a transparent viewport, so the
    // rounded surface painted below shows through.
    explicit InfoPanel(QWidget *parent) : QWidget(parent) {
        setObjectName(QStringLiteral("previewInfoPanel"));
        setAttribute(Qt::WA_NoMousePropagation);
        setFixedWidth(320);
        auto *outer = new QVBoxLayout(this);
        // Inside the rounded corners, so the list never covers them.
        outer->setContentsMargins(6, 6, 6, 6);
        _scroll = new PanelScroll(this);
        _scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; }"));
        _scroll->setFrameShape(QFrame::NoFrame);
        _scroll->setWidgetResizable(true);
        _scroll->setFocusPolicy(Qt::NoFocus);
        _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        _scroll->viewport()->setAutoFillBackground(false);
        outer->addWidget(_scroll);
    }

    // A new list widget is built on each call and swapped in, so rows from an earlier item never
    // stay behind. Albums are taken in the order of db->albums, and only those with an id of at
    // least 1 that the item belongs to. Without a database no album section appears.
    void set(const MediaItem &item, const PhotoDatabase *db, bool fa) {
        auto *list = new QWidget;
        list->setAutoFillBackground(false);
        auto *column = new QVBoxLayout(list);
        column->setContentsMargins(12, 12, 12, 12);
        column->setSpacing(2);
        const TextTheme &x = AppThemeX::text(this);
        auto *heading = new QLabel(::tr("gallery.info"), list);
        heading->setObjectName(QStringLiteral("infoHeading"));
        heading->setFont(x.titleMedium.withWeight(700).font());
        setColour(heading, AppThemeX::colors(this).onSurface);
        column->addWidget(heading);
        column->addSpacing(8);
        for (const auto &[key, value, mono] : rows(item, fa))
            column->addWidget(new InfoRow(::tr(key), value, mono, list));

        QList<const Album *> albums;
        if (db)
            for (const Album &album : db->albums)
                if (album.id >= 1 && item.albumIds.contains(album.id))
                    albums << &album;
        if (!albums.isEmpty()) {
            column->addSpacing(14);
            auto *albumsHeading = new QLabel(::tr("gallery.albums_of_item"), list);
            albumsHeading->setObjectName(QStringLiteral("albumsHeading"));
            albumsHeading->setFont(x.titleSmall.withWeight(700).font());
            setColour(albumsHeading, AppThemeX::colors(this).onSurface);
            column->addWidget(albumsHeading);
            column->addSpacing(6);
            auto *chips = new QWidget(list);
            chips->setObjectName(QStringLiteral("albumChips"));
            auto *flow = new FlowLayout(chips, 6, 6);
            flow->setContentsMargins(0, 0, 0, 0);
            for (const Album *album : albums) {
                auto *chip = new QLabel(chips);
                chip->setObjectName(QStringLiteral("albumChip"));
                // A title from the phone's library may be of any length: the chip shows the start of it.
                const QString title = Fmt::excerpt(album->title, kChipTitleLength);
                chip->setProperty("plainText", title);
                chip->setProperty("albumId", album->id);
                chip->setToolTip(title);
                // The chip is rich text: the icon glyph in the icon font, a non-breaking space,
                // then the title. The title is HTML-escaped so that markup in it shows as text.
                chip->setText(QStringLiteral("<span style=\"font-family:'%1'\">%2</span>&nbsp;%3")
                                  .arg(MaterialIcons::family(), MaterialIcons::text(Icon::collectionsBookmark),
                                       title.toHtmlEscaped()));
                chip->setTextFormat(Qt::RichText);
                const AppTokens &t = AppThemeX::tokens(this);
                chip->setStyleSheet(QStringLiteral("QLabel { background: %1; border: 1px solid %2; border-radius: 10px;"
                                                   " padding: 4px 10px; color: %3; }")
                                        .arg(t.raised.name(), t.border.name(), AppThemeX::colors(this).onSurface.name()));
                chip->setFont(x.labelMedium.font());
                flow->addWidget(chip);
            }
            column->addWidget(chips);
        }
        column->addStretch(1);
        // takeWidget hands back the previous list, which is deleted here before the new one takes
        // its place.
        delete _scroll->takeWidget();
        _scroll->setWidget(list);
    }

    // key is a translation key that set() passes through ::tr. monospace marks machine values that
    // read left to right.
    struct Fact {
        const char *key;
        QString value;
        bool monospace;
    };

    // Name, type, size and the created time always appear. Dimensions, duration, location and the
    // live video path appear only when the item has them. The path always comes last before the
    // live video path.
    static QList<Fact> rows(const MediaItem &item, bool fa) {
        QList<Fact> out;
        out.append({"gallery.file_name", item.name(), false});
        // The kind of one item: "Photo", not the filter's "Photos".
        QString kind;
        switch (item.type) {
        case MediaType::photo:
            kind = trCount("gallery.photos", 1, {});
            break;
        case MediaType::video:
            kind = trCount("gallery.videos", 1, {});
            break;
        case MediaType::livePhoto:
            kind = ::tr("gallery.live");
            break;
        case MediaType::other:
            kind = ::tr("common.unknown");
            break;
        }
        // The extension loses its first character and is upper-cased, so ".heic" would read
        // "HEIC".
        out.append({"gallery.type", kind + QStringLiteral(" · ") + item.extension().mid(1).toUpper(), false});
        // A size below 1 byte is shown as unknown.
        out.append(
            {"gallery.size", item.size < 1 ? ::tr("common.unknown") : Fmt::bytes(item.size, fa), false});
        if (item.width && item.height)
            out.append({"gallery.dimensions",
                        Fmt::digits(QStringLiteral("%1 × %2").arg(*item.width).arg(*item.height), fa),
                        false});
        // The library gives a still photo a duration of 0: a duration is shown only as a length.
        if (item.duration && *item.duration > 0)
            out.append({"gallery.duration", Fmt::seconds(*item.duration, fa), false});
        const auto t = itemTime(item);
        out.append({"gallery.created", t ? Fmt::date(t, fa, true) : ::tr("gallery.date_unknown"), false});
        // Both coordinates are needed. Each is shown with five decimals, and the separator is the
        // Persian comma under fa.
        if (item.latitude && item.longitude)
            out.append({"gallery.location",
                        Fmt::decimal(*item.latitude, 5, fa) + (fa ? QStringLiteral("، ") : QStringLiteral(", ")) +
                            Fmt::decimal(*item.longitude, 5, fa),
                        true});
        out.append({"gallery.path", item.path(), true});
        if (item.liveVideoPath)
            out.append({"gallery.live", *item.liveVideoPath, true});
        return out;
    }

protected:
    // A surface-coloured rounded rect with a one-pixel border, inset by half a pixel so the stroke
    // falls on whole pixels.
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        p.setPen(QPen(t.border, 1));
        p.setBrush(t.surface);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 18, 18);
    }
    // Presses on the panel's empty areas are accepted so they do not close the dialog.
    void mousePressEvent(QMouseEvent *e) override { e->accept(); }

private:
    QScrollArea *_scroll;
};

} // namespace preview_dialog_detail

using namespace preview_dialog_detail;

// A negative start index, which showPreviewDialog passes when the item is not found, becomes 0.
// The window holds a row with a column for the bar and the media, followed by the information box.
// The bar's callbacks hold the dialog through a QPointer and do nothing once it is gone.
PreviewDialog::PreviewDialog(QWidget *context, AppContext app, MediaList items, int startIndex)
    : AppDialog(context, DialogOptions{.dismissOnOutsideClick = true}), _app(app), _items(std::move(items)),
      _index(startIndex < 0 ? 0 : startIndex) {
    setObjectName(QStringLiteral("previewDialog"));
    // The preview fills the window itself: no framed panel.
    panel()->hide();
    _root = new QWidget(this);
    _root->setObjectName(QStringLiteral("previewRoot"));
    auto *row = new QHBoxLayout(_root);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    auto *main = new QVBoxLayout;
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(0);
    QPointer<PreviewDialog> self(this);
    _topBar = new TopBar([self] { if (self) self->reject(); },
                         [self] { if (self) self->toggleInfo(); },
                         [self] {
                             if (!self || self->_items.isEmpty())
                                 return;
                             // Over the preview, which stays open.
                             showTransferDialog(self, self->_app, MediaList{self->item()});
                         },
                         _root);
    main->addWidget(_topBar);
    _media = new MediaArea(_root);
    main->addWidget(_media, 1);
    row->addLayout(main, 1);
    _infoBox = new QWidget(_root);
    auto *infoMargins = new QVBoxLayout(_infoBox);
    _info = new InfoPanel(_infoBox);
    infoMargins->addWidget(_info);
    row->addWidget(_infoBox);
    // A theme change rebuilds everything, which also re-applies the fonts, colours and direction.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _rebuild(); });
    _rebuild();
}

PreviewDialog::~PreviewDialog() = default;

QWidget *PreviewDialog::mediaView() const { return _media->view(); }

// The target is clamped to the list, so a step past either end leaves the index unchanged and
// nothing happens. For example, index 0 with step −1 gives 0. The zoom is reset before the
// rebuild, so the next image starts from the reset zoom.
void PreviewDialog::_go(int step) {
    if (_items.isEmpty())
        return;
    const int target = qBound(0, _index + step, count() - 1);
    if (target == _index)
        return;
    _index = target;
    _zoom.reset();
    _rebuild();
}

void PreviewDialog::toggleInfo() {
    _infoShown = !_infoShown;
    _rebuild();
}

// Nothing is done for an empty list, since item() has nothing to return. The bar is filled first,
// then the panel, then the view, then the navigation buttons.
void PreviewDialog::_rebuild() {
    if (_items.isEmpty())
        return;
    const bool fa = underPersian();
    const MediaItemPtr &current = item();
    DeviceProvider *device = _app.device;
    const std::shared_ptr<ThumbnailService> thumbnails = device ? device->thumbnails : nullptr;
    _topBar->set(*current, _index, count(), fa, _infoShown);
    // A value that has the keys (for copying) goes with the panel's rows: the dialog takes the keys back
    // first.
    if (QWidget *focus = QApplication::focusWidget(); focus && _infoBox->isAncestorOf(focus))
        setFocus(Qt::OtherFocusReason);
    // The panel is filled only while it is shown, so a hidden panel keeps its last contents until
    // it opens again.
    _infoBox->setVisible(_infoShown);
    // 16 at the top, the end and the bottom; the end is the left under right to left.
    const bool rtl = AppThemeX::isRtl(this);
    // The panel gets 16 at the top, bottom and end edges and none at the start edge. The end edge
    // is the right one left to right and the left one right to left.
    _infoBox->layout()->setContentsMargins(rtl ? 16 : 0, 16, rtl ? 0 : 16, 16);
    if (_infoShown)
        _info->set(*current, device && device->photoDb ? device->photoDb.get() : nullptr, fa);

    // The view is keyed by the item's path: another item gets a fresh view with fresh state.
    QWidget *view = _media->view();
    // A view showing the same path is kept with its zoom or playback state and only repainted. Any
    // other path gets a new view.
    if (!view || view->property("path").toString() != current->path()) {
        QWidget *fresh = nullptr;
        if (current->type == MediaType::video)
            fresh = new VideoPreview(_app, current, thumbnails, true);
        else
            fresh = new PreviewImage(current, thumbnails, _zoom, nullptr);
        fresh->setProperty("path", current->path());
        fresh->setAttribute(Qt::WA_NoMousePropagation);
        _media->setView(fresh);
    } else {
        view->update();
    }
    QPointer<PreviewDialog> self(this);
    // The previous button is active only from the second item on, and the next button only before
    // the last item.
    auto previous = _index >= 1 ? std::function<void()>([self] { if (self) self->_go(-1); }) : nullptr;
    auto next = _index < count() - 1 ? std::function<void()>([self] { if (self) self->_go(+1); }) : nullptr;
    _media->setNav(rtl, previous, next);
}

// Auto-repeated keys are swallowed, so holding an arrow steps only once.
void PreviewDialog::keyPressEvent(QKeyEvent *event) {
    if (event->isAutoRepeat()) {
        event->accept();
        return;
    }
    const bool rtl = AppThemeX::isRtl(this);
    switch (event->key()) {
    // Right to left, the right arrow steps back and the left arrow steps forward.
    case Qt::Key_Right: _go(rtl ? -1 : +1); event->accept(); return;
    case Qt::Key_Left: _go(rtl ? +1 : -1); event->accept(); return;
    case Qt::Key_Escape: reject(); event->accept(); return;
    case Qt::Key_I: toggleInfo(); event->accept(); return;
    // Any other key goes to the base dialog.
    default: AppDialog::keyPressEvent(event);
    }
}

void PreviewDialog::paintEvent(QPaintEvent *) {
    // Opaque: the bar's texts and the media's edges stand over nothing of the window below (the sidebar's
    // brand and items would read through any dimming at all).
    QPainter p(this);
    // The whole dialog is filled with solid black.
    p.fillRect(rect(), Qt::black);
}

void PreviewDialog::mousePressEvent(QMouseEvent *event) {
    // Only the free space around the bar, the media and the panel reaches here.
    event->accept();
    // Any press that reaches the dialog closes it.
    reject();
}

void PreviewDialog::resizeEvent(QResizeEvent *event) {
    AppDialog::resizeEvent(event);
    // _root is not in a layout, so it is resized by hand to cover the dialog.
    _root->setGeometry(rect());
}

// Returns at once when there is no context or the list is empty. The start is the first item whose
// path matches the given item. When the item is null or not in the list, start stays −1 and the
// dialog shows the first item.
QCoro::Task<> showPreviewDialog(QWidget *context, AppContext app, MediaItemPtr item, MediaList items) {
    if (!context || items.isEmpty())
        co_return;
    int start = -1;
    for (int i = 0; i < items.size(); ++i)
        if (item && items[i]->path() == item->path()) {
            start = i;
            break;
        }
    auto *dialog = new PreviewDialog(context, app, std::move(items), start);
    QPointer<PreviewDialog> guard(dialog);
    dialog->open();
    // The preview takes the keys itself (arrows, Escape, I), not its first button.
    dialog->setFocus(Qt::OtherFocusReason);
    // The dialog may already be deleted by the time this wait ends, so it is deleted later only if
    // the guard still holds it.
    co_await openDialog(guard.data());
    if (guard)
        guard->deleteLater();
}
