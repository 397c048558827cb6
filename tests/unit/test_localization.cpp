/*
 * Checks the localization layer against the real English and Persian translation files. Each key
 * in a fixture list must exist in both languages with the listed placeholders. The saved
 * preference decides the start language, and a language switch notifies listeners and is stored.
 * Placeholders are filled, machine values are isolated so they draw as one left-to-right run, and
 * plural forms follow each language's rule. Several tests draw text on a recording paint device
 * and read back the runs a reader sees, and init gives every test function its own temporary
 * directory for preferences and small translation files.
 */
#include "core/utils/localization.h"
#include "drawn_text.h"
#include "services/preferences_store.h"
#include "test_support.h"
#include "ui/folder_picker.h"
#include "ui/platform_access.h"
#include "ui/widgets/common.h"

#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTreeView>

namespace {

// TEST_SOURCE_DIR is a build-time string literal, so the path is joined at compile time and points
// at the files the application ships.
const QString kTranslations = QStringLiteral(TEST_SOURCE_DIR "/../assets/translations");

// Collects the names between braces that are made only of word characters; "{a b}" or a lone "{"
// yields nothing, and "{count} of {count}" yields just count, since the result is a set.
QSet<QString> placeholdersOf(const QString &text) {
    QSet<QString> names;
    // Static, so the pattern is compiled once for the many calls in machineTextInSentences.
    static const QRegularExpression re(QStringLiteral("\\{(\\w+)\\}"));
    for (auto it = re.globalMatch(text); it.hasNext();)
        names << it.next().captured(1);
    return names;
}

// The runs a reader sees when text is laid out as one line in direction, from left to right.
QList<DrawnText> seenRuns(const QString &text, Qt::LayoutDirection direction) {
    // The 2000 by 40 device is wide enough that a long sentence stays on one line, and NoWrap
    // keeps it there, so the recorded runs describe a single visual line.
    drawn_detail::Device device(QSize(2000, 40));
    {
        // The painter lives in its own block so that painting has ended before the engine's
        // recorded runs are read.
        QPainter painter(&device);
        painter.setLayoutDirection(direction);
        QTextOption option(Qt::AlignLeading | Qt::AlignVCenter);
        option.setTextDirection(direction);
        option.setWrapMode(QTextOption::NoWrap);
        painter.drawText(QRectF(0, 0, 2000, 40), text, option);
    }
    return readerRuns(device.engine.runs);
}

} // namespace

class TestLocalization : public QObject {
    Q_OBJECT
private slots:
    // QTest calls init before every test function, so preferences and translation files written by
    // one test never reach the next.
    void init() { _dir = std::make_unique<QTemporaryDir>(); }

    // Every key the screens use is in both files, with the placeholders the screens fill in, in every form;
    // the English texts that change with a count have their forms for one and for others.
    void everyKeyInBothLanguages() {
        const auto en = Localization::loadTranslations(kTranslations + "/en.json");
        const auto fa = Localization::loadTranslations(kTranslations + "/fa.json");
        QFile list(QStringLiteral(TEST_SOURCE_DIR "/fixtures/translation_keys.txt"));
        QVERIFY(list.open(QIODevice::ReadOnly));
        int keys = 0;
        int plurals = 0;
        // A line of the fixture holds a key, then its placeholder names joined by commas or "-"
        // for none, then optionally "plural"; blank lines are skipped and lines starting with '#'
        // are comments.
        for (const QString &line : QString::fromUtf8(list.readAll()).split('\n', Qt::SkipEmptyParts)) {
            if (line.startsWith('#'))
                continue;
            const QStringList fields = line.split(' ');
            const QString key = fields.value(0);
            const QString namesField = fields.value(1);
            const QStringList names =
                namesField == "-" ? QStringList() : namesField.split(',', Qt::SkipEmptyParts);
            const QSet<QString> expected(names.begin(), names.end());
            const bool plural = fields.value(2) == "plural";
            QVERIFY2(en.contains(key), qPrintable("en lacks " + key));
            QVERIFY2(fa.contains(key), qPrintable("fa lacks " + key));
            // Both forms of both languages must carry exactly the listed placeholders, no more and
            // no fewer, and must not be blank.
            for (const Translation &t : {en[key], fa[key]}) {
                QVERIFY2(placeholdersOf(t.other) == expected, qPrintable("placeholders of " + key));
                QVERIFY2(!t.other.trimmed().isEmpty(), qPrintable(key));
                if (t.one) {
                    QVERIFY2(placeholdersOf(*t.one) == expected,
                             qPrintable("placeholders of " + key + " for one"));
                    QVERIFY2(!t.one->trimmed().isEmpty(), qPrintable(key));
                }
            }
            // An English one form exists exactly for the keys marked plural; Persian is free to
            // have one or not.
            QVERIFY2(en[key].one.has_value() == plural, qPrintable("English forms of " + key));
            plurals += plural ? 1 : 0;
            ++keys;
        }
        // The floors catch a truncated list, and equal sizes tie the files to the list: a key
        // present in a file but not listed, or a line listed twice, makes the counts differ.
        QVERIFY(keys > 250);
        QVERIFY(plurals > 10);
        QCOMPARE(en.size(), keys);
        QCOMPARE(fa.size(), keys);
        // Persian texts are Persian: nearly all hold Arabic-script letters.
        int persian = 0;
        // The pattern covers the Arabic block, U+0600 to U+06FF, and fewer than ten Persian texts
        // may lack such a letter.
        static const QRegularExpression arabicScript(QStringLiteral("[\\x{0600}-\\x{06FF}]"));
        for (const Translation &t : fa)
            persian += t.other.contains(arabicScript) ? 1 : 0;
        QVERIFY(persian > keys - 10);
    }

