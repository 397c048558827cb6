// The shell's sidebar as the user meets it: it stays the same widgets while notifications stream in (focus and
// hover survive), shows keyboard focus, tells assistive technology what each entry is, and fits a long device
// name into the card.
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "providers/device_provider.h"
#include "providers/library_provider.h"
#include "providers/settings_provider.h"
#include "services/preferences_store.h"
#include "session_support.h"
#include "test_support.h"
#include "ui/app_shell.h"

#include <QAccessible>
#include <QApplication>
#include <QTest>

namespace {

struct Fixture {
    TestHome home;
    PreferencesStore prefs{home.filePath("p.json")};
    Localization localization{prefs, TEST_SOURCE_DIR "/../assets/translations"};
    SettingsProvider settings{prefs};
    DeviceProvider device{settings, Session::isolatedContext()};
    LibraryProvider library{device, settings};
    std::unique_ptr<AppShell> shell;

    Fixture() {
        shell = std::make_unique<AppShell>(AppContext{&settings, &device, &library, &device.transfers, nullptr});
        shell->resize(1280, 820);
        shell->show();
        QVERIFY(QTest::qWaitForWindowExposed(shell.get()));
        shell->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(shell.get()));
    }

    void setStage(ConnectionStage stage) {
        device.stage = stage;
        emit device.changed();
    }
    void setInfo(const QString &name) {
        device.info = DeviceInfo{.deviceName = name, .productType = "iPhone15,2", .batteryPercent = 85};
        emit device.changed();
    }
    QWidget *nav(const QString &key) const { return shell->sidebar()->findChild<QWidget *>(key); }
    QWidget *deviceName() const { return shell->sidebar()->findChild<QWidget *>("deviceName"); }
};

// The columns of img that hold anything other than the background colour of its first pixel.
std::pair<int, int> inkColumns(const QImage &img) {
    const QRgb bg = img.pixel(0, 0);
    int first = -1, last = -1;
    for (int x = 0; x < img.width(); ++x)
        for (int y = 0; y < img.height(); ++y)
            if (img.pixel(x, y) != bg) {
                if (first < 0)
                    first = x;
                last = x;
                break;
            }
    return {first, last};
}

int countPixels(const QImage &img, const QColor &color) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x)
            n += QColor(img.pixel(x, y)) == color ? 1 : 0;
    return n;
}

} // namespace

