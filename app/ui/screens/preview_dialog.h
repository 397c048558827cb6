#pragma once

// The preview: one item of the gallery at full size on a black ground that covers the window, stepping
// through the list the grid showed, with zoom and pan of photos, video playback, the item's facts and a copy
// button.

#include "app_context.h"
#include "models/media_item.h"
#include "ui/dialog_host.h"

#include <QCoroTask>
#include <QPointF>
#include <QPointer>

class QHBoxLayout;
class QVBoxLayout;

namespace preview_dialog_detail {
class TopBar;
class MediaArea;
class InfoPanel;
} // namespace preview_dialog_detail

// The zoom and pan shared by the still images of one preview: a scale relative to the fitted size and an offset
// in the view's pixels; the identity shows the picture fitted and centred.
struct ZoomController {
    static constexpr double minScale = 0.8;
    static constexpr double maxScale = 6.0;
    double scale = 1.0;
    QPointF offset;

    bool isIdentity() const { return scale == 1.0 && offset.isNull(); }
    void reset() {
        scale = 1.0;
        offset = {};
    }
    // Scales by factor around the point at (view pixels), within the limits, then clamps to the view.
    void zoomAt(double factor, QPointF at, QSizeF view);
    // Moves by delta, clamped so the content never leaves the view's bounds.
    void pan(QPointF delta, QSizeF view);
    void clamp(QSizeF view);
};

class PreviewDialog : public AppDialog {
    Q_OBJECT
public:
    PreviewDialog(QWidget *context, AppContext app, MediaList items, int startIndex);
    ~PreviewDialog() override;

    int index() const { return _index; }
    int count() const { return int(_items.size()); }
    const MediaItemPtr &item() const { return _items.at(_index); }
    bool infoShown() const { return _infoShown; }
    const ZoomController &zoom() const { return _zoom; }
    ZoomController &zoom() { return _zoom; }
    // The view of the shown item (the still image or the video preview).
    QWidget *mediaView() const;

    // Moves by step items, clamped to the list; a move resets the zoom.
    void _go(int step);
    void toggleInfo();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _rebuild();

    AppContext _app;
    MediaList _items;
    int _index = 0;
    bool _infoShown = true;
    ZoomController _zoom;
    QWidget *_root = nullptr;
    preview_dialog_detail::TopBar *_topBar = nullptr;
    preview_dialog_detail::MediaArea *_media = nullptr;
    preview_dialog_detail::InfoPanel *_info = nullptr;
    QWidget *_infoBox = nullptr;
};

// Opens the preview of item among items (the gallery's visible list) and completes when it closes. The start is
// the first item with item's path, else the first item; an empty list opens nothing.
QCoro::Task<> showPreviewDialog(QWidget *context, AppContext app, MediaItemPtr item, MediaList items);
