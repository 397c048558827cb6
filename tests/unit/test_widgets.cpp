/*
 * Qt Test cases that build the program's widgets on plain windows and check them through size
 * hints, cursors, focus, timers and the colours of grabbed pixels. initTestCase runs first: it
 * points asset lookup at the source tree, registers the bundled fonts and installs the dark
 * English theme that the expected colours and text widths depend on. Tests that switch theme or
 * layout direction, or shorten toast timings, set them back at their end so later cases see the
 * defaults. The helpers give a fixed-size window on a known background and a channel-sum colour
 * distance used for tolerant pixel comparisons.
 */
#include "core/theme/app_fonts.h"
#include "core/theme/app_theme.h"
#include "core/utils/app_assets.h"
#include "ui/widgets/common.h"
#include "ui/widgets/controls.h"
#include "ui/widgets/dialog_parts.h"
#include "ui/widgets/logo.h"

#include <QApplication>
#include <QGraphicsDropShadowEffect>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QToolTip>

namespace {

// A window with a plain background to put widgets on.
struct Window {
    // Held by value, so every widget parented to it is destroyed with the Window when the test
    // function returns.
    QWidget w;
    // The auto-filled background makes uncovered pixels known; the disabled-button check blends
    // against this same 0x202020 default. Pixel and toast positions are measured against the fixed
    // 480 by 320 size.
    explicit Window(QColor background = QColor(0x202020)) {
        QPalette p = w.palette();
        p.setColor(QPalette::Window, background);
        w.setPalette(p);
        w.setAutoFillBackground(true);
        w.resize(480, 320);
    }
    void show() {
        w.show();
        // grab() and synthetic input only reflect a painted widget once the window is really
        // exposed.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
    }
};

// Channel-wise distance of two colours.
int distance(QColor a, QColor b) {
    // Sums the absolute red, green and blue differences, from 0 for equal colours up to 765 for
    // black against white; alpha is ignored. For example, #000000 against #0A0A0A gives 30.
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// Renders the whole widget afresh on each call; the point is in the widget's own coordinates.
QColor pixel(QWidget *w, QPoint p) { return w->grab().toImage().pixelColor(p); }

// The segmented test offers only a, b and c, so d serves as a current value that is not among the
// choices.
enum class Segments { a, b, c, d };

} // namespace

// QTEST_MAIN runs each private slot as a test case in declaration order, with initTestCase first.
class TestWidgets : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        // TEST_SOURCE_DIR must be a string literal to join by adjacency, so assets come from the
        // source tree.
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        // The letters and widths measured here are those of the program's own face; another face would fail
        // them for no fault of the widgets.
        const QStringList families = AppFonts::registerFrom(AppAssets::path("fonts"));
        // registerFrom returns the families it loaded; failing in initTestCase stops the run
        // before any width comparison can fail for an unrelated reason.
        if (!families.contains(QStringLiteral("Vazirmatn")))
            QFAIL(qPrintable(QStringLiteral("The Vazirmatn font is missing: no Vazirmatn-*.ttf in %1. scripts/setup "
                                            "fetches it (with npm).")
                                 .arg(AppAssets::path("fonts"))));
        // The dark theme in English is the baseline every other test assumes.
        AppTheme::install(AppTheme::dark(QLocale("en")));
    }

    // Under Persian a box of wrapped text shows every letter whole: at no width does a line's ink reach the
    // label's edges, where it would be cut (a line that ends in a blank was drawn past the left edge, taking
    // the tail of a final "ی" with it). Both the dialogs' note box and a bare wrapped label.
    void wrappedTextKeepsEveryLetter() {
        // The locale and direction are set globally, so they govern every widget built below until
        // restored at the end.
        AppTheme::install(AppTheme::light(QLocale("fa")));
        QGuiApplication::setLayoutDirection(Qt::RightToLeft);
        const QString text = QString::fromUtf8("رابط دوربین گوشی در دسترس نیست، پس موارد اکنون حذف "
                                               "نمی‌شوند و روی گوشی "
                                               "می‌مانند. قفل گوشی را باز کنید و آن را وصل نگه دارید، "
                                               "سپس "
                                               "دوباره امتحان کنید.");
        // The bare label is given this same ink, so one threshold serves both widgets.
        const QColor ink = AppThemeX::colors().onSurface;
        // Only the label's first and last pixel columns are scanned; any pixel within distance 200
        // of the ink there means a glyph reached the edge.
        auto cut = [&](QWidget *w, QLabel *label) {
            const QImage img = w->grab().toImage();
            const QRect r = label->geometry();
            for (int x : {r.left(), r.right()})
                for (int y = r.top(); y <= r.bottom(); ++y)
                    if (distance(img.pixelColor(x, y), ink) < 200)
                        return true;
            return false;
        };
        // Positive entries record a cut note box and negative ones a cut bare label, so the
        // failure message's first value names both the widget and the width.
        QList<int> cutAt;
        // Line breaks change with width and a cut may appear at only a few, so every whole width
        // is tried, 281 in all.
        for (int width = 240; width <= 520; ++width) {
            NoteBox box(Icon::infoOutline, AppThemeX::tokens().warning, text);
            // The height comes from the layout's height-for-width, so the box is exactly as tall
            // as its wrapped text needs.
            box.resize(width, box.layout()->totalHeightForWidth(width));
            QLabel *label = nullptr;
            // Keeps the last word-wrapping label found, skipping the box's other labels.
            for (QLabel *l : box.findChildren<QLabel *>())
                label = l->wordWrap() ? l : label;
            QVERIFY(label);
            if (cut(&box, label))
                cutAt << width;

            // A fresh stack holder each iteration deletes its bare label when the iteration ends.
            QWidget holder;
            auto *bare = new WrappedLabel(&holder);
            bare->setFont(AppThemeX::text().bodyMedium.font());
            bare->setText(text);
            QPalette p = bare->palette();
            p.setColor(QPalette::WindowText, ink);
            bare->setPalette(p);
            // As with the note box, the holder is as tall as the wrapped text needs at this width.
            holder.resize(width, bare->heightForWidth(width));
            bare->setGeometry(holder.rect());
            if (cut(&holder, bare))
                cutAt << -width;
        }
        QVERIFY2(cutAt.isEmpty(),
                 qPrintable(QString("cut at %1 widths, first %2").arg(cutAt.size()).arg(cutAt.value(0))));
        // Back to the baseline theme and direction for the tests that follow.
        AppTheme::install(AppTheme::dark(QLocale("en")));
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
    }

    // Three rows: a usable button, a loading button that has an action, and a button with no
    // action; only the first is expected to be enabled.
    void gradientButtonStates_data() {
        QTest::addColumn<bool>("hasAction");
        QTest::addColumn<bool>("loading");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("enabled") << true << false << true;
        QTest::newRow("loading with an action") << true << true << false;
        QTest::newRow("without an action") << false << false << false;
    }
    void gradientButtonStates() {
        QFETCH(bool, hasAction);
        QFETCH(bool, loading);
        QFETCH(bool, enabled);
        Window win;
        int runs = 0;
        // A null action makes the button inert; the counting lambda captures runs by reference and
        // lives no longer than this test.
        auto *button = new GradientButton("Start", Icon::playArrow, hasAction ? WidgetAction([&] { ++runs; }) : nullptr,
                                          loading, false, false, &win.w);
        button->move(40, 40);
        win.show();
        // Waits past the button's animation time so the look has settled before the pixel check.
        QTest::qWait(GradientButton::animationMs + 80);

        QCOMPARE(button->isButtonEnabled(), enabled);
        QCOMPARE(button->cursor().shape(), enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
        QCOMPARE(button->focusPolicy(), enabled ? Qt::TabFocus : Qt::NoFocus);

        QTest::mouseClick(button, Qt::LeftButton);
        button->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(button, Qt::Key_Return);
        QTest::keyClick(button, Qt::Key_Enter, Qt::KeypadModifier);
        QTest::keyClick(button, Qt::Key_Space);
        QKeyEvent repeat(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier, " ", true);
        QApplication::sendEvent(button, &repeat);
        // Enabled, there are five activations: the click, Return, keypad Enter, Space and the
        // auto-repeat Space sent directly, so repeats trigger too. Disabled, there are none.
        QCOMPARE(runs, enabled ? 5 : 0);

        // Disabled, the whole button is faded to 0.55 over the window's background.
        const QImage shot = win.w.grab(button->geometry()).toImage();
        // Samples 6 px in from the left at mid-height. The coordinates are the button's own, since
        // the grab is clipped to its geometry.
        const QColor centreLeft = shot.pixelColor(6, shot.height() / 2);
        const QColor brand(0x5B5BF6);
        if (enabled) {
            QVERIFY2(distance(centreLeft, brand) < 60, qPrintable(centreLeft.name()));
        } else {
            const QColor bg(0x202020);
            // Blend of brand over background at 0.55: red and green give 32 + (91 − 32) × 0.55 =
            // 64.45 → 64, blue gives 32 + (246 − 32) × 0.55 = 149.7 → 150, about #404096.
            const QColor expected(qRound(bg.red() + (brand.red() - bg.red()) * 0.55),
                                  qRound(bg.green() + (brand.green() - bg.green()) * 0.55),
                                  qRound(bg.blue() + (brand.blue() - bg.blue()) * 0.55));
            QVERIFY2(distance(centreLeft, expected) < 40, qPrintable(centreLeft.name() + " vs " + expected.name()));
        }
    }

    // The spinner of a loading button turns only while the button can be seen.
    void gradientButtonSpinsOnlyWhenShown() {
        Window win;
        auto *button = new GradientButton("Start", Icon::playArrow, [] {}, true, false, false, &win.w);
        // Among the button's child timers, the spinner is recognised as the active one with a 16
        // ms interval.
        auto spinning = [&] {
            for (QTimer *timer : button->findChildren<QTimer *>())
                if (timer->isActive() && timer->interval() == 16)
                    return true;
            return false;
        };
        QVERIFY(!spinning()); // not shown yet
        win.show();
        QVERIFY(spinning());
        button->hide();
        QVERIFY(!spinning());
        button->show();
        QVERIFY(spinning());
        // Ending loading stops the timer even while the button is visible.
        button->setLoading(false);
        QVERIFY(!spinning());
        win.w.hide();
        // Loading switched on under a hidden window must not start the timer.
        button->setLoading(true);
        QVERIFY(!spinning());
    }

    void gradientButtonLayout() {
        GradientButton plain("Label");
        GradientButton withIcon("Label", Icon::download);
        // Setting the sixth constructor argument gives the compact 40 px height. Setting the
        // fifth, as in expand below, gives an expanding horizontal policy.
        GradientButton compact("Label", std::nullopt, [] {}, false, false, true);
        // Measured in the button's text style at weight 600, so the comparison is exact after
        // ceil.
        const double labelWidth =
            QFontMetricsF(AppThemeX::text().labelLarge.withWeight(600).font()).horizontalAdvance("Label");
        QCOMPARE(plain.sizeHint().width(), int(std::ceil(labelWidth + 40))); // no gap without an icon
        // An icon adds 26 px to the 40 px of padding: a label 40.3 px wide gives ceil(106.3) =
        // 107.
        QCOMPARE(withIcon.sizeHint().width(), int(std::ceil(labelWidth + 26 + 40)));
        QCOMPARE(plain.sizeHint().height(), 48);
        QCOMPARE(compact.sizeHint().height(), 40);
        GradientButton expand("Label", std::nullopt, [] {}, false, true);
        QCOMPARE(expand.sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
    }

    void gradientButtonFocusRingAndHover() {
        Window win;
        auto *other = new QLineEdit(&win.w);
        other->move(10, 200);
        auto *button = new GradientButton("Go", std::nullopt, [] {}, false, false, false, &win.w);
        button->move(40, 40);
        win.show();
        // Focus starts on the line edit, so the Tab below brings keyboard focus to the button,
        // which is what shows the ring.
        other->setFocus();
        QTest::qWait(GradientButton::animationMs + 50);
        // One pixel in from the left edge at mid-height, on the edge where the ring is drawn.
        const QPoint edge(1, button->height() / 2);
        const QColor before = win.w.grab(button->geometry()).toImage().pixelColor(edge);
        QTest::keyClick(&win.w, Qt::Key_Tab);
        QVERIFY(button->hasFocus());
        QVERIFY(button->hasFocusHighlight());
        const QColor ring = win.w.grab(button->geometry()).toImage().pixelColor(edge);
        // The ring must be near white in every channel and differ from the unfocused edge by more
        // than 100.
        QVERIFY2(ring.red() > 200 && ring.green() > 200 && ring.blue() > 200, qPrintable(ring.name()));
        QVERIFY(distance(before, ring) > 100);

        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(button->graphicsEffect());
        QVERIFY(shadow);
        // The resting blur is 14. Hovering animates it to 22, hence the QTRY waits, while the
        // alpha is 0.45 × 255 = 114.75 → 115.
        QCOMPARE(shadow->blurRadius(), 14.0);
        QTest::mouseMove(button, button->rect().center());
        QTRY_VERIFY(button->isHovered());
        QTRY_COMPARE(shadow->blurRadius(), 22.0);
        QCOMPARE(shadow->color().alpha(), qRound(0.45 * 255));

        // Becoming disabled drops the focus and the hover look.
        button->setLoading(true);
        QVERIFY(!button->hasFocus());
        QVERIFY(!button->isHovered());
        QTRY_COMPARE(shadow->blurRadius(), 14.0);
    }

    void toolIconButtonColours() {
        const AppTokens &t = AppThemeX::tokens();
        const ColorScheme &c = AppThemeX::colors();
        // With an empty action the given colour is ignored: the icon takes the subtle token and
        // the cursor stays an arrow.
        ToolIconButton inert(Icon::deleteBin, "Delete", {}, true, QColor(Qt::red));
        QCOMPARE(inert.iconColor(), t.subtle);
        QCOMPARE(inert.cursor().shape(), Qt::ArrowCursor);
        ToolIconButton coloured(Icon::deleteBin, "Delete", [] {}, true, QColor(Qt::red));
        QCOMPARE(coloured.iconColor(), QColor(Qt::red));
        // The fourth argument with no colour gives the primary colour. A plain button uses
        // onSurface and is 36 by 36.
        ToolIconButton active(Icon::info, "Info", [] {}, true);
        QCOMPARE(active.iconColor(), c.primary);
        ToolIconButton plain(Icon::info, "Info", [] {});
        QCOMPARE(plain.iconColor(), c.onSurface);
        QCOMPARE(plain.sizeHint(), QSize(36, 36));

        // The active fill: primary at 14 %.
        Window win(QColor(Qt::black));
        auto *b = new ToolIconButton(Icon::info, "Info", {}, true, std::nullopt, &win.w);
        b->resize(36, 36);
        win.show();
        // The pixel at (18, 3) is at mid-width, near the top edge.
        const QColor corner = win.w.grab(b->geometry()).toImage().pixelColor(18, 3);
        // Over black, a 14 % fill is just primary scaled by 0.14; a primary red of 100 becomes 14.
        QVERIFY2(distance(corner, QColor(qRound(c.primary.red() * 0.14), qRound(c.primary.green() * 0.14),
                                         qRound(c.primary.blue() * 0.14))) < 12,
                 qPrintable(corner.name()));
    }

    void toolIconButtonClickAndTooltip() {
        Window win;
        int taps = 0;
        auto *b = new ToolIconButton(Icon::refresh, "Refresh", [&] { ++taps; }, false, std::nullopt, &win.w);
        b->move(100, 100);
        auto *inert = new ToolIconButton(Icon::refresh, "Nothing", {}, false, std::nullopt, &win.w);
        inert->move(200, 100);
        win.show();
        QTest::mouseClick(b, Qt::LeftButton);
        // The inert button is clicked too, so a count of 1 shows it ignores clicks.
        QTest::mouseClick(inert, Qt::LeftButton);
        QCOMPARE(taps, 1);

        // Starting outside the button makes the move onto it a fresh enter for the tooltip delay.
        QTest::mouseMove(&win.w, QPoint(5, 5));
        QTest::mouseMove(b, QPoint(18, 18));
        // 200 ms before the delay ends the tooltip must still be hidden, and it must appear within
        // another second.
        QTest::qWait(ToolIconButton::tooltipDelayMs - 200);
        QVERIFY(!QToolTip::isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(QToolTip::isVisible(), 1000);
        QCOMPARE(QToolTip::text(), QString("Refresh"));
        // Leaving the button hides the tooltip.
        QTest::mouseMove(&win.w, QPoint(5, 5));
        QTRY_VERIFY(!QToolTip::isVisible());
    }

    void statusPill() {
        // Measured in labelSmall at weight 600, so widths compare exactly after ceil.
        const double textWidth =
            QFontMetricsF(AppThemeX::text().labelSmall.withWeight(600).font()).horizontalAdvance("Searching");
        StatusPill plain("Searching", QColor(0x0EA5E9));
        // The pill adds 20 px of padding around the text.
        QCOMPARE(plain.sizeHint().width(), int(std::ceil(textWidth + 20)));
        StatusPill withIcon("Searching", QColor(0x0EA5E9), Icon::checkCircle);
        // An icon adds 19 px.
        QCOMPARE(withIcon.sizeHint().width(), int(std::ceil(textWidth + 20 + 19)));
        // Only a pulsing pill has the child named pulseDot.
        QVERIFY(!withIcon.findChild<QWidget *>("pulseDot"));
        QCOMPARE(withIcon.sizeHint().height(), 26);

        // Pulsing with an icon: only the dot, then the gap.
        Window win;
        auto *pulsing = new StatusPill("Searching", QColor(0x0EA5E9), Icon::checkCircle, true, &win.w);
        pulsing->move(20, 20);
        pulsing->resize(pulsing->sizeHint());
        win.show();
        QCOMPARE(pulsing->sizeHint().width(), int(std::ceil(textWidth + 20 + 14)));
        QWidget *dot = pulsing->findChild<QWidget *>("pulseDot");
        QVERIFY(dot);
        QCOMPARE(dot->size(), QSize(8, 8));
        // The dot sits 10 px from the pill's left edge.
        QCOMPARE(dot->geometry().left(), 10);
        // The glow breathes: it brightens from nothing to its height at 1200 ms, then fades again.
        QTRY_VERIFY_WITH_TIMEOUT(dot->property("pulse").toDouble() > 0.8, 2000);
        // Just right of the dot at its vertical centre, where the glow shows on the pill.
        const QPoint beside(dot->geometry().right() + 2, dot->geometry().center().y());
        const QColor bright = win.w.grab(pulsing->geometry()).toImage().pixelColor(beside);
        QTRY_VERIFY_WITH_TIMEOUT(dot->property("pulse").toDouble() < 0.1, 2000);
        const QColor dim = win.w.grab(pulsing->geometry()).toImage().pixelColor(beside);
        // The pill colour is mostly blue, so the glow raises the blue channel. It must be over 12
        // higher in the bright phase than in the dim one.
        QVERIFY2(bright.blue() > dim.blue() + 12, qPrintable(bright.name() + " vs " + dim.name()));

        // Turning pulsing off removes the dot child at once.
        pulsing->setPulsing(false);
        QVERIFY(!pulsing->findChild<QWidget *>("pulseDot"));

        // Right to left, the dot sits at the right end.
        StatusPill rtl("Searching", QColor(0x0EA5E9), std::nullopt, true);
        rtl.setLayoutDirection(Qt::RightToLeft);
        rtl.resize(rtl.sizeHint());
        rtl.show();
        QVERIFY(QTest::qWaitForWindowExposed(&rtl));
        // QRect::right is left + width − 1, so width − 11 puts the dot 10 px from the right edge,
        // mirroring the left-to-right inset.
        QCOMPARE(rtl.findChild<QWidget *>("pulseDot")->geometry().right(), rtl.width() - 11);
    }

    void segmented() {
        QList<Segments> changes;
        Window win;
        // The lambdas give labels S0 to S2 from the enum values and an icon only to a; the last
        // lambda records each reported value.
        auto *seg = makeSegmented<Segments>(
            {Segments::a, Segments::b, Segments::c}, Segments::d, [](const Segments &s) { return QString("S%1").arg(int(s)); },
            [](const Segments &s) -> std::optional<Icon> {
                return s == Segments::a ? std::optional<Icon>(Icon::gridView) : std::nullopt;
            },
            [&](const Segments &s) { changes << s; }, &win.w);
        seg->move(10, 10);
        seg->resize(seg->sizeHint());
        win.show();
        QCOMPARE(seg->count(), 3);
        QCOMPARE(seg->selectedIndex(), -1); // not among the values: none highlighted
        QTest::mouseClick(seg->item(1), Qt::LeftButton);
        QTest::mouseClick(seg->item(2), Qt::LeftButton);
        QCOMPARE(changes, QList<Segments>({Segments::b, Segments::c}));
        // Nothing selected: no item carries the raised pill.
        const QColor plainFill = pixel(seg, seg->item(1)->geometry().center() + QPoint(3, 3) - QPoint(0, 9));

        seg->setSelectedIndex(1);
        // Gives the highlight 220 ms to move before the next sample.
        QTest::qWait(220);
        QTest::mouseClick(seg->item(1), Qt::LeftButton); // the selected one calls too
        QCOMPARE(changes.size(), 3);
        QCOMPARE(changes.last(), Segments::b);
        const QColor selectedFill = pixel(seg, seg->item(1)->geometry().center() + QPoint(3, 3) - QPoint(0, 9));
        // Unselected, the area shows the raised token; the selected item is filled with surface.
        QCOMPARE(plainFill, AppThemeX::tokens().raised);
        QCOMPARE(selectedFill, AppThemeX::tokens().surface);
        QCOMPARE(seg->sizeHint().height(), 36);
    }

    void emptyState() {
        EmptyState bare(Icon::photoLibrary, "Nothing here");
        auto labels = bare.findChildren<QLabel *>();
        // Both labels exist without a subtitle; the second is hidden.
        QCOMPARE(labels.size(), 2);
        bare.show();
        QVERIFY(QTest::qWaitForWindowExposed(&bare));
        QCOMPARE(labels[0]->property("plainText").toString(), QString("Nothing here"));
        QVERIFY(!labels[1]->isVisible());
        QVERIFY(!bare.action());
        // As wide as the room allows, at most 420.
        QWidget *block = bare.findChild<QWidget *>("emptyStateBlock");
        bare.resize(800, 500);
        // QTRY because the width follows the resize through layout: 800 wide gives the 420 cap and
        // 300 wide gives all 300.
        QTRY_COMPARE(block->width(), 420);
        bare.resize(300, 500);
        QTRY_COMPARE(block->width(), 300);

        auto *action = new GradientButton("Load", Icon::download, [] {});
        EmptyState full(Icon::photoLibrary, "Nothing here", QString("Plug the phone in"), action);
        full.show();
        QVERIFY(QTest::qWaitForWindowExposed(&full));
        QCOMPARE(full.action(), action);
        QVERIFY(action->isVisible());
        QVERIFY(full.findChildren<QLabel *>()[1]->isVisible());
        // The subtitle label carries styled markup with a line-height rule, not the bare string.
        QVERIFY(full.findChildren<QLabel *>()[1]->text().contains("line-height"));
    }

    void sectionHeader() {
        auto *trailing = new QPushButton("Clear");
        SectionHeader h("Transfers", std::nullopt, trailing);
        h.show();
        QVERIFY(QTest::qWaitForWindowExposed(&h));
        auto labels = h.findChildren<QLabel *>();
        // The title is bold at 24 px.
        QCOMPARE(labels[0]->font().weight(), QFont::Bold);
        QCOMPARE(labels[0]->font().pixelSize(), 24);
        QVERIFY(!labels[1]->isVisible());
        // Setting a subtitle shows the second label in the muted token's colour.
        h.setSubtitle(QString("All jobs"));
        QVERIFY(labels[1]->isVisible());
        QCOMPARE(labels[1]->palette().color(QPalette::WindowText), AppThemeX::tokens().muted);
        // The trailing widget lies after the title in left-to-right order.
        QVERIFY(trailing->geometry().left() > labels[0]->geometry().left());
    }

    void appCard() {
        Window win;
        int taps = 0;
        // This card keeps default colours and has a tap callback. The other has a dark green fill
        // and red border but an empty action, so it stays inert.
        auto *card = new AppCard(new QLabel("x"), QMargins(20, 20, 20, 20), 16, std::nullopt, [&] { ++taps; },
                                 std::nullopt, &win.w);
        card->setGeometry(10, 10, 200, 100);
        auto *still = new AppCard(new QLabel("y"), QMargins(20, 20, 20, 20), 16, QColor(Qt::darkGreen), {},
                                  QColor(Qt::red), &win.w);
        still->setGeometry(10, 150, 200, 100);
        win.show();
        // Both clicks land at (150, 50), inside each card.
        QTest::mouseClick(card, Qt::LeftButton, {}, QPoint(150, 50));
        QTest::mouseClick(still, Qt::LeftButton, {}, QPoint(150, 50));
        QCOMPARE(taps, 1);
        QCOMPARE(card->cursor().shape(), Qt::PointingHandCursor);
        QCOMPARE(still->cursor().shape(), Qt::ArrowCursor);
        // The pointer leaves both cards so no hover look alters the sampled colours.
        QTest::mouseMove(&win.w, QPoint(300, 300));
        QTest::qWait(20);
        const QImage shot = win.w.grab(card->geometry()).toImage();
        // (150, 80) lies in the fill and (100, 0) on the top border, which is compared within a
        // tolerance.
        QCOMPARE(shot.pixelColor(150, 80), AppThemeX::tokens().surface);
        QVERIFY(distance(shot.pixelColor(100, 0), AppThemeX::tokens().border) < 30);
        const QImage other = win.w.grab(still->geometry()).toImage();
        QCOMPARE(other.pixelColor(150, 80), QColor(Qt::darkGreen));
        QVERIFY(distance(other.pixelColor(100, 0), QColor(Qt::red)) < 60);
    }

    void glassPanelBlursWhatLiesBehind() {
        Window win;
        // Behind the panel: red on the left half, blue on the right half.
        auto *left = new QWidget(&win.w);
        left->setGeometry(0, 0, 240, 320);
        left->setAutoFillBackground(true);
        QPalette pl = left->palette();
        pl.setColor(QPalette::Window, Qt::red);
        left->setPalette(pl);
        auto *right = new QWidget(&win.w);
        right->setGeometry(240, 0, 240, 320);
        right->setAutoFillBackground(true);
        QPalette pr = right->palette();
        pr.setColor(QPalette::Window, Qt::blue);
        right->setPalette(pr);
        auto *panel = new GlassPanel(new QLabel("over"), QMargins(16, 16, 16, 16), 18, &win.w);
        panel->setGeometry(120, 100, 240, 120);
        // Raised so the panel is painted above the two halves it blurs.
        panel->raise();
        win.show();
        // What lies behind is captured shortly after the first paint.
        QTRY_VERIFY(!panel->backdrop().isNull());
        const QImage shot = win.w.grab().toImage();
        const QColor surface = AppThemeX::tokens().surface;
        // 78 % surface over 22 % of what lies beneath. Over red the red channel is surface.red ×
        // 0.78 + 255 × 0.22, about 56 more than the surface share.
        auto expectedOver = [&](QColor under) {
            return QColor(qRound(surface.red() * 0.78 + under.red() * 0.22),
                          qRound(surface.green() * 0.78 + under.green() * 0.22),
                          qRound(surface.blue() * 0.78 + under.blue() * 0.22));
        };
        // Far from the edge between the colours: the colour behind, under the translucent surface.
        const QColor farLeft = shot.pixelColor(135, 200);
        QVERIFY2(distance(farLeft, expectedOver(Qt::red)) < 30, qPrintable(farLeft.name()));
        // At the edge the two colours are blurred together.
        const QColor atEdge = shot.pixelColor(240, 200);
        // At the split, red and blue both exceed the surface share by over 10, which only happens
        // if the halves were mixed.
        QVERIFY2(atEdge.red() > surface.red() * 0.78 + 10 && atEdge.blue() > surface.blue() * 0.78 + 10,
                 qPrintable(atEdge.name()));
        // Outside the panel nothing is blurred.
        QCOMPARE(shot.pixelColor(236, 20), QColor(Qt::red));
        // 4 px either side of the split, above the panel's top at y 100, the colours stay pure.
        QCOMPARE(shot.pixelColor(244, 20), QColor(Qt::blue));
        auto *shadow = qobject_cast<QGraphicsDropShadowEffect *>(panel->graphicsEffect());
        // The shadow falls 12 px down.
        QCOMPARE(shadow->offset(), QPointF(0, 12));
        QCOMPARE(shadow->color().alpha(), qRound(0.45 * 255));
    }

    void toastReplacedAndGone() {
        // Shorter toast timings keep the test quick; the defaults are restored at the end.
        setToastTimings(400, 60);
        Window win;
        // showToast is given an inner widget while currentToast is read from the window, so a
        // toast from any widget inside the host lands on it.
        setToastHost(&win.w);
        auto *inner = new QWidget(&win.w);
        win.show();
        QVERIFY(!currentToast(&win.w));

        showToast(inner, "first");
        QWidget *first = currentToast(&win.w);
        QVERIFY(first);
        QCOMPARE(first->property("message").toString(), QString("first"));
        // 24 px in from each side: the width is 480 − 48 = 432. The bottom edge is 320 − 96 − 1 =
        // 223, since QRect::bottom is top + height − 1.
        QCOMPARE(first->geometry().left(), 24);
        QCOMPARE(first->geometry().width(), win.w.width() - 48);
        QCOMPARE(first->geometry().bottom() + 1, win.w.height() - 96);

        // A second toast sends the first away at once; the second follows when the first has faded.
        QPointer<QWidget> firstAlive(first);
        // The third argument marks an error toast, read back through the error property.
        showToast(inner, "second", true);
        // The QPointer clears when the first toast is deleted, which must happen within 300 ms.
        QTRY_VERIFY_WITH_TIMEOUT(firstAlive.isNull(), 300);
        QWidget *second = currentToast(&win.w);
        QVERIFY(second);
        QCOMPARE(second->property("message").toString(), QString("second"));
        QVERIFY(second->property("error").toBool());
        // Exactly one widget named toast remains.
        QCOMPARE(win.w.findChildren<QWidget *>("toast").size(), 1);

        // It leaves by itself after its time.
        QTest::qWait(250);
        // Still shown 250 ms in, it must be gone within 600 ms more.
        QVERIFY(currentToast(&win.w));
        QTRY_VERIFY_WITH_TIMEOUT(!currentToast(&win.w), 600);
        // The widget is deleted, not only dropped as current.
        QTRY_COMPARE(win.w.findChildren<QWidget *>("toast").size(), 0);

        // Without a host nothing is shown.
        Window lone;
        lone.show();
        // lone was never set as host, so no toast is created on it.
        showToast(&lone.w, "nobody");
        QCOMPARE(lone.w.findChildren<QWidget *>("toast").size(), 0);
        // Restores the default timings for other tests.
        setToastTimings(3000, 200);
    }

    void logoAndWordmark() {
        QVERIFY(!AppLogo::image().isNull());
        Window win(QColor(Qt::black));
        auto *logo = new AppLogo(44, &win.w);
        logo->move(10, 10);
        auto *mark = new AppWordmark(40, "Version 1.0.0", &win.w);
        mark->move(10, 100);
        mark->resize(mark->sizeHint());
        win.show();
        QCOMPARE(logo->size(), QSize(44, 44));
        // Compared with the logo image smoothly scaled to 44 px, at the same centre pixel.
        const QColor centre = win.w.grab(logo->geometry()).toImage().pixelColor(22, 22);
        const QColor expected = AppLogo::image().toImage().scaled(44, 44, Qt::IgnoreAspectRatio,
                                                                 Qt::SmoothTransformation).pixelColor(22, 22);
        QVERIFY2(distance(centre, expected) < 40, qPrintable(centre.name() + " " + expected.name()));
        // The wordmark holds a logo at the given size and one label showing its subtitle, which
        // setSubtitle replaces.
        QCOMPARE(mark->findChild<AppLogo *>()->size(), QSize(40, 40));
        QCOMPARE(mark->findChild<QLabel *>()->text(), QString("Version 1.0.0"));
        mark->setSubtitle("Version 2");
        QCOMPARE(mark->findChild<QLabel *>()->text(), QString("Version 2"));
    }

    void switchAndSpinner() {
        Window win;
        auto *sw = new AppSwitch(&win.w);
        sw->move(10, 10);
        sw->resize(sw->sizeHint());
        win.show();
        QVERIFY(!sw->isChecked());
        QTest::mouseClick(sw, Qt::LeftButton);
        QVERIFY(sw->isChecked());
        const QImage on = win.w.grab(sw->geometry()).toImage();
        // (10, 16) lies in the track, primary when on; (37, 16) is where the thumb sits at the
        // end.
        QCOMPARE(on.pixelColor(10, 16), AppThemeX::colors().primary);
        QVERIFY(distance(on.pixelColor(37, 16), Qt::white) < 10); // the thumb at the end
        QTest::mouseClick(sw, Qt::LeftButton);
        // Off, the same point is uncovered track in the raised colour.
        QCOMPARE(win.w.grab(sw->geometry()).toImage().pixelColor(37, 16), AppThemeX::tokens().raised);

        CircularProgress spinner(16, 2, QColor(Qt::white));
        // The size hint is a square of the first argument.
        QCOMPARE(spinner.sizeHint(), QSize(16, 16));
    }
};

QTEST_MAIN(TestWidgets)
#include "test_widgets.moc"
