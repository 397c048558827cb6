#pragma once

// The root of the interface: ZarnicApp applies the theme and the language and holds the root view, which shows
// the app shell and raises the mandatory-update dialog.

#include "app_context.h"
#include "ui/app_shell.h" // setMandatoryUpdateDialogShow

#include <QCoroTask>
#include <QWidget>

#include <functional>

class Localization;
class SystemTheme;
class ThemeAnimator;


class ZarnicApp : public QWidget {
public:
    ZarnicApp(AppContext context, Localization &localization, QWidget *parent = nullptr);

    const AppContext &context() const { return _context; }
    Localization &localization() const { return _localization; }

protected:
    // The page background, from the current theme (it fades with the theme, unlike the application palette).
    void paintEvent(QPaintEvent *event) override;

private:
    void _applyTheme(bool animate);

    AppContext _context;
    Localization &_localization;
    SystemTheme *_systemTheme;
    ThemeAnimator *_themeAnimator;
    bool _dark = false;
    QString _language;
    bool _installed = false;
};
