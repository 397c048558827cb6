// The screenshot tool names every picture it can take: each dialog of its table and each section stands in
// the tool's usage, in the script's usage and in the README.
#include "screenshot_dialogs.h"
#include "test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// The words of text (names are letters and underscores).
QSet<QString> wordsOf(const QString &text) {
    QSet<QString> words;
    static const QRegularExpression word(QStringLiteral("[a-z_]+"));
    for (auto it = word.globalMatch(text); it.hasNext();)
        words.insert(it.next().captured());
    return words;
}

// What a program writes to its standard error when started without arguments; it must refuse with 2.
QString usageOf(const QString &program, const QStringList &arguments) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForFinished(60000) || p.exitCode() != 2)
        return {};
    return QString::fromUtf8(p.readAllStandardError());
}

const QStringList kSections{"device", "photos",    "videos",   "favorites", "hidden",
                            "albums", "transfers", "settings", "about"};

} // namespace

class TestScreenshotTool : public QObject {
    Q_OBJECT
private slots:
    void everyPictureIsNamed_data() {
        QTest::addColumn<QString>("where");
        QTest::newRow("the tool's usage") << "tool";
        QTest::newRow("the script's usage") << "script";
        QTest::newRow("the README") << "readme";
    }

    void everyPictureIsNamed() {
        QFETCH(QString, where);
        QString text;
        if (where == "tool")
            text = usageOf(QStringLiteral(SCREENSHOT_BIN), {});
        else if (where == "script")
            text =
                usageOf(QStringLiteral("bash"), {QStringLiteral(TEST_SOURCE_DIR "/../scripts/screenshot")});
        else
            text = QString::fromUtf8(readFile(TEST_SOURCE_DIR "/../README.md"));
        QVERIFY(!text.isEmpty());
        const QSet<QString> words = wordsOf(text);
        QStringList missing;
        for (const auto &[name, dialog] : screenshotDialogs())
            if (!words.contains(name))
                missing << name;
        for (const QString &section : kSections)
            if (!words.contains(section))
                missing << section;
        QCOMPARE(missing, QStringList());
    }
};

QTEST_MAIN(TestScreenshotTool)
#include "test_screenshot_tool.moc"
