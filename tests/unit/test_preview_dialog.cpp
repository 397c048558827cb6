// The preview dialog on the real widgets: where it opens, stepping through the list by buttons and keys (also
// right to left), zoom kept and reset, the information panel and its facts, the preview replacing the
// thumbnail, and the ways it closes.

#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/fmt.h"
#include "core/utils/localization.h"
#include "drawn_text.h"
#include "folder_backend.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "recording_platform.h"
#include "services/preferences_store.h"
#include "services/thumbnail_service.h"
#include "services/transfer_service.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/dialog_host.h"
#include "ui/screens/preview_dialog.h"
#include "ui/screens/transfer_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/video_preview.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

MediaItemPtr item(const QString &name, MediaType type = MediaType::photo, qint64 size = 1000) {
    return std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, size,
                                       QDateTime(QDate(2024, 3, 20), QTime(14, 5)), type);
}

MediaList items(int n) {
    MediaList out;
    for (int i = 0; i < n; ++i)
        out << item(QStringLiteral("IMG_%1.JPG").arg(i, 4, 10, QLatin1Char('0')));
    return out;
}

struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("prefs.json")};
    Localization localization{prefs, kTranslations};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    RecordingPlatform platform;
    QWidget window;

    explicit Fixture(const QString &language = "en") {
        sync(localization.setLanguage(language));
        window.resize(1280, 820);
        window.show();
    }

    AppContext context() { return AppContext{&settings, &device, nullptr, &device.transfers, nullptr, &platform}; }

    // Opens the preview and returns it; the task runs until it closes.
    PreviewDialog *open(MediaItemPtr start, MediaList list) {
        _task = std::make_unique<QCoro::Task<>>(showPreviewDialog(&window, context(), start, list));
        const QList<AppDialog *> dialogs = openDialogs(&window);
        return dialogs.isEmpty() ? nullptr : qobject_cast<PreviewDialog *>(dialogs.last());
    }
    bool closed() const { return _task && _task->isReady(); }

    std::unique_ptr<QCoro::Task<>> _task;
};

QWidget *child(QWidget *dialog, const char *name) { return dialog->findChild<QWidget *>(name); }

void press(QWidget *w, Qt::Key key, bool autoRepeat = false) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(w, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, QString(), autoRepeat);
    QApplication::sendEvent(w, &up);
}

void clickAt(QWidget *w, QPoint at = {}) {
    QTest::mouseClick(w, Qt::LeftButton, {}, at.isNull() ? w->rect().center() : at);
}

void wheel(QWidget *w, int delta) {
    const QPointF at = QRectF(w->rect()).center();
    QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                  false);
    QApplication::sendEvent(w, &e);
}

QString plain(QWidget *dialog, const char *name) {
    return dialog->findChild<QLabel *>(name)->property("plainText").toString();
}

// The facts of the panel as shown, label to value.
QMap<QString, QString> facts(QWidget *dialog) {
    QMap<QString, QString> out;
    for (QWidget *row : dialog->findChildren<QWidget *>("infoRow"))
        out.insert(row->findChild<QLabel *>("infoLabel")->property("plainText").toString(),
                   row->findChild<SelectableText *>("infoValue")->shownLines().join(QString()));
    return out;
}

// The value shown beside a label.
SelectableText *valueOf(QWidget *dialog, const QString &label) {
    for (QWidget *row : dialog->findChildren<QWidget *>("infoRow"))
        if (row->findChild<QLabel *>("infoLabel")->property("plainText").toString() == label)
            return row->findChild<SelectableText *>("infoValue");
    return nullptr;
}

