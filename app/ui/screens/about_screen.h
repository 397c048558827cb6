#pragma once

// The about section: the product (logo, name, tagline, version, platform, description), the developer with ways
// to get in touch, and the notice line. It holds no state; its only actions copy a value or open a link.

#include "app_context.h"

#include <QUrl>
#include <QWidget>

#include <memory>

class AboutScreen : public QWidget {
    Q_OBJECT
public:
    explicit AboutScreen(const AppContext &context, QWidget *parent = nullptr);
    ~AboutScreen() override;

    // Brings the texts up to date with the language, the theme and the clock.
    void refresh();

    // The links the screen opens: a new mail to the contact address (with the product name as subject when
    // withSubject), and the web site.
    static QUrl mailLink(bool withSubject);
    static QUrl websiteLink();

private:
    struct Widgets;
    void _scheduleRefresh();

    AppContext _context;
    std::unique_ptr<Widgets> _widgets;
    bool _refreshQueued = false;
};
