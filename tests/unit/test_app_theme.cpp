/*
 * Checks the theme layer: light and dark colour tokens, interpolation of tokens and whole themes,
 * font family and line height by locale, and the colour scheme derived from a seed. It also covers
 * what AppTheme::install does to the application palette, style sheet, font and change
 * notification. install is global, so tests that call it either install a theme first or restore a
 * light one afterwards. The last tests check asset paths, font registration and the right-to-left
 * query.
 */
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/theme/material_icons.h"
#include "core/utils/app_assets.h"
#include "core/theme/material_color.h"
#include "core/utils/change_notifier.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {
// A ThemeExtension of another type; lerp against it must return the tokens unchanged.
struct OtherExtension : ThemeExtension {};
} // namespace

class TestAppTheme : public QObject {
    Q_OBJECT
private slots:
    void tokensOfBothModes() {
        const AppTokens d = AppTokens::dark();
        const AppTokens l = AppTokens::light();
        QCOMPARE(d.sidebar, QColor(0x0E1322));
        QCOMPARE(d.danger, QColor(0xF43F5E));
        QCOMPARE(l.raised, QColor(0xEEF1F8));
        QCOMPARE(l.warning, QColor(0xB45309));
        // Every sampled token, in both modes, must be fully opaque.
        for (const QColor &c : {d.sidebar, d.surface, d.raised, d.border, d.muted, d.subtle, d.success, d.warning,
                                d.danger, l.sidebar, l.muted, l.success})
            QCOMPARE(c.alpha(), 255);
    }

    void tokensLerp() {
        const AppTokens d = AppTokens::dark();
        const AppTokens l = AppTokens::light();
        QVERIFY(d.lerp(OtherExtension{}, 0.5) == d);
        // lerp at 0 and at 1 must give the two endpoints exactly.
        QVERIFY(d.lerp(l, 0) == d);
        QVERIFY(d.lerp(l, 1) == l);
        const AppTokens mid = d.lerp(l, 0.5);
        QCOMPARE(mid.surface, QColor(0x88, 0x8C, 0x93)); // (0x11+0xFF)/2, (0x18+0xFF)/2, (0x27+0xFF)/2
        AppTokens translucent = l;
        translucent.border.setAlpha(0);
        // Alpha values 255 and 0 at 0.5 average to 127.5, which is expected as 128, so it rounds
        // upward.
        QCOMPARE(d.lerp(translucent, 0.5).border.alpha(), 128); // alpha is interpolated too
    }

    void fontAndLineHeightByLanguage_data() {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("family");
        QTest::addColumn<double>("bodyHeight");
        QTest::newRow("fa") << "fa" << "Vazirmatn" << 1.55;
        QTest::newRow("fa_IR") << "fa_IR" << "Vazirmatn" << 1.55;
        QTest::newRow("en") << "en" << "Inter" << 1.35;
        QTest::newRow("de") << "de_DE" << "Inter" << 1.35;
    }
    void fontAndLineHeightByLanguage() {
        QFETCH(QString, locale);
        QFETCH(QString, family);
        QFETCH(double, bodyHeight);
        QCOMPARE(AppTheme::fontFamilyFor(QLocale(locale)), family);
        // Both brightness variants use the same family and body line height for a locale; the
        // region in fa_IR doesn't change the choice.
        for (const ThemeData &t : {AppTheme::light(QLocale(locale)), AppTheme::dark(QLocale(locale))}) {
            QCOMPARE(t.fontFamily, family);
            QCOMPARE(t.text.bodyLarge.family, family);
            QCOMPARE(t.text.titleLarge.family, family);
            for (const TextStyle &s : {t.text.bodyLarge, t.text.bodyMedium, t.text.bodySmall})
                QCOMPARE(*s.height, bodyHeight);
            QCOMPARE(t.text.bodyMedium.size, 14.0);
            QCOMPARE(t.text.bodyMedium.color, t.colors.onSurface);
            QCOMPARE(t.text.displayLarge.color, t.colors.onSurface);
        }
    }