class TestShellSidebar : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
        AppTheme::install(AppTheme::light(QLocale("fa")));
    }

    void notificationsKeepTheSameWidgets() {
        Fixture f;
        f.setStage(ConnectionStage::ready);
        QTRY_VERIFY(f.nav("nav.photos")->isEnabled());
        const QList<QWidget *> before = f.shell->sidebar()->findChildren<QWidget *>();
        QPointer<QWidget> photos = f.nav("nav.photos");
        QPointer<QWidget> card = f.shell->sidebar()->findChild<QWidget *>("deviceCard");

        // Focus on an entry by keyboard, the pointer over another.
        f.nav("nav.videos")->setFocus(Qt::TabFocusReason);
        QTest::mouseMove(f.nav("nav.about"));
        QTRY_VERIFY(f.nav("nav.about")->underMouse());

        // A scan's stream of notifications, with changing counts, stages and theme frames in between.
        for (int i = 0; i < 20; ++i) {
            auto items = std::make_shared<MediaList>();
            for (int k = 0; k <= i; ++k)
                items->append(std::make_shared<MediaItem>(QString("/DCIM/A/%1.JPG").arg(k), "x.JPG", 1, std::nullopt,
                                                          MediaType::photo));
            f.device.items = items;
            ++f.device.libraryVersion;
            f.device.rescanning = i % 2 == 0;
            f.setStage(i % 2 == 0 ? ConnectionStage::loadingLibrary : ConnectionStage::ready);
            AppTheme::setCurrent(AppTheme::lerp(AppTheme::light(QLocale("fa")), AppTheme::dark(QLocale("fa")),
                                                i / 20.0));
            QTest::qWait(5);
        }
        AppTheme::install(AppTheme::light(QLocale("fa")));
        QTRY_COMPARE(f.nav("nav.photos")->property("badgeText").toString(), QString("۲۰"));

        QVERIFY(photos && photos == f.nav("nav.photos"));
        QVERIFY(card);
        QCOMPARE(f.shell->sidebar()->findChildren<QWidget *>(), before);
        QCOMPARE(QApplication::focusWidget(), f.nav("nav.videos"));
        QVERIFY(f.nav("nav.about")->underMouse());
        for (QWidget *w : f.shell->sidebar()->findChildren<QWidget *>())
            QVERIFY2(w->styleSheet().isEmpty(), qPrintable(w->objectName()));

        // Enter on the focused entry goes there.
        QTest::keyClick(f.nav("nav.videos"), Qt::Key_Return);
        QCOMPARE(toString(f.shell->section()), QString("AppSection.videos"));
        QVERIFY(f.library.scope == LibraryScope::videos);
    }

    void navigationListShowsTheSidebarFill() {
        Fixture f;
        const QImage shot = f.shell->sidebar()->grab().toImage();
        // Between two captions' entries, in the scrolling list: the sidebar token, not the window colour.
        QWidget *activity = f.nav("nav.transfers");
        const QPoint below = activity->mapTo(f.shell->sidebar(), QPoint(activity->width() / 2, activity->height() + 30));
        QCOMPARE(shot.pixelColor(below), AppThemeX::tokens().sidebar);
    }

    void keyboardFocusIsDrawn() {
        Fixture f;
        QWidget *device = f.nav("nav.device");
        QWidget *settings = f.nav("nav.settings");
        const QColor primary = AppThemeX::colors().primary;
        settings->setFocus(Qt::MouseFocusReason);
        QTest::qWait(20);
        QCOMPARE(countPixels(settings->grab().toImage(), primary), 0); // a click's focus shows no ring

        settings->clearFocus();
        settings->setFocus(Qt::TabFocusReason);
        QTest::qWait(20);
        const QImage ring = settings->grab().toImage();
        QVERIFY(countPixels(ring, primary) > 2 * settings->width()); // a ring around the whole entry

        // Tab moves on, and the ring with it; disabled library entries are skipped.
        device->setFocus(Qt::TabFocusReason);
        QTest::keyClick(device, Qt::Key_Tab);
        QWidget *next = QApplication::focusWidget();
        QVERIFY(next != device);
        QVERIFY(next->isEnabled());
        QVERIFY(next != f.nav("nav.photos"));
        QTest::qWait(20);
        QCOMPARE(countPixels(device->grab().toImage(), primary) > 0, true); // selected: the icon is primary
        QVERIFY(countPixels(device->grab().toImage(), primary) < countPixels(ring, primary));
    }

    void entriesAreSelectableButtons() {
        Fixture f;
        QAccessible::setActive(true);
        QAccessibleInterface *device = QAccessible::queryAccessibleInterface(f.nav("nav.device"));
        QAccessibleInterface *about = QAccessible::queryAccessibleInterface(f.nav("nav.about"));
        QAccessibleInterface *photos = QAccessible::queryAccessibleInterface(f.nav("nav.photos"));
        QVERIFY(device && about && photos);
        QCOMPARE(device->role(), QAccessible::Button);
        QCOMPARE(device->text(QAccessible::Name), ::tr("nav.device"));
        QVERIFY(device->state().selectable);
        QVERIFY(device->state().selected);
        QVERIFY(!about->state().selected);
        QVERIFY(photos->state().disabled);
        QVERIFY(!photos->actionInterface()->actionNames().contains(QAccessibleActionInterface::pressAction()));

        // Pressing through assistive technology navigates, and the selected state follows.
        about->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QCOMPARE(toString(f.shell->section()), QString("AppSection.about"));
        QTRY_VERIFY(about->state().selected);
        QVERIFY(!device->state().selected);
        QAccessible::setActive(false);
    }

    // A long name is cut at its own end; every name stands beside the tile.
    void longDeviceNameIsElidedByItsOwnDirection_data() {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("rightToLeft");
        QTest::newRow("latin under persian") << "fa" << "Sara's iPhone 15 Pro Max from the office" << false;
        QTest::newRow("persian under persian") << "fa" << "آیفون سارا برای کارهای دفتر و خانه و سفر" << true;
        QTest::newRow("latin under english") << "en" << "Sara's iPhone 15 Pro Max from the office" << false;
        QTest::newRow("persian under english") << "en" << "آیفون سارا برای کارهای دفتر و خانه و سفر" << true;
    }
    void longDeviceNameIsElidedByItsOwnDirection() {
        QFETCH(QString, language);
        QFETCH(QString, name);
        QFETCH(bool, rightToLeft);
        Fixture f;
        f.localization.setLanguage(language);
        f.setInfo(name);
        QTRY_COMPARE(f.deviceName()->property("plainText").toString(), name);
        QWidget *label = f.deviceName();
        const QString shown = label->property("shownText").toString();
        QVERIFY2(shown.endsWith(QChar(0x2026)), qPrintable(shown));
        QVERIFY(shown.size() < name.size());
        QCOMPARE(label->property("rightToLeft").toBool(), rightToLeft);

        // The text stands on the layout's start side, beside the tile, whatever its own direction.
        const bool persian = language == "fa";
        const auto ink = [&] {
            QCoreApplication::processEvents();
            return inkColumns(f.shell->sidebar()->grab(label->geometry().translated(
                label->parentWidget()->mapTo(f.shell->sidebar(), QPoint(0, 0)))).toImage());
        };
        const auto [first, last] = ink();
        QVERIFY(first >= 0);
        if (persian)
            QVERIFY2(last >= label->width() - 3, qPrintable(QString::number(last)));
        else
            QVERIFY2(first <= 2, qPrintable(QString::number(first)));

        // A short name is shown whole, on the same side, and beside the tile as the status line under it.
        const QString shortName = rightToLeft ? QString("سارا") : QString("Sara");
        f.setInfo(shortName);
        QTRY_COMPARE(f.deviceName()->property("shownText").toString(), shortName);
        const auto [shortFirst, shortLast] = ink();
        QVERIFY(shortFirst >= 0);
        if (persian)
            QVERIFY2(shortLast >= label->width() - 3 && shortFirst > label->width() / 2,
                     qPrintable(QString("%1-%2 of %3").arg(shortFirst).arg(shortLast).arg(label->width())));
        else
            QVERIFY2(shortFirst <= 2 && shortLast < label->width() / 2,
                     qPrintable(QString("%1-%2 of %3").arg(shortFirst).arg(shortLast).arg(label->width())));

        // The status of a ready phone: its model and its charge in the language's own digits and sign.
        f.setStage(ConnectionStage::ready);
        QWidget *status = f.shell->sidebar()->findChild<QWidget *>("deviceStatus");
        QTRY_VERIFY(status->property("plainText").toString().contains(" · "));
        QVERIFY2(status->property("plainText").toString().endsWith(persian ? QString("۸۵٪") : QString("85%")),
                 qPrintable(status->property("plainText").toString()));
    }
};

QTEST_MAIN(TestShellSidebar)
#include "test_shell_sidebar.moc"
