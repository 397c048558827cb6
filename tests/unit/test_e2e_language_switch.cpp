// A switch of language with the sidebar's toggle, on each section a user reaches with the sidebar, through
// the real root view over a phone with an open library, its photo database and a finished copy job with an
// error: afterwards no text of the other language is left, and the section shows exactly what it shows when
// it is built afresh in the new language.
#include "app.h"
#include "build_config.h"
#include "core/theme/app_fonts.h"
#include "core/utils/app_assets.h"
#include "core/utils/localization.h"
#include "drawn_text.h"
#include "library_support.h"
#include "providers/library_provider.h"
#include "providers/update_provider.h"
#include "recording_platform.h"
#include "services/api_client.h"
#include "services/mandatory_update_store.h"
#include "ui/app_shell.h"
#include "ui/screens/screen_registry.h"
#include "ui/widgets/common.h"

#include <QAbstractButton>
#include <QLabel>
#include <QNetworkAccessManager>
#include <QPaintEngine>
#include <QRegularExpression>
#include <QTest>
#include <QTextDocumentFragment>

using namespace library;

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

// A paint device that keeps the text of every text item drawn on it, and nothing else. A widget with a
// graphics effect paints through a second painter while the first is active: each painter gets an engine of
// its own.
class TextRecorder : public QPaintDevice {
public:
    explicit TextRecorder(QSize size) : _size(size) {}
    ~TextRecorder() override = default;
    QPaintEngine *paintEngine() const override {
        for (const auto &engine : _engines)
            if (!engine->isActive())
                return engine.get();
        _engines.push_back(std::make_unique<Engine>(_texts));
        return _engines.back().get();
    }
    QStringList texts() const { return _texts; }

protected:
    int metric(PaintDeviceMetric m) const override { return drawn_detail::screenLikeMetric(m, _size); }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(QStringList &texts) : QPaintEngine(QPaintEngine::AllFeatures), _texts(texts) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawImage(const QRectF &, const QImage &, const QRectF &, Qt::ImageConversionFlags) override {}
        void drawPath(const QPainterPath &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override {
            // Icons are glyphs of the icon font's private-use area: no language in them.
            static const QRegularExpression icons(QStringLiteral("[\\x{E000}-\\x{F8FF}]"));
            const QString text = QString(item.text()).remove(icons).trimmed();
            if (!text.isEmpty())
                _texts << text;
        }
        Type type() const override { return QPaintEngine::User; }

    private:
        QStringList &_texts;
    };
    QSize _size;
    mutable QStringList _texts;
    mutable std::vector<std::unique_ptr<Engine>> _engines;
};

// What the visible widgets under root say: labels, buttons, pills, tooltips and names for assistive
// technology.
QStringList widgetTexts(const QWidget *root) {
    QStringList out;
    const auto add = [&out](QString text) {
        text = text.trimmed();
        if (!text.isEmpty())
            out << text;
    };
    QList<QWidget *> all = root->findChildren<QWidget *>();
    for (const QWidget *w : std::as_const(all)) {
        if (!w->isVisibleTo(root))
            continue;
        if (const auto *label = qobject_cast<const QLabel *>(w)) {
            const QString plain = label->property("plainText").toString();
            add(!plain.isEmpty() ? plain
                : label->textFormat() == Qt::RichText
                    ? QTextDocumentFragment::fromHtml(label->text()).toPlainText()
                    : label->text());
        }
        if (const auto *button = qobject_cast<const QAbstractButton *>(w))
            add(button->text());
        if (const auto *pill = qobject_cast<const StatusPill *>(w))
            add(pill->label());
        if (const auto *button = qobject_cast<const GradientButton *>(w))
            add(button->label());
        if (const auto *tool = qobject_cast<const ToolIconButton *>(w))
            add(tool->tooltip());
        add(w->toolTip());
        add(w->accessibleName());
        add(w->accessibleDescription());
    }
    return out;
}

// What is painted in window as text, in paint order.
QStringList paintedTexts(QWidget *window) {
    TextRecorder recorder(window->size());
    window->render(&recorder);
    return recorder.texts();
}

