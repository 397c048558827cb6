#pragma once

// What the benches that scroll the gallery over the fake phone share: thumbnails as a phone keeps them, the
// wheel steps of a scroll, and the gallery itself over a session that holds the items.

#include "core/utils/app_paths.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "session_support.h"
#include "ui/screens/gallery_screen.h"
#include "ui/widgets/media_tile.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QSize>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

inline QByteArray benchJpeg(const QColor &colour, QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    // Some detail, so the file is about as large as a phone's thumbnail.
    for (int y = 0; y < size.height(); y += 3)
        for (int x = (y * 7) % 5; x < size.width(); x += 5)
            image.setPixelColor(x, y, colour.darker(100 + (x * y) % 60));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG", 85);
    return bytes;
}

inline void benchWheel(QWidget *w, int delta) {
    const QPointF at = QRectF(w->rect()).center();
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QApplication::sendEvent(w, &e);
}

// What such a bench starts with, in this order: offscreen unless told otherwise, the application, a private
// home with the program's folder names, and the fake phone with the one phone attached.
struct BenchPhoneApp {
    BenchPhoneApp(int &argc, char **argv, const QString &udid) : app((offscreen(), argc), argv) {
        phone.setAttached({udid});
    }
    static void offscreen() {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app;
    TestHome home;
    struct Names {
        Names() { AppPaths::applyNames(); }
    } names;
    FakePhone phone{fakephoneBinary()};
};

// The gallery offscreen at 1280 × 820 with the default tile size, over a session whose library is items.
struct BenchGallery {
    BenchGallery(PreferencesStore &prefs, const MediaList &items) : settings(prefs) {
        device.items = std::make_shared<MediaList>(items);
        device.stage = ConnectionStage::ready;
        ++device.libraryVersion;
        window.resize(1280, 820);
        screen = new GalleryScreen(AppContext{&settings, &device, &library, &device.transfers, nullptr}, {},
                                   &window);
        screen->resize(window.size());
        window.show();
        (void)QTest::qWaitForWindowExposed(&window);
        grid = screen->grid();
        bar = grid->verticalScrollBar();
    }

    SettingsProvider settings;
    DeviceProvider device{settings, Session::isolatedContext()};
    LibraryProvider library{device, settings};
    QWidget window;
    GalleryScreen *screen = nullptr;
    GalleryGrid *grid = nullptr;
    QScrollBar *bar = nullptr;

    auto inView() const {
        const int top = bar->value();
        return grid->layout().itemsIn(top, top + grid->viewport()->height());
    }
    // As the memo stands: the grid paints by itself as thumbnails come, and each look also asks for what is
    // missing, as a paint would. A tile counts as shown once its picture begins to fade in; settled, once the
    // fade has ended.
    bool filled(bool settled = false) {
        const auto [first, last] = inView();
        for (int i = first; i <= last; ++i) {
            const ThumbLook look = MediaThumb::look(device.thumbnails, grid->items()[i], grid);
            if (look.pixmap.isNull() || (settled && look.animating()))
                return false;
        }
        return true;
    }
    // Milliseconds until every tile in view shows its picture.
    double waitFilled() {
        QElapsedTimer clock;
        clock.start();
        while (!filled() && clock.elapsed() < 120000)
            QTest::qWait(5);
        return double(clock.nsecsElapsed()) / 1e6;
    }
};
