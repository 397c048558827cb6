#pragma once

// Plays one video item inside the preview dialog: fetches the item's full-size original through the thumbnail
// service, opens the local copy in a libmpv player and shows it on an OpenGL surface of the host's video
// output, with desktop controls (play and pause, seek bar, position, volume, full screen). A loading panel
// shows while the file is fetched, a failure panel when none can be had. The player is released with the view.

#include "app_context.h"
#include "models/media_item.h"

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QOpenGLWidget;
class ThumbnailService;

namespace video_preview_detail {
class MpvPlayer;
class SurfaceBinding;
class Stage;
class StatusPanel;
} // namespace video_preview_detail

class VideoPreview : public QWidget {
    Q_OBJECT
public:
    // Reads the hardware-acceleration setting once, here; a later change applies to the next view.
    VideoPreview(const AppContext &context, MediaItemPtr item, std::shared_ptr<ThumbnailService> thumbnails,
                 bool autoplay, QWidget *parent = nullptr);
    ~VideoPreview() override;

    // A new item with another path loads it into the same player; the same path changes nothing.
    void setItem(MediaItemPtr item);
    const MediaItemPtr &item() const { return _item; }

    bool isLoading() const { return _loading; }
    std::optional<QString> error() const { return _error; }
    bool hardwareAcceleration() const { return _hwAccel; }

    // Playback, as the controls show and drive it.
    bool hasPlayer() const;
    double position() const;
    double duration() const;
    bool isPaused() const;
    double volume() const;
    bool isMuted() const;
    void togglePause();
    void seek(double seconds);
    void setVolume(double volume);
    void toggleMute();
    bool isFullScreen() const { return _fullScreen; }
    void setFullScreen(bool on);

    // The OpenGL surface frames are drawn into; null when the host gave none.
    QOpenGLWidget *surface() const;
    // A player property as text (none without a player or property), e.g. "hwdec".
    std::optional<QString> playerProperty(const char *name) const;

    // Players alive in the process (each view holds at most one).
    static int livePlayers();

signals:
    // Loading, error or playback state changed.
    void stateChanged();
    // The player finished opening a file (the result is in the view's state).
    void openFinished();
    // The surface's render context exists, or could not be made.
    void surfaceReady();

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    static QCoro::Task<> _load(QPointer<VideoPreview> self, int loadId);
    void _setState(bool loading, std::optional<QString> error);
    void _layoutStatus();
    void _onPlayerEvent();

    AppContext _context;
    MediaItemPtr _item;
    std::shared_ptr<ThumbnailService> _thumbnails;
    bool _autoplay;
    bool _hwAccel;
    bool _loading = true;
    std::optional<QString> _error;
    int _loadId = 0;
    bool _fullScreen = false;
    Qt::WindowStates _windowState;
    QPointer<QWidget> _focusBefore;
    // Set while the surface cannot draw (no video output, no OpenGL, no render context).
    std::optional<QString> _surfaceError;
    std::optional<QString> _openError;
    bool _opened = false;

    QPointer<video_preview_detail::Stage> _stage;
    video_preview_detail::StatusPanel *_status = nullptr;
    std::unique_ptr<video_preview_detail::MpvPlayer> _player;
    std::unique_ptr<video_preview_detail::SurfaceBinding> _binding;
};
