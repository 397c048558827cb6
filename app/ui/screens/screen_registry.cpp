#include "ui/screens/screen_registry.h"

#include "app.h"
#include "ui/app_shell.h"
#include "ui/widgets/update_notices.h"

void registerScreens() {
    AppShell::setScreenFactory(
        [](AppSection section, const AppContext &context, const ShellNavigation &nav) -> QWidget * {
            Q_UNUSED(context);
            Q_UNUSED(nav);
            switch (section) {
            // A section without a screen here shows the shell's empty page.
            default: return nullptr;
            }
        });
    AppShell::setNoticeBannerFactory([](const AppContext &context) -> QWidget * { return new NoticeBanner(context); });
    setMandatoryUpdateDialogShow(showMandatoryUpdateDialog);
}