    // One thing has one name in Persian: every text that speaks of it in English uses that word.
    void oneWordForOneThing_data() {
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("persian");
        // The Persian column holds the word the Persian texts must use; a new row adds another
        // English word and its one Persian counterpart.
        QTest::newRow("clipboard") << "clipboard" << QString::fromUtf8("کلیپ‌بورد");
    }
    void oneWordForOneThing() {
        QFETCH(QString, english);
        QFETCH(QString, persian);
        const auto en = Localization::loadTranslations(kTranslations + "/en.json");
        const auto fa = Localization::loadTranslations(kTranslations + "/fa.json");
        int texts = 0;
        // The English word is matched without case, so "Clipboard" at the start of a sentence
        // counts too.
        for (auto it = en.cbegin(); it != en.cend(); ++it) {
            if (!it.value().other.contains(english, Qt::CaseInsensitive))
                continue;
            ++texts;
            QVERIFY2(fa.value(it.key()).other.contains(persian),
                     qPrintable(it.key() + ": " + fa.value(it.key()).other));
        }
        // At least two English texts must mention the word, so a row that matches nothing fails
        // instead of passing.
        QVERIFY(texts >= 2);
    }

    void startLanguage_data() {
        // Regional forms such as fa_IR or en-US map to their base language, unknown or malformed
        // codes give English, and with nothing saved the start language is Persian.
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
        // The JSON object holds only the "locale" key, the same key switchingNotifiesAndIsRestored
        // reads back with getString.
        if (saved != "-")
            writeFile(file, QJsonDocument(QJsonObject{{"locale", saved}}).toJson());
        PreferencesStore prefs(file);
        // Constructing the loader picks the language, registers it as current, and sets the
        // application's layout direction and default QLocale, which the checks below read.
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
        // No preference was saved, so the loader starts in Persian and tr fills the Persian text
        // with two values.
        QCOMPARE(::tr("connect.free", {{"free", "۱۲ گیگابایت"}, {"total", "۶۴ گیگابایت"}}),
                 QString("۱۲ گیگابایت آزاد از ۶۴ گیگابایت"));
        sync(loc.setLanguage("en"));
        // Values may be numbers or strings; 3 appears as "3".
        QCOMPARE(::tr("gallery.showing", {{"shown", 3}, {"total", "1,204"}}), QString("Showing 3 of 1,204"));
        // A value is put in as it is, never filled in again.
        QCOMPARE(::tr("delete.reason.other", {{"message", "{count} left"}}),
                 QString("Reason: \u2066{count} left\u2069"));
        // A placeholder without a value stays visible.
        QCOMPARE(::tr("common.items"), QString("{count} items"));
        // Only a complete "{name}" with a supplied value is replaced; "{b}" has no value and "{a"
        // is never closed, so both stay as written.
        QCOMPARE(Localization::fill("{a}{b} {a", {{"a", "x"}}), QString("x{b} {a"));
    }

