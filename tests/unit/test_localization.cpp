#include "core/utils/localization.h"
#include "services/preferences_store.h"
#include "test_support.h"

#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>

namespace {

const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

QSet<QString> placeholdersOf(const QString &text) {
    QSet<QString> names;
    static const QRegularExpression re(QStringLiteral("\\{(\\w+)\\}"));
    for (auto it = re.globalMatch(text); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

} // namespace

class TestLocalization : public QObject {
    Q_OBJECT
private slots:
    void init() { _dir = std::make_unique<QTemporaryDir>(); }

    // Every key the screens use is in both files, with the placeholders the screens fill in.
    void everyKeyInBothLanguages() {
        const auto en = Localization::loadFile(kTranslations + "/en.json");
        const auto fa = Localization::loadFile(kTranslations + "/fa.json");
        QFile list(QStringLiteral(TEST_SOURCE_DIR "/fixtures/translation_keys.txt"));
        QVERIFY(list.open(QIODevice::ReadOnly));
        int keys = 0;
        for (const QString &line : QString::fromUtf8(list.readAll()).split('\n', Qt::SkipEmptyParts)) {
            if (line.startsWith('#'))
                continue;
            const QString key = line.section(' ', 0, 0);
            const QStringList names = line.section(' ', 1).split(',', Qt::SkipEmptyParts);
            const QSet<QString> expected(names.begin(), names.end());
            QVERIFY2(en.contains(key), qPrintable("en lacks " + key));
            QVERIFY2(fa.contains(key), qPrintable("fa lacks " + key));
            QVERIFY2(placeholdersOf(en[key]) == expected, qPrintable("en placeholders of " + key));
            QVERIFY2(placeholdersOf(fa[key]) == expected, qPrintable("fa placeholders of " + key));
            QVERIFY2(!fa[key].trimmed().isEmpty() && !en[key].trimmed().isEmpty(), qPrintable(key));
            ++keys;
        }
        QVERIFY(keys > 250);
        QCOMPARE(en.size(), keys);
        QCOMPARE(fa.size(), keys);
        // Persian texts are Persian: nearly all hold Arabic-script letters.
        int persian = 0;
        static const QRegularExpression arabicScript(QStringLiteral("[\\x{0600}-\\x{06FF}]"));
        for (const QString &text : fa)
            persian += text.contains(arabicScript) ? 1 : 0;
        QVERIFY(persian > keys - 10);
    }

    void startLanguage_data() {
        QTest::addColumn<QString>("saved"); // "-" for nothing saved
        QTest::addColumn<QString>("language");
        QTest::newRow("nothing saved") << "-" << "fa";
        QTest::newRow("fa") << "fa" << "fa";
        QTest::newRow("en") << "en" << "en";
        QTest::newRow("fa_IR") << "fa_IR" << "fa";
        QTest::newRow("en-US") << "en-US" << "en";
        QTest::newRow("not offered") << "de" << "en";
        QTest::newRow("garbage") << "??" << "en";
    }
    void startLanguage() {
        QFETCH(QString, saved);
        QFETCH(QString, language);
        const QString file = _dir->filePath("prefs.json");
        if (saved != "-")
            writeFile(file, QJsonDocument(QJsonObject{{"locale", saved}}).toJson());
        PreferencesStore prefs(file);
        Localization loc(prefs, kTranslations);
        QCOMPARE(loc.languageCode(), language);
        QCOMPARE(Localization::current(), &loc);
        const bool fa = language == "fa";
        QCOMPARE(loc.isPersian(), fa);
        QCOMPARE(QGuiApplication::layoutDirection(), fa ? Qt::RightToLeft : Qt::LeftToRight);
        QCOMPARE(QLocale().language(), fa ? QLocale::Persian : QLocale::English);
        QCOMPARE(loc.text("common.cancel"), fa ? QString("انصراف") : QString("Cancel"));
    }

    void lookupWithPlaceholders() {
        PreferencesStore prefs(_dir->filePath("prefs.json"));
        Localization loc(prefs, kTranslations);
        QCOMPARE(::tr("connect.free", {{"free", "۱۲ گیگابایت"}, {"total", "۶۴ گیگابایت"}}),
                 QString("۱۲ گیگابایت آزاد از ۶۴ گیگابایت"));
        sync(loc.setLanguage("en"));
        QCOMPARE(::tr("gallery.showing", {{"shown", 3}, {"total", "1,204"}}), QString("Showing 3 of 1,204"));
        // A value is put in as it is, never filled in again.
        QCOMPARE(::tr("delete.reason.other", {{"message", "{count} left"}}), QString("Reason: {count} left"));
        // A placeholder without a value stays visible.
        QCOMPARE(::tr("common.items"), QString("{count} items"));
        QCOMPARE(Localization::fill("{a}{b} {a", {{"a", "x"}}), QString("x{b} {a"));
    }

    void missingKeyShowsTheKey() {
        // A key only one language has is not borrowed from the other.
        const QString dir = _dir->filePath("tr");
        writeFile(dir + "/fa.json", R"({"only": {"fa": "فقط"}})");
        writeFile(dir + "/en.json", R"({"only": {"en": "only"}})");
        PreferencesStore prefs(_dir->filePath("prefs.json"));
        Localization loc(prefs, dir);
        QCOMPARE(loc.text("only.fa"), QString("فقط"));
        QCOMPARE(loc.text("only.en"), QString("only.en"));
        QCOMPARE(loc.text("no.such.key", {{"count", 1}}), QString("no.such.key"));
        QVERIFY(!loc.contains("only.en"));
    }

    void switchingNotifiesAndIsRestored() {
        const QString file = _dir->filePath("prefs.json");
        {
            PreferencesStore prefs(file);
            Localization loc(prefs, kTranslations);
            QSignalSpy spy(&loc, &ChangeNotifier::changed);
            QString seenInListener;
            connect(&loc, &ChangeNotifier::changed, this, [&] { seenInListener = ::tr("nav.settings"); });
            sync(loc.setLanguage("en"));
            QCOMPARE(spy.count(), 1);
            QCOMPARE(seenInListener, QString("Settings")); // listeners already read the new language
            QCOMPARE(QGuiApplication::layoutDirection(), Qt::LeftToRight);
            sync(loc.setLanguage("en")); // no change, no notification
            QCOMPARE(spy.count(), 1);
            sync(loc.setLanguage("fa"));
            QCOMPARE(spy.count(), 2);
            QCOMPARE(QGuiApplication::layoutDirection(), Qt::RightToLeft);
            sync(loc.setLanguage("xx")); // not offered: English
            QCOMPARE(loc.languageCode(), QString("en"));
        }
        PreferencesStore again(file);
        QCOMPARE(again.getString("locale"), std::optional<QString>("en"));
        Localization restored(again, kTranslations);
        QCOMPARE(restored.languageCode(), QString("en"));
    }

    void withoutLoaderTheKeyIsShown() {
        QVERIFY(Localization::current() == nullptr);
        QCOMPARE(::tr("common.cancel"), QString("common.cancel"));
    }

private:
    std::unique_ptr<QTemporaryDir> _dir;
};

QTEST_MAIN(TestLocalization)
#include "test_localization.moc"
