#pragma once

// The dialogs the screenshot tool can open over a section: name -> a function that opens it over the window.
// Add one line per dialog in screenshot_dialogs.cpp (and its name to the tool's usage, scripts/screenshot and
// the README); the function only starts the dialog (drop its task) and returns. The items of the open library
// are in context.device->items: an entry that reads them says so, and the library is then opened first over
// every section, so that each picture shows the same items and the same copy jobs.

#include "app_context.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <map>

struct ScreenshotDialog {
    std::function<void(QWidget *window, const AppContext &context)> open;
    bool needsLibrary = false;
};

const std::map<QString, ScreenshotDialog> &screenshotDialogs();