    // Every placeholder of both languages is either machine text (a path, a device id, a file name, a tool's
    // message) or the interface's own (a number, a size, a date). Set into any text of either language, a
    // machine value is isolated and reads as one left-to-right run with its slashes and stops, the sentence's
    // words around it: "در حال خواندن" beside "/DCIM/100APPLE", never "DCIM/100APPLE/" beside it.
    void machineTextInSentences() {
        // A failure's inner failure ("cause") is a sentence of the interface too.
        const QSet<QString> interfaceValues = {"count",  "size",   "time",   "version", "year",     "free",
                                               "total",  "shown",  "done",   "percent", "speed",    "eta",
                                               "assets", "albums", "hidden", "current", "min",      "cause",
                                               "have",   "expected", "bytes", "skipped"};
        // One sample per machine placeholder, each full of slashes, stops, digits or hyphens that
        // the bidirectional algorithm would otherwise move around inside right-to-left text.
        const QHash<QString, QString> samples = {
            {"folder", "/DCIM/100APPLE"},
            {"message", "ERROR: Could not connect to lockdownd, error code -17."},
            {"reason", "libmpv.so.2: cannot open shared object file"},
            {"path", "/home/sara/Pictures/iPhone/IMG_0001.HEIC.part"},
            {"remote", "/DCIM/100APPLE/IMG_0001.HEIC"},
            {"from", "/home/sara/Pictures/IMG_0001.HEIC.part"},
            {"to", "/home/sara/Pictures/IMG_0001.HEIC"},
            {"tool", "afcclient"},
            {"code", "-9"},
            {"output", "ERROR: Could not connect to lockdownd, error code -17."},
            {"program", "/usr/bin/idevice_id"},
            {"detail", "execve: Exec format error"},
            {"udid", "00008110-000A1B2C3D4E5F60"},
            {"name", "ZOVERALLAESTHETICSCORE"},
            {"file", "Manifest.db"},
            {"system", "iOS"}};
        // The sample keys must equal the loader's own list exactly, so adding a machine
        // placeholder there without a sample here, or the other way round, fails.
        QCOMPARE(QSet<QString>(Localization::machinePlaceholders().begin(),
                               Localization::machinePlaceholders().end()),
                 QSet<QString>(samples.keyBegin(), samples.keyEnd()));
        PreferencesStore prefs(_dir->filePath("prefs.json"));
        Localization loc(prefs, kTranslations);
        QSet<QString> machineKeys;
        // Switching first makes loc.text and direction follow the language whose file is being
        // walked.
        for (const QString language : {"fa", "en"}) {
            sync(loc.setLanguage(language));
            const Qt::LayoutDirection direction = loc.direction();
            const auto texts = Localization::loadTranslations(kTranslations + "/" + language + ".json");
            for (auto it = texts.begin(); it != texts.end(); ++it) {
                // Both forms are filled and drawn; only the other form goes through loc.text
                // below, since a lookup without a count returns that form.
                QStringList forms{it->other};
                if (it->one)
                    forms << *it->one;
                for (const QString &form : forms) {
                    for (const QString &name : placeholdersOf(form)) {
                        const QString where = language + " " + it.key() + " {" + name + "}";
                        // A placeholder without a sample must be an interface value; an unknown
                        // name fails until it is sorted into one of the two sets.
                        if (!samples.contains(name)) {
                            QVERIFY2(interfaceValues.contains(name),
                                     qPrintable("unsorted placeholder: " + where));
                            continue;
                        }
                        // Collected over both languages, so a key counts if either language fills
                        // a machine value into it.
                        machineKeys << it.key();
                        const QString value = samples.value(name);
                        const QString filled = Localization::fill(form, {{name, value}});
                        // U+2066 is LEFT-TO-RIGHT ISOLATE and U+2069 is POP DIRECTIONAL ISOLATE,
                        // so fill must put the untouched value between exactly these two marks.
                        QVERIFY2(filled.contains(QChar(0x2066) + value + QChar(0x2069)), qPrintable(where));
                        // Through the loader as the screens call it, and with the value isolated already.
                        if (form == it->other) {
                            QCOMPARE(loc.text(it.key(), {{name, value}}), filled);
                            // An already isolated value must come out the same, not wrapped a
                            // second time.
                            QCOMPARE(loc.text(it.key(), {{name, Localization::isolateMachineText(value)}}),
                                     filled);
                        }
                        // The whole value must sit inside one drawn run and that run must read
                        // left to right; a value split across runs or reversed fails here.
                        const QList<DrawnText> runs = seenRuns(filled, direction);
                        const auto run = std::find_if(runs.begin(), runs.end(), [&](const DrawnText &r) {
                            return r.text.contains(value);
                        });
                        QVERIFY2(run != runs.end(), qPrintable(where + ": not one run"));
                        QVERIFY2(!run->rightToLeft, qPrintable(where));
                        // The sentence's own words stay on their side of the value: under Persian the words
                        // before it read to its right.
                        const QString before = form.left(form.indexOf("{" + name + "}")).trimmed();
                        if (language == "fa" && !before.isEmpty()) {
                            // Under Persian the value's run must hold the value alone, so none of
                            // the sentence's words are drawn inside it.
                            QVERIFY2(run->text.trimmed() == value, qPrintable(where + ": " + run->text));
                            QVERIFY2(run != runs.end() - 1, qPrintable(where + ": nothing to its right"));
                        }
                    }
                }
            }
        }
        // The keys that carry a folder, a host's or a tool's message, or a failure's path, tool or the system's
        // words, in both languages.
        QCOMPARE(machineKeys,
                 (QSet<QString>{"connect.scanning", "common.folder_unreachable", "common.folder_missing",
                                "common.folder_no_opener", "common.picker_folder_unreachable", "delete.reason.other",
                                "gallery.video_output_failed", "gallery.video_player_start_failed",
                                "common.picker_folder_slow", "common.picker_unreadable",
                                "failure.backup_copy_is_link", "failure.backup_copy_not_regular", "failure.backup_exit", "failure.changed_while_read", "failure.copy_longer", "failure.could_not_copy", "failure.could_not_copy_file", "failure.could_not_create", "failure.could_not_create_backup_folder", "failure.could_not_create_beside", "failure.could_not_create_folder", "failure.could_not_delete", "failure.could_not_list", "failure.could_not_look_at", "failure.could_not_open", "failure.could_not_open_backup_folder", "failure.could_not_put_database", "failure.could_not_read", "failure.could_not_remove", "failure.could_not_rename", "failure.could_not_start", "failure.could_not_write", "failure.database_not_found", "failure.db_over_budget", "failure.db_value_too_long", "failure.destination_not_full_path", "failure.is_link", "failure.kept_changing", "failure.manifest_files_no_table", "failure.manifest_is_link", "failure.manifest_missing", "failure.manifest_not_found", "failure.manifest_not_read", "failure.manifest_not_regular", "failure.manifest_unreadable", "failure.mount_not_open", "failure.no_asset_table", "failure.no_column", "failure.not_device_id", "failure.not_plain_file", "failure.not_regular_file", "failure.outside_media_area", "failure.password_way_unknown", "failure.photodata_not_readable", "failure.photos_not_in_backup", "failure.tool_could_not_write", "failure.tool_exited", "failure.tool_not_found", "failure.unsafe_device_id", "failure.unsafe_name", "failure.with_detail", "status.db_copied"}));
        // Nothing to isolate in an empty value.
        QCOMPARE(::tr("delete.reason.other", {{"message", QString()}}), QString("Reason: "));
    }

