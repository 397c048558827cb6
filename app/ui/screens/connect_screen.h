#pragma once

// The screen of the device section: where the connection to the phone stands, what to do next, and the one
// button that moves it on; below it the cards about the computer's side (libraries, driver, steps, tools).
// A view of DeviceProvider: it refreshes its parts in place on each notification (one refresh per turn).

#include "app_context.h"

#include <QWidget>

#include <functional>
#include <memory>

class ConnectScreen : public QWidget {
    Q_OBJECT
public:
    // onOpenLibrary: the ready stage's open-library action (the shell shows the gallery).
    ConnectScreen(const AppContext &context, std::function<void()> onOpenLibrary, QWidget *parent = nullptr);
    ~ConnectScreen() override;

    // Brings every part up to date with the session, the theme and the language now.
    void refresh();

    // The phone picture's rings are moving (only in a busy stage, and only while the picture is shown).
    bool isPhoneAnimating() const;
    // The main card's content is a row (text beside the phone) rather than a column.
    bool isHeroWide() const;
    // The steps and tools cards stand side by side rather than one above the other.
    bool areCardsSideBySide() const;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Widgets;
    void _scheduleRefresh();

    AppContext _context;
    std::function<void()> _onOpenLibrary;
    std::unique_ptr<Widgets> _widgets;
    bool _refreshQueued = false;
};
