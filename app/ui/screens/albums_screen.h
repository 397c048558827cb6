#pragma once

// The albums of the phone's photo library, once its database is loaded: the built-in albums, then the user's,
// then the smart ones, each as a card with a cover, a name and a member count; a click opens the album in the
// gallery. Without a database the screen offers to load it through the backup dialog.

#include "app_context.h"
#include "models/media_item.h"
#include "models/photo_database.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QPushButton;
class EmptyState;
class GradientButton;
class SectionHeader;

namespace albums_screen_detail {
class AlbumGrid;
} // namespace albums_screen_detail

class AlbumsScreen : public QWidget {
    Q_OBJECT
public:
    AlbumsScreen(AppContext context, std::function<void(int albumId)> onOpenAlbum, QWidget *parent = nullptr);
    ~AlbumsScreen() override;

    // The scanned items by database key (upper-cased folder, "/", upper-cased name); a later item with the
    // same key replaces an earlier one.
    static QHash<QString, MediaItemPtr> indexItems(const MediaList &items);
    // The album's cover: its cover key when scanned, else its smallest scanned member key, else none.
    static MediaItemPtr coverFor(const Album &album, const QHash<QString, MediaItemPtr> &index);

    // The three sections, in order, with the albums each shows: the built-in ones (negative ids), the user's,
    // the smart ones; folder albums appear in none.
    struct Sections {
        QList<const Album *> builtIn, user, smart;
    };
    static Sections sectionsOf(const PhotoDatabase &db);

    // Geometry of the grid: columns for a row width and the tile width they leave.
    static constexpr int maxTileWidth = 230;
    static constexpr int spacing = 14;
    static constexpr double aspect = 0.86; // width to height
    static int columnsFor(int width);
    static double tileWidthFor(int width);

private:
    void _scheduleRefresh();
    void _refresh();
    void _openBackup();

    AppContext _context;
    std::function<void(int)> _onOpenAlbum;
    bool _refreshQueued = false;
    SectionHeader *_header = nullptr;
    QPushButton *_loadButton = nullptr;
    QWidget *_divider = nullptr;
    EmptyState *_empty = nullptr;
    GradientButton *_emptyAction = nullptr;
    albums_screen_detail::AlbumGrid *_grid = nullptr;
};
