#pragma once

// The root of the interface: ZarnicApp applies the theme and the language and holds the root view, which shows
// the app shell and raises the mandatory-update dialog.

#include "app_context.h"

#include <QCoroTask>
#include <QWidget>

#include <functional>

class Localization;
class SystemTheme;
class QVariantAnimation;

// Opens the mandatory-update dialog over context; the task completes when it closes. Set by the dialog's unit.
using MandatoryUpdateDialogShow = std::function<QCoro::Task<>(QWidget *context)>;
void setMandatoryUpdateDialogShow(MandatoryUpdateDialogShow show);

class ZarnicApp : public QWidget {
public:
    static constexpr int themeAnimationMs = 200;

    ZarnicApp(AppContext context, Localization &localization, QWidget *parent = nullptr);

    const AppContext &context() const { return _context; }
    Localization &localization() const { return _localization; }

private:
    void _applyTheme(bool animate);

    AppContext _context;
    Localization &_localization;
    SystemTheme *_systemTheme;
    QVariantAnimation *_themeAnimation;
    bool _dark = false;
    QString _language;
    bool _installed = false;
};