    // A text with a count takes its form by the language's rule; tr alone gives the form for others. A
    // language without forms (Persian counts) uses its one text for every count.
    void pluralForms_data() {
        // The rows cover one, zero, two and eleven in English, a key whose one form is a different
        // word, a key with no forms, Persian counts using one text, and a missing key that comes
        // back as itself.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("key");
        QTest::addColumn<qint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("one item") << "en"
                                  << "common.items" << qint64(1) << "1 item";
        QTest::newRow("no items") << "en"
                                  << "common.items" << qint64(0) << "0 items";
        QTest::newRow("two items") << "en"
                                   << "common.items" << qint64(2) << "2 items";
        QTest::newRow("eleven items") << "en"
                                      << "common.items" << qint64(11) << "11 items";
        QTest::newRow("delete one") << "en"
                                    << "delete.title" << qint64(1) << "Delete 1 item from the phone";
        QTest::newRow("one photo") << "en"
                                   << "common.photos_count" << qint64(1) << "1 photo";
        QTest::newRow("one error") << "en"
                                   << "transfer.errors" << qint64(1) << "1 error";
        QTest::newRow("kind of one") << "en"
                                     << "gallery.videos" << qint64(1) << "Video";
        QTest::newRow("no forms") << "en"
                                  << "common.selected" << qint64(1) << "1 selected";
        QTest::newRow("fa one") << "fa"
                                << "common.items" << qint64(1) << "1 مورد";
        QTest::newRow("fa many") << "fa"
                                 << "common.items" << qint64(5) << "5 مورد";
        QTest::newRow("fa kind of one") << "fa"
                                        << "gallery.photos" << qint64(1) << "عکس";
        QTest::newRow("missing key") << "en"
                                     << "no.such.key" << qint64(1) << "no.such.key";
    }
    void pluralForms() {
        QFETCH(QString, language);
        QFETCH(QString, key);
        QFETCH(qint64, count);
        QFETCH(QString, text);
        PreferencesStore prefs(_dir->filePath("prefs.json"));
        Localization loc(prefs, kTranslations);
        sync(loc.setLanguage(language));
        // The count is passed twice, as the number that picks the form and as the ready text that
        // fills {count}.
        QCOMPARE(trCount(key, count, {{"count", QString::number(count)}}), text);
    }

