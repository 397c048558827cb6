/*
 * Checks the engine's host contract. An entry module that loads runs on the event loop's next turn
 * after start. Plug-in services that are registered before that turn can be looked up by name.
 * Messages, frame callbacks and post-frame callbacks reach their handlers. A missing or unloadable
 * library leaves the engine not ok, with an error that names the path, and start then runs
 * nothing.
 */
#include "engine/engine.h"
#include "test_support.h"

#include <QFile>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>

class TestEngine : public QObject {
    Q_OBJECT
private slots:
    void runsTheEntryOfAModule() {
        EngineProject project{.assetsPath = "/nowhere/app_assets",
                              .applicationLibraryPath = TEST_ENTRY_MODULE,
                              .entryArguments = {"one", "zwei"}};
        Engine engine(project);
        QVERIFY2(engine.ok(), qPrintable(engine.error()));
        QWidget *view = engine.createView(QSize(400, 300));
        QVERIFY(view);
        int frames = 0;
        engine.setNextFrameCallback([&] { ++frames; });
        engine.start();
        // The entry waits for the next turn, so the host can register its plug-ins first.
        QVERIFY(!engine.entryResult().has_value());
        // Services are kept per plug-in name, and a name that was never registered gives null.
        engine.registrarForPlugin("window_manager").setService(std::make_shared<int>(5));
        QCOMPARE(*engine.service<int>("window_manager"), 5);
        QVERIFY(engine.service<int>("url_launcher") == nullptr);

        QTRY_VERIFY(engine.entryResult().has_value());
        QCOMPARE(*engine.entryResult(), 7);
        QVERIFY(view->findChild<QLabel *>("entryLabel"));
        // The first frame comes once the view has content, although it is hidden.
        QTRY_COMPARE(frames, 1);

        QByteArray answer;
        engine.messenger().send("test/echo", "hi", [&](QByteArray reply) { answer = reply; });
        // The echo reply is the message, a slash, then each entry argument followed by a bar, so
        // "hi" with {"one", "zwei"} gives "hi/one|zwei|".
        QTRY_COMPARE(answer, QByteArray("hi/one|zwei|"));

        // Post-frame callbacks of a shown view run after its next paint, each once.
        view->show();
        int post = 0;
        engine.addPostFrameCallback([&] { ++post; });
        QTRY_COMPARE(post, 1);
        // A further paint of the shown view must run neither the spent post-frame callback nor the
        // one-shot next-frame callback again.
        view->update();
        QTest::qWait(50);
        QCOMPARE(post, 1);
        QCOMPARE(frames, 1);
    }

    void failsCleanly_data() {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("expected");
        QTest::newRow("missing") << QByteArray() << "missing";
        QTest::newRow("not a library") << QByteArray("not an ELF file") << "cannot be loaded";
    }
    void failsCleanly() {
        QFETCH(QByteArray, content);
        QFETCH(QString, expected);
        TestHome home;
        const QString path = home.filePath("data/app.so");
        // The "missing" row writes no file, so the engine meets a library path that does not
        // exist.
        if (!content.isEmpty())
            QVERIFY(writeFile(path, content));
        Engine engine(EngineProject::fromDataFolder(home.filePath("data")));
        QVERIFY(!engine.ok());
        QVERIFY2(engine.error().contains(expected), qPrintable(engine.error()));
        QVERIFY(engine.error().contains(path));
        engine.start(); // nothing to run
        QTest::qWait(10);
        QVERIFY(!engine.entryResult().has_value());
    }

    void projectOfADataFolder() {
        const EngineProject p = EngineProject::fromDataFolder("/opt/zarnic/data");
        // Both the library and the assets folder are taken directly inside the given data folder.
        QCOMPARE(p.applicationLibraryPath, QString("/opt/zarnic/data/app.so"));
        QCOMPARE(p.assetsPath, QString("/opt/zarnic/data/app_assets"));
        QVERIFY(p.entryArguments.empty());
    }
};

QTEST_MAIN(TestEngine)
#include "test_engine.moc"