// The texts of one language as patterns, each placeholder standing for any text.
QList<QRegularExpression> patternsOf(const QString &language) {
    QList<QRegularExpression> out;
    static const QRegularExpression placeholder(QStringLiteral("\\\\\\{[a-zA-Z_]+\\\\\\}"));
    static const QRegularExpression letters(QStringLiteral("\\p{L}{3}"));
    for (const QString &text : Localization::loadFile(kTranslations + "/" + language + ".json")) {
        QString bare = text;
        bare.remove(QRegularExpression(QStringLiteral("\\{[a-zA-Z_]+\\}")));
        if (!bare.contains(letters))
            continue; // a bare placeholder or a sign: nothing of a language
        QString pattern = QRegularExpression::escape(text.trimmed());
        pattern.replace(placeholder, QStringLiteral(".*"));
        out << QRegularExpression(QRegularExpression::anchoredPattern(pattern),
                                  QRegularExpression::DotMatchesEverythingOption);
    }
    return out;
}

bool matchesAny(const QString &text, const QList<QRegularExpression> &patterns) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](const QRegularExpression &p) { return p.match(text).hasMatch(); });
}

// Shown in Persian script in both languages by design: the language toggle's "فا", the Persian choice's own
// name, and the developer's name in the other script (and the words they are painted in).
bool persianByDesign(const QString &text) {
    const QStringList names{QStringLiteral("فا"),
                            Localization::loadFile(kTranslations + "/en.json").value("settings.language_fa"),
                            QString::fromUtf8(BuildConfig::developerNameFa)};
    return std::any_of(names.begin(), names.end(),
                       [&](const QString &name) { return !name.isEmpty() && name.contains(text); });
}

bool hasPersianScript(const QString &text) {
    static const QRegularExpression arabic(
        QStringLiteral("[\\x{0600}-\\x{06FF}\\x{FB50}-\\x{FDFF}\\x{FE70}-\\x{FEFF}]"));
    return text.contains(arabic);
}

// Texts of the other language still shown after switching to language: a text of the other language's
// translations that is none of this language's, and under English any Persian letter or digit.
QStringList leftovers(QWidget *window, const QString &language) {
    const QString other = language == "fa" ? QStringLiteral("en") : QStringLiteral("fa");
    const QList<QRegularExpression> theirs = patternsOf(other), ours = patternsOf(language);
    QStringList out;
    for (const QString &text : widgetTexts(window))
        if (matchesAny(text, theirs) && !matchesAny(text, ours))
            out << text;
    if (language == "en") {
        QStringList all = widgetTexts(window) + paintedTexts(window);
        for (const QString &text : std::as_const(all))
            if (hasPersianScript(text) && !persianByDesign(text))
                out << text;
    }
    out.removeDuplicates();
    return out;
}

// What one list shows and the other does not, both ways.
QString difference(QStringList a, QStringList b) {
    QStringList onlyA, onlyB;
    for (const QString &t : std::as_const(a))
        if (!b.removeOne(t))
            onlyA << t;
    onlyB = b;
    return QStringLiteral("switched only: [%1]; afresh only: [%2]").arg(onlyA.join(" | "), onlyB.join(" | "));
}

QStringList sorted(QStringList list) {
    list.sort();
    return list;
}

// The program over a phone whose library is open, with one finished copy job that failed one of its files.
struct Program {
    Session s{fakephoneBinary()};
    std::unique_ptr<Localization> localization;
    std::unique_ptr<LibraryProvider> library;
    QNetworkAccessManager http;
    ApiClient api{&http};
    std::unique_ptr<MandatoryUpdateStore> updateStore;
    std::unique_ptr<UpdateProvider> update;
    RecordingPlatform platform;
    QTemporaryDir destination;
    std::unique_ptr<ZarnicApp> app;

