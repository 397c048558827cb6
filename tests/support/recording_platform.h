#pragma once

// A stand-in for the desktop in AppContext::platform that records what the screens ask of it.

#include "ui/platform_access.h"

#include <QList>
#include <QStringList>
#include <QUrl>

class RecordingPlatform : public PlatformAccess {
public:
    QList<QUrl> openedUrls;
    QStringList openedFolders;
    QStringList clipboard; // every text put on the clipboard, in order
    bool launchSucceeds = true;

    bool openUrl(const QUrl &url) override {
        openedUrls << url;
        return launchSucceeds;
    }
    bool openFolder(const QString &path) override {
        openedFolders << path;
        return launchSucceeds;
    }
    void setClipboardText(const QString &text) override { clipboard << text; }
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *, QString, QString) override { co_return std::nullopt; }
    VideoOutput *videoOutput() const override { return nullptr; }
};
