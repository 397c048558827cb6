#pragma once

// The dialogs the screenshot tool can open over a section: name -> a function that opens it over the window.
// Add one line per dialog in screenshot_dialogs.cpp; the function only starts the dialog (drop its task) and
// returns. The items of the open library are in context.device->items.

#include "app_context.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <map>

using ScreenshotDialog = std::function<void(QWidget *window, const AppContext &context)>;

const std::map<QString, ScreenshotDialog> &screenshotDialogs();
