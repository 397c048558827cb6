// The screenshot tool names every picture it can take: each dialog of its table and each section stands in
// the tool's usage, in the script's usage and in the README.
#include "screenshot_dialogs.h"
#include "test_support.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTest>

namespace {

// The words of text (names are letters and underscores).
// The names of a list in a usage text: those after "LABEL:" on its line and on the lines that follow it
// holding names only, up to the first line with anything else (prose that explains the names does not count).
QSet<QString> listNamed(const QString &text, const QString &label) {
    QSet<QString> names;
    const qsizetype at = text.indexOf(label + u':');
    if (at < 0)
        return names;
    static const QRegularExpression namesOnly(QStringLiteral("^[a-z_ ]+$"));
    const QStringList lines = text.mid(at + label.size() + 1).split(u'\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString line = lines[i].trimmed();
        if (!namesOnly.match(line).hasMatch())
            break;
        for (const QString &name : line.split(u' ', Qt::SkipEmptyParts))
            names.insert(name);
    }
    return names;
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
        const QSet<QString> dialogs = listNamed(text, QStringLiteral("DIALOG"));
        const QSet<QString> sections = listNamed(text, QStringLiteral("SECTION"));
        QStringList missing;
        for (const auto &[name, dialog] : screenshotDialogs())
            if (!dialogs.contains(name))
                missing << name;
        for (const QString &section : kSections)
            if (!sections.contains(section))
                missing << section;
        QCOMPARE(missing, QStringList());
        // Nothing is listed that the tool does not take.
        QStringList unknown;
        for (const QString &name : dialogs)
            if (!screenshotDialogs().count(name))
                unknown << name;
        for (const QString &name : sections)
            if (!kSections.contains(name))
                unknown << name;
        unknown.sort();
        QCOMPARE(unknown, QStringList());
    }
};

QTEST_MAIN(TestScreenshotTool)
#include "test_screenshot_tool.moc"