    void schemeFromTheSeed() {
        const ThemeData light = AppTheme::light(QLocale("en"));
        const ThemeData dark = AppTheme::dark(QLocale("en"));
        QCOMPARE(light.colors.primary, QColor(0x5B5BF6));
        QCOMPARE(dark.colors.primary, QColor(0x8B8BFF));
        QCOMPARE(light.colors.surface, QColor(0xF4F6FB));
        QCOMPARE(dark.colors.surface, QColor(0x0B0F1A));
        QCOMPARE(light.scaffoldBackground, light.colors.surface);
        for (const ThemeData *t : {&light, &dark}) {
            QCOMPARE(t->colors.secondary, QColor(0x0EA5E9));
            QCOMPARE(t->colors.tertiary, QColor(0x7C3AED));
            // The scheme's error role is taken from the danger token rather than from the seed.
            QCOMPARE(t->colors.error, t->extension<AppTokens>()->danger);
        }
        // The other roles come from the seed's tonal-spot scheme.
        const mcu::SchemeColors l = mcu::tonalSpotScheme(0xff5b5bf6, false);
        const mcu::SchemeColors d = mcu::tonalSpotScheme(0xff5b5bf6, true);
        QCOMPARE(light.colors.onPrimary.rgba(), l.onPrimary);
        QCOMPARE(light.colors.onSurface.rgba(), l.onSurface);
        QCOMPARE(dark.colors.onSurface.rgba(), d.onSurface);
        QCOMPARE(dark.colors.outline.rgba(), d.outline);
        QCOMPARE(dark.colors.secondaryContainer.rgba(), d.secondaryContainer);
        QCOMPARE(light.brightness, Brightness::light);
        QCOMPARE(dark.colors.brightness, Brightness::dark);
        QVERIFY(*light.extension<AppTokens>() == AppTokens::light());
        QVERIFY(*dark.extension<AppTokens>() == AppTokens::dark());
    }

    void brightnessForMode() {
        QCOMPARE(AppTheme::brightnessFor(ThemeMode::light, true), Brightness::light);
        QCOMPARE(AppTheme::brightnessFor(ThemeMode::dark, false), Brightness::dark);
        // System mode follows the second argument; with nullopt it falls back to light.
        QCOMPARE(AppTheme::brightnessFor(ThemeMode::system, true), Brightness::dark);
        QCOMPARE(AppTheme::brightnessFor(ThemeMode::system, false), Brightness::light);
        QCOMPARE(AppTheme::brightnessFor(ThemeMode::system, std::nullopt), Brightness::light);
    }

    void themeLerp() {
        const ThemeData a = AppTheme::light(QLocale("fa"));
        const ThemeData b = AppTheme::dark(QLocale("en"));
        const ThemeData mid = AppTheme::lerp(a, b, 0.25);
        // The font family isn't blended: at 0.25 it is still a's, and at 0.75 it is b's.
        QCOMPARE(mid.fontFamily, QString("Vazirmatn"));
        QCOMPARE(AppTheme::lerp(a, b, 0.75).fontFamily, QString("Inter"));
        QCOMPARE(AppTheme::lerp(a, b, 0).colors.primary, a.colors.primary);
        QCOMPARE(AppTheme::lerp(a, b, 1).colors.surface, b.colors.surface);
        QVERIFY(*mid.extension<AppTokens>() == AppTokens::light().lerp(AppTokens::dark(), 0.25));
    }

    void installAppliesToQtControls() {
        const ThemeData dark = AppTheme::dark(QLocale("en"));
        // The spy counts change notifications: one per install, so two by the end.
        QSignalSpy spy(AppThemeX::notifier(), &ChangeNotifier::changed);
        AppTheme::install(dark);
        QCOMPARE(spy.count(), 1);
        QVERIFY(AppThemeX::isDark());
        QCOMPARE(AppThemeX::tokens().sidebar, QColor(0x0E1322));
        QCOMPARE(AppThemeX::colors().primary, QColor(0x8B8BFF));
        QCOMPARE(qApp->palette().color(QPalette::Window), dark.colors.surface);
        QCOMPARE(qApp->palette().color(QPalette::Highlight), dark.colors.primary);
        QCOMPARE(qApp->palette().color(QPalette::PlaceholderText), AppTokens::dark().muted);
        QVERIFY(qApp->styleSheet().contains("QToolTip"));
        QCOMPARE(QApplication::font().family(), QString("Inter"));

        // A text field is filled with the raised token; a filled button with primary.
        QLineEdit edit;
        edit.resize(200, 48);
        const QImage field = edit.grab().toImage();
        // Pixels are sampled at the field's centre and just inside the button's left edge, where
        // the fill shows.
        QCOMPARE(QColor(field.pixel(100, 24)), AppTokens::dark().raised);
        QPushButton button("Go");
        AppTheme::setButtonKind(&button, ButtonKind::filled);
        button.resize(120, 44);
        const QImage filled = button.grab().toImage();
        QCOMPARE(QColor(filled.pixel(6, 22)), dark.colors.primary);

        AppTheme::install(AppTheme::light(QLocale("fa")));
        QVERIFY(!AppThemeX::isDark());
        QCOMPARE(QApplication::font().family(), QString("Vazirmatn"));
        QCOMPARE(spy.count(), 2);
    }

