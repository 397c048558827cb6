// The real program with its data, cache and configuration folders on a network share, over the fake phone:
// with the share stopped, the window answers while the user scrolls the gallery, browses and changes
// settings, and once the window is closed the process ends within the exit's bound.
#include "host/host_window.h"
#include "share_fs.h"
#include "stall_watch.h"
#include "test_support.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QBuffer>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QMap>
#include <QProcess>
#include <QScrollBar>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

const char *const kChildMode = "--run-the-program";
const QString kPhone = QStringLiteral("00008110-000A1B2C3D4E5F60");
constexpr int kPhotos = 40;

void say(const QString &line) {
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

bool waitFor(const std::function<bool()> &done, int ms) {
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QTest::qWait(50);
    }
    return true;
}

template <class T> T *shown(QWidget &root, const QString &name) {
    for (T *w : root.findChildren<T *>(name))
        if (w->isVisible())
            return w;
    return nullptr;
}

int filesUnder(const QString &dir) {
    int n = 0;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

// The child: the program as its host runs it; the user opens the library, waits for the share to stop, then
// scrolls, changes the tile size and the theme, goes to other sections, and closes the window.
int runTheProgram() {
    int argc = 1;
    char name[] = "test_program_on_a_share";
    char *argv[] = {name, nullptr};
    QApplication application(argc, argv);
    auto window =
        std::make_unique<HostWindow>(EngineProject::fromDataFolder(QStringLiteral(ZARNIC_DATA_DIR)));
    if (!window->CreateNativeWindow("Zarnic", QPoint(10, 10), QSize(1280, 820))) {
        say("error " + window->error());
        return 1;
    }
    window->SetQuitWhenClosed(true);
    if (!waitFor([&] { return window->isVisible() && window->engine()->entryResult().has_value(); }, 60000)) {
        say("error the window did not come up");
        return 1;
    }
    // The connect screen's main button opens the library once the phone is paired, then goes to the gallery.
    QAbstractScrollArea *grid = nullptr;
    const bool opened = waitFor(
        [&] {
            if ((grid = shown<QAbstractScrollArea>(*window, "galleryGrid")))
                return true;
            if (QWidget *open = shown<QWidget>(*window, "primaryAction"))
                QTest::mouseClick(open, Qt::LeftButton);
            QTest::qWait(250);
            return false;
        },
        120000);
    const QString thumbs = qEnvironmentVariable("XDG_CACHE_HOME");
    if (!opened || !waitFor([&] { return filesUnder(thumbs) >= kPhotos / 2; }, 120000)) {
        say("error the gallery did not show its thumbnails");
        return 1;
    }
    // The user's round: each step's longest stall.
    QScrollBar *bar = grid->verticalScrollBar();
    auto browse = [&] {
        QStringList steps;
        auto step = [&](const QString &what, const std::function<void()> &act) {
            StallWatch stalls;
            act();
            stalls.stop();
            steps << QStringLiteral("%1=%2").arg(what).arg(stalls.longestStallMs());
        };
        step("scroll", [&] {
            for (int i = 0; i < 8; ++i) {
                bar->setValue(i % 2 ? bar->maximum() : bar->maximum() / 3);
                QTest::qWait(80);
            }
        });
        step("size", [&] {
            if (auto *size = shown<QSlider>(*window, "gridSize")) {
                for (int n = 1; n <= 5; ++n) {
                    size->setValue(size->value() + (n % 2 ? 400 : -300));
                    QTest::qWait(60);
                }
            }
        });
        step("theme", [&] {
            if (QWidget *theme = shown<QWidget>(*window, "themeToggle"))
                QTest::mouseClick(theme, Qt::LeftButton);
            QTest::qWait(300);
        });
        for (const char *section : {"nav.albums", "nav.settings", "nav.photos"}) {
            step(section, [&] {
                if (QWidget *nav = shown<QWidget>(*window, section))
                    QTest::mouseClick(nav, Qt::LeftButton);
                QTest::qWait(300);
            });
        }
        return steps.join(u' ');
    };
    // Once with the share answering: what the work itself costs.
    say("answering " + browse());
    say("library");
    const QString stopped = qEnvironmentVariable("SHARE_STOPPED_FLAG");
    if (!waitFor([&] { return QFileInfo::exists(stopped); }, 60000)) {
        say("error the share was not stopped");
        return 1;
    }
    grid = shown<QAbstractScrollArea>(*window, "galleryGrid");
    if (!grid) {
        say("error the gallery is gone");
        return 1;
    }
    bar = grid->verticalScrollBar();
    say("stopped " + browse());
    say("closing");
    QTimer::singleShot(0, window.get(), [&] { window->close(); });
    application.exec();
    window.reset();
    return 0;
}

QByteArray smallJpeg(int n) {
    QImage image(96, 72, QImage::Format_RGB32);
    image.fill(QColor(20 + n * 5 % 200, 80, 160));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

} // namespace

class TestProgramOnAShare : public QObject {
    Q_OBJECT
private slots:
    void windowAnswersAndTheProcessEndsWithTheShareStopped() {
        if (auto why = ShareFs::unavailable())
            QSKIP(qPrintable(*why));
        ShareFs share(SHAREFS_BIN);
        QString error;
        QVERIFY2(share.mount(&error), qPrintable(error));
        const QString home = share.mountPath() + "/home";
        for (const char *sub : {"data", "cache", "config"})
            QVERIFY(QDir().mkpath(home + "/" + sub));
        QTemporaryDir local;
        const QString stoppedFlag = local.filePath("stopped");

        FakePhone phone(fakephoneBinary());
        phone.setPairing(kPhone, "paired");
        phone.setInfo(kPhone, {{"DeviceName", "Share Phone"}, {"ProductType", "iPhone15,2"}});
        for (int i = 1; i <= kPhotos; ++i)
            phone.addMedia(kPhone, QString("/DCIM/100APPLE/IMG_%1.JPG").arg(i, 4, 10, QChar('0')),
                           smallJpeg(i));
        phone.setAttached({kPhone});

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CACHE_HOME", home + "/cache");
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("PATH", phone.toolDir() + ":" + env.value("PATH"));
        env.insert("QT_QPA_PLATFORM", "offscreen");
        env.insert("SHARE_STOPPED_FLAG", stoppedFlag);
        env.remove("DBUS_SESSION_BUS_ADDRESS");
        QProcess child;
        child.setProcessEnvironment(env);
        child.setStandardInputFile(QProcess::nullDevice());
        child.start(QCoreApplication::applicationFilePath(), {kChildMode});
        QVERIFY(child.waitForStarted());

        QByteArray output;
        auto readUntil = [&](const QByteArray &line, int ms) {
            QElapsedTimer clock;
            clock.start();
            while (!output.contains(line + "\n") && !output.contains("error") && clock.elapsed() < ms &&
                   child.state() != QProcess::NotRunning) {
                child.waitForReadyRead(100);
                output += child.readAllStandardOutput();
            }
            output += child.readAllStandardOutput();
            return output.contains(line + "\n");
        };
        auto stopChild = qScopeGuard([&] {
            share.go();
            if (child.state() != QProcess::NotRunning) {
                child.kill();
                child.waitForFinished();
            }
        });
        QVERIFY2(readUntil("library", 300000), output.constData());
        QVERIFY(share.stop());
        QVERIFY(writeFile(stoppedFlag, "1"));
        QVERIFY2(readUntil("closing", 120000), (output + child.readAllStandardError()).constData());
        QElapsedTimer sinceClosing;
        sinceClosing.start();
        const int held = share.waiting();
        // The exit waits 20 s at most; the rest is room for a loaded machine.
        const bool ended = child.waitForFinished(35000);
        const qint64 endedAfter = sinceClosing.elapsed();
        output += child.readAllStandardOutput();
        QVERIFY2(ended, "the process did not end after its window was closed");
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);
        QVERIFY2(held > 0, "the program was not held by the share: the test shows nothing");
        // With the share stopped, scrolling the gallery and changing the tile size (which reads thumbnails
        // and writes the settings) never stand the window still for 100 ms; no step, building a screen or
        // switching the theme included, takes 100 ms more than it took with the share answering. (A call on
        // the stopped share would hold the window for seconds; building a screen alone may take longer than
        // 100 ms under the sanitizers on a loaded machine.)
        auto stepsOf = [&](const QByteArray &label) {
            QMap<QString, int> out;
            const qsizetype from = output.indexOf(label + " ");
            if (from < 0)
                return out;
            const QByteArray line =
                output.mid(from + label.size() + 1, output.indexOf('\n', from) - from - label.size() - 1);
            for (const QByteArray &item : line.split(' ')) {
                const QList<QByteArray> kv = item.split('=');
                if (kv.size() == 2)
                    out.insert(QString::fromUtf8(kv[0]), kv[1].toInt());
            }
            return out;
        };
        const QMap<QString, int> answering = stepsOf("answering"), stopped = stepsOf("stopped");
        QCOMPARE(stopped.size(), 6);
        for (auto it = stopped.begin(); it != stopped.end(); ++it) {
            const bool direct = it.key() == QLatin1String("scroll") || it.key() == QLatin1String("size");
            const int allowed = direct ? 100 : 100 + answering.value(it.key());
            QVERIFY2(*it < allowed,
                     qPrintable(QString("%1 stood the window still for %2 ms (%3 with the share "
                                        "answering)")
                                    .arg(it.key())
                                    .arg(*it)
                                    .arg(answering.value(it.key()))));
        }
        auto line = [&](const QByteArray &label) {
            const qsizetype from = output.indexOf(label + " ");
            return output.mid(from, output.indexOf('\n', from) - from);
        };
        qInfo("longest stalls (ms): %s; %s; the process ended %lld ms after the window closed",
              line("stopped").constData(), line("answering").constData(), endedAfter);
    }
};

int main(int argc, char **argv) {
    if (argc > 1 && qstrcmp(argv[1], kChildMode) == 0)
        return runTheProgram();
    QCoreApplication app(argc, argv);
    TestProgramOnAShare test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_program_on_a_share.moc"
