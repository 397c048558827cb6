#pragma once

// The localization loader: one JSON translation file per language ("fa", "en") in the asset bundle's
// translations folder, keys such as "group.name" or "group.sub.name" (nested JSON objects, joined by dots), texts
// with named placeholders "{count}". The interface starts in Persian; the chosen language is saved under the
// preferences key "locale" and restored at the next start. Under Persian the application's layout is
// right-to-left. A change of language notifies listeners (changed()), so every screen can translate itself
// again in place.

#include "core/utils/change_notifier.h"

#include <QCoroTask>
#include <QHash>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QVariantMap>

class PreferencesStore;

// Placeholder values by name: tr("common.items", {{"count", Fmt::number(n, fa)}}).
using TrArgs = QVariantMap;

class Localization : public ChangeNotifier {
    Q_OBJECT
public:
    // Languages offered, in matching order.
    static QStringList supportedLanguages();
    static QString startLanguage() { return QStringLiteral("fa"); }
    static QString fallbackLanguage() { return QStringLiteral("en"); }
    static QString preferencesKey() { return QStringLiteral("locale"); }

    // Reads the saved language from prefs (none: "fa"; one not offered: "en"), loads its translations from
    // translationsDir and sets the application's layout direction. The newest loader is the one tr() uses.
    Localization(PreferencesStore &prefs, QString translationsDir, QObject *parent = nullptr);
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
    bool contains(const QString &key) const { return _texts.contains(key); }

    // Switches the language (one not offered becomes "en"), notifies listeners, then saves the choice.
    QCoro::Task<> setLanguage(QString code);

    // The language code a saved value selects: matched by its language part against "fa" then "en", else "en".
    static QString matchLanguage(const QString &saved);
    // Every key of a translation file, nested objects joined by dots.
    static QHash<QString, QString> loadFile(const QString &path);
    // text with each {name} replaced by args' value; unknown names stay as they are.
    static QString fill(const QString &text, const TrArgs &args);

private:
    void _apply(const QString &code);

    PreferencesStore &_prefs;
    QString _dir;
    QString _language;
    QHash<QString, QString> _texts;
};

// The current loader's text for key (inside a QObject subclass write ::tr, which QObject::tr hides).
QString tr(const QString &key, const TrArgs &args = {});
// Whether the interface speaks Persian now (the current loader's language is "fa"); false without a loader.
bool underPersian();