    void textStyleOnLabel() {
        const TextStyle s = AppTheme::light(QLocale("en")).text.bodyMedium.withWeight(600).withColor(Qt::red);
        QCOMPARE(s.font().pixelSize(), 14);
        QCOMPARE(s.font().weight(), QFont::DemiBold);
        // 14 × 1.35 = 18.9, which shows up below as line-height:19px once the label uses rich
        // text.
        QCOMPARE(s.lineHeight(), 14 * 1.35);
        QLabel label;
        // Without word wrap the text is set as plain, so "<" stays literal; with word wrap applyTo
        // switches to rich text, escaping "<" as &lt; and adding a line height.
        s.applyTo(&label, "a < b");
        QCOMPARE(label.text(), QString("a < b"));
        QCOMPARE(label.palette().color(QPalette::WindowText), QColor(Qt::red));
        label.setWordWrap(true);
        s.applyTo(&label, "a < b");
        QCOMPARE(label.textFormat(), Qt::RichText);
        QVERIFY(label.text().contains("a &lt; b"));
        QVERIFY(label.text().contains("line-height:19px"));
    }

    // The build copies the asset bundle into the data folder; fonts register from its fonts folder.
    void assetBundleAndFonts() {
        const QString bundle = QDir(TEST_HELPERS_DIR "/../data/app_assets/assets").absolutePath();
        for (const char *file : {"translations/fa.json", "translations/en.json", "images/logo_tight.png"})
            QVERIFY2(QFileInfo::exists(bundle + "/" + file), file);
        AppAssets::setRoot(bundle);
        QCOMPARE(AppAssets::path("images/logo_tight.png"), bundle + "/images/logo_tight.png");
        // An empty root resets it to the default folder under the application directory.
        AppAssets::setRoot(QString());
        QCOMPARE(AppAssets::root(), QCoreApplication::applicationDirPath() + "/data/app_assets/assets");

        const QStringList families = AppFonts::registerFrom(bundle + "/fonts");
        if (!QFileInfo::exists(bundle + "/fonts/Vazirmatn-Regular.ttf"))
            QSKIP("Vazirmatn is fetched by scripts/setup");
        QVERIFY(families.contains("Vazirmatn"));
        QVERIFY(QFontDatabase::hasFamily("Inter"));
        QVERIFY(QFontDatabase::hasFamily(MaterialIcons::family()));
        QVERIFY(QFontMetrics(MaterialIcons::font(24)).inFont(QChar(char16_t(Icon::checkCircleOutline))));
        QVERIFY(!AppFonts::monospaceFamily().isEmpty());
        const QImage glyph = MaterialIcons::pixmap(Icon::checkCircle, Qt::white, 24).toImage();
        // Either the centre or the top pixel being non-transparent is accepted, since the glyph
        // may leave one of them empty.
        QVERIFY(glyph.pixelColor(12, 12).alpha() > 0 || glyph.pixelColor(12, 2).alpha() > 0);
    }

    void isRtlFollowsTheLayoutNotTheTheme() {
        AppTheme::install(AppTheme::light(QLocale("en")));
        QWidget w;
        QVERIFY(!AppThemeX::isRtl(&w));
        // The layout direction is application-wide, so it is set back to left-to-right afterwards;
        // isRtl() with no widget, or with nullptr, then follows the application.
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        QWidget rtl;
        QVERIFY(AppThemeX::isRtl(&rtl));
        QVERIFY(AppThemeX::isRtl());
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        QVERIFY(!AppThemeX::isRtl(nullptr));
    }
};

QTEST_MAIN(TestAppTheme)
#include "test_app_theme.moc"
