#include "ui/screens/screen_registry.h"

#include "app.h"
#include "ui/app_shell.h"
#include "ui/screens/gallery_screen.h"
#include "ui/screens/transfers_screen.h"
#include "ui/widgets/transfer_bar.h"

void registerScreens() {
    AppShell::setScreenFactory(
        [](AppSection section, const AppContext &context, const ShellNavigation &nav) -> QWidget * {
            Q_UNUSED(context);
            Q_UNUSED(nav);
            switch (section) {
            case AppSection::photos:
            case AppSection::videos:
            case AppSection::favorites:
            case AppSection::hidden: return new GalleryScreen(context, nav.backToAlbums);
            case AppSection::transfers: return new TransfersScreen(context);
            // A section without a screen here shows the shell's empty page.
            default: return nullptr;
            }
        });
    AppShell::setTransferBarFactory([](const AppContext &context) { return new TransferMiniBar(context); });
}