// Presses the left button at from, moves to to with it held, and lets go there.
void drag(QWidget *w, QPoint from, QPoint to) {
    QTest::mousePress(w, Qt::LeftButton, {}, from);
    QMouseEvent move(QEvent::MouseMove, QPointF(to), w->mapToGlobal(QPointF(to)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(w, &move);
    QTest::mouseRelease(w, Qt::LeftButton, {}, to);
}

const QRegularExpression kArabicScript(QStringLiteral("[\\x{0600}-\\x{06FF}]"));

} // namespace

class TestPreviewDialog : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::dark(QLocale("en")));
    }

    // It opens on the clicked item, or on the first one when the item is not in the list; an empty list opens
    // nothing and completes at once.
    void opensOnTheItem() {
        Fixture f;
        const MediaList list = items(5);
        PreviewDialog *d = f.open(item("IMG_0003.JPG"), list);
        QVERIFY(d);
        QCOMPARE(d->index(), 3);
        QCOMPARE(d->item(), list[3]);
        QCOMPARE(d->window()->focusWidget(), d);
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.closed());

        d = f.open(item("ELSEWHERE.JPG"), list);
        QCOMPARE(d->index(), 0);
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.closed());

        f.open(item("A.JPG"), {});
        QVERIFY(f.closed());
        QVERIFY(openDialogs(&f.window).isEmpty());
    }

    // The file name and the position line stand together beside the close button, also under right to left
    // where the name reads left to right.
    void headerTextsStandBesideTheClose_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("ltr") << "en";
        QTest::newRow("rtl") << "fa";
    }
    void headerTextsStandBesideTheClose() {
        QFETCH(QString, language);
        const bool rtl = language == "fa";
        Fixture f(language);
        const MediaList list = items(3);
        PreviewDialog *d = f.open(list[1], list);
        QWidget *bar = child(d, "previewTopBar");
        const QRect close = child(d, "previewClose")->geometry();
        const QList<DrawnText> runs = drawnTexts(bar);
        for (const char *name : {"previewName", "previewPosition"}) {
            const Seen seen = seenIn(runs, QRectF(child(d, name)->geometry()));
            QVERIFY2(!seen.text.isEmpty(), name);
            const qreal gap = rtl ? close.left() - seen.right : seen.left - close.right();
            QVERIFY2(gap >= 0 && gap < 30, qPrintable(QString("%1: %2").arg(name).arg(gap)));
        }
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.closed());
    }

    // Buttons and arrows step by one; at the ends they do nothing; a held key moves once; other keys are not
    // taken. Under right to left the arrows and the buttons swap sides.
    void stepping_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("ltr") << "en";
        QTest::newRow("rtl") << "fa";
    }
    void stepping() {
        QFETCH(QString, language);
        const bool rtl = language == "fa";
        Fixture f(language);
        const MediaList list = items(3);
        PreviewDialog *d = f.open(list[0], list);
        QWidget *previous = child(d, "previewPrevious");
        QWidget *next = child(d, "previewNext");
        // The previous button sits at the start edge.
        QCOMPARE(previous->geometry().center().x() > next->geometry().center().x(), rtl);
        const Qt::Key forward = rtl ? Qt::Key_Left : Qt::Key_Right;
        const Qt::Key back = rtl ? Qt::Key_Right : Qt::Key_Left;

        press(d, back);
        QCOMPARE(d->index(), 0);
        clickAt(previous);
        QCOMPARE(d->index(), 0);
        QVERIFY(!previous->property("actionable").toBool());
        QTRY_COMPARE(previous->property("fade").toDouble(), 0.25);

        press(d, forward);
        QCOMPARE(d->index(), 1);
        press(d, forward, true); // a repeat of a held key
        QCOMPARE(d->index(), 1);
        clickAt(next);
        QCOMPARE(d->index(), 2);
        QVERIFY(!next->property("actionable").toBool());
        QVERIFY(previous->property("actionable").toBool());
        press(d, forward);
        clickAt(next);
        QCOMPARE(d->index(), 2);
        press(d, back);
        QCOMPARE(d->index(), 1);
        clickAt(previous);
        QCOMPARE(d->index(), 0);
        press(d, Qt::Key_Up);
        QCOMPARE(d->index(), 0);
        QVERIFY(!f.closed());
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.closed());
    }

    // A zoomed photo shows the next one unzoomed; a step that goes nowhere keeps the zoom.
    void zoomResetOnMove() {
        Fixture f;
        const MediaList list = items(2);
        PreviewDialog *d = f.open(list[0], list);
        QWidget *image = d->mediaView();
        QCOMPARE(image->objectName(), QString("previewImage"));
        wheel(image, 240);
        QVERIFY(d->zoom().scale > 1.3);
        for (int i = 0; i < 20; ++i)
            wheel(image, 240);
        QCOMPARE(d->zoom().scale, ZoomController::maxScale);
        // A drag pans within the bounds.
        QTest::mousePress(image, Qt::LeftButton, {}, image->rect().center());
        QTest::mouseMove(image, image->rect().center() + QPoint(5000, 5000));
        QTest::mouseRelease(image, Qt::LeftButton, {}, image->rect().center() + QPoint(5000, 5000));
        QCOMPARE(d->zoom().offset, QPointF(0, 0));
        QVERIFY(!f.closed());

        press(d, Qt::Key_Right);
        QCOMPARE(d->index(), 1);
        QVERIFY(d->zoom().isIdentity());
        QVERIFY(d->mediaView() != image);
        wheel(d->mediaView(), 120);
        const double zoomed = d->zoom().scale;
        press(d, Qt::Key_Right);
        QCOMPARE(d->zoom().scale, zoomed);
        for (int i = 0; i < 20; ++i)
            wheel(d->mediaView(), -240);
        QCOMPARE(d->zoom().scale, ZoomController::minScale);
    }

    void zoomArithmetic() {
        ZoomController z;
        const QSizeF view(400, 300);
        z.zoomAt(2, {100, 100}, view);
        QCOMPARE(z.scale, 2.0);
        QCOMPARE(z.offset, QPointF(-100, -100)); // the point under the pointer stays
        z.pan({1000, 0}, view);
        QCOMPARE(z.offset.x(), 0.0);
        z.pan({-5000, -5000}, view);
        QCOMPARE(z.offset, QPointF(-400, -300));
        z.zoomAt(0.1, {0, 0}, view);
        QCOMPARE(z.scale, ZoomController::minScale);
        QCOMPARE(z.offset, QPointF(40, 30)); // smaller than the view: centred
    }

    // I hides the panel and the media widens; I again shows it; the button does the same.
    void infoPanelToggle() {
        Fixture f;
        const MediaList list = items(2);
        PreviewDialog *d = f.open(list[0], list);
        QWidget *panel = child(d, "previewInfoPanel");
        QWidget *media = child(d, "previewMedia");
        QTRY_VERIFY(panel->isVisible());
        const int narrow = media->width();
        press(d, Qt::Key_I);
        QVERIFY(!d->infoShown());
        QTRY_VERIFY(media->width() > narrow + 300);
        QVERIFY(!panel->isVisible());
        press(d, Qt::Key_I);
        QTRY_VERIFY(panel->isVisible());
        clickAt(child(d, "previewInfo"));
        QVERIFY(!d->infoShown());
        // The state survives a step.
        press(d, Qt::Key_Right);
        QVERIFY(!d->infoShown());
    }

    // The facts, in Persian with Persian digits, and in English.
    void factsOfAnItem() {
        Fixture f("fa");
        auto photo = item("IMG_4321.HEIC", MediaType::livePhoto, 0);
        photo->width = 4032;
        photo->height = 3024;
        photo->latitude = 35.6895;
        photo->longitude = 51.389;
        photo->liveVideoPath = "/DCIM/100APPLE/IMG_4321.MOV";
        photo->albumIds = {40, 41, 43, -2};
        photo->hidden = true;
        photo->favorite = true;
        auto db = std::make_shared<PhotoDatabase>();
        db->albums = {{.id = -2, .title = "Favorites", .kind = AlbumKind::favorites},
                      {.id = 41, .title = "Beach", .kind = AlbumKind::user},
                      {.id = 40, .title = "Trip", .kind = AlbumKind::user},
                      {.id = 42, .title = "Other", .kind = AlbumKind::user},
                      {.id = 43, .title = "Summer" + QString(400'000, u'x'), .kind = AlbumKind::user}};
        f.device.photoDb = db;
        MediaList list = items(1233);
        list.prepend(photo);
        PreviewDialog *d = f.open(photo, list);
        const auto fa = facts(d);
        QCOMPARE(fa.value(::tr("gallery.file_name")), QString("IMG_4321.HEIC"));
        QCOMPARE(fa.value(::tr("gallery.type")), ::tr("gallery.live") + " · HEIC");
        QCOMPARE(fa.value(::tr("gallery.size")), ::tr("common.unknown"));
        QCOMPARE(fa.value(::tr("gallery.dimensions")), Fmt::digits("4032 × 3024", true));
        // Persian digits, decimal sign and comma: no Latin stop to tell apart from a "۰".
        QCOMPARE(fa.value(::tr("gallery.location")), QString("۳۵٫۶۸۹۵۰، ۵۱٫۳۸۹۰۰"));
        QCOMPARE(fa.value(::tr("gallery.path")), photo->path());
        QCOMPARE(fa.value(::tr("gallery.live")), QString("/DCIM/100APPLE/IMG_4321.MOV"));
        QCOMPARE(fa.value(::tr("gallery.created")), Fmt::date(photo->modified(), true, true));
        QVERIFY(!fa.contains(::tr("gallery.duration")));
        // Position in Persian digits, the count grouped.
        QVERIFY(plain(d, "previewPosition").startsWith(QString("۱ / ۱٬۲۳۴  ·  ")));
        // The albums of the item in the database's order, no built-in ones.
        QStringList chips;
        for (QWidget *chip : d->findChildren<QWidget *>("albumChip"))
            chips << chip->property("plainText").toString();
        // A title of any length from the phone's library: the chip holds the start of it, within the panel.
        QCOMPARE(chips.mid(0, 2), QStringList({"Beach", "Trip"}));
        QCOMPARE(chips.size(), 3);
        QCOMPARE(chips[2], "Summer" + QString(25, u'x') + QChar(0x2026));
        for (QWidget *chip : d->findChildren<QWidget *>("albumChip"))
            QVERIFY2(chip->width() <= chip->parentWidget()->width(), qPrintable(QString::number(chip->width())));
        QVERIFY(child(d, "previewHiddenPill")->isVisible());
        QVERIFY(child(d, "previewFavoritePill")->isVisible());
        // A live photo shows its still image.
        QCOMPARE(d->mediaView()->objectName(), QString("previewImage"));
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.closed());

        // An item without dates, size or extension, and no database: no album heading.
        Fixture e("en");
        auto bare = std::make_shared<MediaItem>("/DCIM/100APPLE/README", "README", 2048, std::nullopt, MediaType::other);
        d = e.open(bare, {bare});
        const auto en = facts(d);
        QCOMPARE(en.value(::tr("gallery.type")), ::tr("common.unknown") + " · ");
        QCOMPARE(en.value(::tr("gallery.size")), Fmt::bytes(2048, false));
        QCOMPARE(en.value(::tr("gallery.created")), ::tr("gallery.date_unknown"));
        QVERIFY(!en.contains(::tr("gallery.location")));
        QVERIFY(!child(d, "albumsHeading"));
        QCOMPARE(plain(d, "previewPosition"), QString("1 / 1"));
        QVERIFY(!child(d, "previewHiddenPill")->isVisible());
        // An item of another kind never shows a loading panel.
        QVERIFY(!child(d, "previewLoading")->isVisible());
    }

    // The library stores 0 as the duration of a still photo: a duration shows only as a length.
    void durationOnlyForALength_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<int>("type");
        QTest::addColumn<double>("duration");
        QTest::addColumn<QString>("shown"); // empty: no duration row
        QTest::newRow("photo") << "en" << int(MediaType::photo) << 0.0 << QString();
        QTest::newRow("live photo, Persian") << "fa" << int(MediaType::livePhoto) << 0.0 << QString();
        QTest::newRow("video without a length") << "en" << int(MediaType::video) << 0.0 << QString();
        QTest::newRow("video") << "en" << int(MediaType::video) << 75.4 << "01:15";
        QTest::newRow("video, Persian") << "fa" << int(MediaType::video) << 3725.0 << "۰۱:۰۲:۰۵";
    }

    void durationOnlyForALength() {
        QFETCH(QString, language);
        QFETCH(int, type);
        QFETCH(double, duration);
        QFETCH(QString, shown);
        Fixture f(language);
        auto one = item(type == int(MediaType::video) ? "IMG_0001.MOV" : "IMG_0001.HEIC", MediaType(type));
        one->duration = duration;
        PreviewDialog *d = f.open(one, {one});
        const auto rows = facts(d);
        QVERIFY(rows.contains(::tr("gallery.created")));
        QCOMPARE(rows.value(::tr("gallery.duration")), shown);
        QCOMPARE(rows.contains(::tr("gallery.duration")), !shown.isEmpty());
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.closed());
    }

    // What is selected and copied is the value itself: a long path wraps inside the panel with no character
    // added, a drag across it and Ctrl+C copy exactly the path; a double click and the menu's Copy take the
    // whole place. While a value has the keys, the arrows still step through the items.
    void valuesAreCopiedExactly_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("fa") << "fa";
    }
    void valuesAreCopiedExactly() {
        QFETCH(QString, language);
        Fixture f(language);
        QApplication::setActiveWindow(&f.window);
        const QString name = "IMG_0001_EXPORTED-FROM.A_LONG_NAMED-TOOL_WITHOUT_SPACES.JPG";
        auto photo =
            std::make_shared<MediaItem>("/DCIM/100APPLE/" + name, name, 1000,
                                        QDateTime(QDate(2024, 3, 20), QTime(14, 5)), MediaType::livePhoto);
        photo->liveVideoPath = "/DCIM/100APPLE/IMG_0001_EXPORTED-FROM.A_LONG_NAMED-TOOL_WITHOUT_SPACES.MOV";
        photo->latitude = 35.6895;
        photo->longitude = 51.389;
        const MediaList list{photo, item("IMG_0002.JPG")};
        PreviewDialog *d = f.open(photo, list);
        QClipboard *clipboard = QGuiApplication::clipboard();

        for (const auto &[label, value] : {std::pair{::tr("gallery.path"), photo->path()},
                                           std::pair{::tr("gallery.live"), *photo->liveVideoPath}}) {
            SelectableText *shown = valueOf(d, label);
            QVERIFY(shown);
            QTRY_VERIFY(shown->isVisible() && shown->width() > 0);
            QCOMPARE(shown->layoutDirection(), Qt::LeftToRight);
            // Wrapped inside the panel, every line within the value's width, the characters unchanged.
            const QStringList lines = shown->shownLines();
            QVERIFY2(lines.size() > 1, qPrintable(lines.join('|')));
            QCOMPARE(lines.join(QString()), value);
            for (const QString &line : lines)
                QVERIFY(QFontMetricsF(shown->font()).horizontalAdvance(line) <= shown->width() + 0.5);
            QVERIFY(shown->height() >= shown->heightForWidth(shown->width()));

            clipboard->clear();
            drag(shown, QPoint(0, 2), QPoint(shown->width() - 1, shown->height() - 1));
            QCOMPARE(QApplication::focusWidget(), shown);
            QTest::keyClick(shown, Qt::Key_C, Qt::ControlModifier);
            QCOMPARE(clipboard->text(), value);
            QCOMPARE(clipboard->text().size(), value.size());
        }
        QCOMPARE(photo->path().size(), qsizetype(15 + name.size()));

        // A value in the interface's words starts beside its label: at the right under Persian.
        SelectableText *size = valueOf(d, ::tr("gallery.size"));
        const QImage shot = size->grab().toImage();
        const QColor ground = shot.pixelColor(0, 0);
        int left = shot.width(), right = -1;
        for (int x = 0; x < shot.width(); ++x)
            for (int y = 0; y < shot.height(); ++y) {
                const QColor c = shot.pixelColor(x, y);
                if (std::abs(c.red() - ground.red()) + std::abs(c.green() - ground.green()) +
                        std::abs(c.blue() - ground.blue()) >
                    150) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
            }
        QVERIFY(right > left);
        if (language == "fa")
            QVERIFY2(left > shot.width() / 2, qPrintable(QString::number(left)));
        else
            QVERIFY2(right < shot.width() / 2, qPrintable(QString::number(right)));

        SelectableText *place = valueOf(d, ::tr("gallery.location"));
        QTest::mouseDClick(place, Qt::LeftButton, {}, place->rect().center());
        const QPoint at = place->rect().center();
        QContextMenuEvent menuEvent(QContextMenuEvent::Mouse, at, place->mapToGlobal(at));
        QApplication::sendEvent(place, &menuEvent);
        auto *menu = place->findChild<QMenu *>();
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QCOMPARE(menu->actions().first()->text(), ::tr("common.copy"));
        menu->actions().first()->trigger();
        menu->close();
        QCOMPARE(clipboard->text(), language == "fa" ? QString("۳۵٫۶۸۹۵۰، ۵۱٫۳۸۹۰۰") : QString("35.68950, 51.38900"));

        // The keys go on to the dialog.
        SelectableText *path = valueOf(d, ::tr("gallery.path"));
        QTest::mouseClick(path, Qt::LeftButton, {}, QPoint(2, 2));
        QCOMPARE(QApplication::focusWidget(), path);
        QTest::keyClick(path, language == "fa" ? Qt::Key_Left : Qt::Key_Right);
        QCOMPARE(d->index(), 1);
        QCOMPARE(QApplication::focusWidget(), d); // the rows it had the keys in are gone
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QTRY_VERIFY(f.closed());
    }

    // A video says its kind for one item, and in the interface's language why it cannot play (here the player
    // library is not loaded).
    void videoInTheInterfaceLanguage_data() {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << "en";
        QTest::newRow("fa") << "fa";
    }
    void videoInTheInterfaceLanguage() {
        QFETCH(QString, language);
        Fixture f(language);
        const MediaItemPtr video = item("IMG_0009.MOV", MediaType::video);
        PreviewDialog *d = f.open(video, {video});
        QCOMPARE(facts(d).value(::tr("gallery.type")),
                 language == "fa" ? QString("ویدیو · MOV") : QString("Video · MOV"));
        auto *view = qobject_cast<VideoPreview *>(d->mediaView());
        QVERIFY(view);
        const QString error = view->error().value_or(QString());
        QVERIFY2(error.startsWith(::tr("gallery.video_player_start_failed", {{"reason", QString()}})),
                 qPrintable(error));
        QCOMPARE(error.contains(kArabicScript), language == "fa");
        QVERIFY(view->findChild<QWidget *>("videoStatus")->isVisible());
    }

    // The preview replaces the thumbnail once it is decoded; the loading panel shows meanwhile. A preview
    // that cannot be decoded leaves the fallback without the panel.
    void previewLoads() {
        Fixture f;
        QTemporaryDir phone;
        auto backend = std::make_shared<FolderBackend>(phone.path());
        backend->getDelayMs = 300;
        QImage img(800, 600, QImage::Format_RGB32);
        img.fill(Qt::red);
        QDir().mkpath(backend->localPath("/DCIM/100APPLE"));
        QVERIFY(img.save(backend->localPath("/DCIM/100APPLE/IMG_0001.JPG"), "JPEG"));
        writeFile(backend->localPath("/DCIM/100APPLE/IMG_0002.JPG"), "not an image");
        f.device.thumbnails = ThumbnailService::create("00008110-TEST", nullptr, backend);
        const MediaList list = {item("IMG_0001.JPG"), item("IMG_0002.JPG")};
        PreviewDialog *d = f.open(list[0], list);
        QWidget *loading = child(d, "previewLoading");
        QVERIFY(loading->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(!loading->isVisible(), 5000);
        const QImage shot = d->mediaView()->grab().toImage();
        const QColor centre = shot.pixelColor(shot.rect().center());
        QVERIFY2(centre.red() > 200 && centre.green() < 60, qPrintable(centre.name()));

        press(d, Qt::Key_Right);
        loading = child(d, "previewLoading");
        QTRY_VERIFY_WITH_TIMEOUT(!loading->isVisible(), 5000);
        const QImage broken = d->mediaView()->grab().toImage();
        QVERIFY(broken.pixelColor(broken.rect().center()).red() < 200);
    }

    // The preview covers the window: texts below it (the sidebar's brand under the bar's close button and
    // position line, an entry beside the media) do not show through, in either theme and direction.
    void coversTheWindowBelow_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<bool>("dark");
        QTest::newRow("en, light") << "en" << false;
        QTest::newRow("fa, dark") << "fa" << true;
    }

    void coversTheWindowBelow() {
        QFETCH(QString, language);
        QFETCH(bool, dark);
        AppTheme::install(dark ? AppTheme::dark(QLocale(language)) : AppTheme::light(QLocale(language)));
        Fixture f(language);
        f.window.setAutoFillBackground(true);
        const bool rtl = language == "fa";
        QList<QLabel *> below;
        for (const auto &[text, y] :
             {std::pair{QStringLiteral("Zarnic"), 14}, std::pair{QStringLiteral("Version 1.0.0"), 42},
              std::pair{QStringLiteral("Photos"), 400}}) {
            auto *label = new QLabel(text, &f.window);
            QFont font = label->font();
            font.setPixelSize(26);
            font.setBold(true);
            label->setFont(font);
            label->adjustSize();
            label->move(rtl ? f.window.width() - 20 - label->width() : 20, y);
            label->show();
            below << label;
        }
        const MediaList list = items(40);
        PreviewDialog *d = f.open(list[1], list);
        QVERIFY(d);
        QWidget *bar = child(d, "previewTopBar");
        for (QLabel *label : below)
            QVERIFY(QRect(QPoint(), f.window.size()).contains(label->geometry()));
        // The brand lies under the bar.
        QVERIFY(bar->geometry().intersects(below[0]->geometry()));
        QTest::qWait(300); // the navigation buttons' fade
        const QImage over = f.window.grab().toImage();
        for (QLabel *label : below)
            label->hide();
        const QImage without = f.window.grab().toImage();
        QCOMPARE(over.size(), without.size());
        QVERIFY(over == without);
        // The bar itself is drawn: the position line reads where it did.
        QCOMPARE(plain(d, "previewPosition").left(6), Fmt::digits("2 / 40", rtl));
        press(d, Qt::Key_Escape);
        QTRY_VERIFY(f.closed());
        AppTheme::install(AppTheme::dark(QLocale("en")));
    }

    // Escape, the close button and a click on the free space close it; clicks on the bar's texts, the media
    // and the panel do not.
    void closing() {
        Fixture f;
        const MediaList list = items(2);
        PreviewDialog *d = f.open(list[0], list);
        clickAt(child(d, "previewName"));
        clickAt(d->mediaView());
        clickAt(child(d, "previewInfoPanel"));
        QVERIFY(!f.closed());
        // The free margin around the media view.
        QWidget *media = child(d, "previewMedia");
        clickAt(media, QPoint(media->width() / 2, 8));
        QTRY_VERIFY(f.closed());

        d = f.open(list[0], list);
        clickAt(child(d, "previewClose"));
        QTRY_VERIFY(f.closed());
    }

    // The copy button opens the transfer dialog for the shown item over the preview, which stays open; starting
    // the copy queues that one item and clears the gallery's selection too.
    void transferOverThePreview() {
        Fixture f;
        LibraryProvider library(f.device, f.settings);
        const MediaList list = items(3);
        f.device.items = std::make_shared<MediaList>(list);
        ++f.device.libraryVersion;
        f.device.info = DeviceInfo{.deviceName = "Sara"};
        QTemporaryDir phone;
        f.device.backend = std::make_shared<FolderBackend>(phone.path());
        library.selectionMode = true;
        library.toggle(*list[0]);
        library.toggle(*list[2]);
        QTemporaryDir target;
        sync(f.settings.setDestinationDir(target.path()));

        AppContext context = f.context();
        context.library = &library;
        auto task = showPreviewDialog(&f.window, context, list[1], list);
        QTRY_COMPARE(openDialogs(&f.window).size(), 1);
        auto *d = qobject_cast<PreviewDialog *>(openDialogs(&f.window).first());
        clickAt(child(d, "previewTransfer"));
        QTRY_COMPARE(openDialogs(&f.window).size(), 2);
        QVERIFY(openDialogs(&f.window).first() == d);
        auto *transfer = qobject_cast<TransferDialog *>(openDialogs(&f.window).last());
        QVERIFY(transfer);
        QCOMPARE(transfer->items(), MediaList{list[1]});
        QTRY_VERIFY(transfer->startButton()->isButtonEnabled());
        clickAt(transfer->startButton());
        QTRY_COMPARE(openDialogs(&f.window).size(), 1);
        QVERIFY(library.selected.isEmpty());
        QCOMPARE(f.device.transfers.jobs().size(), qsizetype(1));
        QCOMPARE(f.device.transfers.jobs().first()->items, MediaList{list[1]});
        QVERIFY(!task.isReady()); // the preview stays
        // The copy runs against the folder that stands in for the phone; let it end before the session goes.
        QTRY_VERIFY(f.device.transfers.jobs().first()->finishedAt().has_value());
        d->reject();
        QTRY_VERIFY(task.isReady());
    }
};

QTEST_MAIN(TestPreviewDialog)
#include "test_preview_dialog.moc"
