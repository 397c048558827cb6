#pragma once

// A stand-in for the desktop that screens reach through AppContext::platform: it records what was asked of it,
// answers the folder picker from a queue, and makes plain OpenGL surfaces as the host's video output does.

#include "engine/native_services.h"
#include "ui/platform_access.h"

#include <QCoroTimer>
#include <QList>
#include <QOpenGLWidget>
#include <QStringList>
#include <QTimer>
#include <QUrl>

class GlVideoOutput : public VideoOutput {
public:
    QWidget *createSurface(QWidget *parent) override {
        ++surfacesMade;
        return new QOpenGLWidget(parent);
    }
    int surfacesMade = 0;
};

class RecordingPlatform : public PlatformAccess {
public:
    struct Pick {
        QString title;
        QString startFolder;
    };

    QList<QUrl> openedUrls;
    QStringList openedFolders;
    QStringList clipboard; // every text put on the clipboard, in order
    bool launchSucceeds = true;
    QList<Pick> picks;
    QList<std::optional<QString>> answers;
    VideoOutput *video = nullptr;

    bool openUrl(const QUrl &url) override {
        openedUrls << url;
        return launchSucceeds;
    }
    QCoro::Task<FolderOpening> openFolder(QString path) override {
        openedFolders << path;
        co_return launchSucceeds ? FolderOpening::opened : FolderOpening::failed;
    }
    void setClipboardText(const QString &text) override { clipboard << text; }
    // Answers with the next queued choice (none: cancelled) on a later turn of the event loop, as a real picker.
    QCoro::Task<std::optional<QString>> pickFolder(QWidget *, QString title, QString startFolder) override {
        picks << Pick{title, startFolder};
        const std::optional<QString> answer = answers.isEmpty() ? std::nullopt : answers.takeFirst();
        QTimer timer;
        timer.setSingleShot(true);
        timer.start(1);
        co_await timer;
        co_return answer;
    }
    VideoOutput *videoOutput() const override { return video; }
};
