#pragma once

// The localization loader: one JSON translation file per language ("fa", "en") in the asset bundle's
// translations folder, keys such as "group.name" or "group.sub.name" (nested JSON objects, joined by dots),
// texts with named placeholders "{count}". A text that changes with a count is an object of its forms,
// {"one": "{count} item", "other": "{count} items"}; trCount picks the form by the language's plural rule and
// tr gives the "other" form. The interface starts in Persian; the chosen language is saved under the
// preferences key "locale" and restored at the next start. Under Persian the application's layout is
// right-to-left, and Qt's own dialogs (the folder picker) speak the language through Qt's translations. A
// change of language notifies listeners (changed()), so every screen can translate itself again in place.

#include "core/utils/change_notifier.h"
#include "core/utils/string_store.h"

#include <QCoroTask>
#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <memory>
#include <optional>

class QTranslator;

// Placeholder values by name: tr("common.items", {{"count", Fmt::number(n, fa)}}).
using TrArgs = QVariantMap;

// One text of a translation file; a text with a count also has its form for one.
struct Translation {
    QString other;
    std::optional<QString> one;
    bool operator==(const Translation &) const = default;
};

class Localization : public ChangeNotifier {
    Q_OBJECT
public:
    // Languages offered, in matching order.
    static QStringList supportedLanguages();
    static QString startLanguage() { return QStringLiteral("fa"); }
    static QString fallbackLanguage() { return QStringLiteral("en"); }
    static QString preferencesKey() { return QStringLiteral("locale"); }

    // Reads the saved language from prefs (none: "fa"; one not offered: "en"), loads its translations from
    // translationsDir and Qt's own from qtTranslationsDir, and sets the application's layout direction. The
    // newest loader is the one tr() uses.
    Localization(StringStore &prefs, QString translationsDir,
                 QString qtTranslationsDir = defaultQtTranslationsDir(), QObject *parent = nullptr);
    ~Localization() override;

    // The loader that tr() reads, or null.
    static Localization *current();

    QString languageCode() const { return _language; }
    QLocale locale() const { return QLocale(_language); }
    bool isPersian() const { return _language == QStringLiteral("fa"); }
    Qt::LayoutDirection direction() const { return isPersian() ? Qt::RightToLeft : Qt::LeftToRight; }

    // The text of key with its placeholders filled in; a key the language lacks shows the key itself (the
    // other language is never consulted).
    // (Named text, not tr: Q_OBJECT declares a static tr of its own.)
    QString text(const QString &key, const TrArgs &args = {}) const;
    // The same, in the form that count takes in this language ("1 item", "2 items").
    QString text(const QString &key, qint64 count, const TrArgs &args) const;
    bool contains(const QString &key) const { return _texts.contains(key); }

    // Switches the language (one not offered becomes "en"), notifies listeners, then saves the choice.
    QCoro::Task<> setLanguage(QString code);

    // The language code a saved value selects: matched by its language part against "fa" then "en", else
    // "en".
    static QString matchLanguage(const QString &saved);
    // Every key of a translation file, nested objects joined by dots; an object of plural forms is one text.
    static QHash<QString, Translation> loadTranslations(const QString &path);
    // The same, each text in its form for other counts.
    static QHash<QString, QString> loadFile(const QString &path);
    // Whether count takes the "one" form in language (English: 1; Persian: 0 and 1).
    static bool takesOneForm(const QString &language, qint64 count);
    // Where Qt's own translations (qtbase_fa.qm) are installed.
    static QString defaultQtTranslationsDir();
    // text with each {name} replaced by args' value; unknown names stay as they are. The value of a machine
    // placeholder goes in as a left-to-right isolate.
    static QString fill(const QString &text, const TrArgs &args);
    // The placeholders whose values are machine text (a path, a device id, a file name, a tool's message):
    // such a value keeps its own left-to-right order inside a sentence of either language, so that its
    // slashes and stops stay beside it and not beside the interface's words.
    static const QStringList &machinePlaceholders();
    // value between U+2066 (left-to-right isolate) and U+2069; an empty value, or one isolated so already, as
    // it is.
    static QString isolateMachineText(const QString &value);

private:
    void _apply(const QString &code);
    void _loadQtTranslations();

    StringStore &_prefs;
    QString _dir;
    QString _qtDir;
    QString _language;
    QHash<QString, Translation> _texts;
    std::unique_ptr<QTranslator> _qtTranslator;
    std::unique_ptr<QTranslator> _fileTypeWords; // reads _qtTranslator: removed before it
};

// The current loader's text for key (inside a QObject subclass write ::tr, which QObject::tr hides).
QString tr(const QString &key, const TrArgs &args = {});
// The current loader's text for key in the form that count takes: trCount("common.items", n, {{"count",
// shown}}).
QString trCount(const QString &key, qint64 count, const TrArgs &args);
// Whether the interface speaks Persian now (the current loader's language is "fa"); false without a loader.
bool underPersian();
