#include "core/utils/localization.h"

#include "services/preferences_store.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace {

Localization *&currentLoader() {
    static Localization *loader = nullptr;
    return loader;
}

void flatten(const QJsonObject &object, const QString &prefix, QHash<QString, QString> &out) {
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = prefix.isEmpty() ? it.key() : prefix + QLatin1Char('.') + it.key();
        if (it.value().isObject())
            flatten(it.value().toObject(), key, out);
        else if (it.value().isString())
            out.insert(key, it.value().toString());
    }
}

} // namespace

QStringList Localization::supportedLanguages() { return {QStringLiteral("fa"), QStringLiteral("en")}; }

Localization::Localization(PreferencesStore &prefs, QString translationsDir, QObject *parent)
    : ChangeNotifier(parent), _prefs(prefs), _dir(std::move(translationsDir)) {
    const std::optional<QString> saved = _prefs.getString(preferencesKey());
    _apply(saved ? matchLanguage(*saved) : startLanguage());
    currentLoader() = this;
}

Localization::~Localization() {
    if (currentLoader() == this)
        currentLoader() = nullptr;
}

Localization *Localization::current() { return currentLoader(); }

QString Localization::matchLanguage(const QString &saved) {
    // "fa_IR" and "fa-IR" name Persian too; QLocale maps deprecated codes to their current form.
    const QString part = saved.section(QRegularExpression(QStringLiteral("[-_.@]")), 0, 0).toLower();
    const QLocale::Language language = QLocale(part).language();
    const QString code = language == QLocale::C ? part : QLocale::languageToCode(language);
    return supportedLanguages().contains(code) ? code : fallbackLanguage();
}

QHash<QString, QString> Localization::loadFile(const QString &path) {
    QHash<QString, QString> texts;
    QFile f(path);
    if (f.open(QIODevice::ReadOnly))
        flatten(QJsonDocument::fromJson(f.readAll()).object(), QString(), texts);
    return texts;
}

QString Localization::fill(const QString &text, const TrArgs &args) {
    if (args.isEmpty())
        return text;
    // One pass, so that a value holding "{name}" is never filled in again.
    QString out;
    out.reserve(text.size());
    int i = 0;
    while (i < text.size()) {
        const int open = text.indexOf(QLatin1Char('{'), i);
        if (open < 0)
            break;
        const int close = text.indexOf(QLatin1Char('}'), open + 1);
        if (close < 0)
            break;
        out += text.mid(i, open - i);
        const QString name = text.mid(open + 1, close - open - 1);
        const auto it = args.find(name);
        if (it != args.end()) {
            out += it->toString();
            i = close + 1;
        } else {
            out += QLatin1Char('{');
            i = open + 1;
        }
    }
    out += text.mid(i);
    return out;
}

QString Localization::text(const QString &key, const TrArgs &args) const {
    const auto it = _texts.find(key);
    return it == _texts.end() ? key : fill(*it, args);
}

void Localization::_apply(const QString &code) {
    _language = code;
    _texts = loadFile(QDir(_dir).filePath(code + QStringLiteral(".json")));
    QLocale::setDefault(locale());
    if (qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        QGuiApplication::setLayoutDirection(direction());
}

QCoro::Task<> Localization::setLanguage(QString code) {
    const QString lang = supportedLanguages().contains(code) ? code : fallbackLanguage();
    if (lang != _language) {
        _apply(lang);
        notifyListeners();
    }
    co_await _prefs.setString(preferencesKey(), lang);
}

QString tr(const QString &key, const TrArgs &args) {
    const Localization *loader = Localization::current();
    return loader ? loader->text(key, args) : key;
}

bool underPersian() {
    const Localization *loc = Localization::current();
    return loc && loc->isPersian();
}
