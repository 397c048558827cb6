// The glass panel on the real widgets: its backdrop is what lies behind it, also behind the bar that holds
// it, follows changes there and then stops; and the shell with its floating bars and every dialog paints
// without a single Qt warning, section fades included.
#include "dialog_support.h"
#include "providers/device_provider.h"
#include "services/transfer_service.h"
#include "ui/app_shell.h"
#include "ui/screens/backup_dialog.h"
#include "ui/screens/delete_dialog.h"
#include "ui/screens/diagnostics_dialog.h"
#include "ui/screens/screen_registry.h"
#include "ui/screens/shortcuts_dialog.h"
#include "ui/screens/transfer_dialog.h"
#include "ui/widgets/common.h"
#include "ui/widgets/date_range_dialog.h"

#include <QElapsedTimer>
#include <QGraphicsDropShadowEffect>
#include <QPainter>
#include <QVBoxLayout>

using namespace dialogs;

namespace {

// Every warning Qt or the program logs while the test runs.
QStringList &warnings() {
    static QStringList list;
    return list;
}
QtMessageHandler previousHandler = nullptr;
void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings() << message;
    if (previousHandler)
        previousHandler(type, context, message);
}

class Swatch : public QWidget {
public:
    explicit Swatch(QColor colour, QWidget *parent) : QWidget(parent), colour(colour) {}
    void setColour(QColor c) {
        colour = c;
        update();
    }
    QColor colour;

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), colour); }
};

class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

QColor middleOf(const QImage &image) {
    return image.pixelColor(image.rect().center());
}

// Paints the window through its backing store, as the screen would, for a while.
void paintFor(QWidget *window, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms) {
        window->repaint();
        QTest::qWait(16);
    }
}

} // namespace

class TestGlassPainting : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        setUpUi();
        registerScreens();
        previousHandler = qInstallMessageHandler(recordWarnings);
    }
    void init() { warnings().clear(); }

    // Behind a panel inside a bar of its own size: the swatch below the bar, blurred; a new colour there
    // shows soon after, and once it shows the panel stops repainting.
    void backdropIsWhatLiesBehind() {
        QWidget window;
        window.resize(400, 300);
        auto *below = new Swatch(Qt::red, &window);
        below->setGeometry(window.rect());
        auto *bar = new QWidget(&window);
        auto *panel = new GlassPanel(new QWidget, QMargins(10, 10, 10, 10), 18, bar);
        auto *layout = new QVBoxLayout(bar);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(panel);
        bar->setGeometry(100, 100, 200, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));

        QTRY_VERIFY(!panel->backdrop().isNull());
        QCOMPARE(middleOf(panel->backdrop()), QColor(Qt::red));
        // The bar casts the shadow, which can then fall past it.
        QVERIFY(qobject_cast<QGraphicsDropShadowEffect *>(bar->graphicsEffect()));
        QVERIFY(!panel->graphicsEffect());
        // The blur reaches past the panel's edges.
        QVERIFY(panel->backdrop().offset().x() < 0 && panel->backdrop().offset().y() < 0);

        below->setColour(Qt::blue);
        QTRY_COMPARE(middleOf(panel->backdrop()), QColor(Qt::blue));
        PaintCounter counter;
        panel->installEventFilter(&counter);
        QTest::qWait(GlassPanel::backdropIntervalMs * 6);
        QVERIFY2(counter.paints <= 1, qPrintable(QString::number(counter.paints)));
        QCOMPARE(warnings(), QStringList());
    }

    // The shell over an open library: sections fade in and out, the selection bar and the transfer bar float
    // over the gallery, and each dialog opens and closes over them; nothing of it logs a warning.
    void barsAndDialogsPaintWithoutWarnings() {
        Rig rig;
        for (int i = 1; i <= 6; ++i)
            rig.media(QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')), inMonth(2024, i));
        rig.registerHost();
        QVERIFY(rig.open());
        QTemporaryDir target;
        auto *shell = new AppShell(rig.app, rig.page);
        shell->setGeometry(rig.page->rect());
        shell->show();
        paintFor(&rig.window, 100);

        shell->_go(AppSection::photos);
        paintFor(&rig.window, AppShell::transitionMs + 100);
        const MediaList items = rig.library.visible();
        QCOMPARE(items.size(), qsizetype(6));
        rig.library.selectionMode = true;
        rig.library.toggle(*items[0]);
        rig.library.toggle(*items[1]);
        rig.s.device->transfers.enqueue(items.mid(2, 2), TransferOptions{.destination = target.path()});
        QTRY_VERIFY_WITH_TIMEOUT(rig.s.device->transfers.jobs().first()->finishedAt().has_value(), 20000);
        QList<GlassPanel *> bars;
        for (GlassPanel *panel : shell->findChildren<GlassPanel *>())
            if (panel->isVisible())
                bars << panel;
        QCOMPARE(bars.size(), 2); // the selection bar and the transfer bar
        paintFor(&rig.window, 100);
        for (GlassPanel *panel : bars)
            QTRY_VERIFY(!panel->backdrop().isNull());

        // Away and back: both screens fade while the bars are shown.
        shell->_go(AppSection::albums);
        paintFor(&rig.window, AppShell::transitionMs + 100);
        shell->_go(AppSection::photos);
        paintFor(&rig.window, AppShell::transitionMs + 100);

        const std::vector<std::function<QCoro::Task<>()>> dialogs{
            [&] { return showTransferDialog(rig.page, rig.app, items.mid(0, 2)); },
            [&] { return showDeleteDialog(rig.page, rig.app, items.mid(0, 2)); },
            [&] { return showBackupDialog(rig.page, rig.app); },
            [&]() -> QCoro::Task<> { co_await showDateRangeDialog(rig.page, std::nullopt, std::nullopt); },
            [&] { return showShortcutsDialog(rig.page); },
            [&] { return showDiagnosticsDialog(rig.page, *rig.s.device, &rig.platform); },
        };
        for (const auto &open : dialogs) {
            auto state = std::make_shared<Running>();
            runToEnd(open(), state);
            QTRY_COMPARE(openDialogs(rig.page).size(), qsizetype(1));
            AppDialog *dialog = openDialogs(rig.page).first();
            paintFor(&rig.window, 150);
            dialog->reject();
            QTRY_VERIFY(state->done);
            paintFor(&rig.window, 50);
        }
        QCOMPARE(warnings(), QStringList());
    }
};

QTEST_MAIN(TestGlassPainting)
#include "test_glass_painting.moc"