    Program() {
        localization = std::make_unique<Localization>(s.prefs, kTranslations);
        addCameraRoll(s.phone);
        putDbOnPhone(s.phone, cameraRollDb());
        bringUp(s);
        sync(s.device->openLibrary());
        [&] { QVERIFY(waitDbAtRest(*s.device)); }();
        library = std::make_unique<LibraryProvider>(*s.device, s.settings);
        const auto missing =
            std::make_shared<MediaItem>(QStringLiteral("/DCIM/100APPLE/IMG_0404.JPG"),
                                        QStringLiteral("IMG_0404.JPG"), 10, std::nullopt, MediaType::photo);
        const TransferJobPtr job =
            s.device->transfers.enqueue({itemAt(*s.device, "/DCIM/100APPLE/IMG_0003.JPG"), missing},
                                        TransferOptions{.destination = destination.path()});
        [&] { QTRY_VERIFY_WITH_TIMEOUT(job->status() == TransferStatus::completed, 20000); }();
        updateStore = std::make_unique<MandatoryUpdateStore>(s.prefs);
        update = std::make_unique<UpdateProvider>(api, *updateStore);
        registerScreens();
        app = std::make_unique<ZarnicApp>(AppContext{.settings = &s.settings,
                                                     .device = s.device.get(),
                                                     .library = library.get(),
                                                     .transfers = &s.device->transfers,
                                                     .update = update.get(),
                                                     .platform = &platform},
                                          *localization);
        app->resize(1280, 820);
        app->show();
        [&] { QVERIFY(QTest::qWaitForWindowExposed(app.get())); }();
    }
    ~Program() { app.reset(); }

    AppShell *shell() const { return dynamic_cast<AppShell *>(app->findChild<QWidget *>("appShell")); }
    QWidget *nav(AppSection section) const {
        return shell()->sidebar()->findChild<QWidget *>("nav." + toString(section).mid(11));
    }
    // Goes to section with a click on its sidebar entry and waits for the transition to end.
    bool go(AppSection section) const {
        QTest::mouseClick(nav(section), Qt::LeftButton);
        return QTest::qWaitFor([&] {
            const QList<QWidget *> screens = shell()->findChildren<QWidget *>(
                QRegularExpression(QStringLiteral("^screen_")), Qt::FindChildrenRecursively);
            const bool alone =
                std::count_if(screens.begin(), screens.end(), [](QWidget *w) { return w->isVisible(); }) == 1;
            return shell()->section() == section && alone && shell()->currentScreen()->isVisible();
        });
    }
    void toggleLanguage() const {
        QTest::mouseClick(shell()->sidebar()->findChild<QWidget *>("languageToggle"), Qt::LeftButton);
    }
    QStringList shown() const {
        // Laid out as the next paint will show it.
        for (int i = 0; i < 3; ++i)
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return sorted(widgetTexts(app.get()) + paintedTexts(app.get()));
    }
};

} // namespace

class TestLanguageSwitch : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() {
        AppAssets::setRoot(TEST_SOURCE_DIR "/../assets");
        AppFonts::registerFrom(AppAssets::path("fonts"));
    }

    void switchOnEachSection_data() {
        QTest::addColumn<AppSection>("section");
        QTest::addColumn<AppSection>("elsewhere");
        QTest::newRow("device") << AppSection::device << AppSection::about;
        QTest::newRow("albums") << AppSection::albums << AppSection::about;
        QTest::newRow("transfers") << AppSection::transfers << AppSection::about;
        QTest::newRow("settings") << AppSection::settings << AppSection::about;
        QTest::newRow("about") << AppSection::about << AppSection::device;
    }
    void switchOnEachSection() {
        QFETCH(AppSection, section);
        QFETCH(AppSection, elsewhere);
        Program p;
        QCOMPARE(p.localization->languageCode(), QString("fa"));
        QVERIFY(p.go(section));
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("fa")}) {
            p.toggleLanguage();
            QCOMPARE(p.localization->languageCode(), language);
            QTRY_VERIFY2(leftovers(p.app.get(), language).isEmpty(),
                         qPrintable(language + ": " + leftovers(p.app.get(), language).join(" | ")));
            QCOMPARE(p.shell()->currentScreen()->layoutDirection(),
                     language == "fa" ? Qt::RightToLeft : Qt::LeftToRight);
            // Settled: the same twice in a row.
            QStringList switched;
            QVERIFY(QTest::qWaitFor([&] {
                const QStringList now = p.shown();
                const bool same = now == switched;
                switched = now;
                return same;
            }));
            // The same section built afresh in this language.
            QVERIFY(p.go(elsewhere));
            QVERIFY(p.go(section));
            QTRY_VERIFY2(p.shown() == switched,
                         qPrintable(language + ": " + difference(switched, p.shown())));
        }
    }
};

QTEST_MAIN(TestLanguageSwitch)
#include "test_e2e_language_switch.moc"
