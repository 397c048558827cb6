/*
 * Installs the builders the shell uses for its content. A switch maps each section to a new
 * screen, wired to the matching navigation callback. Two more lambdas make the transfer bar and
 * the notice banner from the context. The mandatory-update dialog's show function is handed over
 * too.
 */
#include "ui/screens/screen_registry.h"

#include "ui/app_shell.h"
#include "ui/screens/about_screen.h"
#include "ui/screens/albums_screen.h"
#include "ui/screens/connect_screen.h"
#include "ui/screens/gallery_screen.h"
#include "ui/screens/settings_screen.h"
#include "ui/screens/transfers_screen.h"
#include "ui/widgets/transfer_bar.h"
#include "ui/widgets/update_notices.h"

void registerScreens() {
    AppShell::setScreenFactory(
        [](AppSection section, const AppContext &context, const ShellNavigation &nav) -> QWidget * {
            switch (section) {
            case AppSection::device: return new ConnectScreen(context, nav.openLibrary);
            // Photos, videos, favorites and hidden all get a GalleryScreen built from the same two
            // arguments, so the section itself is not passed to it.
            case AppSection::photos:
            case AppSection::videos:
            case AppSection::favorites:
            case AppSection::hidden: return new GalleryScreen(context, nav.backToAlbums);
            case AppSection::transfers: return new TransfersScreen(context);
            case AppSection::about: return new AboutScreen(context);
            case AppSection::albums: return new AlbumsScreen(context, nav.openAlbum);
            case AppSection::settings: return new SettingsScreen(context);
            }
            // Reached only for a value outside the listed cases, and then the shell gets a null
            // widget.
            return nullptr;
        });
    AppShell::setTransferBarFactory([](const AppContext &context) { return new TransferMiniBar(context); });
    AppShell::setNoticeBannerFactory([](const AppContext &context) -> QWidget * { return new NoticeBanner(context); });
    setMandatoryUpdateDialogShow(showMandatoryUpdateDialog);
}
