#pragma once

// The frame around every screen: the sidebar with the device card and the navigation, the notice banner above
// the content, the content area with the section's screen, and the floating transfer bar over it.

#include "app_context.h"

#include <QCoroTask>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>

class QVariantAnimation;
class EmptyState;
class ShellSidebar;

enum class AppSection { device, photos, videos, favorites, hidden, albums, transfers, settings, about };
QString toString(AppSection section); // "AppSection.photos"

// What the screens get from the shell to change the section.
struct ShellNavigation {
    std::function<void()> openLibrary;     // the connect screen's open-library action: photos
    std::function<void()> backToAlbums;    // the gallery's back button: albums
    std::function<void(int)> openAlbum;    // an album card
};

// Opens the mandatory-update dialog over context, reading app's state objects; the task completes when it
// closes. The dialog's unit registers it; the root view raises it.
using MandatoryUpdateDialogShow = std::function<QCoro::Task<>(QWidget *context, AppContext app)>;
void setMandatoryUpdateDialogShow(MandatoryUpdateDialogShow show);
const MandatoryUpdateDialogShow &mandatoryUpdateDialogShow();

class AppShell : public QWidget {
public:
    static constexpr int sidebarWidth = 248;
    static constexpr int transitionMs = 220;
    static constexpr int transferBarBottomGap = 20;

    using ScreenFactory = std::function<QWidget *(AppSection, const AppContext &, const ShellNavigation &)>;
    using OverlayFactory = std::function<QWidget *(const AppContext &)>;
    // The section screens, the notice banner and the transfer bar come from their own units; without a
    // factory a section shows an empty page with its title, and there is no banner or bar.
    static void setScreenFactory(ScreenFactory factory);
    static void setNoticeBannerFactory(OverlayFactory factory);
    static void setTransferBarFactory(OverlayFactory factory);

    explicit AppShell(AppContext context, QWidget *parent = nullptr);

    AppSection section() const { return _section; }
    // The library sections are usable: the library is open, or a rescan of the open one runs.
    bool libraryEnabled() const;
    QWidget *currentScreen() const { return _screen; }
    QWidget *sidebar() const;
    QWidget *transferBar() const { return _transferBar; }

    // Sets the scope of the gallery sections, then shows section (a transition unless it is the current one).
    void _go(AppSection section);
    // The gallery of one album, in the photos section.
    void _openAlbum(int albumId);

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _setSection(AppSection section);
    QWidget *_content();
    void _showScreen();
    void _layoutContent();
    void _scheduleRefresh();
    void _refresh();
    void _checkFallback();

    AppContext _context;
    AppSection _section = AppSection::device;
    ShellSidebar *_sidebar = nullptr;
    QWidget *_contentArea = nullptr;
    QPointer<QWidget> _screen;
    QPointer<QWidget> _leaving;
    // The page shown for a section without a screen of its own; it is retitled on a change of language.
    QPointer<EmptyState> _placeholder;
    AppSection _placeholderSection = AppSection::device;
    QWidget *_transferBar = nullptr;
    QVariantAnimation *_transition;
    bool _refreshQueued = false;
    bool _fallbackQueued = false;
};
