// The fade between light and dark: the painted colours move frame by frame while Qt's own controls are
// re-styled once, at the end; a fade reversed half-way starts from where it stood; a plain apply installs at once.
#include "core/theme/app_theme.h"
#include "core/theme/theme_animator.h"
#include "core/utils/change_notifier.h"

#include <QApplication>
#include <QTest>

namespace {

int distance(const QColor &a, const QColor &b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

} // namespace

class TestThemeAnimator : public QObject {
    Q_OBJECT
private slots:
    void fadeRestylesOnceAtTheEnd() {
        const ThemeData light = AppTheme::light(QLocale("en")), dark = AppTheme::dark(QLocale("en"));
        AppTheme::install(light);
        const QString lightSheet = qApp->styleSheet();
        QCOMPARE(lightSheet, light.styleSheet());

        QList<QColor> sidebars;
        QStringList sheets;
        QObject context;
        connect(AppThemeX::notifier(), &ChangeNotifier::changed, &context, [&] {
            sidebars << AppThemeX::tokens().sidebar;
            sheets << qApp->styleSheet();
        });
        ThemeAnimator animator;
        animator.apply(dark, true);
        QVERIFY(animator.isRunning());
        QTRY_VERIFY(!animator.isRunning());

        // Several frames in between, each nearer to dark than the last.
        QVERIFY2(sidebars.size() >= 4, qPrintable(QString::number(sidebars.size())));
        for (qsizetype i = 1; i < sidebars.size(); ++i)
            QVERIFY(distance(sidebars[i], AppTokens::dark().sidebar) <= distance(sidebars[i - 1], AppTokens::dark().sidebar));
        // Every frame but the last kept the style sheet; the last installed dark's.
        for (qsizetype i = 0; i + 1 < sheets.size(); ++i)
            QCOMPARE(sheets[i], lightSheet);
        QCOMPARE(sheets.last(), dark.styleSheet());
        QCOMPARE(AppThemeX::tokens(), AppTokens::dark());
        QVERIFY(AppThemeX::isDark());
        QCOMPARE(QApplication::palette().color(QPalette::Window), dark.scaffoldBackground);
    }

    void reversedHalfWayStartsWhereItStood() {
        const ThemeData light = AppTheme::light(QLocale("fa")), dark = AppTheme::dark(QLocale("fa"));
        AppTheme::install(light);
        ThemeAnimator animator;
        animator.apply(dark, true);
        QTest::qWait(ThemeAnimator::durationMs / 2);
        QVERIFY(animator.isRunning());
        const QColor mid = AppThemeX::tokens().sidebar;
        QVERIFY(mid != AppTokens::light().sidebar && mid != AppTokens::dark().sidebar);

        QColor firstBack;
        QObject context;
        connect(AppThemeX::notifier(), &ChangeNotifier::changed, &context, [&] {
            if (!firstBack.isValid())
                firstBack = AppThemeX::tokens().sidebar;
        });
        animator.apply(light, true);
        QTRY_VERIFY(!animator.isRunning());
        // No jump back to dark or to light: the first frame is near the middle colour.
        QVERIFY(distance(firstBack, mid) < distance(AppTokens::light().sidebar, AppTokens::dark().sidebar) / 3);
        QCOMPARE(AppThemeX::tokens(), AppTokens::light());
        QCOMPARE(qApp->styleSheet(), light.styleSheet());
    }

    void withoutAnimationInstallsAtOnce() {
        const ThemeData light = AppTheme::light(QLocale("en")), dark = AppTheme::dark(QLocale("fa"));
        AppTheme::install(light);
        ThemeAnimator animator;
        animator.apply(dark, true);
        // A language change mid-fade: installed at once, the fade dropped.
        animator.apply(dark, false);
        QVERIFY(!animator.isRunning());
        QCOMPARE(qApp->styleSheet(), dark.styleSheet());
        QCOMPARE(AppThemeX::theme().fontFamily, QString("Vazirmatn"));
        QTest::qWait(ThemeAnimator::durationMs + 50);
        QCOMPARE(AppThemeX::tokens(), AppTokens::dark());
    }
};

QTEST_MAIN(TestThemeAnimator)
#include "test_theme_animator.moc"