    void pluralRules() {
        // English takes the one form only for exactly 1, not for 0, -1 or 21; Persian takes it for
        // 0 and 1 but not for 2.
        QVERIFY(Localization::takesOneForm("en", 1));
        QVERIFY(!Localization::takesOneForm("en", 0));
        QVERIFY(!Localization::takesOneForm("en", -1));
        QVERIFY(!Localization::takesOneForm("en", 21));
        QVERIFY(Localization::takesOneForm("fa", 0));
        QVERIFY(Localization::takesOneForm("fa", 1));
        QVERIFY(!Localization::takesOneForm("fa", 2));
        PreferencesStore prefs(_dir->filePath("prefs.json"));
        Localization loc(prefs, kTranslations);
        sync(loc.setLanguage("en"));
        // Plain tr gives the other form even where a one form exists, so "Videos" and not "Video".
        QCOMPARE(::tr("gallery.videos"), QString("Videos"));
        QCOMPARE(::tr("common.items", {{"count", "3"}}), QString("3 items"));
    }

    // Only an object of exactly "one" and "other" texts is a text's forms; any other object is a group of
    // keys.
    void pluralObjectsInAFile() {
        // Each object shows a way not to be a forms object: g has no other, h has an extra many,
        // and i's other is itself an object.
        const QString dir = _dir->filePath("tr");
        writeFile(dir + "/en.json", R"({"n": {"one": "{count} thing", "other": "{count} things"},
                                        "g": {"one": "a", "two": "b"},
                                        "h": {"one": "a", "other": "b", "many": "c"},
                                        "i": {"one": "a", "other": {"x": "y"}}})");
        const auto texts = Localization::loadTranslations(dir + "/en.json");
        // Only n keeps both forms; the other objects are flattened into dotted keys.
        QCOMPARE(texts.value("n"), (Translation{"{count} things", QString("{count} thing")}));
        QCOMPARE(texts.value("g.one"), (Translation{"a", std::nullopt}));
        QCOMPARE(texts.value("g.two"), (Translation{"b", std::nullopt}));
        QCOMPARE(texts.value("h.other"), (Translation{"b", std::nullopt}));
        QCOMPARE(texts.value("i.other.x"), (Translation{"y", std::nullopt}));
        QVERIFY(!texts.contains("g") && !texts.contains("h") && !texts.contains("i"));
        // Eight keys: n, g.one, g.two, h.one, h.other, h.many, i.one and i.other.x.
        QCOMPARE(texts.size(), 8);
    }

    void missingKeyShowsTheKey() {
        // A key only one language has is not borrowed from the other.
        const QString dir = _dir->filePath("tr");
        // The nested objects give the key only.fa in the Persian file and only.en in the English
        // one.
        writeFile(dir + "/fa.json", R"({"only": {"fa": "فقط"}})");
        writeFile(dir + "/en.json", R"({"only": {"en": "only"}})");
        PreferencesStore prefs(_dir->filePath("prefs.json"));
        Localization loc(prefs, dir);
        // No language is saved, so the loader starts in Persian and finds only.fa, while only.en
        // falls back to the key itself.
        QCOMPARE(loc.text("only.fa"), QString("فقط"));
        QCOMPARE(loc.text("only.en"), QString("only.en"));
        // A missing key returns the key even when values are given, and contains reports the same
        // absence.
        QCOMPARE(loc.text("no.such.key", {{"count", 1}}), QString("no.such.key"));
        QVERIFY(!loc.contains("only.en"));
    }

    void switchingNotifiesAndIsRestored() {
        const QString file = _dir->filePath("prefs.json");
        {
            PreferencesStore prefs(file);
            Localization loc(prefs, kTranslations);
            // The spy counts notifications; the listener reads a text inside the signal to show
            // that the new language is already in force when listeners run.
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
            // An unknown code falls back to English instead of keeping Persian.
            sync(loc.setLanguage("xx")); // not offered: English
            QCOMPARE(loc.languageCode(), QString("en"));
        }
        // The block has ended the first store and loader, so the file is opened afresh; the stored
        // locale is "en", and a new loader starts in English from it.
        PreferencesStore again(file);
        QCOMPARE(again.getString("locale"), std::optional<QString>("en"));
        Localization restored(again, kTranslations);
        QCOMPARE(restored.languageCode(), QString("en"));
    }

    // The folder picker speaks the interface language and follows a switch while it is open; its path reads
    // left to right also under Persian.
    void folderPickerInTheInterfaceLanguage() {
        PreferencesStore prefs(_dir->filePath("prefs.json"));
        Localization loc(prefs, kTranslations);
        QWidget window;
        window.resize(900, 700);
        window.show();
        // With the desktop chooser off, the test finds a FolderPicker as a child of the window,
        // which it can inspect and close.
        DesktopPlatformAccess platform(nullptr, nullptr);
        platform.desktopChooser = false;
        // Gathers the cancel and choose labels and every column title of the list's header, in
        // order.
        const auto words = [](FolderPicker *picker) {
            QStringList texts{picker->findChild<QPushButton *>("pickerCancel")->text(),
                              picker->findChild<GradientButton *>("pickerChoose")->label()};
            auto *header = picker->findChild<QTreeView *>("pickerList")->header();
            for (int column = 0; column < header->count(); ++column)
                texts << header->model()->headerData(column, Qt::Horizontal).toString();
            return texts;
        };
        sync(loc.setLanguage("fa"));
        // The task stays pending while the picker is open; QTRY_VERIFY spins the event loop until
        // the picker exists and is visible.
        QCoro::Task<std::optional<QString>> picking = platform.pickFolder(&window, "Pick", _dir->path());
        QTRY_VERIFY(window.findChild<FolderPicker *>() && window.findChild<FolderPicker *>()->isVisible());
        auto *picker = window.findChild<FolderPicker *>();
        // The language switches to English and back while the picker stays open, so its labels and
        // direction must follow each change.
        for (const QString language : {"fa", "en", "fa"}) {
            sync(loc.setLanguage(language));
            const bool fa = language == "fa";
            const QStringList texts = words(picker);
            const QStringList expected = fa ? QStringList{QString::fromUtf8("انصراف"), QString::fromUtf8("انتخاب"),
                                                          QString::fromUtf8("نام"), QString::fromUtf8("تاریخ تغییر")}
                                            : QStringList{"Cancel", "Choose", "Name", "Date modified"};
            QCOMPARE(texts, expected);
            QCOMPARE(picker->layoutDirection(), fa ? Qt::RightToLeft : Qt::LeftToRight);
            // The path field stays left to right even while the picker itself is right to left.
            QCOMPARE(picker->findChild<QLineEdit *>("pickerPath")->layoutDirection(), Qt::LeftToRight);
        }
        // Rejecting closes the picker, so the task completes with no folder, and the picker is
        // then removed from the window.
        picker->reject();
        QCOMPARE(sync(std::move(picking)), std::nullopt);
        QTRY_VERIFY(!window.findChild<FolderPicker *>());
    }

    void withoutLoaderTheKeyIsShown() {
        // QTest runs the slots in declaration order, so this one runs last; by then every earlier
        // loader has been destroyed, current() is null, and tr returns the key unchanged.
        QVERIFY(Localization::current() == nullptr);
        QCOMPARE(::tr("common.cancel"), QString("common.cancel"));
    }

private:
    // Recreated by init before every test function.
    std::unique_ptr<QTemporaryDir> _dir;
};

QTEST_MAIN(TestLocalization)
#include "test_localization.moc"
