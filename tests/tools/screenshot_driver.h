#pragma once

// What the screenshot tool asks of its application library once the entry has run: bring the window to a
// section (and a dialog), let it settle, then report. The library exports zarnic_screenshot_drive beside the
// entry; both sides hold only this plain interface in common.

class QWidget;

struct ScreenshotRequest {
    const char *section = nullptr; // device, photos, videos, favorites, hidden, albums, transfers, settings, about
    const char *dialog = nullptr;  // a name of the dialog table, or null
    int settleLimitMs = 20000;     // the longest wait for things to settle at each step
};

// status 0: the window shows what was asked; otherwise message says why not.
using ScreenshotDone = void (*)(void *user, int status, const char *message);
using ScreenshotDrive = void (*)(QWidget *window, const ScreenshotRequest *request, ScreenshotDone done, void *user);

inline constexpr const char *screenshotDriveName = "zarnic_screenshot_drive";
